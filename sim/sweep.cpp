#include "sweep.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <ftw.h>
#include <future>
#include <mutex>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "boot.h"
#include "file_util.h"
#include "device_root.h"
#include "rootfs_archive.h"
#include "status.h"

extern char** environ;

pid_t spawn_to_file(const std::vector<std::string>& args, const std::string& out_path) {
  std::vector<std::string> keep = args;
  std::vector<char*> argv;
  for (std::string& s : keep) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

namespace {

// Starts |args| (args[0] a path) with standard output and error in |out_path|
// and waits; its exit status, or 128 when it did not exit.
int run_to_file(const std::vector<std::string>& args, const std::string& out_path) {
  const pid_t pid = spawn_to_file(args, out_path);
  int status = -1;
  if (pid > 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

bool set_aside(const std::string& root) {
  for (const char* suffix : {".verifyFailed", ".systemFailed", ".recoFailed"}) {
    if (file_exists(root + "/cache/lum_fota/delta.package" + suffix)) return true;
  }
  return false;
}

// Names of the image files of a device, the hand-over flag file left out: it
// is state, which the start-up sequence checks by booting.
std::vector<std::string> image_names(const std::string& root) {
  std::vector<std::string> names;
  DIR* d = ::opendir((root + "/mnt/imagefs").c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != ".." && n != "fotaflag") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

// The progress line of a sweep on a terminal.
void show_progress(bool on, const char* mode, size_t done, size_t total, size_t failed) {
  if (!on) return;
  const int width = 30;
  const int filled = total == 0 ? width : static_cast<int>(done * width / total);
  std::fprintf(stderr, "\rsweep %-13s [%.*s%*s] %zu/%zu cut points, %zu not converged", mode, filled,
               "##############################", width - filled, "", done, total, failed);
  if (done == total) std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

void remove_tree(const std::string& path) { nftw(path.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS); }

unsigned usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

const char* cut_mode_name(cut_mode m) { return m == cut_mode::kill ? "kill" : "lose-unsynced"; }

bool sweep_report::all_converged() const {
  for (const mode_report& m : modes) {
    if (m.converged != m.cuts.size()) return false;
  }
  return true;
}

bool snapshot_device(const std::string& root, device_snapshot* out, std::string* error) {
  device_snapshot s;
  for (const std::string& n : image_names(root)) {
    const std::string path = "/mnt/imagefs/" + n;
    if (!read_file(root + path, &s.images[path])) {
      *error = root + path + ": cannot be read";
      return false;
    }
  }
  if (!read_file(root + mtd_device_path("uboot"), &s.uboot) || !read_file(root + mtd_device_path("rootfs"), &s.rootfs)) {
    *error = root + ": the uboot or rootfs partition cannot be read";
    return false;
  }
  if (!pack_tree(root, true, &s.tree, error)) return false;
  s.agent = read_file_or_empty(root + "/recovery/bin/lum_fota_reco");
  *out = std::move(s);
  return true;
}

std::string snapshot_differs(const device_snapshot& want, const std::string& root) {
  for (const auto& [path, bytes] : want.images) {
    if (!file_exists(root + path) || !file_holds(root + path, bytes)) return path;
  }
  for (const std::string& n : image_names(root)) {
    if (want.images.count("/mnt/imagefs/" + n) == 0) return "/mnt/imagefs/" + n + " present";
  }
  if (!file_holds(root + mtd_device_path("uboot"), want.uboot)) return "uboot";
  if (!file_holds(root + mtd_device_path("uboot-mirr"), want.uboot)) return "uboot-mirr";
  if (!file_holds(root + mtd_device_path("rootfs"), want.rootfs)) return "rootfs";
  if (!file_holds(root + mtd_device_path("rootfs-mirror"), want.rootfs)) return "rootfs-mirror";
  std::string tree;
  std::string error;
  if (!pack_tree(root, true, &tree, &error) || tree != want.tree) return "rootfs tree";
  if (read_file_or_empty(root + "/recovery/bin/lum_fota_reco") != want.agent) return "agent";
  return std::string();
}

namespace {

// Files of at least this size that an earlier copy left (remove_device)
// are taken over by the next copy (the NAND partitions of a device).
constexpr off_t kSpareBytes = 1 << 20;

// Where |spares| keeps the file of an earlier copy that was at |rel|.
std::string spare_path(const std::string& spares, const std::string& rel) {
  std::string name = rel;
  std::replace(name.begin(), name.end(), '/', '%');
  return spares + "/" + name;
}

// The copy of one tree below |from| into |to| for copy_device; |links| maps
// the files with more than one name met so far (device, inode) to their copy.
class tree_copier {
 public:
  tree_copier(size_t top_length, const std::string& spares) : top_length_(top_length), spares_(spares) {}

  bool copy_dir(const std::string& from, const std::string& to, const struct stat& st) {
    if (::mkdir(to.c_str(), 0700) != 0) return fail(to);
    DIR* d = ::opendir(from.c_str());
    if (d == nullptr) return fail(from);
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& n : names) {
      if (!copy_entry(from + "/" + n, to + "/" + n)) return false;
    }
    // Owner before mode (a change of owner clears the set-user-ID bits);
    // times last, after the entries went in.
    return keep_attributes(to, st);
  }

  bool copy_entry(const std::string& from, const std::string& to) {
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return fail(from);
    if (S_ISDIR(st.st_mode)) return copy_dir(from, to, st);
    if (st.st_nlink > 1) {
      // One file under several names stays one file (the digest counts links).
      const auto seen = links_.find({st.st_dev, st.st_ino});
      if (seen != links_.end()) return ::link(seen->second.c_str(), to.c_str()) == 0 || fail(to);
      links_[{st.st_dev, st.st_ino}] = to;
    }
    if (S_ISREG(st.st_mode)) {
      if (!spares_.empty() && st.st_nlink == 1 && st.st_size >= kSpareBytes &&
          take_spare(from, to, st, spare_path(spares_, to.substr(top_length_)))) {
        return true;
      }
      return copy_file(from, to, st);
    }
    if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
      const ssize_t len = ::readlink(from.c_str(), &target[0], target.size());
      if (len < 0 || static_cast<size_t>(len) >= target.size()) return fail(from);
      target.resize(static_cast<size_t>(len));
      if (::symlink(target.c_str(), to.c_str()) != 0) return fail(to);
      return keep_attributes(to, st);
    }
    // Device nodes, FIFOs and sockets, as cp -a makes them.
    if (::mknod(to.c_str(), st.st_mode & (S_IFMT | 07777), st.st_rdev) != 0) return fail(to);
    return keep_attributes(to, st);
  }

  std::string error;

 private:
  bool fail(const std::string& path) {
    error = path + ": " + std::strerror(errno);
    return false;
  }

  // Makes |spare| (a file an earlier copy left) the copy of |from| at |to|:
  // every block of it that differs from |from| is written, its length, owner,
  // mode and times set as a new copy's, and it moves to its name when all of
  // that is done. A fresh copy would allocate and fill every page of it again
  // (and the removal of the last copy free them), where a cut point changes a
  // few blocks of a partition, if any. False, with the spare removed, when it
  // cannot be taken: a new copy is made then.
  bool take_spare(const std::string& from, const std::string& to, const struct stat& st, const std::string& spare) {
    struct stat sp;
    if (::lstat(spare.c_str(), &sp) != 0) return false;
    // Of the same length: the copy holds no hole that a new one would not.
    bool ok = S_ISREG(sp.st_mode) && sp.st_nlink == 1 && sp.st_size == st.st_size;
    const int in = ok ? ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
    const int out = in >= 0 ? ::open(spare.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW) : -1;
    ok = out >= 0 && ::ftruncate(out, st.st_size) == 0;
    const size_t size = static_cast<size_t>(st.st_size);
    void* want = ok ? ::mmap(nullptr, size, PROT_READ, MAP_SHARED, in, 0) : MAP_FAILED;
    void* have = want != MAP_FAILED ? ::mmap(nullptr, size, PROT_READ, MAP_SHARED, out, 0) : MAP_FAILED;
    ok = have != MAP_FAILED;
    constexpr size_t kBlock = 128 << 10;
    for (size_t at = 0; ok && at < size; at += kBlock) {
      const size_t n = std::min(kBlock, size - at);
      const char* w = static_cast<const char*>(want) + at;
      if (std::memcmp(w, static_cast<const char*>(have) + at, n) == 0) continue;
      ok = write_at(out, w, n, static_cast<int64_t>(at));
    }
    if (have != MAP_FAILED) ::munmap(have, size);
    if (want != MAP_FAILED) ::munmap(want, size);
    ok = ok && keep_attributes(to, st, out);
    if (in >= 0) ::close(in);
    if (out >= 0 && ::close(out) != 0) ok = false;
    ok = ok && ::rename(spare.c_str(), to.c_str()) == 0;
    if (!ok) ::unlink(spare.c_str());
    return ok;
  }

  bool copy_file(const std::string& from, const std::string& to, const struct stat& st) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return fail(from);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
      ::close(in);
      return fail(to);
    }
    bool ok = copy_data(in, out, static_cast<uint64_t>(st.st_size));
    if (!ok) (void)fail(to);
    ok = ok && keep_attributes(to, st, out);
    ::close(in);
    if (::close(out) != 0 && ok) ok = fail(to);
    return ok;
  }

  // The file system's own copy where it has one (a clone of the blocks on
  // btrfs and XFS), else a copy inside the kernel (copy_file_range within one
  // file system, sendfile across two), else through a buffer.
  static bool copy_data(int in, int out, uint64_t size) {
    if (size == 0) return true;
    if (::ioctl(out, FICLONE, in) == 0) return true;
    for (const bool across : {false, true}) {
      uint64_t done = 0;
      for (;;) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(size - done, 1u << 30));
        const ssize_t n = chunk == 0 ? 0
                          : across   ? ::sendfile(out, in, nullptr, chunk)
                                     : ::copy_file_range(in, nullptr, out, nullptr, chunk, 0);
        if (n > 0) {
          done += static_cast<uint64_t>(n);
          continue;
        }
        if (n == 0 && done != 0) return true;  // all of it (or all that is left, should it have shrunk)
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && done == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
        if (n < 0) return false;
        break;  // nothing at all: read it below (a file whose size says nothing)
      }
    }
    thread_local std::vector<char> buf(1 << 20);
    for (;;) {
      const ssize_t got = ::read(in, buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) return true;
      for (ssize_t put = 0; put < got;) {
        const ssize_t w = ::write(out, buf.data() + put, static_cast<size_t>(got - put));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        put += w;
      }
    }
  }

  // Owner, mode and times of |st| on |path| (open on |fd| when given).
  bool keep_attributes(const std::string& path, const struct stat& st, int fd = -1) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (S_ISLNK(st.st_mode)) {
      if (::fchownat(AT_FDCWD, path.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != EPERM) {
        return fail(path);
      }
      return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 || fail(path);
    }
    const bool own = fd >= 0 ? ::fchown(fd, st.st_uid, st.st_gid) == 0 : ::chown(path.c_str(), st.st_uid, st.st_gid) == 0;
    // Not the owner's to give away (not root): the copy is the copier's, as
    // cp -a leaves it.
    if (!own && errno != EPERM) return fail(path);
    const mode_t mode = st.st_mode & 07777;
    if ((fd >= 0 ? ::fchmod(fd, mode) : ::chmod(path.c_str(), mode)) != 0) return fail(path);
    const int t = fd >= 0 ? ::futimens(fd, times) : ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    return t == 0 || fail(path);
  }

  std::map<std::pair<dev_t, ino_t>, std::string> links_;
  size_t top_length_;
  std::string spares_;
};

// remove_device's walk: the device root's length and the spares directory.
thread_local size_t removing_top_length = 0;
thread_local const std::string* removing_spares = nullptr;

int remove_or_spare(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_F && S_ISREG(st->st_mode) && st->st_nlink == 1 && st->st_size >= kSpareBytes &&
      ::rename(path, spare_path(*removing_spares, path + removing_top_length).c_str()) == 0) {
    return 0;
  }
  return ::remove(path);
}

}  // namespace

