#include "device_posix.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <csignal>
#include <atomic>
#include <cstdint>
#include <map>
#include <sched.h>
#include <sys/mman.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The file that a PATH search finds for |name|, or "" when none is there.
// A file-level run starts cp and chmod for every record; posix_spawnp would
// try every directory of PATH before the one that holds the utility on each
// start, with the parent suspended meanwhile. So a name is looked up once per
// PATH value and the file is started by its path from then on. A file found
// earlier is started without a check of its own (|*cached| tells so): when it
// has gone meanwhile, its start fails and the caller forgets it and searches
// again.
std::map<std::string, std::string>& found_on_path() {
  static std::map<std::string, std::string> found;
  return found;
}

std::string path_key(const char* path, const char* name) { return std::string(path) + '\n' + name; }

std::string find_on_path(const char* name, bool* cached) {
  *cached = false;
  const char* path = std::getenv("PATH");
  if (path == nullptr || std::strchr(name, '/') != nullptr) return "";
  std::map<std::string, std::string>& found = found_on_path();
  const std::string key = path_key(path, name);
  const auto it = found.find(key);
  if (it != found.end()) {
    *cached = true;
    return it->second;
  }
  for (const char* dir = path;; ++dir) {
    const char* end = std::strchr(dir, ':');
    const std::string d(dir, end != nullptr ? static_cast<size_t>(end - dir) : std::strlen(dir));
    const std::string candidate = (d.empty() ? std::string(".") : d) + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      found[key] = candidate;
      return candidate;
    }
    if (end == nullptr) return "";
    dir = end;
  }
}

// What the child of a start needs: its program, its arguments, the mask to
// exec with, and where it leaves the error of a failed exec. Kept by the parent
// until the child has exited.
struct child_start {
  const char* file;
  char* const* argv;
  const sigset_t* mask;
  int first_rt;         // SIGRTMIN: the C library keeps the signals below it for itself
  bool handlers_reset;  // the kernel has reset the caught signals already
  volatile int exec_errno;
};

// The child of a start, on the parent's memory until it execs: it may only
// make system calls. A handler of the parent must never run here (it would run
// on the parent's data), so every caught signal goes back to its default
// before the mask that the parent blocked is lifted; ignored signals stay
// ignored across the exec, as they would after fork. No call here sets errno
// short of a failed exec (the C library's own signals are skipped, which it
// refuses with EINVAL and only ever sends to its threads): errno is the
// parent's, which may be waiting meanwhile. The exec's error, if any, is left
// in |exec_errno|.
int exec_child(void* arg) {
  child_start* c = static_cast<child_start*>(arg);
  for (int sig = 1; !c->handlers_reset && sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP || (sig >= 32 && sig < c->first_rt)) continue;
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) != 0) continue;
    if (sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN) continue;
    sa.sa_handler = SIG_DFL;
    sa.sa_flags = 0;
    sigemptyset(&sa.sa_mask);
    (void)sigaction(sig, &sa, nullptr);
  }
  (void)pthread_sigmask(SIG_SETMASK, c->mask, nullptr);
  execve(c->file, c->argv, environ);
  c->exec_errno = errno != 0 ? errno : ENOEXEC;
  _exit(127);
}

#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__) || defined(__arm__) || defined(__aarch64__))
#define LUM_CLONE_START 1
// The child of a clone start runs on a stack of its own, mapped once with a
// guard page below it, and only one start at a time uses it (another thread's
// start meanwhile takes vfork).
constexpr size_t kChildStack = 64 * 1024;
std::atomic<bool> g_child_stack_busy{false};
std::atomic<bool> g_clone_refused{false};

unsigned char* child_stack() {
  static unsigned char* const stack = [] {
    const long page = sysconf(_SC_PAGESIZE);
    const size_t guard = page > 0 ? static_cast<size_t>(page) : 4096;
    void* m = mmap(nullptr, kChildStack + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1,
                   0);
    if (m == MAP_FAILED) return static_cast<unsigned char*>(nullptr);
    (void)mprotect(m, guard, PROT_NONE);
    return static_cast<unsigned char*>(m) + guard + kChildStack;  // the top: the stack grows down
  }();
  return stack;
}
#endif

