/*
 * Encodes BSDIFF40 patches in memory and wraps the external bsdiff and bspatch programs. Triples
 * become raw control bytes, the three blocks are compressed separately, and assemble_patch puts
 * the header in front; callers can enter this chain at any stage to supply malformed input.
 * Compression and tool failures are recorded as non-fatal test failures and yield an empty string,
 * so the calling test keeps running.
 */
#include "patch_writer.h"

#include <gtest/gtest.h>

#include <bzlib.h>

#include "sandbox.h"

namespace lumtest {

std::string patch_int_raw(uint64_t magnitude, bool negative) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((magnitude >> (8 * i)) & 0xFF);
  // The sign takes the top bit of the last byte, replacing bit 63 of the magnitude. Magnitude 0
  // with |negative| set gives seven zero bytes and 80.
  out[7] = static_cast<char>((static_cast<unsigned char>(out[7]) & 0x7F) | (negative ? 0x80 : 0));
  return out;
}

std::string patch_int(int64_t v) {
  const bool negative = v < 0;
  // Negating as unsigned avoids signed overflow for the lowest int64_t. For -5 the magnitude is 5
  // and the bytes are 05, six zeros, 80.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  return patch_int_raw(magnitude, negative);
}

std::string control_bytes(const std::vector<PatchTriple>& triples) {
  std::string out;
  for (const auto& t : triples) out += patch_int(t.add) + patch_int(t.copy) + patch_int(t.seek);
  return out;
}

std::string bz2_compress(const std::string& data) {
  // bzip2 documents 1% plus 600 bytes as enough room for its worst case: 1000 input bytes get
  // 1610. |len| carries the capacity in and the compressed length out.
  unsigned int len = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  std::string out(len, '\0');
  const int rc = BZ2_bzBuffToBuffCompress(&out[0], &len, const_cast<char*>(data.data()),
                                          static_cast<unsigned int>(data.size()), 9, 0, 0);
  EXPECT_EQ(rc, BZ_OK) << "bzip2 compression failed";
  out.resize(rc == BZ_OK ? len : 0);
  return out;
}

PatchBlocks compress_blocks(const std::string& ctrl_raw, const std::string& diff_raw, const std::string& extra_raw) {
  return PatchBlocks{bz2_compress(ctrl_raw), bz2_compress(diff_raw), bz2_compress(extra_raw)};
}

// The header holds the compressed lengths of the control and diff blocks, from which a reader
// finds the next block; the extra block has no length and runs to the end. |newsize| is not
// compared with the triples.
std::string assemble_patch(const PatchBlocks& blocks, int64_t newsize) {
  return "BSDIFF40" + patch_int(static_cast<int64_t>(blocks.ctrl.size())) +
         patch_int(static_cast<int64_t>(blocks.diff.size())) + patch_int(newsize) + blocks.ctrl + blocks.diff +
         blocks.extra;
}

std::string make_patch_raw_ctrl(const std::string& ctrl_raw, const std::string& diff, const std::string& extra,
                                int64_t newsize) {
  return assemble_patch(compress_blocks(ctrl_raw, diff, extra), newsize);
}

std::string make_patch(const std::vector<PatchTriple>& triples, const std::string& diff, const std::string& extra,
                       int64_t newsize) {
  return make_patch_raw_ctrl(control_bytes(triples), diff, extra, newsize);
}

// Scratch names are fixed, so concurrent runs need separate work directories.
std::string run_bsdiff(const std::string& old_bytes, const std::string& new_bytes, const std::string& work_dir) {
  const std::string o = work_dir + "/bsdiff.old", n = work_dir + "/bsdiff.new", p = work_dir + "/bsdiff.patch";
  write_host_file(o, old_bytes);
  write_host_file(n, new_bytes);
  const RunResult r = run_program("/usr/bin/bsdiff", {o, n, p});
  EXPECT_EQ(r.status, 0) << "bsdiff failed: " << r.err;
  return r.status == 0 ? read_host_file(p) : std::string();
}

std::string run_bspatch(const std::string& old_bytes, const std::string& patch, const std::string& work_dir) {
  const std::string o = work_dir + "/bspatch.old", n = work_dir + "/bspatch.new", p = work_dir + "/bspatch.patch";
  write_host_file(o, old_bytes);
  write_host_file(p, patch);
  const RunResult r = run_program("/usr/bin/bspatch", {o, n, p});
  EXPECT_EQ(r.status, 0) << "bspatch failed: " << r.err;
  return r.status == 0 ? read_host_file(n) : std::string();
}

// A zero state would stay zero through the shifts and xors, so seed 0 is replaced by a constant.
// With the same seed, a shorter result is a prefix of a longer one.
std::string pseudo_random_bytes(size_t n, uint32_t seed) {
  // xorshift32: plenty for file contents, identical on every machine.
  uint32_t x = seed != 0 ? seed : 0x9E3779B9u;
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace lumtest
