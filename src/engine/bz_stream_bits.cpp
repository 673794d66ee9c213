#include "bz_stream_bits.h"

#include <cerrno>
#include <unistd.h>

bool bz_pread_fully(int fd, unsigned char* dst, size_t n, int64_t at, size_t* got) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = pread(fd, dst + done, n - done, static_cast<off_t>(at + static_cast<int64_t>(done)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  *got = done;
  return true;
}

bool bz_bits_at(int fd, int64_t base, int64_t bit, uint64_t* magic, uint32_t* after) {
  unsigned char b[12] = {0};
  size_t got = 0;
  if (!bz_pread_fully(fd, b, sizeof b, base + bit / 8, &got)) return false;
  const int shift = static_cast<int>(bit % 8);
  if (got * 8 < static_cast<size_t>(shift) + 80) return false;
  uint64_t m = 0;
  uint64_t c = 0;
  for (int k = 0; k < 80; ++k) {
    const int at = shift + k;
    const uint64_t one = (b[at / 8] >> (7 - at % 8)) & 1u;
    if (k < 48) {
      m = m << 1 | one;
    } else {
      c = c << 1 | one;
    }
  }
  *magic = m;
  *after = static_cast<uint32_t>(c);
  return true;
}

int bz_stream_level(int fd, int64_t offset) {
  unsigned char head[4] = {0, 0, 0, 0};
  size_t got = 0;
  if (!bz_pread_fully(fd, head, sizeof head, offset, &got) || got != sizeof head) return 0;
  if (head[0] != 'B' || head[1] != 'Z' || head[2] != 'h' || head[3] < '1' || head[3] > '9') return 0;
  return head[3] - '0';
}
