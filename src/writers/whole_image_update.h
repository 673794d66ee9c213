// Whole-image writers: gzip-compressed images copied over their image files
// ("nvrw", "nvrwo", "cpurpm"), and the boot loader "uboot" patched against its
// whole MTD partition and rewritten in place.
#ifndef LUM_FOTA_WHOLE_IMAGE_UPDATE_H
#define LUM_FOTA_WHOLE_IMAGE_UPDATE_H

#include <cstdint>

constexpr const char* SHM_NEW_GZ = "/dev/shm/new.gz";
constexpr const char* SHM_NEW = "/dev/shm/new";

// Image file of a whole-image partition, or null for other names.
const char* whole_image_file(const char* i_partition_name);

// Decodes the gzip file |i_src| into |i_dst| (device paths). The destination is
// written only from a stream that decodes completely with matching checksums;
// anything else (not gzip, corrupt, truncated, no room) fails with -1.
int gunzip_file(const char* i_src, const char* i_dst);

int lum_fota_override_partition(const char* i_partition_name, uint32_t i_offset, uint32_t i_size);
int lum_fota_update_uboot(const char* i_partition_name, uint32_t i_offset, uint32_t i_size);

#endif
