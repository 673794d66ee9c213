// The built agent's verify command on a sandbox device: status, exit status, the
// set-aside package and the shell fallback when the rename fails.
#include <gtest/gtest.h>

#include "package_writer.h"
#include "sandbox.h"

using lumtest::PackageBuilder;
using lumtest::run_agent;
using lumtest::RunResult;
using lumtest::Sandbox;

namespace {

const char* kPackage = "/cache/lum_fota/delta.package";
const char* kSetAside = "/cache/lum_fota/delta.package.verifyFailed";

// An mv that records its arguments before doing its work, to show that the
// shell fallback ran.
const char* kMvStub =
    "#!/bin/sh\n"
    "printf 'mv %s\\n' \"$*\" >> \"$(dirname \"$0\")/../mv_calls\"\n"
    "exec /bin/mv \"$@\"\n";

std::string good_package() {
  PackageBuilder pb;
  pb.set_version("LUM_V2.1");
  pb.add_entry("cpuap", "bsdiff patch bytes", 1 << 20);
  pb.add_entry("rootfs", "records", 0, 1);
  return pb.bytes();
}

TEST(Verify, Scenarios) {
  const std::string good = good_package();
  std::string bad = good;
  bad.back() = static_cast<char>(bad.back() ^ 0x40);
  const std::string other_version = lumtest::version_file("LUM_V2.0");

  const struct {
    const char* what;
    const std::string* package;  // nullptr: none placed
    std::string installed;
    int exit_status;
    const char* status;
    const char* verdict;
    bool set_aside;
  } cases[] = {
      {"good package", &good, lumtest::version_file("LUM_V2.1"), 0, "0", "delta verify is OK\n", false},
      {"broken checksum", &bad, lumtest::version_file("LUM_V2.1"), 0, "1", "delta verify is failed!!!\n", true},
      {"other installed version", &good, other_version, 0, "1", "delta verify is failed!!!\n", true},
      {"no package", nullptr, lumtest::version_file("LUM_V2.1"), 255, "1", "delta verify is failed!!!\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    sb.write("/sim/bin/mv", kMvStub, 0755);
    sb.write("/etc_ro/lum_version", c.installed);
    // Earlier run logs, both of which verify removes first.
    sb.write("/cache/lum_fota/log_kiv", "old normal log\n");
    sb.write("/cache/lum_fota/log_kiv_reco", "old recovery log\n");
    if (c.package != nullptr) sb.write(kPackage, *c.package);

    const RunResult r = run_agent(sb, {"verify"});
    EXPECT_EQ(r.status, c.exit_status) << r.out << r.err;
    EXPECT_EQ(sb.read("/cache/lum_fota/update_status"), c.status);
    EXPECT_NE(r.out.find(c.verdict), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("main : verify start to prepare_work\n"), std::string::npos) << r.err;
    EXPECT_FALSE(sb.exists("/cache/lum_fota/log_kiv_reco"));
    const std::string log = sb.read("/cache/lum_fota/log_kiv");
    EXPECT_EQ(log.find("old normal log"), std::string::npos);
    EXPECT_NE(log.find(std::string("do_verify : ") + c.verdict), std::string::npos) << log;

    if (c.exit_status == 0 && std::string(c.status) == "0") {
      EXPECT_EQ(sb.read(kPackage), good);
      EXPECT_FALSE(sb.exists(kSetAside));
      EXPECT_EQ(log.find("backup verify failed package"), std::string::npos);
    } else {
      EXPECT_NE(r.out.find("backup verify failed package for analyse\n"), std::string::npos);
      EXPECT_NE(log.find("main : backup verify failed package for analyse\n"), std::string::npos);
      EXPECT_FALSE(sb.exists(kPackage));
    }
    if (c.set_aside) {
      EXPECT_EQ(sb.read(kSetAside), *c.package);
      EXPECT_NE(r.out.find("backup delta.package succeed!\n"), std::string::npos);
      EXPECT_FALSE(sb.exists("/sim/mv_calls"));
    }
    if (c.exit_status == 255) {
      // The rename failed, so the shell's mv was tried with both paths.
      EXPECT_NE(r.out.find("backup delta.package failed!\n"), std::string::npos);
      EXPECT_NE(log.find("main : backup delta.package failed!\n"), std::string::npos);
      EXPECT_EQ(sb.read("/sim/mv_calls"), "mv " + sb.host(kPackage) + " " + sb.host(kSetAside) + "\n");
      EXPECT_FALSE(sb.exists(kSetAside));
    }
    // No update command ran: nothing asks for a reboot.
    EXPECT_TRUE(sb.reboot_calls().empty());
  }
}

}  // namespace
