#include "device_posix.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <csignal>
#include <map>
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

// The child of start_program, on the parent's memory until it execs: it may
// only make system calls. A handler of the parent must never run here (it
// would run on the parent's stack and data), so every caught signal goes back
// to its default before the mask that the parent blocked is lifted; ignored
// signals stay ignored across the exec, as they would after fork. The exec's
// error, if any, is left in the parent's |exec_errno|.
[[noreturn]] void exec_child(const char* file, char* const argv[], const sigset_t* mask, volatile int* exec_errno) {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    // SIGKILL and SIGSTOP cannot be caught; the C library refuses its own
    // signals, which are only ever sent to its threads, never to this child.
    if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &sa) != 0) continue;
    if (sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN) continue;
    sa.sa_handler = SIG_DFL;
    sa.sa_flags = 0;
    sigemptyset(&sa.sa_mask);
    (void)sigaction(sig, &sa, nullptr);
  }
  (void)pthread_sigmask(SIG_SETMASK, mask, nullptr);
  execve(file, argv, environ);
  *exec_errno = errno;
  _exit(127);
}

// Starts the program file |file| with |argv| and the process's environment.
// A file-level update starts two utilities per record: vfork with the few
// steps above costs the parent no copy of its memory map and no stack for the
// child, where posix_spawn maps a stack per start and reads and resets every
// signal's action whether or not it is caught. The child's pid, or -1 with
// errno set when it could not be started (its exec failed: the child is
// reaped here).
pid_t start_program(const char* file, char* const argv[]) {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  // Blocked across the vfork: nothing reaches the child before its handlers
  // are reset.
  (void)pthread_sigmask(SIG_SETMASK, &all, &old);
  volatile int exec_errno = 0;
  const pid_t pid = vfork();
  if (pid == 0) exec_child(file, argv, &old, &exec_errno);
  const int vfork_errno = errno;
  (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    errno = vfork_errno;
    return -1;
  }
  if (exec_errno != 0) {
    const int saved = exec_errno;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = saved;
    return -1;
  }
  return pid;
}

}  // namespace

void posix_flush_console() {
  std::fflush(stdout);
  std::fflush(stderr);
}

int posix_spawn_and_wait(char* const argv[]) {
  posix_flush_console();
  pid_t pid = -1;
  bool cached = false;
  std::string file = find_on_path(argv[0], &cached);
  if (!file.empty()) {
    pid = start_program(file.c_str(), argv);
    if (pid < 0 && cached && (errno == ENOENT || errno == EACCES || errno == ENOTDIR)) {
      // The file found earlier has gone or changed: search the PATH again.
      found_on_path().erase(path_key(std::getenv("PATH"), argv[0]));
      file = find_on_path(argv[0], &cached);
      if (!file.empty()) pid = start_program(file.c_str(), argv);
    }
    if (pid < 0 && !file.empty()) return -1;
  }
  if (file.empty()) {
    // A name with a "/" or one the search does not find: the C library's own
    // search and its errors.
    const int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ);
    if (rc != 0) {
      errno = rc;
      return -1;
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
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
