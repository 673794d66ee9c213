// The host build of the seam: the agent runs against a simulated device root
// (see device.h), and regular files stand for the MTD character devices, with
// the NAND rules of host/nand_model.
#include "device.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>
#if defined(SYS_openat2) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define LUM_HAVE_OPENAT2 1
#endif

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

// Symbolic links are followed inside the root, as the device would follow them
// on its own file system: an absolute target starts again from the root, ".."
// never climbs above it, so no path, however its links run, names a host file
// outside LUM_FOTA_ROOT. The walk is done here, component by component, rather
// than left to the kernel, because the same resolved name must also be handed
// to the utilities (cp, chmod, rm, mkdir) that the file-level update starts.
const int kMaxLinks = 40;  // the kernel's own limit; more is a loop (ELOOP)

void split_components(const std::string& p, std::vector<std::string>* out) {
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    const size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
    if (i > start) out->emplace_back(p, start, i - start);
  }
}

#if defined(LUM_HAVE_OPENAT2)
// Set once openat2 turns out missing (an old kernel, an emulator, a seccomp
// filter): every path then takes the walk.
bool g_openat2_unavailable = false;

// openat2 of |host| with no symbolic link allowed on the way: the descriptor,
// or -1 with errno (ELOOP when a link was met).
int open_without_links(const std::string& host, int flags, mode_t mode) {
  if (g_openat2_unavailable) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how;
  std::memset(&how, 0, sizeof how);
#if defined(O_LARGEFILE)
  flags |= O_LARGEFILE;  // what open() adds itself where off_t is 64 bits wide on a 32-bit machine
#endif
  how.flags = static_cast<uint64_t>(static_cast<unsigned>(flags | O_CLOEXEC));
  how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, host.c_str(), &how, sizeof how));
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) g_openat2_unavailable = true;
  return fd;
}

// Whether the host file |host| can be reached with no symbolic link on the
// way (the last component included when |follow_last|): one openat2 with
// RESOLVE_NO_SYMLINKS asks the kernel for the whole path at once, where the
// walk below costs a call per component. 1 yes, 0 no, -1 when it cannot be
// told (a missing name, or a kernel or emulator without openat2).
int reached_without_links(const std::string& host, bool follow_last) {
  const int fd = open_without_links(host, O_PATH | (follow_last ? 0 : O_NOFOLLOW), 0);
  if (fd >= 0) {
    ::close(fd);
    return 1;
  }
  return errno == ELOOP ? 0 : -1;
}
#endif

// Whether device path |p| is made of plain components only (no "." or
// ".."), so that its host path is the root followed by it, slashes folded.
bool plain_components(const char* p) {
  for (const char* c = p; *c != '\0';) {
    while (*c == '/') ++c;
    const char* start = c;
    while (*c != '\0' && *c != '/') ++c;
    const size_t len = static_cast<size_t>(c - start);
    if ((len == 1 && start[0] == '.') || (len == 2 && start[0] == '.' && start[1] == '.')) return false;
  }
  return true;
}

// The common case of resolve_in_root, answered without the walk: a path of
// plain components (no "." or "..") whose host path has no link on the way
// names itself. A last component that does not exist yet (the destination of
// a copy) still counts when its directory is reached without links. False
// when the walk must decide.
bool resolve_without_links(const char* p, bool follow_last, std::string* out) {
#if defined(LUM_HAVE_OPENAT2)
  if (!plain_components(p)) return false;
  size_t last = 0;  // where the last component starts
  for (const char* c = p; *c != '\0';) {
    while (*c == '/') ++c;
    const char* start = c;
    while (*c != '\0' && *c != '/') ++c;
    if (c > start) last = static_cast<size_t>(start - p);
  }
  const std::string dev = normalize_device_path(p);
  const size_t plen = std::strlen(p);
  // A name ending in "/" follows its last link, as in the walk.
  const bool follow = follow_last || (plen > 0 && p[plen - 1] == '/');
  const int whole = reached_without_links(g_root + dev, follow);
  if (whole == 1) {
    *out = dev;
    return true;
  }
  if (whole == 0 || errno != ENOENT || last == 0 || p[plen - 1] == '/') return false;
  // The directory must hold no link, and the name itself must be missing
  // (not a dangling link, which the walk follows).
  const std::string dir = normalize_device_path(std::string(p, last).c_str());
  if (reached_without_links(g_root + dir, true) != 1) return false;
  struct stat st;
  if (::lstat((g_root + dev).c_str(), &st) == 0 || errno != ENOENT) return false;
  *out = dev;
  return true;
#else
  (void)p;
  (void)follow_last;
  (void)out;
  return false;
#endif
}

