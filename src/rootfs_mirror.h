// Start-up rootfs mirror handler: honours "/cache/lum_fota/rootfs-info" at the
// start of every run, before the command word is looked at.
#ifndef LUM_FOTA_ROOTFS_MIRROR_H
#define LUM_FOTA_ROOTFS_MIRROR_H

constexpr const char* ROOTFS_INFO_FILE = "/cache/lum_fota/rootfs-info";

void handle_rootfs_info();

#endif
