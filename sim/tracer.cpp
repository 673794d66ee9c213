#include "tracer.h"

#include <cerrno>
#include <cstdio>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <map>
#include <set>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "nand_model.h"

#if defined(__x86_64__)
#define SIM_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define SIM_AUDIT_ARCH AUDIT_ARCH_AARCH64
#else
#error "the power-cut tracer reads system call registers of x86_64 and aarch64 only"
#endif

namespace {

// ---------------------------------------------------------------------------
// Which system calls are write-like, and where their operands are.

enum call_kind {
  K_FD_DATA,    // data or mode of the file open on argument 0
  K_FD2_DATA,   // data of the file open on argument 2 (copy_file_range, splice)
  K_FD_SYNC,    // fsync family on argument 0
  K_SYNC_ALL,   // sync, syncfs
  K_OPEN,       // open(path, flags)
  K_CREAT,      // creat(path)
  K_OPENAT,     // openat(dirfd, path, flags)
  K_PATH_DATA,  // truncate/chmod(path)
  K_AT_DATA,    // fchmodat(dirfd, path)
  K_UNLINK,     // unlink(path)
  K_RMDIR,      // rmdir(path)
  K_UNLINKAT,   // unlinkat(dirfd, path, flags)
  K_MKDIR,      // mkdir(path) mknod(path)
  K_MKDIRAT,    // mkdirat(dirfd, path) mknodat(dirfd, path)
  K_RENAME,     // rename(old, new)
  K_RENAMEAT,   // renameat(2)(fd, old, fd, new)
  K_LINK,       // link(old, new) symlink(target, new)
  K_LINKAT,     // linkat(fd, old, fd, new)
  K_SYMLINKAT,  // symlinkat(target, fd, new)
  K_IOCTL,      // ioctl(fd, FICLONE...) on argument 0
};

struct call_row {
  long nr;
  call_kind kind;
  const char* name;
};

const call_row kCalls[] = {
    {SYS_write, K_FD_DATA, "write"},
    {SYS_pwrite64, K_FD_DATA, "pwrite64"},
    {SYS_writev, K_FD_DATA, "writev"},
    {SYS_pwritev, K_FD_DATA, "pwritev"},
#ifdef SYS_pwritev2
    {SYS_pwritev2, K_FD_DATA, "pwritev2"},
#endif
    {SYS_ftruncate, K_FD_DATA, "ftruncate"},
    {SYS_fallocate, K_FD_DATA, "fallocate"},
    {SYS_fchmod, K_FD_DATA, "fchmod"},
    {SYS_sendfile, K_FD_DATA, "sendfile"},
    {SYS_copy_file_range, K_FD2_DATA, "copy_file_range"},
    {SYS_splice, K_FD2_DATA, "splice"},
    {SYS_fsync, K_FD_SYNC, "fsync"},
    {SYS_fdatasync, K_FD_SYNC, "fdatasync"},
    {SYS_sync_file_range, K_FD_SYNC, "sync_file_range"},
    {SYS_sync, K_SYNC_ALL, "sync"},
    {SYS_syncfs, K_SYNC_ALL, "syncfs"},
    {SYS_truncate, K_PATH_DATA, "truncate"},
    {SYS_fchmodat, K_AT_DATA, "fchmodat"},
    {SYS_unlinkat, K_UNLINKAT, "unlinkat"},
    {SYS_mkdirat, K_MKDIRAT, "mkdirat"},
    {SYS_mknodat, K_MKDIRAT, "mknodat"},
    {SYS_renameat2, K_RENAMEAT, "renameat2"},
    {SYS_linkat, K_LINKAT, "linkat"},
    {SYS_symlinkat, K_SYMLINKAT, "symlinkat"},
#ifdef SYS_renameat
    {SYS_renameat, K_RENAMEAT, "renameat"},
#endif
#ifdef SYS_creat
    {SYS_creat, K_CREAT, "creat"},
#endif
#ifdef SYS_chmod
    {SYS_chmod, K_PATH_DATA, "chmod"},
#endif
#ifdef SYS_unlink
    {SYS_unlink, K_UNLINK, "unlink"},
#endif
#ifdef SYS_rmdir
    {SYS_rmdir, K_RMDIR, "rmdir"},
#endif
#ifdef SYS_mkdir
    {SYS_mkdir, K_MKDIR, "mkdir"},
#endif
#ifdef SYS_mknod
    {SYS_mknod, K_MKDIR, "mknod"},
#endif
#ifdef SYS_rename
    {SYS_rename, K_RENAME, "rename"},
#endif
#ifdef SYS_link
    {SYS_link, K_LINK, "link"},
#endif
#ifdef SYS_symlink
    {SYS_symlink, K_LINK, "symlink"},
#endif
    // Filtered by their arguments in the seccomp program.
    {SYS_openat, K_OPENAT, "openat"},
#ifdef SYS_open
    {SYS_open, K_OPEN, "open"},
#endif
    {SYS_ioctl, K_IOCTL, "ioctl"},
};

const call_row* row_of(long nr) {
  for (const call_row& r : kCalls) {
    if (r.nr == nr) return &r;
  }
  return nullptr;
}

constexpr uint32_t arg_lo(int i) { return static_cast<uint32_t>(offsetof(struct seccomp_data, args) + 8 * i); }

// How every filter starts: a call of another architecture runs as it is; for
// the rest, the call number is loaded for the checks that follow.
std::vector<sock_filter> filter_start() {
  std::vector<sock_filter> f;
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)));
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SIM_AUDIT_ARCH, 1, 0));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
  return f;
}

