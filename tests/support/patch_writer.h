// BSDIFF40 patches for tests: hand-made ones from explicit control triples and
// block contents (also malformed ones), and real ones from Debian's bsdiff.
#ifndef LUM_TEST_PATCH_WRITER_H
#define LUM_TEST_PATCH_WRITER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumtest {

// Offsets of the header fields.
constexpr size_t kPatchMagicAt = 0;
constexpr size_t kPatchCtrlLenAt = 8;
constexpr size_t kPatchDataLenAt = 16;
constexpr size_t kPatchNewSizeAt = 24;
constexpr size_t kPatchHeaderSize = 32;

// A patch integer of |magnitude| with the sign bit as given: any 63-bit
// magnitude, so also values the engine must refuse, and "negative zero".
std::string patch_int_raw(uint64_t magnitude, bool negative);
// The sign-and-magnitude encoding of |v|.
std::string patch_int(int64_t v);

struct PatchTriple {
  int64_t add;   // diff bytes added to old bytes
  int64_t copy;  // extra bytes copied
  int64_t seek;  // old position moves by this after the step
};

// The uncompressed control block for |triples|.
std::string control_bytes(const std::vector<PatchTriple>& triples);

// bzip2 at block size 9, as bsdiff writes its blocks.
std::string bz2_compress(const std::string& data);

// Compressed blocks, in file order.
struct PatchBlocks {
  std::string ctrl;
  std::string diff;
  std::string extra;
};

PatchBlocks compress_blocks(const std::string& ctrl_raw, const std::string& diff_raw, const std::string& extra_raw);

// Header ("BSDIFF40", block lengths from |blocks|, |newsize|) and the blocks.
std::string assemble_patch(const PatchBlocks& blocks, int64_t newsize);

// A complete patch from triples and the uncompressed diff and extra bytes.
std::string make_patch(const std::vector<PatchTriple>& triples, const std::string& diff, const std::string& extra,
                       int64_t newsize);

// The same with a control block given as raw bytes (to carry malformed values).
std::string make_patch_raw_ctrl(const std::string& ctrl_raw, const std::string& diff, const std::string& extra,
                                int64_t newsize);

// Real patches from /usr/bin/bsdiff and results of /usr/bin/bspatch; scratch
// files go to host directory |work_dir|. Empty results (and a test failure)
// when the tool fails.
std::string run_bsdiff(const std::string& old_bytes, const std::string& new_bytes, const std::string& work_dir);
std::string run_bspatch(const std::string& old_bytes, const std::string& patch, const std::string& work_dir);

// Reproducible bytes from a small generator, for file contents.
std::string pseudo_random_bytes(size_t n, uint32_t seed);

}  // namespace lumtest

#endif
