#include "device.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(LUM_FOTA_DEVICE)
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#endif

extern char** environ;

namespace {

#if !defined(LUM_FOTA_DEVICE)

// The simulated device root, without a trailing slash ("" = identity mapping).
std::string g_root;

// Simulated NAND geometry.
constexpr uint32_t kSimEraseSize = 0x20000;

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

void track_fd(int fd, bool mtd) {
  if (fd < 0 || fd >= kMaxTrackedFd) return;
  g_mtd_fd[fd].mtd = false;
  struct stat st;
  if (!mtd || fstat(fd, &st) != 0) return;
  g_mtd_fd[fd] = {true, st.st_dev, st.st_ino};
}

bool is_sim_mtd_fd(int fd) {
  if (fd < 0 || fd >= kMaxTrackedFd || !g_mtd_fd[fd].mtd) return false;
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_dev == g_mtd_fd[fd].dev && st.st_ino == g_mtd_fd[fd].ino;
}

// Erase requests left before the injected failure (0 = none armed).
unsigned g_fail_erase_countdown = 0;

bool root_path_acceptable(const char* p) {
  if (p == nullptr || p[0] != '/') return false;
  for (const char* c = p; *c != '\0'; ++c) {
    const bool ok = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') ||
                    (*c >= '0' && *c <= '9') || *c == '/' || *c == '.' || *c == '_' ||
                    *c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string strip_trailing_slashes(const char* p) {
  std::string s(p);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s == "/") s.clear();  // "/" + "/cache" must stay "/cache"
  return s;
}

// Resolves "." and ".." lexically, as the device would for a path below "/":
// ".." at the top stays at the top. A relative path is taken from "/".
std::string normalize_device_path(const char* p) {
  std::string out;
  const char* c = p;
  while (*c != '\0') {
    while (*c == '/') ++c;
    const char* start = c;
    while (*c != '\0' && *c != '/') ++c;
    const size_t len = static_cast<size_t>(c - start);
    if (len == 0 || (len == 1 && start[0] == '.')) continue;
    if (len == 2 && start[0] == '.' && start[1] == '.') {
      const size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
      continue;
    }
    out.push_back('/');
    out.append(start, len);
  }
  const size_t plen = std::strlen(p);
  if (out.empty()) return "/";
  if (plen > 0 && p[plen - 1] == '/') out.push_back('/');
  return out;
}

bool is_mtd_char_device_path(const char* p) {
  const std::string n = normalize_device_path(p);
  if (n.compare(0, 8, "/dev/mtd") != 0 || n.size() == 8) return false;
  for (size_t i = 8; i < n.size(); ++i) {
    if (n[i] < '0' || n[i] > '9') return false;
  }
  return true;
}

void put_sim_bin_first_on_path() {
  if (g_root.empty()) return;
  const std::string bin = g_root + "/sim/bin";
  const char* old = std::getenv("PATH");
  std::string cur = old != nullptr ? old : "";
  if (cur.compare(0, bin.size() + 1, bin + ":") == 0 || cur == bin) return;
  std::string next = bin;
  if (!cur.empty()) next += ":" + cur;
  setenv("PATH", next.c_str(), 1);
}

// Maps every word of a shell command line that starts with "/" into the root.
std::string map_command_line(const char* cmd) {
  if (g_root.empty()) return cmd;
  std::string out;
  char prev = ' ';
  for (const char* c = cmd; *c != '\0'; ++c) {
    const bool word_start = prev == ' ' || prev == '\t' || prev == '>' || prev == '<' ||
                            prev == '|' || prev == ';' || prev == '(' || prev == '&';
    if (*c == '/' && word_start) out += g_root;
    out.push_back(*c);
    prev = *c;
  }
  return out;
}

#endif  // !LUM_FOTA_DEVICE

void flush_console() {
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace

#if defined(LUM_FOTA_DEVICE)

int device_start() { return 0; }
int device_set_root(const char*) { return -1; }
std::string device_path(const char* path) { return path != nullptr ? path : ""; }

#else

int device_start() {
  const char* root = std::getenv("LUM_FOTA_ROOT");
  if (root == nullptr || root[0] == '\0') {
    std::fprintf(stderr, "lum_fota_reco: LUM_FOTA_ROOT is not set; refusing to run outside a simulated device\n");
    return 2;
  }
  struct stat st;
  if (!root_path_acceptable(root) || stat(root, &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr,
                 "lum_fota_reco: LUM_FOTA_ROOT=%s is not an absolute directory path of the characters A-Z a-z 0-9 / . _ -\n",
                 root);
    return 2;
  }
  const std::string reboot = strip_trailing_slashes(root) + "/sim/bin/reboot";
  if (stat(reboot.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(reboot.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "lum_fota_reco: %s is not an executable file; refusing to run without the reboot stub\n",
                 reboot.c_str());
    return 2;
  }
  g_root = strip_trailing_slashes(root);
  put_sim_bin_first_on_path();
  return 0;
}

int device_set_root(const char* root) {
  if (root == nullptr || root[0] == '\0') {
    g_root.clear();
    return 0;
  }
  if (!root_path_acceptable(root)) return -1;
  g_root = strip_trailing_slashes(root);
  put_sim_bin_first_on_path();
  return 0;
}

std::string device_path(const char* path) {
  // An empty name names nothing, as on the device.
  if (path == nullptr || path[0] == '\0') return std::string();
  if (g_root.empty()) return path;
  return g_root + normalize_device_path(path);
}

#endif

FILE* device_fopen(const char* path, const char* mode) {
  if (path == nullptr) {
    errno = EFAULT;
    return nullptr;
  }
  FILE* f = std::fopen(device_path(path).c_str(), mode);
#if !defined(LUM_FOTA_DEVICE)
  if (f != nullptr) track_fd(fileno(f), is_mtd_char_device_path(path));
#endif
  return f;
}

int device_open(const char* path, int flags, mode_t mode) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  const int fd = ::open(device_path(path).c_str(), flags, mode);
#if !defined(LUM_FOTA_DEVICE)
  track_fd(fd, is_mtd_char_device_path(path));
#endif
  return fd;
}

int device_close(int fd) {
#if !defined(LUM_FOTA_DEVICE)
  track_fd(fd, false);
#endif
  return ::close(fd);
}

int device_stat(const char* path, struct stat* st) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return ::stat(device_path(path).c_str(), st);
}

int device_access(const char* path, int amode) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return ::access(device_path(path).c_str(), amode);
}

int device_mkdir(const char* path, mode_t mode) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return ::mkdir(device_path(path).c_str(), mode);
}

