// An entry's payload read whole out of the package, in one owning buffer.
#ifndef LUM_FOTA_PAYLOAD_H
#define LUM_FOTA_PAYLOAD_H

#include <cstddef>
#include <cstdint>
#include <memory>

struct payload_buffer {
  std::unique_ptr<unsigned char[]> bytes;  // |size| bytes and one spare
  size_t size = 0;                         // bytes read
  int descriptor = -1;                     // the package's descriptor while it was read (for log lines)
};

enum payload_result {
  PAYLOAD_READ,         // all of it
  PAYLOAD_OPEN_FAILED,  // the package cannot be opened; errno tells why
  PAYLOAD_SEEK_FAILED,  // the offset cannot be reached
  PAYLOAD_NO_MEMORY,    // no buffer for it
  PAYLOAD_SHORT,        // the package ended (or a read failed) first; |size| bytes are there
};

// Reads the |i_size| bytes at |i_offset| of the package at device path
// |i_package_path| into |o_payload|. The package is closed again before this
// returns.
[[nodiscard]] payload_result read_payload(const char* i_package_path, uint32_t i_offset, uint32_t i_size,
                                          payload_buffer* o_payload);

#endif
