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
// The same, failing as soon as the decoded bytes would pass |i_max_out|: a
// small stream may claim any size, and /dev/shm is the device's RAM.
int gunzip_file_bounded(const char* i_src, const char* i_dst, uint64_t i_max_out);

// |i_imagesize|, when not 0, is the most the decoded image may hold; it is also
// bounded by the free space of /dev/shm and of /mnt/imagefs.
int lum_fota_override_partition(const char* i_partition_name, uint32_t i_offset, uint32_t i_size,
                                uint32_t i_imagesize = 0);
int lum_fota_update_uboot(const char* i_partition_name, uint32_t i_offset, uint32_t i_size);

#endif
