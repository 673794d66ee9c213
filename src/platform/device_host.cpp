// The host build of the seam: the agent runs against a simulated device root
// (see device.h), and regular files stand for the MTD character devices, with
// the NAND rules of host/nand_model.
#include "device.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "device_posix.h"
#include "nand_model.h"

namespace {

// The simulated device root, without a trailing slash ("" = identity mapping).
std::string g_root;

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

}  // namespace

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

FILE* device_fopen(const char* path, const char* mode) {
  if (path == nullptr) {
    errno = EFAULT;
    return nullptr;
  }
  const std::string host = device_path(path);
  FILE* f = std::fopen(host.c_str(), mode);
  if (f != nullptr) nand_track_fd(fileno(f), is_mtd_char_device_path(path) ? host.c_str() : nullptr);
  return f;
}

int device_open(const char* path, int flags, mode_t mode) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  const std::string host = device_path(path);
  const int fd = ::open(host.c_str(), flags, mode);
  if (fd >= 0) nand_track_fd(fd, is_mtd_char_device_path(path) ? host.c_str() : nullptr);
  return fd;
}

int device_close(int fd) {
  nand_track_fd(fd, nullptr);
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
  return posix_sync_parent_dir(device_path(path));
}

ssize_t device_write(int fd, const void* buf, size_t len) {
  if (nand_is_mtd_fd(fd)) return nand_write(fd, buf, len);
  return ::write(fd, buf, len);
}

int device_mtd_info(int fd, uint32_t* size, uint32_t* erasesize, uint32_t* writesize) {
  return nand_info(fd, size, erasesize, writesize);
}

int device_mtd_erase(int fd, uint32_t start, uint32_t length) { return nand_erase(fd, start, length); }

int device_mtd_block_is_bad(int fd, uint32_t offset) { return nand_block_is_bad(fd, offset); }

int device_mtd_mark_bad(int fd, uint32_t offset) { return nand_block_mark_bad(fd, offset); }

int device_system(const char* command) {
  if (command == nullptr) return std::system(nullptr);
  posix_flush_console();
  put_sim_bin_first_on_path();
  return std::system(map_command_line(command).c_str());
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
  put_sim_bin_first_on_path();
  const int rc = posix_spawn_and_wait(vec);
  const int saved = errno;
  delete[] vec;
  delete[] mapped;
  errno = saved;
  return rc;
}

void device_kernel_call(unsigned mode) {
  if (g_root.empty()) return;
  const std::string rec = g_root + "/sim/kernel_calls";
  const int fd = ::open(rec.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[16];
  const int n = std::snprintf(line, sizeof line, "%u\n", mode);
  if (n > 0) (void)!::write(fd, line, static_cast<size_t>(n));
  ::close(fd);
}

void device_sleep(unsigned seconds) {
  const char* skip = std::getenv("LUM_FOTA_NO_SLEEP");
  if (skip != nullptr && std::strcmp(skip, "1") == 0) return;
  posix_sleep(seconds);
}
