// File-level update of the running root file system: the package's "rootfs"
// entry is a list of file_head records, each a header and its data.
#ifndef LUM_FOTA_ROOTFS_UPDATE_H
#define LUM_FOTA_ROOTFS_UPDATE_H

#include <cstddef>
#include <cstdint>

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

// Work-file kinds of shm_work_file.
constexpr int SHM_WORK_NEW = 1;
constexpr int SHM_WORK_OLD = 0;
constexpr int SHM_WORK_PATCH = -1;
constexpr size_t SHM_WORK_PATH_LEN = 128;

// Builds the work-file path of |i_name| and |i_kind| into |o_path| (128 bytes)
// and creates the file empty; the path is returned even when that fails.
void shm_work_file(const char* i_name, int i_kind, char* o_path);

// Applies the |i_filecount| records of the payload at |i_offset|, |i_size| of the
// package. 0 when every record was applied, -1 at the first failure.
int lum_fota_update_rootfs(const char* i_partition_name, const char* i_package_path, uint32_t i_offset,
                           uint32_t i_size, uint32_t i_filecount, int i_mode);

#endif
