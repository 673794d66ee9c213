// lum_fota_sim sweep, clone and powercut --count on whole devices: the sweep
// of a user's own device or firmware and package, the commands that reproduce
// a cut point that did not converge, and counting that leaves the device as
// it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sandbox.h"
#include "sim_test_env.h"
#include "sweep.h"

using lumtest::RunResult;
using simtest::files;
using simtest::make_device;
using simtest::scratch_dir;
using simtest::sim;

namespace {

device_snapshot snapshot(const std::string& dev) {
  device_snapshot s;
  std::string error;
  EXPECT_TRUE(snapshot_device(dev, &s, &error)) << error;
  return s;
}

std::string state_files(const std::string& dev) {
  std::string all;
  for (const char* f : {"/cache/lum_fota/update_status", "/cache/lum_fota/updateflag", "/mnt/imagefs/fotaflag",
                        "/etc_ro/lum_version", "/cache/lum_fota/delta.package"}) {
    all += std::string(f) + "=" + lumtest::read_host_file(dev + f) + "\n";
  }
  return all;
}

TEST(SimCount, LeavesTheDeviceAsItWas) {
  scratch_dir d;
  const std::string dev = d + "/dev";
  make_device(dev, true);
  const device_snapshot before = snapshot(dev);
  const std::string state = state_files(dev);
  const RunResult first = sim({"powercut", dev, "--count"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const size_t at = first.out.find("write points: ");
  ASSERT_NE(at, std::string::npos) << first.out;
  const RunResult second = sim({"powercut", dev, "--count"});
  EXPECT_EQ(second.out, first.out) << "a second count finds the same points";
  EXPECT_TRUE(snapshot_differs(before, dev).empty()) << snapshot_differs(before, dev);
  EXPECT_EQ(state_files(dev), state);
}

TEST(SimClone, CopiesADeviceThatThenRunsOnItsOwn) {
  scratch_dir d;
  const std::string dev = d + "/dev";
  const std::string copy = d + "/copy";
  make_device(dev, true);
  const RunResult c = sim({"clone", dev, copy});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_TRUE(snapshot_differs(snapshot(dev), copy).empty());
  EXPECT_EQ(state_files(copy), state_files(dev));
  const RunResult r = sim({"run", copy});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(simtest::status_column(sim({"status", copy}).out, "/mnt/imagefs/ap_cpuap.bin"), "new");
  EXPECT_EQ(simtest::status_column(sim({"status", dev}).out, "/mnt/imagefs/ap_cpuap.bin"), "old")
      << "the original is untouched";

  const RunResult again = sim({"clone", dev, copy});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  const RunResult not_device = sim({"clone", d.path(), d + "/x"});
  EXPECT_EQ(not_device.status, 1);
  EXPECT_NE(not_device.err.find("not a simulated device"), std::string::npos) << not_device.err;
}

TEST(SimSweep, SweepsADeviceWithoutChangingIt) {
  scratch_dir d;
  const std::string dev = d + "/dev";
  make_device(dev, true);
  const std::string state = state_files(dev);
  const RunResult r = sim({"sweep", dev, "--points", "3", "--mode", "both", "--jobs", "3"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("sweep (kill): 3 cut points, 3 converged"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("sweep (lose-unsynced): 3 cut points, 3 converged"), std::string::npos) << r.out;
  EXPECT_EQ(state_files(dev), state);
}

TEST(SimSweep, SweepsAFirmwareAndPackage) {
  const simtest::fixture_files& f = files();
  const RunResult r = sim({"sweep", "--firmware", f.old_dir, "--package", f.package, "--new", f.new_dir, "--points",
                           "2", "--mode", "lose-unsynced", "--jobs", "2"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("sweep (lose-unsynced): 2 cut points, 2 converged"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("sweep (kill)"), std::string::npos) << r.out;
}

// The clean update rests in 5 boots; a cut adds one, so with at most 5 boots
// no cut point comes to rest: each is reported with a command line that
// reproduces it. (One point: a cut near the end may still fit.)
TEST(SimSweep, EachCutThatDoesNotConvergeComesWithItsReproduction) {
  scratch_dir d;
  const std::string dev = d + "/dev";
  make_device(dev, true);
  const RunResult r = sim({"sweep", dev, "--points", "1", "--mode", "kill", "--max-boots", "5"});
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("sweep (kill): 1 cut point, 0 converged"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("not converged: 1 (did not rest)"), std::string::npos) << r.out;
  const std::string tag = "reproduce (CUT a new directory): ";
  const size_t at = r.out.find(tag);
  ASSERT_NE(at, std::string::npos) << r.out;
  std::string command = r.out.substr(at + tag.size(), r.out.find('\n', at) - at - tag.size());
  EXPECT_NE(command.find("lum_fota_sim powercut CUT --at 1 --max-boots 5"), std::string::npos) << command;
  const RunResult replay = lumtest::run_program(
      "/bin/sh", {"-c", "PATH=$(dirname " + std::string(LUM_FOTA_SIM_BIN) + "):$PATH; CUT=" + d.path() +
                            "/cut; set -e; " + [&] {
                              std::string c = command;
                              for (size_t p = 0; (p = c.find("CUT", p)) != std::string::npos; p += 4) {
                                c.replace(p, 3, "$CUT");
                              }
                              return c;
                            }()});
  EXPECT_NE(replay.status, 0);
  EXPECT_NE(replay.out.find("power cut at write point 1:"), std::string::npos) << replay.out << replay.err;
  EXPECT_NE(replay.out.find("device did not come to rest within 5 boots"), std::string::npos) << replay.out;
}

// Every cut point starts from copy_device's copy of its boot's device: it
// must hold what cp -a keeps (names, kinds, modes with their special bits,
// owners, times, link targets, FIFOs, every name of a file with several, as
// one file) and be a file system of its own: a write into the copy, also
// through one of several names, leaves the original as it was.
TEST(SimSweep, DeviceCopyKeepsWhatCpKeepsAndSharesNothing) {
  scratch_dir d;
  const std::string a = d + "/a";
  for (const char* dir : {"", "/etc", "/bin", "/dev", "/private"}) ASSERT_EQ(::mkdir((a + dir).c_str(), 0755), 0);
  lumtest::write_host_file(a + "/etc/conf", "a=1\n");
  lumtest::write_host_file(a + "/etc/empty", "");
  std::string big(3u << 20, '\xFF');
  big[12345] = 'x';
  lumtest::write_host_file(a + "/dev/mtd2", big);
  lumtest::write_host_file(a + "/bin/busybox", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((a + "/bin/busybox").c_str(), 04755), 0);
  ASSERT_EQ(::link((a + "/bin/busybox").c_str(), (a + "/etc/busybox.hard").c_str()), 0);
  ASSERT_EQ(::symlink("busybox", (a + "/bin/sh").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere", (a + "/bin/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((a + "/etc/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((a + "/private").c_str(), 0700), 0);
  const struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
  for (const char* f : {"/etc/conf", "/dev/mtd2", "/private", "/etc"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (a + f).c_str(), times, 0), 0) << f;
  }
  ASSERT_EQ(::utimensat(AT_FDCWD, (a + "/bin/sh").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  // What a listing shows of each name below |top| (ls -l with nanoseconds).
  auto listing = [](const std::string& top) {
    std::string all;
    for (const char* n : {"", "/etc", "/etc/conf", "/etc/empty", "/etc/pipe", "/etc/busybox.hard", "/dev/mtd2",
                          "/bin/busybox", "/bin/sh", "/bin/dangling", "/private"}) {
      struct stat st;
      if (::lstat((top + n).c_str(), &st) != 0) {
        all += std::string(n) + " missing\n";
        continue;
      }
      all += std::string(n) + " mode " + std::to_string(st.st_mode) + " owner " + std::to_string(st.st_uid) + ":" +
             std::to_string(st.st_gid) + " links " + std::to_string(st.st_nlink) + " size " +
             std::to_string(st.st_size) + " mtime " + std::to_string(st.st_mtim.tv_sec) + "." +
             std::to_string(st.st_mtim.tv_nsec);
      if (S_ISREG(st.st_mode)) all += " content " + std::to_string(std::hash<std::string>()(lumtest::read_host_file(top + n)));
      if (S_ISLNK(st.st_mode)) {
        char target[256];
        const ssize_t len = ::readlink((top + n).c_str(), target, sizeof target);
        all += " -> " + std::string(target, len > 0 ? static_cast<size_t>(len) : 0);
      }
      all += "\n";
    }
    return all;
  };
  const std::string before = listing(a);
  const std::string b = d + "/b";
  std::string error;
  ASSERT_TRUE(copy_device(a, b, &error)) << error;
  EXPECT_EQ(listing(b), before);
  EXPECT_EQ(tree_differs(a, b), "");
  EXPECT_EQ(state_digest(a), state_digest(b));
  struct stat one;
  struct stat other;
  ASSERT_EQ(::stat((b + "/bin/busybox").c_str(), &one), 0);
  ASSERT_EQ(::stat((b + "/etc/busybox.hard").c_str(), &other), 0);
  EXPECT_EQ(one.st_ino, other.st_ino) << "two names of one file";
  ASSERT_EQ(::stat((a + "/bin/busybox").c_str(), &other), 0);
  EXPECT_NE(one.st_ino, other.st_ino) << "no name shared with the original";

  // Written in place, as the NAND model and the flag files are.
  const int fd = ::open((b + "/dev/mtd2").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "y", 1, 12345), 1);
  ::close(fd);
  lumtest::write_host_file(b + "/etc/busybox.hard", "changed\n");
  EXPECT_EQ(listing(a), before) << "the original as it was";

  // The next copy takes over the large files of the last one: what it holds
  // is what a new copy holds, whatever the last one's run did to them.
  const std::string spares = d + "/spares";
  auto exists = [](const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  };
  ASSERT_EQ(::chmod((b + "/dev/mtd2").c_str(), 0600), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (b + "/dev/mtd2").c_str(), nullptr, 0), 0);
  remove_device(b, spares);
  EXPECT_FALSE(exists(b));
  EXPECT_TRUE(exists(spares + "/%dev%mtd2"));
  EXPECT_FALSE(exists(spares + "/%etc%conf")) << "a small file is not kept";
  const std::string c = d + "/c";
  ASSERT_TRUE(copy_device(a, c, &error, spares)) << error;
  EXPECT_EQ(listing(c), before);
  EXPECT_EQ(state_digest(a), state_digest(c));
  EXPECT_FALSE(exists(spares + "/%dev%mtd2")) << "taken";
  // A spare of another length, or with a second name, is not taken (a new
  // copy is made), nor written.
  lumtest::write_host_file(spares + "/%dev%mtd2", std::string(2u << 20, 'z'));
  const std::string e = d + "/e";
  ASSERT_TRUE(copy_device(a, e, &error, spares)) << error;
  EXPECT_EQ(listing(e), before);
  lumtest::write_host_file(d + "/linked", std::string(3u << 20, 'z'));
  ASSERT_EQ(::link((d + "/linked").c_str(), (spares + "/%dev%mtd2").c_str()), 0);
  const std::string f = d + "/f";
  ASSERT_TRUE(copy_device(a, f, &error, spares)) << error;
  EXPECT_EQ(listing(f), before);
  EXPECT_EQ(lumtest::read_host_file(d + "/linked"), std::string(3u << 20, 'z'));
  EXPECT_EQ(listing(a), before) << "the original as it was";

  EXPECT_FALSE(copy_device(a, c, &error, spares));
  EXPECT_NE(error.find("already exists"), std::string::npos) << error;
  EXPECT_FALSE(copy_device(d + "/none", d + "/g", &error));
  EXPECT_NE(error.find("cannot copy"), std::string::npos) << error;
}

// The replay check of the sweep compares whole devices with tree_differs:
// every kind of difference is found, and only the device's own path inside
// a file is taken as the same.
TEST(SimSweep, TreeComparisonFindsEveryDifferenceButTheDeviceRoot) {
  struct change {
    const char* what;
    std::function<void(const std::string&)> apply;
    std::string found;  // "" when the trees still count as equal
  };
  const std::vector<change> cases = {
      {"nothing", [](const std::string&) {}, ""},
      {"content", [](const std::string& t) { lumtest::write_host_file(t + "/etc/conf", "b=1\n"); }, "/etc/conf"},
      {"mode", [](const std::string& t) { ::chmod((t + "/etc/conf").c_str(), 0600); }, "/etc/conf mode"},
      {"extra file", [](const std::string& t) { lumtest::write_host_file(t + "/etc/new", ""); }, "/etc/new only in"},
      {"missing file", [](const std::string& t) { ::unlink((t + "/etc/conf").c_str()); }, "/etc/conf only in"},
      {"link target", [](const std::string& t) {
         ::unlink((t + "/bin/sh").c_str());
         (void)!::symlink("dash", (t + "/bin/sh").c_str());
       }, "/bin/sh"},
      {"own root named", [](const std::string& t) { lumtest::write_host_file(t + "/log", "mount " + t + "/mnt\n"); },
       ""},
  };
  for (const change& c : cases) {
    scratch_dir d;
    const std::string a = d + "/a";
    const std::string b = d + "/b-longer";
    for (const std::string& t : {a, b}) {
      ASSERT_EQ(::mkdir(t.c_str(), 0755), 0);
      ASSERT_EQ(::mkdir((t + "/etc").c_str(), 0755), 0);
      ASSERT_EQ(::mkdir((t + "/bin").c_str(), 0755), 0);
      lumtest::write_host_file(t + "/etc/conf", "a=1\n");
      ASSERT_EQ(::symlink("busybox", (t + "/bin/sh").c_str()), 0);
      lumtest::write_host_file(t + "/log", "mount " + t + "/mnt\n");
    }
    c.apply(b);
    const std::string got = tree_differs(a, b);
    if (c.found.empty()) {
      EXPECT_EQ(got, "") << c.what;
    } else {
      EXPECT_EQ(got.compare(0, c.found.size(), c.found), 0) << c.what << ": " << got;
    }
  }
}

// The digest a sweep compares devices after a cut by: every kind of
// difference a later boot can see changes it; the device's own root named in
// a file, what only a boot's reader sees (console log, boot counter), the text
// of the agent's run logs (written, never read) and RAM (/dev/shm, emptied at
// power-on) do not.
TEST(SimSweep, StateDigestSeesEveryDifferenceALaterBootCanSee) {
  struct change {
    const char* what;
    std::function<void(const std::string&)> apply;
    bool same;
  };
  const std::vector<change> cases = {
      {"nothing", [](const std::string&) {}, true},
      {"content", [](const std::string& t) { lumtest::write_host_file(t + "/etc/conf", "b=1\n"); }, false},
      {"one byte of a partition",
       [](const std::string& t) {
         std::string p = lumtest::read_host_file(t + "/dev/mtd2");
         p[p.size() - 1] = '\x7F';
         lumtest::write_host_file(t + "/dev/mtd2", p);
       },
       false},
      {"mode", [](const std::string& t) { ::chmod((t + "/etc/conf").c_str(), 0600); }, false},
      {"extra empty file", [](const std::string& t) { lumtest::write_host_file(t + "/etc/new", ""); }, false},
      {"empty directory", [](const std::string& t) { ::mkdir((t + "/etc/d").c_str(), 0755); }, false},
      {"second link", [](const std::string& t) { (void)!::link((t + "/etc/conf").c_str(), (t + "/conf2").c_str()); },
       false},
      {"link target",
       [](const std::string& t) {
         ::unlink((t + "/bin/sh").c_str());
         (void)!::symlink("dash", (t + "/bin/sh").c_str());
       },
       false},
      {"a file moved into a directory",
       [](const std::string& t) { (void)!::rename((t + "/etc/conf").c_str(), (t + "/bin/conf").c_str()); }, false},
      {"a state file under /sim", [](const std::string& t) { lumtest::write_host_file(t + "/sim/reboot_calls", "x\n"); },
       false},
      {"console log and boot counter",
       [](const std::string& t) {
         lumtest::write_host_file(t + "/sim/console.log", "more\n");
         lumtest::write_host_file(t + "/sim/boots", "7\n");
       },
       true},
      {"RAM", [](const std::string& t) { lumtest::write_host_file(t + "/dev/shm/x", "y"); }, true},
      {"how far the agent's run logs got",
       [](const std::string& t) {
         lumtest::write_host_file(t + "/cache/lum_fota/log_kiv", "main : verify\nmain : done\n");
         lumtest::write_host_file(t + "/cache/lum_fota/log_kiv_reco", "");
       },
       true},
      {"a run log's mode", [](const std::string& t) { ::chmod((t + "/cache/lum_fota/log_kiv").c_str(), 0600); }, false},
      {"a file beside the run logs",
       [](const std::string& t) { lumtest::write_host_file(t + "/cache/lum_fota/update_status", "3"); }, false},
      {"own root named", [](const std::string& t) { lumtest::write_host_file(t + "/log", "mount " + t + "/mnt\n"); },
       true},
  };
  for (const change& c : cases) {
    scratch_dir d;
    const std::string a = d + "/a";
    const std::string b = d + "/b-longer";
    for (const std::string& t : {a, b}) {
      for (const char* dir : {"", "/etc", "/bin", "/sim", "/dev", "/dev/shm", "/cache", "/cache/lum_fota"}) {
        ASSERT_EQ(::mkdir((t + dir).c_str(), 0755), 0);
      }
      lumtest::write_host_file(t + "/etc/conf", "a=1\n");
      lumtest::write_host_file(t + "/dev/mtd2", std::string(3u << 20, '\xFF'));  // hashed as it is read
      lumtest::write_host_file(t + "/sim/console.log", "boot 1\n");
      lumtest::write_host_file(t + "/sim/boots", "1\n");
      ASSERT_EQ(::symlink("busybox", (t + "/bin/sh").c_str()), 0);
      lumtest::write_host_file(t + "/log", "mount " + t + "/mnt\n");
      lumtest::write_host_file(t + "/cache/lum_fota/log_kiv", "main : verify\n");
      lumtest::write_host_file(t + "/cache/lum_fota/log_kiv_reco", "main : update_system\n");
      lumtest::write_host_file(t + "/cache/lum_fota/update_status", "0");
    }
    c.apply(b);
    const std::string da = state_digest(a);
    const std::string db = state_digest(b);
    ASSERT_EQ(da.size(), 32u) << c.what;
    EXPECT_EQ(da == db, c.same) << c.what;
  }
  EXPECT_EQ(state_digest("/nonexistent/lum_fota_sim"), "");
}

// powercut --stop-after-cut ends with the boot the cut ended; run then boots
// on to where the single powercut run ends.
TEST(SimSweep, StopAfterCutThenRunEndsAsOneRun) {
  scratch_dir d;
  const std::string one = d + "/one";
  const std::string two = d + "/two";
  make_device(one, true);
  ASSERT_EQ(sim({"clone", one, two}).status, 0);
  const RunResult whole = sim({"powercut", one, "--at", "150"});
  const RunResult stop = sim({"powercut", two, "--at", "150", "--stop-after-cut"});
  ASSERT_EQ(stop.status, 5) << stop.out << stop.err;
  EXPECT_NE(stop.out.find("power cut at write point 150"), std::string::npos) << stop.out;
  EXPECT_NE(stop.out.find("stopped after the power cut, "), std::string::npos) << stop.out;
  EXPECT_EQ(stop.out.find("result:"), std::string::npos) << stop.out;
  const RunResult on = sim({"run", two});
  EXPECT_EQ(on.status, whole.status) << whole.out << on.out;
  // The same device file by file, console log and boot counter included.
  EXPECT_EQ(tree_differs(one, two), "");
}

TEST(SimSweep, RefusesAPackageThatIsSetAsideWithoutACut) {
  scratch_dir d;
  const std::string dev = d + "/dev";
  make_device(dev, false);
  lumtest::write_host_file(d + "/bad.package", std::string(200, 'x'));
  ASSERT_EQ(sim({"place", dev, d + "/bad.package"}).status, 0);
  const RunResult r = sim({"sweep", dev, "--points", "2", "--mode", "kill"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("sets the package aside"), std::string::npos) << r.err;
  const RunResult none = sim({"sweep", d.path()});
  EXPECT_EQ(none.status, 1);
}

}  // namespace
