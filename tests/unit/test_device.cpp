#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <csignal>
#include <pthread.h>
#include <cstdlib>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "device.h"
#include "nand_model.h"
#include "kernel_hook.h"
#include "sandbox.h"

#include <string>
#include <vector>

using lumtest::SandboxTest;

namespace {

class DeviceTest : public SandboxTest {};

TEST_F(DeviceTest, DevicePathsMapIntoTheRootAndNeverClimbAboveIt) {
  const std::string r = sb.root();
  const struct {
    const char* device;
    std::string host;
  } cases[] = {
      {"/cache/lum_fota/update_status", r + "/cache/lum_fota/update_status"},
      {"/", r + "/"},
      {"/cache/lum_fota/", r + "/cache/lum_fota/"},
      {"/../../etc/passwd", r + "/etc/passwd"},
      {"/cache/../../../etc/passwd", r + "/etc/passwd"},
      {"/mnt//imagefs/./fotaflag", r + "/mnt/imagefs/fotaflag"},
      {"/a/b/../c", r + "/a/c"},
      {"relative/name", r + "/relative/name"},
      {"../x", r + "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_path(c.device), c.host) << c.device;
}

// A host directory beside the root, removed with everything in it at the end.
struct OutsideDir {
  std::string path;
  OutsideDir() {
    char tmpl[] = "/tmp/lum_outside_XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    path = d != nullptr ? d : "";
  }
  ~OutsideDir() {
    if (!path.empty()) (void)!std::system(("rm -rf '" + path + "'").c_str());
  }
};

bool host_exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Links in the device tree are followed inside the root: one that climbs out
// with "..", or an absolute one, leads to a name under LUM_FOTA_ROOT, both for
// the agent's own calls and for the utilities the file-level update starts.
TEST_F(DeviceTest, LinksInTheTreeNeverLeadOutOfTheRoot) {
  OutsideDir out;
  ASSERT_FALSE(out.path.empty());
  const std::string victim = out.path + "/victim";
  {
    FILE* f = std::fopen(victim.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("host file", f);
    std::fclose(f);
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  }
  std::string climb;
  for (int i = 0; i < 16; ++i) climb += "../";
  climb += out.path.substr(1);
  sb.mkdirs("/data");
  sb.mkdirs(out.path);  // the same name inside the root, where the links lead
  sb.write("/data/src", "payload");
  const struct {
    const char* name;
    std::string target;
  } links[] = {{"/data/up", climb}, {"/data/abs", out.path}, {"/data/chain", "../../../data/up"}};
  for (const auto& l : links) ASSERT_EQ(device_symlink(l.target.c_str(), l.name), 0) << l.name;
  ASSERT_EQ(device_symlink((climb + "/victim").c_str(), "/data/victim_link"), 0);

  for (const char* dir : {"/data/up", "/data/abs", "/data/chain"}) {
    SCOPED_TRACE(dir);
    const std::string f = std::string(dir) + "/victim";
    const std::string made = std::string(dir) + "/made";
    const std::string sub = std::string(dir) + "/sub/dir";
    EXPECT_EQ(device_path(f.c_str()).compare(0, sb.root().size() + 1, sb.root() + "/"), 0);

    FILE* w = device_fopen(made.c_str(), "wb");
    ASSERT_NE(w, nullptr);
    std::fclose(w);
    EXPECT_TRUE(sb.exists(out.path + "/made"));

    const char* cp[] = {"cp", "--", "/data/src", f.c_str(), nullptr};
    EXPECT_EQ(device_run(cp, (1u << 2) | (1u << 3)), 0);
    const char* chmod[] = {"chmod", "--", "4755", f.c_str(), nullptr};
    EXPECT_EQ(device_run(chmod, 1u << 3), 0);
    const char* mkdir[] = {"mkdir", "-p", "--", sub.c_str(), nullptr};
    EXPECT_EQ(device_run(mkdir, 1u << 3), 0);
    const char* rm[] = {"rm", "-f", "-r", "--", f.c_str(), nullptr};
    EXPECT_EQ(device_run(rm, 1u << 4), 0);
    (void)device_unlink(made.c_str());
  }
  // The link itself, as the last component: chmod follows it, inside the root.
  sb.write(out.path + "/victim", "inner");
  const char* chmod[] = {"chmod", "--", "4755", "/data/victim_link", nullptr};
  EXPECT_EQ(device_run(chmod, 1u << 3), 0);
  EXPECT_EQ(sb.mode(out.path + "/victim") & 07777, 04755u);
  const char* rm[] = {"rm", "-f", "--", "/data/victim_link", nullptr};
  EXPECT_EQ(device_run(rm, 1u << 3), 0);
  EXPECT_FALSE(sb.exists("/data/victim_link"));
  EXPECT_TRUE(sb.exists(out.path + "/victim"));

  // The host file beside the root was never reached.
  struct stat st;
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  FILE* f = std::fopen(victim.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char buf[32] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf - 1, f), 9u);
  std::fclose(f);
  EXPECT_STREQ(buf, "host file");
  EXPECT_FALSE(host_exists(out.path + "/made"));
  EXPECT_FALSE(host_exists(out.path + "/sub"));

  // A loop of links names nothing.
  ASSERT_EQ(device_symlink("loop_b", "/data/loop_a"), 0);
  ASSERT_EQ(device_symlink("loop_a", "/data/loop_b"), 0);
  errno = 0;
  EXPECT_EQ(device_open("/data/loop_a", O_RDONLY), -1);
  EXPECT_EQ(errno, ELOOP);
}

// Where a name meets a link decides what it resolves to: a link before the
// last component is always followed, the last one only when the name is
// opened (not for the entry itself), a name with a trailing "/" always; a
// missing last component is taken as written once its directory is resolved.
TEST_F(DeviceTest, LinksAnywhereInANameResolveAsTheDeviceWouldFollowThem) {
  const std::string r = sb.root();
  sb.mkdirs("/data/real/sub");
  sb.write("/data/real/file", "x");
  ASSERT_EQ(device_symlink("/data/real", "/data/abs"), 0);
  ASSERT_EQ(device_symlink("real/sub", "/data/rel"), 0);
  ASSERT_EQ(device_symlink("/data/gone/target", "/data/dangling"), 0);
  ASSERT_EQ(device_symlink("file", "/data/real/file_link"), 0);
  const struct {
    const char* device;
    std::string opened;  // device_path
    std::string entry;   // device_entry_path
  } cases[] = {
      {"/data/real/file", r + "/data/real/file", r + "/data/real/file"},
      {"/data/real/new", r + "/data/real/new", r + "/data/real/new"},
      {"/data/abs/file", r + "/data/real/file", r + "/data/real/file"},
      {"/data/abs/new", r + "/data/real/new", r + "/data/real/new"},
      {"/data/rel/new", r + "/data/real/sub/new", r + "/data/real/sub/new"},
      {"/data/abs", r + "/data/real", r + "/data/abs"},
      {"/data/abs/", r + "/data/real/", r + "/data/real/"},
      {"/data/dangling", r + "/data/gone/target", r + "/data/dangling"},
      {"/data/real/file_link", r + "/data/real/file", r + "/data/real/file_link"},
      {"/data/abs/file_link", r + "/data/real/file", r + "/data/real/file_link"},
      {"/data/abs/../real/file", r + "/data/real/file", r + "/data/real/file"},
      {"/data/rel/../file", r + "/data/real/file", r + "/data/real/file"},
      {"/data/missing/new", r + "/data/missing/new", r + "/data/missing/new"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_path(c.device), c.opened) << c.device;
    EXPECT_EQ(device_entry_path(c.device), c.entry) << c.device;
  }
}

// The start of a utility blocks every signal for a moment; the utility itself
// runs with the agent's own mask and keeps what the agent ignores, as a
// program started from a shell would. Its own status file shows both.
TEST_F(DeviceTest, UtilitiesStartWithTheAgentsSignalMaskAndIgnoredSignals) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction caught = {};
  caught.sa_handler = [](int) {};
  struct sigaction old_usr1 = {};
  struct sigaction old_usr2 = {};
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &old_usr2), 0);
  ASSERT_EQ(sigaction(SIGUSR1, &caught, &old_usr1), 0);
  sigset_t blocked;
  sigset_t old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGWINCH);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
  sb.mkdirs("/data");
  const char* argv[] = {"cp", "--", "/proc/self/status", "/data/status", nullptr};
  const int rc = device_run(argv, 1u << 3);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGUSR1, &old_usr1, nullptr);
  sigaction(SIGUSR2, &old_usr2, nullptr);
  ASSERT_EQ(rc, 0);
  const std::string status = sb.read("/data/status");
  auto mask_of = [&status](const std::string& field) -> unsigned long long {
    const size_t at = status.find(field + ":\t");
    if (at == std::string::npos) return ~0ull;
    return std::strtoull(status.c_str() + at + field.size() + 2, nullptr, 16);
  };
  const auto bit = [](int sig) { return 1ull << (sig - 1); };
  EXPECT_EQ(mask_of("SigBlk") & ~bit(SIGWINCH) & ((1ull << 31) - 1), 0u) << status;
  EXPECT_NE(mask_of("SigBlk") & bit(SIGWINCH), 0u) << status;
  EXPECT_NE(mask_of("SigIgn") & bit(SIGUSR2), 0u) << status;
  EXPECT_EQ(mask_of("SigCgt") & bit(SIGUSR1), 0u) << status;
}

