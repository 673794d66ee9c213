// lum_fota_sim on whole devices: the layout of init, the boot loader's choice,
// the start-up sequence, the rootfs model across boots, status and run.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device_root.h"
#include "package_writer.h"
#include "rootfs_archive.h"
#include "sandbox.h"
#include "sim_test_env.h"

using lumtest::read_host_file;
using lumtest::RunResult;
using simtest::files;
using simtest::make_device;
using simtest::scratch_dir;
using simtest::sim;
using simtest::status_column;

namespace {

// Both values are 32 bytes long: 31 bytes of 0xFF and a zero for the cleared hand-over file, 13
// characters and 19 zeros for the mark that asks for the recovery system. The lengths are explicit
// because the zeros are part of the content.
const std::string kCleared = std::string(31, '\xFF') + std::string(1, '\0');
const std::string kMark = std::string("FOTA-RECOVERY") + std::string(19, '\0');

// Turns a tree into one archive string, so that two trees can be compared with ==. Pass true for
// |device_root| when |dir| is a device, whose root also holds entries such as /sim and /cache that
// are not in the firmware's tree. EXPECT_TRUE lets the function return even when packing fails.
std::string packed(const std::string& dir, bool device_root) {
  std::string archive;
  std::string error;
  EXPECT_TRUE(pack_tree(dir, device_root, &archive, &error)) << error;
  return archive;
}

// The partition-updated record with the boot flag byte set, as the agent
// leaves it.
void write_record(const std::string& dev, uint32_t word, int boot_flag) {
  // The word takes bytes 32 to 35, little-endian. A boot flag of 0 or more extends the record to
  // 69 bytes and lands in byte 68; a negative one leaves it at 36 bytes, without the flag.
  std::string rec(36, '\0');
  rec.replace(32, 4, lumtest::le32(word));
  if (boot_flag >= 0) {
    rec.resize(69, '\0');
    rec[68] = static_cast<char>(boot_flag);
  }
  std::string error;
  ASSERT_TRUE(make_dirs(dev + "/cache/lum_fota", 0700, &error));
  lumtest::write_host_file(dev + "/cache/lum_fota/updateflag", rec);
}

TEST(SimInit, LaysOutTheDeviceTheAgentExpects) {
  scratch_dir d;
  const std::string dev = d + "/dev";
  make_device(dev, false);
  const std::string& fw = files().old_dir;
  EXPECT_EQ(::access((dev + "/sim/bin/reboot").c_str(), X_OK), 0);
  EXPECT_EQ(::access((dev + "/sim/bin/mount").c_str(), X_OK), 0);
  // With erase blocks of 0x20000 bytes, 0x80000 is 4 blocks for each boot loader copy and
  // 0x1420000 is 161 blocks for each rootfs copy. The text is compared whole, so order and spacing
  // count too.
  EXPECT_EQ(read_host_file(dev + "/proc/mtd"),
            "dev:    size   erasesize  name\n"
            "mtd0: 00080000 00020000 \"uboot\"\n"
            "mtd1: 00080000 00020000 \"uboot-mirr\"\n"
            "mtd2: 01420000 00020000 \"rootfs\"\n"
            "mtd3: 01420000 00020000 \"rootfs-mirror\"\n");
  // Each main partition and its mirror start with the same image. The update tests rely on this: a
  // mirror that still holds the old image is what a restore goes back to.
  const std::string uboot = uboot_partition_image(files().old_fw.uboot, lumtest::kUbootPartition);
  EXPECT_TRUE(read_host_file(dev + "/dev/mtd0") == uboot);
  EXPECT_TRUE(read_host_file(dev + "/dev/mtd1") == uboot);
  const std::string rootfs = rootfs_partition_image(packed(fw + "/rootfs", false), lumtest::kRootfsPartition);
  EXPECT_TRUE(read_host_file(dev + "/dev/mtd2") == rootfs);
  EXPECT_TRUE(read_host_file(dev + "/dev/mtd3") == rootfs);
  EXPECT_TRUE(packed(dev, true) == packed(fw + "/rootfs", false)) << "the live tree is the firmware's";
  EXPECT_EQ(read_host_file(dev + "/sys/devices/platform/spi-nand-dt/mtd/mtd6/size"), "49676288\n");
  EXPECT_EQ(read_host_file(dev + "/etc_ro/lum_version"), "lum_version=LUM_V1.0.0\n");
  EXPECT_TRUE(read_host_file(dev + "/recovery/bin/lum_fota_reco") == files().old_fw.agent);
  for (const auto& [path, bytes] : files().old_fw.images) EXPECT_TRUE(read_host_file(dev + path) == bytes) << path;
  EXPECT_EQ(read_host_file(dev + "/mnt/imagefs/fotaflag"), kCleared);
  for (const char* empty : {"/cache", "/dev/shm"}) EXPECT_TRUE(file_exists(dev + empty)) << empty;

  // No new firmware is registered on this device, so the rows are judged against the old one
  // alone.
  const RunResult st = sim({"status", dev});
  EXPECT_EQ(st.status, 0);
  for (const char* row : {"/dev/mtd0 uboot", "/dev/mtd1 uboot-mirr", "/dev/mtd2 rootfs", "/dev/mtd3 rootfs-mirror",
                          "rootfs tree", "/mnt/imagefs/ap_cpuap.bin", "/recovery/bin/lum_fota_reco"}) {
    EXPECT_EQ(status_column(st.out, row), "old") << row << "\n" << st.out;
  }
}

// Uses entries the plain fixture may not cover: links with absolute targets, a file name that is
// not valid UTF-8, and empty directories at the places where the device mounts its own file
// systems.
TEST(SimInit, TakesARealTreeAndStatusComparesItsLinksModesAndBytes) {
  scratch_dir d;
  lumtest::Firmware fw = files().old_fw;
  fw.dirs["/bin"] = 0755;
  fw.links["/bin/sh"] = "/bin/busybox";
  fw.links["/etc/localtime"] = "/usr/share/zoneinfo/UTC";
  // The escape ends at the dot, which is no hex digit, so the name holds the single byte 0xE9. It
  // has to pass through init and status as raw bytes.
  fw.files["/etc/caf\xe9.conf"] = {"latin-1 name\n", 0644};
  for (const char* mount : {"/dev", "/proc", "/sys", "/tmp", "/run", "/mnt"}) fw.dirs[mount] = 0755;
  fw.dirs["/proc"] = 0555;
  lumtest::write_firmware_dir(fw, d + "/fw");
  const std::string dev = d + "/dev";
  const RunResult init = sim({"init", dev, "--firmware", d + "/fw"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(status_column(sim({"status", dev}).out, "rootfs tree"), "old");
  EXPECT_TRUE(file_exists(dev + "/proc/mtd")) << "the device keeps its own /proc";

  // Each change touches one property only. The link is the subtle one: "/bin/busybox" becomes
  // "busybox", which names the same place from /bin, so only a comparison of the target's text can
  // tell them apart.
  const struct {
    const char* what;
    void (*change)(const std::string& dev);
  } changes[] = {
      {"a link's target", [](const std::string& dev) {
         ::unlink((dev + "/bin/sh").c_str());
         (void)::symlink("busybox", (dev + "/bin/sh").c_str());
       }},
      {"a mode", [](const std::string& dev) { ::chmod((dev + "/etc/caf\xe9.conf").c_str(), 0600); }},
      {"the bytes", [](const std::string& dev) { lumtest::write_host_file(dev + "/etc/caf\xe9.conf", "other\n"); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    scratch_dir copy;
    // Every change gets its own copy, so an earlier one cannot make a later check pass. The -a
    // option keeps links and modes; without it the copy itself could already differ from the
    // firmware.
    ASSERT_EQ(lumtest::run_program("/bin/cp", {"-a", dev, copy + "/dev"}).status, 0);
    c.change(copy + "/dev");
    EXPECT_NE(status_column(sim({"status", copy + "/dev"}).out, "rootfs tree"), "old");
  }
}

TEST(SimInit, AFirmwareWithoutAnAgentGetsTheOneGiven) {
  scratch_dir d;
  lumtest::write_firmware_dir(files().old_fw, d + "/fw");
  ::unlink((d + "/fw/lum_fota_reco").c_str());
  // The appended line makes this agent differ from the fixture's, so the comparison below shows
  // which of the two was installed. Status then has to count the given agent as the old one.
  const std::string agent = files().old_fw.agent + "# a build of its own\n";
  lumtest::write_host_file(d + "/agent", agent, 0755);
  const RunResult r = sim({"init", d + "/dev", "--firmware", d + "/fw", "--agent", d + "/agent"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_host_file(d + "/dev/recovery/bin/lum_fota_reco") == agent);
  EXPECT_EQ(status_column(sim({"status", d + "/dev"}).out, "/recovery/bin/lum_fota_reco"), "old");
}

// Each case spoils a fresh copy of a firmware that init otherwise accepts, so the failure comes
// from that one change. The expected status is 1, a refused operation, as opposed to 2 for a usage
// error.
TEST(SimInit, RefusesWhatTheDeviceCannotHold) {
  struct bad_firmware {
    const char* what;
    void (*spoil)(const std::string& fw);
    const char* message;
  };
  const bad_firmware cases[] = {
      {"tree larger than its rootfs partition",
       [](const std::string& fw) {
         // The manifest shrinks the partition to 0x20000, which is the 131072 of the message. The
         // added file alone has that many bytes, so together with the rest of the tree it goes
         // over the limit.
         lumtest::write_host_file(fw + "/manifest", "version=V\nrootfs_partition_size=0x20000\n");
         lumtest::write_host_file(fw + "/rootfs/big", std::string(0x20000, 'b'));
       },
       "does not fit the rootfs partition of 131072 bytes"},
      {"boot loader larger than its partition",
       [](const std::string& fw) { lumtest::write_host_file(fw + "/uboot.bin", std::string(0x80001, 'u')); },
       "larger than the uboot partition"},
      {"a reserved name in the tree that is more than a mount point",
       [](const std::string& fw) {
         ::mkdir((fw + "/rootfs/cache").c_str(), 0755);
         // The file inside is what makes the directory unacceptable: empty directories at mount
         // points are taken, as the test with the real tree shows.
         lumtest::write_host_file(fw + "/rootfs/cache/state", "x");
       },
       "outside the root file system"},
      {"no manifest", [](const std::string& fw) { ::unlink((fw + "/manifest").c_str()); }, "manifest"},
  };
  for (const bad_firmware& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir d;
    lumtest::write_firmware_dir(files().old_fw, d + "/fw");
    c.spoil(d + "/fw");
    const RunResult r = sim({"init", d + "/dev", "--firmware", d + "/fw"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The last case is about the target instead of the firmware: a single stray file is enough for
  // init to refuse the directory.
  scratch_dir d;
  lumtest::write_host_file(d + "/stray", "x");
  const RunResult r = sim({"init", d.path(), "--firmware", files().old_dir});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not empty"), std::string::npos) << r.err;
}

TEST(SimRun, UpdatesEveryPartitionToTheNewFirmware) {
  scratch_dir d;
  const std::string dev = d + "/dev";
  make_device(dev, true);
  const RunResult r = sim({"run", dev});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The full text pins the order of the hand-overs. Boot 1 only requests recovery, boot 2 verifies
  // before it updates anything, boot 3 ends in a reboot during the rootfs handshake, and boot 4
  // completes with status 2. The mirrors are refreshed only in boot 5, once the normal system has
  // started from the new partitions; until then they still hold the old firmware.
  EXPECT_EQ(r.out,
            "boot 1: normal system, package found (update status none): recovery requested\n"
            "boot 2: recovery system, verify 0 (status 0), update_recoveryfs 4 (status 4)\n"
            "boot 3: recovery system, update_system 3 (reboot in the rootfs handshake)\n"
            "boot 4: recovery system, update_system 0 (status 2)\n"
            "boot 5: normal system, uboot-mirr and rootfs-mirror refreshed, rests (update status 2)\n"
            "device rests in the normal system after 5 boots\n"
            "result: new firmware\n");
  const RunResult st = sim({"status", dev});
  for (const char* row : {"/dev/mtd0 uboot", "/dev/mtd1 uboot-mirr", "/dev/mtd2 rootfs", "/dev/mtd3 rootfs-mirror",
                          "rootfs tree", "/mnt/imagefs/ap_cpuap.bin", "/mnt/imagefs/evb_cpuphy.bin",
                          "/mnt/imagefs/ap_recovery.bin",
                          "/mnt/imagefs/nvrwall.bin", "/mnt/imagefs/evb_cpurpm.img", "/recovery/bin/lum_fota_reco"}) {
    EXPECT_EQ(status_column(st.out, row), "new") << row << "\n" << st.out;
  }
  // nvrwo is not changed.
  EXPECT_EQ(status_column(st.out, "/mnt/imagefs/nvrwoall.bin"), "old=new");
  EXPECT_NE(st.out.find("/cache/lum_fota/update_status      2 (the system update"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("boot flag byte (68)              0 NORMAL_SYSTEM"), std::string::npos) << st.out;
  EXPECT_EQ(read_host_file(dev + "/etc_ro/lum_version"), "lum_version=LUM_V1.1.0\n");
  // Compares the live tree as well as the partitions: boot 5 unpacked it from the rewritten rootfs
  // partition, so it must now equal the new firmware's tree.
  EXPECT_TRUE(packed(dev, true) == packed(files().new_dir + "/rootfs", false));

  // At rest, booting again changes nothing.
  const RunResult again = sim({"boot", dev});
  EXPECT_EQ(again.out, "boot 6: normal system, rests (update status 2)\n");
}

// Real NAND ships with bad blocks: with one in each raw partition (the old
// firmware laid out around it, as nandwrite does), the agent skips them as the
// boot ROM does and the update converges all the same.
TEST(SimRun, ABadBlockInEveryRawPartitionIsSkippedAndTheUpdateConverges) {
  scratch_dir d;
  const std::string dev = d + "/dev";
  make_device(dev, true);
  // Each partition gets a different bad block, so main and mirror never share a layout. Block 3 of
  // /dev/mtd2, for example, starts at 3 * 0x20000 = 0x60000.
  const struct {
    const char* mtd;
    int block;
  } bad[] = {{"/dev/mtd0", 1}, {"/dev/mtd1", 2}, {"/dev/mtd2", 3}, {"/dev/mtd3", 5}};
  for (const auto& b : bad) {
    std::string image;
    // The order matters: the image is read while no block is marked, then the block is declared
    // bad, and only then is the image written back, now laid out around it. Declaring the block
    // first would make the read skip data that is still there.
    ASSERT_TRUE(read_partition(dev + b.mtd, &image));
    lumtest::write_host_file(dev + b.mtd + ".faults", "bad " + std::to_string(b.block) + "\n");
    std::string error;
    ASSERT_TRUE(write_partition(dev + b.mtd, image, &error)) << error;
    // What a bad block holds is nobody's data.
    std::string raw = read_host_file(dev + b.mtd);
    // Zeros serve as a marker too. An erase would leave 0xFF and a write would leave image data,
    // so the check after the run notices either one.
    raw.replace(static_cast<size_t>(b.block) * lumtest::kMtdEraseSize, lumtest::kMtdEraseSize,
                std::string(lumtest::kMtdEraseSize, '\0'));
    lumtest::write_host_file(dev + b.mtd, raw);
  }
  const RunResult r = sim({"run", dev});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The text spans two lines, so status 2 must belong to the boot right before the device rests.
  // The number of boots is left open here.
  EXPECT_NE(r.out.find("rests (update status 2)\ndevice rests in the normal system"), std::string::npos) << r.out;
  const RunResult st = sim({"status", dev});
  for (const char* row : {"/dev/mtd0 uboot", "/dev/mtd1 uboot-mirr", "/dev/mtd2 rootfs", "/dev/mtd3 rootfs-mirror",
                          "rootfs tree", "/recovery/bin/lum_fota_reco"}) {
    EXPECT_EQ(status_column(st.out, row), "new") << row << "\n" << st.out;
  }
  // No bad block was written to.
  for (const auto& b : bad) {
    const std::string raw = read_host_file(dev + b.mtd);
    EXPECT_TRUE(raw.substr(static_cast<size_t>(b.block) * lumtest::kMtdEraseSize, lumtest::kMtdEraseSize) ==
                std::string(lumtest::kMtdEraseSize, '\0'))
        << b.mtd;
  }
}

TEST(SimRun, APackageForAnotherVersionIsRefusedAndNothingChanges) {
  scratch_dir d;
  const std::string dev = d + "/dev";
  make_device(dev, false);
  // A well-formed package for another installed version.
  lumtest::PackageBuilder other;
  // The device runs LUM_V1.0.0, so the version alone gets this package refused and its entry can
  // hold any text.
  other.set_version("LUM_V0.9.0");
  other.add_entry("nvrw", "no payload that matters");
  lumtest::write_host_file(d + "/other", other.bytes());
  ASSERT_EQ(sim({"place", dev, d + "/other", "--firmware", files().new_dir}).status, 0);
  const RunResult r = sim({"run", dev});
  // The exit status of run tells the outcomes apart: 0 for the new firmware, 3 for a device at
  // rest on the old one, 4 for a device that is not at rest.
  ASSERT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("result: old firmware (package set aside as delta.package.verifyFailed)\n"), std::string::npos)
      << r.out;
  // The verify step itself returns 0 here; the refusal shows in the update status, which is 1. A
  // caller that looked only at the return value would take the package as accepted.
  EXPECT_NE(r.out.find("verify 0 (status 1), package refused: handed back to the normal system"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("rests (update status 1)"), std::string::npos) << r.out;
  // The package is renamed and the hand-over file cleared. With either left as it was, a later
  // boot could find the package or enter recovery again.
  EXPECT_TRUE(file_exists(dev + "/cache/lum_fota/delta.package.verifyFailed"));
  EXPECT_EQ(read_host_file(dev + "/mnt/imagefs/fotaflag"), kCleared);
  const RunResult st = sim({"status", dev});
  EXPECT_EQ(status_column(st.out, "/dev/mtd0 uboot"), "old");
  EXPECT_EQ(status_column(st.out, "rootfs tree"), "old");
  EXPECT_EQ(status_column(st.out, "/mnt/imagefs/nvrwall.bin"), "old");
}

// Recovery starts when the flag byte is 1 or the mark is present. The last case shows that the
// mark wins over a byte of 0, and the one before it that a byte of 2 starts the normal system.
TEST(SimBoot, TheBootLoaderChoosesBySystemFlagAndHandOverFile) {
  struct boot_case {
    const char* what;
    int boot_flag;  // -1: no byte written
    bool mark;
    const char* system;
  };
  const boot_case cases[] = {
      {"fresh device", -1, false, "normal system"},
      {"hand-over mark", -1, true, "recovery system"},
      {"RECOVERY_SYSTEM", 1, false, "recovery system"},
      {"NORMAL_SYSTEM", 0, false, "normal system"},
      {"BACKUP_SYSTEM", 2, false, "normal system"},
      {"NORMAL_SYSTEM with the mark still set", 0, true, "recovery system"},
  };
  for (const boot_case& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir d;
    const std::string dev = d + "/dev";
    make_device(dev, false);
    // With -1 no record is written at all, which is the state of a fresh device. The word stays 0
    // in the other cases, so only the flag byte varies.
    if (c.boot_flag >= 0) write_record(dev, 0, c.boot_flag);
    if (c.mark) lumtest::write_host_file(dev + "/mnt/imagefs/fotaflag", kMark);
    const RunResult r = sim({"boot", dev});
    EXPECT_EQ(r.status, 0);
    // The 8 is the length of "boot 1: ". Only the start of the line is compared, because the rest
    // depends on the system that was chosen.
    EXPECT_EQ(r.out.compare(0, 8 + std::strlen(c.system), std::string("boot 1: ") + c.system), 0) << r.out;
    if (std::string(c.system) == "recovery system") {
      // Without a package the start-up sequence hands back at once.
      EXPECT_NE(r.out.find("no package: handed back to the normal system"), std::string::npos) << r.out;
      EXPECT_EQ(read_host_file(dev + "/mnt/imagefs/fotaflag"), kCleared);
      const std::string rec = read_host_file(dev + "/cache/lum_fota/updateflag");
      // Only the cases that wrote a record can check it: handing back must set byte 68 to 0 and
      // keep the length of 69. Otherwise the flag would send the next boot to recovery again.
      if (c.boot_flag >= 0) {
        EXPECT_TRUE(rec.size() == 69 && rec[68] == '\0');
      }
      // The 21 characters are "boot 2: normal system". This second boot proves that the hand-back
      // took effect and the device does not loop in recovery.
      EXPECT_EQ(sim({"boot", dev}).out.compare(0, 21, "boot 2: normal system"), 0);
    }
  }
}

// First only the main boot loader is erased, then the mirror too. The first state still boots,
// with a note in the output; the second cannot, so boot returns 1 and run returns 4.
TEST(SimBoot, TheBootRomFallsBackToTheMirroredBootLoader) {
  scratch_dir d;
  const std::string dev = d + "/dev";
  make_device(dev, false);
  const std::string erased(lumtest::kUbootPartition, '\xFF');
  lumtest::write_host_file(dev + "/dev/mtd0", erased);
  RunResult r = sim({"boot", dev});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "boot 1: boot ROM: uboot holds no known boot loader, started uboot-mirr, normal system, rests "
                   "(update status none)\n");
  // The normal system does not copy a boot loader it was not started from.
  EXPECT_TRUE(read_host_file(dev + "/dev/mtd0") == erased);

  lumtest::write_host_file(dev + "/dev/mtd1", erased);
  r = sim({"boot", dev});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("neither uboot nor uboot-mirr holds a known boot loader"), std::string::npos) << r.out;
  EXPECT_EQ(sim({"run", dev}).status, 4) << "cannot boot: not at rest";
}

TEST(SimBoot, TheNormalSystemNeedsAReadableRootFileSystem) {
  scratch_dir d;
  const std::string dev = d + "/dev";
  make_device(dev, false);
  // Only the main partition is erased. The mirror still holds a good tree, but the normal system
  // does not start from it, so the boot fails with status 1.
  lumtest::write_host_file(dev + "/dev/mtd2", std::string(lumtest::kRootfsPartition, '\xFF'));
  const RunResult r = sim({"boot", dev});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("cannot start: the rootfs partition holds no readable tree"), std::string::npos) << r.out;
}

TEST(SimBoot, EveryPowerOnUnpacksTheTreeFromItsPartition) {
  scratch_dir d;
  const std::string dev = d + "/dev";
  make_device(dev, false);
  // Between two boots the tree in the device root is only the last boot's
  // view: what counts is what the partition holds.
  lumtest::write_host_file(dev + "/etc/version", "changed while the device is off\n");
  std::string error;
  ASSERT_TRUE(make_dirs(dev + "/etc/scratch", 0755, &error));
  ASSERT_EQ(sim({"boot", dev}).status, 0);
  EXPECT_EQ(read_host_file(dev + "/etc/version"), "1.0.0\n");
  EXPECT_FALSE(file_exists(dev + "/etc/scratch"));
}

TEST(SimBoot, ARestoreFromTheMirrorWinsOverTheTreeOfThatBoot) {
  scratch_dir d;
  const std::string dev = d + "/dev";
  make_device(dev, true);
  // A tree rewrite cut short: the partition holds a half-updated tree, the
  // mirror the old one, and the handshake file asks for the restore.
  lumtest::write_firmware_dir(files().old_fw, d + "/half");
  // The altered version file makes this tree differ from both firmwares, so it is recognizable
  // wherever it turns up afterwards.
  lumtest::write_host_file(d + "/half/rootfs/etc/version", "half way\n");
  const std::string half = rootfs_partition_image(packed(d + "/half/rootfs", false), lumtest::kRootfsPartition);
  lumtest::write_host_file(dev + "/dev/mtd2", half);
  const std::string mirror = read_host_file(dev + "/dev/mtd3");
  // Guards the test itself: if the two images were equal, finding the mirror's content in
  // /dev/mtd2 later would prove nothing.
  ASSERT_FALSE(half == mirror);
  std::string error;
  ASSERT_TRUE(make_dirs(dev + "/cache/lum_fota", 0700, &error));
  // Two files work together here: this one asks for the restore, and the mark makes the boot
  // loader pick the recovery system, which carries it out.
  lumtest::write_host_file(dev + "/cache/lum_fota/rootfs-info", "recovery rootfs\n");
  lumtest::write_host_file(dev + "/mnt/imagefs/fotaflag", kMark);

  const RunResult r = sim({"boot", dev});
  EXPECT_EQ(r.out,
            "boot 1: recovery system, verify 3 (reboot in the rootfs handshake), rootfs partition rewritten during "
            "the boot: the partition is kept\n");
  // The live tree of this boot was unpacked from the half-updated partition before the restore.
  // Packing it back at the end of the boot would overwrite the restored image, so the partition
  // has to win.
  EXPECT_TRUE(read_host_file(dev + "/dev/mtd2") == mirror) << "the half-updated tree of that boot is not packed back";
  EXPECT_EQ(read_host_file(dev + "/cache/lum_fota/rootfs-info"), "recovery success\n");
  // The next power-on unpacks the restored tree, and the update runs on it.
  ASSERT_EQ(sim({"boot", dev}).status, 0);
  EXPECT_EQ(read_host_file(dev + "/etc/version"), "1.0.0\n");
}

TEST(SimBoot, StatusTwoInRecoveryFinishesTheHandOver) {
  scratch_dir d;
  const std::string dev = d + "/dev";
  make_device(dev, true);
  // The update completed, the power failed before the partition-updated
  // record was cleared and the hand-over written.
  write_record(dev, 0x3ff, 1);
  lumtest::write_host_file(dev + "/cache/lum_fota/update_status", "2");
  lumtest::write_host_file(dev + "/mnt/imagefs/fotaflag", kMark);
  const RunResult r = sim({"boot", dev});
  EXPECT_EQ(r.out, "boot 1: recovery system, update status 2: the update is complete, its hand-over finished\n");
  const std::string rec = read_host_file(dev + "/cache/lum_fota/updateflag");
  ASSERT_EQ(rec.size(), 69u);
  EXPECT_EQ(rec.substr(32, 4), lumtest::le32(0));
  EXPECT_EQ(rec[68], '\0');
  EXPECT_EQ(read_host_file(dev + "/mnt/imagefs/fotaflag"), kCleared);
  // The empty console log shows that the start-up sequence finished the hand-over by itself, from
  // the recorded status 2, without starting an update again.
  EXPECT_EQ(read_host_file(dev + "/sim/console.log"), "") << "no agent run";
}

TEST(SimRun, StopsAtTheBootLimit) {
  scratch_dir d;
  const std::string dev = d + "/dev";
  make_device(dev, true);
  // The same update takes 5 boots when it is left to finish, so a limit of 2 stops it midway. That
  // gives status 4, while a limit of 0 is a usage error with status 2.
  const RunResult r = sim({"run", dev, "--max-boots", "2"});
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.out.find("device did not come to rest within 2 boots\nresult: not at rest\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(sim({"run", dev, "--max-boots", "0"}).status, 2);
  EXPECT_EQ(sim({"frobnicate", dev}).status, 2);
}

TEST(SimRun, TheRecoveryKernelSequenceRunsItsFlowInPlaceOfTheSystemUpdate) {
  scratch_dir d;
  const std::string dev = d + "/dev";
  // The device is made without the shared package, because this test places its own, which holds
  // the single entry "recovery-kernel".
  make_device(dev, false);
  lumtest::PackageOptions opt;
  opt.entries = {"recovery-kernel"};
  lumtest::Sandbox scratch;
  lumtest::write_host_file(d + "/kernel", lumtest::build_package(scratch, files().old_fw, files().new_fw, opt));
  ASSERT_EQ(sim({"place", dev, d + "/kernel"}).status, 0);
  const RunResult r = sim({"run", dev, "--recovery-kernel"});
  ASSERT_EQ(r.status, 0) << r.out;
  // The flow writes status 2 but no hand-over: the next start-up finishes it.
  EXPECT_EQ(r.out,
            "boot 1: normal system, package found (update status none): recovery requested\n"
            "boot 2: recovery system, verify 0 (status 0), update_recovery_kernel 0 (status 2)\n"
            "boot 3: recovery system, update status 2: the update is complete, its hand-over finished\n"
            "boot 4: normal system, rests (update status 2)\n"
            "device rests in the normal system after 4 boots\n"
            "result: new firmware\n");
  // No new firmware was registered when the package was placed, so the image is compared with the
  // fixture directly instead of through a status row.
  EXPECT_TRUE(read_host_file(dev + "/mnt/imagefs/ap_recovery.bin") ==
              files().new_fw.images.at("/mnt/imagefs/ap_recovery.bin"));
}

}  // namespace
