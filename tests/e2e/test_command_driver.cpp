// The built agent on a sandbox device: start-up frame, argument check, command
// selection, the flag commands and the first run's preparation.
#include <gtest/gtest.h>

#include "sandbox.h"

using lumtest::run_agent;
using lumtest::RunResult;
using lumtest::Sandbox;

namespace {

// The text must match byte for byte, line break included, because the start-up check compares it
// with the first bytes of standard output.
const char* kBanner = ">>>>>>>>>>>>>>>lum_fota_reco start!!<<<<<<<<<<<<<<<<\n";

// Checks what a run does before it looks at its words: rfind with position 0 is a starts-with
// test, and the mount list is compared whole, so a missing, extra or reordered remount fails. Runs
// with rejected words pass through here too, which fixes the banner and both remounts ahead of the
// argument check.
void expect_start_frame(const Sandbox& sb, const RunResult& r) {
  EXPECT_EQ(r.out.rfind(kBanner, 0), 0u) << r.out;
  EXPECT_EQ(sb.mount_calls(), (std::vector<std::string>{"mount -o remount, rw " + sb.root() + "/",
                                                         "mount -o remount, rw " + sb.root() + "/mnt/imagefs"}));
}

TEST(CommandDriver, BadArgumentsAndUnmatchedWordsAreInputErrors) {
  // A wrong number of words fails at once; a single word that matches nothing is reported after
  // the wait. Matching is case-sensitive and needs the whole command: "update_syste" is one letter
  // short of "update_system".
  const struct {
    std::vector<std::string> args;
    bool waits;
  } cases[] = {
      {{}, false},
      {{"verify", "update_system"}, false},
      {{"Verify"}, true},
      {{"update_syste"}, true},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    // The one-second wait before an unmatched word is reported is real here.
    const RunResult r = run_agent(sb, c.args, {{"LUM_FOTA_NO_SLEEP", ""}});
    SCOPED_TRACE(c.args.empty() ? std::string("(no word)") : c.args[0]);
    EXPECT_EQ(r.status, 255);
    expect_start_frame(sb, r);
    EXPECT_NE(r.out.find("Input error!\n"), std::string::npos);
    EXPECT_NE(r.err.find("main : Input error!\n"), std::string::npos);
    // Only a lower bound is checked, since a busy machine can lengthen a run but not shorten the
    // wait.
    if (c.waits) {
      EXPECT_GE(r.seconds, 1.0);
    }
    // Nothing was prepared and no state file touched.
    EXPECT_FALSE(sb.exists("/cache/lum_fota"));
  }
}

// The device check comes before the start frame: standard output stays empty, and status 2 sets
// this refusal apart from the 255 of an input error.
TEST(CommandDriver, RefusesToStartWithoutASimulatedDevice) {
  Sandbox sb;
  const RunResult unset = run_agent(sb, {"clear_update_flag"}, {{"LUM_FOTA_ROOT", ""}});
  EXPECT_EQ(unset.status, 2);
  EXPECT_EQ(unset.out, "");
  EXPECT_EQ(lumtest::split_lines(unset.err).size(), 1u) << unset.err;

  const RunResult bad_chars = run_agent(sb, {"clear_update_flag"}, {{"LUM_FOTA_ROOT", sb.root() + "/a b"}});
  EXPECT_EQ(bad_chars.status, 2);
  const RunResult relative = run_agent(sb, {"clear_update_flag"}, {{"LUM_FOTA_ROOT", "tmp"}});
  EXPECT_EQ(relative.status, 2);

  // From here on the sandbox has no usable reboot stub, so the runs that test the root path have
  // to come first; otherwise the missing stub could be what refuses them.
  ASSERT_EQ(::unlink(sb.host("/sim/bin/reboot").c_str()), 0);
  const RunResult no_stub = run_agent(sb, {"clear_update_flag"});
  EXPECT_EQ(no_stub.status, 2);
  EXPECT_EQ(no_stub.out, "");
  EXPECT_EQ(lumtest::split_lines(no_stub.err).size(), 1u) << no_stub.err;

  sb.write("/sim/bin/reboot", "#!/bin/sh\n", 0644);  // present but not executable
  EXPECT_EQ(run_agent(sb, {"clear_update_flag"}).status, 2);

  // One check covers all five runs, as they share this sandbox.
  EXPECT_FALSE(sb.exists("/cache/lum_fota"));
  EXPECT_TRUE(sb.mount_calls().empty());
}

TEST(CommandDriver, FirstRunOnAnEmptyCachePreparesTheWorkDirectory) {
  Sandbox sb;
  const RunResult r = run_agent(sb, {"clear_update_flag"});
  EXPECT_EQ(r.status, 0);
  expect_start_frame(sb, r);
  EXPECT_EQ(sb.mode("/cache/lum_fota"), 0700u);
  EXPECT_EQ(sb.read("/cache/lum_fota/update_status"), "6");
  // The new record is 36 zero bytes, ending with the four-byte value at offset 32 that the reset
  // test below damages. The string is built by count because a literal would end at its first zero
  // byte.
  EXPECT_EQ(sb.read("/cache/lum_fota/updateflag"), std::string(36, '\0'));
  const std::string log = sb.read("/cache/lum_fota/log_kiv");
  EXPECT_NE(log.find("prepare_work : KIV_DUA_PART_UPDATED_FLAG doesn't exist\n"), std::string::npos) << log;
  EXPECT_NE(log.find("prepare_work : prepare success!\n"), std::string::npos) << log;
  // The command's first line goes out before the log is open.
  EXPECT_NE(r.err.find("main : clear update result start to prepare_work\n"), std::string::npos);
}

TEST(CommandDriver, ClearUpdateFlagRecordsSixAndAppendsToTheLog) {
  Sandbox sb;
  sb.write("/cache/lum_fota/update_status", "7");
  sb.write("/cache/lum_fota/log_kiv", "earlier run\n");
  const RunResult r = run_agent(sb, {"clear_update_flag"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sb.read("/cache/lum_fota/update_status"), "6");
  EXPECT_EQ(sb.read("/cache/lum_fota/log_kiv").rfind("earlier run\n", 0), 0u);
}

// Status 2, or no status file, ends the command early with -1 recorded and neither log nor record
// created; 0 and 6 go on to record 7. Both paths exit with 0, so only the files and messages tell
// them apart.
TEST(CommandDriver, SetUpdateFlag) {
  const struct {
    const char* status_before;  // nullptr: no status file
    const char* status_after;
    bool early_return;
  } cases[] = {
      {"2", "-1", true},
      {nullptr, "-1", true},
      {"0", "7", false},
      {"6", "7", false},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    SCOPED_TRACE(c.status_before != nullptr ? c.status_before : "(none)");
    // Made for each row, so that the nullptr row tests a missing file and not a missing directory.
    sb.mkdirs("/cache/lum_fota");
    if (c.status_before != nullptr) sb.write("/cache/lum_fota/update_status", c.status_before);
    const RunResult r = run_agent(sb, {"set_update_flag"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sb.read("/cache/lum_fota/update_status"), c.status_after);
    if (c.early_return) {
      // A missing status file is reported as -1, the same value the early return then writes.
      const std::string read_back = c.status_before != nullptr ? c.status_before : "-1";
      EXPECT_NE(r.out.find("update status:" + read_back + ", return\n"), std::string::npos) << r.out;
      EXPECT_NE(r.err.find("main : update status:" + read_back + ", return\n"), std::string::npos);
      EXPECT_FALSE(sb.exists("/cache/lum_fota/log_kiv"));
      EXPECT_FALSE(sb.exists("/cache/lum_fota/updateflag"));
    } else {
      EXPECT_TRUE(sb.exists("/cache/lum_fota/log_kiv"));
      EXPECT_EQ(sb.size("/cache/lum_fota/updateflag"), 36);
    }
  }
}

TEST(CommandDriver, InvalidPartitionRecordIsResetKeepingTheOtherBytes) {
  Sandbox sb;
  std::string record(200, '\0');
  // Multiplying by 7 gives 200 different byte values modulo 256 (offset 36 holds 253, offset 37
  // holds 4), so a shifted or overwritten byte shows up in the comparison.
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<char>(i * 7 + 1);
  record.replace(32, 4, "\xFF\xFF\xFF\xFF");
  sb.write("/cache/lum_fota/updateflag", record);
  ASSERT_EQ(run_agent(sb, {"clear_update_flag"}).status, 0);
  std::string expected = record;
  // Only offsets 32 to 35 become zero and the file keeps its 200 bytes, so a reset that rewrote
  // the record as 36 bytes would fail.
  expected.replace(32, 4, std::string(4, '\0'));
  EXPECT_EQ(sb.read("/cache/lum_fota/updateflag"), expected);
  EXPECT_NE(sb.read("/cache/lum_fota/log_kiv").find("kiv_dua_check_part_flag : status value error!reset it\n"),
            std::string::npos);
}

// A new command whose word begins with an existing one would match both, and the order of the
// comparisons would decide which runs.
TEST(CommandDriver, WordsAreSelectedByPrefix) {
  Sandbox sb;
  // "clear_update_flag" followed by anything still runs the command.
  EXPECT_EQ(run_agent(sb, {"clear_update_flagXYZ"}).status, 0);
  EXPECT_EQ(sb.read("/cache/lum_fota/update_status"), "6");
}

}  // namespace
