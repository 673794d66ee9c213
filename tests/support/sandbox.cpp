/*
 * Builds a throwaway directory tree under /tmp that stands in for a device's root, and starts
 * programs against it with their output captured. The Sandbox constructor lays the tree out and
 * points this process at it through device_set_root; the destructor releases that again. Device
 * paths become host paths by prefixing root_, so the file helpers, the simulated MTD table and the
 * call logs all meet in the same tree. A child process does not share the in-process setting, so
 * run_agent hands it the root in LUM_FOTA_ROOT and leaves spawning and collecting to run_program.
 */
#include "sandbox.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "device.h"
#include "nand_model.h"
#include "kiv_log_message.h"
#include "rootfs_mirror.h"

extern char** environ;

namespace lumtest {

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// FTW_DEPTH visits a directory after its contents, so remove() finds it empty. FTW_PHYS does not
// follow symbolic links: a link inside the sandbox is removed itself and its target stays.
void remove_tree(const std::string& path) { nftw(path.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS); }

// Creates each prefix in turn, starting from "/": for "/tmp/x/dev" it tries "/tmp", "/tmp/x" and
// "/tmp/x/dev". EEXIST is accepted, so repeated calls on the same path are fine.
void mkdirs_host(const std::string& path) {
  std::string cur;
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty()) continue;
    cur += "/" + part;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      throw std::runtime_error("mkdir " + cur + ": " + std::strerror(errno));
    }
  }
}

// A file that cannot be opened gives an empty list, so a call log that was never written reads as
// no calls.
std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The stub finds its log from its own path, $0, so it needs no knowledge of the sandbox root:
// /sim/bin/reboot appends to /sim/reboot_calls. Arguments are joined by spaces, so "reboot -f" is
// logged as "reboot -f".
const char* kRebootStub =
    "#!/bin/sh\n"
    "# Simulated device: records the reboot request and does nothing else.\n"
    "printf 'reboot %s\\n' \"$*\" >> \"$(dirname \"$0\")/../reboot_calls\"\n";

const char* kMountStub =
    "#!/bin/sh\n"
    "# Simulated device: records the mount request and does nothing else.\n"
    "printf 'mount %s\\n' \"$*\" >> \"$(dirname \"$0\")/../mount_calls\"\n";

#if defined(LUM_FOTA_EMULATOR)
// e_ident[EI_CLASS] and e_machine of an ELF file, or an empty string.
std::string elf_kind(const char* path) {
  unsigned char h[20];
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  const bool ok = ::read(fd, h, sizeof h) == static_cast<ssize_t>(sizeof h);
  ::close(fd);
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  if (!ok || std::memcmp(h, "\x7f" "ELF", 4) != 0) return std::string();
  return std::string(reinterpret_cast<const char*>(h) + 4, 1) + std::string(reinterpret_cast<const char*>(h) + 18, 2);
}

// A cross-compiled test runs under the emulator, and so must every program of
// its own machine that it starts (the agent, the tools): the host kernel cannot
// execute them. Host utilities and scripts are started as they are.
bool needs_emulator(const std::string& program) {
  // Read once per process. An empty result must not count as a match, or a script, whose kind is
  // empty too, would be sent to the emulator.
  static const std::string own = elf_kind("/proc/self/exe");
  return !own.empty() && elf_kind(program.c_str()) == own;
}
#endif

}  // namespace

Sandbox::Sandbox() {
  char tmpl[] = "/tmp/lum_fota_sb.XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = dir;
  // root_ has to be set before this point, since write() and mkdirs() resolve against it.
  write("/sim/bin/reboot", kRebootStub, 0755);
  write("/sim/bin/mount", kMountStub, 0755);
  // The file systems a device has before any run of the agent.
  for (const char* dir : {"/cache", "/mnt/imagefs", "/etc_ro", "/dev/shm", "/recovery/bin", "/proc", "/sys"}) {
    mkdirs(dir);
  }
  if (device_set_root(root_.c_str()) != 0) throw std::runtime_error("device_set_root refused " + root_);
  nand_model_fail_erase_at(0);
  nand_model_fail_on_reprogram(false);
}