// The filter of an untraced run: the flushes of files and of whole file
// systems return 0 without reaching the host's disk (see skip_call); every
// other call runs.
std::vector<sock_filter> build_plain_filter() {
  std::vector<sock_filter> f = filter_start();
  for (long nr : {static_cast<long>(SYS_fsync), static_cast<long>(SYS_fdatasync), static_cast<long>(SYS_sync),
                  static_cast<long>(SYS_syncfs)}) {
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0));
  }
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return f;
}

// The filter: stop (SECCOMP_RET_TRACE) at every write-like call, let the rest
// run. opens stop only when they create or truncate, ioctl only for a clone
// of file contents; everything is decided on the low 32 bits of the argument.
std::vector<sock_filter> build_filter() {
  std::vector<sock_filter> f = filter_start();
  auto flag_check = [&f](long nr, int arg, uint32_t mask) {
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 4));
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_lo(arg)));
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, mask, 0, 1));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  };
  flag_check(SYS_openat, 2, O_CREAT | O_TRUNC);
#ifdef SYS_open
  flag_check(SYS_open, 1, O_CREAT | O_TRUNC);
#endif
#ifdef SYS_openat2
  // openat2 carries its flags in memory that the filter cannot read, so a
  // creating or truncating openat2 would be no write point and no cut could
  // undo it. Under the tracer it fails as on a kernel without it; the agent
  // then opens with openat, which the checks above see.
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(SYS_openat2), 0, 1));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
#endif
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(SYS_ioctl), 0, 5));
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_lo(1)));
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(FICLONE), 2, 0));
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(FICLONERANGE), 1, 0));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
  for (const call_row& r : kCalls) {
    if (r.kind == K_OPENAT || r.kind == K_OPEN || r.kind == K_IOCTL) continue;
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(r.nr), 0, 1));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
  }
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return f;
}

struct syscall_regs {
  long nr = -1;
  uint64_t a[6] = {0, 0, 0, 0, 0, 0};
};

bool read_regs(pid_t pid, syscall_regs* out) {
#if defined(__x86_64__)
  struct user_regs_struct r;
  if (ptrace(PTRACE_GETREGS, pid, nullptr, &r) != 0) return false;
  out->nr = static_cast<long>(r.orig_rax);
  const uint64_t a[6] = {r.rdi, r.rsi, r.rdx, r.r10, r.r8, r.r9};
  for (int i = 0; i < 6; ++i) out->a[i] = a[i];
#elif defined(__aarch64__)
  struct user_pt_regs r;
  struct iovec io = {&r, sizeof r};
  if (ptrace(PTRACE_GETREGSET, pid, reinterpret_cast<void*>(NT_PRSTATUS), &io) != 0) return false;
  out->nr = static_cast<long>(r.regs[8]);
  for (int i = 0; i < 6; ++i) out->a[i] = r.regs[i];
#endif
  return true;
}

// At a seccomp stop: the call does not run and returns 0, as a flush of a
// file or directory does. False where this cannot be done (the call then runs).
bool skip_call(pid_t pid) {
#if defined(__x86_64__)
  struct user_regs_struct r;
  if (ptrace(PTRACE_GETREGS, pid, nullptr, &r) != 0) return false;
  r.orig_rax = static_cast<unsigned long long>(-1);
  r.rax = 0;
  return ptrace(PTRACE_SETREGS, pid, nullptr, &r) == 0;
#else
  (void)pid;
  return false;
#endif
}

