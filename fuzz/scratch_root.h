// The scratch device root of a fuzz target that works on files: one for the
// whole run, removed at exit, in memory when the machine has a tmpfs (every
// run syncs the files it closes). The console goes nowhere and the run log
// into the root, so that the fuzzer's own report stays readable.
#ifndef LUM_FOTA_FUZZ_SCRATCH_ROOT_H
#define LUM_FOTA_FUZZ_SCRATCH_ROOT_H

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "device.h"
#include "kiv_log_message.h"

namespace fuzz_scratch {

inline std::string& root() {
  static std::string r;
  return r;
}

inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return std::remove(path); }

inline void remove_root() {
  kiv_release_log_handle();
  if (!root().empty()) nftw(root().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

inline bool write_file(const std::string& path, const void* data, size_t len) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = len == 0 || std::fwrite(data, 1, len, f) == len;
  return std::fclose(f) == 0 && ok;
}

// Makes the root "<dir>/lum_<name>_fuzz.XXXXXX" and the device's root; aborts
// when it cannot.
inline void set_up(const char* name) {
  std::string shm_tmpl = std::string("/dev/shm/lum_") + name + "_fuzz.XXXXXX";
  std::string tmp_tmpl = std::string("/tmp/lum_") + name + "_fuzz.XXXXXX";
  char* tmpl = mkdtemp(&shm_tmpl[0]) != nullptr ? &shm_tmpl[0] : mkdtemp(&tmp_tmpl[0]);
  if (tmpl == nullptr || device_set_root(tmpl) != 0) std::abort();
  root() = tmpl;
  std::atexit(remove_root);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  (void)kiv_open_message_file(&g_log_handle, "/log", 0);
}

}  // namespace fuzz_scratch

#endif
