#include "entry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "closing.h"
#include "device.h"
#include "kiv_fota_dua.h"
#include "kiv_log_message.h"
#include "package_verify.h"
#include "preflight.h"
#include "rootfs_mirror.h"
#include "update_flows.h"

// Lines of the command driver are logged under the entry's own name.
constexpr const char* kMainTag = "main";
#define main_log(...) kiv_log_printf(kMainTag, __VA_ARGS__)

namespace {

// The bodies of the commands, after their first log line and prepare_work.
int run_verify();
int run_clear_update_flag();
int run_set_update_flag();
int run_update_recoveryfs();
int run_update_recovery_kernel();
int run_update_system();

struct command_row {
  const char* word;
  size_t length;           // leading characters compared
  const char* start_line;  // logged under main before preparing
  int append;              // prepare_work: keep the log and append
  int reco_log;            // prepare_work: use the recovery log
  int (*body)();
};

// Selection order matters: the first row whose word is a prefix of the
// command word runs.
const command_row command_table[] = {
    {"verify", 6, "verify start to prepare_work\n", 0, 0, run_verify},
    {"clear_update_flag", 17, "clear update result start to prepare_work\n", 1, 0, run_clear_update_flag},
    {"set_update_flag", 15, "set update result start to prepare_work\n", 1, 0, run_set_update_flag},
    {"update_recoveryfs", 17, "update recoveryfs start to prepare_work\n", 0, 1, run_update_recoveryfs},
    {"update_recovery_kernel", 22, "update recovery kernel start to prepare_work\n", 0, 1,
     run_update_recovery_kernel},
    {"update_system", 13, "update system start to prepare_work\n", 0, 0, run_update_system},
};

const command_row* current_row = nullptr;

// Log line and preparation shared by every command body.
void start_command() {
  main_log("%s", current_row->start_line);
  (void)prepare_work(current_row->append, current_row->reco_log);
}

int run_verify() {
  // Both run logs go before the new normal log is opened.
  (void)device_system("rm -rf /cache/lum_fota/log*");
  start_command();
  if (do_verify() == 0) return 0;
  // Kept under another name for analysis; the update commands then find no package.
  kiv_log_message(kMainTag, "backup verify failed package for analyse\n");
  return backup_failed_package(DELTA_PACKAGE_VERIFY_FAILED);
}

int run_clear_update_flag() {
  start_command();
  return kiv_dua_set_update_status(UPDATE_STATUS_IDLE);
}

int run_set_update_flag() {
  const int status = kiv_dua_get_update_status();
  if (status == UPDATE_STATUS_NONE || status == UPDATE_STATUS_SYSTEM_DONE) {
    const int rc = kiv_dua_set_update_status(UPDATE_STATUS_NONE);
    kiv_log_message(kMainTag, "update status:%d, return\n", status);
    return rc;
  }
  start_command();
  return kiv_dua_set_update_status(UPDATE_STATUS_FLAG_SET);
}

int run_update_recoveryfs() {
  start_command();
  return update_recoveryfs_command();
}

int run_update_recovery_kernel() {
  start_command();
  return update_recovery_kernel_command();
}

int run_update_system() {
  start_command();
  return update_system_command();
}

}  // namespace

int do_verify() {
  const int rc = lum_dua_verify_delta(lum_fota_preflight);
  if (rc == 0) {
    log_message("delta verify is OK\n");
  } else {
    log_message("delta verify is failed!!!\n");
  }
  return rc;
}

namespace {

constexpr const char* kAgentLock = "/cache/lum_fota/lock";

// One agent at a time: two runs at once would interleave their writes to the
// same images and records. The lock goes with the process (the kernel drops
// it however the run ends); a run that finds it taken does nothing at all.
// Without a lock file (no work directory yet: nothing to interleave with;
// a /cache that cannot hold one) the run goes on as before: refusing would
// leave the device stuck with nothing gained.
bool take_agent_lock() {
  const int fd = device_open(kAgentLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // held until the process ends
  const bool busy = errno == EWOULDBLOCK;
  device_close(fd);
  return !busy;
}

}  // namespace

int lum_fota_reco_main(int argc, char** argv) {
  std::printf(">>>>>>>>>>>>>>>lum_fota_reco start!!<<<<<<<<<<<<<<<<\n");
  if (!take_agent_lock()) {
    std::printf("another lum_fota_reco is running, nothing done\n");
    return -1;
  }
  (void)device_system("mount -o remount, rw /");
  (void)device_system("mount -o remount, rw /mnt/imagefs");

  // A run that the control file ends (an unreadable file, a restore and its
  // reboot) ends here, before any command.
  if (const int end = handle_rootfs_info(); end != 0) return end;

  if (argc != 2 || argv == nullptr || argv[1] == nullptr || argv[1][0] == '\0') {
    kiv_log_message(kMainTag, "Input error!\n");
    return -1;
  }

  const char* word = argv[1];
  current_row = nullptr;
  for (const command_row& row : command_table) {
    if (std::strncmp(word, row.word, row.length) == 0) {
      current_row = &row;
      break;
    }
  }
  if (current_row == nullptr) {
    device_sleep(1);
    kiv_log_message(kMainTag, "Input error!\n");
    return -1;
  }

  const int result = current_row->body();
  kiv_release_log_handle();
  return result;
}