// No utility inherits a file the agent has open (the run log, the agent lock):
// a child that outlived the agent would keep them open. The utility looks for
// the agent's descriptor among its own.
TEST_F(DeviceTest, UtilitiesInheritNoneOfTheAgentsFiles) {
  sb.mkdirs("/data");
  sb.write("/data/log", "x");
  std::vector<int> spacers;  // the agent's descriptors sit above any the utility opens itself
  for (int i = 0; i < 8; ++i) spacers.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  FILE* log = device_fopen("/data/log", "a+");
  ASSERT_NE(log, nullptr);
  const int raw = device_open("/data/log", O_RDONLY);
  ASSERT_GE(raw, 0);
  for (int fd : {fileno(log), raw}) {
    const std::string info = "/proc/self/fdinfo/" + std::to_string(fd);
    const char* argv[] = {"cp", "--", info.c_str(), "/data/fdinfo", nullptr};
    EXPECT_NE(device_run(argv, 1u << 3), 0) << "descriptor " << fd << " reached the utility";
  }
  std::fclose(log);
  device_close(raw);
  for (int fd : spacers) ::close(fd);
}

TEST_F(DeviceTest, ShellCommandLinesSeeDevicePathsInsideTheRoot) {
  sb.write("/cache/lum_fota/log_kiv", "x");
  sb.write("/cache/lum_fota/log_kiv_reco", "y");
  sb.write("/cache/lum_fota/keep", "z");
  device_system("rm -rf /cache/lum_fota/log*");
  EXPECT_FALSE(sb.exists("/cache/lum_fota/log_kiv"));
  EXPECT_FALSE(sb.exists("/cache/lum_fota/log_kiv_reco"));
  EXPECT_TRUE(sb.exists("/cache/lum_fota/keep"));

  device_system("echo \"backup success\" > /cache/lum_fota/rootfs-info");
  EXPECT_EQ(sb.read("/cache/lum_fota/rootfs-info"), "backup success\n");
}

