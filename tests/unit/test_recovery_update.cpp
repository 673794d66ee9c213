/*
 * Runs lum_fota_update_recoveryfs on an agent file inside a sandbox and checks its return code,
 * the files left behind and its messages. SetUp installs "old agent" and opens the log before each
 * test. The tests write a package to kPackage and pass the offset and size of its "recovery"
 * payload, so the updater has to fetch the agent from the package itself. A good agent replaces
 * the old one, which moves to the fallback path; a refused or unreadable one must leave the old
 * agent unchanged.
 */
#include <gtest/gtest.h>

#include "firmware.h"
#include "kiv_fota_dua.h"
#include "kiv_log_message.h"
#include "package_writer.h"
#include "patch_writer.h"
#include "recovery_update.h"
#include "sandbox.h"

using lumtest::PackageBuilder;
using lumtest::SandboxTest;

namespace {

const char* kPackage = "/cache/lum_fota/delta.package";

class SelfUpdateTest : public SandboxTest {
 protected:
  void SetUp() override {
    sb.mkdirs("/cache/lum_fota");
    sb.write(RECOVERY_AGENT_PATH, "old agent", 0755);
    ASSERT_EQ(kiv_open_message_file(&g_log_handle, KIV_LOG_FILE, 0), 0);
  }
};

TEST_F(SelfUpdateTest, TheNewExecutableReplacesTheAgentWithMode0755) {
  const std::string agent = lumtest::runnable_agent(lumtest::pseudo_random_bytes(100000, 31));
  PackageBuilder pb;
  // With another entry in front, the recovery payload is not the first one, so the offset passed
  // in has to be honoured.
  pb.add_entry("cpuap", "abc");
  const size_t i = pb.add_entry("recovery", agent);
  sb.write(kPackage, pb.bytes());
  testing::internal::CaptureStderr();
  ASSERT_EQ(lum_fota_update_recoveryfs("recovery", kPackage, pb.payload_offset(i),
                                       static_cast<uint32_t>(agent.size()), 0),
            0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(sb.read(RECOVERY_AGENT_PATH), agent);
  EXPECT_EQ(sb.mode(RECOVERY_AGENT_PATH), 0755u);
  EXPECT_FALSE(sb.exists(std::string(RECOVERY_AGENT_PATH) + ".new"));
  EXPECT_NE(err.find("************update recoveryfs success!*****************\n\n"), std::string::npos);
  // The replaced agent stays for the start-up to fall back on.
  EXPECT_EQ(sb.read(RECOVERY_AGENT_FALLBACK_PATH), "old agent");
}

// An agent that could not start would keep the device in recovery for good:
// it is refused and the old one stays, with nothing left beside it.
TEST_F(SelfUpdateTest, AnAgentThatCannotRunHereIsRefused) {
  const std::string good = lumtest::runnable_agent(std::string(3000, 'x'));
  std::string other_class = good;
  other_class[4] = other_class[4] == 1 ? 2 : 1;  // EI_CLASS
  std::string other_machine = good;
  // XOR with a non-zero value changes the byte whatever machine the agent was built for: 0x3E
  // becomes 0x6B.
  other_machine[18] = static_cast<char>(other_machine[18] ^ 0x55);  // e_machine, low byte
  std::string no_exec = good;
  no_exec[16] = 1;  // e_type ET_REL
  // The three altered copies differ from the good agent in one header byte each. The truncated one
  // keeps its header intact and lacks only the last byte, so the file's length has to be checked
  // as well.
  const struct {
    const char* what;
    std::string agent;
  } cases[] = {
      {"random bytes", lumtest::pseudo_random_bytes(5000, 7)},
      {"a shell script", "#!/bin/sh\necho hello\n"},
      {"another class", other_class},
      {"another machine", other_machine},
      {"an object file", no_exec},
      {"a truncated file", good.substr(0, good.size() - 1)},
      {"only the ELF magic", "\x7f" "ELF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PackageBuilder pb;
    const size_t i = pb.add_entry("recovery", c.agent);
    sb.write(kPackage, pb.bytes());
    testing::internal::CaptureStderr();
    EXPECT_EQ(lum_fota_update_recoveryfs("recovery", kPackage, pb.payload_offset(i),
                                         static_cast<uint32_t>(c.agent.size()), 0),
              -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no executable for this device"), std::string::npos);
    EXPECT_EQ(sb.read(RECOVERY_AGENT_PATH), "old agent");
    EXPECT_FALSE(sb.exists(std::string(RECOVERY_AGENT_PATH) + ".new"));
  }
}

TEST_F(SelfUpdateTest, NothingToDoOrAShortPackageLeaveTheAgent) {
  const std::string agent(5000, 'A');
  PackageBuilder pb;
  const size_t i = pb.add_entry("recovery", agent);
  std::string bytes = pb.bytes();
  // One byte is missing at the end, so the 5000 bytes announced below cannot all be read.
  sb.write(kPackage, bytes.substr(0, bytes.size() - 1));
  testing::internal::CaptureStderr();
  // A size of 0 means there is no update: the call succeeds and only logs a line, even though the
  // package is short.
  EXPECT_EQ(lum_fota_update_recoveryfs("recovery", kPackage, pb.payload_offset(i), 0, 0), 0);
  EXPECT_EQ(lum_fota_update_recoveryfs("recovery", kPackage, pb.payload_offset(i),
                                       static_cast<uint32_t>(agent.size()), 0),
            -1);
  EXPECT_EQ(lum_fota_update_recoveryfs("recovery", "/cache/lum_fota/missing", 0, 10, 0), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("read recovery data from delta file error!\n"), std::string::npos);
  EXPECT_NE(err.find("fopen delta file error\n"), std::string::npos);
  EXPECT_EQ(sb.read(RECOVERY_AGENT_PATH), "old agent");
  EXPECT_NE(sb.read(KIV_LOG_FILE).find("lum_fota_update_recoveryfs : lum_fota_reco no need update. ignore\n"),
            std::string::npos);
}

}  // namespace
