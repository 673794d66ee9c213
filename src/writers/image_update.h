// Image patch update of the processor images kept as files under
// "/mnt/imagefs" ("cpuap", "cpuphy", "recovery-kernel"), and the copy and
// sysfs helpers it shares with the update driver.
#ifndef LUM_FOTA_IMAGE_UPDATE_H
#define LUM_FOTA_IMAGE_UPDATE_H

#include <cstdint>

constexpr const char* IMAGE_PATCH_FILE = "/cache/lum_fota/patch";
// The "cpuap" image is only installed on the flash layout whose mtd6 has
// this size.
constexpr int32_t CPUAP_MTD6_SIZE = 0x2F60000;

struct image_files {
  const char* image;   // installed image, the patch's old file
  const char* fresh;   // where the new image is built
  const char* backup;  // the driver's copy of the installed image
};

// The three paths of an image partition's row (partitions.h); empty strings
// for other names.
image_files image_files_of(const char* i_partition_name);

// Applies the entry's patch to the installed image and copies the result over
// it. The backup file is left for the driver, which removes it once the
// partition is marked done. 0 on success, -1 on failure.
int lum_fota_update_partition(const char* i_partition_name, const char* i_package_path, uint32_t i_offset,
                              uint32_t i_size, uint32_t i_imagesize, int i_mode);

// Removes the backup file of an image partition (nothing for other names).
void lum_fota_remove_image_backup(const char* i_partition_name);

// Copies |i_src| over |i_dst| through "<i_dst>.tmp" and a rename, so that a
// failure leaves |i_dst| as it was. When the file system has no room for the
// second copy (ENOSPC, EDQUOT) and |i_in_place_when_full| is set, |i_dst| is
// rewritten in place instead: only for a destination that has a copy to come
// back to. Every byte is checked to have arrived. 0 or -1.
int copy_file_beside(const char* i_src, const char* i_dst, bool i_in_place_when_full);
// copy_file_beside with the in-place fallback: image files and their backups.
int copy_file(const char* i_src, const char* i_dst);
int32_t mtd_sysfs_size(int i_mtd_number);

#endif
