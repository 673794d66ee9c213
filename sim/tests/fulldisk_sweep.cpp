// The full-disk sweep of the test firmware: the update from the old to the new
// firmware of the tests, run until the device rests, with one of the device's
// file systems short of space, for every amount of free space from none to
// what the update needs, in steps of one block. Every run must end with the
// device holding the old firmware or the new one, never a mix, and an update
// status that says which: 2 with the new firmware; with the old one a failure
// (1, 3, 5) or none at all.
//
//   fulldisk_sweep [--fs cache|imagefs|shm|rootfs]... [--jobs N] [--keep]
//
// Each case runs in a mount namespace of its own: a tmpfs of exactly the
// wanted size, filled with the device's files, is mounted over the file
// system's directory of the device root, so that the agent and every utility
// it starts (sh, cp) meet the same full disk, and the mounts go with the
// process however it ends. The rootfs tree is the device root's top-level
// names but the reserved ones (rootfs_archive.h), which stay on the disk copy
// as mounts of their own. The update's need on each file system comes from one
// clean run with all four on roomy tmpfs mounts, their use sampled while it
// runs (peak minus start); when the sampling missed a short peak, the sweep
// goes on past it until the update fits.
//
// Needs root (mount namespaces and tmpfs mounts); without them it prints why
// and exits 77, which CTest counts as skipped. The device copies live on disk
// under $LUM_SWEEP_DIR (else /dev/shm, $TMPDIR, /tmp, as for the power-cut
// sweep). Prints one line per file system and exits 0 when every case held.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "boot.h"
#include "device_root.h"
#include "firmware.h"
#include "rootfs_archive.h"
#include "sandbox.h"
#include "sim_firmware.h"
#include "status.h"
#include "sweep.h"