#if defined(LUM_CLONE_START) && defined(__x86_64__)
#define LUM_CLONE3_START 1
// clone3 can reset every caught signal to its default in the child itself
// (CLONE_CLEAR_SIGHAND, Linux 5.5; ignored ones stay ignored), where the child
// would otherwise ask for each of the 64 signals' actions, one call each, before
// its exec: a tenth of a millisecond per file-level record on a machine where
// a call costs 0.7 us. The C library has no wrapper for it that runs a
// function on a new stack, so this one does: the kernel starts the child on
// |stack| at the instruction after the call, which calls |fn|(|arg|) and ends
// the child with its result. The parent gets the child's pid or -errno.
struct clone3_args {  // the kernel's struct clone_args, its first version
  uint64_t flags;
  uint64_t pidfd;
  uint64_t child_tid;
  uint64_t parent_tid;
  uint64_t exit_signal;
  uint64_t stack;
  uint64_t stack_size;
  uint64_t tls;
};
constexpr uint64_t kCloneClearSighand = 0x100000000ULL;
constexpr long kSysClone3 = 435;

extern "C" long lum_clone3_run(clone3_args* args, size_t size, int (*fn)(void*), void* arg);
asm(R"(
  .text
  .p2align 4
  .type lum_clone3_run, @function
lum_clone3_run:
  .cfi_startproc
  movq %rcx, %r8
  movq %rdx, %r9
  movl $435, %eax
  syscall
  testq %rax, %rax
  jz 1f
  ret
1:
  .cfi_undefined rip
  xorl %ebp, %ebp
  andq $-16, %rsp
  movq %r8, %rdi
  call *%r9
  movl %eax, %edi
  movl $60, %eax
  syscall
  hlt
  .cfi_endproc
  .size lum_clone3_run, .-lum_clone3_run
)");
static_assert(kSysClone3 == 435, "the number in the wrapper above");

std::atomic<bool> g_clone3_refused{false};

// The child by clone3 on |stack_top| (kChildStack below it), or -1 with errno.
pid_t start_by_clone3(child_start* c, unsigned char* stack_top) {
  clone3_args a;
  std::memset(&a, 0, sizeof a);
  a.flags = CLONE_VM | kCloneClearSighand;
  a.exit_signal = SIGCHLD;
  a.stack = reinterpret_cast<uintptr_t>(stack_top - kChildStack);
  a.stack_size = kChildStack;
  c->handlers_reset = true;
  const long rc = lum_clone3_run(&a, sizeof a, exec_child, c);
  if (rc >= 0) return static_cast<pid_t>(rc);
  c->handlers_reset = false;
  errno = static_cast<int>(-rc);
  return -1;
}
#endif

// The child shares the parent's stack until it execs, so this frame holds
// nothing the child could overwrite for its caller.
__attribute__((noinline)) pid_t start_by_vfork(child_start* c) {
  const pid_t pid = vfork();
  if (pid == 0) exec_child(c);
  return pid;
}

