#include "checksum.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "device.h"
#include "file_util.h"
#include "kiv_file_package.h"

namespace {

struct malloc_buffer {
  explicit malloc_buffer(size_t n) : p(static_cast<unsigned char*>(std::malloc(n))) {}
  ~malloc_buffer() { std::free(p); }
  malloc_buffer(const malloc_buffer&) = delete;
  malloc_buffer& operator=(const malloc_buffer&) = delete;
  unsigned char* p;
};

}  // namespace

// x86-64 machines get a second copy of the summing loop compiled for AVX2,
// picked at load time, which doubles the vector width. Not under
// ThreadSanitizer: the load-time pick runs before its runtime is up.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define LUM_SUM_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define LUM_SUM_CLONES
#endif

namespace {

// The 32-bit sum of |n| bytes. Bytes are added into 64 sixteen-bit lanes, 256
// rows at a time (256 * 255 cannot overflow a lane), with fixed trip counts and
// no dependence between lanes, so the compiler turns the rows into vector
// additions; the lanes are folded into the sum once per 16 KiB.
LUM_SUM_CLONES uint32_t summed_bytes(const unsigned char* p, size_t n) {
  constexpr size_t kLanes = 64;
  constexpr size_t kRows = 256;
  constexpr size_t kBlock = kLanes * kRows;
  uint32_t sum = 0;
  while (n >= kBlock) {
    uint16_t lane[kLanes] = {};
    for (size_t r = 0; r < kRows; ++r) {
      for (size_t k = 0; k < kLanes; ++k) lane[k] = static_cast<uint16_t>(lane[k] + p[r * kLanes + k]);
    }
    for (size_t k = 0; k < kLanes; ++k) sum += lane[k];
    p += kBlock;
    n -= kBlock;
  }
  for (size_t i = 0; i < n; ++i) sum += p[i];
  return sum;
}

}  // namespace

// The clones stay inside this file: clang 14 names the dispatcher of a
// function with clones differently from its plain name, so a caller in another
// file (package_verify) would not link against it.
uint32_t byte_sum(const unsigned char* p, size_t n) { return summed_bytes(p, n); }

uint32_t buffer_checksum(const void* i_buf, size_t i_len) {
  if (i_len == 0) return 0;
  return 0u - byte_sum(static_cast<const unsigned char*>(i_buf), i_len);
}

// One open, the size from the end offset and the bytes read in place: the
// file-level update sums two files for every record it applies, where a stdio
// stream would add a status query and three seeks to each.
int file_checksum(const char* i_path, uint32_t* o_checksum) {
  lum_assert(o_checksum);
  const int fd = i_path != nullptr ? device_open(i_path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    std::printf("fopen %s error\n", i_path != nullptr ? i_path : "(null)");
    return -1;
  }
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end == 0) {
    std::printf("file size = 0, check sum = 0\n");
    *o_checksum = 0;
    device_close(fd);
    return 0;
  }
  // A file that cannot be measured cannot be read whole either.
  if (end < 0 || end > INT32_MAX) {
    std::printf("fread %s error??\n", i_path);
    device_close(fd);
    return -1;
  }
  const size_t len = static_cast<size_t>(end);
  malloc_buffer buf(len);
  if (buf.p == nullptr) {
    std::printf("malloc %s buffer error\n", i_path);
    device_close(fd);
    return -1;
  }
  const ssize_t got = read_at(fd, buf.p, len, 0);
  device_close(fd);
  if (got != static_cast<ssize_t>(len)) {
    std::printf("fread %s error??\n", i_path);
    return -1;
  }
  *o_checksum = buffer_checksum(buf.p, len);
  return 0;
}
