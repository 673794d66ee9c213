// Patch bytes in, a fixed small old file: whatever the patch says, the engine
// must not crash, read or write outside its buffers, overflow or hang, and the
// one-processor build with our own bzip2 block decoder must fail or succeed
// exactly as the build with libbz2 alone, with the same new file.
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
#include "scratch_root.h"

namespace {

constexpr size_t kOldSize = 4096;
constexpr int32_t kMaxNewSize = 1 << 20;

bool set_up() {
  fuzz_scratch::set_up("patch");
  std::string old(kOldSize, '\0');
  for (size_t i = 0; i < kOldSize; ++i) old[i] = static_cast<char>((i * 131 + 7) % 251);
  if (!fuzz_scratch::write_file(fuzz_scratch::root() + "/old", old.data(), old.size())) std::abort();
  return true;
}

std::string read_new() {
  std::string out;
  FILE* f = std::fopen((fuzz_scratch::root() + "/new").c_str(), "rb");
  if (f == nullptr) return "(none)";
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = set_up();
  (void)ready;
  if (size >= sizeof(bsdiff_header)) {
    int32_t newsize = 0;
    if (decode_patch_int(data + offsetof(bsdiff_header, newsize), &newsize) == 0 && newsize > kMaxNewSize) return 0;
  }
  if (!fuzz_scratch::write_file(fuzz_scratch::root() + "/patch", data, size)) std::abort();
  (void)unlink((fuzz_scratch::root() + "/new").c_str());
  // The one-processor build with our own block decoder, and the threaded
  // build with two workers on the larger stream's blocks, must give what libbz2
  // alone on one thread gives: the same verdict and the same new file.
  const int builds[] = {-1, 1, 4};
  std::string built[3];
  int rc[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    g_patch_engine_threads = builds[k];
    (void)unlink((fuzz_scratch::root() + "/new").c_str());
    rc[k] = lum_fota_applypatch("/old", "/new", "/patch");
    built[k] = read_new();
  }
  g_patch_engine_threads = 0;
  for (int k = 1; k < 3; ++k) {
    if (rc[k] != rc[0] || built[k] != built[0]) std::abort();
  }
  return 0;
}