// Starts |c| and waits for it: its wait status into |*status|, or -1 with
// errno set when it could not be started (its exec failed: the child is reaped
// here).
//
// A file-level update starts two utilities per record. A child that shares
// the parent's memory costs no copy of its memory map (fork's page tables,
// then a copy on write of every page the parent touches until the exec).
// vfork also suspends the parent until the exec: two wake-ups of the parent per
// start, each one a wake-up of an idle processor where the scheduler has put
// the child on another. clone with the shared memory but without the
// suspension, on a stack of its own, lets the parent go straight into its wait:
// one wake-up, when the utility exits. The parent makes no call but the wait
// while the child runs, so nothing of the parent's own happens out of order.
// Where clone is refused (qemu-user runs only threads that way) or its stack is
// in use, vfork starts it as before.
int run_child(child_start* c, int* status) {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  // Blocked across the start: nothing reaches the child before its handlers
  // are reset.
  (void)pthread_sigmask(SIG_SETMASK, &all, &old);
  c->mask = &old;
  c->first_rt = SIGRTMIN;
  c->handlers_reset = false;
  c->exec_errno = 0;
  pid_t pid = -1;
  int start_errno = 0;
  bool started = false;
#if defined(LUM_CLONE_START)
  bool expected = false;
  if (!g_clone_refused.load(std::memory_order_relaxed) && g_child_stack_busy.compare_exchange_strong(expected, true)) {
    unsigned char* stack = child_stack();
    if (stack != nullptr) {
#if defined(LUM_CLONE3_START)
      if (!g_clone3_refused.load(std::memory_order_relaxed)) {
        pid = start_by_clone3(c, stack);
        // Refused by an older kernel (ENOSYS, or EINVAL for the flag) or a
        // filter: clone does the rest of the run.
        if (pid < 0 && (errno == ENOSYS || errno == EINVAL || errno == EPERM)) {
          g_clone3_refused.store(true, std::memory_order_relaxed);
        }
      }
      if (pid < 0) pid = clone(exec_child, stack, CLONE_VM | SIGCHLD, c);
#else
      pid = clone(exec_child, stack, CLONE_VM | SIGCHLD, c);
#endif
      start_errno = errno;
      if (pid >= 0) {
        started = true;
      } else if (start_errno == EINVAL || start_errno == ENOSYS || start_errno == EPERM) {
        g_clone_refused.store(true, std::memory_order_relaxed);
      }
    }
    if (!started) g_child_stack_busy.store(false);
  }
#endif
  const bool cloned = started;
  if (!started) {
    pid = start_by_vfork(c);
    start_errno = errno;
  }
  (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    errno = start_errno;
    return -1;
  }
  // Only ECHILD ends the wait without the child: a child sharing the memory
  // may set errno under the parent (its failed exec), so any other failure is
  // asked again.
  int st = 0;
  pid_t w;
  while ((w = waitpid(pid, &st, 0)) != pid) {
    if (w < 0 && errno == ECHILD) break;
  }
#if defined(LUM_CLONE_START)
  if (cloned) g_child_stack_busy.store(false);
#else
  (void)cloned;
#endif
  if (w != pid) {
    errno = ECHILD;
    return -1;
  }
  if (c->exec_errno != 0) {
    errno = c->exec_errno;
    return -1;
  }
  *status = st;
  return 0;
}

}  // namespace

void posix_flush_console() {
  std::fflush(stdout);
  std::fflush(stderr);
}

int posix_spawn_and_wait(char* const argv[]) {
  posix_flush_console();
  pid_t pid = -1;
  int status = 0;
  bool cached = false;
  std::string file = find_on_path(argv[0], &cached);
  if (!file.empty()) {
    child_start c{file.c_str(), argv, nullptr, 0, false, 0};
    int rc = run_child(&c, &status);
    if (rc < 0 && cached && (errno == ENOENT || errno == EACCES || errno == ENOTDIR)) {
      // The file found earlier has gone or changed: search the PATH again.
      found_on_path().erase(path_key(std::getenv("PATH"), argv[0]));
      file = find_on_path(argv[0], &cached);
      if (!file.empty()) {
        c.file = file.c_str();
        rc = run_child(&c, &status);
      }
    }
    if (rc < 0 && !file.empty()) return -1;
  }
  if (file.empty()) {
    // A name with a "/" or one the search does not find: the C library's own
    // search and its errors.
    const int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ);
    if (rc != 0) {
      errno = rc;
      return -1;
    }
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int posix_sync_parent_dir(const std::string& path) {
  std::string dir = path;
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

std::string posix_cloexec_mode(const char* mode) {
  std::string m = mode != nullptr ? mode : "";
  if (m.find('e') == std::string::npos) m += 'e';
  return m;
}

void posix_sleep(unsigned seconds) {
  posix_flush_console();
  unsigned left = seconds;
  while (left > 0) left = ::sleep(left);
}
