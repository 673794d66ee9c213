// Delta package container: the records of the package file, the lookup of one
// entry by name, and the offline split tools for the compact layout.
//
// Every integer in the package is 32 bits wide and little-endian; the records
// below are read raw, so their layout is pinned by static_asserts.
#ifndef LUM_FOTA_KIV_FILE_PACKAGE_H
#define LUM_FOTA_KIV_FILE_PACKAGE_H

#include <cstddef>
#include <cstdint>

// Both layouts start with this word (bytes 88 55 AA 55 in file order).
constexpr uint32_t LUM_PACKAGE_MAGIC = 0x55AA5588u;

// ---- full layout -----------------------------------------------------------

// The 68-byte header at offset 0.
struct head_info {
  uint32_t magic;
  int32_t filetotal;  // number of part_head entries that follow the header
  char version[52];   // firmware the package applies to; NUL-terminated inside the field
  uint32_t crc;       // negated byte sum of everything from offset 68 to the end
  uint32_t reserved;  // not read
};
static_assert(sizeof(head_info) == 68, "head_info is a 68-byte record");
static_assert(offsetof(head_info, magic) == 0, "head_info.magic at 0");
static_assert(offsetof(head_info, filetotal) == 4, "head_info.filetotal at 4");
static_assert(offsetof(head_info, version) == 8, "head_info.version at 8");
static_assert(offsetof(head_info, crc) == 60, "head_info.crc at 60");
static_assert(offsetof(head_info, reserved) == 64, "head_info bytes 64..67 unused");

// One 272-byte entry; entry i lies at 68 + 272 * i.
struct part_head {
  char name[256];      // partition name; NUL-terminated inside the field
  uint32_t size;       // payload length
  uint32_t offset;     // payload position from the start of the package
  uint32_t imagesize;  // carried for the update engine (backup size)
  uint32_t filecount;  // file-level records in a file-level payload
};
static_assert(sizeof(part_head) == 272, "part_head is a 272-byte record");
static_assert(offsetof(part_head, name) == 0, "part_head.name at 0");
static_assert(offsetof(part_head, size) == 256, "part_head.size at 256");
static_assert(offsetof(part_head, offset) == 260, "part_head.offset at 260");
static_assert(offsetof(part_head, imagesize) == 264, "part_head.imagesize at 264");
static_assert(offsetof(part_head, filecount) == 268, "part_head.filecount at 268");

// The caller's copy of a matching entry: same bytes, same field names.
using file_info = part_head;

constexpr uint32_t LUM_PACKAGE_HEAD_SIZE = sizeof(head_info);
constexpr uint32_t LUM_PACKAGE_ENTRY_SIZE = sizeof(part_head);

// Finds the first entry named |i_part_name| in the package at device path
// |i_package_path| and copies it into |o_file_info|. Returns its 1-based index,
// 0 when no entry has that name (also for an empty or negative table), -1 when
// the package cannot be opened for update or is shorter than what had to be
// read. On 0 and -1 the record is untouched. An entry whose name fills its field
// without a terminator matches nothing, so a returned record always holds a
// terminated name. The package is never written.
int lum_get_partfile_info(const char* i_package_path, const char* i_part_name, file_info* o_file_info);

// ---- compact layout (offline split tools) -----------------------------------

// The 16-byte header of the compact layout.
struct compact_head_info {
  uint32_t magic;
  int32_t filetotal;
  uint8_t reserved[8];  // not read
};
static_assert(sizeof(compact_head_info) == 16, "compact_head_info is a 16-byte record");
static_assert(offsetof(compact_head_info, magic) == 0, "compact_head_info.magic at 0");
static_assert(offsetof(compact_head_info, filetotal) == 4, "compact_head_info.filetotal at 4");
static_assert(offsetof(compact_head_info, reserved) == 8, "compact_head_info bytes 8..15 unused");

// One 40-byte compact entry; entry i lies at 16 + 40 * i.
struct compact_part_head {
  char name[32];  // NUL-terminated inside the field, or filling it
  uint32_t size;
  uint32_t offset;
};
static_assert(sizeof(compact_part_head) == 40, "compact_part_head is a 40-byte record");
static_assert(offsetof(compact_part_head, name) == 0, "compact_part_head.name at 0");
static_assert(offsetof(compact_part_head, size) == 32, "compact_part_head.size at 32");
static_assert(offsetof(compact_part_head, offset) == 36, "compact_part_head.offset at 36");

using compact_file_info = compact_part_head;

// package_split_all holds the whole table in one buffer of this many entries.
constexpr int32_t LUM_SPLIT_MAX_ENTRIES = 32;
// Output paths are built in a buffer of this size (at most 127 characters).
constexpr size_t LUM_SPLIT_PATH_LEN = 128;
// Payloads are copied in pieces of at most this many bytes.
constexpr uint32_t LUM_SPLIT_PIECE = 100;
// The listing that package_split_all writes into the target directory.
constexpr const char* LUM_SPLIT_INFO_NAME = "split_file_info";

// 1-based index of the first compact entry named |i_infile_name| (copied to
// |o_file_info|), 0 when there is none, -1 on failure.
int get_infile_info(const char* i_package_path, const char* i_infile_name, compact_file_info* o_file_info);

// Copies the payload of the first compact entry named |i_infile_name| into a
// new file at |i_output_path|. 0 on success, -1 otherwise.
int package_split_file(const char* i_package_path, const char* i_infile_name, const char* i_output_path);

// Writes every payload (back to back after the table, in table order) into a
// file named after its entry inside the existing directory |i_target_dir|, and
// the listing "split_file_info" of "%s %d" records. 0 on success, -1 otherwise.
// Names that would not name a file inside the directory, more than 32 entries,
// a negative count and paths longer than 127 characters are refused.
int package_split_all(const char* i_package_path, const char* i_target_dir);

// ---- shared by the package units --------------------------------------------

// A programming error (a null argument): says which argument and stops the
// program, in every build flavour.
[[noreturn]] void lum_assert_fail(const char* i_expr, const char* i_func);
#define lum_assert(expr) ((expr) ? (void)0 : lum_assert_fail(#expr, __func__))

#endif
