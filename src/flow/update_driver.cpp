#include "update_driver.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "device.h"
#include "file_util.h"
#include "flash_access.h"
#include "image_update.h"
#include "kiv_file_package.h"
#include "kiv_fota_dua.h"
#include "kiv_log_message.h"
#include "recovery_update.h"
#include "rootfs_mirror.h"
#include "rootfs_update.h"
#include "whole_image_update.h"

namespace {

// Every line of the driver goes under its own name.
constexpr const char* kDriverTag = "kiv_dua_update";
#define driver_log(...) kiv_log_printf(kDriverTag, __VA_ARGS__)

// One call's view of the partition being worked on.
struct partition_job {
  const char* name;
  const file_info* entry;
  int mode;
  int lookup_result;
};

void announce(const char* name) {
  driver_log("update %s!!!!!!\n", name);
  std::printf("\n->>>>>>>>>>>>>>>>>update %s!!!!!!\n", name);
  std::printf("->>>>>>>>>>>>>>>>>update %s!!!!!!\n", name);
  std::printf("->>>>>>>>>>>>>>>>>update %s!!!!!!\n", name);
}

// What a writer returns when it has requested the reboot of the rootfs
// handshake: the run ends there.
constexpr int kRebootPending = INT_MIN;

int write_rootfs(const partition_job& job) {
  driver_log("update rootfs!!!!!!\n");
  std::printf("\n->>>>>>>>>>>>>>>>>update rootfs!!!!!!\n");
  std::printf("->>>>>>>>>>>>>>>>>update rootfs!!!!!!\n");
  std::printf("->>>>>>>>>>>>>>>>>update rootfs!!!!!!\n");
  if (!rootfs_handshake_started()) {
    // The mirror copy must exist before the running file system is touched:
    // the start-up handler makes it after this reboot.
    if (!write_rootfs_info(ROOTFS_BACKUP_REQUEST)) {
      // Without the request the start-up would never make the mirror, and
      // every reboot would ask again: the update fails with nothing changed.
      kiv_log_message(kDriverTag, "%s cannot be written, rootfs is not updated\n", ROOTFS_INFO_FILE);
      return -1;
    }
    std::printf("ready to reboot system and backup rootfs\n");
    rootfs_handshake_reboot();
    // The reboot is under way; nothing more may happen in this run, and the
    // flow must not record an outcome for an update that has not run.
    kiv_release_log_handle();
    return kRebootPending;
  }
  if (rootfs_mirror_missing()) {
    // Without its mirror an interrupted rewrite could not be rolled back.
    kiv_log_message(kDriverTag, "rootfs-mirror holds no copy of rootfs, rootfs is not updated\n");
    return -1;
  }
  if (!write_rootfs_info("recovery rootfs")) {
    // A rewrite that a power cut could interrupt must be marked first, or the
    // start-up would not put the tree back: nothing is changed, and the
    // handshake ends so that the normal system keeps its mirror current.
    kiv_log_message(kDriverTag, "%s cannot be written, rootfs is not updated\n", ROOTFS_INFO_FILE);
    rootfs_handshake_end();
    return -1;
  }
  std::printf("echo recovert rootfs to rootfs-info\n");
  const int rc = lum_fota_update_rootfs(job.name, KIV_DUA_DELTA_PACKAGE, job.entry->offset, job.entry->size,
                                        job.entry->filecount, job.mode);
  if (rc < 0) {
    // The normal system must not start on a tree that is half new: the
    // mirror still holds the tree from before this update.
    const int back = rootfs_restore_from_mirror();
    kiv_log_message(kDriverTag, "rootfs update failed, rootfs %s from rootfs-mirror\n",
                    back == 0 ? "restored" : "not restored");
  }
  return rc;
}

int write_recoveryfs(const partition_job& job) {
  driver_log("update recoveryfs!!!!!!\n");
  for (int i = 0; i < 3; ++i) std::fprintf(stderr, "->>>>>>>>>>>>>>>>>update recoveryfs!!!!!!\n");
  return lum_fota_update_recoveryfs(job.name, KIV_DUA_DELTA_PACKAGE, job.entry->offset, job.entry->size, job.mode);
}

int write_whole_image(const partition_job& job) {
  announce(job.name);
  return lum_fota_override_partition(job.name, job.entry->offset, job.entry->size, job.entry->imagesize);
}

int write_image_patch(const partition_job& job) {
  announce(job.name);
  return lum_fota_update_partition(job.name, KIV_DUA_DELTA_PACKAGE, job.entry->offset, job.entry->size,
                                   job.entry->imagesize, job.mode);
}

int write_uboot(const partition_job& job) {
  driver_log("update uboot!!!!!!\n");
  std::printf("\n->>>>>>>>>>>>>>>>>update uboot!!!!!!\n");
  std::printf("->>>>>>>>>>>>>>>>>update uboot!!!!!!\n");
  std::printf("->>>>>>>>>>>>>>>>>update uboot!!!!!!\n");
  const int rc = lum_fota_update_uboot(job.name, job.entry->offset, job.entry->size);
  // The boot stage learns which boot loader was written, even after a failure.
  const int mark = lum_set_flag_to_flash(FOTAFLAG_STORE, BOOT_LOADER_NAME_OFFSET,
                                         reinterpret_cast<const unsigned char*>(job.name),
                                         static_cast<unsigned>(std::strlen(job.name)));
  return rc + mark;
}

int no_writer(const partition_job& job) { return job.lookup_result; }

// The writer of each kind of partition.
int (*writer_of(const partition_desc* row))(const partition_job&) {
  switch (row != nullptr ? row->writer : WRITER_NONE) {
    case WRITER_ROOTFS:
      return write_rootfs;
    case WRITER_RECOVERY:
      return write_recoveryfs;
    case WRITER_WHOLE_IMAGE:
      return write_whole_image;
    case WRITER_IMAGE_PATCH:
      return write_image_patch;
    case WRITER_BOOT_LOADER:
      return write_uboot;
    case WRITER_NONE:
      break;
  }
  return no_writer;
}

void new_record(backup_info* rec, const char* name, int32_t status) {
  std::memset(rec, 0xFF, sizeof *rec);
  std::snprintf(rec->name, sizeof rec->name, "%s", name);
  rec->status = status;
}

bool record_names(const backup_info& rec, const char* name) {
  const size_t len = strnlen(rec.name, sizeof rec.name);
  return len < sizeof rec.name && std::strcmp(rec.name, name) == 0;
}

// Puts back the copy of a partition whose update was cut short. Returns false
// when the copy could not be put back: patching a half-restored image would
// install garbage.
bool restore(const char* name, const backup_info& rec) {
  std::printf("Maybe upgrade %.*s failed and needs to recovery it\n", static_cast<int>(sizeof rec.name), rec.name);
  const partition_desc* row = partition_named(name);
  const backup_kind kind = row != nullptr ? row->backup : BACKUP_UNCHANGED;
  if (kind == BACKUP_FILE_COPY) {
    std::printf("src file:%s\n", row->backup_file);
    std::printf("dst file:%s\n", row->image);
    return copy_file(row->backup_file, row->image) == 0;
  }
  if (kind == BACKUP_MIRROR) {
    int32_t size = rec.size;
    if (size <= 0) {
      // Left by a run that could not find the partition: the mirror holds the
      // whole partition, so the whole partition is what comes back.
      char mtd_path[128];
      std::memset(mtd_path, 0, sizeof mtd_path);
      if (kiv_dua_mtd_find(name, mtd_path, 0, sizeof mtd_path) < 0) return false;
      size = path_size(mtd_path);
      if (size <= 0) return false;
    }
    return copy_partition_data(row->mirror, name, size) == 0;
  }
  // A handshake partition was already put back by the start-up handler.
  return true;
}

// Takes the backup of a partition about to be updated and records it. Returns
// false when an image copy could not be made: updating without it would leave
// nothing to roll back to.
bool take_backup(const char* name, const file_info& entry, backup_info* rec) {
  std::printf("partition name:%s,%d\n", name, static_cast<int>(std::strlen(name)));
  bool ok = true;
  const partition_desc* row = partition_named(name);
  switch (row != nullptr ? row->backup : BACKUP_UNCHANGED) {
    case BACKUP_MIRROR:
    case BACKUP_HANDSHAKE: {
      std::printf("\n********************Backup partition already exist\n");
      std::printf("********************Backup partition already exist\n");
      std::printf("********************Backup partition already exist\n");
      new_record(rec, name, BACKUP_STATUS_IN_PROGRESS);
      char mtd_path[128];
      std::memset(mtd_path, 0, sizeof mtd_path);
      (void)kiv_dua_mtd_find(name, mtd_path, MTD_TYPE_CHAR, sizeof mtd_path);
      rec->size = path_size(mtd_path);
      // A record without a size could never be restored from: the partition
      // is not touched rather than left without a way back.
      if (rec->size <= 0) {
        kiv_log_message(kDriverTag, "%s not found, no backup taken\n", name);
        return false;
      }
      break;
    }
    case BACKUP_NONE:
      std::printf("No need to backup\n");
      new_record(rec, name, BACKUP_STATUS_NO_BACKUP);
      break;
    case BACKUP_FILE_COPY: {
      std::printf("src file:%s\n", row->image);
      std::printf("dst file:%s\n", row->backup_file);
      ok = copy_file(row->image, row->backup_file) == 0;
      std::printf("\n*******************Back up %s success\n", name);
      std::printf("*******************Back up %s success\n", name);
      std::printf("*******************Back up %s success\n", name);
      new_record(rec, name, BACKUP_STATUS_IN_PROGRESS);
      rec->size = static_cast<int32_t>(entry.imagesize);
      break;
    }
    case BACKUP_UNCHANGED:
      break;
  }
  if (!ok) return false;
  (void)lum_set_backup_status(rec);
  return true;
}

enum step_result {
  STEP_DONE,    // on to the next partition
  STEP_FAILED,  // the call stops with an error
  STEP_REBOOT,  // the call stops, the run ends for the requested reboot
};

// One partition.
step_result update_partition(const char* name, int mode) {
  if (kiv_dua_check_updated(name) > 0) {
    driver_log("the partition: %s was updated! continue!!!\n", name);
    return STEP_DONE;
  }
  file_info entry;
  std::memset(&entry, 0, sizeof entry);
  const int found = lum_get_partfile_info(KIV_DUA_DELTA_PACKAGE, name, &entry);
  if (found == 0) return STEP_DONE;
  if (found < 0) {
    kiv_log_message(kDriverTag, "get infile offset error\n");
    return STEP_FAILED;
  }

  backup_info rec;
  (void)lum_get_backup_status(&rec);
  std::printf("backup info-->name:%.*s\n", static_cast<int>(sizeof rec.name), rec.name);
  std::printf("backup info-->status:%d\n", rec.status);

  bool protected_ok = true;
  if (record_names(rec, name) && rec.status == BACKUP_STATUS_IN_PROGRESS) {
    protected_ok = restore(name, rec);
  } else {
    protected_ok = take_backup(name, entry, &rec);
  }
  driver_log("start update %s, mode is %d\n", name, mode);

  int result = -1;
  if (protected_ok) {
    const partition_job job{name, &entry, mode, found};
    result = writer_of(partition_named(name))(job);
  }
  if (result == kRebootPending) return STEP_REBOOT;
  if (result < 0) {
    kiv_log_message(kDriverTag, "image %s update error, mode is %d\n", name, mode);
    // The device is handed back after this run: a partition its writer left
    // half-written is put back from its copy now, not by some later update.
    const partition_desc* row = partition_named(name);
    const backup_kind kind = row != nullptr ? row->backup : BACKUP_UNCHANGED;
    if (protected_ok && (kind == BACKUP_FILE_COPY || kind == BACKUP_MIRROR) && record_names(rec, name) &&
        rec.status == BACKUP_STATUS_IN_PROGRESS) {
      if (restore(name, rec)) {
        driver_log("%s put back from its copy\n", name);
      } else {
        driver_log("%s could not be put back from its copy\n", name);
      }
    }
    return STEP_FAILED;
  }
  kiv_dua_set_partition_updated(name);
  rec.status = BACKUP_STATUS_DONE;
  (void)lum_set_backup_status(&rec);
  // Only now that the partition counts as done may its backup go: before, a
  // power cut would make the next run restore from a copy that is gone.
  lum_fota_remove_image_backup(name);
  std::printf("end update %s, mode is %d\n", name, mode);
  return STEP_DONE;
}

// An update of rootfs needs a mirror that can keep all of rootfs, or an
// interrupted rewrite could only be rolled back in part. Checked before the
// first partition is written, not when the flow reaches rootfs: the images
// before it would already be new.
bool rootfs_mirror_usable(update_flow flow) {
  const partition_desc* row = partition_named("rootfs");
  if (row == nullptr || (row->flows & flow) == 0) return true;
  if (kiv_dua_check_updated("rootfs") > 0) return true;
  if (rootfs_mirror_can_hold_rootfs()) return true;
  file_info entry;
  std::memset(&entry, 0, sizeof entry);
  // A package without rootfs never uses the mirror.
  return lum_get_partfile_info(KIV_DUA_DELTA_PACKAGE, "rootfs", &entry) == 0;
}

}  // namespace

