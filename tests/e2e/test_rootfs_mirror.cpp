// The start-up rootfs mirror handler, seen through whole runs of the agent:
// the control file decides whether rootfs is mirrored, restored (and the run
// ends with a reboot request) or left alone before the command runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "firmware.h"
#include "package_writer.h"
#include "sandbox.h"

using lumtest::pattern_bytes;
using lumtest::run_agent;
using lumtest::RunResult;
using lumtest::Sandbox;

namespace {

constexpr uint32_t kMiB = 0x100000;
// Larger than the 20 MiB that older agents copied: the mirror takes all of it.
constexpr uint32_t kPartSize = 21 * kMiB;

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
       {"Read:backup rootfs\n\n", "total data size:22020096...\n", "write len:21504 kb\n",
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
       {"Read:recovery rootfs\n\n", "total data size:22020096...\n", "write len:21504 kb\n",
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
      const std::string now_rootfs = sb.read(sb.mtd_device("rootfs"));
      const std::string now_mirror = sb.read(sb.mtd_device("rootfs-mirror"));
      switch (s.flash) {
        case Flash::untouched:
          EXPECT_TRUE(now_rootfs == rootfs);
          EXPECT_TRUE(now_mirror == old_mirror);
          break;
        case Flash::mirrored:
          EXPECT_TRUE(now_rootfs == rootfs);
          EXPECT_TRUE(now_mirror == rootfs);
          break;
        case Flash::restored:
          EXPECT_TRUE(now_mirror == old_mirror);
          EXPECT_TRUE(now_rootfs == old_mirror);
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
  EXPECT_TRUE(sb.read(sb.mtd_device("rootfs")) == mirror);
}

}  // namespace

namespace {

// The count is the size of rootfs, both ways, whatever the mirror's size: a
// larger mirror keeps erased flash after the copy, a smaller one is refused
// as a destination before it is erased, and a smaller one that an older
// agent filled gives back what it holds.
TEST(RootfsMirrorHandler, TheWholeRootfsPartitionGoesBothWays) {
  const struct {
    const char* name;
    uint32_t rootfs_size;
    uint32_t mirror_size;
    const char* control;
    const char* control_after;
    const char* out_has;
    bool rootfs_from_mirror;  // else rootfs stays
    bool mirror_from_rootfs;  // else the mirror stays
  } cases[] = {
      {"backup into a larger mirror", 21 * kMiB, 22 * kMiB, "backup rootfs\n", "backup success\n",
       "write len:21504 kb\n", false, true},
      {"restore from a larger mirror", 21 * kMiB, 22 * kMiB, "recovery rootfs\n", "recovery success\n",
       "write len:21504 kb\n", true, false},
      {"backup into a smaller mirror", 22 * kMiB, 21 * kMiB, "backup rootfs\n", "backup rootfs\n",
       "copy_partition_data write size:23068672 is larger than a partition, rootfs size:23068672, rootfs-mirror "
       "size:22020096\n",
       false, false},
      {"restore from a smaller mirror", 22 * kMiB, 21 * kMiB, "recovery rootfs\n", "recovery success\n",
       "write len:21504 kb\n", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    const std::string rootfs = pattern_bytes(c.rootfs_size, 7);
    const std::string mirror = pattern_bytes(c.mirror_size, 8);
    sb.add_partitions({{"rootfs", c.rootfs_size, rootfs}, {"rootfs-mirror", c.mirror_size, mirror}});
    sb.write(kControl, c.control);
    const RunResult r = run_agent(sb, {"clear_update_flag"});
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    EXPECT_EQ(sb.read(kControl), c.control_after);

    // What the copy leaves: the source's bytes up to the smaller size, then
    // erased flash.
    auto copied = [](const std::string& from, uint32_t size) {
      std::string want = from.substr(0, std::min<size_t>(from.size(), size));
      want.resize(size, '\xFF');
      return want;
    };
    const std::string now_rootfs = sb.read(sb.mtd_device("rootfs"));
    const std::string now_mirror = sb.read(sb.mtd_device("rootfs-mirror"));
    EXPECT_TRUE(now_rootfs == (c.rootfs_from_mirror ? copied(mirror, c.rootfs_size) : rootfs));
    EXPECT_TRUE(now_mirror == (c.mirror_from_rootfs ? copied(rootfs, c.mirror_size) : mirror));
  }
}

// A rootfs-mirror smaller than rootfs could only roll back part of an
// interrupted rewrite: the update is refused before the first partition is
// written (the images come after rootfs in the table, and would be new if the
// refusal waited for the mirror copy), and the device stays on the old
// firmware with the failure recorded.
TEST(RootfsMirrorUpdate, ASmallerMirrorRefusesTheUpdateBeforeAnythingIsWritten) {
  Sandbox sb;
  const lumtest::Firmware old_fw = lumtest::old_firmware();
  const lumtest::Firmware new_fw = lumtest::new_firmware(old_fw);
  lumtest::install_firmware(sb, old_fw);
  // rootfs-mirror one erase block short of rootfs.
  const uint32_t mirror_size = lumtest::kRootfsPartition - lumtest::kMtdEraseSize;
  const std::string table = sb.read("/proc/mtd");
  char from[64];
  char to[64];
  std::snprintf(from, sizeof from, "mtd3: %08x", static_cast<unsigned>(lumtest::kRootfsPartition));
  std::snprintf(to, sizeof to, "mtd3: %08x", static_cast<unsigned>(mirror_size));
  const size_t at = table.find(from);
  ASSERT_NE(at, std::string::npos) << table;
  sb.write("/proc/mtd", table.substr(0, at) + to + table.substr(at + std::strlen(from)));
  const std::string mirror = sb.read(sb.mtd_device("rootfs-mirror")).substr(0, mirror_size);
  sb.write(sb.mtd_device("rootfs-mirror"), mirror);
  const std::string rootfs = sb.read(sb.mtd_device("rootfs"));
  sb.write("/cache/lum_fota/delta.package", lumtest::build_package(sb, old_fw, new_fw));
  ASSERT_EQ(run_agent(sb, {"verify"}).status, 0);

  const RunResult r = run_agent(sb, {"update_system"});
  EXPECT_EQ(r.status, 0) << r.out;
  char why[256];
  std::snprintf(why, sizeof why,
                "rootfs-mirror has %u bytes, fewer than the %u bytes of rootfs: it cannot hold a copy of rootfs\n"
                "rootfs-mirror cannot hold rootfs, nothing is updated\n",
                static_cast<unsigned>(mirror_size), static_cast<unsigned>(lumtest::kRootfsPartition));
  EXPECT_NE(r.out.find(why), std::string::npos) << r.out;
  EXPECT_EQ(sb.read("/cache/lum_fota/update_status"), "3");
  EXPECT_TRUE(sb.exists("/cache/lum_fota/delta.package.systemFailed"));
  EXPECT_EQ(lumtest::differences(sb, old_fw), "");
  EXPECT_FALSE(sb.exists(kControl)) << "the rootfs handshake began";
  EXPECT_TRUE(sb.read(sb.mtd_device("rootfs")) == rootfs);
  EXPECT_TRUE(sb.read(sb.mtd_device("rootfs-mirror")) == mirror);
}

}  // namespace