namespace {

constexpr int kSkipped = 77;
constexpr uint64_t kBlock = 4096;
constexpr unsigned kMaxBoots = 20;

// One file system of the device: its directory below the device root ("" for
// the rootfs tree, which is the root itself less the reserved names).
struct file_system {
  const char* name;
  const char* dir;
};
const file_system kFileSystems[] = {
    {"cache", "/cache"}, {"imagefs", "/mnt/imagefs"}, {"shm", "/dev/shm"}, {"rootfs", ""}};

const file_system* find_fs(const std::string& name) {
  for (const file_system& f : kFileSystems) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

std::string label_of(const file_system& f) { return f.dir[0] == '\0' ? "rootfs tree" : f.dir; }

int wait_status(pid_t pid) {
  int status = 0;
  if (pid < 0) return -1;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run_to_file(const std::vector<std::string>& args, const std::string& out_path) {
  return wait_status(spawn_to_file(args, out_path));
}

std::string self_exe() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool used_blocks(const std::string& path, uint64_t* used, uint64_t* avail = nullptr) {
  struct statvfs v;
  if (::statvfs(path.c_str(), &v) != 0) return false;
  *used = (static_cast<uint64_t>(v.f_blocks) - v.f_bfree) * v.f_frsize / kBlock;
  if (avail != nullptr) *avail = static_cast<uint64_t>(v.f_bavail) * v.f_frsize / kBlock;
  return true;
}

bool fail(std::string* error, const std::string& what) {
  *error = what + (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
  return false;
}

// One file system of a case, mounted: a tmpfs at |stage| holding one filler
// block (so that no free space at all is a size tmpfs accepts) and the
// directory fs/, which is bound over the device's own directory.
struct mounted_fs {
  const file_system* fs = nullptr;
  std::string stage;
  uint64_t start_used = 0;  // blocks of the device's files, the filler left out
  uint64_t peak_used = 0;
};

bool copy_into(const std::string& from, const std::string& to, std::string* error) {
  const std::string out = to + ".cp.out";
  const int rc = run_to_file({"/bin/cp", "-a", "--", from, to}, out);
  const std::string said = read_file_or_empty(out);
  ::unlink(out.c_str());
  if (rc != 0) {
    errno = 0;
    return fail(error, "cannot copy " + from + ": " + said);
  }
  return true;
}

// Mounts |m.fs| of the device at |root| on a tmpfs: |free_blocks| left free,
// or (when |roomy|) as much as the update may want.
bool mount_fs(const std::string& root, uint64_t free_blocks, bool roomy, mounted_fs* m, std::string* error) {
  errno = 0;
  const std::string target = root + m->fs->dir;
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return fail(error, target);
  if (::mkdir(m->stage.c_str(), 0700) != 0 && errno != EEXIST) return fail(error, m->stage);
  if (::mount("lum_fota_fulldisk", m->stage.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1g,mode=0700") != 0) {
    return fail(error, "tmpfs at " + m->stage);
  }
  const std::string filler = m->stage + "/filler";
  if (!write_file(filler, std::string(kBlock, 'F'), 0600, error)) return false;
  const std::string fs = m->stage + "/fs";
  if (::mkdir(fs.c_str(), st.st_mode & 07777) != 0 || ::chmod(fs.c_str(), st.st_mode & 07777) != 0) {
    return fail(error, fs);
  }
  if (m->fs->dir[0] != '\0') {
    if (!copy_into(target + "/.", fs, error)) return false;
  } else {
    // The tree's names are copied; the reserved ones stay what they are (the
    // disk copy, or a tmpfs mounted there already), bound in.
    DIR* d = ::opendir(root.c_str());
    if (d == nullptr) return fail(error, root);
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const std::string& n : names) {
      if (is_rootfs_name(n)) {
        if (!copy_into(root + "/" + n, fs + "/" + n, error)) return false;
        continue;
      }
      struct stat rs;
      if (::lstat((root + "/" + n).c_str(), &rs) != 0 || !S_ISDIR(rs.st_mode)) continue;
      const std::string point = fs + "/" + n;
      if (::mkdir(point.c_str(), rs.st_mode & 07777) != 0 ||
          ::mount((root + "/" + n).c_str(), point.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        return fail(error, "bind " + root + "/" + n);
      }
    }
  }
  uint64_t used = 0;
  if (!used_blocks(m->stage, &used)) return fail(error, m->stage);
  m->start_used = used - 1;
  m->peak_used = m->start_used;
  const uint64_t total = roomy ? (uint64_t(1) << 30) / kBlock : used + free_blocks;
  const std::string size = "size=" + std::to_string(total * kBlock);
  if (::mount("lum_fota_fulldisk", m->stage.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, size.c_str()) != 0) {
    return fail(error, "resize of " + m->stage);
  }
  if (::mount(fs.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return fail(error, "bind over " + target);
  }
  uint64_t avail = 0;
  if (!roomy && (!used_blocks(target, &used, &avail) || avail != free_blocks)) {
    errno = 0;
    return fail(error, target + ": " + std::to_string(avail) + " blocks free, not " + std::to_string(free_blocks));
  }
  return true;
}

bool private_namespace(std::string* error) {
  errno = 0;
  if (::unshare(CLONE_NEWNS) != 0) return fail(error, "unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail(error, "mount --make-rprivate /");
  return true;
}

// What an update status says of the device: "new", "old" (a failure, or
// none written), or "unfinished" (0 verified, 4 recovery agent installed).
std::string status_says(int status) {
  if (status == 2) return "new";
  if (status == kNoStatus || status == 1 || status == 3 || status == 5) return "old";
  return "unfinished";
}

// Each item of a device against the old and the new firmware: the names of
// those made new, kept old, and neither (an item both firmwares share is
// neither new nor old here).
struct item_verdicts {
  std::string changed;
  std::string kept;
  std::string neither;
};
void add_item(std::string* list, const std::string& name) { *list += (list->empty() ? "" : " ") + name; }
item_verdicts compare_items(const device_snapshot& o, const device_snapshot& n, const device_snapshot& g,
                            const std::string& uboot_mirror, const std::string& rootfs_mirror) {
  item_verdicts v;
  auto one = [&](const std::string& name, const std::string* ob, const std::string* nb, const std::string* gb) {
    const bool is_old = ob != nullptr && gb != nullptr && *ob == *gb;
    const bool is_new = nb != nullptr && gb != nullptr && *nb == *gb;
    const bool absent_old = ob == nullptr && gb == nullptr;
    const bool absent_new = nb == nullptr && gb == nullptr;
    if ((is_old || absent_old) && (is_new || absent_new)) return;
    if (is_old || absent_old) {
      add_item(&v.kept, name);
    } else if (is_new || absent_new) {
      add_item(&v.changed, name);
    } else {
      add_item(&v.neither, name);
    }
  };
  std::map<std::string, int> names;
  for (const auto& m : {&o.images, &n.images, &g.images}) {
    for (const auto& [path, bytes] : *m) names[path] = 0;
  }
  auto find = [](const std::map<std::string, std::string>& m, const std::string& k) -> const std::string* {
    const auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
  };
  for (const auto& [path, unused] : names) one(path, find(o.images, path), find(n.images, path), find(g.images, path));
  one("uboot", &o.uboot, &n.uboot, &g.uboot);
  one("uboot-mirr", &o.uboot, &n.uboot, &uboot_mirror);
  one("rootfs", &o.rootfs, &n.rootfs, &g.rootfs);
  one("rootfs-mirror", &o.rootfs, &n.rootfs, &rootfs_mirror);
  one("tree", &o.tree, &n.tree, &g.tree);
  one("agent", &o.agent, &n.agent, &g.agent);
  return v;
}

// The verdict on the device at |root| after `lum_fota_sim run` ended with
// |rc| (its output in |root|.log): "new", "old", "partial: ..." (each item old
// or new, and a status that says the update failed), or "fault: ...".
std::string judge(const std::string& root, int rc, const device_snapshot& want_old, const device_snapshot& want_new) {
  std::string error;
  sim_device dev;
  device_snapshot got;
  if (!open_device(root, &dev, &error) || !snapshot_device(root, &got, &error)) return "fault: " + error;
  const int status = read_update_status(dev);
  const bool aside = !set_aside_packages(dev).empty();
  const item_verdicts items =
      compare_items(want_old, want_new, got, read_file_or_empty(root + mtd_device_path("uboot-mirr")),
                    read_file_or_empty(root + mtd_device_path("rootfs-mirror")));
  const std::string says = status_says(status);
  const std::string status_text = status == kNoStatus ? "none" : std::to_string(status);
  // Exit status 4 is also what a rested device with the old firmware but the
  // new recovery agent gets: whether it rests, its closing line says.
  if (rc != 0 && rc != 3 && rc != 4) return "fault: the simulator failed (exit status " + std::to_string(rc) + ")";
  if (read_file_or_empty(root + ".log").find("\ndevice rests in the normal system after ") == std::string::npos) {
    return "fault: not at rest, status " + status_text;
  }
  if (!items.neither.empty()) return "fault: " + items.neither + " neither old nor new, status " + status_text;
  if (!items.changed.empty() && items.kept.empty()) {
    return says == "new" && !aside ? "new" : "fault: new firmware with status " + status_text;
  }
  // The recovery agent is its own file system, updated and checked by a step
  // of its own before the system update: a later failure keeps it.
  if (items.changed.empty() || items.changed == "agent") {
    return says == "old" ? "old" : "fault: old firmware with status " + status_text;
  }
  const std::string what = items.changed + " new, " + items.kept + " old, status " + status_text;
  return says == "old" ? "partial: " + what : "fault: " + what;
}

// One case, in the namespace of this process: mounts, the run until rest,
// and the verdict as one line on standard output ("new", "old" or "fault:
// why"). |free_blocks| is ignored when measuring: then every file system is
// mounted roomy, its use sampled, and "peak NAME START PEAK" lines printed.
int run_case(const std::string& fs_name, uint64_t free_blocks, const std::string& root, const std::string& before_dir,
             const std::string& after_dir, const std::string& sim_bin, const std::string& package) {
  std::string error;
  const bool measure = fs_name == "measure";
  std::vector<mounted_fs> mounts;
  for (const file_system& f : kFileSystems) {
    if (measure || fs_name == f.name) mounts.push_back({&f, root + ".stage-" + f.name});
  }
  if (mounts.empty()) {
    std::printf("fault: no file system %s\n", fs_name.c_str());
    return 1;
  }
  if (!private_namespace(&error)) {
    std::printf("setup: %s\n", error.c_str());
    return 1;
  }
  for (mounted_fs& m : mounts) {
    if (!mount_fs(root, free_blocks, measure, &m, &error)) {
      std::printf("setup: %s\n", error.c_str());
      return 1;
    }
  }
  const pid_t pid = spawn_to_file({sim_bin, "run", root, "--max-boots", std::to_string(kMaxBoots)}, root + ".log");
  int rc = -1;
  if (measure) {
    // Sampled often: the update's own temporary files live for milliseconds.
    for (;;) {
      for (mounted_fs& m : mounts) {
        uint64_t used = 0;
        if (used_blocks(m.stage, &used) && used - 1 > m.peak_used) m.peak_used = used - 1;
      }
      int status = 0;
      const pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (w < 0 && errno != EINTR) break;
      ::usleep(100);
    }
  } else {
    rc = wait_status(pid);
  }
  if (measure) {
    for (const mounted_fs& m : mounts) {
      std::printf("peak %s %llu %llu\n", m.fs->name, static_cast<unsigned long long>(m.start_used),
                  static_cast<unsigned long long>(m.peak_used));
    }
    // What the clean update left, kept on disk for the cases to compare with.
    if (rc != 0 || !copy_into(root, after_dir, &error)) {
      std::printf("fault: the update with room enough ends with exit status %d %s\n%s", rc, error.c_str(),
                  read_file_or_empty(root + ".log").c_str());
      return 1;
    }
    std::printf("new\n");
    return 0;
  }

  device_snapshot want_old;
  device_snapshot want_new;
  if (!snapshot_device(before_dir, &want_old, &error) || !snapshot_device(after_dir, &want_new, &error)) {
    std::printf("setup: %s\n", error.c_str());
    return 1;
  }
  std::string verdict = judge(root, rc, want_old, want_new);
  if (verdict.compare(0, 8, "partial:") == 0) {
    // A failure part-way keeps what it finished, marked in the record for
    // that package: once there is room, the same package placed again must
    // end with the new firmware (and patch nothing twice).
    std::string retry_error;
    for (const mounted_fs& m : mounts) {
      if (::mount("lum_fota_fulldisk", m.stage.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, "size=1g") != 0) {
        retry_error = "cannot make room: " + std::string(std::strerror(errno));
      }
    }
    for (const char* suffix : {".verifyFailed", ".systemFailed", ".recoFailed"}) {
      ::unlink((root + "/cache/lum_fota/delta.package" + suffix).c_str());
    }
    const int placed = run_to_file({sim_bin, "place", root, package}, root + ".log");
    const int again = placed != 0 ? -1
                                  : run_to_file({sim_bin, "run", root, "--max-boots", std::to_string(kMaxBoots)},
                                                root + ".log");
    const std::string second = retry_error.empty() && placed == 0 ? judge(root, again, want_old, want_new)
                                                                  : "fault: " + retry_error;
    if (second != "new") {
      verdict = "fault: " + verdict.substr(9) + "; the retry with room ends " + second;
    }
  }
  std::printf("%s\n", verdict.c_str());
  if (verdict.compare(0, 6, "fault:") == 0) {
    // What the mounts hold goes with this process: a copy on disk for --keep.
    if (std::getenv("LUM_FULLDISK_KEEP") != nullptr && !copy_into(root, root + ".kept", &error)) {
      std::printf("(not kept: %s)\n", error.c_str());
    }
    std::printf("%s", read_file_or_empty(root + ".log").c_str());
    return 1;
  }
  return 0;
}

// Whether this process may make mount namespaces and tmpfs mounts: a child
// tries it.
bool can_mount(const std::string& work, std::string* why) {
  const std::string probe = work + "/probe";
  ::mkdir(probe.c_str(), 0700);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::string error;
    if (!private_namespace(&error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      _exit(1);
    }
    if (::mount("lum_fota_fulldisk", probe.c_str(), "tmpfs", 0, "size=8192") != 0) {
      std::fprintf(stderr, "tmpfs mount: %s\n", std::strerror(errno));
      _exit(1);
    }
    _exit(0);
  }
  const int rc = wait_status(pid);
  ::rmdir(probe.c_str());
  if (rc != 0) *why = "mount namespaces and tmpfs mounts are refused here (they need root)";
  return rc == 0;
}

struct sweep_case {
  const file_system* fs = nullptr;
  uint64_t free_blocks = 0;
  std::string verdict;  // "new", "old", "fault: ...", "setup: ..."
  std::string output;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 9 && std::string(argv[1]) == "--case") {
    return run_case(argv[2], std::strtoull(argv[3], nullptr, 10), argv[4], argv[5], argv[6], argv[7], argv[8]);
  }
  std::vector<const file_system*> chosen;
  unsigned jobs = usable_cpus();
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string o = argv[i];
    if (o == "--fs" && i + 1 < argc && find_fs(argv[i + 1]) != nullptr) {
      chosen.push_back(find_fs(argv[++i]));
    } else if (o == "--jobs" && i + 1 < argc) {
      jobs = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (o == "--keep") {
      keep = true;
      ::setenv("LUM_FULLDISK_KEEP", "1", 1);
    } else {
      std::fprintf(stderr, "usage: fulldisk_sweep [--fs cache|imagefs|shm|rootfs]... [--jobs N] [--keep]\n");
      return 2;
    }
  }
  if (chosen.empty()) {
    for (const file_system& f : kFileSystems) chosen.push_back(&f);
  }
  if (jobs == 0) jobs = 1;
  const auto t0 = std::chrono::steady_clock::now();

  const std::string work = make_sweep_work_dir(jobs + 4, 2ull * lumtest::kRootfsPartition + (8u << 20));
  if (work.empty()) {
    std::fprintf(stderr, "fulldisk_sweep: no directory for the device roots\n");
    return 1;
  }
  sweep_work_dir_remover remover{work};
  std::string why;
  if (!can_mount(work, &why)) {
    std::printf("fulldisk sweep: skipped: %s\n", why.c_str());
    return kSkipped;
  }

  // The device and its signed package, as the power-cut sweep has them.
  lumtest::Firmware old_fw;
  lumtest::Firmware new_fw;
  simtest::sim_firmwares(&old_fw, &new_fw);
  const std::string old_dir = work + "/old";
  const std::string new_dir = work + "/new";
  const std::string package = work + "/package";
  lumtest::write_firmware_dir(old_fw, old_dir);
  lumtest::write_firmware_dir(new_fw, new_dir);
  const std::string pack = LUM_FOTA_PACK_BIN;
  const lumtest::RunResult k = lumtest::run_program(pack, {"keygen", work + "/key"});
  const lumtest::RunResult c = k.status != 0 ? k
                                             : lumtest::run_program(pack, {"create", "--old", old_dir, "--new", new_dir,
                                                                           "-o", package, "--sign-key", work + "/key"});
  std::string error = c.status != 0 ? "the signed package could not be made: " + c.out + c.err : std::string();
  const std::string tmpl = work + "/template";
  sim_device dev;
  const bool ok = c.status == 0 && quietly([&] { return init_device(tmpl, old_dir, "", &error); }) &&
                  install_trusted_keys(tmpl, {work + "/key.pub"}, &error) && open_device(tmpl, &dev, &error) &&
                  place_package(&dev, package, new_dir, &error);
  if (!ok) {
    std::fprintf(stderr, "fulldisk_sweep: %s\n", error.c_str());
    return 1;
  }

  // The clean run: what the update needs on each file system, and what it leaves.
  const std::string self = self_exe();
  const std::string sim_bin = LUM_FOTA_SIM_BIN;
  const std::string after = work + "/after";
  const std::string measured = work + "/measure";
  std::map<std::string, std::pair<uint64_t, uint64_t>> peaks;  // name -> start, peak
  {
    if (!copy_device(tmpl, measured, &error)) {
      std::fprintf(stderr, "fulldisk_sweep: %s\n", error.c_str());
      return 1;
    }
    const int rc = run_to_file({self, "--case", "measure", "0", measured, tmpl, after, sim_bin, package}, measured + ".out");
    const std::string out = read_file_or_empty(measured + ".out");
    if (rc != 0) {
      std::fprintf(stderr, "fulldisk_sweep: the clean run failed:\n%s", out.c_str());
      return 1;
    }
    for (size_t at = 0; at < out.size();) {
      const size_t nl = out.find('\n', at);
      const std::string line = out.substr(at, nl - at);
      at = nl == std::string::npos ? out.size() : nl + 1;
      char name[32];
      unsigned long long start = 0;
      unsigned long long peak = 0;
      if (std::sscanf(line.c_str(), "peak %31s %llu %llu", name, &start, &peak) == 3) peaks[name] = {start, peak};
    }
    remove_tree(measured);
  }

  // Cases 0..need for each file system, then further blocks while the update
  // still does not fit at the top (a peak the sampling missed).
  std::map<const file_system*, std::vector<sweep_case>> results;
  std::map<const file_system*, uint64_t> next_free;
  std::vector<sweep_case> batch;
  for (const file_system* f : chosen) {
    const auto p = peaks[f->name];
    const uint64_t need = p.second - p.first;
    for (uint64_t b = 0; b <= need; ++b) batch.push_back({f, b, "", ""});
    next_free[f] = need + 1;
  }
  std::mutex lock;
  std::atomic<size_t> kept{0};
  for (unsigned round = 0; !batch.empty() && round < 8; ++round) {
    std::atomic<size_t> next{0};
    auto worker = [&]() {
      for (;;) {
        const size_t i = next++;
        if (i >= batch.size()) return;
        sweep_case& sc = batch[i];
        const std::string root = work + "/" + sc.fs->name + "-" + std::to_string(sc.free_blocks);
        std::string copy_error;
        if (!copy_device(tmpl, root, &copy_error)) {
          sc.verdict = "setup: " + copy_error;
          continue;
        }
        (void)run_to_file({self, "--case", sc.fs->name, std::to_string(sc.free_blocks), root, tmpl, after, sim_bin,
                           package},
                          root + ".out");
        const std::string out = read_file_or_empty(root + ".out");
        const size_t nl = out.find('\n');
        sc.verdict = out.substr(0, nl);
        if (nl != std::string::npos) sc.output = out.substr(nl + 1);
        const bool bad = sc.verdict != "new" && sc.verdict != "old" && sc.verdict.compare(0, 8, "partial:") != 0;
        if (bad && keep && kept++ < 5) {
          std::lock_guard<std::mutex> g(lock);
          std::fprintf(stderr, "fulldisk_sweep: kept %s.kept\n", root.c_str());
        } else {
          remove_tree(root + ".kept");
        }
        remove_tree(root);
        ::unlink((root + ".out").c_str());
        ::unlink((root + ".log").c_str());
        for (const file_system& f : kFileSystems) ::rmdir((root + ".stage-" + f.name).c_str());
      }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < jobs; ++t) pool.emplace_back(worker);
    for (std::thread& t : pool) t.join();
    std::vector<sweep_case> more;
    for (sweep_case& sc : batch) results[sc.fs].push_back(std::move(sc));
    for (const file_system* f : chosen) {
      const std::vector<sweep_case>& r = results[f];
      if (r.empty() || r.back().verdict == "new" || r.back().verdict.compare(0, 6, "setup:") == 0) continue;
      for (unsigned j = 0; j < jobs; ++j) more.push_back({f, next_free[f]++, "", ""});
    }
    batch = std::move(more);
  }

  bool all_held = true;
  for (const file_system* f : chosen) {
    const std::vector<sweep_case>& r = results[f];
    size_t n_new = 0;
    size_t n_old = 0;
    size_t shown = 0;
    std::vector<std::pair<uint64_t, std::string>> bad;      // free blocks, verdict
    std::vector<std::pair<uint64_t, std::string>> partial;  // the same, for partial failures
    uint64_t first_new = 0;
    bool seen_new = false;
    for (const sweep_case& sc : r) {
      if (sc.verdict == "new") {
        ++n_new;
        if (!seen_new) first_new = sc.free_blocks;
        seen_new = true;
      } else if (sc.verdict == "old") {
        ++n_old;
      } else if (sc.verdict.compare(0, 8, "partial:") == 0) {
        partial.emplace_back(sc.free_blocks, sc.verdict.substr(9));
      } else {
        bad.emplace_back(sc.free_blocks, sc.verdict);
        if (shown++ < 3) {
          std::fprintf(stderr, "--- %s with %llu blocks free: %s\n%s", label_of(*f).c_str(),
                       static_cast<unsigned long long>(sc.free_blocks), sc.verdict.c_str(), sc.output.c_str());
        }
      }
    }
    // Runs of neighbouring sizes with the same verdict: "0-2 (...), 5 (...)".
    auto ranges = [](const std::vector<std::pair<uint64_t, std::string>>& v) {
      std::string out;
      for (size_t i = 0; i < v.size();) {
        size_t j = i;
        while (j + 1 < v.size() && v[j + 1].first == v[j].first + 1 && v[j + 1].second == v[i].second) ++j;
        out += (out.empty() ? "" : ", ") + std::to_string(v[i].first) +
               (j > i ? "-" + std::to_string(v[j].first) : std::string()) + " (" + v[i].second + ")";
        i = j + 1;
      }
      return out.empty() ? std::string("none") : out;
    };
    const bool fits = !r.empty() && r.back().verdict == "new";
    if (!bad.empty() || !fits) all_held = false;
    const auto p = peaks[f->name];
    std::printf("fulldisk sweep (%s): %zu sizes tried (0-%llu blocks free; the clean update's peak %llu blocks over "
                "%llu), %zu new (from %llu blocks free), %zu old, %zu failed part-way and finished by the retry, "
                "%zu faults: %s%s\n",
                label_of(*f).c_str(), r.size(), static_cast<unsigned long long>(r.empty() ? 0 : r.back().free_blocks),
                static_cast<unsigned long long>(p.second - p.first), static_cast<unsigned long long>(p.first), n_new,
                static_cast<unsigned long long>(first_new), n_old, partial.size(), bad.size(), ranges(bad).c_str(),
                fits ? "" : "; the update did not fit at the top of the range");
    if (!partial.empty()) std::printf("  failed part-way: %s\n", ranges(partial).c_str());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("fulldisk sweep: %s in %.0f s with %u jobs\n", all_held ? "every case held" : "FAILED", seconds, jobs);
  remover.keep = kept != 0;
  return all_held ? 0 : 1;
}