TEST_F(DeviceTest, CommandsFindTheSimulatedDeviceStubsFirstOnPath) {
  device_system("reboot");
  device_system("mount -o remount, rw /mnt/imagefs");
  EXPECT_EQ(sb.reboot_calls(), std::vector<std::string>{"reboot "});
  ASSERT_EQ(sb.mount_calls().size(), 1u);
  EXPECT_EQ(sb.mount_calls()[0], "mount -o remount, rw " + sb.root() + "/mnt/imagefs");
}

TEST_F(DeviceTest, UtilitiesReceiveEachArgumentWholeAndPathsMapped) {
  const std::string name = "/data/a b;c'd$e`f";
  sb.write(name, "payload");
  const char* argv[] = {"cp", "--", name.c_str(), "/data/copy", nullptr};
  EXPECT_EQ(device_run(argv, (1u << 2) | (1u << 3)), 0);
  EXPECT_EQ(sb.read("/data/copy"), "payload");

  const char* missing[] = {"no-such-utility-here", nullptr};
#if defined(LUM_FOTA_EMULATOR)
  // qemu-user runs the vfork of the start as a plain fork, so the
  // child's failed exec never reaches the parent: the spawn succeeds and the
  // child exits with 127. A real kernel reports the failure itself.
  EXPECT_EQ(device_run(missing, 0), 127);
#else
  EXPECT_EQ(device_run(missing, 0), -1);
#endif
}

