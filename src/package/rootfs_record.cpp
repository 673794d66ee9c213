/*
 * Checks a whole list of records, then hands them out one at a time. rootfs_records_fit and
 * rootfs_record_at advance alike, past the header and then past the data if the operation carries
 * any, which is why the second can copy without bounds checks. Call it only on a payload that
 * passed the first, starting at offset 0 and at most |count| times.
 */
#include "rootfs_record.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The target of a link record: the bytes of |name| after the name's
// terminator, up to a terminator of their own inside the field. false when
// there is no such terminated, non-empty text.
bool link_target_of(const file_head& h, std::string* out) {
  const size_t name_len = strnlen(h.name, sizeof h.name);
  if (name_len + 2 > sizeof h.name) return false;
  const char* start = h.name + name_len + 1;
  const size_t room = sizeof h.name - name_len - 1;
  const size_t len = strnlen(start, room);
  // A length equal to |room| means no terminator was found. After a 100-byte name |room| is 155,
  // so the longest target is 154 bytes.
  if (len == 0 || len == room) return false;
  out->assign(start, len);
  return true;
}

// Reads record headers out of the payload; nothing is taken from outside it.
bool header_at(const unsigned char* payload, uint64_t size, uint64_t at, file_head* out) {
  if (at + sizeof(file_head) > size) return false;
  // Copied rather than cast: data of any length may precede a header, so it can sit at an
  // unaligned address.
  std::memcpy(out, payload + at, sizeof *out);
  return true;
}

std::string line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string line(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

}  // namespace

bool rootfs_records_fit(const unsigned char* payload, uint32_t size, uint32_t count, size_t name_limit,
                        std::string* o_reason) {
  uint64_t at = 0;
  for (uint32_t i = 1; i <= count; ++i) {
    file_head h;
    if (!header_at(payload, size, at, &h)) {
      *o_reason = line("record %u: header runs past the payload of %u bytes\n", i, size);
      return false;
    }
    const size_t name_len = strnlen(h.name, sizeof h.name);
    // The limit excludes the terminator's place: with 128, a name of 127 bytes passes and one of
    // 128 fails.
    if (name_len == sizeof h.name || name_len >= name_limit || h.name[0] != '/') {
      *o_reason = line("record %u: name is not an absolute path shorter than %d characters\n", i,
                       static_cast<int>(name_limit));
      return false;
    }
    std::string target;
    if (h.operate == FILE_OP_LINK && !link_target_of(h, &target)) {
      *o_reason = line("record %u: link target is empty or longer than the %d bytes that fit beside its name\n", i,
                       static_cast<int>(file_head_link_target_limit(name_len)));
      return false;
    }
    at += sizeof(file_head);
    if (file_op_carries_data(h.operate)) {
      // |at| is 64 bits wide, so adding a 32-bit length cannot wrap round and slip under |size|.
      if (at + h.data_len > size) {
        *o_reason = line("record %u: %u data bytes run past the payload of %u bytes\n", i, h.data_len, size);
        return false;
      }
      at += h.data_len;
    }
  }
  return true;
}

void rootfs_record_at(const unsigned char* payload, uint64_t* io_at, rootfs_record* out) {
  std::memcpy(&out->head, payload + *io_at, sizeof out->head);
  *io_at += sizeof(file_head);
  // Points into the payload, which must outlive the record. Without data it is simply where the
  // next record would start.
  out->data = payload + *io_at;
  if (file_op_carries_data(out->head.operate)) *io_at += out->head.data_len;
  // The mode text may fill all 8 bytes with no terminator, hence the bounded length.
  out->permission.assign(out->head.permission, strnlen(out->head.permission, sizeof out->head.permission));
  out->link_target.clear();
  if (out->head.operate == FILE_OP_LINK) link_target_of(out->head, &out->link_target);
}
