#include "nand_model.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Descriptors opened on "/dev/mtdN", with the file each was opened on: a
// descriptor number closed behind the seam's back and reused for another file
// does not stay an MTD device.
constexpr int kMaxTrackedFd = 4096;
struct tracked_mtd {
  bool mtd;
  dev_t dev;
  ino_t ino;
};
tracked_mtd g_mtd_fd[kMaxTrackedFd];

}  // namespace

void nand_track_fd(int fd, const char* host_path) {
  const bool mtd = host_path != nullptr;
  if (fd < 0 || fd >= kMaxTrackedFd) return;
  g_mtd_fd[fd].mtd = false;
  struct stat st;
  if (!mtd || fstat(fd, &st) != 0) return;
  g_mtd_fd[fd] = {true, st.st_dev, st.st_ino};
}

bool nand_is_mtd_fd(int fd) {
  if (fd < 0 || fd >= kMaxTrackedFd || !g_mtd_fd[fd].mtd) return false;
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_dev == g_mtd_fd[fd].dev && st.st_ino == g_mtd_fd[fd].ino;
}

namespace {

// Erase requests left before the injected failure (0 = none armed).
unsigned g_fail_erase_countdown = 0;

}  // namespace

ssize_t nand_write(int fd, const void* buf, size_t len) {
  // NAND: a program operation can only turn 1 bits into 0 bits, and the
  // device ends where the partition ends.
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  const off_t pos = lseek(fd, 0, SEEK_CUR);
  if (pos < 0) return -1;
  if (pos >= st.st_size) {
    errno = ENOSPC;
    return -1;
  }
  size_t n = len;
  if (static_cast<uint64_t>(pos) + n > static_cast<uint64_t>(st.st_size)) {
    n = static_cast<size_t>(st.st_size - pos);
  }
  const auto* in = static_cast<const unsigned char*>(buf);
  // One program operation per erase block at most: a write of one block
  // reaches the file in one system call, as it reaches the flash in one
  // operation, so that a simulated power cut falls between blocks.
  static unsigned char chunk[kNandEraseSize];
  size_t done = 0;
  while (done < n) {
    const size_t piece = n - done < sizeof chunk ? n - done : sizeof chunk;
    const ssize_t got = pread(fd, chunk, piece, pos + static_cast<off_t>(done));
    if (got != static_cast<ssize_t>(piece)) {
      if (got >= 0) errno = EIO;
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    for (size_t i = 0; i < piece; ++i) chunk[i] &= in[done + i];
    const ssize_t put = pwrite(fd, chunk, piece, pos + static_cast<off_t>(done));
    if (put != static_cast<ssize_t>(piece)) {
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    done += piece;
  }
  if (lseek(fd, pos + static_cast<off_t>(n), SEEK_SET) < 0) return -1;
  return static_cast<ssize_t>(n);
}

int nand_info(int fd, uint32_t* size, uint32_t* erasesize) {
  // Only what stands for an MTD device answers MTD requests, so a unit that
  // hands the wrong descriptor fails here as it would on the device.
  if (!nand_is_mtd_fd(fd)) {
    errno = ENOTTY;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
    errno = ENOTTY;
    return -1;
  }
  if (size != nullptr) *size = static_cast<uint32_t>(st.st_size);
  if (erasesize != nullptr) *erasesize = kNandEraseSize;
  return 0;
}

int nand_erase(int fd, uint32_t start, uint32_t length) {
  uint32_t size = 0;
  if (nand_info(fd, &size, nullptr) != 0) return -1;
  const uint64_t end = static_cast<uint64_t>(start) + length;
  if (start >= size || start % kNandEraseSize != 0 || length % kNandEraseSize != 0 || end > size) {
    errno = EINVAL;
    return -1;
  }
  if (g_fail_erase_countdown > 0 && --g_fail_erase_countdown == 0) {
    errno = EIO;
    return -1;
  }
  // One erase block per system call, like one erase operation of the flash.
  static unsigned char ff[kNandEraseSize];
  std::memset(ff, 0xFF, sizeof ff);
  for (uint64_t at = start; at < end; at += sizeof ff) {
    const size_t piece = end - at < sizeof ff ? static_cast<size_t>(end - at) : sizeof ff;
    if (pwrite(fd, ff, piece, static_cast<off_t>(at)) != static_cast<ssize_t>(piece)) return -1;
  }
  return 0;
}

void nand_model_fail_erase_at(unsigned n) { g_fail_erase_countdown = n; }

// The kernel's MTD character device has no fsync: fsync and fdatasync of
// "/dev/mtdN" fail with EINVAL there, and a raw flash write is on the chip when
// write() returns. The host build answers them the same for a descriptor that
// stands for an MTD device, whichever code asks, so that nothing passes here
// that fails on the device. Every other descriptor gets the real call.
extern "C" int fsync(int fd) {
  if (nand_is_mtd_fd(fd)) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  if (nand_is_mtd_fd(fd)) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}