// Resolves device path |p| into the device path it names on the simulated
// root. |follow_last|: a link in the last component is followed too (open,
// stat); otherwise the last component is the entry itself (unlink, rename).
// A name ending in "/" always follows its last link, as the kernel does.
bool resolve_in_root(const char* p, bool follow_last, std::string* out) {
  if (resolve_without_links(p, follow_last, out)) return true;
  std::vector<std::string> pending;  // the components still to walk, last first
  {
    std::vector<std::string> comps;
    split_components(p, &comps);
    pending.assign(comps.rbegin(), comps.rend());
  }
  const size_t plen = std::strlen(p);
  const bool trailing_slash = plen > 0 && p[plen - 1] == '/';
  if (trailing_slash) follow_last = true;
  std::string resolved;  // "" is the root; otherwise "/a/b"
  int links = 0;
  while (!pending.empty()) {
    const std::string c = pending.back();
    pending.pop_back();
    if (c == ".") continue;
    if (c == "..") {
      const size_t slash = resolved.rfind('/');
      resolved.erase(slash == std::string::npos ? 0 : slash);
      continue;
    }
    const std::string candidate = resolved + "/" + c;
    if (pending.empty() && !follow_last) {
      resolved = candidate;
      break;
    }
    const std::string host = g_root + candidate;
    struct stat st;
    if (::lstat(host.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      // Missing names go on lexically: what is made there is made inside.
      resolved = candidate;
      continue;
    }
    if (++links > kMaxLinks) {
      errno = ELOOP;
      return false;
    }
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 256);
    const ssize_t n = ::readlink(host.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) {
      if (n >= 0) errno = ENAMETOOLONG;
      return false;
    }
    const std::string t(target.data(), static_cast<size_t>(n));
    if (!t.empty() && t[0] == '/') resolved.clear();
    std::vector<std::string> comps;
    split_components(t, &comps);
    for (auto it = comps.rbegin(); it != comps.rend(); ++it) pending.push_back(*it);
  }
  if (resolved.empty()) resolved = "/";
  else if (trailing_slash) resolved.push_back('/');
  *out = resolved;
  return true;
}

// The host path for device path |p| (see resolve_in_root). False, with errno
// set, when the links of |p| loop.
bool host_path(const char* p, bool follow_last, std::string* out) {
  if (p == nullptr) {
    errno = EFAULT;
    return false;
  }
  if (p[0] == '\0') {
    out->clear();
    return true;
  }
  if (g_root.empty()) {
    *out = p;
    return true;
  }
  std::string dev;
  if (!resolve_in_root(p, follow_last, &dev)) return false;
  *out = g_root + dev;
  return true;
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

// The agent's own opens and status queries, answered by one openat2 where the
// path is plain and holds no link: the walk above (a check, then the call by
// name, a second lookup) is only needed where a link is on the way or the call
// fails. A descriptor, or -1 when the walk must decide (it then makes the call
// again and reports its own result). Never for an open that creates or
// truncates: that is a write, and the simulator's power-cut tracer numbers and
// journals the writes of open and openat only.
int open_plain(const char* path, int flags, mode_t mode) {
#if defined(LUM_HAVE_OPENAT2)
  if ((flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return -1;
  if (g_root.empty() || path == nullptr || path[0] == '\0' || !plain_components(path)) return -1;
  return open_without_links(g_root + normalize_device_path(path), flags, mode);
#else
  (void)path;
  (void)flags;
  (void)mode;
  return -1;
#endif
}

// A descriptor opened by open_plain: the NAND model is told the host file of
// an MTD device, as for every other open.
void track_plain(int fd, const char* path) {
  nand_track_fd(fd, is_mtd_char_device_path(path) ? (g_root + normalize_device_path(path)).c_str() : nullptr);
}

// The open flags of a stdio mode ("r", "wb+", "a+e", "wx", ...), false for a
// mode this does not know, which fopen itself then reads.
bool stdio_mode_flags(const char* mode, int* flags) {
  if (mode == nullptr) return false;
  int access = 0;
  int extra = 0;
  switch (mode[0]) {
    case 'r':
      access = O_RDONLY;
      break;
    case 'w':
      access = O_WRONLY;
      extra = O_CREAT | O_TRUNC;
      break;
    case 'a':
      access = O_WRONLY;
      extra = O_CREAT | O_APPEND;
      break;
    default:
      return false;
  }
  for (const char* c = mode + 1; *c != '\0'; ++c) {
    if (*c == '+') {
      access = O_RDWR;
    } else if (*c == 'x') {
      extra |= O_EXCL;
    } else if (*c != 'b' && *c != 'e') {
      return false;
    }
  }
  *flags = access | extra;
  return true;
}

}  // namespace

// What /dev/shm holds never outlives a power-off (the simulator empties it at
// every power-on, and the power-cut tracer keeps no journal of it), so
// answering its fsyncs at once changes no outcome. A root reached through a
// link on the host never matches: those descriptors get the real call.
bool host_fd_in_ram(int fd) {
  if (g_root.empty() || fd < 0) return false;
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  const std::string shm = g_root + "/dev/shm";
  return std::strncmp(target, shm.c_str(), shm.size()) == 0 &&
         (target[shm.size()] == '\0' || target[shm.size()] == '/');
}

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
  // An empty name names nothing, as on the device; so does a name whose links loop.
  std::string host;
  if (!host_path(path, true, &host)) return std::string();
  return host;
}

std::string device_entry_path(const char* path) {
  std::string host;
  if (!host_path(path, false, &host)) return std::string();
  return host;
}

FILE* device_fopen(const char* path, const char* mode) {
  int flags = 0;
  if (stdio_mode_flags(mode, &flags)) {
    const int fd = open_plain(path, flags, 0666);
    if (fd >= 0) {
      FILE* f = ::fdopen(fd, posix_cloexec_mode(mode).c_str());
      if (f == nullptr) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return nullptr;
      }
      track_plain(fd, path);
      return f;
    }
  }
  std::string host;
  // "x" (exclusive creation) does not follow a link in the last component.
  const bool excl = mode != nullptr && std::strchr(mode, 'x') != nullptr;
  if (!host_path(path, !excl, &host)) return nullptr;
  FILE* f = std::fopen(host.c_str(), posix_cloexec_mode(mode).c_str());
  if (f != nullptr) nand_track_fd(fileno(f), is_mtd_char_device_path(path) ? host.c_str() : nullptr);
  return f;
}

