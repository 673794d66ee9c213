// The device build of the seam: paths are used as written, MTD requests are the
// kernel's ioctls, the kernel call is the device's own call 385.
#include "device.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "device_posix.h"

// Carries out each device operation with a direct C library or kernel call, or through the posix_
// helpers. The functions that act on a path turn a null one into EFAULT before any call is made;
// otherwise the underlying result and errno reach the caller. No state is kept between calls.
int device_start() { return 0; }
int device_set_root(const char*) { return -1; }
std::string device_path(const char* path) { return path != nullptr ? path : ""; }
std::string device_entry_path(const char* path) { return path != nullptr ? path : ""; }

FILE* device_fopen(const char* path, const char* mode) {
  if (path == nullptr) {
    errno = EFAULT;
    return nullptr;
  }
  // "rb" becomes "rbe", so a utility started later does not inherit the stream; a mode that
  // already has an 'e' is left alone.
  return std::fopen(path, posix_cloexec_mode(mode).c_str());
}

int device_open(const char* path, int flags, mode_t mode) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return ::open(path, flags | O_CLOEXEC, mode);
}

int device_close(int fd) { return ::close(fd); }

int device_stat(const char* path, struct stat* st) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return ::stat(path, st);
}

int device_access(const char* path, int amode) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return ::access(path, amode);
}

int device_mkdir(const char* path, mode_t mode) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return ::mkdir(path, mode);
}

int device_rename(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return std::rename(from, to);
}

int device_symlink(const char* target, const char* path) {
  if (target == nullptr || path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return ::symlink(target, path);
}

int device_unlink(const char* path) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return ::unlink(path);
}

int device_rmdir(const char* path) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return ::rmdir(path);
}

DIR* device_opendir(const char* path) {
  if (path == nullptr) {
    errno = EFAULT;
    return nullptr;
  }
  return ::opendir(path);
}

// Syncs the directory holding the path, not the file itself, so that a rename or unlink there
// survives a power loss: "/a/b" syncs "/a", and a bare "b" syncs ".".
int device_sync_dir(const char* path) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return posix_sync_parent_dir(path);
}

// May write fewer than len bytes, so the caller has to check the count.
ssize_t device_write(int fd, const void* buf, size_t len) { return ::write(fd, buf, len); }

int device_mtd_info(int fd, uint32_t* size, uint32_t* erasesize, uint32_t* writesize) {
  struct mtd_info_user info;
  std::memset(&info, 0, sizeof info);
  // On failure the outputs keep their old values.
  if (ioctl(fd, MEMGETINFO, &info) != 0) return -1;
  if (size != nullptr) *size = info.size;
  if (erasesize != nullptr) *erasesize = info.erasesize;
  if (writesize != nullptr) *writesize = info.writesize;
  return 0;
}

int device_mtd_erase(int fd, uint32_t start, uint32_t length) {
  struct erase_info_user req;
  req.start = start;
  req.length = length;
  return ioctl(fd, MEMERASE, &req);
}

int device_mtd_block_is_bad(int fd, uint32_t offset) {
  // The ioctl reads a 64-bit loff_t through the pointer, so the 32-bit offset has to be widened
  // first.
  loff_t at = offset;
  const int rc = ioctl(fd, MEMGETBADBLOCK, &at);
  if (rc < 0) return -1;
  return rc > 0 ? 1 : 0;
}

int device_mtd_mark_bad(int fd, uint32_t offset) {
  loff_t at = offset;
  return ioctl(fd, MEMSETBADBLOCK, &at);
}

// Returns a wait status, not an exit code: exit 3 comes back as 768, where device_run gives 3. A
// null command only asks whether a shell exists.
int device_system(const char* command) {
  if (command == nullptr) return std::system(nullptr);
  posix_flush_console();
  return std::system(command);
}

// The vector must end with a null pointer. A utility killed by signal 9 gives 137.
int device_run(const char* const argv[], unsigned) {
  if (argv == nullptr || argv[0] == nullptr) return -1;
  // posix_spawn takes the vector as char* const[] and does not change it.
  return posix_spawn_and_wait(const_cast<char* const*>(argv));
}

void device_kernel_call(unsigned mode) {
  // The kernel's answer does not matter: a kernel without call 385 refuses it
  // and every flow goes on the same.
  (void)syscall(385, mode);
}

// A signal does not shorten the pause: if 10 seconds are interrupted after 4, the helper sleeps
// the remaining 6.
void device_sleep(unsigned seconds) { posix_sleep(seconds); }