// A NUL-terminated string of the tracee, read in pieces that never cross a
// 256-byte boundary, so that the end of a mapping is not read past.
std::string read_string(pid_t pid, uint64_t addr) {
  std::string s;
  uint64_t at = addr;
  while (s.size() < PATH_MAX) {
    char buf[256];
    const size_t chunk = 256 - static_cast<size_t>(at % 256);
    struct iovec local = {buf, chunk};
    struct iovec remote = {reinterpret_cast<void*>(at), chunk};
    const ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\0') return s;
      s.push_back(buf[i]);
    }
    at += static_cast<uint64_t>(n);
  }
  return s;
}

std::string read_link(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n < 0) return std::string();
  buf[n] = '\0';
  return buf;
}

std::string proc_fd(pid_t pid, int fd) { return "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd); }

std::string fd_path(pid_t pid, int fd) {
  std::string p = read_link(proc_fd(pid, fd));
  const std::string deleted = " (deleted)";
  if (p.size() > deleted.size() && p.compare(p.size() - deleted.size(), deleted.size(), deleted) == 0) {
    p.erase(p.size() - deleted.size());
  }
  return p;
}

// "." and ".." resolved lexically.
std::string normalize(const std::string& p) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= p.size()) {
    size_t slash = p.find('/', at);
    if (slash == std::string::npos) slash = p.size();
    const std::string part = p.substr(at, slash - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = slash + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::string at_path(pid_t pid, int dirfd, const std::string& p) {
  if (!p.empty() && p[0] == '/') return normalize(p);
  const std::string base =
      dirfd == AT_FDCWD ? read_link("/proc/" + std::to_string(pid) + "/cwd") : fd_path(pid, dirfd);
  if (p.empty()) return normalize(base);
  return normalize(base + "/" + p);
}

std::string parent_of(const std::string& p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

std::string comm_of(pid_t pid) {
  std::string c;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) c.assign(buf, static_cast<size_t>(n));
    ::close(fd);
  }
  while (!c.empty() && (c.back() == '\n' || c.back() == '\0')) c.pop_back();
  return c;
}

}  // namespace

// ---------------------------------------------------------------------------
// The journal of writes not yet durable.

struct data_snap {
  int handle = -1;  // the inode, held open
  bool is_dir = false;
  mode_t mode = 0;
  std::string content;
};

enum ns_kind { NS_CREATE, NS_REMOVE, NS_REMOVE_DIR, NS_RENAME };

struct ns_record {
  ns_kind kind;
  std::string path;   // the name created or removed; the old name of a rename
  std::string to;     // the new name of a rename
  std::string saved;  // a link to the removed or replaced file, in the journal directory
  mode_t mode = 0;    // of a removed or replaced directory
  bool target_existed = false;
  bool target_dir = false;
  std::string dir() const { return parent_of(kind == NS_RENAME ? to : path); }
};

struct journal {
  std::string dir;  // links to removed files live here
  unsigned seq = 0;
  std::map<std::pair<dev_t, ino_t>, data_snap> data;
  std::vector<ns_record> ns;
};

namespace {

void drop_snap(data_snap& s) {
  if (s.handle >= 0) ::close(s.handle);
  s.handle = -1;
}

// Remembers the inode at |open_path| as it is now, unless it changed before
// since it was last made durable.
void journal_data(journal* j, const std::string& open_path) {
  const int h = ::open(open_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (h < 0) return;
  struct stat st;
  if (::fstat(h, &st) != 0 || j->data.count({st.st_dev, st.st_ino}) != 0) {
    ::close(h);
    return;
  }
  data_snap s;
  s.handle = h;
  s.is_dir = S_ISDIR(st.st_mode);
  s.mode = st.st_mode & 07777;
  if (S_ISREG(st.st_mode)) {
    char buf[65536];
    off_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(h, buf, sizeof buf, at);
      if (n <= 0) break;
      s.content.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }
  j->data[{st.st_dev, st.st_ino}] = std::move(s);
}

void journal_durable_inode(journal* j, const std::string& open_path) {
  struct stat st;
  if (::stat(open_path.c_str(), &st) != 0) return;
  auto it = j->data.find({st.st_dev, st.st_ino});
  if (it == j->data.end()) return;
  drop_snap(it->second);
  j->data.erase(it);
}

void journal_durable_dir(journal* j, const std::string& dir) {
  std::vector<ns_record> kept;
  for (ns_record& r : j->ns) {
    if (r.dir() != dir) {
      kept.push_back(std::move(r));
    } else if (!r.saved.empty()) {
      ::unlink(r.saved.c_str());
    }
  }
  j->ns = std::move(kept);
}

void journal_durable_all(journal* j) {
  for (auto& [key, s] : j->data) drop_snap(s);
  j->data.clear();
  for (const ns_record& r : j->ns) {
    if (!r.saved.empty()) ::unlink(r.saved.c_str());
  }
  j->ns.clear();
}

std::string save_link(journal* j, const std::string& path) {
  const std::string saved = j->dir + "/removed." + std::to_string(++j->seq);
  if (::link(path.c_str(), saved.c_str()) != 0) return std::string();
  return saved;
}

void journal_create(journal* j, const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return;  // nothing is created
  ns_record r{NS_CREATE, path, "", "", 0, false, false};
  j->ns.push_back(r);
}

void journal_remove(journal* j, const std::string& path, bool directory) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) != directory) return;  // the call will fail
  ns_record r{directory ? NS_REMOVE_DIR : NS_REMOVE, path, "", "", st.st_mode & 07777, false, false};
  if (directory) {
    // A mode changed earlier in the same window comes back as it was.
    auto it = j->data.find({st.st_dev, st.st_ino});
    if (it != j->data.end()) r.mode = it->second.mode;
  } else {
    r.saved = save_link(j, path);
    if (r.saved.empty()) return;
  }
  j->ns.push_back(r);
}

