// BSDIFF40 patch generator: the host side of the device's patch engine.
//
// The patch has the classic layout (32-byte header, then the control, diff and
// extra blocks, each one bzip2 stream), so the agent's engine and Debian's
// bspatch both apply it. The matching follows the published bsdiff method:
// the old file is suffix sorted, and for each position of the new file the
// longest exact match in the old file is looked up; a match is taken when it
// beats the alignment already in use by more than a few bytes, and every taken
// match is widened forwards and backwards into an approximate match (one where
// at least half of the bytes agree), whose byte differences go to the diff block
// and whose gaps go to the extra block.
//
// Two things make it faster than the reference tool on large images: the
// suffix array comes from libdivsufsort, and the new file is matched in fixed
// 256 KiB chunks on all processors (a match that goes on across a chunk
// boundary is joined into one control triple again). One thing makes its
// patches smaller: each chunk is matched by a few variants of the match choice
// (a look-ahead past each candidate match, a choice among old positions that
// match equally long, the threshold), each also with its short matches
// dissolved into extra bytes and with its nearby matches of (nearly) one
// alignment merged, and keeps the one whose bytes (diff, extra and control)
// are the smallest after bzip2. The chunk size and the variants do
// not depend on the number of threads, so one input gives one patch on every
// machine.
#ifndef LUM_FOTA_PACK_BSDIFF_GENERATOR_H
#define LUM_FOTA_PACK_BSDIFF_GENERATOR_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Both files of a patch are limited to what the engine's 32-bit sizes and
// positions can address.
constexpr size_t BSDIFF_MAX_FILE_SIZE = 0x7FFFFFFF;

// The new file is matched in chunks of this many bytes, each on its own.
constexpr size_t BSDIFF_CHUNK_SIZE = 256u << 10;

struct bsdiff_options {
  // Threads for matching and compression; 0 takes one per processor in the
  // affinity mask.
  unsigned threads = 0;
  // Called now and then from the calling thread with the phase ("sorting",
  // "matching", "compressing") and the fraction of that phase done (0..1).
  std::function<void(const char* phase, double fraction)> progress;
};

// Makes the BSDIFF40 patch that turns |old_data| into |new_data| and stores it
// in *o_patch. Returns true, or false with a one-line reason in *o_error (a file
// too large, no memory, a library failure).
bool bsdiff_make_patch(const uint8_t* old_data, size_t old_size, const uint8_t* new_data, size_t new_size,
                       const bsdiff_options& options, std::string* o_patch, std::string* o_error);

#endif
