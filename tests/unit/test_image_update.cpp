/*
 * Drives partition updates end to end in a sandboxed file tree: an old image and a package with a
 * patch go in, and the installed image, leftover work files, printed text and log come out for
 * checking. The fixture's place() builds that input and returns the offset and size the update
 * call needs. Tests that use it create /tmp_work first, because the bsdiff run works there. The
 * global log handle is opened before a test body starts, and log() reads back whatever the update
 * wrote. The file copy and the MTD size reader are also tested directly.
 */
#include <gtest/gtest.h>

#include "image_update.h"
#include "kiv_fota_dua.h"
#include "kiv_log_message.h"
#include "package_writer.h"
#include "patch_writer.h"
#include "sandbox.h"

using lumtest::PackageBuilder;
using lumtest::pseudo_random_bytes;
using lumtest::SandboxTest;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

const char* kPackage = "/cache/lum_fota/delta.package";

class ImageUpdateTest : public SandboxTest {
 protected:
  void SetUp() override {
    sb.mkdirs("/cache/lum_fota");
    ASSERT_EQ(kiv_open_message_file(&g_log_handle, KIV_LOG_FILE, 0), 0);
  }

  // An old image, a new image from it with realistic edits, and the package
  // whose one entry is the real bsdiff patch between them.
  struct Setup {
    // The offset and size below describe the patch payload inside the package, not the image: size
    // is the patch length, while new_image is 73363 bytes long.
    std::string old_image;
    std::string new_image;
    uint32_t offset;
    uint32_t size;
  };
  // Rewrites both the image file and the package, so a loop can call it again and start from the
  // old image even after an earlier round installed the new one.
  Setup place(const char* name, const char* image_path) {
    Setup s;
    s.old_image = pseudo_random_bytes(70000, 3);
    s.new_image = s.old_image;
    // Putting 80 bytes where 50 were moves everything behind them by 30, so the patch has to carry
    // shifted data and not just changed bytes. With the tail added next, the size becomes 70000 +
    // 30 + 3333 = 73363.
    s.new_image.replace(1000, 50, pseudo_random_bytes(80, 4));
    s.new_image += pseudo_random_bytes(3333, 5);
    sb.write(image_path, s.old_image);
    const std::string patch = lumtest::run_bsdiff(s.old_image, s.new_image, sb.host("/tmp_work"));
    PackageBuilder pb;
    // An entry ahead of the tested one keeps its payload from being the first in the package, so
    // an update that ignored the given offset would read the wrong bytes.
    pb.add_entry("other", "xxxx");
    const size_t i = pb.add_entry(name, patch, static_cast<uint32_t>(s.new_image.size()));
    sb.write(kPackage, pb.bytes());
    s.offset = pb.payload_offset(i);
    s.size = static_cast<uint32_t>(patch.size());
    return s;
  }
  std::string log() const { return sb.read(KIV_LOG_FILE); }
};

TEST_F(ImageUpdateTest, ProcessorImagesAreInstalledFromRealPatches) {
  const struct {
    const char* name;
    const char* image;
    const char* fresh;
    const char* backup;
  } rows[] = {
      {"cpuphy", "/mnt/imagefs/evb_cpuphy.bin", "/cache/lum_fota/evb_cpuphy_new.bin",
       "/cache/lum_fota/evb_cpuphy_back.bin"},
      {"recovery-kernel", "/mnt/imagefs/ap_recovery.bin", "/cache/lum_fota/ap_recovery_new.bin",
       "/cache/lum_fota/ap_recovery_back.bin"},
  };
  sb.mkdirs("/tmp_work");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Setup s = place(row.name, row.image);
    sb.write(row.backup, s.old_image);  // as the driver left it
    // GoogleTest allows one stdout capture at a time, so this round's capture has to be collected
    // before the next round starts another.
    CaptureStdout();
    // The fifth argument is 0 here although the new image has 73363 bytes, and the install must
    // still succeed: a zero does not act as a limit.
    ASSERT_EQ(lum_fota_update_partition(row.name, kPackage, s.offset, s.size, 0, 0), 0);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(sb.read(row.image), s.new_image);
    // Neither the newly built image nor the extracted patch may be left behind in the work
    // directory after a successful install.
    EXPECT_FALSE(sb.exists(row.fresh));
    EXPECT_FALSE(sb.exists("/cache/lum_fota/patch"));
    // The backup stays until the driver has marked the partition done.
    EXPECT_TRUE(sb.exists(row.backup));
    EXPECT_NE(out.find(std::string("****************update ") + row.name + " success!**************\n\n"),
              std::string::npos);
    EXPECT_NE(log().find(std::string("lum_fota_update_partition : update ") + row.name + " success!n"),
              std::string::npos);
  }
}