int kiv_dua_update(update_flow i_flow, int i_mode) {
  driver_log("kiv_dua_update start\n");
  // Progress that cannot be recorded would be patched again after a power
  // cut; marks of another package would skip partitions it never wrote.
  if (!kiv_dua_record_usable() || kiv_dua_claim_updated_record(KIV_DUA_DELTA_PACKAGE) != 0) {
    kiv_log_message(kDriverTag, "the partition-updated record cannot record progress, nothing is updated\n");
    driver_log("kiv_dua_update error\n");
    return -1;
  }
  if (!rootfs_mirror_usable(i_flow)) {
    kiv_log_message(kDriverTag, "rootfs-mirror cannot hold rootfs, nothing is updated\n");
    driver_log("kiv_dua_update error\n");
    return -1;
  }
  for (size_t i = 0; i < partition_count; ++i) {
    const partition_desc& row = partition_table[i];
    if ((row.flows & i_flow) == 0) continue;
    const step_result step = update_partition(row.name, i_mode);
    if (step == STEP_REBOOT) return KIV_DUA_REBOOT_PENDING;
    if (step == STEP_FAILED) {
      // The marks stay: the partitions already made new by this package are
      // skipped when it is tried again, never patched a second time.
      driver_log("kiv_dua_update error\n");
      return -1;
    }
  }
  kiv_log_message(kDriverTag, "kiv_dua_update end\n");
  return 0;
}