void journal_rename(journal* j, const std::string& from, const std::string& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return;
  ns_record r{NS_RENAME, from, to, "", 0, false, false};
  struct stat tst;
  if (::lstat(to.c_str(), &tst) == 0) {
    r.target_existed = true;
    r.target_dir = S_ISDIR(tst.st_mode);
    r.mode = tst.st_mode & 07777;
    if (!r.target_dir) r.saved = save_link(j, to);
  }
  j->ns.push_back(r);
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void remove_path(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    nftw(path.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS);
  } else {
    ::unlink(path.c_str());
  }
}

// ---------------------------------------------------------------------------
// One stop at a write-like call.

struct write_point {
  bool counted = false;
  std::string what;  // "pwrite64 /dev/mtd3"
};

class stop_handler {
 public:
  explicit stop_handler(trace_session* s) : s_(s) {}

  // Returns true when the power must fail now, before the call.
  bool on_call(pid_t pid) {
    syscall_regs regs;
    if (!read_regs(pid, &regs)) return false;
    const call_row* row = row_of(regs.nr);
    if (row == nullptr) return false;
    pid_ = pid;
    regs_ = regs;
    journal_action_ = nullptr;
    skip_ = false;
    if (!classify(*row)) return false;
    const uint64_t n = ++*s_->counter;
    if (s_->opt.listing != nullptr) {
      std::fprintf(s_->opt.listing, "%llu\t%s\t%s\t%s\n", static_cast<unsigned long long>(n), what_.c_str(),
                   comm_of(pid).c_str(), s_->label.c_str());
    }
    if (s_->opt.cut_at != 0 && n == s_->opt.cut_at) {
      s_->cut_what = what_ + " by " + comm_of(pid) + " (" + s_->label + ")";
      if (row->nr == SYS_pwrite64 || row->nr == SYS_write) tear_flash_operation(n, row->nr == SYS_write);
      return true;
    }
    if (s_->opt.lose_unsynced && journal_action_ != nullptr) journal_action_(this);
    skip_ = row->nr == SYS_fsync || row->nr == SYS_fdatasync || row->nr == SYS_sync || row->nr == SYS_syncfs;
    return false;
  }

  // The call just handled is a flush of device storage, which the simulation
  // models itself (the journal above): the host's own flush to its disk
  // changes nothing the device can see, and it is skipped.
  bool skip() const { return skip_; }