void remove_device(const std::string& root, const std::string& spares) {
  if (spares.empty() || (::mkdir(spares.c_str(), 0700) != 0 && errno != EEXIST)) {
    remove_tree(root);
    return;
  }
  removing_top_length = root.size();
  removing_spares = &spares;
  nftw(root.c_str(), remove_or_spare, 64, FTW_DEPTH | FTW_PHYS);
  removing_spares = nullptr;
}

bool copy_device(const std::string& from, const std::string& to, std::string* error, const std::string& spares) {
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) {
    *error = to + ": already exists";
    return false;
  }
  // In this process rather than by cp -a: a sweep copies a device for every
  // cut point, and starting cp cost as much as a tenth of the copy.
  tree_copier c(to.size(), spares);
  bool ok = ::lstat(from.c_str(), &st) == 0;
  if (ok && !S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    ok = false;
  }
  if (!ok || !c.copy_dir(from, to, st)) {
    if (c.error.empty()) c.error = from + ": " + std::strerror(errno);
    *error = "cannot copy " + from + " to " + to + ": " + c.error;
    return false;
  }
  return true;
}

std::string make_sweep_work_dir(unsigned devices, uint64_t device_bytes) {
  const unsigned long long need = static_cast<unsigned long long>(devices) * device_bytes;
  std::vector<std::string> bases;
  if (const char* t = std::getenv("LUM_SWEEP_DIR")) bases.push_back(t);
  bases.push_back("/dev/shm");
  if (const char* t = std::getenv("TMPDIR")) bases.push_back(t);
  bases.push_back("/tmp");
  for (size_t i = 0; i < bases.size(); ++i) {
    struct statvfs vfs;
    const bool last = i + 1 == bases.size();
    if (!last && (::statvfs(bases[i].c_str(), &vfs) != 0 ||
                  static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize < need)) {
      continue;
    }
    std::string tmpl = bases[i] + "/lum_fota_sweep.XXXXXX";
    if (mkdtemp(&tmpl[0]) != nullptr) return tmpl;
  }
  return std::string();
}

