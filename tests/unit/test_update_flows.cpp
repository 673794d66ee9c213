// Hand-over read-back in the update flows, on storage that does not keep what
// the agent writes to the hand-over flag file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

#include "device.h"
#include "firmware.h"
#include "file_util.h"
#include "kiv_fota_dua.h"
#include "kiv_log_message.h"
#include "package_writer.h"
#include "sandbox.h"
#include "update_flows.h"

using lumtest::SandboxTest;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// What the flag file reads back, whatever was written.
std::string g_stuck_content;

// Called with the path of the file being replaced. It overwrites that file's .tmp sibling with
// g_stuck_content, so what the agent wrote is lost while the write itself still looks successful.
// Other paths return early, so status and package files keep their real content.
void keep_stuck_content(const char* path) {
  if (std::strcmp(path, fota_flag_file_path) != 0) return;
  FILE* f = std::fopen(device_path((std::string(path) + ".tmp").c_str()).c_str(), "wb");
  std::fwrite(g_stuck_content.data(), 1, g_stuck_content.size(), f);
  std::fclose(f);
}

// Runs the update flows with the replace hook installed. g_stuck_content is global and is not
// reset between tests, so each test sets it before it starts a flow.
class HandOverTest : public SandboxTest {
 protected:
  void SetUp() override {
    setenv("LUM_FOTA_NO_SLEEP", "1", 1);
    sb.mkdirs("/cache/lum_fota");
    lumtest::PackageBuilder pb;  // nothing to write: the driver runs through at once
    sb.write("/cache/lum_fota/delta.package", pb.bytes());
    sb.write("/cache/lum_fota/update_status", "0");
    g_replace_file_hook = keep_stuck_content;
  }
  void TearDown() override {
    // The hook is a process-wide global; left in place, it would also alter flag writes in tests
    // that run later in the same binary.
    g_replace_file_hook = nullptr;
    unsetenv("LUM_FOTA_NO_SLEEP");
    SandboxTest::TearDown();
  }
};

TEST_F(HandOverTest, SystemUpdateGivesUpAfterThreeReadBacksOfTheMark) {
  // 13 characters of mark plus 19 zero bytes make 32, the write_size the output reports below.
  g_stuck_content = std::string("FOTA-RECOVERY") + std::string(19, '\0');
  ASSERT_EQ(prepare_work(0, 0), 0);
  CaptureStdout();
  EXPECT_EQ(update_system_command(), 0);  // the package was set aside
  const std::string out = GetCapturedStdout();
  const std::string log = sb.read("/cache/lum_fota/log_kiv");
  // The first try is not announced, so the numbering starts at 2.
  for (int n : {2, 3, 4}) {
    EXPECT_NE(log.find("do_update_system : recovery start update flag set faild:FOTA-RECOVERY\n"
                       "do_update_system : try to write update flag the " +
                       std::to_string(n) + " time\n"),
              std::string::npos)
        << n << log;
  }
  // Searched as one string, so the three lines must follow each other directly: the flow gives up,
  // writes the flag once more, then reports the failure.
  EXPECT_NE(out.find("fota-flag readback check failed more than 3 times!\n"
                     "write_size = 32, write fota_flag_file success!\n"
                     "system update failed! Now will reboot to main system!\n"),
            std::string::npos)
      << out;
  // A successful system update ends with status 2 as well; the renamed package below is what tells
  // this failure apart.
  EXPECT_EQ(sb.read("/cache/lum_fota/update_status"), "2");
  EXPECT_TRUE(sb.exists("/cache/lum_fota/delta.package.systemFailed"));
  // Four writes of the cleared form, each between the kernel-hook calls.
  std::vector<std::string> expected;
  // Three tries and the write after giving up, three hook calls each: 12 entries in order.
  for (int i = 0; i < 4; ++i) expected.insert(expected.end(), {"1", "0", "0"});
  EXPECT_EQ(sb.kernel_calls(), expected);
}

