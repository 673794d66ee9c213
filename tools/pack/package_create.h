// lum_fota_pack create: the delta package from an old to a new firmware
// directory (tools/firmware/firmware_dir.h), for devices that run the old one.
//
// One entry per partition that changed, in the order of the agent's flows
// (src/state/partitions.h: the system flow, then "nvrwo", then update_recoveryfs):
//   rootfs           file-level records between the two rootfs/ trees (rootfs_records.h)
//   cpurpm, nvrw     the new image whole, gzip-compressed
//   cpuphy, cpuap,   a BSDIFF40 patch from the old image file to the new one;
//   recovery-kernel  imagesize is the new image's size
//   uboot            a BSDIFF40 patch from the whole partition as the device reads it
//                    (the old image, then 0xFF up to the partition size) to the new image
//   nvrwo            like nvrw; no update table of the agent applies it (a warning says so)
//   recovery         the new agent executable, as it is
// The header's version is the old firmware's: the agent applies the package
// only where that version is installed. The package is written under a
// temporary name in the target directory and renamed into place when complete.
#ifndef LUM_FOTA_PACK_PACKAGE_CREATE_H
#define LUM_FOTA_PACK_PACKAGE_CREATE_H

#include <cstdint>
#include <string>
#include <vector>

struct create_request {
  std::string old_dir;
  std::string new_dir;
  std::string output;
  std::vector<std::string> only;  // entry names to consider; empty: all of them
  uint32_t uboot_partition_size = 0;  // 0: the old firmware's manifest says
  unsigned threads = 0;               // 0: one per processor
  bool progress = true;               // a progress bar when standard error is a terminal
  bool allow_removed = false;  // an item of the old firmware missing in the new one leaves no entry
  bool allow_empty = false;    // a package that carries nothing is written
  bool manifest = true;               // add the "manifest" entry (last in the table)
  std::string sign_key;               // private key file that signs the manifest; empty: unsigned
};

// The entry names create can write, in package order.
std::vector<std::string> create_entry_names();

// Builds the package. Reports each entry on standard output, warnings and
// errors (one line each, every one that was found before giving up) on standard
// error. Returns 0 when the package was written, 1 otherwise (nothing is then
// left at the output path that was not there before).
int package_create(const create_request& request);

#endif