// A layout that does not match is no error: the call still returns 0, the old image stays, and the
// log line is what tells the two outcomes apart.
TEST_F(ImageUpdateTest, CpuapIsInstalledOnlyOnTheMatchingFlashLayout) {
  sb.mkdirs("/tmp_work");
  const struct {
    const char* sysfs;  // nullptr: no size file
    // The row that installs comes first because log() returns the whole log. A "not installed"
    // line from an earlier row would otherwise be found while checking it.
    bool installed;
  } layouts[] = {{"49676288\n", true}, {"49676289\n", false}, {nullptr, false}};
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.sysfs != nullptr ? l.sysfs : "(none)");
    const char* size_file = "/sys/devices/platform/spi-nand-dt/mtd/mtd6/size";
    // A null row has to remove the file, since the row before it left one in place.
    if (l.sysfs != nullptr) {
      sb.write(size_file, l.sysfs);
    } else {
      ::unlink(sb.host(size_file).c_str());
    }
    const Setup s = place("cpuap", "/mnt/imagefs/ap_cpuap.bin");
    CaptureStdout();
    ASSERT_EQ(lum_fota_update_partition("cpuap", kPackage, s.offset, s.size, 0, 0), 0);
    GetCapturedStdout();
    EXPECT_EQ(sb.read("/mnt/imagefs/ap_cpuap.bin"), l.installed ? s.new_image : s.old_image);
    EXPECT_FALSE(sb.exists("/cache/lum_fota/ap_cpuap_new.bin"));
    EXPECT_FALSE(sb.exists("/cache/lum_fota/patch"));
    EXPECT_EQ(log().find("/mnt/imagefs/ap_cpuap.bin not installed: mtd6 size is") != std::string::npos,
              !l.installed);
  }
}

TEST_F(ImageUpdateTest, FailuresLeaveTheImageAsItWas) {
  sb.mkdirs("/tmp_work");
  // One setup serves the four failing calls below, as none of them may alter the image. This entry
  // was added last, so s.size + 1 reaches one byte past the end of the package.
  const Setup s = place("cpuphy", "/mnt/imagefs/evb_cpuphy.bin");
  CaptureStdout();
  // No image file is known for "kloader": the patch step fails.
  EXPECT_EQ(lum_fota_update_partition("kloader", kPackage, s.offset, s.size, 0, 0), -1);
  // An empty payload reads nothing.
  EXPECT_EQ(lum_fota_update_partition("cpuphy", kPackage, s.offset, 0, 0, 0), -1);
  // A patch that ends early cannot be applied.
  EXPECT_EQ(lum_fota_update_partition("cpuphy", kPackage, s.offset, s.size / 2, 0, 0), -1);
  // A payload past the end of the package.
  EXPECT_EQ(lum_fota_update_partition("cpuphy", kPackage, s.offset, s.size + 1, 0, 0), -1);
  // The capture spans the four calls, so the two searches show that each message appeared at least
  // once, not which call printed it.
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("lum_fota_applypatch error\n"), std::string::npos);
  EXPECT_NE(out.find("read patch len from delta file error!\n"), std::string::npos);
  EXPECT_EQ(sb.read("/mnt/imagefs/evb_cpuphy.bin"), s.old_image);
}

