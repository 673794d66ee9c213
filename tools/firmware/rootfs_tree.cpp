#include "rootfs_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const std::vector<std::string> rootfs_reserved_names = {"cache", "dev",      "etc_ro", "mnt",
                                                        "proc",  "recovery", "sim",    "sys"};

bool is_rootfs_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::find(rootfs_reserved_names.begin(), rootfs_reserved_names.end(), name) == rootfs_reserved_names.end();
}

namespace {

constexpr uint64_t kBlock = 512;
// The two zero blocks that end the archive.
constexpr uint64_t kEndBlocks = 2 * kBlock;
// The ustar header's fields: name 100 bytes, with a prefix of 155 before it
// (joined by a "/"), link target 100, size 11 octal digits.
constexpr size_t kNameField = 100;
constexpr size_t kPrefixField = 155;
constexpr size_t kLinkField = 100;
constexpr uint64_t kOctalSizeLimit = uint64_t{1} << 33;

uint64_t blocks_of(uint64_t bytes) { return (bytes + kBlock - 1) / kBlock; }

std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

bool has_high_byte(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// One "LEN KEY=VALUE\n" record of a pax header, LEN counting its own digits.
uint64_t pax_record_size(size_t key, uint64_t value) {
  const uint64_t rest = key + value + 3;  // " ", "=", "\n"
  uint64_t total = rest + 1;
  for (;;) {
    uint64_t digits = 1;
    for (uint64_t v = total; v >= 10; v /= 10) ++digits;
    if (rest + digits == total) return total;
    total = rest + digits;
  }
}

// Whether an ASCII name fits the ustar header as it is or split at a "/" into
// a prefix and a name; a name that does not goes into the pax header.
bool fits_ustar_name(const std::string& name) {
  if (name.size() <= kNameField) return true;
  // The split that leaves the shortest prefix: the first "/" from which on at
  // most 100 bytes follow it (a "/" in the last 101 bytes; the entries' paths
  // never start with one, so the prefix is never empty).
  const size_t slash = name.find('/', name.size() - kNameField - 1);
  return slash != std::string::npos && slash + 1 != name.size() && slash <= kPrefixField;
}

// The archive bytes of one entry: its pax header (an "x" header block and its
// records in whole blocks) when the ustar header cannot hold it, its ustar
// header block, and a regular file's data in whole blocks. |name| is the
// entry's path, a directory's with a "/" after it.
uint64_t entry_size(const std::string& name, const std::string* link_target, uint64_t data_size) {
  const bool binary = has_high_byte(name) || (link_target != nullptr && has_high_byte(*link_target));
  uint64_t pax = 0;
  if (has_high_byte(name) || !fits_ustar_name(name)) pax += pax_record_size(4, name.size());  // path=
  if (link_target != nullptr && (has_high_byte(*link_target) || link_target->size() > kLinkField)) {
    pax += pax_record_size(8, link_target->size());  // linkpath=
  }
  if (data_size >= kOctalSizeLimit) pax += pax_record_size(4, std::to_string(data_size).size());  // size=
  // The names are bytes, never translated: an entry that is not plain ASCII
  // says so.
  if (binary) pax += pax_record_size(10, 6);  // hdrcharset=BINARY
  uint64_t size = kBlock + blocks_of(data_size) * kBlock;
  if (pax > 0) size += kBlock + blocks_of(pax) * kBlock;
  return size;
}

}  // namespace

bool rootfs_is_empty_dir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return false;
  bool empty = true;
  while (const dirent* de = ::readdir(d)) {
    if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0) empty = false;
  }
  ::closedir(d);
  return empty;
}

bool rootfs_dir_names(const std::string& path, std::vector<std::string>* names, std::string* error) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    *error = sys_error(path);
    return false;
  }
  while (const dirent* de = ::readdir(d)) {
    const std::string n = de->d_name;
    if (n != "." && n != "..") names->push_back(n);
  }
  ::closedir(d);
  return true;
}

namespace {

// Adds the entry |rel| (already lstat'ed into |st|) and, for a directory,
// everything below it.
bool count_entry(const std::string& top, const std::string& rel, const struct stat& st, uint64_t* size,
                 std::string* error);

bool count_path(const std::string& top, const std::string& rel, uint64_t* size, std::string* error) {
  const std::string path = top + "/" + rel;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    *error = sys_error(path);
    return false;
  }
  return count_entry(top, rel, st, size, error);
}

bool count_entry(const std::string& top, const std::string& rel, const struct stat& st, uint64_t* size,
                 std::string* error) {
  const std::string path = top + "/" + rel;
  if (S_ISDIR(st.st_mode)) {
    *size += entry_size(rel + "/", nullptr, 0);
    std::vector<std::string> names;
    if (!rootfs_dir_names(path, &names, error)) return false;
    for (const std::string& n : names) {
      if (!count_path(top, rel + "/" + n, size, error)) return false;
    }
    return true;
  }
  if (S_ISREG(st.st_mode)) {
    // The archive holds what a read gives, which needs read access.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat now;
    if (fd < 0 || ::fstat(fd, &now) != 0) {
      *error = sys_error(path);
      if (fd >= 0) ::close(fd);
      return false;
    }
    ::close(fd);
    *size += entry_size(rel, nullptr, static_cast<uint64_t>(now.st_size));
    return true;
  }
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) {
      *error = sys_error(path);
      return false;
    }
    const std::string t(target, static_cast<size_t>(n));
    *size += entry_size(rel, &t, 0);
    return true;
  }
  *error = path + ": not a regular file, directory or symbolic link";
  return false;
}

}  // namespace

bool rootfs_tree_archive_size(const std::string& dir, uint64_t* size, std::string* error) {
  uint64_t total = kEndBlocks;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr && errno != ENOENT) {
    *error = sys_error(dir);
    return false;
  }
  std::vector<std::string> tops;
  while (d != nullptr) {
    const dirent* de = ::readdir(d);
    if (de == nullptr) break;
    const std::string n = de->d_name;
    if (n == "." || n == "..") continue;
    if (!is_rootfs_name(n)) {
      // A real root tree has empty mount points where the device mounts its
      // own file systems; they are part of the tree, anything in them is not.
      struct stat st;
      if (::lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && rootfs_is_empty_dir(dir + "/" + n)) {
        total += entry_size(n + "/", nullptr, 0);
        continue;
      }
      ::closedir(d);
      *error = dir + "/" + n + ": the device keeps /" + n +
               " outside the root file system (only an empty mount-point directory may stand there)";
      return false;
    }
    tops.push_back(n);
  }
  if (d != nullptr) ::closedir(d);
  for (const std::string& n : tops) {
    if (!count_path(dir, n, &total, error)) return false;
  }
  *size = total;
  return true;
}
