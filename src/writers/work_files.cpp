#include "work_files.h"

#include <cstdio>
#include <cstring>

#include "device.h"
#include "file_util.h"

namespace {

// The work-file path into |o_path|; false (and "") when it does not fit.
bool work_path(const char* i_name, work_file_kind i_kind, char* o_path) {
  std::memset(o_path, 0, SHM_WORK_PATH_LEN);
  const char* fmt = i_kind == SHM_WORK_NEW ? "/dev/shm/new_%s.bin" : i_kind == SHM_WORK_OLD ? "/dev/shm/old_%s.bin"
                                                                                             : "/dev/shm/%s.patch";
  const int n = std::snprintf(o_path, SHM_WORK_PATH_LEN, fmt, i_name);
  if (n < 0 || n >= static_cast<int>(SHM_WORK_PATH_LEN)) {
    // A name too long for the path buffer names no work file at all.
    o_path[0] = '\0';
    return false;
  }
  return true;
}

}  // namespace

void shm_work_file(const char* i_name, work_file_kind i_kind, char* o_path) {
  if (!work_path(i_name, i_kind, o_path)) return;
  FILE* f = device_fopen(o_path, "wb+");
  if (f != nullptr) sync_close(f);
}

FILE* shm_work_stream(const char* i_name, work_file_kind i_kind, char* o_path) {
  if (!work_path(i_name, i_kind, o_path)) return nullptr;
  return device_fopen(o_path, "wb+");
}
