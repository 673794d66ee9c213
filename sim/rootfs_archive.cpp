#include "rootfs_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device_root.h"

namespace {

struct tree_entry {
  std::string rel;  // path below the tree's top, no leading "/"
  struct stat st;
};

std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

bool collect(const std::string& top, const std::string& rel, std::vector<tree_entry>* out, std::string* error) {
  const std::string path = top + "/" + rel;
  tree_entry e;
  e.rel = rel;
  if (::lstat(path.c_str(), &e.st) != 0) {
    *error = sys_error(path);
    return false;
  }
  out->push_back(e);
  if (!S_ISDIR(e.st.st_mode)) return true;
  std::vector<std::string> names;
  if (!rootfs_dir_names(path, &names, error)) return false;
  for (const std::string& n : names) {
    if (!collect(top, rel + "/" + n, out, error)) return false;
  }
  return true;
}

constexpr size_t kEndBlocks = 1024;

la_ssize_t append_to_string(struct archive*, void* client, const void* buf, size_t len) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buf), len);
  return static_cast<la_ssize_t>(len);
}

// A path from an archive: relative, no empty, "." or ".." components, and a
// top-level name of the root file system.
bool safe_entry_path(const std::string& p) {
  if (p.empty() || p[0] == '/') return false;
  size_t at = 0;
  bool first = true;
  while (at <= p.size()) {
    size_t slash = p.find('/', at);
    if (slash == std::string::npos) slash = p.size();
    const std::string part = p.substr(at, slash - at);
    if (part.empty()) {
      // A trailing slash (directories) is fine, nothing else empty is.
      if (slash != p.size() && slash + 1 != p.size()) return false;
    } else {
      if (part == "." || part == "..") return false;
      if (first && !is_rootfs_name(part)) return false;
      first = false;
    }
    at = slash + 1;
  }
  return !first;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// Where a device root keeps the firmware's mount points while the tree is
// unpacked (the device's own /dev, /proc, /sys stand at those names).
std::string mount_point_file(const std::string& root) { return root + "/sim/rootfs_mount_points"; }

// The mount points kept for a device root: top-level name -> mode.
std::vector<std::pair<std::string, mode_t>> read_mount_points(const std::string& root) {
  std::vector<std::pair<std::string, mode_t>> out;
  std::string text;
  if (!read_file(mount_point_file(root), &text, false)) return out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    out.emplace_back(line.substr(0, blank), static_cast<mode_t>(std::strtoul(line.c_str() + blank + 1, nullptr, 8)));
  }
  return out;
}

bool has_high_byte(const char* text) {
  for (const char* c = text; c != nullptr && *c != '\0'; ++c) {
    if (static_cast<unsigned char>(*c) >= 0x80) return true;
  }
  return false;
}

// Writes one entry as a piece of the archive: its header blocks and its data,
// without the end-of-archive blocks. Names are bytes, never translated: an
// entry whose name or link target is not plain ASCII is written with the pax
// header "hdrcharset=BINARY", which keeps its bytes as they are. That is a
// writer option, so each entry gets a writer of its own, and the ASCII
// entries stay exactly as they were without it.
bool write_entry(struct archive_entry* ae, const std::string& data, std::string* out, std::string* error) {
  const bool binary = has_high_byte(archive_entry_pathname(ae)) || has_high_byte(archive_entry_symlink(ae));
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_none(a);
  archive_write_set_bytes_per_block(a, 512);
  archive_write_set_bytes_in_last_block(a, 1);
  if (binary) archive_write_set_format_option(a, "pax", "hdrcharset", "BINARY");
  std::string piece;
  bool ok = archive_write_open(a, &piece, nullptr, append_to_string, nullptr) == ARCHIVE_OK &&
            archive_write_header(a, ae) == ARCHIVE_OK &&
            (data.empty() || archive_write_data(a, data.data(), data.size()) == static_cast<la_ssize_t>(data.size()));
  if (!ok) *error = std::string("tar: ") + (archive_error_string(a) != nullptr ? archive_error_string(a) : "cannot write");
  if (archive_write_close(a) != ARCHIVE_OK && ok) {
    *error = std::string("tar: ") + archive_error_string(a);
    ok = false;
  }
  archive_write_free(a);
  // The writer ends every archive with two zero blocks; the whole archive
  // gets them once, after its last entry.
  if (ok && (piece.size() < kEndBlocks || piece.compare(piece.size() - kEndBlocks, kEndBlocks,
                                                        std::string(kEndBlocks, '\0')) != 0)) {
    *error = "tar: an entry did not end as expected";
    ok = false;
  }
  if (ok) out->append(piece, 0, piece.size() - kEndBlocks);
  return ok;
}

}  // namespace

