#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "device.h"

#include "kiv_fota_dua.h"
#include "kiv_log_message.h"
#include "package_writer.h"
#include "patch_writer.h"
#include "payloads.h"
#include "sandbox.h"
#include "whole_image_update.h"

using lumtest::gzip_bytes;
using lumtest::kMtdEraseSize;
using lumtest::PackageBuilder;
using lumtest::pseudo_random_bytes;
using lumtest::SandboxTest;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

const char* kPackage = "/cache/lum_fota/delta.package";

class WholeImageTest : public SandboxTest {
 protected:
  void SetUp() override {
    sb.mkdirs("/cache/lum_fota");
    sb.mkdirs("/tmp_work");
    ASSERT_EQ(kiv_open_message_file(&g_log_handle, KIV_LOG_FILE, 0), 0);
  }
  // Places |payload| as entry |name| between two other entries; returns
  // {offset, size}.
  std::pair<uint32_t, uint32_t> package_with(const char* name, const std::string& payload) {
    PackageBuilder pb;
    pb.add_entry("before", "0123456789");
    const size_t i = pb.add_entry(name, payload);
    pb.add_entry("after", "trailing payload that must not be copied");
    sb.write(kPackage, pb.bytes());
    return {pb.payload_offset(i), static_cast<uint32_t>(payload.size())};
  }
  bool shm_empty() const {
    DIR* d = opendir(sb.host("/dev/shm").c_str());
    bool empty = true;
    for (dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
      if (e->d_name[0] != '.') empty = false;
    }
    closedir(d);
    return empty;
  }
};

TEST_F(WholeImageTest, GzipImagesReplaceTheirImageFiles) {
  const struct {
    const char* name;
    const char* image;
  } rows[] = {{"cpurpm", "/mnt/imagefs/evb_cpurpm.img"},
              {"nvrwo", "/mnt/imagefs/nvrwoall.bin"},
              {"nvrw", "/mnt/imagefs/nvrwall.bin"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sb.write(row.image, "old image that is longer than nothing");
    const std::string image = pseudo_random_bytes(5000, 11) + std::string(20000, '\0');
    const auto [offset, size] = package_with(row.name, gzip_bytes(image));
    CaptureStdout();
    ASSERT_EQ(lum_fota_override_partition(row.name, offset, size), 0);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(sb.read(row.image), image);
    EXPECT_TRUE(shm_empty());
    EXPECT_NE(out.find(std::string("file name:") + row.image + "\n"), std::string::npos);
    EXPECT_NE(out.find("new file size:25000\n"), std::string::npos);
  }
}

TEST_F(WholeImageTest, AStreamThatDoesNotDecodeKeepsTheInstalledImage) {
  const std::string good = gzip_bytes(pseudo_random_bytes(40000, 12));
  std::string corrupt = good;
  corrupt[corrupt.size() / 2] ^= 0x55;
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 6] ^= 0x01;  // the CRC-32 of the trailer
  const struct {
    const char* what;
    std::string payload;
  } cases[] = {
      {"corrupt", corrupt},
      {"truncated", good.substr(0, good.size() - 10)},
      {"checksum", bad_crc},
      {"not gzip", pseudo_random_bytes(3000, 13)},
      {"empty", ""},
      {"trailing garbage", good + "garbage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sb.write("/mnt/imagefs/nvrwall.bin", "installed");
    const auto [offset, size] = package_with("nvrw", c.payload);
    CaptureStdout();
    EXPECT_EQ(lum_fota_override_partition("nvrw", offset, size), -1);
    GetCapturedStdout();
    EXPECT_EQ(sb.read("/mnt/imagefs/nvrwall.bin"), "installed");
    EXPECT_TRUE(shm_empty());
  }
}

TEST_F(WholeImageTest, GunzipAcceptsConcatenatedMembers) {
  sb.write("/dev/shm/in.gz", gzip_bytes("first ") + gzip_bytes("second"));
  ASSERT_EQ(gunzip_file("/dev/shm/in.gz", "/dev/shm/out"), 0);
  EXPECT_EQ(sb.read("/dev/shm/out"), "first second");
  // A large image crosses many read and output buffers.
  const std::string big = pseudo_random_bytes(300000, 14) + std::string(500000, 'a');
  sb.write("/dev/shm/in.gz", gzip_bytes(big));
  ASSERT_EQ(gunzip_file("/dev/shm/in.gz", "/dev/shm/out"), 0);
  EXPECT_EQ(sb.read("/dev/shm/out"), big);
}

TEST_F(WholeImageTest, PackageEndingInsideThePayloadFails) {
  sb.write("/mnt/imagefs/evb_cpurpm.img", "installed");
  const std::string gz = gzip_bytes(pseudo_random_bytes(10000, 15));
  PackageBuilder pb;
  const size_t i = pb.add_entry("cpurpm", gz);
  std::string bytes = pb.bytes();
  bytes.resize(bytes.size() - 100);
  sb.write(kPackage, bytes);
  CaptureStdout();
  EXPECT_EQ(lum_fota_override_partition("cpurpm", pb.payload_offset(i), static_cast<uint32_t>(gz.size())), -1);
  GetCapturedStdout();
  EXPECT_EQ(sb.read("/mnt/imagefs/evb_cpurpm.img"), "installed");
}

// ---- boot loader ------------------------------------------------------------

class UbootTest : public WholeImageTest {
 protected:
  static constexpr uint32_t kPartition = 4 * kMtdEraseSize;

  void SetUp() override {
    WholeImageTest::SetUp();
    old_loader_ = pseudo_random_bytes(150000, 21);
    sb.add_partitions({{"uboot", kPartition, old_loader_}, {"uboot-mirr", kPartition, old_loader_}});
  }
  // The device's view of the old data: the loader and the erased rest.
  std::string partition_before() const { return old_loader_ + std::string(kPartition - old_loader_.size(), '\xFF'); }
  int update_to(const std::string& new_image, std::string* out) {
    // bsdiff cannot make an empty new file; a hand-made patch can.
    const std::string patch = new_image.empty() ? lumtest::make_patch({}, "", "", 0)
                                                : lumtest::run_bsdiff(partition_before(), new_image, sb.host("/tmp_work"));
    const auto [offset, size] = package_with("uboot", patch);
    CaptureStdout();
    const int rc = lum_fota_update_uboot("uboot", offset, size);
    *out = GetCapturedStdout();
    return rc;
  }
  std::string old_loader_;
};

TEST_F(UbootTest, NewImagesAreWrittenInFullUnitsPaddedWithErasedFlash) {
  const struct {
    size_t len;
    const char* kb_line;
  } sizes[] = {{kMtdEraseSize + 1, "write len:128 kb\n"}, {1024 + 5, "write len:1 kb\n"}, {kPartition, nullptr}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.len);
    std::string image = old_loader_.substr(0, s.len < old_loader_.size() ? s.len : old_loader_.size());
    image.resize(s.len, '\x42');
    image[0] ^= 0x7F;
    std::string out;
    ASSERT_EQ(update_to(image, &out), 0) << out;
    const std::string flash = sb.read(sb.mtd_device("uboot"));
    ASSERT_EQ(flash.size(), kPartition);
    EXPECT_EQ(flash.substr(0, s.len), image);
    EXPECT_EQ(flash.substr(s.len), std::string(kPartition - s.len, '\xFF'));
    if (s.kb_line != nullptr) {
      EXPECT_NE(out.find(s.kb_line), std::string::npos) << out;
    }
    EXPECT_NE(out.find("****************update uboot success!****************\n"), std::string::npos);
    EXPECT_TRUE(shm_empty());
    // Put the old loader back for the next case.
    sb.write(sb.mtd_device("uboot"), partition_before());
  }
}

