/*
 * Builds payload bytes in memory: file records with a fixed little-endian header, and gzip members
 * made in a single zlib call.
 */
#include "payloads.h"

#include <cstring>
#include <stdexcept>
#include <zlib.h>

namespace lumtest {

namespace {
void put_le32(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
}  // namespace

std::string file_record(const FileRecord& r) {
  std::string h(kFileHeadSize, '\0');
  std::memcpy(&h[0], r.name.data(), r.name.size() < 256 ? r.name.size() : 256);
  // A negative data_len selects the real length; 0 or more is written as given, while the data
  // appended stays the same.
  put_le32(&h, 256, r.data_len >= 0 ? static_cast<uint32_t>(r.data_len) : static_cast<uint32_t>(r.data.size()));
  put_le32(&h, 264, r.old_size);
  put_le32(&h, 268, r.operate);
  put_le32(&h, 272, r.old_check);
  put_le32(&h, 276, r.new_check);
  std::memcpy(&h[280], r.permission.data(), r.permission.size() < 8 ? r.permission.size() : 8);
  return h + r.data;
}

// "abc" sums to 97 + 98 + 99 = 294, so the result is 0xFFFFFEDA.
uint32_t content_checksum(const std::string& bytes) {
  uint32_t sum = 0;
  for (unsigned char c : bytes) sum += c;
  return 0u - sum;
}

std::string gzip_bytes(const std::string& data) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  // Window bits 15 plus 16 make zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound needs the initialised stream. Its bound lets one Z_FINISH call complete;
  // total_out then trims the buffer.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace lumtest
