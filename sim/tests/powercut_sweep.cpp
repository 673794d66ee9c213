// The power-cut sweep: a device is updated from the old to the new firmware of
// the tests once, traced, to count the write points W of the whole update (all
// boots); then, for every write point N (or an evenly spread sample when W is
// larger than the sample), a fresh copy of the device has its power cut at N
// and runs until it rests. Every run must end with the device resting in the
// normal system, every partition and image equal to the new firmware byte for
// byte (or, when the update ended refused, to the old one), mirrors included,
// and the root file system tree equal to the new one.
//
//   powercut_sweep --mode kill|lose-unsynced [--points N|all] [--jobs N] [--keep]
//
// Prints one line: how many cut points were tried, how many converged, and
// the ones that did not. Exit status 0 when all converged.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "device_root.h"
#include "firmware.h"
#include "rootfs_archive.h"
#include "sandbox.h"
#include "sim_firmware.h"

extern char** environ;

namespace {

constexpr size_t kDefaultPoints = 300;

int run_to_file(const std::vector<std::string>& args, const std::string& out_path) {
  std::vector<char*> argv;
  std::vector<std::string> keep = args;
  for (std::string& s : keep) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  int status = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }
void remove_tree(const std::string& p) { nftw(p.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS); }

// A directory for the device roots: RAM when the machine has enough of it,
// since every point writes two 21 MiB partitions; a container's small
// /dev/shm is passed over.
std::string make_work_dir(unsigned jobs) {
  const unsigned long long device_bytes = 2ull * lumtest::kRootfsPartition + 4ull * lumtest::kUbootPartition + (8u << 20);
  const unsigned long long need = (jobs + 3ull) * device_bytes;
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

struct expectation {
  std::map<std::string, std::string> images;  // device path -> bytes
  std::string uboot_partition;
  std::string rootfs_partition;
  std::string tree;
  std::string agent;
};

bool expect_firmware(const lumtest::Firmware& fw, const std::string& fw_dir, expectation* e, std::string* error) {
  e->images = fw.images;
  e->uboot_partition = uboot_partition_image(fw.uboot, lumtest::kUbootPartition);
  if (!pack_tree(fw_dir + "/rootfs", false, &e->tree, error)) return false;
  e->rootfs_partition = rootfs_partition_image(e->tree, lumtest::kRootfsPartition);
  e->agent = fw.agent;
  return true;
}

// Empty when the device holds |e|; otherwise the first difference.
std::string differs(const std::string& root, const expectation& e) {
  for (const auto& [path, bytes] : e.images) {
    if (read_file_or_empty(root + path) != bytes || !file_exists(root + path)) return path;
  }
  for (const char* path : {"/mnt/imagefs/evb_cpurpm.img"}) {
    if (e.images.count(path) == 0 && file_exists(root + path)) return std::string(path) + " present";
  }
  if (read_file_or_empty(root + mtd_device_path("uboot")) != e.uboot_partition) return "uboot";
  if (read_file_or_empty(root + mtd_device_path("uboot-mirr")) != e.uboot_partition) return "uboot-mirr";
  if (read_file_or_empty(root + mtd_device_path("rootfs")) != e.rootfs_partition) return "rootfs";
  if (read_file_or_empty(root + mtd_device_path("rootfs-mirror")) != e.rootfs_partition) return "rootfs-mirror";
  std::string tree;
  std::string error;
  if (!pack_tree(root, true, &tree, &error) || tree != e.tree) return "rootfs tree";
  if (read_file_or_empty(root + "/recovery/bin/lum_fota_reco") != e.agent) return "agent";
  return std::string();
}

struct outcome {
  unsigned long long point = 0;
  bool converged = false;
  std::string reason;
};

}  // namespace

int main(int argc, char** argv) {
  std::string mode;
  size_t points = kDefaultPoints;
  bool all = false;
  bool keep = false;
  unsigned jobs = std::thread::hardware_concurrency();
  for (int i = 1; i < argc; ++i) {
    const std::string o = argv[i];
    if (o == "--mode" && i + 1 < argc) {
      mode = argv[++i];
    } else if (o == "--points" && i + 1 < argc) {
      const std::string v = argv[++i];
      if (v == "all") {
        all = true;
      } else {
        points = std::strtoul(v.c_str(), nullptr, 10);
      }
    } else if (o == "--jobs" && i + 1 < argc) {
      jobs = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (o == "--keep") {
      keep = true;
    } else {
      mode.clear();
      break;
    }
  }
  if (const char* p = std::getenv("LUM_SWEEP_POINTS")) {
    all = std::string(p) == "all";
    if (!all) points = std::strtoul(p, nullptr, 10);
  }
  if ((mode != "kill" && mode != "lose-unsynced") || points == 0) {
    std::fprintf(stderr, "usage: powercut_sweep --mode kill|lose-unsynced [--points N|all] [--jobs N] [--keep]\n");
    return 2;
  }
  if (jobs == 0) jobs = 1;
  const std::string sim = LUM_FOTA_SIM_BIN;

  const std::string work = make_work_dir(jobs);
  if (work.empty()) {
    std::fprintf(stderr, "powercut_sweep: no directory for the device roots\n");
    return 1;
  }
  lumtest::Firmware old_fw;
  lumtest::Firmware new_fw;
  simtest::sim_firmwares(&old_fw, &new_fw);
  lumtest::write_firmware_dir(old_fw, work + "/old");
  lumtest::write_firmware_dir(new_fw, work + "/new");
  std::string error;
  expectation want_new;
  expectation want_old;
  // The package as a firmware team ships it: made by lum_fota_pack create with
  // a signed manifest, on a device whose trust store holds the key, so that
  // the preflight and the target checks run at every resume.
  const std::string pack = LUM_FOTA_PACK_BIN;
  if (run_to_file({pack, "keygen", work + "/key"}, work + "/keygen.out") != 0 ||
      run_to_file({pack, "create", "--old", work + "/old", "--new", work + "/new", "-o", work + "/package",
                   "--sign-key", work + "/key"},
                  work + "/create.out") != 0) {
    std::fprintf(stderr, "powercut_sweep: the signed package could not be made:\n%s%s",
                 read_file_or_empty(work + "/keygen.out").c_str(), read_file_or_empty(work + "/create.out").c_str());
    return 1;
  }
  if (!expect_firmware(new_fw, work + "/new", &want_new, &error) ||
      !expect_firmware(old_fw, work + "/old", &want_old, &error)) {
    std::fprintf(stderr, "powercut_sweep: %s\n", error.c_str());
    return 1;
  }
  const std::string tmpl = work + "/template";
  if (run_to_file({sim, "init", tmpl, "--firmware", work + "/old", "--trust", work + "/key.pub"}, work + "/init.out") !=
          0 ||
      run_to_file({sim, "place", tmpl, work + "/package", "--firmware", work + "/new"}, work + "/place.out") != 0) {
    std::fprintf(stderr, "powercut_sweep: the template device could not be made:\n%s%s",
                 read_file_or_empty(work + "/init.out").c_str(), read_file_or_empty(work + "/place.out").c_str());
    return 1;
  }

  auto copy_template = [&](const std::string& to) {
    return run_to_file({"/bin/cp", "-a", tmpl, to}, to + ".cp.out") == 0;
  };
  const std::vector<std::string> cut_mode =
      mode == "kill" ? std::vector<std::string>{} : std::vector<std::string>{"--lose-unsynced"};

  // The clean update: its write points, and a check that it converges at all.
  const std::string counted = work + "/count";
  if (!copy_template(counted)) {
    std::fprintf(stderr, "powercut_sweep: cannot copy the template device\n");
    return 1;
  }
  const int count_rc = run_to_file({sim, "powercut", counted, "--count"}, counted + ".out");
  const std::string count_out = read_file_or_empty(counted + ".out");
  const size_t at = count_out.find("write points: ");
  const unsigned long long total = at == std::string::npos ? 0 : std::strtoull(count_out.c_str() + at + 14, nullptr, 10);
  if (count_rc != 0 || total == 0 || !differs(counted, want_new).empty()) {
    std::fprintf(stderr, "powercut_sweep: the update without a power cut does not converge (%s):\n%s",
                 differs(counted, want_new).c_str(), count_out.c_str());
    return 1;
  }
  remove_tree(counted);

  std::vector<unsigned long long> cuts;
  if (all || total <= points) {
    for (unsigned long long n = 1; n <= total; ++n) cuts.push_back(n);
  } else {
    for (size_t i = 0; i < points; ++i) cuts.push_back(1 + (total - 1) * i / (points - 1));
  }

  std::vector<outcome> results(cuts.size());
  std::atomic<size_t> next{0};
  std::mutex report;
  size_t kept = 0;
  auto worker = [&]() {
    for (;;) {
      const size_t i = next++;
      if (i >= cuts.size()) return;
      outcome& o = results[i];
      o.point = cuts[i];
      const std::string root = work + "/p" + std::to_string(o.point);
      if (!copy_template(root)) {
        o.reason = "copy failed";
        continue;
      }
      std::vector<std::string> args = {sim, "powercut", root, "--at", std::to_string(o.point)};
      args.insert(args.end(), cut_mode.begin(), cut_mode.end());
      const int rc = run_to_file(args, root + ".out");
      const bool refused = file_exists(root + "/cache/lum_fota/delta.package.verifyFailed") ||
                           file_exists(root + "/cache/lum_fota/delta.package.systemFailed") ||
                           file_exists(root + "/cache/lum_fota/delta.package.recoFailed");
      if (rc != 0) {
        o.reason = "did not rest";
      } else {
        const std::string d = differs(root, refused ? want_old : want_new);
        if (!d.empty()) {
          o.reason = d + (refused ? " not old (update refused)" : " not new");
        } else {
          o.converged = true;
        }
      }
      std::lock_guard<std::mutex> lock(report);
      if (!o.converged) {
        std::fprintf(stderr, "--- cut at %llu: %s\n%s", o.point, o.reason.c_str(),
                     read_file_or_empty(root + ".out").c_str());
      }
      if (o.converged || !keep || kept >= 5) {
        remove_tree(root);
      } else {
        ++kept;
        std::fprintf(stderr, "    kept %s\n", root.c_str());
      }
      ::unlink((root + ".out").c_str());
      ::unlink((root + ".cp.out").c_str());
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < jobs; ++t) pool.emplace_back(worker);
  for (std::thread& t : pool) t.join();

  // Failures as runs of neighbouring cut points with the same reason.
  size_t converged = 0;
  std::string failed;
  for (size_t i = 0; i < results.size(); ++i) {
    const outcome& o = results[i];
    if (o.converged) {
      ++converged;
      continue;
    }
    size_t j = i;
    while (j + 1 < results.size() && !results[j + 1].converged && results[j + 1].reason == o.reason) ++j;
    failed += (failed.empty() ? "" : ", ") + std::to_string(o.point);
    if (j > i) failed += "-" + std::to_string(results[j].point);
    failed += " (" + o.reason + ")";
    i = j;
  }
  std::printf("powercut sweep (%s): %zu of %llu write points tried, %zu converged, not converged: %s\n",
              mode.c_str(), results.size(), total, converged, failed.empty() ? "none" : failed.c_str());
  if (!keep || kept == 0) remove_tree(work);
  return converged == results.size() ? 0 : 1;
}
