// An old and a new firmware for whole-device tests, the device that holds one,
// and the delta package between them, built the way a release would be: real
// bsdiff patches, gzip images, file-level records for the root file system.
#ifndef LUM_TEST_FIRMWARE_H
#define LUM_TEST_FIRMWARE_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <sys/types.h>

#include "sandbox.h"

namespace lumtest {

struct TreeFile {
  std::string content;
  mode_t mode = 0644;
};

struct Firmware {
  std::string version;
  // Image files under /mnt/imagefs, by device path.
  std::map<std::string, std::string> images;
  std::string uboot;  // the boot loader image (the partition holds it, then 0xFF)
  std::string agent;  // /recovery/bin/lum_fota_reco
  // The live root file system: files by device path, and directories.
  std::map<std::string, TreeFile> files;
  std::map<std::string, mode_t> dirs;
  // Symbolic links by device path, with their targets as stored.
  std::map<std::string, std::string> links;
};

constexpr uint32_t kUbootPartition = 4 * kMtdEraseSize;
constexpr uint32_t kRootfsPartition = 0x1400000 + kMtdEraseSize;

Firmware old_firmware();
// The old firmware with every kind of change: edited images, a new boot
// loader, files modified, added, deleted, directories added, changed, removed.
Firmware new_firmware(const Firmware& old);

// Puts |fw| on a sandbox device: image files, the uboot, uboot-mirr, rootfs and
// rootfs-mirror partitions, the mtd6 layout size that lets "cpuap" install, the
// installed version and the live tree.
void install_firmware(Sandbox& sb, const Firmware& fw);
// Only the live tree of |fw|: its directories, files (with their modes) and links.
void install_tree(const Sandbox& sb, const Firmware& fw);

// Which entries build_package writes.
struct PackageOptions {
  std::set<std::string> entries = {"rootfs", "userdata", "cpurpm", "nvro",  "nvrw",
                                   "cpuphy", "cpuap",    "uboot",  "recovery-kernel", "nvrwo"};
  // Payloads written as given instead of the ones made from the firmware.
  std::map<std::string, std::string> payloads;
};

// The delta package from |from| to |to|; scratch files go under the sandbox.
std::string build_package(const Sandbox& sb, const Firmware& from, const Firmware& to,
                          const PackageOptions& opt = PackageOptions());

// Writes |fw| as a firmware directory (the format of tools/firmware) at host
// path |dir|: manifest, imagefs/, uboot.bin, rootfs/ and lum_fota_reco.
void write_firmware_dir(const Firmware& fw, const std::string& dir);

// Empty when the device holds |fw| exactly (images, boot loader, tree with
// modes); otherwise what differs.
std::string differences(const Sandbox& sb, const Firmware& fw);

// A minimal executable of the machine the tests were built for (the agent
// accepts nothing else as its new self): an ELF header, one loaded segment
// that covers the file, and |body| as its content.
std::string runnable_agent(const std::string& body);

}  // namespace lumtest

#endif
