// Update state store: the partition-updated record, the update status, the
// hand-over flag file and the backup record; and the work preparation that every
// command runs before its body.
#ifndef LUM_FOTA_KIV_FOTA_DUA_H
#define LUM_FOTA_KIV_FOTA_DUA_H

#include <cstddef>
#include <cstdint>

// ---- fixed paths -----------------------------------------------------------

constexpr const char* KIV_DUA_WORK_DIR = "/cache/lum_fota/";
constexpr const char* KIV_DUA_UPDATE_STATUS_FILE = "/cache/lum_fota/update_status";
constexpr const char* KIV_DUA_BACKUP_INFO_FILE = "/cache/lum_fota/backup_info";
constexpr const char* KIV_DUA_DELTA_PACKAGE = "/cache/lum_fota/delta.package";

// The partition-updated record; the flag store "fotaflag" lives in it too.
constexpr const char* KIV_DUA_PART_UPDATED_FLAG_FILE = "/cache/lum_fota/updateflag";

// Path settings, fixed at build time; the operations refuse to work when one is
// empty.
constexpr size_t KIV_DUA_PATH_SETTING_LEN = 256;
extern char part_updated_flag_path[KIV_DUA_PATH_SETTING_LEN];  // KIV_DUA_PART_UPDATED_FLAG_FILE
extern char fota_flag_file_path[KIV_DUA_PATH_SETTING_LEN];     // "/mnt/imagefs/fotaflag"

// ---- partition-updated record ----------------------------------------------

// Byte offset of the status word KIV_DUA_PART_UPDATED_FLAG in the record.
constexpr long KIV_DUA_PART_FLAG_OFFSET = 32;
// Length of a freshly created record: 32 zero bytes and the word.
constexpr size_t KIV_DUA_PART_FLAG_FILE_LEN = 36;
// An invalid word: never used, reset by prepare_work.
constexpr uint32_t KIV_DUA_PART_FLAG_INVALID = 0xFFFFFFFFu;
// Set while a recovery file-system update is in progress.
constexpr uint32_t RECO_STATUS_BIT = 0x00100000u;

// The bit of each partition is its row's record_bit (partitions.h).
void kiv_dua_set_reco_status(unsigned int i_reco_status);
int kiv_dua_check_updated(const char* i_partition_name);
void kiv_dua_set_partition_updated(const char* i_partition_name);
void kiv_dua_clear_updated_status();
// Clears the marks but those of the partitions that the flows |keep_flows|
// (update_flow bits) update; a word that cannot be read, or is invalid, is
// cleared whole.
void kiv_dua_clear_updated_status_except(unsigned keep_flows);

// Which package the partition marks of the record belong to: a fingerprint of
// the whole package file. The marks survive a failed run, so that a retry of
// the same package never patches a partition that is already new; a different
// package starts afresh.
constexpr const char* KIV_DUA_RECORD_OWNER_FILE = "/cache/lum_fota/updateflag_package";
// Makes the record belong to the package at |i_package_path|: when the owner
// file names another package, the partition marks are cleared (the recovery
// bit is kept) and the owner file is rewritten. A record without an owner file
// (left by an older agent) keeps its marks. 0, or -1 when the record or the
// owner file cannot be written: the update must not run then.
int kiv_dua_claim_updated_record(const char* i_package_path);
// True when the record can hold progress: at least 36 bytes, a valid word.
bool kiv_dua_record_usable();

// ---- update status ---------------------------------------------------------

// The values of the update status file (a decimal number).
enum update_status : int {
  UPDATE_STATUS_NONE = -1,             // no status (also what a read that finds no number gives)
  UPDATE_STATUS_VERIFY_PASSED = 0,     // the package passed verification
  UPDATE_STATUS_VERIFY_FAILED = 1,     // the package failed verification
  UPDATE_STATUS_SYSTEM_DONE = 2,       // the system (or recovery-kernel) update succeeded
  UPDATE_STATUS_SYSTEM_FAILED = 3,     // the system update failed
  UPDATE_STATUS_RECOVERYFS_DONE = 4,   // the recovery file system was updated
  UPDATE_STATUS_RECOVERY_FAILED = 5,   // a recovery update failed
  UPDATE_STATUS_IDLE = 6,              // no update is pending
  UPDATE_STATUS_FLAG_SET = 7,          // set_update_flag: a system update may run
};

int kiv_dua_set_update_status(int i_update_status);
int kiv_dua_get_update_status();

// ---- hand-over flag file ---------------------------------------------------

constexpr size_t KIV_FOTA_FLAG_LEN = 32;
constexpr const char* KIV_FOTA_RECOVERY_MARK = "FOTA-RECOVERY";
constexpr size_t KIV_FOTA_RECOVERY_MARK_LEN = 13;

// 0 writes the mark "FOTA-RECOVERY", any other value the cleared form.
int kiv_set_fota_update_flag(int i_update_flag);
// 0 read, -1 path empty or file missing, -2 nothing read, -3 null buffer.
int kiv_get_fota_update_flag(char* o_flag, int i_len);

// ---- backup record ---------------------------------------------------------

struct backup_info {
  char name[132];
  int32_t size;
  int32_t reserved;
  int32_t status;
};
static_assert(sizeof(backup_info) == 144, "backup_info is a 144-byte record");
static_assert(offsetof(backup_info, size) == 132, "backup_info.size at 132");
static_assert(offsetof(backup_info, reserved) == 136, "backup_info.reserved at 136");
static_assert(offsetof(backup_info, status) == 140, "backup_info.status at 140");

constexpr int32_t BACKUP_STATUS_IN_PROGRESS = 0;
constexpr int32_t BACKUP_STATUS_DONE = 1;
constexpr int32_t BACKUP_STATUS_NO_BACKUP = 255;

int lum_get_backup_status(backup_info* o_backup_info);
int lum_set_backup_status(const backup_info* i_backup_info);

// ---- work preparation ------------------------------------------------------

int prepare_work(int i_append, int i_reco_log);
int kiv_dua_check_part_flag();

#endif
