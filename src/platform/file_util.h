// File helpers shared by every unit that writes state or work files.
#ifndef LUM_FOTA_FILE_UTIL_H
#define LUM_FOTA_FILE_UTIL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sys/types.h>

#include "device.h"

// Scoped handles: the descriptor (from device_open) or the stream is closed
// when its handle goes, on every way out of a function.
class unique_fd {
 public:
  explicit unique_fd(int fd = -1) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) device_close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct stream_closer {
  void operator()(FILE* f) const { std::fclose(f); }
};
using unique_file = std::unique_ptr<FILE, stream_closer>;

// Writes all |len| bytes of |data| to descriptor |fd| (from device_open),
// going on after short writes. false when a write fails or writes nothing.
[[nodiscard]] bool write_all(int fd, const unsigned char* data, size_t len);

// Reads up to |len| bytes at file offset |at| of descriptor |fd| into |dst|
// with pread (the descriptor's own position stays), going on after short and
// interrupted reads: how many came before the end of the file, or -1 on a
// read error.
ssize_t read_at(int fd, void* dst, size_t len, int64_t at);

// Writes all |len| bytes of |src| at file offset |at| of descriptor |fd| with
// pwrite, going on after short and interrupted writes. false when a write
// fails, with errno set (EIO when one wrote nothing).
[[nodiscard]] bool write_at(int fd, const void* src, size_t len, int64_t at);

// Flush a stdio stream, fsync its descriptor, close it. Nothing for null.
// Returns 0 when all three succeeded, -1 otherwise.
int sync_close(FILE* stream);

// Length of an open stream: remember the position, seek to the end, take the
// position, seek back. -1 when the stream cannot be measured or the length does
// not fit 32 bits.
int32_t stream_size(FILE* stream);

// Length of the file or device at device path |path| (seek to its end); -1 when
// it cannot be opened.
int32_t path_size(const char* path);

// Bytes an unprivileged writer may still add to the file system that holds
// device path |dir|; -1 when it cannot be measured.
int64_t free_space(const char* dir);

// Results of replace_file.
enum replace_result {
  REPLACE_OK = 0,
  REPLACE_OPEN_FAILED = -1,   // the temporary file could not be created
  REPLACE_WRITE_FAILED = -2,  // writing, syncing or renaming it failed
};

// Replaces the file at device path |path| by |len| bytes, so that a power cut at
// any moment leaves either the old or the new content: the bytes go to
// "<path>.tmp" in the same directory, which is flushed, fsynced and renamed over
// |path|, and then the directory is fsynced. errno tells the cause of a failure.
// When the file system has no room for the temporary file (ENOSPC, EDQUOT) and
// |path| exists, the same bytes are written over it in place instead (and the
// file cut to |len|): a full disk must not keep a state file from being written.
int replace_file(const char* path, const void* data, size_t len);

// Called with the target path between the durable temporary file and the
// rename: tests cut the power there, or stand in for storage that does not keep
// what was written. Null in normal runs.
extern void (*g_replace_file_hook)(const char* path);

#endif