bool pack_tree(const std::string& dir, bool device_root, std::string* archive, std::string* error) {
  std::vector<tree_entry> entries;
  std::vector<std::string> tops;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr && (errno != ENOENT || device_root)) {
    *error = sys_error(dir);
    return false;
  }
  while (d != nullptr) {
    const dirent* de = ::readdir(d);
    if (de == nullptr) break;
    const std::string n = de->d_name;
    if (n == "." || n == "..") continue;
    if (device_root && !is_rootfs_name(n)) continue;
    if (!device_root && !is_rootfs_name(n)) {
      // A real root tree has empty mount points where the device mounts its
      // own file systems; they are part of the tree, anything in them is not.
      struct stat st;
      if (::lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && rootfs_is_empty_dir(dir + "/" + n)) {
        tree_entry e;
        e.rel = n;
        e.st = st;
        entries.push_back(e);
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
  if (device_root) {
    for (const auto& [name, mode] : read_mount_points(dir)) {
      tree_entry e;
      std::memset(&e.st, 0, sizeof e.st);
      e.rel = name;
      e.st.st_mode = S_IFDIR | mode;
      entries.push_back(e);
    }
  }
  for (const std::string& n : tops) {
    if (!collect(dir, n, &entries, error)) return false;
  }
  std::sort(entries.begin(), entries.end(), [](const tree_entry& a, const tree_entry& b) { return a.rel < b.rel; });

  archive->clear();
  bool ok = true;
  std::string data;
  for (const tree_entry& e : entries) {
    const std::string path = dir + "/" + e.rel;
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.rel.c_str());
    archive_entry_set_perm(ae, e.st.st_mode & 07777);
    archive_entry_set_uid(ae, 0);
    archive_entry_set_gid(ae, 0);
    archive_entry_set_mtime(ae, 0, 0);
    data.clear();
    if (S_ISDIR(e.st.st_mode)) {
      archive_entry_set_filetype(ae, AE_IFDIR);
      archive_entry_set_size(ae, 0);
    } else if (S_ISREG(e.st.st_mode)) {
      if (!read_file(path, &data, false)) {
        *error = sys_error(path);
        ok = false;
      }
      archive_entry_set_filetype(ae, AE_IFREG);
      archive_entry_set_size(ae, static_cast<la_int64_t>(data.size()));
    } else if (S_ISLNK(e.st.st_mode)) {
      // Kept as stored, absolute or relative: the tree is a device's, whose
      // "/" is the device root; the archive never follows a link.
      char target[4096];
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
      if (n < 0) {
        *error = sys_error(path);
        ok = false;
      } else {
        target[n] = '\0';
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, target);
        archive_entry_set_size(ae, 0);
      }
    } else {
      *error = path + ": not a regular file, directory or symbolic link";
      ok = false;
    }
    if (ok) ok = write_entry(ae, data, archive, error);
    archive_entry_free(ae);
    if (!ok) break;
  }
  if (ok) archive->append(kEndBlocks, '\0');
  return ok;
}

