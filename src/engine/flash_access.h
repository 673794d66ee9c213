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
constexpr int MTD_TYPE_CHAR = 0;   // "/dev/mtd"
constexpr int MTD_TYPE_BLOCK = 1;  // "/dev/mtdblock"
constexpr int MTD_TYPE_KFTL = 2;   // "/dev/kftl"
// The longest prefix with its NUL: the least buffer the lookup accepts.
constexpr unsigned MTD_PATH_MIN_LEN = 14;
// The buffer every caller passes.
constexpr unsigned MTD_PATH_LEN = 128;

// Finds the partition named |i_partition_name| (letters compared without
// regard to case) in "/proc/mtd" and puts the path of its device of |type|
// into |o_mtd_path|. Returns 0, or -1 when the table cannot be read, the name
// is not listed, the type is unknown or the buffer is too small.
int kiv_dua_mtd_find(const char* i_partition_name, char* o_mtd_path, int type, unsigned int o_mtd_path_len);

// ---- partition copy ----------------------------------------------------------

// Unit of every read from the source and every write to the destination.
constexpr int PARTITION_COPY_CHUNK = 0x20000;

// Erases the whole destination partition, then copies the first |i_size| bytes
// of the source partition into it in full 128 KiB writes (the tail of the last
// one stays 0xFF). Both partitions are used through their MTD character
// devices. A count that is not positive or that exceeds either partition is
// refused before the destination is touched. Returns 0 when everything was
// copied, -1 on failure, and the sum of the lookup results (-1 or -2) when a
// partition is not listed. Every message goes to standard output.
int copy_partition_data(const char* i_src_partition, const char* i_dst_partition, int i_size);

#endif
