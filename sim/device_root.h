// The simulated device root: the layout that `lum_fota_sim init` makes (the
// host contract of the agent's device seam), the firmwares the device was told
// about, and the file helpers the simulator shares.
//
//   $ROOT/sim/bin/reboot, mount     stubs that record their arguments
//   $ROOT/sim/device.conf           partition sizes of this device
//   $ROOT/sim/firmware/old, new     size and CRC-32 of every item of the
//                                   installed firmware and of the package's target
//   $ROOT/sim/console.log           everything the agent printed, per run
//   $ROOT/proc/mtd                  mtd0 uboot, mtd1 uboot-mirr, mtd2 rootfs, mtd3 rootfs-mirror
//   $ROOT/dev/mtd0..3               simulated NAND partitions
//   $ROOT/sys/.../mtd6/size         49676288, the flash layout on which cpuap installs
//   $ROOT/mnt/imagefs/              image files and the hand-over flag file
//   $ROOT/etc_ro/lum_version        "lum_version=<version>"
//   $ROOT/recovery/bin/lum_fota_reco the agent
//   $ROOT/cache/, $ROOT/dev/shm/    empty
//   $ROOT/<anything else>           the live root file system (rootfs_archive.h)
#ifndef LUM_FOTA_SIM_DEVICE_ROOT_H
#define LUM_FOTA_SIM_DEVICE_ROOT_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Size and CRC-32 of one item; |present| false for an item a firmware lacks.
struct item_digest {
  bool present = false;
  uint64_t size = 0;
  uint32_t crc = 0;
  bool operator==(const item_digest& o) const {
    return present == o.present && (!present || (size == o.size && crc == o.crc));
  }
  bool operator!=(const item_digest& o) const { return !(*this == o); }
};
item_digest digest_of(const std::string& bytes);

// Item keys of a firmware digest: "uboot" and "rootfs" (what the partitions
// hold, padding included), "tree" (the archive of the root file system),
// "agent", and "image:<file>" for each file of /mnt/imagefs.
struct firmware_digest {
  std::string version;
  std::string source;  // the firmware directory it was taken from
  std::map<std::string, item_digest> items;
  bool has(const std::string& key) const { return items.count(key) != 0 && items.at(key).present; }
  item_digest get(const std::string& key) const { return items.count(key) != 0 ? items.at(key) : item_digest(); }
};

// One MTD partition of the simulated device.
struct sim_partition {
  const char* name;
  int number;
};
extern const sim_partition sim_partitions[4];
std::string mtd_device_path(const char* partition_name);  // "/dev/mtdN"

// Installed size of MTD device 6 that lets "cpuap" install (the agent checks it).
constexpr uint64_t kSimMtd6Size = 49676288;

struct sim_device {
  std::string root;  // absolute host path, no trailing slash
  uint32_t uboot_size = 0;
  uint32_t rootfs_size = 0;
  bool has_old = false;
  bool has_new = false;
  firmware_digest old_fw;
  firmware_digest new_fw;
  std::string host(const std::string& device_path) const { return root + device_path; }
};

// Creates a device root at |dir| (missing or empty) holding firmware |fw_dir|.
// |agent| overrides the agent installed when the firmware carries none (empty:
// the lum_fota_reco built with the simulator).
bool init_device(const std::string& dir, const std::string& fw_dir, const std::string& agent, std::string* error);

// Puts each public key file of |keys| (lum_fota_pack keygen's KEY.pub) into the
// device's trust store, /etc_ro/lum_fota/keys/, under its own file name, as the
// firmware's read-only part would carry it. A file that is not a public key is
// refused.
bool install_trusted_keys(const std::string& dir, const std::vector<std::string>& keys, std::string* error);

// Opens an existing device root and points the agent's device seam at it (the
// simulator calls the agent's own state-store functions on its files).
bool open_device(const std::string& dir, sim_device* dev, std::string* error);

// Puts |package| at /cache/lum_fota/delta.package as the normal system's
// download would, and, with |new_fw_dir|, registers the firmware it leads to.
bool place_package(sim_device* dev, const std::string& package, const std::string& new_fw_dir, std::string* error);

// Digest of a firmware directory as it would lie on this device; a firmware
// without its own lum_fota_reco has the agent at |agent_fallback|.
bool digest_firmware(const std::string& fw_dir, uint32_t uboot_size, uint32_t rootfs_size,
                     const std::string& agent_fallback, firmware_digest* out, std::string* error);

// What a firmware's uboot partition holds: the image padded with erased flash.
std::string uboot_partition_image(const std::string& uboot, uint32_t partition_size);
// The lum_fota_reco built with the simulator (beside it, else where it was built).
std::string default_agent_path();

// Host file helpers.
// |follow_links| false refuses a symbolic link at |path| (the tree archive
// keeps links as links).
bool read_file(const std::string& path, std::string* out, bool follow_links = true);
std::string read_file_or_empty(const std::string& path);
// Writes through a temporary file and a rename, so the simulator's own writes
// never leave a half-written file.
bool write_file(const std::string& path, const std::string& bytes, unsigned mode, std::string* error);
bool file_exists(const std::string& path);

// A raw partition (the host file standing for "/dev/mtdN") as the boot ROM and
// every reader that skips bad blocks sees it: its good blocks in order, then
// erased flash up to the partition's size; without bad blocks, the file as it
// is. |unreliable|, when given, tells whether a page read has a broken ECC
// (re-programmed, or torn by a power cut): its bytes cannot be trusted.
bool read_partition(const std::string& path, std::string* out, bool* unreliable = nullptr);
// Writes |bytes| over the good blocks of a raw partition in order, as the
// agent and nandwrite lay data out; bad blocks keep what they hold. Where
// every block is good, only the blocks that differ are written; |changed|,
// when given, tells whether the partition held other bytes (then nothing is
// written where it already holds them).
bool write_partition(const std::string& path, const std::string& bytes, std::string* error, bool* changed = nullptr);
// read_partition(path) == bytes (a partition that cannot be read holding
// nothing), and digest_of(read_partition(path)) (no
// digest when its ECC is broken), without holding the partition whole where
// it has no bad block nor broken page: partitions are tens of MiB and read at
// every boot.
bool partition_holds(const std::string& path, const std::string& bytes);
item_digest partition_digest(const std::string& path);
// write_partition(path, rootfs_partition_image(archive, partition_size)),
// without building the image where every block is good and whole. |holds|,
// when given, is what read_partition(path) gives now (just compared): the
// blocks are compared with it instead of read again.
bool write_archive_partition(const std::string& path, const std::string& archive, uint32_t partition_size,
                             std::string* error, const std::string* holds = nullptr);
// Whether the file at |path| holds exactly |bytes| (a missing file holds
// nothing), read piece by piece.
bool file_holds(const std::string& path, const std::string& bytes);
bool make_dirs(const std::string& path, unsigned mode, std::string* error);

// Runs |fn| with standard output and error sent to /dev/null: the agent's
// library functions print console lines the simulator does not want.
int quiet_begin();
void quiet_end(int saved);
template <class F>
auto quietly(F fn) -> decltype(fn()) {
  const int saved = quiet_begin();
  auto r = fn();
  quiet_end(saved);
  return r;
}

#endif
