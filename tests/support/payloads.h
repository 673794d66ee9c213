// Payloads of package entries for tests: file-level update records of a rootfs
// entry, and gzip whole images.
#ifndef LUM_TEST_PAYLOADS_H
#define LUM_TEST_PAYLOADS_H

#include <cstdint>
#include <string>

namespace lumtest {

constexpr size_t kFileHeadSize = 288;

// One file-level record: the 288-byte header and its data. |data_len| is the
// length of |data| unless given.
struct FileRecord {
  std::string name;
  uint32_t operate = 0;
  std::string data;
  uint32_t old_size = 0;
  uint32_t old_check = 0;
  uint32_t new_check = 0;
  std::string permission = "644";
  int64_t data_len = -1;  // the field as written; -1: data.size()
};

std::string file_record(const FileRecord& r);

// The byte-sum checksum of file contents (negated sum of the bytes).
uint32_t content_checksum(const std::string& bytes);

// A gzip member holding |data| (zlib, best compression).
std::string gzip_bytes(const std::string& data);

}  // namespace lumtest

#endif