bool unpack_tree(const std::string& image, const std::string& dir, std::string* error) {
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, image.data(), image.size()) != ARCHIVE_OK) {
    *error = std::string("tar: ") + archive_error_string(a);
    archive_read_free(a);
    return false;
  }
  struct dir_mode {
    std::string path;
    mode_t mode;
  };
  std::vector<dir_mode> dirs;
  std::vector<std::pair<std::string, mode_t>> mount_points;
  bool ok = true;
  struct archive_entry* ae = nullptr;
  int rc = ARCHIVE_OK;
  std::string data;
  while ((rc = archive_read_next_header(a, &ae)) == ARCHIVE_OK) {
    const char* name = archive_entry_pathname(ae);
    std::string rel = name != nullptr ? name : "";
    std::string top = rel;
    while (!top.empty() && top.back() == '/') top.pop_back();
    if (top.find('/') == std::string::npos && !top.empty() && top != "." && top != ".." && !is_rootfs_name(top) &&
        archive_entry_filetype(ae) == AE_IFDIR) {
      // A mount point of the firmware: the device keeps its own file system
      // there, so only its mode is kept, for packing the tree again.
      mount_points.emplace_back(top, archive_entry_perm(ae) & 07777);
      continue;
    }
    if (!safe_entry_path(rel)) {
      *error = "tar: entry " + rel + " does not name a file of the root file system";
      ok = false;
      break;
    }
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    const std::string path = dir + "/" + rel;
    // An archive need not list the directories above an entry. Every one of
    // them must be a directory, not a link: the tree's links are the
    // device's, and the host must never follow one while unpacking.
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      const std::string parent = dir + "/" + rel.substr(0, slash);
      struct stat st;
      if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = sys_error(parent);
        ok = false;
        break;
      }
      if (::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = "tar: entry " + rel + " lies below " + rel.substr(0, slash) + ", which is not a directory";
        ok = false;
        break;
      }
    }
    if (!ok) break;
    const mode_t perm = archive_entry_perm(ae) & 07777;
    const mode_t type = archive_entry_filetype(ae);
    if (type == AE_IFDIR) {
      // Written with full access first; the mode follows once everything
      // below it is in place.
      struct stat st;
      if ((::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) || ::lstat(path.c_str(), &st) != 0 ||
          !S_ISDIR(st.st_mode)) {
        *error = path + ": cannot make the directory";
        ok = false;
        break;
      }
      dirs.push_back({path, perm});
    } else if (type == AE_IFREG) {
      const la_int64_t size = archive_entry_size(ae);
      if (size < 0 || size > (1LL << 31)) {
        *error = "tar: entry " + rel + " has an impossible size";
        ok = false;
        break;
      }
      data.assign(static_cast<size_t>(size), '\0');
      size_t have = 0;
      while (have < data.size()) {
        const la_ssize_t n = archive_read_data(a, &data[have], data.size() - have);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
      }
      if (have != data.size()) {
        *error = "tar: entry " + rel + " is cut short";
        ok = false;
        break;
      }
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) {
        *error = sys_error(path);
        ok = false;
        break;
      }
      size_t done = 0;
      while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      const bool written = done == data.size() && ::fchmod(fd, perm) == 0;
      ::close(fd);
      if (!written) {
        *error = sys_error(path);
        ok = false;
        break;
      }
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(ae);
      if (target == nullptr || target[0] == '\0' || ::symlink(target, path.c_str()) != 0) {
        *error = path + ": cannot make the symbolic link";
        ok = false;
        break;
      }
    } else {
      *error = "tar: entry " + rel + " is of a kind the root file system does not keep";
      ok = false;
      break;
    }
  }
  if (ok && rc != ARCHIVE_EOF) {
    *error = std::string("tar: ") + (archive_error_string(a) != nullptr ? archive_error_string(a) : "unreadable");
    ok = false;
  }
  archive_read_free(a);
  if (ok) {
    if (mount_points.empty()) {
      (void)::unlink(mount_point_file(dir).c_str());
    } else {
      std::string text;
      char mode[16];
      for (const auto& [n, m] : mount_points) {
        std::snprintf(mode, sizeof mode, " %o\n", static_cast<unsigned>(m));
        text += n + mode;
      }
      if (!make_dirs(dir + "/sim", 0755, error) || !write_file(mount_point_file(dir), text, 0644, error)) ok = false;
    }
  }
  // Children before parents, so that a directory without write permission is
  // closed only after its contents are written.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (::chmod(it->path.c_str(), it->mode) != 0 && ok) {
      *error = sys_error(it->path);
      ok = false;
    }
  }
  return ok;
}