TEST_F(ImageUpdateTest, CopyFile) {
  CaptureStdout();
  sb.write("/cache/empty", "");
  ASSERT_EQ(copy_file("/cache/empty", "/cache/copy"), 0);
  EXPECT_TRUE(sb.exists("/cache/copy"));
  EXPECT_EQ(sb.read("/cache/copy"), "");

  // 30737 bytes, which is no multiple of 10240, so a copy done in pieces of that size has to
  // handle a short last one of 17 bytes.
  const std::string big = pseudo_random_bytes(10240 * 3 + 17, 9);
  sb.write("/cache/big", big);
  sb.write("/cache/copy", std::string(100000, 'z'));  // a longer destination is truncated
  ASSERT_EQ(copy_file("/cache/big", "/cache/copy"), 0);
  EXPECT_EQ(sb.read("/cache/copy"), big);

  // The source must be opened before the destination is created: a missing source gives errno 2
  // and, as checked at the end, no copy2 file.
  EXPECT_EQ(copy_file("/cache/missing", "/cache/copy2"), -1);
  EXPECT_EQ(copy_file(nullptr, "/cache/copy2"), -1);
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find(" Open /cache/missing errno=2"), std::string::npos);
  EXPECT_NE(out.find("NULL file name find. Abort.\n"), std::string::npos);
  EXPECT_FALSE(sb.exists("/cache/copy2"));
}

TEST_F(ImageUpdateTest, MtdSysfsSize) {
  const char* size_file = "/sys/devices/platform/spi-nand-dt/mtd/mtd6/size";
  // Parsing skips leading blanks and stops at the first character that is no digit, so "12abc"
  // gives 12. Text without digits gives 0, and so does 99999999999, which exceeds the int32_t
  // maximum of 2147483647 and must not wrap or be clamped.
  const struct {
    const char* content;
    int32_t size;
  } cases[] = {{"49676288\n", 49676288}, {" 131072", 131072}, {"12abc", 12}, {"", 0},
               {"abc", 0},               {"99999999999\n", 0}};
  CaptureStdout();
  // Has to run before the loop writes the size file. A caller cannot tell a missing file from
  // unusable content by the result, since both give 0.
  EXPECT_EQ(mtd_sysfs_size(6), 0);  // no file
  for (const auto& c : cases) {
    sb.write(size_file, c.content);
    EXPECT_EQ(mtd_sysfs_size(6), c.size) << '"' << c.content << '"';
  }
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("Open mtd6 size file fail. err:<No such file or directory>\n"), std::string::npos);
  // The blank line comes from the file content, which is printed with its own newline before the
  // message adds another.
  EXPECT_NE(out.find("Read mtd6 size is 49676288\n\nmtd6 size is 49676288\n"), std::string::npos);
}

}  // namespace

namespace {

// A patch of a few bytes may claim any new size: more than the entry's image
// size is refused before anything is built, the image stays.
TEST_F(ImageUpdateTest, APatchClaimingMoreThanItsImageSizeIsRefused) {
  const std::string old_image = pseudo_random_bytes(40000, 9);
  sb.write("/mnt/imagefs/evb_cpuphy.bin", old_image);
  // A header that claims two gigabytes less one byte, in a package of a few
  // hundred bytes.
  const std::string bomb = lumtest::make_patch({{0, 0x7FFFFFFF, 0}}, "", std::string(), 0x7FFFFFFF);
  PackageBuilder pb;
  // The limit of 41000 leaves room for the 40000-byte image to grow a little, yet is far below the
  // 2147483647 bytes claimed.
  const size_t i = pb.add_entry("cpuphy", bomb, 41000);
  sb.write(kPackage, pb.bytes());
  CaptureStdout();
  // Unlike the calls above, this one passes the image size as the fifth argument, which gives the
  // update a limit to hold the patch's claim against.
  EXPECT_EQ(lum_fota_update_partition("cpuphy", kPackage, pb.payload_offset(i), static_cast<uint32_t>(bomb.size()),
                                      41000, 0),
            -1);
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("the patch of cpuphy claims 2147483647 bytes, more than the image may hold, nothing written\n"),
            std::string::npos)
      << out;
  // Comparing inside EXPECT_TRUE keeps a failure from printing 40000 bytes of binary data.
  EXPECT_TRUE(sb.read("/mnt/imagefs/evb_cpuphy.bin") == old_image);
  EXPECT_FALSE(sb.exists("/cache/lum_fota/evb_cpuphy_new.bin"));
}

}  // namespace
