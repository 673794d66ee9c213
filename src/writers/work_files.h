// The writers' work files under "/dev/shm": the patch, the installed file's
// copy and the new file of the entry being applied.
#ifndef LUM_FOTA_WORK_FILES_H
#define LUM_FOTA_WORK_FILES_H

#include <cstddef>
#include <cstdio>

enum work_file_kind : int {
  SHM_WORK_PATCH = -1,  // "/dev/shm/<name>.patch"
  SHM_WORK_OLD = 0,     // "/dev/shm/old_<name>.bin"
  SHM_WORK_NEW = 1,     // "/dev/shm/new_<name>.bin"
};
constexpr size_t SHM_WORK_PATH_LEN = 128;

// Builds the work-file path of |i_name| and |i_kind| into |o_path| (128 bytes)
// and creates the file empty; the path is returned even when that fails.
void shm_work_file(const char* i_name, work_file_kind i_kind, char* o_path);
// The same, for a writer that fills the file at once: the file is created
// empty ("wb+") and its stream is handed back open instead of being closed
// and opened again; null when it cannot be created (the path is still
// returned). The caller writes it and closes it with sync_close.
FILE* shm_work_stream(const char* i_name, work_file_kind i_kind, char* o_path);

#endif
