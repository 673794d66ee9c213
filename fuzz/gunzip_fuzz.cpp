// Gzip bytes in: the whole-image decoder must not crash, hang or write past
// its bound, and may report success only for streams whose members all end at
// their trailers. Decoded output is bounded to 1 MiB: the bound is what the
// writer uses against streams that claim any size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "device.h"
#include "kiv_log_message.h"
#include "whole_image_update.h"

namespace {

constexpr uint64_t kMaxOut = 1 << 20;

std::string g_root;

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return std::remove(path); }

void remove_root() {
  kiv_release_log_handle();
  if (!g_root.empty()) nftw(g_root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool write_file(const std::string& path, const void* data, size_t len) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = len == 0 || std::fwrite(data, 1, len, f) == len;
  return std::fclose(f) == 0 && ok;
}

// One scratch device root for the whole run, removed at exit; in memory when
// the machine has a tmpfs.
bool set_up() {
  char shm_tmpl[] = "/dev/shm/lum_gunzip_fuzz.XXXXXX";
  char tmp_tmpl[] = "/tmp/lum_gunzip_fuzz.XXXXXX";
  char* tmpl = mkdtemp(shm_tmpl) != nullptr ? shm_tmpl : mkdtemp(tmp_tmpl);
  if (tmpl == nullptr || device_set_root(tmpl) != 0) std::abort();
  g_root = tmpl;
  std::atexit(remove_root);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  (void)kiv_open_message_file(&g_log_handle, "/log", 0);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = set_up();
  (void)ready;
  if (!write_file(g_root + "/in.gz", data, size)) std::abort();
  (void)unlink((g_root + "/out").c_str());
  const int rc = gunzip_file_bounded("/in.gz", "/out", kMaxOut);
  struct stat st;
  if (rc == 0 && (::stat((g_root + "/out").c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) > kMaxOut)) {
    __builtin_trap();
  }
  return 0;
}
