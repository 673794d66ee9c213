// Package verification speed next to `cat` of the same file.
//
// Makes a package of the given size (one entry of pseudo-random bytes, correct
// checksum) in a scratch device root, warms the page cache, and times in
// alternating rounds:
//   cat      `cat <package>` to /dev/null, a process of its own
//   verify   a process that runs lum_package_size_verify on the package and ends
//            (the same start-up cost as cat, so the ratio compares like with like)
//   agent    the built lum_fota_reco running its `verify` command on the scratch
//            device: start-up frame, shell commands, state files and all
// and prints the median and fastest round of each and the ratio verify / cat.
//
// With --manifest the package carries a manifest entry too (the payload's
// SHA-256, checked in the same read as the byte sum) and the rounds also time
// `sha256sum` of the same file; the ratio is then verify / sha256sum.
//
//   verify_bench [--size-mib N] [--rounds N] [--manifest]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "device.h"
#include "manifest.h"
#include "package_verify.h"
#include "package_writer.h"

extern char** environ;

namespace {

const char* kPackage = "/cache/lum_fota/delta.package";
const char* kVersion = "BENCH_V1";

void die(const std::string& what) {
  std::fprintf(stderr, "verify_bench: %s\n", what.c_str());
  std::exit(1);
}

void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) die("cannot create " + path);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) die("cannot write " + path);
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

void make_dirs(const std::string& root) {
  for (const char* d : {"/cache", "/cache/lum_fota", "/etc_ro", "/mnt", "/mnt/imagefs", "/sim", "/sim/bin"}) {
    if (::mkdir((root + d).c_str(), 0755) != 0) die(std::string("cannot create ") + d);
  }
  // The simulated device's stubs, as the test fixture lays them.
  write_file(root + "/sim/bin/reboot", "#!/bin/sh\n", 0755);
  write_file(root + "/sim/bin/mount", "#!/bin/sh\n", 0755);
}

// Runs |argv| with standard output and error on /dev/null; returns the seconds
// it took and its exit status.
double run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, int* status) {
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
  env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::vector<std::string> args_s = args;
  std::vector<char*> argv;
  for (auto& s : args_s) argv.push_back(&s[0]);
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) die("cannot start " + args[0]);
  int ws = 0;
  waitpid(pid, &ws, 0);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  posix_spawn_file_actions_destroy(&fa);
  *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return secs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

std::string self_path() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) die("cannot find my own executable");
  return std::string(buf, static_cast<size_t>(n));
}

