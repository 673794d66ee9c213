// Preflight: before anything is written, every entry that an update will
// apply is checked against what the device holds, by the manifest's source
// digests: the installed image file (cpuap, cpuphy, recovery-kernel), the whole
// boot-loader partition as the patch reads it (uboot), and the old file of
// every rootfs modify record. A device that holds something else (another board
// variant, a field repair, a damaged image) is refused with the entry and both
// digests named.
//
// Resumes: an entry marked done in the partition-updated record is not looked
// at; content that already has the target digest counts as done; an entry whose
// update was interrupted (the backup record names it, status 0) matches when its
// backup (the image backup file, uboot-mirr) has the source digest, as the
// driver restores from it first. The rootfs tree is always looked at as it is:
// an interrupted rootfs update is restored from rootfs-mirror by the start-up
// handler, which runs (and reboots) before any command.
#ifndef LUM_FOTA_PREFLIGHT_H
#define LUM_FOTA_PREFLIGHT_H

#include <cstdint>
#include <string>
#include <vector>

#include "manifest.h"

// What is checked: the device itself, or (host tools) a firmware directory.
// Each call returns 0 with the digest, or -1 when there is nothing to read.
struct preflight_view {
  void* ctx;
  // The content entry |entry|'s writer reads, its first |limit| bytes (all of
  // it when negative).
  int (*installed)(void* ctx, const char* entry, int64_t limit, lum_digest* o_digest);
  // A file of the root file system.
  int (*rootfs_file)(void* ctx, const char* name, lum_digest* o_digest);
  // Optional (null: nothing is done): true when the entry is marked done.
  bool (*done)(void* ctx, const char* entry);
  // Optional: the digest of the backup that the driver restores |entry| from
  // before trying it again (its first |limit| bytes), when an interrupted
  // update left one pending.
  int (*pending_backup)(void* ctx, const char* entry, int64_t limit, lum_digest* o_digest);
  // What to call the content in messages ("/mnt/imagefs/ap_cpuap.bin").
  std::string (*describe)(void* ctx, const char* entry);
};

enum preflight_state {
  PREFLIGHT_SOURCE,    // holds what the entry's writer expects to find
  PREFLIGHT_TARGET,    // already holds what it would produce: done
  PREFLIGHT_BACKUP,    // interrupted; the backup the driver restores first is the source
  PREFLIGHT_MISMATCH,  // none of these: not what the package was made for
};

// One entry (one with a source digest) against |view|; *o_installed, when not
// null, gets the installed content's digest (absent when unreadable).
preflight_state lum_preflight_entry_state(const lum_manifest_entry& entry, const preflight_view& view,
                                          lum_digest* o_installed);

// Checks |m| against |view|. 0 when every entry matches; -1 otherwise, with one
// line per mismatch (naming the entry and both digests) in *o_problems.
int lum_preflight_run(const lum_manifest& m, const preflight_view& view, std::vector<std::string>* o_problems);

// The device's view (the paths of the writers' tables, the MTD partitions,
// the partition-updated and backup records).
preflight_view lum_preflight_device_view();

// The check that the verify command runs: lum_preflight_run on the device,
// every problem printed and logged. 0 when the device holds what the package
// was made for.
int lum_fota_preflight(const lum_manifest& m);

#endif