TEST_F(HandOverTest, RecoveryUpdateGivesUpWhenTheMarkNeverReadsBack) {
  // Also 32 bytes, but holding no mark at all.
  g_stuck_content = std::string(31, '\xFF') + std::string(1, '\0');
  sb.write("/recovery/bin/lum_fota_reco", "agent");
  ASSERT_EQ(prepare_work(0, 1), 0);
  CaptureStdout();
  EXPECT_EQ(update_recoveryfs_command(), 0);  // the package was set aside
  const std::string out = GetCapturedStdout();
  const std::string log = sb.read("/cache/lum_fota/log_kiv_reco");
  for (int n : {2, 3, 4}) {
    EXPECT_NE(log.find("try to write update flag the " + std::to_string(n) + " time\n"), std::string::npos) << n;
  }
  size_t writes = 0;
  // Each search resumes one past the last hit, so every occurrence is counted once.
  for (size_t at = out.find("lum set RECOVERY_SYSTEM to flash\n"); at != std::string::npos;
       at = out.find("lum set RECOVERY_SYSTEM to flash\n", at + 1)) {
    ++writes;
  }
  // The log announces a fourth time, yet only three writes of the mark are made.
  EXPECT_EQ(writes, 3u);
  EXPECT_NE(out.find("fota-flag readback check failed more than 3 times!\n"), std::string::npos);
  EXPECT_NE(out.find("recovery update failed! Now will reboot to try to update again!\n"), std::string::npos);
  EXPECT_EQ(sb.read("/cache/lum_fota/update_status"), "4");
  EXPECT_EQ(static_cast<unsigned char>(sb.read("/cache/lum_fota/updateflag")[68]), 1u);
  EXPECT_TRUE(sb.exists("/cache/lum_fota/delta.package.recoFailed"));
}

// The power fails while the success status is being recorded, after the
// driver finished every partition: the next run must not patch again.
TEST(SystemUpdateCut, ACutBeforeTheSuccessStatusDoesNotPatchTheNewImagesAgain) {
  setenv("LUM_FOTA_NO_SLEEP", "1", 1);
  lumtest::Sandbox sb;
  const lumtest::Firmware old_fw = lumtest::old_firmware();
  const lumtest::Firmware new_fw = lumtest::new_firmware(old_fw);
  lumtest::install_firmware(sb, old_fw);
  lumtest::PackageOptions opt;
  opt.entries = {"cpuap", "cpuphy", "recovery-kernel"};
  sb.write("/cache/lum_fota/delta.package", lumtest::build_package(sb, old_fw, new_fw, opt));
  sb.write("/cache/lum_fota/update_status", "0");

  // The child inherits unflushed stdio buffers, and that text could otherwise be printed by both
  // processes.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Set in the child's memory only, so the parent's second run records its status normally.
    g_replace_file_hook = [](const char* path) {
      // _exit runs no destructors or exit handlers, much like a power cut, and 42 differs from the
      // 1 returned if the update gets to its end.
      if (std::strcmp(path, "/cache/lum_fota/update_status") == 0) _exit(42);
    };
    prepare_work(0, 0);
    kiv_dua_system_update();
    _exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
  // The second run must start from the same status as the first, with the images already patched.
  ASSERT_EQ(sb.read("/cache/lum_fota/update_status"), "0");

  CaptureStdout();
  ASSERT_EQ(prepare_work(0, 0), 0);
  EXPECT_EQ(kiv_dua_system_update(), 0);
  GetCapturedStdout();
  for (const char* image : {"/mnt/imagefs/ap_cpuap.bin", "/mnt/imagefs/evb_cpuphy.bin", "/mnt/imagefs/ap_recovery.bin"}) {
    // Comparing inside EXPECT_TRUE keeps a mismatch from dumping whole binary images into the test
    // output.
    EXPECT_TRUE(sb.read(image) == new_fw.images.at(image)) << image;
  }
  EXPECT_EQ(sb.read("/cache/lum_fota/update_status"), "2");
  unsetenv("LUM_FOTA_NO_SLEEP");
}

}  // namespace
