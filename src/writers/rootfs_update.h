// File-level update of the running root file system: the package's "rootfs"
// entry is a list of file_head records (rootfs_record.h), each a header and its
// data.
#ifndef LUM_FOTA_ROOTFS_UPDATE_H
#define LUM_FOTA_ROOTFS_UPDATE_H

#include <cstddef>
#include <cstdint>

#include "rootfs_record.h"

// Applies the |i_filecount| records of the payload at |i_offset|, |i_size| of the
// package. 0 when every record was applied, -1 at the first failure.
int lum_fota_update_rootfs(const char* i_partition_name, const char* i_package_path, uint32_t i_offset,
                           uint32_t i_size, uint32_t i_filecount, int i_mode);

#endif
