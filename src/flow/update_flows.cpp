#include "update_flows.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "device.h"
#include "closing.h"
#include "flash_access.h"
#include "kernel_hook.h"
#include "kiv_fota_dua.h"
#include "kiv_log_message.h"
#include "rootfs_mirror.h"
#include "update_driver.h"

namespace {

constexpr int kHandOverAttempts = 3;
constexpr int kFirstAttemptCounter = 2;
constexpr size_t kReadBackLen = 20;

const char* error_text() { return std::strerror(errno); }

void set_boot_flag(unsigned char value) {
  (void)lum_set_flag_to_flash(FOTAFLAG_STORE, BOOT_FLAG_OFFSET, &value, 1);
}

// A hand-over flag write between the kernel-hook calls the device expects.
int bracketed_flag_write(int i_update_flag) {
  fota_kernel_call(1);
  fota_kernel_call(0);
  const int rc = kiv_set_fota_update_flag(i_update_flag);
  fota_kernel_call(0);
  return rc;
}

bool reads_recovery_mark(const char* buf) {
  return std::memcmp(buf, KIV_FOTA_RECOVERY_MARK, KIV_FOTA_RECOVERY_MARK_LEN) == 0;
}

// How a hand-over of the update flag ended.
enum class hand_over { confirmed, failed, exhausted };

// The hand-over retry loop of the flows, logged under the flow's name |tag|:
// |write| sets the flag (false when it failed, having said why), the flag is
// read back and |confirmed| judges it; up to kHandOverAttempts times.
template <typename Write, typename Confirmed>
hand_over hand_over_with_retries(const char* tag, Write write, Confirmed confirmed) {
  for (int n = kFirstAttemptCounter; n < kFirstAttemptCounter + kHandOverAttempts; ++n) {
    if (!write()) return hand_over::failed;
    char buf[kReadBackLen];
    std::memset(buf, 0, sizeof buf);
    const int r = kiv_get_fota_update_flag(buf, sizeof buf);
    if (r < 0) {
      kiv_log_message(tag, "kiv_dua_recoveryfs_update kiv_get_fota_update_flag faild: %d %s\n", r, error_text());
      return hand_over::failed;
    }
    if (confirmed(buf)) return hand_over::confirmed;
    kiv_log_printf(tag, "recovery start update flag set faild:%.20s\n", buf);
    kiv_log_printf(tag, "try to write update flag the %d time\n", n);
  }
  std::printf("fota-flag readback check failed more than 3 times!\n");
  return hand_over::exhausted;
}

// Records a success status and only then forgets which partitions are done:
// a power cut between the two leaves both saying "done", never a cleared
// record beside an old status that would make the next run patch again.
// The marks of the flows |keep_flows| stay: a finished recovery update keeps
// the system partitions that a failed run of the same package made new, or
// the system update that follows would patch them a second time.
int record_success(update_status i_status, unsigned keep_flows = 0) {
  const int rc = kiv_dua_set_update_status(i_status);
  if (rc == 0 && keep_flows == 0) kiv_dua_clear_updated_status();
  if (rc == 0 && keep_flows != 0) kiv_dua_clear_updated_status_except(keep_flows);
  return rc;
}

// Failure sequence of both recovery flows, logged under the flow's name |tag|:
// the recovery bit goes, the hand-over flag is cleared, the log is released.
int recovery_failure(const char* tag, bool kernel_hook) {
  kiv_dua_set_reco_status(0);
  const int r = kernel_hook ? bracketed_flag_write(1) : kiv_set_fota_update_flag(1);
  if (r < 0) {
    kiv_log_printf(tag, "error0: kiv_dua_recoveryfs_update kiv_set_fota_update_flag faild: %d %s\n", r,
                   error_text());
  }
  kiv_log_message(tag, "kiv_dua_recoveryfs_update error\n");
  kiv_log_message(tag, "recovery update failed! Now will reboot to try to update again!\n");
  kiv_release_log_handle();
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// System update

int kiv_dua_system_update() {
  log_printf("kiv_dua_system_update start\n");
  const int updated = kiv_dua_update(FLOW_SYSTEM, 0);
  if (updated == KIV_DUA_REBOOT_PENDING) return updated;
  if (updated < 0) {
    log_message("update system error\n");
    (void)kiv_dua_set_update_status(UPDATE_STATUS_SYSTEM_FAILED);
  } else if (record_success(UPDATE_STATUS_SYSTEM_DONE) == 0) {
    std::fprintf(stderr, "kiv_dua_system_update end \n");
    log_message("kiv_dua_system_update end\n");
    return 0;
  } else {
    log_message("set update status error\n");
  }
  set_boot_flag(BACKUP_SYSTEM);
  std::printf("lum set BACKUP_SYSTEM to flash\n");
  return -1;
}

int do_update_system() {
  const int status = kiv_dua_get_update_status();
  if (status == UPDATE_STATUS_NONE || status == UPDATE_STATUS_IDLE) {
    log_message("No need to update system\n");
  } else if (const int updated = kiv_dua_system_update(); updated == KIV_DUA_REBOOT_PENDING) {
    return updated;
  } else if (updated != 0) {
    log_message("update system is error\n");
  } else {
    log_message("update system is OK\n");
    log_printf("get update status is %d\n", kiv_dua_get_update_status());
    set_boot_flag(NORMAL_SYSTEM);
    log_message("lum set NORMAL_SYSTEM to flash\n");

    // Here a failed write goes straight to the closing sequence, before the
    // last kernel-hook call.
    const char* tag = __func__;
    const auto write = [tag] {
      fota_kernel_call(1);
      fota_kernel_call(0);
      if (kiv_set_fota_update_flag(1) != 0) {
        kiv_log_message(tag, "kiv_set_fota_update_flag is error\n");
        return false;
      }
      fota_kernel_call(0);
      return true;
    };
    const auto handed_over = [](const char* flag) { return !reads_recovery_mark(flag); };
    if (hand_over_with_retries(tag, write, handed_over) == hand_over::confirmed) {
      log_message("system update success! Now will reboot to main system!\n");
      return 0;
    }
  }

  // Closing sequence of every failure.
  if (bracketed_flag_write(1) != 0) {
    log_message("error0: kiv_set_fota_update_flag is error\n");
  }
  log_message("system update failed! Now will reboot to main system!\n");
  kiv_release_log_handle();
  return -1;
}

int update_system_command() {
  for (int i = 0; i < 4; ++i) {
    std::fprintf(stderr, ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>Begin to update system................\n");
  }
  int result = 0;
  const int updated = do_update_system();
  if (updated == KIV_DUA_REBOOT_PENDING) return REBOOT_PENDING_EXIT_STATUS;
  if (updated != 0) {
    std::printf("System update failed!Backup package for analyse\n");
    result = backup_failed_package(DELTA_PACKAGE_SYSTEM_FAILED, 0);
  }
  unsigned char flag = 0xFF;
  (void)lum_get_flag_from_flash(FOTAFLAG_STORE, BOOT_FLAG_OFFSET, &flag, 1);
  kiv_log_message("main", "lum_get_flag_from_flash:0x%x\n", flag);
  request_reboot();
  return result;
}

// ---------------------------------------------------------------------------
// Recovery updates

int lum_dua_recoveryfs_update() {
  log_printf("lum_dua_recoveryfs_update start\n");
  kiv_dua_set_reco_status(1);
  bool failed = false;
  const int updated = kiv_dua_update(FLOW_RECOVERYFS, 0);
  if (updated == KIV_DUA_REBOOT_PENDING) return updated;
  if (updated < 0) {
    log_message("update recoveryfs error\n");
    (void)kiv_dua_set_update_status(UPDATE_STATUS_RECOVERY_FAILED);
    failed = true;
  } else {
    kiv_dua_set_reco_status(0);
    if (record_success(UPDATE_STATUS_RECOVERYFS_DONE, FLOW_SYSTEM) != 0) {
      log_message("set update status error\n");
      failed = true;
    }
  }

  const char* tag = __func__;
  const auto write = [tag] {
    set_boot_flag(RECOVERY_SYSTEM);
    std::printf("lum set RECOVERY_SYSTEM to flash\n");
    (void)device_system("echo ENTER_RECOVERY > /cache/lum_fota/fota_flag");
    const int r = bracketed_flag_write(0);
    if (r < 0) {
      kiv_log_message(tag, "kiv_dua_recoveryfs_update kiv_set_fota_update_flag faild: %d %s\n", r, error_text());
      return false;
    }
    device_sleep(1);
    return true;
  };
  if (!failed && hand_over_with_retries(tag, write, reads_recovery_mark) == hand_over::confirmed) {
    log_message("recoveryfs update end\n");
    log_message("recovery update success! Now will reboot to enter recovery system!\n");
    kiv_release_log_handle();
    return 0;
  }

  return recovery_failure(__func__, true);
}

int lum_dua_recovery_kernel_update() {
  log_printf("lum_dua_recovery_kernel_update start\n");
  const int updated = kiv_dua_update(FLOW_RECOVERY_KERNEL, 0);
  if (updated == KIV_DUA_REBOOT_PENDING) return updated;
  if (updated < 0) {
    log_message("update recovery kernel error\n");
    (void)kiv_dua_set_update_status(UPDATE_STATUS_RECOVERY_FAILED);
  } else {
    kiv_dua_set_reco_status(0);
    if (record_success(UPDATE_STATUS_SYSTEM_DONE) == 0) {
      std::printf("recovery kernel update end...\n");
      std::printf("recovery update success! Now will reboot to enter normal system!\n");
      kiv_release_log_handle();
      return 0;
    }
    log_message("set update status error\n");
  }
  // The recovery-kernel flow writes the flag file without the kernel hook.
  return recovery_failure(__func__, false);
}

int update_recoveryfs_command() {
  set_boot_flag(BACKUP_SYSTEM);
  std::printf("lum set BACKUP_SYSTEM to flash\n");
  for (int i = 0; i < 4; ++i) {
    std::fprintf(stderr, ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>Begin to update recoveryfs................\n");
  }
  int result = 4;
  const int updated = lum_dua_recoveryfs_update();
  if (updated == KIV_DUA_REBOOT_PENDING) return REBOOT_PENDING_EXIT_STATUS;
  if (updated != 0) {
    kiv_log_message("main", "Recovery update failed!Backup package for analyse\n");
    result = backup_failed_package(DELTA_PACKAGE_RECO_FAILED);
  }
  request_reboot();
  return result;
}

int update_recovery_kernel_command() {
  int result = lum_dua_recovery_kernel_update();
  if (result == KIV_DUA_REBOOT_PENDING) return REBOOT_PENDING_EXIT_STATUS;
  if (result < 0) {
    kiv_log_message("main", "Recovery update failed!Backup package for analyse\n");
    result = backup_failed_package(DELTA_PACKAGE_RECO_FAILED);
  }
  request_reboot();
  return result;
}
