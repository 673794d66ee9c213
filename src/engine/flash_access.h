// Flash access: the named flag store that holds the boot flag byte, MTD
// partition lookup, and whole-partition erase and copy.
#ifndef LUM_FOTA_FLASH_ACCESS_H
#define LUM_FOTA_FLASH_ACCESS_H

#include <cstddef>
#include <cstdint>

#include "kiv_fota_dua.h"

// ---- flag store ------------------------------------------------------------

// The store the agent uses; it lives in the partition-updated record file.
constexpr const char* FOTAFLAG_STORE = "fotaflag";
constexpr const char* FOTAFLAG_STORE_FILE = KIV_DUA_PART_UPDATED_FLAG_FILE;
// Boot flag byte: offset and values.
constexpr unsigned BOOT_FLAG_OFFSET = 68;
constexpr unsigned char NORMAL_SYSTEM = 0;
constexpr unsigned char RECOVERY_SYSTEM = 1;
constexpr unsigned char BACKUP_SYSTEM = 2;
// Where the update driver leaves the name of a boot loader it wrote.
constexpr unsigned BOOT_LOADER_NAME_OFFSET = 160;

constexpr unsigned FLAG_STORE_MAX_OFFSET = 0x100000;
constexpr unsigned FLAG_STORE_MAX_LEN = 32;
constexpr size_t BLOCK_DEVICE_NAME_LEN = 30;

int lum_get_flag_from_flash(const char* i_partition_name, unsigned int i_offset, unsigned char* o_buf,
                            unsigned int i_len);
int lum_set_flag_to_flash(const char* i_partition_name, unsigned int i_offset, const unsigned char* i_buf,
                          unsigned int i_len);
int find_block_device(char* o_device_name, const char* i_partition_name);

// ---- MTD partition lookup ----------------------------------------------------

// The kernel's partition table: one line per partition, device column
// ("mtd3:"), size and erase size in hex, the name in double quotes.
constexpr const char* PROC_MTD_FILE = "/proc/mtd";

// Device types of kiv_dua_mtd_find and the prefixes of their paths.
enum mtd_device_type : int {
  MTD_TYPE_CHAR = 0,   // "/dev/mtd"
  MTD_TYPE_BLOCK = 1,  // "/dev/mtdblock"
  MTD_TYPE_KFTL = 2,   // "/dev/kftl"
};
// The longest prefix with its NUL: the least buffer the lookup accepts.
constexpr unsigned MTD_PATH_MIN_LEN = 14;
// The buffer every caller passes.
constexpr unsigned MTD_PATH_LEN = 128;

// Finds the partition named |i_partition_name| (letters compared without
// regard to case) in "/proc/mtd" and puts the path of its device of |type|
// into |o_mtd_path|. Returns 0, or -1 when the table cannot be read, the name
// is not listed, the type is unknown or the buffer is too small.
int kiv_dua_mtd_find(const char* i_partition_name, char* o_mtd_path, int type, unsigned int o_mtd_path_len);

// Bytes of the partition named |i_partition_name| as "/proc/mtd" lists them
// (its size column), the name found as kiv_dua_mtd_find finds it; nothing is
// printed. -1 when the table cannot be read, the name is not listed, or the
// size is not a positive count that the copy's int can carry.
int64_t kiv_dua_mtd_size(const char* i_partition_name);

// ---- raw partitions with bad blocks -------------------------------------------
//
// The policy of the standard tools (nandwrite, U-Boot's nand write and read):
// data is laid out over the good blocks of a partition in order, a bad block
// (MEMGETBADBLOCK) is skipped and its share goes to the next good block, so
// that every reader that skips bad blocks (boot ROM, U-Boot, JFFS2, UBI, this
// agent) finds it. Erased flash (0xFF) at the end of the data is not written,
// so data only needs as many good blocks as hold up to its last written byte.

// An MTD partition read as its readers see it: its good blocks one after the
// other. Holds the list of good blocks; |fd| stays the caller's.
struct mtd_view {
  int fd = -1;
  uint32_t erasesize = 0;
  uint32_t writesize = 0;
  uint32_t blocks = 0;       // blocks of the partition
  uint32_t good_count = 0;   // of which good
  uint32_t* good = nullptr;  // their indexes, ascending
};

// Fills |view| for the MTD device open on |fd|. Returns 0, or -1 with errno
// (not an MTD device, a bad-block query that fails, no memory).
int mtd_view_open(mtd_view* view, int fd);
void mtd_view_close(mtd_view* view);
// Bytes the good blocks hold.
uint64_t mtd_view_capacity(const mtd_view& view);
// Reads |len| bytes from byte |at| of the good blocks' data. True, or false
// with errno (EIO past the good blocks).
bool mtd_view_read(const mtd_view& view, uint64_t at, unsigned char* buf, size_t len);

// Where the data of a partition write comes from: |read| puts |len| bytes of
// it, from byte |at| on, into |buf| and returns true, or false with errno.
struct flash_source {
  bool (*read)(void* ctx, uint64_t at, unsigned char* buf, size_t len);
  void* ctx;
  const char* path;  // named in messages
  uint64_t size;     // bytes of data
};

// Writes |src| onto the MTD partition open on |dst_fd| (|dst_path| for the
// messages, |op| names the caller in them): counts the good blocks first and,
// when they cannot hold the data, says so and touches nothing; erases every
// good block, marking a block whose erase fails bad (MEMSETBADBLOCK) and going
// on while the rest can still hold the data; then programs the data over the
// good blocks in order in whole pages (the last one padded with 0xFF), each
// block read back and compared, a mismatch being a failure. No fsync: the
// MTD character device has none, the data is on the flash when write()
// returns. Returns 0, or -1 after its message.
int flash_write_partition(int dst_fd, const char* dst_path, const char* op, const flash_source& src);

// ---- partition copy ----------------------------------------------------------

// Unit of every read from the source and every write to the destination.
constexpr int PARTITION_COPY_CHUNK = 0x20000;

// Erases the whole destination partition, then copies the first |i_size| bytes
// of the source partition into it (both read and written skipping bad blocks,
// see flash_write_partition, so that a copy and its copy back round-trip).
// Both partitions are used through their MTD character devices. A count that
// is not positive or that exceeds either partition, or data that the
// destination's good blocks cannot hold, is refused before the destination is
// touched. Returns 0 when everything was
// copied, -1 on failure, and the sum of the lookup results (-1 or -2) when a
// partition is not listed. Every message goes to standard output.
int copy_partition_data(const char* i_src_partition, const char* i_dst_partition, int i_size);

#endif