namespace {

// The device at the power-on of one boot of the clean update, and the write
// points that boot made: a cut at point N of the whole update with
// points_before < N <= points_after strikes in this boot, after every boot
// before it ran as in the clean update.
struct boot_start {
  std::string root;               // a copy of the device just before the power-on
  unsigned boots_before = 0;      // boots of the clean update before this one
  uint64_t points_before = 0;     // write points made by those boots
  uint64_t points_after = 0;      // write points made up to the end of this boot
};

// The clean update, traced, boot by boot (run_until_rest's loop): a copy of
// the device is kept at the power-on of every boot that makes write points.
// With |seen|, also the digest (state_digest) of the device at the power-on
// of each of its boots, with the boots it then still makes up to its rest;
// left empty unless the clean update ends with the new firmware.
bool clean_update(const std::string& device, const std::string& work, const sweep_options& opt, sweep_report* r,
                  std::vector<boot_start>* starts, std::map<std::string, unsigned>* seen, std::string* error) {
  const std::string counted = work + "/count";
  if (!copy_device(device, counted, error)) return false;
  sim_device count_dev;
  if (!open_device(counted, &count_dev, error)) return false;
  boot_options bopt;
  bopt.recovery_kernel = opt.recovery_kernel;
  power_plan plan;
  plan.active = true;
  FILE* log = std::fopen((counted + ".out").c_str(), "w");
  run_summary clean;
  bool copied = true;
  std::vector<std::string> digests;
  while (clean.boots < opt.max_boots) {
    if (seen != nullptr) digests.push_back(state_digest(counted));
    boot_start s;
    s.root = work + "/boot-" + std::to_string(clean.boots + 1);
    s.boots_before = clean.boots;
    s.points_before = plan.count;
    if (!copy_device(counted, s.root, error)) {
      copied = false;
      break;
    }
    const boot_result b = boot_once(count_dev, bopt, &plan);
    ++clean.boots;
    if (log != nullptr) std::fprintf(log, "%s\n", b.line.c_str());
    s.points_after = plan.count;
    if (s.points_after > s.points_before) {
      starts->push_back(s);
    } else {
      remove_tree(s.root);
    }
    if (b.end == boot_end::rest) {
      clean.rested = true;
      break;
    }
    if (b.end == boot_end::cannot_boot) {
      clean.cannot_boot = true;
      break;
    }
  }
  if (log != nullptr) std::fclose(log);
  if (!copied) return false;
  const std::string clean_out = read_file_or_empty(counted + ".out");
  if (!clean.rested || plan.count == 0) {
    *error = "the update without a power cut does not come to rest:\n" + clean_out;
    return false;
  }
  if (set_aside(counted)) {
    *error = "the update without a power cut sets the package aside (the device keeps its firmware), nothing to sweep:\n" +
             clean_out;
    return false;
  }
  r->write_points = plan.count;
  r->clean_boots = clean.boots;
  if (!snapshot_device(counted, &r->after, error)) return false;
  // A device equal to the clean update's at a boot's power-on has the rest of
  // the clean update as its future: it rests after as many boots more, with
  // the device the clean update left, which powercut reports as new.
  if (seen != nullptr && judge_device(count_dev, true) == device_verdict::new_firmware) {
    for (size_t j = 0; j < digests.size(); ++j) {
      if (!digests[j].empty()) seen->emplace(digests[j], clean.boots - static_cast<unsigned>(j));
    }
  }
  remove_tree(counted);
  ::unlink((counted + ".out").c_str());
  return true;
}

// The boot of the clean update in which write point |point| falls.
const boot_start* start_of(const std::vector<boot_start>& starts, unsigned long long point) {
  for (const boot_start& s : starts) {
    if (point > s.points_before && point <= s.points_after) return &s;
  }
  return nullptr;
}

// One cut point on a fresh copy at |root|: from the copy of the device at the
// power-on of the boot in which the point falls (|from| given), or from the
// device as given, replaying the whole update (|from| null). Fills in
// everything but the reproducing command and the kept root.
// The outcome of a cut point's run that ended with exit status |rc| (of
// powercut or run), on the device at |root|; |out| the run's output.
void judge_cut(int rc, const sweep_report& r, const std::string& root, const std::string& out, cut_outcome* o) {
  o->refused = set_aside(root);
  // powercut exits 0 at rest on the new firmware and 3 at rest on the old one,
  // which is where a package set aside leaves the device.
  const bool rested = rc == 0 || (rc == 3 && o->refused);
  if (!rested) {
    o->reason = "did not rest";
  } else {
    const std::string d = snapshot_differs(o->refused ? r.before : r.after, root);
    if (!d.empty()) {
      o->reason = d + (o->refused ? " not old (package set aside)" : " not new");
    } else {
      o->converged = true;
    }
  }
  o->status = rc;
  if (!o->converged) o->output = read_file_or_empty(out);
}

// With |stop_after_cut| the run ends with the boot the power cut ended and
// the outcome is left to boot_on, unless the run ended before a cut: true
// then when it stopped so.
// |copied|: the copy at |root| was made beforehand, and this is what it
// failed with (empty: it was made).
void run_cut(const std::string& device, const boot_start* from, unsigned long long point, cut_mode mode,
             const sweep_options& opt, const sweep_report& r, const std::string& root, cut_outcome* o,
             bool stop_after_cut = false, const std::string* copied = nullptr) {
  o->point = point;
  std::string copy_error;
  if (copied != nullptr) {
    copy_error = *copied;
  } else {
    (void)copy_device(from != nullptr ? from->root : device, root, &copy_error);
  }
  if (!copy_error.empty()) {
    o->reason = copy_error;
    return;
  }
  // The tracer counts write points from the start of the run: from a boot's
  // start the cut is the same write point counted from that boot on, and the
  // boots already made count against the limit.
  const unsigned long long at = from != nullptr ? point - from->points_before : point;
  const unsigned max_boots = from != nullptr ? opt.max_boots - from->boots_before : opt.max_boots;
  std::vector<std::string> args = {opt.sim_binary, "powercut", root, "--at", std::to_string(at), "--max-boots",
                                   std::to_string(max_boots)};
  if (mode == cut_mode::lose_unsynced) args.push_back("--lose-unsynced");
  if (opt.recovery_kernel) args.push_back("--recovery-kernel");
  if (stop_after_cut) args.push_back("--stop-after-cut");
  const int rc = run_to_file(args, root + ".out");
  if (stop_after_cut && rc == kExitStoppedAfterCut) {
    o->status = rc;
    return;
  }
  judge_cut(rc, r, root, root + ".out", o);
}

// Boots on a device that powercut --stop-after-cut left after |boots_used|
// boots of the whole update (those of the clean update before the cut's
// boot counted): the rest of the same cut point's run.
void boot_on(const std::string& root, unsigned boots_used, const sweep_options& opt, const sweep_report& r,
             cut_outcome* o) {
  o->status = -1;
  if (boots_used >= opt.max_boots) {
    // powercut would have stopped there, not at rest.
    o->reason = "did not rest";
    o->status = 4;
    o->output = read_file_or_empty(root + ".out");
    return;
  }
  std::vector<std::string> args = {opt.sim_binary, "run", root, "--max-boots", std::to_string(opt.max_boots - boots_used)};
  if (opt.recovery_kernel) args.push_back("--recovery-kernel");
  const int rc = run_to_file(args, root + ".on.out");
  // One output, as the single run would have printed it.
  std::string error;
  (void)write_file(root + ".out", read_file_or_empty(root + ".out") + read_file_or_empty(root + ".on.out"), 0644,
                   &error);
  ::unlink((root + ".on.out").c_str());
  judge_cut(rc, r, root, root + ".out", o);
}

// The boots powercut --stop-after-cut made, from its last line.
unsigned boots_made(const std::string& out_path) {
  const std::string out = read_file_or_empty(out_path);
  const std::string tag = "stopped after the power cut, ";
  const size_t at = out.rfind(tag);
  return at == std::string::npos ? 0 : static_cast<unsigned>(std::strtoul(out.c_str() + at + tag.size(), nullptr, 10));
}

// The cut points of a sweep: every one, or |points| evenly spread, each with
// the |neighbours| points after it; with |edges|, also the first two and the
// last write point of every boot, where counting from a boot's start would go
// wrong first.
std::vector<unsigned long long> pick_cuts(uint64_t total, size_t points, bool edges, unsigned neighbours,
                                          const std::vector<boot_start>& starts) {
  std::vector<unsigned long long> cuts;
  if (points == 0 || total <= points) {
    for (unsigned long long n = 1; n <= total; ++n) cuts.push_back(n);
    return cuts;
  }
  if (points == 1) {
    cuts.push_back(1);
  } else {
    for (size_t i = 0; i < points; ++i) cuts.push_back(1 + (total - 1) * i / (points - 1));
  }
  for (size_t i = 0, n = cuts.size(); i < n; ++i) {
    for (unsigned k = 1; k <= neighbours && cuts[i] + k <= total; ++k) cuts.push_back(cuts[i] + k);
  }
  if (edges) {
    for (const boot_start& s : starts) {
      for (uint64_t n : {s.points_before + 1, s.points_before + 2, s.points_after}) {
        if (n > s.points_before && n <= s.points_after) cuts.push_back(n);
      }
    }
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

}  // namespace

std::string tree_differs(const std::string& a, const std::string& b, const std::vector<std::string>& also) {
  // Where the device was, as its files name it (the mount stub records the
  // paths it was given): the same device under any of these names.
  std::vector<std::string> names = also;
  names.push_back(a);
  names.push_back(b);
  std::sort(names.begin(), names.end(), [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
  auto unrooted = [&names](std::string text) {
    for (const std::string& n : names) {
      for (size_t at = text.find(n); at != std::string::npos; at = text.find(n, at + 4)) text.replace(at, n.size(), "ROOT");
    }
    return text;
  };
  struct entry {
    mode_t mode;
    std::string content;  // file bytes or link target
  };
  auto list = [](const std::string& top, std::map<std::string, entry>* out) {
    std::vector<std::string> dirs = {""};
    while (!dirs.empty()) {
      const std::string rel = dirs.back();
      dirs.pop_back();
      DIR* d = ::opendir((top + rel).c_str());
      if (d == nullptr) continue;
      while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        const std::string r = rel + "/" + n;
        struct stat st;
        if (::lstat((top + r).c_str(), &st) != 0) continue;
        entry en{st.st_mode, std::string()};
        if (S_ISDIR(st.st_mode)) {
          dirs.push_back(r);
        } else if (S_ISREG(st.st_mode)) {
          (void)read_file(top + r, &en.content, false);
        } else if (S_ISLNK(st.st_mode)) {
          char target[4096];
          const ssize_t len = ::readlink((top + r).c_str(), target, sizeof target);
          if (len > 0) en.content.assign(target, static_cast<size_t>(len));
        } else {
          en.content = std::to_string(static_cast<unsigned long long>(st.st_rdev));
        }
        (*out)[r] = std::move(en);
      }
      ::closedir(d);
    }
  };
  std::map<std::string, entry> x;
  std::map<std::string, entry> y;
  list(a, &x);
  list(b, &y);
  for (const auto& [path, e] : x) {
    const auto it = y.find(path);
    if (it == y.end()) return path + " only in " + a;
    if (it->second.mode != e.mode) return path + " mode";
    if (it->second.content != e.content && unrooted(it->second.content) != unrooted(e.content)) return path;
  }
  for (const auto& [path, e] : y) {
    if (x.count(path) == 0) return path + " only in " + b;
  }
  return std::string();
}

bool run_sweep(const std::string& device, const sweep_options& opt, sweep_report* report, std::string* error) {
  sim_device dev;
  if (!open_device(device, &dev, error)) return false;
  if (!file_exists(dev.host("/cache/lum_fota/delta.package"))) {
    *error = device + ": no package at /cache/lum_fota/delta.package (lum_fota_sim place puts one there)";
    return false;
  }
  const unsigned jobs = opt.jobs == 0 ? 1 : opt.jobs;
  const uint64_t device_bytes = 2ull * dev.rootfs_size + 4ull * dev.uboot_size + (8u << 20);
  // Four copies per job (the one it runs on, the one of the point before
  // it, the next one being made and the last one being removed, or the
  // replay's in its place), one per boot of the clean update that writes,
  // and the clean run's own.
  const std::string work = make_sweep_work_dir(4 * jobs + 3 + 6, device_bytes);
  if (work.empty()) {
    *error = "no directory for the device copies (set LUM_SWEEP_DIR)";
    return false;
  }
  sweep_work_dir_remover remover{work};

  sweep_report r;
  if (!snapshot_device(dev.root, &r.before, error)) return false;

  // The tracer keeps one descriptor per file changed since it was last synced.
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }

  // The clean update, traced: its write points, what a converged cut point
  // must hold, and the device at the start of each of its boots.
  std::vector<boot_start> starts;
  // Devices after a cut that equal one already booted on take its outcome;
  // the clean update's devices at its boots' power-on are known from the
  // start. The replay check needs every cut's own final device.
  const bool skip_seen = opt.skip_seen_states && !opt.compare_replay;
  std::map<std::string, unsigned> clean_seen;  // digest -> boots to the rest
  if (!clean_update(dev.root, work, opt, &r, &starts, skip_seen ? &clean_seen : nullptr, error)) return false;
  const std::vector<unsigned long long> cuts =
      pick_cuts(r.write_points, opt.points, opt.compare_replay, opt.neighbours, starts);

  size_t kept = 0;
  for (cut_mode mode : opt.modes) {
    mode_report m;
    m.mode = mode;
    m.cuts.resize(cuts.size());
    std::atomic<size_t> next{0};
    std::mutex lock;
    size_t done = 0;
    size_t failed = 0;
    show_progress(opt.progress, cut_mode_name(mode), 0, cuts.size(), 0);
    // The devices after a cut already met in this mode (digest and boots
    // made): the cut that boots on, and the cuts that wait for its outcome.
    struct seen_state {
      size_t first = 0;
      bool done = false;
      std::vector<size_t> waiting;
    };
    std::map<std::string, seen_state> seen;
    // Under |lock|: a cut point's outcome is final.
    auto finish = [&](size_t i) {
      cut_outcome& o = m.cuts[i];
      if (!o.converged && opt.reproduce) o.reproduce = opt.reproduce(o.point, mode);
      ++done;
      failed += o.converged ? 0 : 1;
      show_progress(opt.progress, cut_mode_name(mode), done, cuts.size(), failed);
    };
    auto take_outcome = [&](const cut_outcome& from, cut_outcome* o) {
      o->converged = from.converged;
      o->refused = from.refused;
      o->reason = from.reason;
      o->status = from.status;
      o->same_as = from.point;
      if (!from.converged) {
        o->output = "(after the cut, the device equals the one after the cut at " + std::to_string(from.point) +
                    "; its run:)\n" + from.output;
      }
    };
    auto root_of = [&](size_t i) { return work + "/" + cut_mode_name(mode) + "-" + std::to_string(cuts[i]); };
    // The copy of cut point |i|'s device from its boot's: empty when made.
    auto prepare = [&](size_t i, const std::string& spares) {
      const boot_start* from = start_of(starts, cuts[i]);
      std::string copy_error;
      if (from != nullptr) (void)copy_device(from->root, root_of(i), &copy_error, spares);
      return copy_error;
    };
    // A cut point goes through up to four steps: its cut (a simulator run,
    // up to the end of the boot the cut strikes in when outcomes are taken
    // from equal devices), the digest of its device then and the look-up of
    // it (classify), the rest of its run when the device was not met before
    // (boot_on, a simulator run), and its end (finish_point).
    enum class after_digest { boot_on, taken, waits };
    std::vector<unsigned> boots_used(cuts.size(), 0);  // by a cut that stopped after the cut
    std::vector<std::string> first_keys(cuts.size());  // of a point whose device was met first
    // True when the run stopped after the cut: the device is to be classified.
    auto cut_step = [&](size_t i, const std::string& copied) {
      cut_outcome& o = m.cuts[i];
      const boot_start* from = start_of(starts, cuts[i]);
      if (from == nullptr) {
        o.point = cuts[i];
        o.reason = "no boot of the clean update holds this write point";
        return false;
      }
      run_cut(dev.root, from, cuts[i], mode, opt, r, root_of(i), &o, skip_seen, &copied);
      if (!skip_seen || o.status != kExitStoppedAfterCut) return false;
      boots_used[i] = from->boots_before + boots_made(root_of(i) + ".out");
      return true;
    };
    auto classify = [&](size_t i) {
      cut_outcome& o = m.cuts[i];
      const unsigned used = boots_used[i];
      const std::string digest = state_digest(root_of(i));
      if (digest.empty()) return after_digest::boot_on;
      std::lock_guard<std::mutex> guard(lock);
      const auto clean = clean_seen.find(digest);
      if (clean != clean_seen.end() && used + clean->second <= opt.max_boots) {
        o.converged = true;
        o.status = 0;
        o.same_as_clean = true;
        return after_digest::taken;
      }
      const std::string key = digest + "/" + std::to_string(used);
      const auto it = seen.find(key);
      if (it == seen.end()) {
        seen[key].first = i;
        first_keys[i] = key;
        return after_digest::boot_on;
      }
      if (it->second.done) {
        take_outcome(m.cuts[it->second.first], &o);
        return after_digest::taken;
      }
      it->second.waiting.push_back(i);
      return after_digest::waits;
    };
    // The end of a cut point (|waits|: its outcome comes with the one of the
    // point that met its device first); the device to remove, unless kept.
    auto finish_point = [&](size_t i, bool waits) -> std::string {
      cut_outcome& o = m.cuts[i];
      const std::string root = root_of(i);
      const boot_start* from = start_of(starts, cuts[i]);
      if (opt.compare_replay && from != nullptr) {
        // The same cut replayed from the first boot must end the same way,
        // on a device equal file by file.
        cut_outcome full;
        const std::string replay = root + "-replay";
        run_cut(dev.root, nullptr, cuts[i], mode, opt, r, replay, &full);
        std::string differs;
        if (full.status != o.status || full.converged != o.converged || full.refused != o.refused ||
            full.reason != o.reason) {
          differs = "the outcome (replayed from the first boot: " +
                    (full.converged ? std::string("converged") : full.reason) + ")";
        } else {
          const std::string d = tree_differs(replay, root, {work + "/count"});
          if (!d.empty()) differs = "the device (" + d + ")";
        }
        if (!differs.empty()) {
          o.converged = false;
          o.reason = "started at boot " + std::to_string(from->boots_before + 1) + ", differs from the replay in " +
                     differs;
          o.output = read_file_or_empty(root + ".out") + "--- replayed from the first boot:\n" +
                     read_file_or_empty(replay + ".out");
        }
        remove_tree(replay);
        ::unlink((replay + ".out").c_str());
      }
      bool keep_root = false;
      if (!waits && !o.converged && o.same_as == 0 && !o.same_as_clean && opt.keep && file_exists(root)) {
        std::lock_guard<std::mutex> guard(lock);
        keep_root = kept < 5;
        kept += keep_root ? 1 : 0;
      }
      if (keep_root) o.kept = root;
      ::unlink((root + ".out").c_str());
      std::lock_guard<std::mutex> guard(lock);
      if (waits) return root;
      finish(i);
      if (!first_keys[i].empty()) {
        // The cuts that met the same device take this outcome.
        seen_state& st = seen[first_keys[i]];
        st.done = true;
        for (size_t w : st.waiting) {
          take_outcome(o, &m.cuts[w]);
          finish(w);
        }
        st.waiting.clear();
      }
      return keep_root ? std::string() : root;
    };
    // A job runs the simulator steps of its cut points one after the other:
    // the cut of a point, then the rest of the run of the point before it
    // when its device was not met before. Meanwhile a helper removes the
    // job's finished devices, digests and looks up the device of the point
    // before and copies the device of the next one: the job's chain of
    // simulator runs waits on none of that, and the processor time it takes
    // falls where the chain waits on its hand-overs (the simulator, the agent
    // it traces and the utilities that agent starts) anyway. A job holds at
    // most four devices; the simulators that run at once stay one per job.
    struct helped {
      after_digest step = after_digest::boot_on;
      std::string copied;
    };
    std::atomic<unsigned> job_number{0};
    auto worker = [&]() {
      // The large files of this job's last device, for its next one.
      const std::string spares = work + "/spares-" + cut_mode_name(mode) + "-" + std::to_string(job_number++);
      size_t i = next++;
      if (i >= cuts.size()) return;
      std::string copied = prepare(i, spares);
      std::vector<std::string> done_roots;  // finished points' devices, to remove
      bool held = false;                    // |before| stopped after its cut, not yet classified
      size_t before = 0;
      auto end_of = [&](size_t p, after_digest step) {
        if (step == after_digest::boot_on) boot_on(root_of(p), boots_used[p], opt, r, &m.cuts[p]);
        done_roots.push_back(finish_point(p, step == after_digest::waits));
      };
      for (;;) {
        const size_t j = next++;
        const bool more = j < cuts.size();
        // Run at once on a thread of its own, or where it is waited for when
        // no thread can be started.
        std::future<helped> ahead = std::async(
            std::launch::async | std::launch::deferred,
            [&classify, &prepare, &spares, j, more, held, before, gone = std::move(done_roots)]() {
              helped h;
              for (const std::string& g : gone) {
                if (!g.empty()) remove_device(g, spares);
              }
              if (held) h.step = classify(before);
              if (more) h.copied = prepare(j, spares);
              return h;
            });
        done_roots.clear();
        const bool stopped = cut_step(i, copied);
        helped h = ahead.get();
        if (held) end_of(before, h.step);
        if (!stopped) done_roots.push_back(finish_point(i, false));
        held = stopped;
        before = i;
        copied = std::move(h.copied);
        if (!more) break;
        i = j;
      }
      if (held) end_of(before, classify(before));
      for (const std::string& g : done_roots) {
        if (!g.empty()) remove_tree(g);
      }
      remove_tree(spares);
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < jobs; ++t) pool.emplace_back(worker);
    for (std::thread& t : pool) t.join();
    for (const cut_outcome& o : m.cuts) {
      m.skipped += o.same_as != 0 || o.same_as_clean ? 1 : 0;
      m.converged += o.converged ? 1 : 0;
      m.refused += o.converged && o.refused ? 1 : 0;
    }
    r.modes.push_back(std::move(m));
  }
  remover.keep = kept != 0;
  if (remover.keep) {
    for (const boot_start& s : starts) remove_tree(s.root);
  }
  *report = std::move(r);
  return true;
}

std::string describe_failures(const mode_report& m) {
  std::string failed;
  for (size_t i = 0; i < m.cuts.size(); ++i) {
    const cut_outcome& o = m.cuts[i];
    if (o.converged) continue;
    size_t j = i;
    while (j + 1 < m.cuts.size() && !m.cuts[j + 1].converged && m.cuts[j + 1].reason == o.reason) ++j;
    failed += (failed.empty() ? "" : ", ") + std::to_string(o.point);
    if (j > i) failed += "-" + std::to_string(m.cuts[j].point);
    failed += " (" + o.reason + ")";
    i = j;
  }
  return failed.empty() ? "none" : failed;
}
