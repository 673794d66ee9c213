/*
 * Replaces whole files durably and offers positioned I/O loops, stream closing and size queries.
 * replace_file fills a temporary file, hands it to sync_close, and renames it over the target
 * before syncing the directory; the name must not change until the bytes are durable. When space
 * runs out before that rename, rewrite_in_place writes the target directly through write_at.
 * Cleanup calls can overwrite errno, so the failure paths save the first cause and put it back.
 */
#include "file_util.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/statvfs.h>
#include <unistd.h>

#include "device.h"

void (*g_replace_file_hook)(const char* path) = nullptr;

int sync_close(FILE* stream) {
  if (stream == nullptr) return 0;
  // errno keeps the cause of the first failure (a full disk shows at the
  // flush; later steps fail for other reasons).
  int rc = 0;
  int first = 0;
  if (std::fflush(stream) != 0) {
    rc = -1;
    first = errno;
  }
  // EINVAL and EROFS mean the descriptor has nothing that fsync can sync, so they count as
  // success. An earlier flush error keeps its place in first.
  if (fsync(fileno(stream)) != 0 && errno != EINVAL && errno != EROFS && rc == 0) {
    rc = -1;
    first = errno;
  }
  if (std::fclose(stream) != 0 && rc == 0) {
    rc = -1;
    first = errno;
  }
  if (rc != 0) errno = first;
  return rc;
}

int32_t stream_size(FILE* stream) {
  if (stream == nullptr) return -1;
  const off_t here = ftello(stream);
  if (here < 0 || fseeko(stream, 0, SEEK_END) != 0) return -1;
  const off_t end = ftello(stream);
  // Seeking back comes first in the condition, so the caller's position is restored even when the
  // length is unknown or too large.
  if (fseeko(stream, here, SEEK_SET) != 0 || end < 0 || end > INT32_MAX) return -1;
  return static_cast<int32_t>(end);
}

int32_t path_size(const char* path) {
  FILE* f = device_fopen(path, "rb");
  if (f == nullptr) return -1;
  int32_t size = -1;
  if (fseeko(f, 0, SEEK_END) == 0) {
    const off_t end = ftello(f);
    if (end >= 0 && end <= INT32_MAX) size = static_cast<int32_t>(end);
  }
  std::fclose(f);
  return size;
}

int64_t free_space(const char* dir) {
  struct statvfs sv;
  if (::statvfs(device_path(dir).c_str(), &sv) != 0) return -1;
  // Widened before multiplying, so that a 32-bit block count cannot wrap: 2,000,000 blocks of 4096
  // bytes give 8,192,000,000.
  const unsigned long long bytes = static_cast<unsigned long long>(sv.f_bavail) * sv.f_frsize;
  return bytes > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
}

namespace {

bool out_of_space(int err) { return err == ENOSPC || err == EDQUOT; }

// The same bytes written over the existing file, when a full file system has
// no block for the temporary copy. A state file is far smaller than a block,
// so rewriting it needs no new one; a finished update must not be undone
// because its record could not be replaced. Only an existing file is
// rewritten: this never creates one.
int rewrite_in_place(const char* path, const void* data, size_t len) {
  const int fd = device_open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Cutting comes after writing: 40 bytes over a 100-byte file leave 60 old ones at the end until
  // ftruncate drops them.
  bool ok = write_at(fd, data, len, 0) && ::ftruncate(fd, static_cast<off_t>(len)) == 0;
  if (ok && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) ok = false;
  const int saved = errno;
  device_close(fd);
  errno = saved;
  return ok ? 0 : -1;
}

}  // namespace

int replace_file(const char* path, const void* data, size_t len) {
  const std::string tmp = std::string(path) + ".tmp";
  FILE* f = device_fopen(tmp.c_str(), "wb");
  if (f == nullptr) {
    const int open_errno = errno;
    if (out_of_space(open_errno) && rewrite_in_place(path, data, len) == 0) return REPLACE_OK;
    // The failed rewrite may have changed errno, so the caller gets the cause of the failed open.
    errno = open_errno;
    return REPLACE_OPEN_FAILED;
  }
  const bool written = len == 0 || std::fwrite(data, 1, len, f) == len;
  int saved = errno;
  // sync_close runs first so that the stream is closed even after a short fwrite. In that case
  // saved keeps the errno of fwrite, otherwise it takes that of sync_close.
  if (sync_close(f) != 0 || !written) {
    if (written) saved = errno;
    (void)device_unlink(tmp.c_str());
    if (out_of_space(saved) && rewrite_in_place(path, data, len) == 0) return REPLACE_OK;
    errno = saved;
    return REPLACE_WRITE_FAILED;
  }
  if (g_replace_file_hook != nullptr) g_replace_file_hook(path);
  if (device_rename(tmp.c_str(), path) != 0) {
    const int rename_errno = errno;
    (void)device_unlink(tmp.c_str());
    errno = rename_errno;
    return REPLACE_WRITE_FAILED;
  }
  // The rename has already happened, so on this failure the path can already show the new content.
  if (device_sync_dir(path) != 0) return REPLACE_WRITE_FAILED;
  return REPLACE_OK;
}

ssize_t read_at(int fd, void* dst, size_t len, int64_t at) {
  unsigned char* p = static_cast<unsigned char*>(dst);
  size_t done = 0;
  while (done < len) {
    // With len 10 and a first read of 4, the next round asks for 6 bytes at at + 4.
    const ssize_t n = ::pread(fd, p + done, len - done, static_cast<off_t>(at + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool write_at(int fd, const void* src, size_t len, int64_t at) {
  const unsigned char* p = static_cast<const unsigned char*>(src);
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::pwrite(fd, p + done, len - done, static_cast<off_t>(at + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    // Zero must end the loop too, since done would never grow.
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool write_all(int fd, const unsigned char* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    // No offset is passed: each round continues from the descriptor's own position.
    const ssize_t n = device_write(fd, data + done, len - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}
