// Patch bytes in, a fixed small old file: whatever the patch says, the engine
// must not crash, read or write outside its buffers, overflow or hang.
//
// The old file is kOldSize bytes, byte i = (i * 131 + 7) mod 251, so that seeds
// made with bsdiff against it exercise real control streams. Inputs whose
// header asks for a new file above 1 MiB are skipped: the size only scales the
// allocation, and small runs keep the fuzzer fast; the allocation failure path
// has a test of its own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <unistd.h>

#include "device.h"
#include "kiv_log_message.h"
#include "patch_engine.h"

namespace {

constexpr size_t kOldSize = 4096;
constexpr int32_t kMaxNewSize = 1 << 20;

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
// the machine has a tmpfs, since every run syncs the files it closes.
bool set_up() {
  char shm_tmpl[] = "/dev/shm/lum_patch_fuzz.XXXXXX";
  char tmp_tmpl[] = "/tmp/lum_patch_fuzz.XXXXXX";
  char* tmpl = mkdtemp(shm_tmpl) != nullptr ? shm_tmpl : mkdtemp(tmp_tmpl);
  if (tmpl == nullptr || device_set_root(tmpl) != 0) std::abort();
  g_root = tmpl;
  std::atexit(remove_root);
  std::string old(kOldSize, '\0');
  for (size_t i = 0; i < kOldSize; ++i) old[i] = static_cast<char>((i * 131 + 7) % 251);
  if (!write_file(g_root + "/old", old.data(), old.size())) std::abort();
  // The console goes nowhere and the run log into the scratch root, so that
  // the fuzzer's own report stays readable.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  (void)kiv_open_message_file(&g_log_handle, "/log", 0);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = set_up();
  (void)ready;
  if (size >= sizeof(bsdiff_header)) {
    int32_t newsize = 0;
    if (decode_patch_int(data + offsetof(bsdiff_header, newsize), &newsize) == 0 && newsize > kMaxNewSize) return 0;
  }
  if (!write_file(g_root + "/patch", data, size)) std::abort();
  (void)unlink((g_root + "/new").c_str());
  (void)lum_fota_applypatch("/old", "/new", "/patch");
  return 0;
}
