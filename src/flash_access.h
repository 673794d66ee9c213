// Flash access: the named flag store that holds the boot flag byte, MTD
// partition lookup, and whole-partition erase and copy.
#ifndef LUM_FOTA_FLASH_ACCESS_H
#define LUM_FOTA_FLASH_ACCESS_H

#include <cstddef>
#include <cstdint>

// ---- flag store ------------------------------------------------------------

// The store the agent uses; it lives in the partition-updated record file.
constexpr const char* FOTAFLAG_STORE = "fotaflag";
constexpr const char* FOTAFLAG_STORE_FILE = "/cache/lum_fota/updateflag";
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

#endif