Sandbox::~Sandbox() {
  // SandboxTest::TearDown makes this call too, before sb is destroyed; a Sandbox used outside that
  // fixture depends on this one.
  kiv_release_log_handle();
  nand_model_fail_erase_at(0);
  nand_model_fail_on_reprogram(false);
  device_set_root(nullptr);
  // Only the presence of the variable counts: even an empty value keeps the tree for inspection.
  if (std::getenv("LUM_TEST_KEEP_SANDBOX") == nullptr) remove_tree(root_);
}

// Plain concatenation, so device_path must start with '/'; without it the first component would
// fuse with the root directory's name.
std::string Sandbox::host(const std::string& device_path) const { return root_ + device_path; }

void Sandbox::mkdirs(const std::string& device_path) const { mkdirs_host(host(device_path)); }

void Sandbox::write(const std::string& device_path, const std::string& bytes, mode_t mode) const {
  const std::string path = host(device_path);
  mkdirs_host(path.substr(0, path.rfind('/')));
  write_host_file(path, bytes, mode);
}

std::string Sandbox::read(const std::string& device_path) const { return read_host_file(host(device_path)); }

bool Sandbox::exists(const std::string& device_path) const {
  struct stat st;
  // lstat, unlike the stat in size() and mode(), makes a dangling symbolic link count as existing.
  return ::lstat(host(device_path).c_str(), &st) == 0;
}

off_t Sandbox::size(const std::string& device_path) const {
  struct stat st;
  if (::stat(host(device_path).c_str(), &st) != 0) return -1;
  return st.st_size;
}

mode_t Sandbox::mode(const std::string& device_path) const {
  struct stat st;
  if (::stat(host(device_path).c_str(), &st) != 0) return 0;
  // Drops the file type but keeps the permission, setuid, setgid and sticky bits.
  return st.st_mode & 07777;
}

std::vector<std::string> Sandbox::add_partitions(const std::vector<MtdPartition>& parts) {
  std::vector<std::string> paths;
  for (const MtdPartition& p : parts) {
    int number = p.number;
    if (number < 0) {
      number = 0;
      // Takes one past the highest number and does not fill gaps: with mtd0 and mtd5 listed, the
      // next is mtd6.
      for (const MtdPartition& q : mtd_) number = std::max(number, q.number + 1);
    }
    // Partitions of the same call count as well: on an empty sandbox, numbers {-1, 0} throw,
    // because the first entry has already taken 0.
    for (const MtdPartition& q : mtd_) {
      if (q.number == number) throw std::runtime_error("mtd" + std::to_string(number) + " listed twice");
    }
    // Must come before the resize below, which would silently cut longer content.
    if (p.content.size() > p.size) throw std::runtime_error("content larger than partition " + p.name);
    std::string flash = p.content;
    flash.resize(p.size, '\xFF');
    const std::string path = "/dev/mtd" + std::to_string(number);
    write(path, flash);
    mtd_.push_back({p.name, p.size, std::string(), number});
    paths.push_back(path);
  }
  std::string table = "dev:    size   erasesize  name\n";
  for (const MtdPartition& q : mtd_) {
    char line[160];
    // A 1 MiB partition named boot as mtd0 becomes: mtd0: 00100000 00020000 "boot".
    std::snprintf(line, sizeof line, "mtd%d: %08x %08x \"%s\"\n", q.number, static_cast<unsigned>(q.size),
                  static_cast<unsigned>(kMtdEraseSize), q.name.c_str());
    table += line;
  }
  write("/proc/mtd", table);
  return paths;
}

std::string Sandbox::mtd_device(const std::string& name) const {
  for (const MtdPartition& q : mtd_) {
    if (q.name == name) return "/dev/mtd" + std::to_string(q.number);
  }
  return std::string();
}

void Sandbox::set_mtd_sysfs_size(int n, uint64_t bytes) const {
  write("/sys/devices/platform/spi-nand-dt/mtd/mtd" + std::to_string(n) + "/size", std::to_string(bytes) + "\n");
}

