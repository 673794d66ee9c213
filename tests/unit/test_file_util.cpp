#include <gtest/gtest.h>

#include <cstdio>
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

}  // namespace
