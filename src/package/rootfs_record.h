// The record format of the package's "rootfs" entry: a list of records, each
// a file_head and, for modify and add, data_len bytes of data (a BSDIFF40 patch
// of the installed file, or the new file). Shared by the rootfs writer and the
// host tools that write and read packages.
#ifndef LUM_FOTA_ROOTFS_RECORD_H
#define LUM_FOTA_ROOTFS_RECORD_H

#include <cstddef>
#include <cstdint>
#include <string>

struct file_head {
  char name[256];      // absolute path in the running file system
  uint32_t data_len;   // data bytes after the header
  uint32_t reserved;   // not read
  uint32_t old_size;   // only tested against 0
  uint32_t operate;    // FILE_OP_*
  uint32_t old_check;  // byte-sum checksum of the installed file
  uint32_t new_check;  // byte-sum checksum of the new file
  char permission[8];  // chmod mode text
};
static_assert(sizeof(file_head) == 288, "file_head is a 288-byte header");
static_assert(offsetof(file_head, data_len) == 256, "file_head.data_len at 256");
static_assert(offsetof(file_head, old_size) == 264, "file_head.old_size at 264");
static_assert(offsetof(file_head, operate) == 268, "file_head.operate at 268");
static_assert(offsetof(file_head, old_check) == 272, "file_head.old_check at 272");
static_assert(offsetof(file_head, new_check) == 276, "file_head.new_check at 276");
static_assert(offsetof(file_head, permission) == 280, "file_head.permission at 280");

enum file_operation : uint32_t {
  FILE_OP_MODIFY = 0,
  FILE_OP_ADD = 1,
  FILE_OP_DELETE = 2,
  FILE_OP_MODIFY_DIR = 3,
  FILE_OP_ADD_DIR = 4,
  FILE_OP_DELETE_DIR = 5,
  // Creates or retargets a symbolic link. An agent that knows only the codes
  // above skips it as done, and takes the next record right after its header,
  // so the record carries no data: the target sits in |name| after the name's
  // terminator, terminated itself inside the field.
  FILE_OP_LINK = 6,
};

// The longest link target that fits beside a name of |name_len| bytes: both
// and their terminators share the 256 bytes of |name|. With the names the
// agent accepts (shorter than 128 bytes) a target of up to 127 bytes always fits.
constexpr size_t file_head_link_target_limit(size_t name_len) {
  return name_len + 2 > sizeof(file_head::name) ? 0 : sizeof(file_head::name) - name_len - 2;
}

// One record of a list that fits (rootfs_records_fit), as the writer applies it.
struct rootfs_record {
  file_head head;
  const unsigned char* data;  // data_len bytes for modify and add
  std::string permission;     // the terminated mode text
  std::string link_target;    // link: the bytes of name after its terminator
};

// True for the operations whose record carries data_len bytes of data.
constexpr bool file_op_carries_data(uint32_t op) { return op == FILE_OP_MODIFY || op == FILE_OP_ADD; }

// Checks the whole list of |count| records in the |size| bytes at |payload|
// before anything is changed: every header and its data inside the payload,
// every name terminated, absolute and shorter than |name_limit|, every link
// target terminated and not empty. Nothing outside the payload is read. false
// with the reason (one log line) in *o_reason when the list does not fit.
[[nodiscard]] bool rootfs_records_fit(const unsigned char* payload, uint32_t size, uint32_t count,
                                      size_t name_limit, std::string* o_reason);

// The record at *io_at of a list that fits, and *io_at moved past it.
void rootfs_record_at(const unsigned char* payload, uint64_t* io_at, rootfs_record* out);

#endif
