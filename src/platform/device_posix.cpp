#include "device_posix.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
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
// PATH value and the file is started by its path from then on, while it is
// still there.
std::string find_on_path(const char* name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || std::strchr(name, '/') != nullptr) return "";
  static std::map<std::string, std::string> found;
  const std::string key = std::string(path) + '\n' + name;
  const auto it = found.find(key);
  if (it != found.end() && ::access(it->second.c_str(), X_OK) == 0) return it->second;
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

}  // namespace

void posix_flush_console() {
  std::fflush(stdout);
  std::fflush(stderr);
}

int posix_spawn_and_wait(char* const argv[]) {
  posix_flush_console();
  pid_t pid = 0;
  const std::string file = find_on_path(argv[0]);
  const int rc = file.empty() ? posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ)
                              : posix_spawn(&pid, file.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) {
    errno = rc;
    return -1;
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

void posix_sleep(unsigned seconds) {
  posix_flush_console();
  unsigned left = seconds;
  while (left > 0) left = ::sleep(left);
}
