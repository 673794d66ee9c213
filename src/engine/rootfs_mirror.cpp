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

namespace {

constexpr size_t kControlReadLen = 32;

// The words are compared as raw prefixes: echo's line end, or anything else
// after them, does not matter.
bool starts_with(const char* buf, const char* word) { return std::memcmp(buf, word, std::strlen(word)) == 0; }

// Status 1 of a run whose control file cannot be opened or read.
constexpr int kUnreadableExitStatus = 1;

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
    return kUnreadableExitStatus;
  }
  const ssize_t got = ::read(fd, buf, sizeof buf);
  if (got <= 0) {
    std::printf("Read file %s error. err:<%s>\n", ROOTFS_INFO_FILE, std::strerror(errno));
    device_close(fd);
    return kUnreadableExitStatus;
  }
  device_close(fd);
  std::printf("Read:%.*s\n", static_cast<int>(got), buf);

  // Both words fit in the zeroed 32-byte buffer, so a shorter read compares
  // against zeros and fails.
  if (starts_with(buf, ROOTFS_BACKUP_REQUEST)) {
    // Only a complete mirror may be called a backup: after a failed copy the
    // file keeps "backup rootfs", and the update driver refuses to rewrite
    // rootfs without its mirror.
    if (copy_partition_data("rootfs", "rootfs-mirror", ROOTFS_MIRROR_SIZE) == 0) {
      write_rootfs_info("backup success");
    }
    return 0;
  }
  if (starts_with(buf, ROOTFS_RESTORE_REQUEST)) {
    // A restore that did not complete is tried again at the next start rather
    // than handing a half-restored rootfs to the update.
    if (copy_partition_data("rootfs-mirror", "rootfs", ROOTFS_MIRROR_SIZE) == 0) {
      write_rootfs_info("recovery success");
    }
    rootfs_handshake_reboot();
    // The system is going down: the command of this run would start writing
    // partitions under it.
    return REBOOT_PENDING_EXIT_STATUS;
  }
  std::printf("unknown message\n");
  return 0;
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

void write_rootfs_info(const char* i_text) {
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%s\n", i_text);
  if (n > 0 && static_cast<size_t>(n) < sizeof line) (void)replace_file(ROOTFS_INFO_FILE, line, static_cast<size_t>(n));
}