void remove_tree(const std::string& root) {
  const std::string cmd = "rm -rf '" + root + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "verify_bench: could not remove %s\n", root.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // The child of the "verify" measurement: only the verification.
  if (argc == 3 && std::strcmp(argv[1], "--child-verify") == 0) {
    if (device_set_root(argv[2]) != 0) return 3;
    return lum_package_size_verify(kPackage) == 0 ? 0 : 1;
  }

  size_t size_mib = 128;
  int rounds = 15;
  bool with_manifest = false;
  for (int i = 1; i < argc; i += 2) {
    if (std::strcmp(argv[i], "--manifest") == 0) {
      with_manifest = true;
      --i;
    } else if (i + 1 >= argc) {
      die(std::string("option without a value: ") + argv[i]);
    } else if (std::strcmp(argv[i], "--size-mib") == 0) {
      size_mib = static_cast<size_t>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (std::strcmp(argv[i], "--rounds") == 0) {
      rounds = std::atoi(argv[i + 1]);
    } else {
      die(std::string("unknown option ") + argv[i]);
    }
  }
  if (size_mib == 0 || rounds <= 0) die("usage: verify_bench [--size-mib N] [--rounds N]");

  char tmpl[] = "/tmp/lum_fota_verify_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
  const std::string root = tmpl;
  make_dirs(root);

  {
    const size_t total = size_mib << 20;
    lumtest::PackageBuilder pb;
    pb.set_version(kVersion);
    // A manifest of one entry: 136-byte head, one 384-byte entry record, an
    // empty signature section.
    const size_t manifest_len = with_manifest ? 136 + 384 + 12 : 0;
    const size_t entries = with_manifest ? 2 : 1;
    const size_t payload_len = total - lumtest::kHeadSize - lumtest::kEntrySize * entries - manifest_len;
    std::string payload(payload_len, '\0');
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= payload.size(); i += 8) {
      const uint64_t r = rng();
      std::memcpy(&payload[i], &r, 8);
    }
    pb.add_entry("rootfs", payload);
    if (with_manifest) {
      lum_manifest m;
      m.filetotal = 2;
      std::memcpy(m.from_version, kVersion, std::strlen(kVersion));
      std::memcpy(m.to_version, "BENCH_V2", 8);
      lum_manifest_entry e;
      std::strcpy(e.head.name, "rootfs");
      e.head.size = static_cast<uint32_t>(payload_len);
      e.head.offset = static_cast<uint32_t>(lumtest::kHeadSize + lumtest::kEntrySize * entries);
      lum_sha256(payload.data(), payload.size(), e.payload_sha256);
      m.entries.push_back(e);
      const std::vector<uint8_t> bytes = lum_manifest_serialize(&m);
      if (bytes.size() != manifest_len) die("unexpected manifest size");
      pb.add_entry(LUM_MANIFEST_ENTRY_NAME, std::string(bytes.begin(), bytes.end()));
    }
    payload.clear();
    payload.shrink_to_fit();
    write_file(root + kPackage, pb.bytes());
    write_file(root + "/etc_ro/lum_version", lumtest::version_file(kVersion));
  }
  const std::string host_package = root + kPackage;
  const std::string self = self_path();
  const std::vector<std::string> agent_env = {"LUM_FOTA_ROOT=" + root, "LUM_FOTA_NO_SLEEP=1"};

  std::vector<double> t_cat, t_sha, t_verify, t_agent, t_inproc;
  int status = 0;
  // Warm-up: page cache, binaries, and a check that every contender succeeds.
  run({"cat", host_package}, {}, &status);
  if (status != 0) die("cat failed");
  if (with_manifest) {
    run({"sha256sum", host_package}, {}, &status);
    if (status != 0) die("sha256sum failed");
  }
  run({self, "--child-verify", root}, {}, &status);
  if (status != 0) die("the package does not verify");
  run({LUM_FOTA_RECO_BIN, "verify"}, agent_env, &status);
  if (status != 0) die("the agent's verify failed");

  for (int r = 0; r < rounds; ++r) {
    t_cat.push_back(run({"cat", host_package}, {}, &status));
    if (with_manifest) t_sha.push_back(run({"sha256sum", host_package}, {}, &status));
    t_verify.push_back(run({self, "--child-verify", root}, {}, &status));
    if (status != 0) die("verify failed in a round");
    t_agent.push_back(run({LUM_FOTA_RECO_BIN, "verify"}, agent_env, &status));
    if (status != 0) die("the agent's verify failed in a round");
    if (device_set_root(root.c_str()) != 0) die("device_set_root failed");
    // The check prints every step and logs to standard error.
    std::fflush(nullptr);
    const int saved_out = ::dup(1);
    const int saved_err = ::dup(2);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = lum_package_size_verify(kPackage);
    std::fflush(nullptr);
    t_inproc.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    ::close(devnull);
    (void)device_set_root(nullptr);
    if (rc != 0) die("in-process verify failed");
  }

  const double mib = static_cast<double>(size_mib);
  std::printf("package: %zu MiB%s, %d rounds, warm page cache; median and fastest round\n", size_mib,
              with_manifest ? " with a manifest" : "", rounds);
  const auto line = [&](const char* what, const std::vector<double>& t) {
    std::printf("  %-26s %8.2f ms %8.2f ms  %7.0f MiB/s\n", what, median(t) * 1e3, fastest(t) * 1e3, mib / median(t));
  };
  line("cat > /dev/null", t_cat);
  if (with_manifest) line("sha256sum", t_sha);
  line("verify (own process)", t_verify);
  line("verify (in process)", t_inproc);
  line("lum_fota_reco verify", t_agent);
  if (with_manifest) {
    // Both the byte sum and every payload's SHA-256 in one read: the goal is
    // the hash alone plus a little.
    const double r = median(t_verify) / median(t_sha);
    std::printf("ratio verify / sha256sum: %.2f median, %.2f fastest (goal <= 1.20) %s\n", r,
                fastest(t_verify) / fastest(t_sha), r <= 1.2 ? "ok" : "SLOWER");
  } else {
    const double ratio = median(t_verify) / median(t_cat);
    std::printf("ratio verify / cat: %.2f median, %.2f fastest (goal <= 1.30) %s\n", ratio,
                fastest(t_verify) / fastest(t_cat), ratio <= 1.3 ? "ok" : "SLOWER");
  }
  remove_tree(root);
  return 0;
}