 private:
  // The simulated NAND programs or erases one block per pwrite of its backing
  // file "/dev/mtdN". A power cut during that operation does not leave the
  // block as before: the sub-pages being programmed keep an arbitrary subset of
  // the bits that were to be cleared, the sub-pages being erased an arbitrary
  // subset of the bits that were to be set, and every sub-page touched that is
  // not left erased has a broken ECC (its reads are unreliable, as the NAND
  // model records it). The subset is drawn from the cut point's number, so
  // that a cut point is repeatable.
  void tear_flash_operation(uint64_t point, bool at_position) {
    const std::string rel = path_.substr(s_->opt.root.size());
    if (rel.compare(0, 8, "/dev/mtd") != 0 || rel.size() == 8) return;
    for (size_t i = 8; i < rel.size(); ++i) {
      if (rel[i] < '0' || rel[i] > '9') return;
    }
    const size_t count = static_cast<size_t>(regs_.a[2]);
    off_t at = at_position ? -1 : static_cast<off_t>(regs_.a[3]);
    if (at_position) {
      // write(2) programs at the descriptor's position.
      std::ifstream info("/proc/" + std::to_string(pid_) + "/fdinfo/" + std::to_string(arg_fd(0)));
      std::string key;
      long long pos = -1;
      if (info >> key >> pos && key == "pos:") at = static_cast<off_t>(pos);
    }
    if (count == 0 || count > (1u << 20) || at < 0) return;
    std::string want(count, '\0');
    std::string have(count, '\0');
    struct iovec local = {&want[0], count};
    struct iovec remote = {reinterpret_cast<void*>(regs_.a[1]), count};
    if (process_vm_readv(pid_, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(count)) return;
    const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t got = pread(fd, &have[0], count, at);
    if (got <= 0) {
      ::close(fd);
      return;
    }
    const size_t len = static_cast<size_t>(got);
    uint64_t rnd = point * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    auto next = [&rnd] {
      rnd ^= rnd << 13;
      rnd ^= rnd >> 7;
      rnd ^= rnd << 17;
      return rnd;
    };
    std::string torn = have;
    std::vector<std::pair<uint64_t, bool>> touched;  // sub-page offset, left erased
    for (size_t page = 0; page < len; page += 512) {
      const size_t n = len - page < 512 ? len - page : 512;
      if (std::memcmp(&have[page], &want[page], n) == 0) continue;
      bool erased = true;
      for (size_t k = 0; k < n; ++k) {
        const auto change = static_cast<unsigned char>(have[page + k] ^ want[page + k]);
        torn[page + k] = static_cast<char>(have[page + k] ^ (change & static_cast<unsigned char>(next())));
        if (static_cast<unsigned char>(torn[page + k]) != 0xFF) erased = false;
      }
      touched.emplace_back(static_cast<uint64_t>(at) + page, erased);
    }
    // The broken ECC first, as the model records it before the data.
    for (const auto& t : touched) {
      if (!t.second) (void)nand_mark_corrupt(path_, t.first, 512);
    }
    if (!touched.empty()) (void)!pwrite(fd, torn.data(), len, at);
    ::close(fd);
  }

  bool in_root(const std::string& p) const {
    const std::string& r = s_->opt.root;
    // The device root itself is the device's "/".
    return p.compare(0, r.size(), r) == 0 && (p.size() == r.size() || p[r.size()] == '/') &&
           p != r + "/sim/console.log";
  }
  // Paths whose writes are durable at once or never survive a boot: not journaled.
  bool journaled(const std::string& p) const {
    const std::string rel = p.substr(s_->opt.root.size());
    if (rel.compare(0, 8, "/dev/shm") == 0 || rel.compare(0, 5, "/sim/") == 0) return false;
    if (rel.compare(0, 8, "/dev/mtd") == 0) return false;
    return true;
  }
  int arg_fd(int i) const { return static_cast<int>(static_cast<int32_t>(regs_.a[i])); }
  std::string arg_str(int i) const { return read_string(pid_, regs_.a[i]); }

  // A call on an open file: a write point when the file is a regular file or
  // directory below the root.
  bool fd_target(int fd, const char* name, void (*action)(stop_handler*)) {
    struct stat st;
    const std::string link = proc_fd(pid_, fd);
    if (::stat(link.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return false;
    path_ = fd_path(pid_, fd);
    if (!in_root(path_)) return false;
    what_ = std::string(name) + " " + path_.substr(s_->opt.root.size());
    open_path_ = link;
    if (journaled(path_)) journal_action_ = action;
    return true;
  }
  bool path_target(const std::string& path, const char* name, void (*action)(stop_handler*)) {
    path_ = path;
    if (!in_root(path_)) return false;
    what_ = std::string(name) + " " + path_.substr(s_->opt.root.size());
    open_path_ = path_;
    if (journaled(path_)) journal_action_ = action;
    return true;
  }

  bool rename_target(const std::string& from, const std::string& to, const char* name) {
    if (!in_root(from) && !in_root(to)) return false;
    path_ = from;
    path2_ = to;
    what_ = std::string(name) + " " + (in_root(from) ? from.substr(s_->opt.root.size()) : from) + " " +
            (in_root(to) ? to.substr(s_->opt.root.size()) : to);
    if (in_root(from) && in_root(to) && journaled(from) && journaled(to)) journal_action_ = act_rename;
    return true;
  }

  static void act_data(stop_handler* h) { journal_data(h->j(), h->open_path_); }
  static void act_create(stop_handler* h) { journal_create(h->j(), h->path_); }
  static void act_remove(stop_handler* h) { journal_remove(h->j(), h->path_, false); }
  static void act_rmdir(stop_handler* h) { journal_remove(h->j(), h->path_, true); }
  static void act_rename(stop_handler* h) { journal_rename(h->j(), h->path_, h->path2_); }
  static void act_sync_fd(stop_handler* h) {
    struct stat st;
    if (::stat(h->open_path_.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) journal_durable_dir(h->j(), h->path_);
    journal_durable_inode(h->j(), h->open_path_);
  }
  static void act_sync_all(stop_handler* h) { journal_durable_all(h->j()); }
  journal* j() { return s_->j.get(); }

  bool open_target(const std::string& path, uint32_t flags, const char* name) {
    struct stat st;
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if ((flags & O_CREAT) != 0 && !exists && ::lstat(path.c_str(), &st) != 0) {
      return path_target(path, name, act_create);
    }
    if ((flags & O_TRUNC) != 0 && exists && S_ISREG(st.st_mode)) return path_target(path, name, act_data);
    return false;
  }

  bool classify(const call_row& row) {
    switch (row.kind) {
      case K_FD_DATA:
      case K_IOCTL:
        return fd_target(arg_fd(0), row.name, act_data);
      case K_FD2_DATA:
        return fd_target(arg_fd(2), row.name, act_data);
      case K_FD_SYNC:
        return fd_target(arg_fd(0), row.name, act_sync_fd);
      case K_SYNC_ALL:
        what_ = row.name;
        if (s_->opt.lose_unsynced) journal_action_ = act_sync_all;
        return true;
      case K_OPEN:
        return open_target(at_path(pid_, AT_FDCWD, arg_str(0)), static_cast<uint32_t>(regs_.a[1]), row.name);
      case K_CREAT:
        return open_target(at_path(pid_, AT_FDCWD, arg_str(0)), O_CREAT | O_TRUNC, row.name);
      case K_OPENAT:
        return open_target(at_path(pid_, arg_fd(0), arg_str(1)), static_cast<uint32_t>(regs_.a[2]), row.name);
      case K_PATH_DATA:
        return path_target(at_path(pid_, AT_FDCWD, arg_str(0)), row.name, act_data);
      case K_AT_DATA:
        return path_target(at_path(pid_, arg_fd(0), arg_str(1)), row.name, act_data);
      case K_UNLINK:
        return path_target(at_path(pid_, AT_FDCWD, arg_str(0)), row.name, act_remove);
      case K_RMDIR:
        return path_target(at_path(pid_, AT_FDCWD, arg_str(0)), row.name, act_rmdir);
      case K_UNLINKAT:
        return path_target(at_path(pid_, arg_fd(0), arg_str(1)), row.name,
                           (regs_.a[2] & AT_REMOVEDIR) != 0 ? act_rmdir : act_remove);
      case K_MKDIR:
        return path_target(at_path(pid_, AT_FDCWD, arg_str(0)), row.name, act_create);
      case K_MKDIRAT:
        return path_target(at_path(pid_, arg_fd(0), arg_str(1)), row.name, act_create);
      case K_RENAME:
        return rename_target(at_path(pid_, AT_FDCWD, arg_str(0)), at_path(pid_, AT_FDCWD, arg_str(1)), row.name);
      case K_RENAMEAT:
        // renameat2 with RENAME_EXCHANGE swaps two names; nothing here uses it,
        // and the journal undoes it like a plain rename.
        return rename_target(at_path(pid_, arg_fd(0), arg_str(1)), at_path(pid_, arg_fd(2), arg_str(3)), row.name);
      case K_LINK:
        return path_target(at_path(pid_, AT_FDCWD, arg_str(1)), row.name, act_create);
      case K_LINKAT:
        return path_target(at_path(pid_, arg_fd(2), arg_str(3)), row.name, act_create);
      case K_SYMLINKAT:
        return path_target(at_path(pid_, arg_fd(1), arg_str(2)), row.name, act_create);
    }
    return false;
  }

  trace_session* s_;
  pid_t pid_ = 0;
  syscall_regs regs_;
  std::string path_;
  std::string path2_;
  std::string open_path_;
  std::string what_;
  void (*journal_action_)(stop_handler*) = nullptr;
  bool skip_ = false;
};

// ---------------------------------------------------------------------------
// Starting and waiting.

// Exit status of a child that could not be traced.
constexpr int kCannotTrace = 126;

volatile sig_atomic_t g_timed_out = 0;
void on_alarm(int) { g_timed_out = 1; }

struct child_launch {
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<std::string> keep;
};

void fill_launch(const std::vector<std::string>& argv, const std::vector<std::string>& env, child_launch* launch) {
  launch->keep = argv;
  launch->keep.insert(launch->keep.end(), env.begin(), env.end());
  for (size_t i = 0; i < argv.size(); ++i) launch->argv.push_back(&launch->keep[i][0]);
  launch->argv.push_back(nullptr);
  for (size_t i = argv.size(); i < launch->keep.size(); ++i) launch->envp.push_back(&launch->keep[i][0]);
  launch->envp.push_back(nullptr);
}

pid_t start_child(const child_launch& launch, int out_fd, const std::string& cwd, bool traced,
                  const std::vector<sock_filter>* filter) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The agent and everything it starts form one process group, so that the
  // power cut reaches all of them at once.
  setpgid(0, 0);
  if (out_fd >= 0) {
    dup2(out_fd, 1);
    dup2(out_fd, 2);
  }
  const int null_in = open("/dev/null", O_RDONLY);
  if (null_in >= 0) dup2(null_in, 0);
  // The agent starts with the three standard descriptors only, as on the
  // device. Whatever else this process had open at the fork (the descriptor of
  // /dev/null above, the files of other jobs' threads at that moment) would
  // shift the numbers of the agent's own descriptors, which its log shows, from
  // one run of the same cut to the next.
  bool closed = false;
#if defined(SYS_close_range)
  closed = ::syscall(SYS_close_range, 3u, ~0u, 0u) == 0;
#endif
  for (int fd = 3; !closed && fd < 4096; ++fd) (void)::close(fd);
  if (chdir(cwd.c_str()) != 0) _exit(127);
  if (traced) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(kCannotTrace);
    raise(SIGSTOP);
  }
  if (filter != nullptr) {
    struct sock_fprog prog;
    prog.len = static_cast<unsigned short>(filter->size());
    prog.filter = const_cast<sock_filter*>(filter->data());
    const bool set = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
    // An untraced run without its filter only flushes to the host's disk.
    if (!set && traced) {
      static const char msg[] = "lum_fota_sim: the kernel refused the seccomp filter of the power-cut tracer\n";
      (void)!write(2, msg, sizeof msg - 1);
      _exit(kCannotTrace);
    }
  }
  execve(launch.argv[0], launch.argv.data(), launch.envp.data());
  _exit(127);
}

int exit_status_of(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

struct alarm_guard {
  struct sigaction old;
  explicit alarm_guard(unsigned seconds) {
    g_timed_out = 0;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;  // no SA_RESTART: waitpid returns EINTR
    sigaction(SIGALRM, &sa, &old);
    alarm(seconds);
  }
  ~alarm_guard() {
    alarm(0);
    sigaction(SIGALRM, &old, nullptr);
  }
};

void kill_tree(pid_t group, const std::set<pid_t>& known) {
  ::kill(-group, SIGKILL);
  for (pid_t p : known) ::kill(p, SIGKILL);
}

}  // namespace

run_outcome run_plain(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
                      const std::string& cwd, unsigned timeout_s) {
  run_outcome out;
  child_launch launch;
  fill_launch(argv, env, &launch);
  std::fflush(nullptr);
  static const std::vector<sock_filter> filter = build_plain_filter();
  const pid_t pid = start_child(launch, out_fd, cwd, false, &filter);
  if (pid < 0) return out;
  alarm_guard guard(timeout_s);
  int st = 0;
  for (;;) {
    const pid_t w = waitpid(pid, &st, 0);
    if (w == pid) break;
    if (w < 0 && errno == EINTR && g_timed_out) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      out.timed_out = true;
    } else if (w < 0 && errno != EINTR) {
      return out;
    }
  }
  out.status = exit_status_of(st);
  return out;
}

run_outcome run_traced(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
                       const std::string& cwd, unsigned timeout_s, trace_session* session) {
  run_outcome out;
  if (!session->j) {
    session->j = std::make_shared<journal>();
    session->j->dir = session->opt.root + "/sim/journal";
    ::mkdir(session->j->dir.c_str(), 0700);
  }
  static const std::vector<sock_filter> filter = build_filter();
  child_launch launch;
  fill_launch(argv, env, &launch);
  std::fflush(nullptr);
  const pid_t pid = start_child(launch, out_fd, cwd, true, &filter);
  if (pid < 0) return out;
  alarm_guard guard(timeout_s);

  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) {
    std::fprintf(stderr, "lum_fota_sim: the agent cannot be traced (ptrace refused: is it allowed here?)\n");
    out.status = exit_status_of(st);
    return out;
  }
  const long options = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                       PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(options)) != 0) {
    ::kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return out;
  }
  std::set<pid_t> known = {pid};
  std::set<pid_t> fresh;  // attached by an event, its first SIGSTOP not yet seen
  stop_handler handler(session);
  bool root_done = false;
  bool killing = false;
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  for (;;) {
    const pid_t w = waitpid(-1, &st, __WALL);
    if (w < 0) {
      if (errno == EINTR) {
        if (g_timed_out && !killing) {
          out.timed_out = true;
          killing = true;
          kill_tree(pid, known);
        }
        continue;
      }
      break;  // ECHILD: no process of the tree is left
    }
    if (WIFEXITED(st) || WIFSIGNALED(st)) {
      known.erase(w);
      fresh.erase(w);
      if (w == pid) {
        root_done = true;
        out.status = exit_status_of(st);
        // The run is over: whatever it left running goes down with it.
        if (!known.empty()) {
          killing = true;
          kill_tree(pid, known);
        }
      }
      continue;
    }
    if (!WIFSTOPPED(st)) continue;
    const int sig = WSTOPSIG(st);
    const int event = st >> 16;
    if (killing) {
      ::kill(w, SIGKILL);
      ptrace(PTRACE_CONT, w, nullptr, nullptr);
      continue;
    }
    if (known.count(w) == 0) {
      // A new process whose parent's event has not been seen yet.
      known.insert(w);
      if (sig == SIGSTOP) {
        ptrace(PTRACE_CONT, w, nullptr, nullptr);
        continue;
      }
      fresh.insert(w);
    }
    if (sig == SIGTRAP && event == PTRACE_EVENT_SECCOMP) {
      if (handler.on_call(w)) {
        out.cut = true;
        session->cut = true;
        killing = true;
        kill_tree(pid, known);
        continue;
      }
      if (handler.skip()) (void)skip_call(w);
      ptrace(PTRACE_CONT, w, nullptr, nullptr);
    } else if (sig == SIGTRAP && (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK ||
                                  event == PTRACE_EVENT_CLONE)) {
      unsigned long child = 0;
      if (ptrace(PTRACE_GETEVENTMSG, w, nullptr, &child) == 0 && known.count(static_cast<pid_t>(child)) == 0) {
        known.insert(static_cast<pid_t>(child));
        fresh.insert(static_cast<pid_t>(child));
      }
      ptrace(PTRACE_CONT, w, nullptr, nullptr);
    } else if (sig == SIGTRAP && event != 0) {
      ptrace(PTRACE_CONT, w, nullptr, nullptr);
    } else if (sig == SIGSTOP && fresh.count(w) != 0) {
      fresh.erase(w);
      ptrace(PTRACE_CONT, w, nullptr, nullptr);
    } else {
      // An ordinary signal: delivered as it would be without the tracer.
      ptrace(PTRACE_CONT, w, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
    }
  }
  if (!root_done) out.status = -1;
  return out;
}

