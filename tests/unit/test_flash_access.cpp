// MTD partition lookup and whole-partition copy on the simulated NAND.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "device.h"
#include "nand_model.h"
#include "flash_access.h"
#include "sandbox.h"

using lumtest::kMtdEraseSize;
using lumtest::pattern_bytes;
using lumtest::SandboxTest;

namespace {

// Console and log output of one call.
struct Captured {
  int rc = 0;
  std::string out;
  std::string err;
};

template <typename F>
Captured capture(F&& call) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Captured c;
  c.rc = call();
  c.out = testing::internal::GetCapturedStdout();
  c.err = testing::internal::GetCapturedStderr();
  return c;
}

// ---- lookup ------------------------------------------------------------------

class MtdFindTest : public SandboxTest {
 protected:
  void SetUp() override {
    // The kernel's header, an unquoted line that carries a listed name, an
    // empty line, and a name listed twice in different cases.
    sb.write("/proc/mtd",
             "dev:    size   erasesize  name\n"
             "mtd0: 00200000 00020000 \"uboot\"\n"
             "mtd7: 00020000 00020000 rootfs-mirror\n"
             "\n"
             "mtd4: 01800000 00020000 \"rootfs\"\n"
             "mtd12: 01800000 00020000 \"rootfs-mirror\"\n"
             "mtd13: 00020000 00020000 \"ROOTFS-mirror\"\n");
  }
};

