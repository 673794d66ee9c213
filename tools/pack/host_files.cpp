/*
 * Reads and compares files through plain descriptors, and builds an output under a temporary name
 * until a rename puts it in place. An output passes from output_open through its output_write_at
 * calls to output_commit; output_discard cleans up after a failure. They share the output_file: fd
 * is -1 once closed, and temp_path is empty once renamed.
 */
#include "host_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads errno, so it must run before another call can change it; the fd_closer destructors run
// only after the message is built.
std::string reason(const std::string& path) { return path + ": " + std::strerror(errno); }

// Reads exactly |len| bytes from |fd|; false on an error or an early end.
bool read_exact(int fd, uint8_t* dst, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::read(fd, dst + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // An early end sets no errno; without this, a file that shrank after fstat would be reported
      // with a stale reason.
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

struct fd_closer {
  int fd;
  ~fd_closer() {
    if (fd >= 0) ::close(fd);
  }
};

// "a/fw.pkg" gives "a", "/fw.pkg" gives "/" and "fw.pkg" gives ".".
std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool read_whole_file(const std::string& path, byte_buffer* o_buf, std::string* o_error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *o_error = reason(path);
    return false;
  }
  fd_closer closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *o_error = reason(path);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *o_error = path + ": not a regular file";
    return false;
  }
  // Checked before the cast and the allocation: at the limit, len + 1 is 0x80000000, which still
  // fits a 32-bit size_t.
  if (st.st_size > HOST_FILE_MAX) {
    *o_error = path + ": 2 GiB or more, larger than the package formats can carry";
    return false;
  }
  const size_t len = static_cast<size_t>(st.st_size);
  // One byte more, so that an empty file still has a buffer.
  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[len + 1]);
  if (!data) {
    *o_error = path + ": no memory to read it";
    return false;
  }
  if (!read_exact(fd, data.get(), len)) {
    *o_error = reason(path);
    return false;
  }
  // Handed over only after a full read, so a failure leaves *o_buf as it was. The size leaves out
  // the extra byte.
  o_buf->data = std::move(data);
  o_buf->size = len;
  return true;
}

int regular_file_at(const std::string& path, int64_t* o_size, std::string* o_error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Only ENOENT means absent; a denied directory, for instance, gives -1.
    if (errno == ENOENT) return 0;
    *o_error = reason(path);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *o_error = path + ": not a regular file";
    return -1;
  }
  if (o_size != nullptr) *o_size = st.st_size;
  return 1;
}

int same_content(const std::string& a, const std::string& b, std::string* o_error) {
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  if (fa < 0) {
    *o_error = reason(a);
    return -1;
  }
  fd_closer ca{fa};
  const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  if (fb < 0) {
    *o_error = reason(b);
    return -1;
  }
  fd_closer cb{fb};
  struct stat sa;
  struct stat sb;
  if (::fstat(fa, &sa) != 0) {
    *o_error = reason(a);
    return -1;
  }
  if (::fstat(fb, &sb) != 0) {
    *o_error = reason(b);
    return -1;
  }
  if (sa.st_size != sb.st_size) return 0;
  constexpr size_t kPiece = 1 << 16;
  std::unique_ptr<uint8_t[]> ba(new (std::nothrow) uint8_t[kPiece]);
  std::unique_ptr<uint8_t[]> bb(new (std::nothrow) uint8_t[kPiece]);
  if (!ba || !bb) {
    *o_error = a + ": no memory to compare it";
    return -1;
  }
  // 150000 bytes go as 65536, 65536 and 18928. Two empty files skip the loop and count as the
  // same.
  for (int64_t left = sa.st_size; left > 0;) {
    const size_t n = left < static_cast<int64_t>(kPiece) ? static_cast<size_t>(left) : kPiece;
    if (!read_exact(fa, ba.get(), n)) {
      *o_error = reason(a);
      return -1;
    }
    if (!read_exact(fb, bb.get(), n)) {
      *o_error = reason(b);
      return -1;
    }
    if (std::memcmp(ba.get(), bb.get(), n) != 0) return 0;
    left -= static_cast<int64_t>(n);
  }
  return 1;
}

bool output_open(const std::string& final_path, output_file* o_out, std::string* o_error) {
  struct stat st;
  // stat follows a link, so a link to a directory is refused here, while lstat below sees the link
  // itself.
  if (::stat(final_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    *o_error = final_path + ": is a directory";
    return false;
  }
  // The result is renamed over the output: over a device node, a FIFO or a
  // symbolic link that would replace the node or the link itself (run as
  // root, "/dev/null" would become a package). Only a regular file, or a new
  // name, is replaced.
  if (::lstat(final_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    *o_error = final_path + ": not a regular file (a device, FIFO, socket or symbolic link), not replaced";
    return false;
  }
  const std::string dir = directory_of(final_path);
  const size_t slash = final_path.rfind('/');
  const std::string base = slash == std::string::npos ? final_path : final_path.substr(slash + 1);
  std::string tmpl = dir + "/." + base + ".XXXXXX";
  // Fills in the X's within tmpl, so tmpl then holds the real name. Sharing the target's directory
  // lets the later rename stay on one file system.
  const int fd = ::mkstemp(&tmpl[0]);
  if (fd < 0) {
    *o_error = reason(dir);
    return false;
  }
  o_out->fd = fd;
  o_out->final_path = final_path;
  o_out->temp_path = tmpl;
  return true;
}

bool output_write_at(output_file* out, const void* data, size_t len, int64_t offset, std::string* o_error) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < len) {
    // The explicit offset leaves the descriptor's position unused, so pieces may come in any
    // order; a short write resumes after its last byte.
    const ssize_t n = ::pwrite(out->fd, p + done, len - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      *o_error = reason(out->temp_path);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool output_commit(output_file* out, std::string* o_error) {
  // mkstemp makes the file private; the result gets what a new file gets.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // A umask of 022 gives mode 0644. The sync comes before the rename so that a crash cannot leave
  // the final name on unwritten data.
  if (::fchmod(out->fd, 0666 & ~mask) != 0 || ::fsync(out->fd) != 0) {
    *o_error = reason(out->temp_path);
    return false;
  }
  if (::close(out->fd) != 0) {
    // Cleared on failure too, so that output_discard does not close the number a second time.
    out->fd = -1;
    *o_error = reason(out->temp_path);
    return false;
  }
  out->fd = -1;
  // If this fails, temp_path stays set and output_discard can still unlink the file.
  if (::rename(out->temp_path.c_str(), out->final_path.c_str()) != 0) {
    *o_error = reason(out->final_path);
    return false;
  }
  out->temp_path.clear();
  const int dfd = ::open(directory_of(out->final_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the output is already in place, so a failed directory sync does not change the
  // result.
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

// Does nothing on an output that was never opened, was committed or was already discarded.
void output_discard(output_file* out) {
  if (out->fd >= 0) ::close(out->fd);
  out->fd = -1;
  if (!out->temp_path.empty()) ::unlink(out->temp_path.c_str());
  out->temp_path.clear();
}
