// The rootfs mirror on a device whose rootfs partition is larger than the
// 20 MiB that older agents copied: a rewrite of the tree cut by a power loss
// is rolled back from a mirror that holds the whole partition, so the tree
// comes back whole and the update then runs through.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "firmware.h"
#include "sandbox.h"
#include "sim_firmware.h"
#include "sim_test_env.h"

using lumtest::RunResult;
using simtest::files;
using simtest::scratch_dir;
using simtest::sim;
using simtest::status_column;

namespace {

constexpr uint32_t kMiB = 0x100000;
constexpr uint32_t kPartition = 24 * kMiB;

// |fw| as a firmware directory whose rootfs partition is kPartition bytes.
void write_large_firmware(const lumtest::Firmware& fw, const std::string& dir) {
  lumtest::write_firmware_dir(fw, dir);
  lumtest::write_host_file(dir + "/manifest", "version=" + fw.version + "\nuboot_partition_size=" +
                                                  std::to_string(lumtest::kUbootPartition) +
                                                  "\nrootfs_partition_size=" + std::to_string(kPartition) + "\n");
}

// The first write point named |what|, from a --count --list listing.
unsigned long long point_named(const std::string& listing, const std::string& what) {
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const size_t tab2 = line.find('\t', tab + 1);
    if (line.substr(tab + 1, tab2 - tab - 1) == what) return std::stoull(line.substr(0, tab));
  }
  return 0;
}

TEST(SimMirror, ATreeBeyondTwentyMiBComesBackWholeAfterACutRewrite) {
  scratch_dir d;
  // A file that stays as it is and ends the archive ("/zz" sorts last), so
  // that the partition's bytes beyond 20 MiB are its tail.
  const std::string big = lumtest::pattern_bytes(22 * kMiB, 5);
  lumtest::Firmware old_fw = files().old_fw;
  lumtest::Firmware new_fw = files().new_fw;
  old_fw.dirs["/zz"] = 0755;
  new_fw.dirs["/zz"] = 0755;
  old_fw.files["/zz/big"] = {big, 0644};
  new_fw.files["/zz/big"] = {big, 0644};
  write_large_firmware(old_fw, d + "/old");
  write_large_firmware(new_fw, d + "/new");
  std::string error;
  ASSERT_TRUE(simtest::build_package_file(d + "/old", d + "/new", d + "/package", &error)) << error;

  const std::string dev = d + "/dev";
  RunResult r = sim({"init", dev, "--firmware", d + "/old"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = sim({"place", dev, d + "/package", "--firmware", d + "/new"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = sim({"powercut", dev, "--count", "--list"});
  ASSERT_EQ(r.status, 0) << r.out;
  // Half-way through the records: old files removed, some files new.
  const unsigned long long cut = point_named(r.out, "fchmodat /etc/version");
  ASSERT_NE(cut, 0u) << r.out;

  r = sim({"powercut", dev, "--at", std::to_string(cut)});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("power cut at write point " + std::to_string(cut) + ":"), std::string::npos) << r.out;
  // The start after the cut restored rootfs from its mirror.
  EXPECT_NE(r.out.find("rootfs partition rewritten during the boot"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("result: new firmware\n"), std::string::npos) << r.out;
  const RunResult st = sim({"status", dev});
  for (const char* row : {"/dev/mtd2 rootfs", "/dev/mtd3 rootfs-mirror", "rootfs tree", "/dev/mtd0 uboot",
                          "/mnt/imagefs/ap_cpuap.bin"}) {
    EXPECT_EQ(status_column(st.out, row), "new") << row << "\n" << st.out;
  }
  EXPECT_TRUE(lumtest::read_host_file(dev + "/zz/big") == big);
}

}  // namespace