// A plain name is opened in one call, a name with a link on the way through
// the walk: both must give what fopen gives on the device for every mode the
// agent uses.
TEST_F(DeviceTest, StdioModesActAlikeOnPlainNamesAndThroughLinks) {
  sb.mkdirs("/data/real");
  ASSERT_EQ(device_symlink("real", "/data/via"), 0);
  const struct {
    const char* mode;
    bool opens;
    const char* written;  // what the stream writes
    const char* after;    // the file afterwards, which held "old"
  } cases[] = {
      {"rb", true, "", "old"},   {"r+", true, "N", "Nld"},  {"wb+", true, "new", "new"}, {"w", true, "", ""},
      {"a+", true, "+", "old+"}, {"ab", true, "+", "old+"}, {"wx", false, "", "old"},    {"wbx", false, "", "old"},
  };
  for (const char* dir : {"/data/real", "/data/via"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(dir) + " " + c.mode);
      const std::string name = std::string(dir) + "/f";
      sb.write("/data/real/f", "old");
      errno = 0;
      FILE* f = device_fopen(name.c_str(), c.mode);
      ASSERT_EQ(f != nullptr, c.opens);
      if (f == nullptr) {
        EXPECT_EQ(errno, EEXIST);
      } else {
        EXPECT_NE(::fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, 0);
        if (c.written[0] != '\0') {
          EXPECT_GE(std::fputs(c.written, f), 0);
        }
        std::fclose(f);
      }
      EXPECT_EQ(sb.read("/data/real/f"), c.after);
    }
    // A missing file: "r" fails, "w" creates it.
    const std::string fresh = std::string(dir) + "/fresh";
    (void)device_unlink(fresh.c_str());
    errno = 0;
    EXPECT_EQ(device_fopen(fresh.c_str(), "rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    FILE* w = device_fopen(fresh.c_str(), "wb");
    ASSERT_NE(w, nullptr);
    std::fclose(w);
    EXPECT_TRUE(sb.exists("/data/real/fresh"));
    struct stat st;
    EXPECT_EQ(device_stat(fresh.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
}

#if !defined(LUM_FOTA_EMULATOR)
// A utility is looked up on PATH once and then started by the file found;
// when that file has gone, the next start finds it where it now is.
TEST_F(DeviceTest, AUtilityThatMovedOnPathIsFoundAgain) {
  const std::string first = sb.root() + "/host_bin_a";
  const std::string second = sb.root() + "/host_bin_b";
  ASSERT_EQ(::mkdir(first.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(second.c_str(), 0755), 0);
  const char* old = std::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  const std::string marker = sb.root() + "/marker";
  auto tool = [&](const std::string& dir, const char* word) {
    const std::string path = dir + "/lum_probe_tool";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "#!/bin/sh\necho %s > '%s'\n", word, marker.c_str());
    std::fclose(f);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  };
  ::setenv("PATH", (sb.root() + "/sim/bin:" + first + ":" + second + ":" + saved).c_str(), 1);
  const char* argv[] = {"lum_probe_tool", nullptr};
  tool(first, "first");
  EXPECT_EQ(device_run(argv, 0), 0);
  EXPECT_EQ(sb.read("/marker"), "first\n");
  ASSERT_EQ(::unlink((first + "/lum_probe_tool").c_str()), 0);
  tool(second, "second");
  EXPECT_EQ(device_run(argv, 0), 0);
  EXPECT_EQ(sb.read("/marker"), "second\n");
  ::setenv("PATH", saved.c_str(), 1);
}
#endif

// What a started utility's end gives the caller: its exit status, 128 + the
// signal that killed it, or -1 when the file found on PATH cannot be executed.
// PATH holds entries that hold no such utility (a plain file, a directory of
// that name) before the one that does; each case is started twice, the second
// time from what the first search found.
TEST_F(DeviceTest, AUtilitysExitSignalOrFailedStartReachesTheCaller) {
  const std::string odd = sb.root() + "/odd";
  const std::string real = sb.root() + "/real_bin";
  ASSERT_EQ(::mkdir(odd.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  sb.write("/not_a_dir", "x");
  const struct {
    const char* name;
    const char* body;
    int status;
  } cases[] = {
    {"lum_probe_ok", "#!/bin/sh\nexit 0\n", 0},
    {"lum_probe_three", "#!/bin/sh\nexit 3\n", 3},
    {"lum_probe_killed", "#!/bin/sh\nkill -KILL $$\n", 128 + SIGKILL},
    {"lum_probe_termed", "#!/bin/sh\nkill -TERM $$\n", 128 + SIGTERM},
#if defined(LUM_FOTA_EMULATOR)
    // qemu-user's start is a plain fork: the child's failed exec ends it with 127.
    {"lum_probe_garbage", "not a program\n", 127},
#else
    {"lum_probe_garbage", "not a program\n", -1},
#endif
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::mkdir((odd + "/" + c.name).c_str(), 0755), 0);  // a directory of the same name comes first
    const std::string path = real + "/" + c.name;
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(c.body, f);
    std::fclose(f);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  const char* old = std::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", (sb.root() + "/sim/bin:" + sb.root() + "/not_a_dir:" + odd + ":" + real + ":" + saved).c_str(), 1);
  for (const auto& c : cases) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
      const char* argv[] = {c.name, nullptr};
      errno = 0;
      EXPECT_EQ(device_run(argv, 0), c.status);
      if (c.status == -1) {
        EXPECT_EQ(errno, ENOEXEC);
      }
    }
  }
  ::setenv("PATH", saved.c_str(), 1);
}

#if defined(__x86_64__) && !defined(LUM_FOTA_EMULATOR)
// The starts that a kernel or a filter may refuse: clone3 (older kernels,
// container filters answer ENOSYS) and clone sharing the memory (qemu-user
// answers EINVAL). Each refusal is made here by a seccomp filter in a child
// process of the test, which then starts utilities as the agent does: the
// next way must take over with the same results.
TEST_F(DeviceTest, UtilitiesStartTheSameWhereCloneThreeOrCloneIsRefused) {
  sb.write("/data/src", "payload");
  const struct {
    const char* refused;
    bool clone3;
    bool clone_vm;
  } cases[] = {{"nothing", false, false}, {"clone3", true, false}, {"clone3 and clone", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    (void)device_unlink("/data/dst");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<sock_filter> f;
      f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
      if (c.clone3) {
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1));
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
      }
      if (c.clone_vm) {
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3));
        f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])));
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_VM, 0, 1));
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL));
      }
      f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
      struct sock_fprog prog = {static_cast<unsigned short>(f.size()), f.data()};
      if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        _exit(10);
      }
      struct sigaction ignore = {};
      ignore.sa_handler = SIG_IGN;
      struct sigaction caught = {};
      caught.sa_handler = [](int) {};
      sigaction(SIGUSR2, &ignore, nullptr);
      sigaction(SIGUSR1, &caught, nullptr);
      sigset_t blocked;
      sigemptyset(&blocked);
      sigaddset(&blocked, SIGWINCH);
      pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
      const char* copy[] = {"cp", "--", "/data/src", "/data/dst", nullptr};
      if (device_run(copy, (1u << 2) | (1u << 3)) != 0) _exit(11);
      const char* three[] = {"sh", "-c", "exit 3", nullptr};
      if (device_run(three, 0) != 3) _exit(12);
      const char* killed[] = {"sh", "-c", "kill -KILL $$", nullptr};
      if (device_run(killed, 0) != 128 + SIGKILL) _exit(13);
      const char* status[] = {"cp", "--", "/proc/self/status", "/data/status", nullptr};
      if (device_run(status, 1u << 3) != 0) _exit(14);
      _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "10 filter, 11 copy, 12 exit status, 13 killed, 14 status copy";
    EXPECT_EQ(sb.read("/data/dst"), "payload");
    const std::string status = sb.read("/data/status");
    auto mask_of = [&status](const std::string& field) -> unsigned long long {
      const size_t at = status.find(field + ":\t");
      if (at == std::string::npos) return 0;
      return std::strtoull(status.c_str() + at + field.size() + 2, nullptr, 16);
    };
    const auto bit = [](int sig) { return 1ull << (sig - 1); };
    EXPECT_NE(mask_of("SigBlk") & bit(SIGWINCH), 0u) << status;
    EXPECT_NE(mask_of("SigIgn") & bit(SIGUSR2), 0u) << status;
    EXPECT_EQ(mask_of("SigCgt") & bit(SIGUSR1), 0u) << status;
  }
}
#endif

