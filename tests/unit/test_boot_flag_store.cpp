/*
 * Checks how single flags are stored in and read from a named store through lum_set_flag_to_flash
 * and lum_get_flag_from_flash. The name "fotaflag" leads to a plain file in the sandbox, while
 * other names are looked up in sysfs and lead to a block device. Each test starts from a 36-byte
 * record, shorter than the offsets used, so a read fails until a write has extended the file.
 * Printed messages are compared too, which also shows how far a call got before it failed.
 */
#include <gtest/gtest.h>

#include "flash_access.h"
#include "sandbox.h"

using lumtest::SandboxTest;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

const char* kStore = "/cache/lum_fota/updateflag";

class BootFlagStoreTest : public SandboxTest {
 protected:
  void SetUp() override { sb.write(kStore, std::string(36, '\0')); }
};

TEST_F(BootFlagStoreTest, BootFlagByteExtendsAFreshRecord) {
  const unsigned char normal = NORMAL_SYSTEM;
  CaptureStdout();
  ASSERT_EQ(lum_set_flag_to_flash("fotaflag", BOOT_FLAG_OFFSET, &normal, 1), 0);
  EXPECT_EQ(GetCapturedStdout(),
            "mtd_path:/cache/lum_fota/updateflag\nlum_set_flag_to_flash : set 0x0 to fotaflag success\n");
  // The flag sits at offset 68, so one byte makes the file 69 long and the gap from 36 to 67 reads
  // as zeros.
  EXPECT_EQ(sb.read(kStore), std::string(69, '\0'));

  const unsigned char backup = BACKUP_SYSTEM;
  ASSERT_EQ(lum_set_flag_to_flash("fotaflag", BOOT_FLAG_OFFSET, &backup, 1), 0);
  unsigned char got = 0xFF;
  ASSERT_EQ(lum_get_flag_from_flash("fotaflag", BOOT_FLAG_OFFSET, &got, 1), 0);
  EXPECT_EQ(got, BACKUP_SYSTEM);
  // The second write replaced the byte in place.
  EXPECT_EQ(sb.size(kStore), 69);
}

TEST_F(BootFlagStoreTest, ReadingTheByteOfAFreshRecordFailsAndKeepsThePreset) {
  unsigned char got = 0xFF;
  CaptureStdout();
  EXPECT_EQ(lum_get_flag_from_flash("fotaflag", BOOT_FLAG_OFFSET, &got, 1), -1);
  EXPECT_EQ(GetCapturedStdout(), "mtd_path:/cache/lum_fota/updateflag\nlum_get_flag_from_flash : read  error\n");
  // A caller can therefore preset a default and still have it after a failed read.
  EXPECT_EQ(got, 0xFF);
}

TEST_F(BootFlagStoreTest, BootLoaderNameIsStoredWithoutTerminator) {
  const unsigned char* name = reinterpret_cast<const unsigned char*>("uboot");
  CaptureStdout();
  ASSERT_EQ(lum_set_flag_to_flash("fotaflag", BOOT_LOADER_NAME_OFFSET, name, 5), 0);
  // The message shows just the first byte written: 0x75 is 'u'.
  EXPECT_NE(GetCapturedStdout().find("lum_set_flag_to_flash : set 0x75 to fotaflag success\n"), std::string::npos);
  const std::string rec = sb.read(kStore);
  // The name starts at 160, which is 36 old bytes plus 124 of zero fill, and its 5 characters end
  // the file at 165.
  ASSERT_EQ(rec.size(), 165u);
  EXPECT_EQ(rec.substr(36), std::string(124, '\0') + "uboot");
}

TEST_F(BootFlagStoreTest, ParametersOutsideTheLimitsTouchNothing) {
  const unsigned char data[40] = {1};
  // Each row breaks one limit and keeps the other values valid: lengths 0 and 33, offsets 0 and
  // 0x100000, a null buffer, a null name. data has 40 bytes, so length 33 is refused by the limit
  // and not for lack of input.
  const struct {
    const char* name;
    unsigned offset;
    const unsigned char* buf;
    unsigned len;
  } cases[] = {
      {"fotaflag", 68, data, 0},       {"fotaflag", 68, data, 33},     {"fotaflag", 0, data, 1},
      {"fotaflag", 0x100000, data, 1}, {"fotaflag", 68, nullptr, 1},   {nullptr, 68, data, 1},
  };
  for (const auto& c : cases) {
    CaptureStdout();
    EXPECT_EQ(lum_set_flag_to_flash(c.name, c.offset, c.buf, c.len), -1);
    // The full output is compared: with no mtd_path line, the call was refused before a store was
    // chosen.
    EXPECT_EQ(GetCapturedStdout(), "lum_set_flag_to_flash : parma error\n");
    unsigned char out[40];
    CaptureStdout();
    EXPECT_EQ(lum_get_flag_from_flash(c.name, c.offset, c.buf != nullptr ? out : nullptr, c.len), -1);
    EXPECT_EQ(GetCapturedStdout(), "lum_get_flag_from_flash : parma error\n");
  }
  EXPECT_EQ(sb.read(kStore), std::string(36, '\0'));
}

TEST_F(BootFlagStoreTest, WritesNeedAnExistingStore) {
  ASSERT_EQ(::unlink(sb.host(kStore).c_str()), 0);
  const unsigned char one = RECOVERY_SYSTEM;
  CaptureStdout();
  EXPECT_EQ(lum_set_flag_to_flash("fotaflag", BOOT_FLAG_OFFSET, &one, 1), -1);
  EXPECT_NE(GetCapturedStdout().find("lum_set_flag_to_flash : open  error\n"), std::string::npos);
  // The failed write must not create the store either.
  EXPECT_FALSE(sb.exists(kStore));
}

TEST_F(BootFlagStoreTest, OtherStoresAreBlockDevicesFoundThroughSysfs) {
  // A decoy listed under another name, so the lookup has to compare names and not take the first
  // device. The trailing newline in these files must not spoil the match.
  sb.write("/sys/class/block/mmcblk0p1/device/name", "misc\n");
  sb.write("/sys/class/block/mmcblk0p2/device/name", "fotaflag2\n");
  sb.write("/dev/mmcblk0p2", std::string(128, '\0'));
  char dev[BLOCK_DEVICE_NAME_LEN];
  CaptureStdout();
  ASSERT_EQ(find_block_device(dev, "fotaflag2"), 0);
  // The result is the bare device name, without "/dev/".
  EXPECT_STREQ(dev, "mmcblk0p2");
  const unsigned char b = 7;
  // Offset 100 lies within the 128 bytes of the device file, so nothing has to grow here.
  ASSERT_EQ(lum_set_flag_to_flash("fotaflag2", 100, &b, 1), 0);
  EXPECT_EQ(sb.read("/dev/mmcblk0p2")[100], 7);

  // Nobody carries this name: no device file is opened.
  EXPECT_EQ(lum_set_flag_to_flash("nosuchstore", 100, &b, 1), -1);
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("find mmcblk0p2 by fotaflag2\n"), std::string::npos);
  EXPECT_NE(out.find("mtd_path:/dev/mmcblk0p2\n"), std::string::npos);
  EXPECT_NE(out.find("lum_set_flag_to_flash : find device nosuchstore error\n"), std::string::npos);
}

}  // namespace
