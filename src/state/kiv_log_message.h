// Run log: one process-wide handle to the open log file, and the tagged line
// operation that every unit logs through.
#ifndef LUM_FOTA_KIV_LOG_MESSAGE_H
#define LUM_FOTA_KIV_LOG_MESSAGE_H

#include <cstdint>
#include <cstdio>

struct log_info {
  FILE* stream;
  char log_file_name[512];
};

// Lines are dropped once the log file has reached this size.
constexpr uint32_t KIV_LOG_MAX_SIZE = 0x400000;

constexpr const char* KIV_LOG_FILE = "/cache/lum_fota/log_kiv";
constexpr const char* KIV_RECO_LOG_FILE = "/cache/lum_fota/log_kiv_reco";

// The run-log handle: empty at start, filled by prepare_work, released at the
// end of the run, by request_reboot and by the update flows.
extern log_info* g_log_handle;

int kiv_open_message_file(log_info** o_log_info, const char* i_path, int i_append);
int32_t kiv_get_message_file_size(const log_info* i_log_info);
void kiv_close_message_file(log_info* i_log_info);

// Closes the log, frees the record and empties the handle; nothing when empty.
void kiv_release_log_handle();

// One log line: "<tag> : <message>", flushed at once; standard error while no
// log is open; dropped once the open log has reached KIV_LOG_MAX_SIZE.
void kiv_log_printf(const char* i_tag, const char* i_format, ...) __attribute__((format(printf, 2, 3)));

// One message said twice with the same text: on standard output as it is, and
// in the run log as kiv_log_printf writes it. The log line is written first.
void kiv_log_message(const char* i_tag, const char* i_format, ...) __attribute__((format(printf, 2, 3)));

// The same, with standard error in place of standard output.
void kiv_log_message_stderr(const char* i_tag, const char* i_format, ...) __attribute__((format(printf, 2, 3)));

// The tag is the calling function's own name.
#define log_printf(...) kiv_log_printf(__func__, __VA_ARGS__)
#define log_message(...) kiv_log_message(__func__, __VA_ARGS__)
#define log_message_stderr(...) kiv_log_message_stderr(__func__, __VA_ARGS__)

#endif
