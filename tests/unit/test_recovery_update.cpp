#include <gtest/gtest.h>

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
  const std::string agent = lumtest::pseudo_random_bytes(100000, 31);
  PackageBuilder pb;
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
}

TEST_F(SelfUpdateTest, NothingToDoOrAShortPackageLeaveTheAgent) {
  const std::string agent(5000, 'A');
  PackageBuilder pb;
  const size_t i = pb.add_entry("recovery", agent);
  std::string bytes = pb.bytes();
  sb.write(kPackage, bytes.substr(0, bytes.size() - 1));
  testing::internal::CaptureStderr();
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