// The MTD character device has no fsync (EINVAL): a boot loader that is on the
// flash once write() has returned is a success, not a write error after the
// fact that would set the update aside with the new loader already in place.
TEST_F(UbootTest, TheNewLoaderDoesNotWaitForAnFsyncTheFlashHasNot) {
  const int probe = device_open(sb.mtd_device("uboot").c_str(), O_RDONLY);
  ASSERT_GE(probe, 0);
  EXPECT_EQ(fsync(probe), -1);
  EXPECT_EQ(errno, EINVAL);
  device_close(probe);

  std::string image = old_loader_;
  image[100] ^= 0x55;
  std::string out;
  EXPECT_EQ(update_to(image, &out), 0) << out;
  EXPECT_EQ(out.find("write device /dev/mtd"), std::string::npos) << out;
  EXPECT_NE(out.find("****************update uboot success!****************\n"), std::string::npos) << out;
  EXPECT_EQ(sb.read(sb.mtd_device("uboot")).substr(0, image.size()), image);
}

// A bad block in the loader's partition is skipped as the boot ROM skips it:
// the old loader is read around it and the new one written around it.
TEST_F(UbootTest, ABadBlockIsSkippedReadingTheOldLoaderAndWritingTheNew) {
  const std::string junk(kMtdEraseSize, '\x00');
  const std::string logical = partition_before();
  sb.write(sb.mtd_device("uboot"), logical.substr(0, kMtdEraseSize) + junk + logical.substr(kMtdEraseSize, 2 * kMtdEraseSize));
  sb.write(sb.mtd_device("uboot") + ".faults", "bad 1\n");
  std::string image = old_loader_ + pseudo_random_bytes(50000, 22);
  image[7] ^= 0x11;
  std::string out;
  ASSERT_EQ(update_to(image, &out), 0) << out;
  EXPECT_NE(out.find("skip bad block at 0x20000 of device /dev/mtd0\n"), std::string::npos) << out;
  const std::string flash = sb.read(sb.mtd_device("uboot"));
  EXPECT_TRUE(flash.substr(0, kMtdEraseSize) == image.substr(0, kMtdEraseSize));
  EXPECT_TRUE(flash.substr(kMtdEraseSize, kMtdEraseSize) == junk);
  EXPECT_TRUE(flash.substr(2 * kMtdEraseSize, image.size() - kMtdEraseSize) == image.substr(kMtdEraseSize));
  EXPECT_TRUE(flash.substr(kMtdEraseSize + image.size()) == std::string(3 * kMtdEraseSize - image.size(), '\xFF'));

  // Three good blocks cannot hold four blocks of loader: refused, nothing erased.
  std::string big = pseudo_random_bytes(kPartition, 23);
  sb.write(sb.mtd_device("uboot"), partition_before());
  sb.write(sb.mtd_device("uboot") + ".faults", "bad 3\n");
  ASSERT_EQ(update_to(big, &out), -1);
  EXPECT_NE(out.find("lum_fota_update_uboot device /dev/mtd0 has 3 good blocks of 131072 bytes, too few for 524288 bytes: nothing erased\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(sb.read(sb.mtd_device("uboot")), partition_before());
}

TEST_F(UbootTest, EmptyOrOversizeImagesAreRefusedBeforeTheErase) {
  // An oversize image is refused on the size its patch claims, before it is built.
  const struct {
    size_t len;
    const char* message;
  } cases[] = {{0, "refuse to write /dev/mtd"},
               {kPartition + 1, "the patch of uboot claims 524289 bytes, more than the partition may hold, nothing written\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    std::string out;
    EXPECT_EQ(update_to(std::string(c.len, '\x33'), &out), -1);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(out.find("erase device"), std::string::npos);
    EXPECT_EQ(sb.read(sb.mtd_device("uboot")), partition_before());
  }
}

// A patch of a few hundred bytes may claim two gigabytes: refused on the
// partition size before the patch engine takes memory for it.
TEST_F(UbootTest, APatchClaimingMoreThanThePartitionIsRefusedBeforeItIsBuilt) {
  const std::string bomb = lumtest::make_patch({{0, 0x7FFFFFFF, 0}}, "", std::string(), 0x7FFFFFFF);
  ASSERT_LT(bomb.size(), 4096u);
  const auto [offset, size] = package_with("uboot", bomb);
  CaptureStdout();
  EXPECT_EQ(lum_fota_update_uboot("uboot", offset, size), -1);
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("the patch of uboot claims 2147483647 bytes, more than the partition may hold, nothing written\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("lum_fota_applypatch"), std::string::npos) << out;
  EXPECT_EQ(sb.read(sb.mtd_device("uboot")), partition_before());
}

TEST_F(UbootTest, APatchThatCannotBeAppliedLeavesTheLoader) {
  // Its control step runs past the new size.
  std::string patch = lumtest::make_patch({{10, 0, 0}}, std::string(10, '\0'), "", 5);
  const auto [offset, size] = package_with("uboot", patch);
  CaptureStdout();
  EXPECT_EQ(lum_fota_update_uboot("uboot", offset, size), -1);
  GetCapturedStdout();
  EXPECT_EQ(sb.read(sb.mtd_device("uboot")), partition_before());
}

TEST_F(UbootTest, UnknownPartitionPassesTheLookupResultOn) {
  const auto [offset, size] = package_with("uboot", lumtest::make_patch({}, "", "", 0));
  CaptureStdout();
  EXPECT_LT(lum_fota_update_uboot("no-such-loader", offset, size), 0);
  GetCapturedStdout();
  EXPECT_EQ(sb.read(sb.mtd_device("uboot")), partition_before());
}

}  // namespace

namespace {

// A small gzip stream that decodes to far more than the entry's image size
// stops at the bound: nothing of it is installed and /dev/shm is emptied.
TEST_F(WholeImageTest, AGzipBombStopsAtTheImageSize) {
  const std::string old_image = pseudo_random_bytes(10000, 3);
  sb.write("/mnt/imagefs/nvrwall.bin", old_image);
  const std::string bomb = gzip_bytes(std::string(32u << 20, '\0'));
  ASSERT_LT(bomb.size(), 100000u);
  const auto [offset, size] = package_with("nvrw", bomb);
  CaptureStdout();
  EXPECT_EQ(lum_fota_override_partition("nvrw", offset, size, 20000), -1);
  (void)GetCapturedStdout();
  EXPECT_TRUE(sb.read("/mnt/imagefs/nvrwall.bin") == old_image);
  EXPECT_TRUE(shm_empty());
  // The same stream without an image size is decoded whole.
  CaptureStdout();
  EXPECT_EQ(lum_fota_override_partition("nvrw", offset, size), 0);
  (void)GetCapturedStdout();
  EXPECT_EQ(sb.size("/mnt/imagefs/nvrwall.bin"), static_cast<off_t>(32u << 20));
}

}  // namespace
