/*
 * Decides whether a package fits the device by comparing the manifest's digests with digests of
 * the installed content; it only reads that content. lum_fota_preflight builds the device view and
 * hands it to lum_preflight_run, which reaches the content through the view's callbacks, so
 * another view can take the device's place. Ordinary entries are classified one by one; the rootfs
 * files follow once that loop has shown whether rootfs is still to be applied. Mismatches are
 * collected as text, so one run reports them all.
 */
#include "preflight.h"

#include <fcntl.h>
#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device.h"
#include "flash_access.h"
#include "kiv_fota_dua.h"
#include "kiv_log_message.h"
#include "partitions.h"

namespace {

// Partitions whose writer reads the whole MTD partition rather than a file.
bool is_mtd_entry(const char* entry) {
  const partition_desc* row = partition_named(entry);
  return row != nullptr && row->writer == WRITER_BOOT_LOADER;
}

// The digest of a raw partition with bad blocks as the patch engine reads it
// (its good blocks in order, then erased flash up to the partition's size),
// the first |limit| bytes of it (all when negative). Returns 0, 1 when the
// partition has no bad block (or is no MTD device) and is read straight
// through instead, or -1.
int digest_good_blocks(const char* mtd_path, int64_t limit, lum_digest* o_digest) {
  const int fd = device_open(mtd_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  mtd_view view;
  if (mtd_view_open(&view, fd) != 0 || view.good_count == view.blocks) {
    mtd_view_close(&view);
    device_close(fd);
    return 1;
  }
  // The size counts bad blocks too, while cap covers the good ones. With 6 blocks of 64 KiB and
  // one bad, size is 384 KiB and cap 320 KiB: the third chunk starts at 256 KiB, reads 64 KiB and
  // hashes another 64 KiB of 0xFF. A limit can only shorten this.
  uint64_t size = static_cast<uint64_t>(view.blocks) * view.erasesize;
  if (limit >= 0 && static_cast<uint64_t>(limit) < size) size = static_cast<uint64_t>(limit);
  const uint64_t cap = mtd_view_capacity(view);
  constexpr size_t kChunk = 128 * 1024;
  unsigned char* chunk = static_cast<unsigned char*>(std::malloc(kChunk));
  // A failed allocation skips the loop and ends in -1 through the same cleanup as a failed read.
  bool ok = chunk != nullptr;
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  for (uint64_t at = 0; ok && at < size;) {
    const size_t n = static_cast<size_t>(size - at < kChunk ? size - at : kChunk);
    const size_t have = at >= cap ? 0 : static_cast<size_t>(cap - at < n ? cap - at : n);
    if (have > 0) ok = mtd_view_read(view, at, chunk, have);
    std::memset(chunk + have, 0xFF, n - have);
    if (ok) crypto_hash_sha256_update(&st, chunk, n);
    at += n;
  }
  // The cleanup calls may change errno, so the value from a failed read is kept for the caller.
  const int saved = errno;
  std::free(chunk);
  mtd_view_close(&view);
  device_close(fd);
  errno = saved;
  if (!ok) return -1;
  o_digest->present = true;
  // The length saturates at the field's maximum, although the hash covers all of size.
  o_digest->len = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
  crypto_hash_sha256_final(&st, o_digest->sha256);
  return 0;
}

// Finds the character device of a partition and digests it. Only the result 1 leads to the
// straight read; -1 is passed on, so a failed read of good blocks is not retried in a way that
// would include the bad ones.
int digest_partition(const char* partition, int64_t limit, lum_digest* o_digest) {
  char mtd_path[MTD_PATH_LEN];
  std::memset(mtd_path, 0, sizeof mtd_path);
  if (kiv_dua_mtd_find(partition, mtd_path, MTD_TYPE_CHAR, sizeof mtd_path) != 0) return -1;
  const int rc = digest_good_blocks(mtd_path, limit, o_digest);
  if (rc != 1) return rc;
  return lum_sha256_path(mtd_path, limit, o_digest);
}

// The table row picks the source: a boot loader is read from its partition, other entries from
// their image path. An unknown entry or an empty path counts as nothing to read.
int device_installed(void*, const char* entry, int64_t limit, lum_digest* o_digest) {
  const partition_desc* row = partition_named(entry);
  if (row == nullptr) return -1;
  if (row->writer == WRITER_BOOT_LOADER) return digest_partition(row->name, limit, o_digest);
  if (row->image[0] == '\0') return -1;
  return lum_sha256_path(row->image, limit, o_digest);
}

int device_rootfs_file(void*, const char* name, lum_digest* o_digest) { return lum_sha256_path(name, -1, o_digest); }

// Zero and negative results both mean not done, so the entry is still checked.
bool device_done(void*, const char* entry) { return kiv_dua_check_updated(entry) > 0; }

int device_pending_backup(void*, const char* entry, int64_t limit, lum_digest* o_digest) {
  const partition_desc* row = partition_named(entry);
  if (row == nullptr) return -1;
  backup_info rec;
  // If the record is not filled in, the zeroed name stays empty and matches no named entry.
  std::memset(&rec, 0, sizeof rec);
  (void)lum_get_backup_status(&rec);
  // A name that fills its field has no terminator; testing that first keeps strcmp inside the
  // record.
  if (strnlen(rec.name, sizeof rec.name) == sizeof rec.name || std::strcmp(rec.name, entry) != 0 ||
      rec.status != BACKUP_STATUS_IN_PROGRESS) {
    return -1;
  }
  if (row->backup == BACKUP_MIRROR) return digest_partition(row->mirror, limit, o_digest);
  if (row->backup == BACKUP_FILE_COPY) return lum_sha256_path(row->backup_file, limit, o_digest);
  return -1;
}

std::string device_describe(void*, const char* entry) {
  const partition_desc* row = partition_named(entry);
  if (row == nullptr) return entry;
  if (row->writer == WRITER_BOOT_LOADER) return std::string("partition ") + entry;
  return row->image[0] != '\0' ? row->image : entry;
}

// The length to read for a digest: as much as it covers, or everything when
// absent (so that a missing digest never matches by accident).
int64_t limit_of(const lum_digest& d) { return d.present ? static_cast<int64_t>(d.len) : -1; }

}  // namespace

// The order of the tests decides the state: installed source first, then target, and the pending
// backup only when neither matched.
preflight_state lum_preflight_entry_state(const lum_manifest_entry& e, const preflight_view& v,
                                          lum_digest* o_installed) {
  const char* name = e.head.name;
  // The patch reads the whole image (or partition); the target may be a
  // prefix of the partition, the rest erased flash.
  lum_digest have;
  if (v.installed(v.ctx, name, -1, &have) != 0) have = lum_digest();
  if (o_installed != nullptr) *o_installed = have;
  if (lum_digest_equal(have, e.source)) return PREFLIGHT_SOURCE;
  // Already new: an image file is the target as a whole, a partition holds
  // it at its start.
  lum_digest have_target = have;
  // A partition needs a second read, cut to the target's length: a 300 KiB target in a 384 KiB
  // partition cannot be recognised by the digest of all 384 KiB. Other entries reuse the first
  // digest.
  if (e.target.present && is_mtd_entry(name) && v.installed(v.ctx, name, limit_of(e.target), &have_target) != 0) {
    have_target = lum_digest();
  }
  if (lum_digest_equal(have_target, e.target)) return PREFLIGHT_TARGET;
  lum_digest backup;
  if (v.pending_backup != nullptr && v.pending_backup(v.ctx, name, limit_of(e.source), &backup) == 0 &&
      lum_digest_equal(backup, e.source)) {
    return PREFLIGHT_BACKUP;
  }
  return PREFLIGHT_MISMATCH;
}

int lum_preflight_run(const lum_manifest& m, const preflight_view& v, std::vector<std::string>* o_problems) {
  int rc = 0;
  bool rootfs_applies = false;
  for (const lum_manifest_entry& e : m.entries) {
    const char* name = e.head.name;
    if (std::strcmp(name, "rootfs") == 0) {
      // Only notes that the files need checking; without a rootfs entry the flag stays false and
      // the file list is skipped.
      rootfs_applies = v.done == nullptr || !v.done(v.ctx, name);
      continue;
    }
    if (!e.source.present) continue;
    // An entry that no flow applies (nvrwo) changes nothing on the device.
    const partition_desc* row = partition_named(name);
    if (row == nullptr || row->flows == 0) continue;
    if (v.done != nullptr && v.done(v.ctx, name)) continue;
    lum_digest have;
    if (lum_preflight_entry_state(e, v, &have) != PREFLIGHT_MISMATCH) continue;
    const bool readable = have.present;
    o_problems->push_back(std::string(name) + " (" + v.describe(v.ctx, name) +
                          ") does not hold what the package was made for: installed " +
                          (readable ? lum_digest_text(have) : std::string("unreadable")) + ", package expects " +
                          lum_digest_text(e.source));
    rc = -1;
  }
  if (rootfs_applies) {
    for (const lum_manifest_file& f : m.files) {
      if (!f.source.present) continue;
      lum_digest have;
      const bool readable = v.rootfs_file(v.ctx, f.name.c_str(), &have) == 0;
      // Each file is judged alone, so a tree mixing old and new files passes.
      if (readable && (lum_digest_equal(have, f.source) || lum_digest_equal(have, f.target))) continue;
      o_problems->push_back("rootfs file " + f.name + " does not hold what the package was made for: installed " +
                            (readable ? lum_digest_text(have) : std::string("missing")) + ", package expects " +
                            lum_digest_text(f.source));
      rc = -1;
    }
  }
  return rc;
}

preflight_view lum_preflight_device_view() {
  preflight_view v;
  // The device callbacks ignore their context, so null is enough.
  v.ctx = nullptr;
  v.installed = device_installed;
  v.rootfs_file = device_rootfs_file;
  v.done = device_done;
  v.pending_backup = device_pending_backup;
  v.describe = device_describe;
  return v;
}

int lum_fota_preflight(const lum_manifest& m) {
  std::vector<std::string> problems;
  const int rc = lum_preflight_run(m, lum_preflight_device_view(), &problems);
  for (const std::string& p : problems) {
    std::printf("preflight: %s\n", p.c_str());
    kiv_log_printf("lum_fota_preflight", "%s\n", p.c_str());
  }
  if (rc != 0) {
    std::printf("preflight: the device does not hold what the package was made for, nothing written\n");
    kiv_log_printf("lum_fota_preflight", "the device does not hold what the package was made for, nothing written\n");
  } else {
    std::printf("preflight: the device holds what the package was made for\n");
    kiv_log_printf("lum_fota_preflight", "the device holds what the package was made for\n");
  }
  return rc;
}
