#include "file_util.h"

#include <cerrno>
#include <string>
#include <unistd.h>

#include "device.h"

void (*g_replace_file_hook)(const char* path) = nullptr;

int sync_close(FILE* stream) {
  if (stream == nullptr) return 0;
  int rc = 0;
  if (std::fflush(stream) != 0) rc = -1;
  if (fsync(fileno(stream)) != 0 && errno != EINVAL && errno != EROFS) rc = -1;
  if (std::fclose(stream) != 0) rc = -1;
  return rc;
}

int32_t stream_size(FILE* stream) {
  if (stream == nullptr) return -1;
  const off_t here = ftello(stream);
  if (here < 0 || fseeko(stream, 0, SEEK_END) != 0) return -1;
  const off_t end = ftello(stream);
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

int replace_file(const char* path, const void* data, size_t len) {
  const std::string tmp = std::string(path) + ".tmp";
  FILE* f = device_fopen(tmp.c_str(), "wb");
  if (f == nullptr) return REPLACE_OPEN_FAILED;
  const bool written = len == 0 || std::fwrite(data, 1, len, f) == len;
  const int saved = errno;
  if (sync_close(f) != 0 || !written) {
    if (written == false) errno = saved;
    (void)device_unlink(tmp.c_str());
    return REPLACE_WRITE_FAILED;
  }
  if (g_replace_file_hook != nullptr) g_replace_file_hook(path);
  if (device_rename(tmp.c_str(), path) != 0) {
    const int rename_errno = errno;
    (void)device_unlink(tmp.c_str());
    errno = rename_errno;
    return REPLACE_WRITE_FAILED;
  }
  if (device_sync_dir(path) != 0) return REPLACE_WRITE_FAILED;
  return REPLACE_OK;
}
