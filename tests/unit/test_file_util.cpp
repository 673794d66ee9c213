#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "device.h"
#include "file_util.h"
#include "sandbox.h"

using lumtest::SandboxTest;

namespace {

class FileUtilTest : public SandboxTest {};

// Lengths around the 32-bit limits, as sparse files: a length that does not fit
// int32_t is refused on every machine, never cut to its low bits (where long
// is 32 bits a plain ftell would fail or wrap there).
TEST_F(FileUtilTest, SizesPastTwoGibibytesAreRefusedNotWrapped) {
  const struct {
    long long length;
    int32_t size;
  } cases[] = {
      {0, 0},
      {0x7FFFFFFFLL, 0x7FFFFFFF},
      {0x80000000LL, -1},
      {0xFFFFFFFFLL, -1},
      {0x100000000LL + 7, -1},  // 7 in its low 32 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    sb.write("/cache/lum_fota/delta.package", "");
    ASSERT_EQ(::truncate(sb.host("/cache/lum_fota/delta.package").c_str(), c.length), 0);
    EXPECT_EQ(path_size("/cache/lum_fota/delta.package"), c.size);

    FILE* f = device_fopen("/cache/lum_fota/delta.package", "rb");
    ASSERT_NE(f, nullptr);
    // The position is kept, also one past 2 GiB.
    const off_t here = c.length > 0x80000001LL ? 0x80000001LL : 0;
    ASSERT_EQ(fseeko(f, here, SEEK_SET), 0);
    EXPECT_EQ(stream_size(f), c.size);
    EXPECT_EQ(ftello(f), here);
    std::fclose(f);
  }
}

// Positioned reads and writes leave the descriptor's own offset alone, a read
// past the end gives what is there, and a write that cannot be made fails with
// the call's error.
TEST_F(FileUtilTest, PositionedReadsAndWritesKeepTheOffset) {
  sb.write("/data/f", "abcdef");
  const int fd = ::open(sb.host("/data/f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 1, SEEK_SET), 1);
  EXPECT_TRUE(write_at(fd, "XY", 2, 3));
  EXPECT_TRUE(write_at(fd, "!", 1, 8));  // past the end: a hole before it
  char buf[16] = {};
  EXPECT_EQ(read_at(fd, buf, sizeof buf, 2), 7);
  EXPECT_EQ(std::string(buf, 7), std::string("cXYf\0\0!", 7));
  EXPECT_EQ(read_at(fd, buf, 4, 9), 0);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 1);
  ::close(fd);
  const int ro = ::open(sb.host("/data/f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  errno = 0;
  EXPECT_FALSE(write_at(ro, "Z", 1, 0));
  EXPECT_EQ(errno, EBADF);
  ::close(ro);
  EXPECT_EQ(sb.read("/data/f"), std::string("abcXYf\0\0!", 9));
}

}  // namespace

namespace {

// A full file system: the temporary file of a replacement can be created but
// no byte reaches it (its name is a /dev/full node, which fails every write
// with ENOSPC; a link to the host one would be followed inside the root). The state file gets the same bytes in place.
TEST_F(FileUtilTest, AFullFileSystemGetsTheBytesInPlace) {
  const struct {
    const char* path;
    std::string before;
    std::string after;
  } cases[] = {
      {"/mnt/imagefs/fotaflag", std::string("FOTA-RECOVERY") + std::string(19, '\0'),
       std::string(31, '\xFF') + std::string(1, '\0')},
      {"/cache/lum_fota/update_status", "0", "3"},
      {"/cache/lum_fota/update_status", "-1", "2"},  // shorter: cut to the new length
      {"/cache/lum_fota/rootfs-info", "backup rootfs\n", "recovery rootfs\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    sb.write(c.path, c.before);
    const std::string tmp = sb.host(std::string(c.path) + ".tmp");
    ASSERT_EQ(::mknod(tmp.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    EXPECT_EQ(replace_file(c.path, c.after.data(), c.after.size()), REPLACE_OK);
    EXPECT_EQ(sb.read(c.path), c.after);
    EXPECT_FALSE(sb.exists(std::string(c.path) + ".tmp"));
    std::remove(tmp.c_str());
  }
  // Nothing is created in place: a missing file stays missing.
  const std::string tmp = sb.host("/cache/lum_fota/backup_info.tmp");
  ASSERT_EQ(::mknod(tmp.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
  EXPECT_EQ(replace_file("/cache/lum_fota/backup_info", "x", 1), REPLACE_WRITE_FAILED);
  EXPECT_FALSE(sb.exists("/cache/lum_fota/backup_info"));
}

}  // namespace