TEST_F(DeviceTest, KernelCallsAreRecordedAndModesAboveTwoRefused) {
  EXPECT_EQ(fota_kernel_call(1), 0);
  EXPECT_EQ(fota_kernel_call(0), 0);
  EXPECT_EQ(fota_kernel_call(2), 0);
  EXPECT_EQ(fota_kernel_call(3), -1);
  EXPECT_EQ(sb.kernel_calls(), (std::vector<std::string>{"1", "0", "2"}));
}

// The kernel's rules for writes to an MTD character device: whole 512-byte
// sub-pages, the end of the partition, bits that can only be cleared.
TEST_F(DeviceTest, SimulatedNandWritesWholeSubpagesInsideThePartition) {
  sb.write("/dev/mtd3", std::string(0x40000, '\xFF'));
  const int fd = device_open("/dev/mtd3", O_RDWR);
  ASSERT_GE(fd, 0);
  uint32_t size = 0, erasesize = 0, writesize = 0;
  ASSERT_EQ(device_mtd_info(fd, &size, &erasesize, &writesize), 0);
  EXPECT_EQ(size, 0x40000u);
  EXPECT_EQ(erasesize, 0x20000u);
  EXPECT_EQ(writesize, 2048u);

  const std::string page(512, '\x5A');
  const struct {
    const char* what;
    off_t at;
    size_t len;
    ssize_t rc;
    int err;
  } writes[] = {
      {"one byte", 0, 1, -1, EINVAL},
      {"five bytes", 0, 5, -1, EINVAL},
      {"a start inside a sub-page", 0x100, 512, -1, EINVAL},
      {"an end inside a sub-page", 0, 700, -1, EINVAL},
      {"one sub-page", 0x200, 512, 512, 0},
      {"across the end: cut short", 0x40000 - 512, 1024, 512, 0},
      {"at the end", 0x40000, 512, -1, ENOSPC},
  };
  std::string src = page + page;
  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    ASSERT_EQ(lseek(fd, w.at, SEEK_SET), w.at);
    errno = 0;
    EXPECT_EQ(device_write(fd, src.data(), w.len), w.rc);
    if (w.rc < 0) {
      EXPECT_EQ(errno, w.err);
    }
  }
  device_close(fd);
  std::string want(0x40000, '\xFF');
  want.replace(0x200, 512, page);
  want.replace(0x40000 - 512, 512, page);
  EXPECT_TRUE(sb.read("/dev/mtd3") == want);
  EXPECT_FALSE(nand_range_corrupt(sb.host("/dev/mtd3"), 0, 0x40000));
}

