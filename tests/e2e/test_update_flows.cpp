// Whole updates through the built agent on a sandbox device, run the way the
// recovery start-up scripts would: verify, then the update command again after
// every reboot request that ends a run early.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

#include "firmware.h"
#include "package_writer.h"
#include "patch_writer.h"
#include "payloads.h"
#include "sandbox.h"

using lumtest::build_package;
using lumtest::differences;
using lumtest::Firmware;
using lumtest::install_firmware;
using lumtest::PackageOptions;
using lumtest::run_agent;
using lumtest::run_agent_to_end;
using lumtest::RunResult;
using lumtest::Sandbox;

namespace {

const char* kPackage = "/cache/lum_fota/delta.package";
const char* kStatus = "/cache/lum_fota/update_status";
const char* kRecord = "/cache/lum_fota/updateflag";
const char* kFlagFile = "/mnt/imagefs/fotaflag";
constexpr int kRebootPending = 3;

const std::string kCleared = std::string(31, '\xFF') + std::string(1, '\0');
const std::string kMark = std::string("FOTA-RECOVERY") + std::string(19, '\0');

uint32_t record_word(const Sandbox& sb) {
  const std::string rec = sb.read(kRecord);
  uint32_t w = 0xDEADBEEF;
  if (rec.size() >= 36) std::memcpy(&w, rec.data() + 32, 4);
  return w;
}
int boot_flag(const Sandbox& sb) {
  const std::string rec = sb.read(kRecord);
  return rec.size() > 68 ? static_cast<unsigned char>(rec[68]) : -1;
}

class UpdateFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = lumtest::old_firmware();
    new_ = lumtest::new_firmware(old_);
    install_firmware(sb, old_);
  }
  // Every kind of entry, or the given ones with payloads replaced as given.
  void place_package() { sb.write(kPackage, build_package(sb, old_, new_)); }
  void place_package(const std::set<std::string>& entries, const std::map<std::string, std::string>& payloads = {}) {
    PackageOptions opt;
    opt.entries = entries;
    opt.payloads = payloads;
    sb.write(kPackage, build_package(sb, old_, new_, opt));
  }
  void verify_ok() {
    const RunResult v = run_agent(sb, {"verify"});
    ASSERT_EQ(v.status, 0) << v.out << v.err;
    ASSERT_EQ(sb.read(kStatus), "0");
  }
  // Drops the "uboot" line from /proc/mtd (a run then fails at the boot
  // loader, after the images); returns the whole table to put back.
  std::string hide_uboot_from_proc_mtd() {
    const std::string mtd = sb.read("/proc/mtd");
    std::string without_uboot;
    for (const std::string& line : lumtest::split_lines(mtd)) {
      if (line.find("\"uboot\"") == std::string::npos) without_uboot += line + "\n";
    }
    sb.write("/proc/mtd", without_uboot);
    return mtd;
  }
  Sandbox sb;
  Firmware old_;
  Firmware new_;
};

