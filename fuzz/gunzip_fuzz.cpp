// Gzip bytes in: the whole-image decoder must not crash, hang or write past
// its bound, and may report success only for streams whose members all end at
// their trailers. Decoded output is bounded to 1 MiB: the bound is what the
// writer uses against streams that claim any size.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "scratch_root.h"
#include "whole_image_update.h"

namespace {

constexpr uint64_t kMaxOut = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (fuzz_scratch::set_up("gunzip"), true);
  (void)ready;
  if (!fuzz_scratch::write_file(fuzz_scratch::root() + "/in.gz", data, size)) std::abort();
  (void)unlink((fuzz_scratch::root() + "/out").c_str());
  const int rc = gunzip_file_bounded("/in.gz", "/out", kMaxOut);
  struct stat st;
  const std::string out = fuzz_scratch::root() + "/out";
  if (rc == 0 && (::stat(out.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) > kMaxOut)) __builtin_trap();
  return 0;
}