// Programming a page that holds other data gives the AND of both with a broken
// ECC, as on the real chip: reads come back wrong and stay wrong, across
// processes, until the block is erased. Same data again, or 0xFF, is harmless.
TEST_F(DeviceTest, ReprogrammedPagesReadBackCorruptedUntilErased) {
  const std::string dev = sb.host("/dev/mtd3");
  const std::string a(512, '\x0F');
  const std::string b(512, '\x3C');
  const std::string ff(512, '\xFF');
  auto program = [&](off_t at, const std::string& data) {
    const int fd = device_open("/dev/mtd3", O_RDWR);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(lseek(fd, at, SEEK_SET), at);
    errno = 0;
    const ssize_t rc = device_write(fd, data.data(), data.size());
    device_close(fd);
    return rc;
  };
  sb.write("/dev/mtd3", std::string(0x40000, '\xFF'));
  ASSERT_EQ(program(0, a), 512);
  EXPECT_EQ(program(0, a), 512);   // the same data twice
  EXPECT_EQ(program(0, ff), 512);  // nothing to program
  EXPECT_EQ(sb.read("/dev/mtd3").substr(0, 512), a);
  EXPECT_FALSE(nand_range_corrupt(dev, 0, 0x40000));

  ASSERT_EQ(program(0, b), 512);  // other data over a programmed page
  const std::string got = sb.read("/dev/mtd3").substr(0, 512);
  EXPECT_NE(got, std::string(512, '\x0C')) << "the AND of both would pass a check";
  EXPECT_NE(got, b);
  EXPECT_TRUE(nand_range_corrupt(dev, 0, 512));
  EXPECT_FALSE(nand_range_corrupt(dev, 512, 0x40000 - 512));
  EXPECT_EQ(program(0, b), 512);  // the same data again does not mend it
  EXPECT_TRUE(nand_range_corrupt(dev, 0, 512));

  const int fd = device_open("/dev/mtd3", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(device_mtd_erase(fd, 0, 0x20000), 0);
  device_close(fd);
  EXPECT_FALSE(nand_range_corrupt(dev, 0, 0x40000));
  ASSERT_EQ(program(0, b), 512);
  EXPECT_EQ(sb.read("/dev/mtd3").substr(0, 512), b);

  // Made a hard error, in the process or for one device in any process, the
  // same mistake stores nothing.
  for (bool in_process : {true, false}) {
    SCOPED_TRACE(in_process);
    if (in_process) {
      nand_model_fail_on_reprogram(true);
    } else {
      sb.write("/dev/mtd3.faults", "reprogram-fails\n");
    }
    EXPECT_EQ(program(0, a), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(program(0, b), 512);
    EXPECT_EQ(program(512, a), 512);  // erased: fine
    EXPECT_EQ(sb.read("/dev/mtd3").substr(0, 512), b);
    EXPECT_FALSE(nand_range_corrupt(dev, 0, 0x40000));
    nand_model_fail_on_reprogram(false);
    sb.write("/dev/mtd3.faults", "");
    sb.write("/dev/mtd3", std::string(0x40000, '\xFF'));
    ASSERT_EQ(program(0, b), 512);
  }
}

// Bad and worn blocks are declared beside the device, so that a separately
// started agent meets them too; the marks the agent sets stay on the device.
TEST_F(DeviceTest, BadAndWornBlocksFailAsDeclared) {
  sb.write("/dev/mtd4", std::string(6 * 0x20000, '\x00'));
  sb.write("/dev/mtd4.faults", "# factory bad block\nbad 1\nerase-fails 2 1\nwrite-fails 3 1\n");
  const std::string dev = sb.host("/dev/mtd4");
  int fd = device_open("/dev/mtd4", O_RDWR);
  ASSERT_GE(fd, 0);
  const int expect_bad[] = {0, 1, 0, 0, 0, 0};
  for (uint32_t b = 0; b < 6; ++b) EXPECT_EQ(device_mtd_block_is_bad(fd, b * 0x20000 + 100), expect_bad[b]) << b;
  EXPECT_EQ(device_mtd_block_is_bad(fd, 6 * 0x20000), -1);
  EXPECT_EQ(errno, EINVAL);

  // An erase stops at the bad block: the blocks before it are erased.
  errno = 0;
  EXPECT_EQ(device_mtd_erase(fd, 0, 3 * 0x20000), -1);
  EXPECT_EQ(errno, EIO);
  std::string flash = sb.read("/dev/mtd4");
  EXPECT_TRUE(flash.substr(0, 0x20000) == std::string(0x20000, '\xFF'));
  EXPECT_TRUE(flash.substr(0x20000, 2 * 0x20000) == std::string(2 * 0x20000, '\0'));

  // Block 2 erases once, then no more, also from another process's point of
  // view (the use count is on the device).
  EXPECT_EQ(device_mtd_erase(fd, 2 * 0x20000, 0x20000), 0);
  device_close(fd);
  fd = device_open("/dev/mtd4", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(device_mtd_erase(fd, 2 * 0x20000, 0x20000), -1);
  EXPECT_EQ(errno, EIO);

  // Block 3 takes one write, then fails; a bad block takes none.
  ASSERT_EQ(device_mtd_erase(fd, 3 * 0x20000, 0x20000), 0);
  const std::string page(2048, '\x11');
  ASSERT_EQ(lseek(fd, 3 * 0x20000, SEEK_SET), 3 * 0x20000);
  EXPECT_EQ(device_write(fd, page.data(), page.size()), 2048);
  EXPECT_EQ(device_write(fd, page.data(), page.size()), -1);
  EXPECT_EQ(errno, EIO);
  ASSERT_EQ(lseek(fd, 0x20000, SEEK_SET), 0x20000);
  EXPECT_EQ(device_write(fd, page.data(), page.size()), -1);
  EXPECT_EQ(errno, EIO);

  // MEMSETBADBLOCK marks a block for good.
  EXPECT_FALSE(nand_block_bad(dev, 4));
  EXPECT_EQ(device_mtd_mark_bad(fd, 4 * 0x20000), 0);
  device_close(fd);
  EXPECT_TRUE(nand_block_bad(dev, 4));
  EXPECT_TRUE(nand_block_bad(dev, 1));
  fd = device_open("/dev/mtd4", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(device_mtd_block_is_bad(fd, 4 * 0x20000), 1);
  EXPECT_EQ(device_mtd_erase(fd, 4 * 0x20000, 0x20000), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(device_mtd_erase(fd, 5 * 0x20000, 0x20000), 0);
  device_close(fd);
}

TEST_F(DeviceTest, MtdRequestsNeedAnMtdDeviceInsideItsBounds) {
  // A plain file is no MTD device, whatever it holds.
  sb.write("/cache/image", std::string(0x40000, '\x0F'));
  int fd = device_open("/cache/image", O_RDWR);
  ASSERT_GE(fd, 0);
  uint32_t size = 0;
  EXPECT_EQ(device_mtd_info(fd, &size, nullptr), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(device_mtd_erase(fd, 0, 0x20000), -1);
  EXPECT_EQ(errno, ENOTTY);
  device_close(fd);
  EXPECT_EQ(sb.read("/cache/image"), std::string(0x40000, '\x0F'));

  // An erase that starts at the end lies outside, even with no length.
  sb.write("/dev/mtd5", std::string(0x40000, '\x0F'));
  fd = device_open("/dev/mtd5", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(device_mtd_erase(fd, 0x40000, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  device_close(fd);
}

TEST_F(DeviceTest, InjectedEraseFailureHitsOneRequestOnly) {
  sb.write("/dev/mtd5", std::string(0x60000, '\x0F'));
  const int fd = device_open("/dev/mtd5", O_RDWR);
  ASSERT_GE(fd, 0);
  nand_model_fail_erase_at(2);
  // A refused request is not one that could fail on the flash.
  EXPECT_EQ(device_mtd_erase(fd, 0x1000, 0x20000), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(device_mtd_erase(fd, 0, 0x20000), 0);
  EXPECT_EQ(device_mtd_erase(fd, 0x20000, 0x20000), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(device_mtd_erase(fd, 0x40000, 0x20000), 0);
  device_close(fd);
  const std::string flash = sb.read("/dev/mtd5");
  EXPECT_EQ(flash.substr(0, 0x20000), std::string(0x20000, '\xFF'));
  EXPECT_EQ(flash.substr(0x20000, 0x20000), std::string(0x20000, '\x0F'));
  EXPECT_EQ(flash.substr(0x40000), std::string(0x20000, '\xFF'));
}

// Partitions near 4 GiB, as sparse files: every bound is checked in 64 bits,
// so nothing wraps where size_t, long and the geometry words are 32 bits wide.
TEST_F(DeviceTest, SimulatedNandBoundsHoldNearFourGibibytes) {
  const off_t size = 0xFFFE0000;  // the largest whole-block size that fits 32 bits
  sb.write("/dev/mtd5", "");
  ASSERT_EQ(::truncate(sb.host("/dev/mtd5").c_str(), size), 0);
  const int fd = device_open("/dev/mtd5", O_RDWR);
  ASSERT_GE(fd, 0);
  uint32_t got = 0;
  ASSERT_EQ(device_mtd_info(fd, &got, nullptr), 0);
  EXPECT_EQ(got, 0xFFFE0000u);

  const struct {
    uint32_t start, length;
    int rc;
  } erases[] = {
      {0xFFFC0000u, 0x20000u, 0},      // the last block
      {0xFFFE0000u, 0x20000u, -1},     // ends at 2^32, which is 0 in 32 bits
      {0x20000u, 0xFFFE0000u, -1},     // the same end from the other side
      {0xFFFE0000u, 0xFFFE0000u, -1},  // the sum wraps to below the start
  };
  for (const auto& e : erases) {
    SCOPED_TRACE(e.start);
    errno = 0;
    EXPECT_EQ(device_mtd_erase(fd, e.start, e.length), e.rc);
    if (e.rc != 0) {
      EXPECT_EQ(errno, EINVAL);
    }
  }

  // A write that starts on the last sub-page stores that sub-page only.
  const std::string two(1024, '\x5A');
  ASSERT_EQ(lseek(fd, size - 512, SEEK_SET), size - 512);
  EXPECT_EQ(device_write(fd, two.data(), two.size()), 512);
  EXPECT_EQ(device_write(fd, two.data(), 512), -1);
  EXPECT_EQ(errno, ENOSPC);
  unsigned char tail[2] = {0, 0};
  ASSERT_EQ(pread(fd, tail, 2, size - 513), 2);
  EXPECT_EQ(tail[0], 0xFF);  // erased above
  EXPECT_EQ(tail[1], 0x5A);
  device_close(fd);
  EXPECT_EQ(sb.size("/dev/mtd5"), size);

  // A device of 4 GiB or more has no 32-bit size: refused, not taken modulo 2^32.
  sb.write("/dev/mtd6", "");
  ASSERT_EQ(::truncate(sb.host("/dev/mtd6").c_str(), 0x100000000LL + 0x20000), 0);
  const int big = device_open("/dev/mtd6", O_RDWR);
  ASSERT_GE(big, 0);
  EXPECT_EQ(device_mtd_info(big, &got, nullptr), -1);
  EXPECT_EQ(device_mtd_erase(big, 0, 0x20000), -1);
  device_close(big);
}

// The kernel's MTD character device has no fsync: whoever asks gets EINVAL, as
// on the device; ordinary files keep theirs.
TEST_F(DeviceTest, FsyncOfAnMtdDeviceFailsAsOnTheKernel) {
  sb.write("/dev/mtd0", std::string(0x20000, '\xFF'));
  sb.write("/cache/file", "data");
  const int mtd = device_open("/dev/mtd0", O_RDWR);
  ASSERT_GE(mtd, 0);
  errno = 0;
  EXPECT_EQ(fsync(mtd), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(fdatasync(mtd), -1);
  EXPECT_EQ(errno, EINVAL);
  FILE* stream = device_fopen("/dev/mtd0", "rb");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(fsync(fileno(stream)), -1);
  std::fclose(stream);

  const int file = device_open("/cache/file", O_RDWR);
  ASSERT_GE(file, 0);
  EXPECT_EQ(fsync(file), 0);
  EXPECT_EQ(fdatasync(file), 0);
  device_close(file);
  // A descriptor number closed behind the seam and reused for an ordinary
  // file is an ordinary file.
  ASSERT_EQ(::close(mtd), 0);
  const int reused = ::open(sb.host("/cache/file").c_str(), O_RDWR);
  ASSERT_EQ(reused, mtd);
  EXPECT_EQ(fsync(reused), 0);
  ::close(reused);
}

TEST_F(DeviceTest, OrdinaryFilesAreWrittenAsGiven) {
  sb.write("/cache/file", std::string(4, '\x0F'));
  const int fd = device_open("/cache/file", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(device_write(fd, "\xF0", 1), 1);
  device_close(fd);
  EXPECT_EQ(sb.read("/cache/file"), std::string("\xF0\x0F\x0F\x0F", 4));
}

}  // namespace