TEST_F(UpdateFlowTest, SystemUpdateOfEveryKindOfEntry) {
  place_package();
  verify_ok();

  // First run: the rootfs mirror is asked for, nothing is written yet.
  const RunResult first = run_agent(sb, {"update_system"});
  EXPECT_EQ(first.status, kRebootPending) << first.out;
  EXPECT_EQ(sb.read("/cache/lum_fota/rootfs-info"), "backup rootfs\n");
  EXPECT_EQ(differences(sb, old_), "");
  EXPECT_EQ(sb.reboot_calls().size(), 1u);
  EXPECT_EQ(sb.kernel_calls(), (std::vector<std::string>{"1", "0", "2"}));

  // Second run: the start-up handler mirrors rootfs, the update runs through.
  const RunResult second = run_agent(sb, {"update_system"});
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("back partition rootfs to partition rootfs-mirror successfully.\n"), std::string::npos);
  EXPECT_TRUE(sb.read(sb.mtd_device("rootfs-mirror")) == sb.read(sb.mtd_device("rootfs")));

  // Everything but "nvrwo", which no table applies, is on the new firmware.
  EXPECT_EQ(differences(sb, new_), "/mnt/imagefs/nvrwoall.bin differs\n");
  EXPECT_TRUE(sb.read("/mnt/imagefs/nvrwoall.bin") == old_.images.at("/mnt/imagefs/nvrwoall.bin")) << "/mnt/imagefs/nvrwoall.bin";
  EXPECT_FALSE(sb.exists("/usr/lib/old"));
  EXPECT_FALSE(sb.exists("/cache/lum_fota/rootfs-info"));
  EXPECT_EQ(sb.read(kStatus), "2");
  EXPECT_EQ(boot_flag(sb), 0);
  EXPECT_EQ(sb.read(kRecord).substr(160), "uboot");
  EXPECT_EQ(record_word(sb), 0u);
  EXPECT_EQ(sb.read(kFlagFile), kCleared);
  EXPECT_TRUE(sb.exists(kPackage));
  for (const char* backup : {"/cache/lum_fota/ap_cpuap_back.bin", "/cache/lum_fota/evb_cpuphy_back.bin",
                             "/cache/lum_fota/ap_recovery_back.bin"}) {
    EXPECT_FALSE(sb.exists(backup)) << backup;
  }
  EXPECT_NE(second.out.find("system update success! Now will reboot to main system!\n"), std::string::npos);
  EXPECT_NE(second.out.find("lum_get_flag_from_flash:0x0\n"), std::string::npos);
  EXPECT_EQ(sb.reboot_calls().size(), 2u);
}

