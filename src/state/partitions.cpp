#include "partitions.h"

#include <cstring>

namespace {
constexpr unsigned SYS = FLOW_SYSTEM;
}  // namespace

// The record bits are stored on the device: a bit never moves to another name.
const partition_desc partition_table[] = {
    // name, bit, flows, backup, writer, image, work, backup file, mirror
    {"rootfs", 0x001, SYS, BACKUP_HANDSHAKE, WRITER_ROOTFS, "", "", "", "rootfs-mirror"},
    {"userdata", 0x002, SYS, BACKUP_UNCHANGED, WRITER_NONE, "", "", "", ""},
    // No image file is known for it: an entry for it cannot be applied.
    {"kloader", 0x004, SYS, BACKUP_UNCHANGED, WRITER_IMAGE_PATCH, "", "", "", ""},
    {"cpurpm", 0x008, SYS, BACKUP_NONE, WRITER_WHOLE_IMAGE, "/mnt/imagefs/evb_cpurpm.img", "", "", ""},
    {"nvro", 0x010, SYS, BACKUP_UNCHANGED, WRITER_NONE, "", "", "", ""},
    {"nvrw", 0x020, SYS, BACKUP_NONE, WRITER_WHOLE_IMAGE, "/mnt/imagefs/nvrwall.bin", "", "", ""},
    {"cpuphy", 0x040, SYS, BACKUP_FILE_COPY, WRITER_IMAGE_PATCH, "/mnt/imagefs/evb_cpuphy.bin",
     "/cache/lum_fota/evb_cpuphy_new.bin", "/cache/lum_fota/evb_cpuphy_back.bin", ""},
    {"cpuap", 0x080, SYS, BACKUP_FILE_COPY, WRITER_IMAGE_PATCH, "/mnt/imagefs/ap_cpuap.bin",
     "/cache/lum_fota/ap_cpuap_new.bin", "/cache/lum_fota/ap_cpuap_back.bin", ""},
    {"uboot", 0x100, SYS, BACKUP_MIRROR, WRITER_BOOT_LOADER, "", "", "", "uboot-mirr"},
    {"recovery", 0x200, FLOW_RECOVERYFS, BACKUP_NONE, WRITER_RECOVERY, "", "", "", ""},
    {"recovery-kernel", 0x400, SYS | FLOW_RECOVERY_KERNEL, BACKUP_FILE_COPY, WRITER_IMAGE_PATCH,
     "/mnt/imagefs/ap_recovery.bin", "/cache/lum_fota/ap_recovery_new.bin", "/cache/lum_fota/ap_recovery_back.bin",
     ""},
    // A writer but no flow: a package may carry it, no update applies it.
    {"nvrwo", 0, 0, BACKUP_NONE, WRITER_WHOLE_IMAGE, "/mnt/imagefs/nvrwoall.bin", "", "", ""},
};
const size_t partition_count = sizeof partition_table / sizeof partition_table[0];

const partition_desc* partition_named(const char* i_name) {
  if (i_name == nullptr) return nullptr;
  for (const partition_desc& row : partition_table) {
    if (std::strcmp(row.name, i_name) == 0) return &row;
  }
  return nullptr;
}
