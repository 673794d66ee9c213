/*
 * Tests where log lines go and what they look like. A line takes the name of the calling function
 * in front and is written to the file behind g_log_handle, or to standard error while that handle
 * is null. The helpers some_step and failing_step give the calls a known name, and the tests
 * compare the file in the sandbox or the captured output with the exact text.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "kiv_log_message.h"
#include "sandbox.h"

using lumtest::SandboxTest;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

class RunLogTest : public SandboxTest {
 protected:
  void SetUp() override { sb.mkdirs("/cache/lum_fota"); }
};

// With the name in front the line is 21 bytes long, a figure that the size test relies on.
void some_step() { log_printf("value=%d\n", 42); }

TEST_F(RunLogTest, LinesGoToStandardErrorUntilALogIsOpen) {
  CaptureStderr();
  some_step();
  EXPECT_EQ(GetCapturedStderr(), "some_step : value=42\n");
}

TEST_F(RunLogTest, LinesCarryTheCallersNameAndAreFlushedAtOnce) {
  ASSERT_EQ(kiv_open_message_file(&g_log_handle, KIV_LOG_FILE, 0), 0);
  some_step();
  kiv_log_printf("main", "Input error!\n");
  // Still open: the lines are in the file already.
  EXPECT_EQ(sb.read(KIV_LOG_FILE), "some_step : value=42\nmain : Input error!\n");
  kiv_release_log_handle();
  EXPECT_EQ(g_log_handle, nullptr);
}

void failing_step() { log_message("open %s error: %d\n", "delta.package", 2); }

TEST_F(RunLogTest, AMessageGoesToTheConsoleAndTheLogWithTheSameText) {
  ASSERT_EQ(kiv_open_message_file(&g_log_handle, KIV_LOG_FILE, 0), 0);
  CaptureStdout();
  errno = EIO;  // callers format strerror(errno) after the message
  failing_step();
  EXPECT_EQ(errno, EIO);
  std::fflush(stdout);
  EXPECT_EQ(GetCapturedStdout(), "open delta.package error: 2\n");
  EXPECT_EQ(sb.read(KIV_LOG_FILE), "failing_step : open delta.package error: 2\n");
  kiv_release_log_handle();
}

TEST_F(RunLogTest, AStandardErrorMessageWithoutALogSaysTheLogLineFirst) {
  CaptureStderr();
  // Both copies end up on standard error: the log line falls back to it because no log is open,
  // then the bare message follows.
  kiv_log_message_stderr("lum_fota_update_recovery", "write lum_fota_reco error\n");
  EXPECT_EQ(GetCapturedStderr(), "lum_fota_update_recovery : write lum_fota_reco error\nwrite lum_fota_reco error\n");
}

TEST_F(RunLogTest, AppendKeepsEarlierContentTruncateEmptiesIt) {
  sb.write(KIV_LOG_FILE, "earlier\n");
  // 1 as the last argument appends; 0 empties the file on opening.
  ASSERT_EQ(kiv_open_message_file(&g_log_handle, KIV_LOG_FILE, 1), 0);
  some_step();
  kiv_release_log_handle();
  EXPECT_EQ(sb.read(KIV_LOG_FILE), "earlier\nsome_step : value=42\n");

  ASSERT_EQ(kiv_open_message_file(&g_log_handle, KIV_LOG_FILE, 0), 0);
  some_step();
  kiv_release_log_handle();
  EXPECT_EQ(sb.read(KIV_LOG_FILE), "some_step : value=42\n");
}

TEST_F(RunLogTest, CapAtFourMebibytes) {
  // The size before a line decides. From 0x3FFFFF the first 21-byte line goes in whole and brings
  // the file to 0x400014; the second is dropped. From exactly 0x400000 neither is written.
  const struct {
    size_t size_before;
    bool written;
  } cases[] = {{0x400000 - 1, true}, {0x400000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size_before);
    sb.write(KIV_LOG_FILE, std::string(c.size_before, 'x'));
    ASSERT_EQ(kiv_open_message_file(&g_log_handle, KIV_LOG_FILE, 1), 0);
    some_step();
    some_step();  // once over the cap every further line is dropped
    kiv_release_log_handle();
    const off_t expected = static_cast<off_t>(c.size_before) + (c.written ? 21 : 0);
    EXPECT_EQ(sb.size(KIV_LOG_FILE), expected);
  }
}

TEST_F(RunLogTest, OpenFailureReportsAndLeavesTheHandleEmpty) {
  CaptureStderr();
  EXPECT_EQ(kiv_open_message_file(&g_log_handle, "/no/such/dir/log_kiv", 0), -1);
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(g_log_handle, nullptr);
  EXPECT_EQ(err, "\33[47;34mkiv_open_message_file:\33[0mfile open: No such file or directory\n");
}

TEST_F(RunLogTest, SizeQueryAndCloseOnEmptyRecords) {
  CaptureStdout();
  EXPECT_EQ(kiv_get_message_file_size(nullptr), -1);
  // A zeroed record has no file name, so its size query is refused like that of a null pointer.
  log_info closed{};
  EXPECT_EQ(kiv_get_message_file_size(&closed), -1);
  EXPECT_EQ(GetCapturedStdout(),
            "[src/kiv_log_message : 19] p_log_info = NULL\n"
            "[src/kiv_log_message : 23] log_file_name illegal.\n");
  kiv_close_message_file(nullptr);
  kiv_close_message_file(&closed);
  kiv_release_log_handle();
  kiv_release_log_handle();

  ASSERT_EQ(kiv_open_message_file(&g_log_handle, KIV_RECO_LOG_FILE, 0), 0);
  // Closing empties the record but keeps it allocated, so the handle can still be read below;
  // releasing is what makes it null.
  kiv_close_message_file(g_log_handle);
  kiv_close_message_file(g_log_handle);  // already closed: nothing
  EXPECT_EQ(g_log_handle->stream, nullptr);
  EXPECT_EQ(g_log_handle->log_file_name[0], '\0');
}

}  // namespace
