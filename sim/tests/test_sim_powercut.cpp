// Power cuts at named write points of a whole update: the windows that the
// agent had and that are now closed, and the command's own interface.
#include <gtest/gtest.h>

#include <sstream>

#include "device_root.h"
#include "sandbox.h"
#include "sim_test_env.h"

using lumtest::RunResult;
using simtest::files;
using simtest::make_device;
using simtest::scratch_dir;
using simtest::sim;
using simtest::status_column;

namespace {

struct listed_point {
  unsigned long long n;
  std::string what;
};

class PowerCutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new scratch_dir();
    make_device(template_dir(), true);
    const std::string counted = dir_->path() + "/counted";
    copy(counted);
    const RunResult r = sim({"powercut", counted, "--count", "--list"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      const size_t tab2 = line.find('\t', tab + 1);
      points_->push_back({std::stoull(line.substr(0, tab)), line.substr(tab + 1, tab2 - tab - 1)});
    }
    ASSERT_NE(r.out.find("write points: " + std::to_string(points_->size()) + "\n"), std::string::npos);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string template_dir() { return dir_->path() + "/template"; }
  static void copy(const std::string& to) {
    ASSERT_EQ(lumtest::run_program("/bin/cp", {"-a", template_dir(), to}).status, 0);
  }
  // The write point |offset| after the last of |names|, each found as the
  // first write point of its name after the one before it.
  static unsigned long long point(const std::vector<std::string>& names, int offset) {
    size_t i = 0;
    for (size_t k = 0; k < names.size(); ++k) {
      if (k > 0) ++i;
      while (i < points_->size() && (*points_)[i].what != names[k]) ++i;
      EXPECT_LT(i, points_->size()) << names[k];
      if (i >= points_->size()) return 0;
    }
    return (*points_)[i].n + static_cast<unsigned long long>(offset);
  }
  // Cuts a copy of the template at |n| and expects the device to end on the
  // new firmware.
  static void expect_converges(unsigned long long n, bool lose_unsynced) {
    scratch_dir d;
    const std::string dev = d + "/dev";
    copy(dev);
    std::vector<std::string> args = {"powercut", dev, "--at", std::to_string(n)};
    if (lose_unsynced) args.push_back("--lose-unsynced");
    const RunResult r = sim(args);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("power cut at write point " + std::to_string(n) + ":"), std::string::npos) << r.out;
    const RunResult st = sim({"status", dev});
    for (const char* row : {"/dev/mtd0 uboot", "/dev/mtd1 uboot-mirr", "/dev/mtd2 rootfs", "rootfs tree",
                            "/mnt/imagefs/ap_cpuap.bin", "/mnt/imagefs/evb_cpurpm.img", "/mnt/imagefs/nvrwall.bin",
                            "/recovery/bin/lum_fota_reco"}) {
      EXPECT_EQ(status_column(st.out, row), "new") << row << "\n" << r.out << st.out;
    }
  }

  static scratch_dir* dir_;
  static std::vector<listed_point>* points_;
};

scratch_dir* PowerCutTest::dir_ = nullptr;
std::vector<listed_point>* PowerCutTest::points_ = new std::vector<listed_point>();

TEST_F(PowerCutTest, TheRewrittenTreeIsDurableBeforeTheHandshakeEnds) {
  const std::string gone = "unlinkat /cache/lum_fota/rootfs-info";
  // Before the removal of rootfs-info is durable: the restore runs again.
  expect_converges(point({gone}, 1), true);
  // Once rootfs is marked done (its bit written and synced), neither the old
  // files nor the request to restore the old mirror may come back.
  const unsigned long long marked =
      point({gone, "write /cache/lum_fota/updateflag", "fsync /cache/lum_fota/updateflag"}, 1);
  expect_converges(marked, true);
  expect_converges(marked, false);
}

TEST_F(PowerCutTest, ANewImageFileIsDurableBeforeItCountsAsDone) {
  expect_converges(point({"fsync /mnt/imagefs/evb_cpurpm.img.tmp", "write /cache/lum_fota/updateflag",
                          "fsync /cache/lum_fota/updateflag"},
                         1),
                   true);
}

TEST_F(PowerCutTest, TheBootLoaderRewriteAndTheMirrorCopy) {
  // Half-way through the erase of uboot, and half-way through the rootfs
  // mirror copy.
  expect_converges(point({"pwrite64 /dev/mtd0"}, 2), false);
  expect_converges(point({"pwrite64 /dev/mtd3"}, 200), false);
}

TEST_F(PowerCutTest, CountAndCutOptions) {
  scratch_dir d;
  const std::string dev = d + "/dev";
  copy(dev);
  EXPECT_EQ(sim({"powercut", dev}).status, 2);
  EXPECT_EQ(sim({"powercut", dev, "--at", "3", "--count"}).status, 2);
  EXPECT_EQ(sim({"powercut", dev, "--at", "0"}).status, 2);
  // A cut point beyond the end of the update is no cut at all.
  const RunResult r = sim({"powercut", dev, "--at", std::to_string(points_->size() + 1)});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("no power cut: the run made " + std::to_string(points_->size()) + " write points"),
            std::string::npos)
      << r.out;
}

}  // namespace