TEST_F(UpdateFlowTest, NothingPendingSetsThePackageAside) {
  for (const char* status : {"6", "-1"}) {
    SCOPED_TRACE(status);
    place_package({"cpuap"});
    sb.write(kStatus, status);
    const RunResult r = run_agent(sb, {"update_system"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("No need to update system\n"), std::string::npos);
    EXPECT_NE(r.out.find("system update failed! Now will reboot to main system!\n"), std::string::npos);
    EXPECT_NE(r.out.find("backup delta.package succeed!\n"), std::string::npos);
    EXPECT_FALSE(sb.exists(kPackage));
    EXPECT_TRUE(sb.exists("/cache/lum_fota/delta.package.systemFailed"));
    EXPECT_EQ(sb.read(kFlagFile), kCleared);
    EXPECT_EQ(sb.read(kStatus), status);
    EXPECT_EQ(differences(sb, old_), "");
  }
}

TEST_F(UpdateFlowTest, AFailingWriterStopsTheUpdate) {
  // The cpuphy payload is no patch at all.
  place_package({"cpuap", "cpuphy", "nvrw"}, {{"cpuphy", "not a patch"}});
  verify_ok();
  const RunResult r = run_agent(sb, {"update_system"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("image cpuphy update error, mode is 0\n"), std::string::npos) << r.out;
  EXPECT_EQ(sb.read(kStatus), "3");
  EXPECT_EQ(boot_flag(sb), 2);
  // nvrw's mark stays, so that a retry of this package does not write it again.
  EXPECT_EQ(record_word(sb), 0x20u);
  EXPECT_TRUE(sb.exists("/cache/lum_fota/delta.package.systemFailed"));
  EXPECT_EQ(sb.read(kFlagFile), kCleared);
  // nvrw came before cpuphy and stays written; cpuap came after and was not.
  EXPECT_TRUE(sb.read("/mnt/imagefs/nvrwall.bin") == new_.images.at("/mnt/imagefs/nvrwall.bin")) << "/mnt/imagefs/nvrwall.bin";
  EXPECT_TRUE(sb.read("/mnt/imagefs/ap_cpuap.bin") == old_.images.at("/mnt/imagefs/ap_cpuap.bin")) << "/mnt/imagefs/ap_cpuap.bin";
}

TEST_F(UpdateFlowTest, HandOverFlagFailures) {
  // The flag file's place is taken by a directory: it can be neither replaced
  // nor read.
  place_package({"nvrw"});
  verify_ok();
  sb.mkdirs(std::string(kFlagFile) + ".tmp");
  const RunResult r = run_agent(sb, {"update_system"});
  EXPECT_NE(r.out.find("kiv_set_fota_update_flag is error\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("error0: kiv_set_fota_update_flag is error\n"), std::string::npos);
  EXPECT_EQ(sb.read(kStatus), "2");
  EXPECT_EQ(boot_flag(sb), 0);
  EXPECT_TRUE(sb.exists("/cache/lum_fota/delta.package.systemFailed"));
}

TEST_F(UpdateFlowTest, AnInterruptedImageUpdateIsRestoredAndDoneAgain) {
  place_package({"cpuphy", "cpuap"});
  verify_ok();
  // A run that died inside "cpuap": cpuphy done, cpuap's backup taken and its
  // image half written.
  const std::string& old_ap = old_.images.at("/mnt/imagefs/ap_cpuap.bin");
  sb.write("/mnt/imagefs/evb_cpuphy.bin", new_.images.at("/mnt/imagefs/evb_cpuphy.bin"));
  sb.write("/cache/lum_fota/ap_cpuap_back.bin", old_ap);
  sb.write("/mnt/imagefs/ap_cpuap.bin", old_ap.substr(0, 1000));
  std::string rec(36, '\0');
  rec.replace(32, 4, lumtest::le32(0x40));  // cpuphy
  sb.write(kRecord, rec);
  std::string backup(144, '\xFF');
  backup.replace(0, 6, std::string("cpuap\0", 6));
  backup.replace(132, 4, lumtest::le32(static_cast<uint32_t>(new_.images.at("/mnt/imagefs/ap_cpuap.bin").size())));
  backup.replace(140, 4, lumtest::le32(0));
  sb.write("/cache/lum_fota/backup_info", backup);

  const RunResult r = run_agent(sb, {"update_system"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Maybe upgrade cpuap failed and needs to recovery it\n"), std::string::npos);
  const std::string log = sb.read("/cache/lum_fota/log_kiv");
  EXPECT_NE(log.find("kiv_dua_update : the partition: cpuphy was updated! continue!!!\n"), std::string::npos);
  EXPECT_TRUE(sb.read("/mnt/imagefs/ap_cpuap.bin") == new_.images.at("/mnt/imagefs/ap_cpuap.bin")) << "/mnt/imagefs/ap_cpuap.bin";
  EXPECT_TRUE(sb.read("/mnt/imagefs/evb_cpuphy.bin") == new_.images.at("/mnt/imagefs/evb_cpuphy.bin")) << "/mnt/imagefs/evb_cpuphy.bin";
  EXPECT_FALSE(sb.exists("/cache/lum_fota/ap_cpuap_back.bin"));
  EXPECT_EQ(sb.read(kStatus), "2");
}

TEST_F(UpdateFlowTest, PartitionsTheStateOrThePackageLeaveOutAreNotTouched) {
  // Only nvrw in the package, and cpuap marked done although it has no entry.
  place_package({"nvrw"});
  verify_ok();
  std::string rec(36, '\0');
  rec.replace(32, 4, lumtest::le32(0x80));
  sb.write(kRecord, rec);
  const RunResult r = run_agent(sb, {"update_system"});
  EXPECT_EQ(r.status, 0);
  const std::string log = sb.read("/cache/lum_fota/log_kiv");
  EXPECT_NE(log.find("the partition: cpuap was updated! continue!!!\n"), std::string::npos);
  EXPECT_EQ(log.find("start update cpuphy"), std::string::npos);
  EXPECT_FALSE(sb.exists("/cache/lum_fota/evb_cpuphy_back.bin"));
  EXPECT_TRUE(sb.read("/mnt/imagefs/nvrwall.bin") == new_.images.at("/mnt/imagefs/nvrwall.bin")) << "/mnt/imagefs/nvrwall.bin";
  EXPECT_TRUE(sb.read("/mnt/imagefs/evb_cpuphy.bin") == old_.images.at("/mnt/imagefs/evb_cpuphy.bin")) << "/mnt/imagefs/evb_cpuphy.bin";
}

TEST_F(UpdateFlowTest, PartitionsWithoutAWriterAreCountedDone) {
  place_package({"nvro", "userdata"});
  verify_ok();
  const RunResult r = run_agent(sb, {"update_system"});
  EXPECT_EQ(r.status, 0);
  const std::string log = sb.read("/cache/lum_fota/log_kiv");
  EXPECT_NE(log.find("start update nvro, mode is 0\n"), std::string::npos);
  EXPECT_NE(log.find("start update userdata, mode is 0\n"), std::string::npos);
  EXPECT_EQ(sb.read(kStatus), "2");
}

// ---- recovery flows -----------------------------------------------------------

TEST_F(UpdateFlowTest, RecoveryFileSystemUpdate) {
  place_package({"recovery"});
  verify_ok();
  const RunResult r = run_agent(sb, {"update_recoveryfs"});
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_EQ(sb.read(kStatus), "4");
  EXPECT_EQ(sb.read(kFlagFile), kMark);
  EXPECT_EQ(boot_flag(sb), 1);
  EXPECT_EQ(sb.read("/cache/lum_fota/fota_flag"), "ENTER_RECOVERY\n");
  EXPECT_EQ(sb.read("/recovery/bin/lum_fota_reco"), new_.agent);
  EXPECT_EQ(sb.mode("/recovery/bin/lum_fota_reco"), 0755u);
  EXPECT_EQ(record_word(sb), 0u);
  EXPECT_EQ(sb.reboot_calls().size(), 1u);
  EXPECT_NE(sb.read("/cache/lum_fota/log_kiv_reco").find("recoveryfs update end\n"), std::string::npos);
}

TEST_F(UpdateFlowTest, RecoveryKernelUpdate) {
  place_package({"recovery-kernel"});
  verify_ok();
  const RunResult r = run_agent(sb, {"update_recovery_kernel"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(sb.read(kStatus), "2");
  EXPECT_TRUE(sb.read("/mnt/imagefs/ap_recovery.bin") == new_.images.at("/mnt/imagefs/ap_recovery.bin")) << "/mnt/imagefs/ap_recovery.bin";
  EXPECT_NE(r.out.find("recovery kernel update end...\n"), std::string::npos);
  EXPECT_EQ(sb.read("/cache/lum_fota/log_kiv_reco").find("recovery kernel update end"), std::string::npos);
}

TEST_F(UpdateFlowTest, FailedRecoveryKernelUpdateClearsTheFlagWithoutTheKernelHook) {
  place_package({"recovery-kernel"}, {{"recovery-kernel", "BSDIFF40 but nothing after it"}});
  verify_ok();
  const RunResult r = run_agent(sb, {"update_recovery_kernel"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sb.read(kStatus), "5");
  EXPECT_EQ(sb.read(kFlagFile), kCleared);
  EXPECT_TRUE(sb.kernel_calls().empty());
  EXPECT_TRUE(sb.exists("/cache/lum_fota/delta.package.recoFailed"));
}

// ---- crash windows -------------------------------------------------------------

TEST_F(UpdateFlowTest, ACutAfterTheDriverAndBeforeTheStatusDoesNotPatchTwice) {
  // What storage holds when the power fails right after the last partition:
  // every partition marked done, the status still that of verify.
  place_package({"cpuap", "cpuphy"});
  verify_ok();
  sb.write("/mnt/imagefs/ap_cpuap.bin", new_.images.at("/mnt/imagefs/ap_cpuap.bin"));
  sb.write("/mnt/imagefs/evb_cpuphy.bin", new_.images.at("/mnt/imagefs/evb_cpuphy.bin"));
  std::string rec(36, '\0');
  rec.replace(32, 4, lumtest::le32(0x80 | 0x40));
  sb.write(kRecord, rec);
  const RunResult r = run_agent(sb, {"update_system"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(sb.read("/mnt/imagefs/ap_cpuap.bin") == new_.images.at("/mnt/imagefs/ap_cpuap.bin")) << "/mnt/imagefs/ap_cpuap.bin";
  EXPECT_TRUE(sb.read("/mnt/imagefs/evb_cpuphy.bin") == new_.images.at("/mnt/imagefs/evb_cpuphy.bin")) << "/mnt/imagefs/evb_cpuphy.bin";
  EXPECT_EQ(sb.read(kStatus), "2");
  EXPECT_EQ(record_word(sb), 0u);
}

TEST_F(UpdateFlowTest, ACutAfterTheImageIsWrittenAndBeforeItIsMarkedRestoresTheBackup) {
  // The writer finished "cpuap" (new image installed) but the partition was not
  // yet marked: the backup is still there, so the retry starts from the old
  // image instead of patching the new one.
  place_package({"cpuap"});
  verify_ok();
  const std::string& old_ap = old_.images.at("/mnt/imagefs/ap_cpuap.bin");
  sb.write("/mnt/imagefs/ap_cpuap.bin", new_.images.at("/mnt/imagefs/ap_cpuap.bin"));
  sb.write("/cache/lum_fota/ap_cpuap_back.bin", old_ap);
  std::string backup(144, '\xFF');
  backup.replace(0, 6, std::string("cpuap\0", 6));
  backup.replace(140, 4, lumtest::le32(0));
  sb.write("/cache/lum_fota/backup_info", backup);
  const RunResult r = run_agent(sb, {"update_system"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(sb.read("/mnt/imagefs/ap_cpuap.bin") == new_.images.at("/mnt/imagefs/ap_cpuap.bin")) << "/mnt/imagefs/ap_cpuap.bin";
  EXPECT_FALSE(sb.exists("/cache/lum_fota/ap_cpuap_back.bin"));
}

TEST_F(UpdateFlowTest, ACutAfterTheRootfsRewriteResumesCleanly) {
  // The file-level update finished and removed the handshake file, but rootfs
  // was not yet marked: the next run mirrors the new tree and applies the list
  // again, which finds every file already new.
  place_package({"rootfs", "nvrw"});
  verify_ok();
  ASSERT_EQ(run_agent(sb, {"update_system"}).status, kRebootPending);
  lumtest::install_tree(sb, new_);  // the tree as the finished rewrite left it
  for (const auto& [path, f] : old_.files) {
    if (new_.files.count(path) == 0) ::unlink(sb.host(path).c_str());
  }
  ::rmdir(sb.host("/usr/lib/old").c_str());
  sb.write("/mnt/imagefs/nvrwall.bin", old_.images.at("/mnt/imagefs/nvrwall.bin"));
  ::unlink(sb.host("/cache/lum_fota/rootfs-info").c_str());
  int runs = 0;
  const RunResult r = run_agent_to_end(sb, "update_system", &runs);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(sb.read(kStatus), "2");
  EXPECT_TRUE(sb.read("/mnt/imagefs/nvrwall.bin") == new_.images.at("/mnt/imagefs/nvrwall.bin")) << "/mnt/imagefs/nvrwall.bin";
  for (const auto& [path, f] : new_.files) EXPECT_TRUE(sb.read(path) == f.content) << path;
}

}  // namespace

namespace {

// A run that fails after some images were made new (here "/proc/mtd" lacks
// the boot loader for a moment) keeps their marks: the same package placed
// again skips them instead of patching new images as if they were old, and the
// device ends on the new firmware.
TEST_F(UpdateFlowTest, ARetryAfterAFailureNeverPatchesANewImageAgain) {
  place_package({"cpuphy", "cpuap", "uboot"});
  verify_ok();
  const std::string mtd = hide_uboot_from_proc_mtd();
  const RunResult failed = run_agent(sb, {"update_system"});
  EXPECT_EQ(sb.read(kStatus), "3") << failed.out;
  ASSERT_TRUE(sb.exists("/cache/lum_fota/delta.package.systemFailed"));
  EXPECT_TRUE(sb.read("/mnt/imagefs/ap_cpuap.bin") == new_.images.at("/mnt/imagefs/ap_cpuap.bin"));
  // No record of a backup that could never be restored.
  EXPECT_EQ(sb.read("/cache/lum_fota/backup_info").find("uboot"), std::string::npos);

  sb.write("/proc/mtd", mtd);
  sb.write(kPackage, sb.read("/cache/lum_fota/delta.package.systemFailed"));
  verify_ok();
  const RunResult again = run_agent(sb, {"update_system"});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(sb.read(kStatus), "2");
  for (const char* image : {"/mnt/imagefs/ap_cpuap.bin", "/mnt/imagefs/evb_cpuphy.bin"}) {
    EXPECT_TRUE(sb.read(image) == new_.images.at(image)) << image;
  }
  EXPECT_EQ(differences(sb, new_).find("uboot"), std::string::npos) << differences(sb, new_);
}

}  // namespace

namespace {

// A full file system at one name: the character device of /dev/full (1, 7)
// made there. A link to the host's /dev/full would be followed inside the
// simulated root, where it leads nowhere.
int full_device_at(const std::string& host_path) {
  return ::mknod(host_path.c_str(), S_IFCHR | 0666, makedev(1, 7));
}

// Full file systems at the state files (each temporary file is a
// /dev/full): a finished update still hands over, and a failed one still
// says so.
TEST_F(UpdateFlowTest, FullFileSystemsStillRecordTheOutcome) {
  place_package({"nvrw"});
  verify_ok();
  sb.write(kFlagFile, kMark);  // the recovery system was asked for
  ASSERT_EQ(full_device_at(sb.host(std::string(kFlagFile) + ".tmp")), 0);
  const RunResult done = run_agent(sb, {"update_system"});
  EXPECT_EQ(sb.read(kStatus), "2") << done.out;
  EXPECT_EQ(sb.read(kFlagFile), kCleared);
  EXPECT_TRUE(sb.exists(kPackage)) << "a finished update is not set aside\n" << done.out;
  EXPECT_FALSE(sb.exists("/cache/lum_fota/delta.package.systemFailed"));
}

TEST_F(UpdateFlowTest, AFullCacheStillRecordsAFailure) {
  place_package({"nvrw", "cpuphy"}, {{"cpuphy", "not a patch"}});
  verify_ok();
  ASSERT_EQ(full_device_at(sb.host(std::string(kStatus) + ".tmp")), 0);
  const RunResult r = run_agent(sb, {"update_system"});
  EXPECT_EQ(sb.read(kStatus), "3") << r.out;
}

// A /cache too full for the control file of the rootfs handshake: without
// the request the start-up never makes the mirror, and every reboot asked
// again, for ever. The update fails instead, with nothing changed.
TEST_F(UpdateFlowTest, AFullCacheFailsTheRootfsHandshakeInsteadOfRebooting) {
  place_package({"rootfs"});
  verify_ok();
  ASSERT_EQ(full_device_at(sb.host("/cache/lum_fota/rootfs-info.tmp")), 0);
  const RunResult r = run_agent(sb, {"update_system"});
  EXPECT_NE(r.status, kRebootPending) << r.out;
  EXPECT_EQ(sb.read(kStatus), "3") << r.out;
  EXPECT_FALSE(sb.exists("/cache/lum_fota/rootfs-info"));
  EXPECT_EQ(differences(sb, old_), "");
}

// The same with a package that also carries the recovery agent: the retry
// installs the agent again before the system update, and that finished
// recovery update must keep the marks of the images the failed run made new.
TEST_F(UpdateFlowTest, ARetryWithARecoveryEntryKeepsTheFinishedImages) {
  place_package({"recovery", "cpuphy", "cpuap", "uboot"});
  verify_ok();
  ASSERT_EQ(run_agent(sb, {"update_recoveryfs"}).status, 4);
  const std::string mtd = hide_uboot_from_proc_mtd();
  const RunResult failed = run_agent(sb, {"update_system"});
  ASSERT_EQ(sb.read(kStatus), "3") << failed.out;
  ASSERT_TRUE(sb.read("/mnt/imagefs/evb_cpuphy.bin") == new_.images.at("/mnt/imagefs/evb_cpuphy.bin"));
  sb.write("/proc/mtd", mtd);

  sb.write(kPackage, sb.read("/cache/lum_fota/delta.package.systemFailed"));
  verify_ok();
  ASSERT_EQ(run_agent(sb, {"update_recoveryfs"}).status, 4);
  const RunResult again = run_agent(sb, {"update_system"});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(sb.read(kStatus), "2") << again.out;
  for (const char* image : {"/mnt/imagefs/ap_cpuap.bin", "/mnt/imagefs/evb_cpuphy.bin"}) {
    EXPECT_TRUE(sb.read(image) == new_.images.at(image)) << image;
  }
}

}  // namespace

namespace {

// A backup record without a size, left by a run that could not find the boot
// loader: the restore takes the whole partition from its mirror, and the boot
// loader is updated, not refused for ever.
TEST_F(UpdateFlowTest, ABootLoaderRecordWithoutASizeIsRestoredWhole) {
  place_package({"uboot"});
  verify_ok();
  std::string rec(144, '\0');
  std::memcpy(&rec[0], "uboot", 5);
  rec.replace(132, 4, lumtest::le32(0xFFFFFFFFu));
  rec.replace(140, 4, lumtest::le32(0));
  sb.write("/cache/lum_fota/backup_info", rec);
  const RunResult r = run_agent(sb, {"update_system"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(sb.read(kStatus), "2");
  EXPECT_EQ(differences(sb, new_).find("uboot"), std::string::npos) << differences(sb, new_);
}

}  // namespace

namespace {

// Empty new images (a patch of new size 0, a gzip stream of one empty
// member) and a whole image that cannot be written beside the installed one
// (its temporary file leads to /dev/full): each run fails, the image stays
// old, and the status says the update failed.
TEST_F(UpdateFlowTest, EmptyOrUnwritableImagesLeaveTheOldOne) {
  const struct {
    const char* what;
    const char* entry;
    const char* image;
    std::string payload;
    bool full;
  } cases[] = {
      {"a patch of new size 0", "cpuphy", "/mnt/imagefs/evb_cpuphy.bin", lumtest::make_patch({}, "", "", 0), false},
      {"one empty gzip member", "nvrw", "/mnt/imagefs/nvrwall.bin", lumtest::gzip_bytes(""), false},
      {"a full /mnt/imagefs", "nvrw", "/mnt/imagefs/nvrwall.bin", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    install_firmware(box, old_);
    PackageOptions opt;
    opt.entries = {c.entry};
    if (!c.payload.empty()) opt.payloads[c.entry] = c.payload;
    box.write(kPackage, build_package(box, old_, new_, opt));
    ASSERT_EQ(run_agent(box, {"verify"}).status, 0);
    if (c.full) {
      ASSERT_EQ(full_device_at(box.host(std::string(c.image) + ".tmp")), 0);
    }
    const RunResult r = run_agent(box, {"update_system"});
    EXPECT_EQ(box.read(kStatus), "3") << r.out;
    EXPECT_TRUE(box.read(c.image) == old_.images.at(c.image)) << r.out;
  }
}

}  // namespace

namespace {

// One agent at a time: while another holds the lock, a run changes nothing,
// and once it is free the same run goes through.
TEST_F(UpdateFlowTest, ASecondAgentWaitsItsTurn) {
  place_package({"cpuap"});
  verify_ok();
  const int fd = ::open(sb.host("/cache/lum_fota/lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const RunResult busy = run_agent(sb, {"update_system"});
  EXPECT_NE(busy.status, 0);
  EXPECT_NE(busy.out.find("another lum_fota_reco is running, nothing done\n"), std::string::npos) << busy.out;
  EXPECT_EQ(sb.read(kStatus), "0");
  EXPECT_EQ(differences(sb, old_), "");
  EXPECT_TRUE(sb.reboot_calls().empty());
  ::close(fd);
  const RunResult r = run_agent(sb, {"update_system"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(sb.read(kStatus), "2");
}

// Two agents started at the same moment on one device, many times over: the
// second to reach the lock changes nothing and says so, the one that holds it
// runs as if alone, and once the start-up has run its sequence to the end the
// device holds the new firmware with status 2, whichever won. Without the
// lock their writes interleave (a garbage image about once in 20 tries).
TEST_F(UpdateFlowTest, TwoAgentsStartedAtOnceNeverInterleave) {
  PackageOptions opt;
  opt.entries = {"cpurpm", "nvrw", "cpuphy", "cpuap"};
  const std::string package = build_package(sb, old_, new_, opt);
  const std::vector<std::string> images = {"/mnt/imagefs/evb_cpurpm.img", "/mnt/imagefs/nvrwall.bin",
                                           "/mnt/imagefs/evb_cpuphy.bin", "/mnt/imagefs/ap_cpuap.bin"};
  const std::vector<std::vector<std::string>> pairs = {{"update_system", "update_system"},
                                                       {"verify", "update_system"}};
  const std::string busy = "another lum_fota_reco is running, nothing done\n";
  std::atomic<int> refused{0};
  auto one_round = [&](int round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Sandbox box;
    install_firmware(box, old_);
    box.write(kPackage, package);
    ASSERT_EQ(run_agent(box, {"verify"}).status, 0);
    const std::vector<std::string>& commands = pairs[round % pairs.size()];
    std::atomic<int> ready{0};
    RunResult results[2];
    std::vector<std::thread> agents;
    for (int i = 0; i < 2; ++i) {
      agents.emplace_back([&, i] {
        ++ready;
        while (ready.load() < 2) {
        }
        results[i] = run_agent(box, {commands[i]});
      });
    }
    for (std::thread& t : agents) t.join();
    for (const RunResult& r : results) {
      if (r.out.find(busy) == std::string::npos) continue;
      ++refused;
      EXPECT_EQ(r.status, 255) << r.out;
      EXPECT_EQ(r.out.find("update"), std::string::npos) << "a refused run does nothing\n" << r.out;
    }
    // The start-up sequence goes on as after any run: the system update until
    // it records an outcome.
    if (box.read(kStatus) != "2") {
      const RunResult rest = run_agent_to_end(box, "update_system");
      EXPECT_EQ(rest.status, 0) << results[0].out << results[1].out << rest.out;
    }
    EXPECT_EQ(box.read(kStatus), "2") << results[0].out << results[1].out;
    for (const std::string& image : images) {
      EXPECT_TRUE(box.read(image) == new_.images.at(image)) << image;
    }
  };
  // Rounds on separate devices side by side, a few at a time.
  constexpr int kRounds = 20;
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int r = next++; r < kRounds; r = next++) one_round(r);
    });
  }
  for (std::thread& t : workers) t.join();
  // Runs that never overlapped would show nothing about the lock.
  EXPECT_GT(refused.load(), 0);
}

}  // namespace