size_t lose_unsynced_writes(trace_session* session) {
  journal* j = session->j.get();
  if (j == nullptr) return 0;
  const size_t undone = j->ns.size() + j->data.size();
  for (auto it = j->ns.rbegin(); it != j->ns.rend(); ++it) {
    const ns_record& r = *it;
    switch (r.kind) {
      case NS_CREATE:
        remove_path(r.path);
        break;
      case NS_REMOVE:
        if (!r.saved.empty()) (void)::link(r.saved.c_str(), r.path.c_str());
        break;
      case NS_REMOVE_DIR:
        if (::mkdir(r.path.c_str(), 0700) == 0) (void)::chmod(r.path.c_str(), r.mode);
        break;
      case NS_RENAME: {
        struct stat st;
        if (::lstat(r.to.c_str(), &st) == 0) (void)::rename(r.to.c_str(), r.path.c_str());
        if (r.target_existed) {
          if (r.target_dir) {
            if (::mkdir(r.to.c_str(), 0700) == 0) (void)::chmod(r.to.c_str(), r.mode);
          } else if (!r.saved.empty()) {
            (void)::link(r.saved.c_str(), r.to.c_str());
          }
        }
        break;
      }
    }
  }
  for (auto& [key, s] : j->data) {
    if (!s.is_dir) {
      const std::string self = "/proc/self/fd/" + std::to_string(s.handle);
      const int w = ::open(self.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (w >= 0) {
        size_t done = 0;
        while (done < s.content.size()) {
          const ssize_t n = ::write(w, s.content.data() + done, s.content.size() - done);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        ::close(w);
      }
    }
    (void)::fchmod(s.handle, s.mode);
  }
  forget_journal(session);
  return undone;
}

void forget_journal(trace_session* session) {
  journal* j = session->j.get();
  if (j == nullptr) return;
  journal_durable_all(j);
  DIR* d = ::opendir(j->dir.c_str());
  if (d != nullptr) {
    while (const dirent* de = ::readdir(d)) {
      if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0) {
        ::unlink((j->dir + "/" + de->d_name).c_str());
      }
    }
    ::closedir(d);
  }
}
