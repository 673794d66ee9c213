/*
 * Extracts bit fields at any alignment and the header digit from a bzip2 stream, and brings a
 * plain reader level by repeating logged reads into a throwaway buffer.
 */
#include "bz_stream_bits.h"

#include <cstdlib>

#include "file_util.h"

bool bz_bits_at(int fd, int64_t base, int64_t bit, uint64_t* magic, uint32_t* after) {
  unsigned char b[12] = {0};
  const ssize_t got = read_at(fd, b, sizeof b, base + bit / 8);
  const int shift = static_cast<int>(bit % 8);
  // Bit 13 gives byte 1 and shift 5, so 85 bits, or 11 bytes, must be present; the largest shift,
  // 7, needs 87.
  if (got < 0 || static_cast<size_t>(got) * 8 < static_cast<size_t>(shift) + 80) return false;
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
  if (read_at(fd, head, sizeof head, offset) != static_cast<ssize_t>(sizeof head)) return 0;
  if (head[0] != 'B' || head[1] != 'Z' || head[2] != 'h' || head[3] < '1' || head[3] > '9') return 0;
  return head[3] - '0';
}

bool bz_replay_reads(bz_plain_read plain, void* ctx, std::vector<uint32_t>* log) {
  // Leaving early avoids malloc(0), whose permitted null result would count as failure.
  if (log->empty()) return true;
  uint32_t most = 0;
  for (const uint32_t n : *log) most = n > most ? n : most;
  unsigned char* scratch = static_cast<unsigned char*>(std::malloc(most));
  bool ok = scratch != nullptr;
  for (size_t i = 0; ok && i < log->size(); ++i) ok = plain(ctx, scratch, (*log)[i]);
  std::free(scratch);
  // The swap releases the log's memory, which clear() would keep, and runs after a failed replay
  // too.
  std::vector<uint32_t>().swap(*log);
  return ok;
}
