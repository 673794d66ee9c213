// A firmware as a directory on the host: what lum_fota_pack builds packages
// from and what lum_fota_sim puts on a simulated device.
//
//   FW/manifest        key=value lines ("#" starts a comment):
//                        version=LUM_V1.0.0            (required) the firmware version string
//                        uboot_partition_size=524288   (optional) bytes of the uboot partition
//                        rootfs_partition_size=21102592 (optional) bytes of the rootfs partition
//   FW/imagefs/        image files as installed under /mnt/imagefs (ap_cpuap.bin,
//                      evb_cpuphy.bin, ap_recovery.bin, nvrwall.bin, evb_cpurpm.img,
//                      nvrwoall.bin; any of them)
//   FW/uboot.bin       the boot loader image (optional)
//   FW/rootfs/         the root file system tree (optional)
//   FW/lum_fota_reco   the recovery agent executable (optional)
#ifndef LUM_FOTA_FIRMWARE_DIR_H
#define LUM_FOTA_FIRMWARE_DIR_H

#include <cstdint>
#include <string>
#include <vector>
#include <vector>

constexpr uint32_t FIRMWARE_DEFAULT_UBOOT_PARTITION = 0x80000;
// The partition of the first devices: 20 MiB and one erase block.
constexpr uint32_t FIRMWARE_DEFAULT_ROOTFS_PARTITION = 0x1400000 + 0x20000;

struct firmware_dir {
  std::string root;  // the directory itself
  std::string version;
  uint32_t uboot_partition_size = FIRMWARE_DEFAULT_UBOOT_PARTITION;
  uint32_t rootfs_partition_size = FIRMWARE_DEFAULT_ROOTFS_PARTITION;

  std::string imagefs_dir() const { return root + "/imagefs"; }
  std::string uboot_image() const { return root + "/uboot.bin"; }
  std::string rootfs_dir() const { return root + "/rootfs"; }
  std::string agent() const { return root + "/lum_fota_reco"; }
};

// One per image partition the package can carry: the rows of the agent's
// partition table (src/state/partitions.h) whose image is a file under
// /mnt/imagefs, in the table's order.
struct firmware_image {
  const char* partition;  // package entry name
  const char* file;       // name under imagefs/ and /mnt/imagefs
  bool patched;           // a BSDIFF40 patch (else a gzip whole image)
};
const std::vector<firmware_image>& firmware_images();

// Reads FW/manifest. Returns true, or false with a one-line reason in |error|.
bool read_firmware_dir(const std::string& dir, firmware_dir* out, std::string* error);

// Checks what the manifest cannot: every file under FW/imagefs/ is an image
// the agent knows (a misspelt name would silently leave that image out).
// Appends one line per offender to |errors|; true when there is none.
bool lint_firmware_dir(const firmware_dir& fw, std::vector<std::string>* errors);

// The image file names the agent knows, "ap_cpuap.bin, evb_cpuphy.bin, ...".
std::string known_image_names();

// Writes FW/manifest for |fw| (creating FW). Returns true, or false with a reason.
bool write_firmware_manifest(const firmware_dir& fw, std::string* error);

#endif