std::vector<std::string> Sandbox::kernel_calls() const { return lines_of(host("/sim/kernel_calls")); }
std::vector<std::string> Sandbox::reboot_calls() const { return lines_of(host("/sim/reboot_calls")); }
std::vector<std::string> Sandbox::mount_calls() const { return lines_of(host("/sim/mount_calls")); }

void SandboxTest::TearDown() { kiv_release_log_handle(); }

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const std::string key = kv.substr(0, kv.find('='));
    // Inherited variables that env names are left out here and added below only if their value is
    // not empty. That avoids duplicates and makes an empty value unset the variable.
    if (env.count(key) == 0) envs.push_back(kv);
  }
  for (const auto& [k, v] : env) {
    if (!v.empty()) envs.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  // envp, like argv below, points into the strings, so envs and argv_s must stay unchanged until
  // the spawn is done.
  for (auto& s : envs) envp.push_back(&s[0]);
  envp.push_back(nullptr);

  std::vector<std::string> argv_s = launcher(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(&s[0]);
  argv.push_back(nullptr);

  // Files instead of pipes let the child write any amount without blocking while the parent sits
  // in waitpid.
  char out_tmpl[] = "/tmp/lum_fota_out.XXXXXX";
  char err_tmpl[] = "/tmp/lum_fota_err.XXXXXX";
  const int out_fd = mkstemp(out_tmpl);
  const int err_fd = mkstemp(err_tmpl);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  RunResult r;
  // posix_spawn does not search PATH, so program has to be a path. If it returns an error, status
  // keeps its initial -1.
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by signal 9 gives 137, as a shell would report it.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  posix_spawn_file_actions_destroy(&fa);
  close(out_fd);
  close(err_fd);
  r.out = read_host_file(out_tmpl);
  r.err = read_host_file(err_tmpl);
  unlink(out_tmpl);
  unlink(err_tmpl);
  return r;
}

std::vector<std::string> launcher(const std::string& program) {
#if defined(LUM_FOTA_EMULATOR)
  if (needs_emulator(program)) return {LUM_FOTA_EMULATOR, program};
#endif
  return {program};
}

bool emulated() {
#if defined(LUM_FOTA_EMULATOR)
  return true;
#else
  return false;
#endif
}

RunResult run_agent(const Sandbox& sb, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> e = env;
  // Tests for the key, not the value, so an empty entry passes through and run_program unsets the
  // variable.
  if (e.count("LUM_FOTA_ROOT") == 0) e["LUM_FOTA_ROOT"] = sb.root();
  if (e.count("LUM_FOTA_NO_SLEEP") == 0) e["LUM_FOTA_NO_SLEEP"] = "1";
  return run_program(LUM_FOTA_RECO_BIN, args, e);
}

RunResult run_agent_to_end(const Sandbox& sb, const std::string& command, int* runs) {
  RunResult r;
  int n = 0;
  do {
    // Every run uses the same sandbox, so files left by one run are there for the next. If the
    // tenth still asks for a reboot, its status is returned as it is.
    r = run_agent(sb, {command});
    ++n;
  } while (r.status == REBOOT_PENDING_EXIT_STATUS && n < 10);
  if (runs != nullptr) *runs = n;
  return r;
}

std::string read_host_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_host_file(const std::string& path, const std::string& bytes, mode_t mode) {
  // The umask can narrow this mode, and an existing file ignores it, so fchmod sets the exact bits
  // after writing.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

// A final newline adds no empty line: "a\nb\n" gives two entries and "" gives none.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

std::string pattern_bytes(size_t len, uint32_t seed) {
  std::string s(len, '\0');
  uint32_t x = seed * 2654435761u + 0x9E3779B9u;
  // Zero maps to itself under the shifts and xors below and would fill the whole string with
  // zeros.
  if (x == 0) x = 1;
  for (size_t i = 0; i < len; ++i) {
    // xorshift32: cheap, never stuck at zero, no short period.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  // Lowest byte first: 0x80010040 becomes 40 00 01 80.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

}  // namespace lumtest
