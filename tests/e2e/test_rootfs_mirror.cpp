// The start-up rootfs mirror handler, seen through whole runs of the agent:
// the control file decides whether rootfs is mirrored, restored (and the run
// ends with a reboot request) or left alone before the command runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package_writer.h"
#include "sandbox.h"

using lumtest::pattern_bytes;
using lumtest::run_agent;
using lumtest::RunResult;
using lumtest::Sandbox;

namespace {

constexpr uint32_t kMiB = 0x100000;
constexpr uint32_t kPartSize = 21 * kMiB;
constexpr size_t kMirrored = 0x1400000;

const char* kControl = "/cache/lum_fota/rootfs-info";

enum class Flash { untouched, mirrored, restored };

struct Scenario {
  const char* name;
  const char* control;  // content of the control file; nullptr: no file
  bool control_is_dir;  // a directory stands where the file should be
  bool partitions;      // rootfs and rootfs-mirror are listed
  int status;
  std::vector<std::string> out_has;
  const char* control_after;  // nullptr: as before
  bool command_runs;
  Flash flash;
  bool reboots;
};

TEST(RootfsMirrorHandler, ControlFileDecidesBeforeTheCommandRuns) {
  const Scenario scenarios[] = {
      {"no control file", nullptr, false, true, 0, {"/cache/lum_fota/rootfs-info not exist!\n"}, nullptr, true,
       Flash::untouched, false},
      {"backup request",
       "backup rootfs\n",
       false,
       true,
       0,
       {"Read:backup rootfs\n\n", "write len:20480 kb\n",
        "back partition rootfs to partition rootfs-mirror successfully.\n"},
       "backup success\n",
       true,
       Flash::mirrored,
       false},
      // The copy's failure does not change what follows.
      // A mirror that could not be made is not called a backup.
      {"backup request without partitions",
       "backup rootfs",
       false,
       false,
       0,
       {"get mtd device by partition name failed\n"},
       "backup rootfs",
       true,
       Flash::untouched,
       false},
      {"restore request",
       "recovery rootfs\n",
       false,
       true,
       3,
       {"Read:recovery rootfs\n\n", "write len:20480 kb\n",
        "back partition rootfs-mirror to partition rootfs successfully.\n"},
       "recovery success\n",
       false,
       Flash::restored,
       true},
      // A restore that could not be made is tried again at the next start.
      {"restore request without partitions",
       "recovery rootfs\n",
       false,
       false,
       3,
       {"get mtd device by partition name failed\n"},
       nullptr,
       false,
       Flash::untouched,
       true},
      {"backup done", "backup success\n", false, true, 0, {"unknown message\n"}, nullptr, true, Flash::untouched,
       false},
      {"restore done", "recovery success\n", false, true, 0, {"unknown message\n"}, nullptr, true,
       Flash::untouched, false},
      // The words are prefixes over a fixed length: a shorter text is none.
      {"cut word", "backup rootf", false, true, 0, {"unknown message\n"}, nullptr, true, Flash::untouched, false},
      // An empty file (an older agent's echo cut short) with no rootfs update
      // pending goes, and the command runs: never a run that ends before
      // its command for ever.
      {"empty control file",
       "",
       false,
       true,
       0,
       {"Read file /cache/lum_fota/rootfs-info error. err:<",
        "/cache/lum_fota/rootfs-info unreadable and no rootfs update pending: removed\n"},
       nullptr,
       true,
       Flash::untouched,
       false},
      {"control file cannot be opened", nullptr, true, true, 1, {"Open file fail. err:<Is a directory>\n"},
       nullptr, false, Flash::untouched, false},
  };
  const std::string rootfs = pattern_bytes(kPartSize, 7);
  const std::string old_mirror = pattern_bytes(kPartSize, 8);

  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    Sandbox sb;
    if (s.partitions) {
      sb.add_partitions({{"uboot", kMiB, pattern_bytes(kMiB, 9)},
                         {"rootfs", kPartSize, rootfs},
                         {"rootfs-mirror", kPartSize, old_mirror}});
    }
    if (s.control != nullptr) sb.write(kControl, s.control);
    if (s.control_is_dir) sb.mkdirs(kControl);

    const RunResult r = run_agent(sb, {"clear_update_flag"});
    EXPECT_EQ(r.status, s.status) << r.out << r.err;
    for (const std::string& text : s.out_has) EXPECT_NE(r.out.find(text), std::string::npos) << text << r.out;

    if (!s.control_is_dir) {
      EXPECT_EQ(sb.read(kControl), s.control_after != nullptr ? s.control_after : (s.control ? s.control : ""));
    }

    // The command ran only when the handler let the run go on.
    EXPECT_EQ(sb.exists("/cache/lum_fota/update_status"), s.command_runs);
    if (s.command_runs) {
      EXPECT_EQ(sb.read("/cache/lum_fota/update_status"), "6");
    }
    EXPECT_EQ(r.err.find("clear update result start to prepare_work") != std::string::npos, s.command_runs)
        << r.err;

    if (s.partitions) {
      const std::string want_tail(kPartSize - kMirrored, '\xFF');
      const std::string now_rootfs = sb.read(sb.mtd_device("rootfs"));
      const std::string now_mirror = sb.read(sb.mtd_device("rootfs-mirror"));
      switch (s.flash) {
        case Flash::untouched:
          EXPECT_TRUE(now_rootfs == rootfs);
          EXPECT_TRUE(now_mirror == old_mirror);
          break;
        case Flash::mirrored:
          EXPECT_TRUE(now_rootfs == rootfs);
          EXPECT_TRUE(now_mirror.compare(0, kMirrored, rootfs, 0, kMirrored) == 0);
          EXPECT_TRUE(now_mirror.substr(kMirrored) == want_tail);
          break;
        case Flash::restored:
          EXPECT_TRUE(now_mirror == old_mirror);
          EXPECT_TRUE(now_rootfs.compare(0, kMirrored, old_mirror, 0, kMirrored) == 0);
          EXPECT_TRUE(now_rootfs.substr(kMirrored) == want_tail);
          break;
      }
    }

    using Lines = std::vector<std::string>;
    EXPECT_EQ(sb.kernel_calls(), (s.reboots ? Lines{"1", "0", "2"} : Lines{}));
    EXPECT_EQ(sb.reboot_calls(), s.reboots ? Lines{"reboot "} : Lines{});
  }
}

}  // namespace

namespace {

// An empty control file while the package's rootfs update is unfinished: the
// tree may be half rewritten, so rootfs comes back from its mirror and the
// run ends in the handshake reboot, as for a restore request.
TEST(RootfsMirrorHandler, AnEmptyControlFileDuringARootfsUpdateRestores) {
  Sandbox sb;
  const std::string rootfs = pattern_bytes(kPartSize, 7);
  const std::string mirror = pattern_bytes(kPartSize, 8);
  sb.add_partitions({{"rootfs", kPartSize, rootfs}, {"rootfs-mirror", kPartSize, mirror}});
  lumtest::PackageBuilder pb;
  pb.add_entry("rootfs", "records");
  sb.write("/cache/lum_fota/delta.package", pb.bytes());
  sb.write(kControl, "");
  const RunResult r = run_agent(sb, {"update_system"});
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("rootfs is restored from rootfs-mirror"), std::string::npos) << r.out;
  EXPECT_EQ(sb.read(kControl), "recovery success\n");
  EXPECT_TRUE(sb.read(sb.mtd_device("rootfs")).compare(0, kMirrored, mirror, 0, kMirrored) == 0);
}

}  // namespace