int device_open(const char* path, int flags, mode_t mode) {
  const int plain = open_plain(path, flags, mode);
  if (plain >= 0) {
    track_plain(plain, path);
    return plain;
  }
  std::string host;
  const bool follow = (flags & O_NOFOLLOW) == 0 && (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
  if (!host_path(path, follow, &host)) return -1;
  const int fd = ::open(host.c_str(), flags | O_CLOEXEC, mode);
  if (fd >= 0) nand_track_fd(fd, is_mtd_char_device_path(path) ? host.c_str() : nullptr);
  return fd;
}

int device_close(int fd) {
  nand_track_fd(fd, nullptr);
  return ::close(fd);
}

int device_stat(const char* path, struct stat* st) {
  const int plain = open_plain(path, O_PATH, 0);
  if (plain >= 0) {
    const int rc = ::fstat(plain, st);
    const int saved = errno;
    ::close(plain);
    errno = saved;
    if (rc == 0) return 0;
  }
  std::string host;
  if (!host_path(path, true, &host)) return -1;
  return ::stat(host.c_str(), st);
}

int device_access(const char* path, int amode) {
  std::string host;
  if (!host_path(path, true, &host)) return -1;
  return ::access(host.c_str(), amode);
}

int device_mkdir(const char* path, mode_t mode) {
  std::string host;
  if (!host_path(path, false, &host)) return -1;
  return ::mkdir(host.c_str(), mode);
}

int device_rename(const char* from, const char* to) {
  std::string a, b;
  if (from == nullptr || to == nullptr) {
    errno = EFAULT;
    return -1;
  }
  if (!host_path(from, false, &a) || !host_path(to, false, &b)) return -1;
  return std::rename(a.c_str(), b.c_str());
}

int device_symlink(const char* target, const char* path) {
  std::string host;
  if (target == nullptr) {
    errno = EFAULT;
    return -1;
  }
  if (!host_path(path, false, &host)) return -1;
  // The target is stored exactly as given: an absolute one names a path of the
  // device, which the host build resolves inside the root when it follows it.
  return ::symlink(target, host.c_str());
}

int device_unlink(const char* path) {
  std::string host;
  if (!host_path(path, false, &host)) return -1;
  return ::unlink(host.c_str());
}

int device_rmdir(const char* path) {
  std::string host;
  if (!host_path(path, false, &host)) return -1;
  return ::rmdir(host.c_str());
}

DIR* device_opendir(const char* path) {
  std::string host;
  if (!host_path(path, true, &host)) return nullptr;
  return ::opendir(host.c_str());
}

int device_sync_dir(const char* path) {
  std::string host;
  if (!host_path(path, false, &host)) return -1;
  return posix_sync_parent_dir(host);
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
  // The utility gets the resolved name, never one with a link the host kernel
  // would follow out of the root. rm removes the entry named, not what a link
  // there points at; cp, chmod and mkdir act on what the name leads to.
  const bool entry_only = std::strcmp(argv[0], "rm") == 0;
  for (size_t i = 0; i < argc; ++i) {
    const bool is_path = i < 32 && (path_args & (1u << i)) != 0;
    if (!is_path) {
      mapped[i] = argv[i];
    } else if (!host_path(argv[i], !entry_only, &mapped[i]) || mapped[i].empty()) {
      const int saved = errno;
      delete[] vec;
      delete[] mapped;
      errno = saved != 0 ? saved : ENOENT;
      return -1;
    }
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
