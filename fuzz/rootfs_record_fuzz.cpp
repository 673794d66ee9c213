// Record list bytes in: the parser of the package's "rootfs" entry must not
// crash, read outside the payload or accept a list whose records do not fit,
// whatever the headers say. The first four bytes (little-endian) are the
// entry's record count, the rest is the payload; nothing is applied.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rootfs_record.h"

namespace {

// The writer's limit: names must fit its 128-byte work paths.
constexpr size_t kNameLimit = 128;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t count = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                   static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
  // A count far beyond what the bytes can hold only repeats the first refusal.
  if (count > 4096) count = 4096;
  // A buffer of exactly the payload's size, so that a read past it is caught.
  const std::vector<unsigned char> payload(data + 4, data + size);
  const auto payload_size = static_cast<uint32_t>(payload.size());
  std::string reason;
  if (!rootfs_records_fit(payload.data(), payload_size, count, kNameLimit, &reason)) {
    if (reason.empty()) __builtin_trap();  // a refusal always says why
    return 0;
  }
  uint64_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    rootfs_record r;
    rootfs_record_at(payload.data(), &at, &r);
    if (at > payload.size()) __builtin_trap();
    const size_t name_len = strnlen(r.head.name, sizeof r.head.name);
    if (name_len >= kNameLimit || r.head.name[0] != '/') __builtin_trap();
    if (file_op_carries_data(r.head.operate)) {
      // Touch the data: it must lie inside the payload.
      volatile unsigned char sum = 0;
      for (uint32_t k = 0; k < r.head.data_len; ++k) sum = static_cast<unsigned char>(sum + r.data[k]);
      (void)sum;
    }
    if (r.head.operate == FILE_OP_LINK && r.link_target.empty()) __builtin_trap();
  }
  return 0;
}
