#include "rootfs_mirror.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "device.h"
#include "file_util.h"
#include "flash_access.h"
#include "kernel_hook.h"
#include "kiv_file_package.h"
#include "kiv_fota_dua.h"
#include "kiv_log_message.h"

namespace {

constexpr size_t kControlReadLen = 32;

// The words are compared as raw prefixes: echo's line end, or anything else
// after them, does not matter.
bool starts_with(const char* buf, const char* word) { return std::memcmp(buf, word, std::strlen(word)) == 0; }

// Status 1 of a run whose control file cannot be opened or read.
constexpr int kUnreadableExitStatus = 1;

// True when the package still has a rootfs update to finish: a rewrite of the
// tree may have begun.
bool rootfs_update_pending() {
  file_info entry;
  std::memset(&entry, 0, sizeof entry);
  if (device_access(KIV_DUA_DELTA_PACKAGE, F_OK) != 0) return false;
  if (lum_get_partfile_info(KIV_DUA_DELTA_PACKAGE, "rootfs", &entry) <= 0) return false;
  return kiv_dua_check_updated("rootfs") == 0;
}

// The whole rootfs partition into its mirror. Without the size of rootfs
// nothing is copied: a guessed count could leave part of the tree out.
int mirror_rootfs() {
  const int64_t size = kiv_dua_mtd_size("rootfs");
  if (size <= 0) {
    std::printf("get mtd device by partition name failed\n");
    return -1;
  }
  return copy_partition_data("rootfs", "rootfs-mirror", static_cast<int>(size));
}

// The mirror back over the whole rootfs partition. A mirror smaller than
// rootfs (left by an agent that copied a fixed part) gives back what it holds,
// which is all such an agent kept; the copy refuses nothing it could restore.
int restore_rootfs() {
  int64_t size = kiv_dua_mtd_size("rootfs");
  if (size <= 0) {
    std::printf("get mtd device by partition name failed\n");
    return -1;
  }
  const int64_t mirror = kiv_dua_mtd_size("rootfs-mirror");
  if (mirror > 0 && mirror < size) size = mirror;
  return copy_partition_data("rootfs-mirror", "rootfs", static_cast<int>(size));
}

int restore_and_reboot() {
  // A restore that did not complete is tried again at the next start rather
  // than handing a half-restored rootfs to the update.
  if (restore_rootfs() == 0) {
    write_rootfs_info("recovery success");
  }
  rootfs_handshake_reboot();
  // The system is going down: the command of this run would start writing
  // partitions under it.
  return REBOOT_PENDING_EXIT_STATUS;
}

// A control file that cannot be read (cut by an older agent's echo, a damaged
// /cache) is put right from the rest of the state rather than ending every
// run before its command, for ever: an unfinished rootfs update restores from
// the mirror (the state before the rewrite), and with none pending the file
// goes. Only when it cannot even be removed does the run end as before.
int repair_unreadable() {
  if (rootfs_update_pending()) {
    std::printf("%s unreadable, a rootfs update is unfinished: rootfs is restored from rootfs-mirror\n",
                ROOTFS_INFO_FILE);
    return restore_and_reboot();
  }
  if (device_unlink(ROOTFS_INFO_FILE) == 0) {
    std::printf("%s unreadable and no rootfs update pending: removed\n", ROOTFS_INFO_FILE);
    return 0;
  }
  return kUnreadableExitStatus;
}

}  // namespace

int handle_rootfs_info() {
  char buf[kControlReadLen];
  std::memset(buf, 0, sizeof buf);

  if (device_access(ROOTFS_INFO_FILE, F_OK) != 0) {
    std::printf("%s not exist!\n", ROOTFS_INFO_FILE);
    return 0;
  }
  const int fd = device_open(ROOTFS_INFO_FILE, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::printf("Open file fail. err:<%s>\n", std::strerror(errno));
    return repair_unreadable();
  }
  const ssize_t got = ::read(fd, buf, sizeof buf);
  if (got <= 0) {
    std::printf("Read file %s error. err:<%s>\n", ROOTFS_INFO_FILE, std::strerror(errno));
    device_close(fd);
    return repair_unreadable();
  }
  device_close(fd);
  std::printf("Read:%.*s\n", static_cast<int>(got), buf);

  // Both words fit in the zeroed 32-byte buffer, so a shorter read compares
  // against zeros and fails.
  if (starts_with(buf, ROOTFS_BACKUP_REQUEST)) {
    // Only a complete mirror may be called a backup: after a failed copy the
    // file keeps "backup rootfs", and the update driver refuses to rewrite
    // rootfs without its mirror.
    if (mirror_rootfs() == 0) {
      write_rootfs_info("backup success");
    }
    return 0;
  }
  if (starts_with(buf, ROOTFS_RESTORE_REQUEST)) return restore_and_reboot();
  std::printf("unknown message\n");
  return 0;
}

bool rootfs_mirror_can_hold_rootfs() {
  const int64_t rootfs = kiv_dua_mtd_size("rootfs");
  const int64_t mirror = kiv_dua_mtd_size("rootfs-mirror");
  if (rootfs <= 0 || mirror <= 0 || mirror >= rootfs) return true;
  log_message("rootfs-mirror has %lld bytes, fewer than the %lld bytes of rootfs: it cannot hold a copy of rootfs\n",
              static_cast<long long>(mirror), static_cast<long long>(rootfs));
  return false;
}

bool rootfs_handshake_started() { return device_access(ROOTFS_INFO_FILE, F_OK) == 0; }

bool rootfs_mirror_missing() {
  char buf[kControlReadLen];
  std::memset(buf, 0, sizeof buf);
  FILE* f = device_fopen(ROOTFS_INFO_FILE, "rb");
  if (f == nullptr) return false;
  const size_t got = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  return got >= std::strlen(ROOTFS_BACKUP_REQUEST) && starts_with(buf, ROOTFS_BACKUP_REQUEST);
}

void rootfs_handshake_end() {
  (void)device_system("rm -f /cache/lum_fota/rootfs-info");
  (void)device_sync_dir(ROOTFS_INFO_FILE);
}

void rootfs_handshake_reboot() {
  (void)fota_kernel_call(1);
  (void)fota_kernel_call(0);
  (void)fota_kernel_call(2);
  (void)device_system("reboot");
}

int rootfs_restore_from_mirror() {
  if (restore_rootfs() != 0) return -1;
  rootfs_handshake_end();
  return 0;
}

bool write_rootfs_info(const char* i_text) {
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%s\n", i_text);
  return n > 0 && static_cast<size_t>(n) < sizeof line &&
         replace_file(ROOTFS_INFO_FILE, line, static_cast<size_t>(n)) == REPLACE_OK;
}
