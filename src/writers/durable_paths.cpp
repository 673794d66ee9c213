#include "durable_paths.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "device.h"

namespace {

std::string without_trailing_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

void fsync_path(const std::string& path, int flags) {
  const int fd = device_open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return;
  (void)fsync(fd);
  device_close(fd);
}

}  // namespace

// Every directory above |path| up to the root: a new entry anywhere below a
// directory that mkdir -p made is only durable once each parent holds the
// entry of its child.
void durable_paths::chain(std::string path) {
  path = without_trailing_slashes(path);
  for (;;) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return;
    path.erase(slash == 0 ? 1 : slash);
    if (!dirs_.insert(path).second || path == "/") return;
  }
}

void durable_paths::file(const char* path) {
  files_.insert(without_trailing_slashes(path));
  chain(path);
}

void durable_paths::entry(const char* path) { chain(path); }

void durable_paths::dir(const char* path) {
  dirs_.insert(without_trailing_slashes(path));
  chain(path);
}

// Past this many paths one syncfs per file system that holds them is cheaper
// than an fsync each (every fsync is a journal commit or a write-buffer flush
// of its own), and it still leaves the device's other file systems alone.
constexpr size_t kMaxSingleSyncs = 64;

void durable_paths::flush() {
  if (files_.size() + dirs_.size() > kMaxSingleSyncs) {
    std::set<dev_t> done;
    for (const std::string& d : dirs_) {
      struct stat st;
      if (device_stat(d.c_str(), &st) != 0 || !done.insert(st.st_dev).second) continue;
      const int fd = device_open(d.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
      if (fd < 0) continue;
      (void)syncfs(fd);
      device_close(fd);
    }
    files_.clear();
    dirs_.clear();
    return;
  }
  for (const std::string& f : files_) fsync_path(f, O_NOFOLLOW);
  std::vector<std::string> dirs(dirs_.begin(), dirs_.end());
  std::stable_sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  for (const std::string& d : dirs) fsync_path(d, O_DIRECTORY);
  files_.clear();
  dirs_.clear();
}