TEST_F(MtdFindTest, NamesTurnIntoDevicePathsOrFailAsListed) {
  const struct {
    const char* name;
    int type;
    unsigned len;
    int rc;
    const char* path;  // the buffer after the call, as a C string
    const char* log;   // standard error (no run log is open)
  } cases[] = {
      {"rootfs-mirror", 0, 128, 0, "/dev/mtd12", ""},
      {"rootfs-mirror", 1, 128, 0, "/dev/mtdblock12", ""},
      {"rootfs-mirror", 2, 128, 0, "/dev/kftl12", ""},
      {"ROOTFS", 0, 128, 0, "/dev/mtd4", ""},
      {"UBoot", 0, 128, 0, "/dev/mtd0", ""},
      // The smallest buffers that hold the result.
      {"rootfs-mirror", 1, 16, 0, "/dev/mtdblock12", ""},
      {"uboot", 1, 15, 0, "/dev/mtdblock0", ""},
      {"no-such-part", 0, 128, -1, "XXXXXXXX", ""},
      {"no-such-part", 3, 128, -1, "XXXXXXXX", ""},
      // The header and the unquoted line are no partitions.
      {"name", 0, 128, -1, "XXXXXXXX", ""},
      {"rootfs-mirror ", 0, 128, -1, "XXXXXXXX", ""},
      {"rootfs-mirror", 0, 13, -1, "", "kiv_dua_mtd_find : o_mtd_path_len too small 1\n"},
      {"rootfs-mirror", 1, 15, -1, "/dev/mtdblock", "kiv_dua_mtd_find : o_mtd_path_len too small 3\n"},
      {"rootfs-mirror", 1, 14, -1, "/dev/mtdblock", "kiv_dua_mtd_find : o_mtd_path_len too small 3\n"},
      {"rootfs-mirror", 3, 128, -1, "", "kiv_dua_mtd_find : unknown device type 3"},
      {"rootfs-mirror", -1, 128, -1, "", "kiv_dua_mtd_find : unknown device type -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type) + " len " + std::to_string(c.len));
    char buf[128];
    std::memset(buf, 'X', sizeof buf);
    buf[8] = '\0';
    const Captured r = capture([&] { return kiv_dua_mtd_find(c.name, buf, c.type, c.len); });
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_STREQ(buf, c.path);
    EXPECT_EQ(r.err, c.log);
    EXPECT_EQ(r.out, c.rc == 0 ? "o_mtd_path = " + std::string(c.path) + "\n" : "");
    if (c.rc != 0 && c.path[0] != 'X' && c.len + 4 <= sizeof buf) {
      // Whatever the failure left, nothing was written past the length given.
      EXPECT_EQ(std::string(buf + c.len, 4), "XXXX");
    }
  }
}

// The size column, found as the lookup finds the name, and nothing printed:
// the mirror copy takes its count from here.
TEST_F(MtdFindTest, SizesComeFromTheSizeColumnOfTheFirstListedName) {
  const struct {
    const char* name;
    int64_t size;
  } cases[] = {
      {"rootfs", 0x1800000},
      {"UBOOT", 0x200000},
      // Listed twice in different cases: the first line decides.
      {"rootfs-mirror", 0x1800000},
      {"no-such-part", -1},
      {"name", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Captured r = capture([&] { return static_cast<int>(kiv_dua_mtd_size(c.name) == c.size); });
    EXPECT_EQ(r.rc, 1) << kiv_dua_mtd_size(c.name);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  // Sizes that the copy's count cannot carry, or no size at all.
  for (const char* line : {"mtd4: 80000000 00020000 \"rootfs\"\n", "mtd4: 00000000 00020000 \"rootfs\"\n",
                           "mtd4: \"rootfs\"\n", "mtd4: zz 00020000 \"rootfs\"\n"}) {
    SCOPED_TRACE(line);
    sb.write("/proc/mtd", std::string("dev:    size   erasesize  name\n") + line);
    EXPECT_EQ(kiv_dua_mtd_size("rootfs"), -1);
  }
  ASSERT_EQ(device_unlink("/proc/mtd"), 0);
  EXPECT_EQ(kiv_dua_mtd_size("rootfs"), -1);
}

TEST_F(MtdFindTest, UnreadableTableOrEmptyBufferIsAnOpenError) {
  char buf[128] = "";
  Captured r = capture([&] { return kiv_dua_mtd_find("rootfs", buf, 0, 0); });
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err.rfind("kiv_dua_mtd_find : open file error:", 0), 0u) << r.err;

  ASSERT_EQ(device_unlink("/proc/mtd"), 0);
  r = capture([&] { return kiv_dua_mtd_find("rootfs", buf, 0, sizeof buf); });
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, "kiv_dua_mtd_find : open file error:No such file or directory\n");
}

TEST_F(MtdFindTest, LinesLongerThanTheLineBufferAreReadInPieces) {
  // The over-long first line is read as three pieces: none of them has a
  // whole quoted name, so the name inside it is not found, and the table
  // goes on being read after it.
  const std::string long_name(100, 'a');
  sb.write("/proc/mtd", "dev:    size   erasesize  name\n"
                        "mtd1: 00020000 00020000 \"" + long_name + "\"\n"
                        "mtd2: 00020000 00020000 \"after\"\n");
  char buf[128];
  EXPECT_EQ(capture([&] { return kiv_dua_mtd_find(long_name.c_str(), buf, 0, sizeof buf); }).rc, -1);
  EXPECT_EQ(capture([&] { return kiv_dua_mtd_find("after", buf, 0, sizeof buf); }).rc, 0);
  EXPECT_STREQ(buf, "/dev/mtd2");
}

// ---- copy --------------------------------------------------------------------

constexpr uint32_t kChunk = 0x20000;
constexpr uint32_t kMiB = 0x100000;
constexpr int kRootfsCopy = 0x1400000;

// Flash that was never erased: a write over it without an erase shows up as
// the AND of old and new, which no copied pattern survives.
const char kStale = '\x5A';

class CopyPartitionTest : public SandboxTest {
 protected:
  void SetUp() override {
    uboot_ = pattern_bytes(kMiB, 1);
    rootfs_ = pattern_bytes(21 * kMiB, 2);
    sb.add_partitions({{"uboot", kMiB, uboot_},
                       {"uboot-mirr", kMiB, std::string(kMiB, kStale)},
                       {"rootfs", 21 * kMiB, rootfs_},
                       {"rootfs-mirror", 22 * kMiB, std::string(22 * kMiB, kStale)}});
  }
  std::string flash(const char* name) const { return sb.read(sb.mtd_device(name)); }

  std::string uboot_;
  std::string rootfs_;
};

TEST_F(CopyPartitionTest, TwentyMiBOfALargerPartitionAreCopiedAndTheRestErased) {
  const Captured r = capture([] { return copy_partition_data("rootfs", "rootfs-mirror", kRootfsCopy); });
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out,
            "start to copy partition rootfs to partition rootfs-mirror, total data size:20971520...\n"
            "o_mtd_path = /dev/mtd2\n"
            "o_mtd_path = /dev/mtd3\n"
            "copy_partition_data the partition rootfs match the mtd device /dev/mtd2\n"
            "copy_partition_data the partition rootfs-mirror match the mtd device /dev/mtd3\n"
            "erase device /dev/mtd3 successfully.\n"
            "write len:20480 kb\n"
            "back partition rootfs to partition rootfs-mirror successfully.\n");
  const std::string mirror = flash("rootfs-mirror");
  ASSERT_EQ(mirror.size(), 22u * kMiB);
  EXPECT_TRUE(mirror.compare(0, kRootfsCopy, rootfs_, 0, kRootfsCopy) == 0);
  EXPECT_EQ(mirror.substr(kRootfsCopy), std::string(2 * kMiB, '\xFF'));
  EXPECT_EQ(flash("rootfs"), rootfs_);
}