bool live_tree_is(const std::string& root, const std::string& image, uint32_t partition_size) {
  std::string archive;
  std::string error;
  if (!pack_tree(root, true, &archive, &error) || !partition_image_is(image, archive, partition_size)) {
    return false;
  }
  std::vector<tree_entry> entries;
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return false;
  std::vector<std::string> tops;
  while (const dirent* de = ::readdir(d)) {
    if (is_rootfs_name(de->d_name)) tops.push_back(de->d_name);
  }
  ::closedir(d);
  for (const std::string& n : tops) {
    if (!collect(root, n, &entries, &error)) return false;
  }
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  for (const tree_entry& e : entries) {
    if (e.st.st_uid != uid || e.st.st_gid != gid) return false;
    if (S_ISREG(e.st.st_mode) && e.st.st_nlink != 1) return false;
  }
  return true;
}

bool clear_live_tree(const std::string& root, std::string* error) {
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) {
    *error = sys_error(root);
    return false;
  }
  std::vector<std::string> tops;
  while (const dirent* de = ::readdir(d)) {
    if (is_rootfs_name(de->d_name)) tops.push_back(de->d_name);
  }
  ::closedir(d);
  for (const std::string& n : tops) {
    const std::string path = root + "/" + n;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Directories without write permission cannot be emptied by a normal
      // user; give them access first.
      nftw(
          path.c_str(),
          [](const char* p, const struct stat* s, int type, struct FTW*) {
            if (type == FTW_D) ::chmod(p, (s->st_mode & 07777) | 0700);
            return 0;
          },
          64, FTW_PHYS);
      if (nftw(path.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS) != 0) {
        *error = sys_error(path);
        return false;
      }
    } else if (::unlink(path.c_str()) != 0) {
      *error = sys_error(path);
      return false;
    }
  }
  return true;
}

std::string rootfs_partition_image(const std::string& archive, uint32_t partition_size) {
  if (archive.size() > partition_size) return std::string();
  std::string image = archive;
  image.resize(partition_size, '\xFF');
  return image;
}

bool partition_image_is(const std::string& image, const std::string& archive, uint32_t partition_size) {
  if (archive.size() > partition_size || image.size() != partition_size) return false;
  if (std::memcmp(image.data(), archive.data(), archive.size()) != 0) return false;
  static const std::string erased(65536, '\xFF');
  for (size_t at = archive.size(); at < image.size(); at += erased.size()) {
    const size_t n = std::min(erased.size(), image.size() - at);
    if (std::memcmp(image.data() + at, erased.data(), n) != 0) return false;
  }
  return true;
}

std::string describe_archive(const std::string& archive) {
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, archive.data(), archive.size()) != ARCHIVE_OK) {
    archive_read_free(a);
    return "no readable tree";
  }
  size_t files = 0;
  size_t dirs = 0;
  size_t links = 0;
  struct archive_entry* ae = nullptr;
  int rc = ARCHIVE_OK;
  while ((rc = archive_read_next_header(a, &ae)) == ARCHIVE_OK) {
    const mode_t type = archive_entry_filetype(ae);
    if (type == AE_IFDIR) {
      ++dirs;
    } else if (type == AE_IFLNK) {
      ++links;
    } else {
      ++files;
    }
  }
  archive_read_free(a);
  if (rc != ARCHIVE_EOF) return "no readable tree";
  auto count = [](size_t n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); };
  std::string s = count(files, "file", "files") + ", " + count(dirs, "directory", "directories");
  if (links > 0) s += ", " + count(links, "link", "links");
  return s;
}