int device_rename(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return std::rename(device_path(from).c_str(), device_path(to).c_str());
}

int device_symlink(const char* target, const char* path) {
  if (target == nullptr || path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  // The target is stored exactly as given: an absolute one names a path of the
  // device, which the host build resolves inside the root when it follows it.
  return ::symlink(target, device_path(path).c_str());
}

int device_unlink(const char* path) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return ::unlink(device_path(path).c_str());
}

int device_rmdir(const char* path) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return ::rmdir(device_path(path).c_str());
}

DIR* device_opendir(const char* path) {
  if (path == nullptr) {
    errno = EFAULT;
    return nullptr;
  }
  return ::opendir(device_path(path).c_str());
}

int device_sync_dir(const char* path) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  std::string dir = device_path(path);
  const size_t slash = dir.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
  } else if (slash == 0) {
    dir = "/";
  } else {
    dir.erase(slash);
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return rc;
}

ssize_t device_write(int fd, const void* buf, size_t len) {
#if !defined(LUM_FOTA_DEVICE)
  if (is_sim_mtd_fd(fd)) {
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
    static unsigned char chunk[kSimEraseSize];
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
#endif
  return ::write(fd, buf, len);
}

int device_mtd_info(int fd, uint32_t* size, uint32_t* erasesize) {
#if defined(LUM_FOTA_DEVICE)
  struct mtd_info_user info;
  std::memset(&info, 0, sizeof info);
  if (ioctl(fd, MEMGETINFO, &info) != 0) return -1;
  if (size != nullptr) *size = info.size;
  if (erasesize != nullptr) *erasesize = info.erasesize;
  return 0;
#else
  // Only what stands for an MTD device answers MTD requests, so a unit that
  // hands the wrong descriptor fails here as it would on the device.
  if (!is_sim_mtd_fd(fd)) {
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
  if (erasesize != nullptr) *erasesize = kSimEraseSize;
  return 0;
#endif
}

int device_mtd_erase(int fd, uint32_t start, uint32_t length) {
#if defined(LUM_FOTA_DEVICE)
  struct erase_info_user req;
  req.start = start;
  req.length = length;
  return ioctl(fd, MEMERASE, &req);
#else
  uint32_t size = 0;
  if (device_mtd_info(fd, &size, nullptr) != 0) return -1;
  const uint64_t end = static_cast<uint64_t>(start) + length;
  if (start >= size || start % kSimEraseSize != 0 || length % kSimEraseSize != 0 || end > size) {
    errno = EINVAL;
    return -1;
  }
  if (g_fail_erase_countdown > 0 && --g_fail_erase_countdown == 0) {
    errno = EIO;
    return -1;
  }
  // One erase block per system call, like one erase operation of the flash.
  static unsigned char ff[kSimEraseSize];
  std::memset(ff, 0xFF, sizeof ff);
  for (uint64_t at = start; at < end; at += sizeof ff) {
    const size_t piece = end - at < sizeof ff ? static_cast<size_t>(end - at) : sizeof ff;
    if (pwrite(fd, ff, piece, static_cast<off_t>(at)) != static_cast<ssize_t>(piece)) return -1;
  }
  return 0;
#endif
}

void device_sim_fail_erase_at(unsigned n) {
#if !defined(LUM_FOTA_DEVICE)
  g_fail_erase_countdown = n;
#else
  (void)n;
#endif
}

#if !defined(LUM_FOTA_DEVICE)
// The kernel's MTD character device has no fsync: fsync and fdatasync of
// "/dev/mtdN" fail with EINVAL there, and a raw flash write is on the chip when
// write() returns. The host build answers them the same for a descriptor that
// stands for an MTD device, whichever code asks, so that nothing passes here
// that fails on the device. Every other descriptor gets the real call.
extern "C" int fsync(int fd) {
  if (is_sim_mtd_fd(fd)) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  if (is_sim_mtd_fd(fd)) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}
#endif

int device_system(const char* command) {
  if (command == nullptr) return std::system(nullptr);
  flush_console();
#if defined(LUM_FOTA_DEVICE)
  return std::system(command);
#else
  put_sim_bin_first_on_path();
  return std::system(map_command_line(command).c_str());
#endif
}

int device_run(const char* const argv[], unsigned path_args) {
  if (argv == nullptr || argv[0] == nullptr) return -1;
  size_t argc = 0;
  while (argv[argc] != nullptr) ++argc;
  std::string* mapped = new (std::nothrow) std::string[argc];
  char** vec = new (std::nothrow) char*[argc + 1];
  if (mapped == nullptr || vec == nullptr) {
    delete[] mapped;
    delete[] vec;
    return -1;
  }
  for (size_t i = 0; i < argc; ++i) {
    const bool is_path = i < 32 && (path_args & (1u << i)) != 0;
    mapped[i] = is_path ? device_path(argv[i]) : std::string(argv[i]);
    vec[i] = &mapped[i][0];
  }
  vec[argc] = nullptr;
#if !defined(LUM_FOTA_DEVICE)
  put_sim_bin_first_on_path();
#endif
  flush_console();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, vec[0], nullptr, nullptr, vec, environ);
  delete[] vec;
  delete[] mapped;
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void device_kernel_call(unsigned mode) {
#if defined(LUM_FOTA_DEVICE)
  // The kernel's answer does not matter: a kernel without call 385 refuses it
  // and every flow goes on the same.
  (void)syscall(385, mode);
#else
  if (g_root.empty()) return;
  const std::string rec = g_root + "/sim/kernel_calls";
  const int fd = ::open(rec.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[16];
  const int n = std::snprintf(line, sizeof line, "%u\n", mode);
  if (n > 0) (void)!::write(fd, line, static_cast<size_t>(n));
  ::close(fd);
#endif
}

void device_sleep(unsigned seconds) {
#if !defined(LUM_FOTA_DEVICE)
  const char* skip = std::getenv("LUM_FOTA_NO_SLEEP");
  if (skip != nullptr && std::strcmp(skip, "1") == 0) return;
#endif
  flush_console();
  unsigned left = seconds;
  while (left > 0) left = ::sleep(left);
}
