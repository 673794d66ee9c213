#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "device.h"
#include "nand_model.h"
#include "kernel_hook.h"
#include "sandbox.h"

using lumtest::SandboxTest;

namespace {

class DeviceTest : public SandboxTest {};

TEST_F(DeviceTest, DevicePathsMapIntoTheRootAndNeverClimbAboveIt) {
  const std::string r = sb.root();
  const struct {
    const char* device;
    std::string host;
  } cases[] = {
      {"/cache/lum_fota/update_status", r + "/cache/lum_fota/update_status"},
      {"/", r + "/"},
      {"/cache/lum_fota/", r + "/cache/lum_fota/"},
      {"/../../etc/passwd", r + "/etc/passwd"},
      {"/cache/../../../etc/passwd", r + "/etc/passwd"},
      {"/mnt//imagefs/./fotaflag", r + "/mnt/imagefs/fotaflag"},
      {"/a/b/../c", r + "/a/c"},
      {"relative/name", r + "/relative/name"},
      {"../x", r + "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_path(c.device), c.host) << c.device;
}

TEST_F(DeviceTest, ShellCommandLinesSeeDevicePathsInsideTheRoot) {
  sb.write("/cache/lum_fota/log_kiv", "x");
  sb.write("/cache/lum_fota/log_kiv_reco", "y");
  sb.write("/cache/lum_fota/keep", "z");
  device_system("rm -rf /cache/lum_fota/log*");
  EXPECT_FALSE(sb.exists("/cache/lum_fota/log_kiv"));
  EXPECT_FALSE(sb.exists("/cache/lum_fota/log_kiv_reco"));
  EXPECT_TRUE(sb.exists("/cache/lum_fota/keep"));

  device_system("echo \"backup success\" > /cache/lum_fota/rootfs-info");
  EXPECT_EQ(sb.read("/cache/lum_fota/rootfs-info"), "backup success\n");
}

TEST_F(DeviceTest, CommandsFindTheSimulatedDeviceStubsFirstOnPath) {
  device_system("reboot");
  device_system("mount -o remount, rw /mnt/imagefs");
  EXPECT_EQ(sb.reboot_calls(), std::vector<std::string>{"reboot "});
  ASSERT_EQ(sb.mount_calls().size(), 1u);
  EXPECT_EQ(sb.mount_calls()[0], "mount -o remount, rw " + sb.root() + "/mnt/imagefs");
}

TEST_F(DeviceTest, UtilitiesReceiveEachArgumentWholeAndPathsMapped) {
  const std::string name = "/data/a b;c'd$e`f";
  sb.write(name, "payload");
  const char* argv[] = {"cp", "--", name.c_str(), "/data/copy", nullptr};
  EXPECT_EQ(device_run(argv, (1u << 2) | (1u << 3)), 0);
  EXPECT_EQ(sb.read("/data/copy"), "payload");

  const char* missing[] = {"no-such-utility-here", nullptr};
#if defined(LUM_FOTA_EMULATOR)
  // qemu-user runs the vfork under posix_spawnp as a plain fork, so the
  // child's failed exec never reaches the parent: the spawn succeeds and the
  // child exits with 127. A real kernel reports the failure itself.
  EXPECT_EQ(device_run(missing, 0), 127);
#else
  EXPECT_EQ(device_run(missing, 0), -1);
#endif
}

TEST_F(DeviceTest, KernelCallsAreRecordedAndModesAboveTwoRefused) {
  EXPECT_EQ(fota_kernel_call(1), 0);
  EXPECT_EQ(fota_kernel_call(0), 0);
  EXPECT_EQ(fota_kernel_call(2), 0);
  EXPECT_EQ(fota_kernel_call(3), -1);
  EXPECT_EQ(sb.kernel_calls(), (std::vector<std::string>{"1", "0", "2"}));
}

TEST_F(DeviceTest, SimulatedNandWritesOnlyClearBitsAndErasesWholeBlocks) {
  sb.write("/dev/mtd3", std::string(0x40000, '\x0F'));
  const int fd = device_open("/dev/mtd3", O_RDWR);
  ASSERT_GE(fd, 0);
  uint32_t size = 0, erasesize = 0;
  ASSERT_EQ(device_mtd_info(fd, &size, &erasesize), 0);
  EXPECT_EQ(size, 0x40000u);
  EXPECT_EQ(erasesize, 0x20000u);

  // Writing over data that was not erased shows up as the AND of both.
  ASSERT_EQ(device_write(fd, "\xF3", 1), 1);
  // Erase rules: block-aligned start and length inside the device.
  EXPECT_EQ(device_mtd_erase(fd, 0x1000, 0x20000), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(device_mtd_erase(fd, 0x20000, 0x40000), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(device_mtd_erase(fd, 0, 0x1000), -1);
  ASSERT_EQ(device_mtd_erase(fd, 0x20000, 0x20000), 0);
  ASSERT_EQ(lseek(fd, 0x20000, SEEK_SET), 0x20000);
  ASSERT_EQ(device_write(fd, "\xA5", 1), 1);
  // A write past the end of the partition stores nothing.
  ASSERT_EQ(lseek(fd, 0x40000, SEEK_SET), 0x40000);
  EXPECT_EQ(device_write(fd, "\x00", 1), -1);
  device_close(fd);

  const std::string flash = sb.read("/dev/mtd3");
  ASSERT_EQ(flash.size(), 0x40000u);
  EXPECT_EQ(flash[0], '\x03');
  EXPECT_EQ(flash[1], '\x0F');
  EXPECT_EQ(flash[0x1FFFF], '\x0F');
  EXPECT_EQ(flash[0x20000], '\xA5');
  EXPECT_EQ(flash.substr(0x20001), std::string(0x1FFFF, '\xFF'));
}

TEST_F(DeviceTest, MtdRequestsNeedAnMtdDeviceInsideItsBounds) {
  // A plain file is no MTD device, whatever it holds.
  sb.write("/cache/image", std::string(0x40000, '\x0F'));
  int fd = device_open("/cache/image", O_RDWR);
  ASSERT_GE(fd, 0);
  uint32_t size = 0;
  EXPECT_EQ(device_mtd_info(fd, &size, nullptr), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(device_mtd_erase(fd, 0, 0x20000), -1);
  EXPECT_EQ(errno, ENOTTY);
  device_close(fd);
  EXPECT_EQ(sb.read("/cache/image"), std::string(0x40000, '\x0F'));

  // An erase that starts at the end lies outside, even with no length.
  sb.write("/dev/mtd5", std::string(0x40000, '\x0F'));
  fd = device_open("/dev/mtd5", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(device_mtd_erase(fd, 0x40000, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  device_close(fd);
}

TEST_F(DeviceTest, InjectedEraseFailureHitsOneRequestOnly) {
  sb.write("/dev/mtd5", std::string(0x60000, '\x0F'));
  const int fd = device_open("/dev/mtd5", O_RDWR);
  ASSERT_GE(fd, 0);
  nand_model_fail_erase_at(2);
  // A refused request is not one that could fail on the flash.
  EXPECT_EQ(device_mtd_erase(fd, 0x1000, 0x20000), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(device_mtd_erase(fd, 0, 0x20000), 0);
  EXPECT_EQ(device_mtd_erase(fd, 0x20000, 0x20000), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(device_mtd_erase(fd, 0x40000, 0x20000), 0);
  device_close(fd);
  const std::string flash = sb.read("/dev/mtd5");
  EXPECT_EQ(flash.substr(0, 0x20000), std::string(0x20000, '\xFF'));
  EXPECT_EQ(flash.substr(0x20000, 0x20000), std::string(0x20000, '\x0F'));
  EXPECT_EQ(flash.substr(0x40000), std::string(0x20000, '\xFF'));
}

// Partitions near 4 GiB, as sparse files: every bound is checked in 64 bits,
// so nothing wraps where size_t, long and the geometry words are 32 bits wide.
TEST_F(DeviceTest, SimulatedNandBoundsHoldNearFourGibibytes) {
  const off_t size = 0xFFFE0000;  // the largest whole-block size that fits 32 bits
  sb.write("/dev/mtd5", "");
  ASSERT_EQ(::truncate(sb.host("/dev/mtd5").c_str(), size), 0);
  const int fd = device_open("/dev/mtd5", O_RDWR);
  ASSERT_GE(fd, 0);
  uint32_t got = 0;
  ASSERT_EQ(device_mtd_info(fd, &got, nullptr), 0);
  EXPECT_EQ(got, 0xFFFE0000u);

  const struct {
    uint32_t start, length;
    int rc;
  } erases[] = {
      {0xFFFC0000u, 0x20000u, 0},      // the last block
      {0xFFFE0000u, 0x20000u, -1},     // ends at 2^32, which is 0 in 32 bits
      {0x20000u, 0xFFFE0000u, -1},     // the same end from the other side
      {0xFFFE0000u, 0xFFFE0000u, -1},  // the sum wraps to below the start
  };
  for (const auto& e : erases) {
    SCOPED_TRACE(e.start);
    errno = 0;
    EXPECT_EQ(device_mtd_erase(fd, e.start, e.length), e.rc);
    if (e.rc != 0) {
      EXPECT_EQ(errno, EINVAL);
    }
  }

  // A write that starts on the last byte stores that byte only.
  ASSERT_EQ(lseek(fd, size - 1, SEEK_SET), size - 1);
  EXPECT_EQ(device_write(fd, "\x5A\x5A", 2), 1);
  EXPECT_EQ(device_write(fd, "\x5A", 1), -1);
  EXPECT_EQ(errno, ENOSPC);
  unsigned char tail[2] = {0, 0};
  ASSERT_EQ(pread(fd, tail, 2, size - 2), 2);
  EXPECT_EQ(tail[0], 0xFF);  // erased above
  EXPECT_EQ(tail[1], 0x5A);
  device_close(fd);
  EXPECT_EQ(sb.size("/dev/mtd5"), size);

  // A device of 4 GiB or more has no 32-bit size: refused, not taken modulo 2^32.
  sb.write("/dev/mtd6", "");
  ASSERT_EQ(::truncate(sb.host("/dev/mtd6").c_str(), 0x100000000LL + 0x20000), 0);
  const int big = device_open("/dev/mtd6", O_RDWR);
  ASSERT_GE(big, 0);
  EXPECT_EQ(device_mtd_info(big, &got, nullptr), -1);
  EXPECT_EQ(device_mtd_erase(big, 0, 0x20000), -1);
  device_close(big);
}

// The kernel's MTD character device has no fsync: whoever asks gets EINVAL, as
// on the device; ordinary files keep theirs.
TEST_F(DeviceTest, FsyncOfAnMtdDeviceFailsAsOnTheKernel) {
  sb.write("/dev/mtd0", std::string(0x20000, '\xFF'));
  sb.write("/cache/file", "data");
  const int mtd = device_open("/dev/mtd0", O_RDWR);
  ASSERT_GE(mtd, 0);
  errno = 0;
  EXPECT_EQ(fsync(mtd), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(fdatasync(mtd), -1);
  EXPECT_EQ(errno, EINVAL);
  FILE* stream = device_fopen("/dev/mtd0", "rb");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(fsync(fileno(stream)), -1);
  std::fclose(stream);

  const int file = device_open("/cache/file", O_RDWR);
  ASSERT_GE(file, 0);
  EXPECT_EQ(fsync(file), 0);
  EXPECT_EQ(fdatasync(file), 0);
  device_close(file);
  // A descriptor number closed behind the seam and reused for an ordinary
  // file is an ordinary file.
  ASSERT_EQ(::close(mtd), 0);
  const int reused = ::open(sb.host("/cache/file").c_str(), O_RDWR);
  ASSERT_EQ(reused, mtd);
  EXPECT_EQ(fsync(reused), 0);
  ::close(reused);
}

TEST_F(DeviceTest, OrdinaryFilesAreWrittenAsGiven) {
  sb.write("/cache/file", std::string(4, '\x0F'));
  const int fd = device_open("/cache/file", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(device_write(fd, "\xF0", 1), 1);
  device_close(fd);
  EXPECT_EQ(sb.read("/cache/file"), std::string("\xF0\x0F\x0F\x0F", 4));
}

}  // namespace
