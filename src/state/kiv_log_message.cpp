/*
 * Writes tagged lines to a size-capped log file through the record in g_log_handle, or to stderr
 * while no stream is open. The print functions share log_line, which measures the file by its
 * stored path before each write, so stream and name must be set and cleared together. They also
 * hand errno back unchanged.
 */
#include "kiv_log_message.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>

#include "device.h"

log_info* g_log_handle = nullptr;

namespace {
// The unit name that the size query reports in its diagnostics.
constexpr const char* kUnitName = "src/kiv_log_message";

// errno is put back before perror, since the coloured prefix may have changed it.
void report_open_failure(const char* what) {
  const int saved = errno;
  std::fprintf(stderr, "\33[47;34m%s:\33[0m", "kiv_open_message_file");
  errno = saved;
  std::perror(what);
}
}  // namespace

// On success the caller owns the allocated record; on failure the caller's pointer is left null,
// which makes logging through it fall back to stderr.
int kiv_open_message_file(log_info** o_log_info, const char* i_path, int i_append) {
  if (o_log_info == nullptr) return -1;
  log_info* rec = static_cast<log_info*>(std::malloc(sizeof(log_info)));
  *o_log_info = rec;
  if (rec == nullptr) {
    report_open_failure("malloc");
    return -1;
  }
  std::memset(rec, 0, sizeof *rec);
  // The name buffer holds the path with its terminator; a longer path could
  // not be measured later, so it is refused like a failed open.
  if (i_path == nullptr || std::strlen(i_path) >= sizeof rec->log_file_name) {
    // Gives perror a reason to print, as no open was tried; a null path is reported the same way.
    errno = ENAMETOOLONG;
    rec->stream = nullptr;
  } else {
    // "a+" keeps the earlier lines, "w+" empties the file.
    rec->stream = device_fopen(i_path, i_append != 0 ? "a+" : "w+");
  }
  if (rec->stream == nullptr) {
    report_open_failure("file open");
    std::free(rec);
    *o_log_info = nullptr;
    return -1;
  }
  std::memset(rec->log_file_name, 0, sizeof rec->log_file_name);
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the buffer is zeroed above and the length checked to leave its terminator
  std::memcpy(rec->log_file_name, i_path, std::strlen(i_path));
  return 0;
}

int32_t kiv_get_message_file_size(const log_info* i_log_info) {
  if (i_log_info == nullptr) {
    std::printf("[%s : %d] p_log_info = NULL\n", kUnitName, 19);
    return -1;
  }
  if (i_log_info->log_file_name[0] == '\0') {
    std::printf("[%s : %d] log_file_name illegal.\n", kUnitName, 23);
    return -1;
  }
  struct stat st;
  // The stat result is ignored: if a failed call leaves st untouched, the zeroes read as an empty
  // file and logging goes on.
  std::memset(&st, 0, sizeof st);
  (void)device_stat(i_log_info->log_file_name, &st);
  if (st.st_size < 0 || st.st_size > INT32_MAX) return -1;
  return static_cast<int32_t>(st.st_size);
}

// The record itself is not freed, and a second call does nothing because the stream is null by
// then.
void kiv_close_message_file(log_info* i_log_info) {
  if (i_log_info == nullptr || i_log_info->stream == nullptr) return;
  std::fflush(i_log_info->stream);
  std::fclose(i_log_info->stream);
  i_log_info->stream = nullptr;
  std::memset(i_log_info->log_file_name, 0, sizeof i_log_info->log_file_name);
}

void kiv_release_log_handle() {
  if (g_log_handle == nullptr) return;
  kiv_close_message_file(g_log_handle);
  std::free(g_log_handle);
  g_log_handle = nullptr;
}

namespace {
// A size of -1 becomes 4294967295 in the unsigned comparison, so no 32-bit limit lets the line
// through. Lines over the limit are dropped, not sent to stderr.
void log_line(const char* i_tag, const char* i_format, va_list ap) {
  if (g_log_handle == nullptr || g_log_handle->stream == nullptr) {
    std::fprintf(stderr, "%s : ", i_tag);
    std::vfprintf(stderr, i_format, ap);
    std::fflush(stderr);
  } else if (static_cast<uint32_t>(kiv_get_message_file_size(g_log_handle)) < KIV_LOG_MAX_SIZE) {
    std::fprintf(g_log_handle->stream, "%s : ", i_tag);
    std::vfprintf(g_log_handle->stream, i_format, ap);
    // Without the flush, buffered text would be missing from the size measured for the next line.
    std::fflush(g_log_handle->stream);
  }
}

// The log line, then the same text on |console|.
void log_and_say(FILE* console, const char* i_tag, const char* i_format, va_list ap) {
  const int saved = errno;  // callers format strerror(errno) after logging
  va_list again;
  // log_line uses up ap, so the console pass needs its own copy.
  va_copy(again, ap);
  log_line(i_tag, i_format, ap);
  std::vfprintf(console, i_format, again);
  va_end(again);
  errno = saved;
}
}  // namespace

void kiv_log_printf(const char* i_tag, const char* i_format, ...) {
  const int saved = errno;  // callers format strerror(errno) after logging
  va_list ap;
  va_start(ap, i_format);
  log_line(i_tag, i_format, ap);
  va_end(ap);
  errno = saved;
}

void kiv_log_message(const char* i_tag, const char* i_format, ...) {
  va_list ap;
  va_start(ap, i_format);
  log_and_say(stdout, i_tag, i_format, ap);
  va_end(ap);
}

void kiv_log_message_stderr(const char* i_tag, const char* i_format, ...) {
  va_list ap;
  va_start(ap, i_format);
  log_and_say(stderr, i_tag, i_format, ap);
  va_end(ap);
}