TEST_F(CopyPartitionTest, CountsAreCopiedInWholeChunksPaddedWithErasedFlash) {
  const struct {
    int count;
    const char* kb_line;
  } cases[] = {
      {static_cast<int>(kChunk) + 1000, "write len:128 kb\n"},  // between one and two chunks
      {2047, "write len:1 kb\n"},
      {1, "write len:0 kb\n"},  // the whole destination is still erased
      {static_cast<int>(kMiB), "write len:1024 kb\n"},  // the whole partition
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    // Each case starts from flash that was never erased.
    sb.write(sb.mtd_device("uboot-mirr"), std::string(kMiB, kStale));
    const Captured r = capture([&] { return copy_partition_data("uboot", "uboot-mirr", c.count); });
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.out.find(c.kb_line), std::string::npos) << r.out;
    const std::string mirr = flash("uboot-mirr");
    ASSERT_EQ(mirr.size(), kMiB);
    EXPECT_TRUE(mirr.compare(0, c.count, uboot_, 0, c.count) == 0);
    EXPECT_EQ(mirr.substr(c.count), std::string(kMiB - c.count, '\xFF'));
  }
}

// A block that no longer erases is marked bad and its share moves to the next
// good block, as long as the good blocks left can hold the data; when they
// cannot, the copy fails at that erase.
TEST_F(CopyPartitionTest, AFailingEraseMarksTheBlockBadAndMovesOnWhileRoomRemains) {
  const std::string mirr_dev = sb.host(sb.mtd_device("uboot-mirr"));
  const struct {
    int count;
    int rc;
    const char* last_lines;
  } cases[] = {
      {static_cast<int>(3 * kChunk), 0,
       "erase device /dev/mtd1 block at 0x40000 failed <err Input/output error>, marked bad\n"
       "erase device /dev/mtd1 successfully.\n"
       "write len:384 kb\n"
       "back partition uboot to partition uboot-mirr successfully.\n"},
      // The whole partition: seven good blocks cannot hold eight blocks of data.
      {static_cast<int>(kMiB), -1,
       "erase device /dev/mtd1 block at 0x40000 failed <err Input/output error>, marked bad\n"
       "erase device /dev/mtd1 failed <err Input/output error>\n"
       "backup partition uboot to partition uboot-mirr failed.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    sb.write(sb.mtd_device("uboot-mirr"), std::string(kMiB, kStale));
    sb.write(sb.mtd_device("uboot-mirr") + ".nand", "");
    nand_model_fail_erase_at(3);
    const Captured r = capture([&] { return copy_partition_data("uboot", "uboot-mirr", c.count); });
    EXPECT_EQ(r.rc, c.rc);
    const std::string tail = c.last_lines;
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    EXPECT_TRUE(nand_block_bad(mirr_dev, 2));
    const std::string mirr = flash("uboot-mirr");
    EXPECT_EQ(mirr.substr(0, 2 * kChunk), c.rc == 0 ? uboot_.substr(0, 2 * kChunk) : std::string(2 * kChunk, '\xFF'));
    if (c.rc == 0) {
      EXPECT_TRUE(mirr.substr(2 * kChunk, kChunk) == std::string(kChunk, kStale)) << "the bad block is left alone";
      EXPECT_TRUE(mirr.substr(3 * kChunk, kChunk) == uboot_.substr(2 * kChunk, kChunk));
      EXPECT_TRUE(mirr.substr(4 * kChunk) == std::string(kMiB - 4 * kChunk, '\xFF'));
    }
    EXPECT_EQ(flash("uboot"), uboot_);
  }
}

// Bad blocks are skipped as nandwrite and U-Boot skip them, in the source and
// the destination alike, so that a mirror copy and its copy back round-trip;
// data the good blocks cannot hold is refused before anything is erased.
TEST_F(CopyPartitionTest, BadBlocksAreSkippedBothWaysAndTooFewGoodBlocksTouchNothing) {
  const std::string image = pattern_bytes(5 * kChunk + 100, 7);
  std::string uboot = image + std::string(kMiB - image.size(), '\xFF');
  // nandwrite put the image over the good blocks of uboot: block 1 is bad.
  std::string raw = uboot.substr(0, kChunk) + std::string(kChunk, '\0') + uboot.substr(kChunk, kMiB - 2 * kChunk);
  sb.write(sb.mtd_device("uboot"), raw);
  sb.write(sb.mtd_device("uboot") + ".faults", "bad 1\n");
  sb.write(sb.mtd_device("uboot-mirr") + ".faults", "bad 0\nbad 3\n");

  Captured r = capture([] { return copy_partition_data("uboot", "uboot-mirr", kMiB); });
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("skip bad block at 0x0 of device /dev/mtd1\nskip bad block at 0x60000 of device /dev/mtd1\n"),
            std::string::npos)
      << r.out;
  const std::string mirr = flash("uboot-mirr");
  EXPECT_TRUE(mirr.substr(0, kChunk) == std::string(kChunk, kStale)) << "a bad block is not written";
  EXPECT_TRUE(mirr.substr(kChunk, 2 * kChunk) == image.substr(0, 2 * kChunk));
  EXPECT_TRUE(mirr.substr(3 * kChunk, kChunk) == std::string(kChunk, kStale));
  EXPECT_TRUE(mirr.substr(4 * kChunk, 3 * kChunk + 100) == image.substr(2 * kChunk));
  EXPECT_TRUE(mirr.substr(7 * kChunk + 100) == std::string(kChunk - 100, '\xFF'));

  // And back: uboot reads as before, its bad block untouched.
  sb.write(sb.mtd_device("uboot"), std::string(kMiB, kStale));
  r = capture([] { return copy_partition_data("uboot-mirr", "uboot", kMiB); });
  ASSERT_EQ(r.rc, 0) << r.out;
  const std::string back = flash("uboot");
  EXPECT_TRUE(back.substr(0, kChunk) == uboot.substr(0, kChunk));
  EXPECT_TRUE(back.substr(kChunk, kChunk) == std::string(kChunk, kStale));
  EXPECT_TRUE(back.substr(2 * kChunk) == uboot.substr(kChunk, kMiB - 2 * kChunk));

  // Six blocks of data, five good blocks: refused, nothing erased.
  const std::string six = pattern_bytes(6 * kChunk, 8);
  sb.write(sb.mtd_device("rootfs"), six + std::string(21 * kMiB - six.size(), '\xFF'));
  sb.write(sb.mtd_device("uboot-mirr") + ".faults", "bad 0\nbad 3\nbad 6\n");
  const std::string before = flash("uboot-mirr");
  r = capture([] { return copy_partition_data("rootfs", "uboot-mirr", kMiB); });
  EXPECT_EQ(r.rc, -1);
  EXPECT_NE(r.out.find("copy_partition_data device /dev/mtd1 has 5 good blocks of 131072 bytes, too few for 786432 "
                       "bytes: nothing erased\nbackup partition rootfs to partition uboot-mirr failed.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("erase device"), std::string::npos);
  EXPECT_TRUE(flash("uboot-mirr") == before);
}

// A write that fails fails the copy (the way back is the source, untouched).
TEST_F(CopyPartitionTest, AFailingWriteFailsTheCopy) {
  sb.write(sb.mtd_device("uboot-mirr") + ".faults", "write-fails 1 0\n");
  const Captured r = capture([] { return copy_partition_data("uboot", "uboot-mirr", kMiB); });
  EXPECT_EQ(r.rc, -1);
  const std::string tail =
      "copy_partition_data write device /dev/mtd1 error <err Input/output error>\n"
      "backup partition uboot to partition uboot-mirr failed.\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
  EXPECT_EQ(flash("uboot"), uboot_);
}

TEST_F(CopyPartitionTest, RefusedCopiesLeaveTheDestinationUntouched) {
  const struct {
    const char* src;
    const char* dst;
    int count;
    int rc;
    const char* out;  // the whole console output, or its last line when ends_with
    bool ends_with;
  } cases[] = {
      {"uboot", "uboot-mirr", 0, -1, "copy_partition_data invalid paramter\n", false},
      // The backup record's size of an unmeasured partition.
      {"uboot", "uboot-mirr", -1, -1, "copy_partition_data invalid paramter\n", false},
      {"uboot", "uboot-mirr", INT32_MIN, -1, "copy_partition_data invalid paramter\n", false},
      {"", "uboot-mirr", 100, -1, "copy_partition_data invalid paramter\n", false},
      {"uboot", "", 100, -1, "copy_partition_data invalid paramter\n", false},
      {nullptr, "uboot-mirr", 100, -1, "copy_partition_data invalid paramter\n", false},
      {"uboot", nullptr, 100, -1, "copy_partition_data invalid paramter\n", false},
      {"uboot", "no-such-part", 100, -1,
       "start to copy partition uboot to partition no-such-part, total data size:100...\n"
       "o_mtd_path = /dev/mtd0\n"
       "get mtd device by partition name failed\n",
       false},
      {"no-such-src", "no-such-dst", 100, -2,
       "start to copy partition no-such-src to partition no-such-dst, total data size:100...\n"
       "get mtd device by partition name failed\n",
       false},
      // Larger than the source.
      {"uboot", "rootfs-mirror", static_cast<int>(kMiB) + 1, -1,
       "copy_partition_data write size:1048577 is larger than a partition, uboot size:1048576, rootfs-mirror "
       "size:23068672\n"
       "backup partition uboot to partition rootfs-mirror failed.\n",
       true},
      // Larger than the destination.
      {"rootfs", "uboot-mirr", static_cast<int>(2 * kMiB), -1,
       "copy_partition_data write size:2097152 is larger than a partition, rootfs size:22020096, uboot-mirr "
       "size:1048576\n"
       "backup partition rootfs to partition uboot-mirr failed.\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.src ? c.src : "(null)") + " -> " + (c.dst ? c.dst : "(null)") + " " +
                 std::to_string(c.count));
    const Captured r = capture([&] { return copy_partition_data(c.src, c.dst, c.count); });
    EXPECT_EQ(r.rc, c.rc);
    const std::string want = c.out;
    if (c.ends_with) {
      ASSERT_GE(r.out.size(), want.size()) << r.out;
      EXPECT_EQ(r.out.substr(r.out.size() - want.size()), want);
      EXPECT_EQ(r.out.find("erase device"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, want);
    }
    EXPECT_EQ(flash("uboot-mirr"), std::string(kMiB, kStale));
    if (c.dst != nullptr && std::strcmp(c.dst, "rootfs-mirror") == 0) {
      EXPECT_EQ(flash("rootfs-mirror"), std::string(22 * kMiB, kStale));
    }
  }
}

TEST_F(CopyPartitionTest, UnopenableSourceDeviceLeavesTheDestinationUntouched) {
  ASSERT_EQ(device_unlink(sb.mtd_device("uboot").c_str()), 0);
  const Captured r = capture([] { return copy_partition_data("uboot", "uboot-mirr", kMiB); });
  EXPECT_EQ(r.rc, -1);
  EXPECT_NE(r.out.find("open device /dev/mtd0 failed <err No such file or directory>\n"
                       "backup partition uboot to partition uboot-mirr failed.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(flash("uboot-mirr"), std::string(kMiB, kStale));
}

}  // namespace
