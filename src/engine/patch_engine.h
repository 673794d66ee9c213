// BSDIFF40 patch application: turns an old file into a new file.
//
// A patch is a 32-byte header followed by three bzip2 streams (control, diff,
// extra). The control block is a list of triples: add ctrl[0] diff bytes to the
// old bytes at the current old position, copy ctrl[1] extra bytes, then move the
// old position by ctrl[2].
//
// Memory and time: the old file is read once (a regular file is mapped, a
// device is read whole); the new file is never held whole but goes out in
// 128 KiB slices as it is built, to a work file "<new>.part" beside the new path that
// is synced and renamed over the new path once complete (its write-back is
// started as it goes out, so that the final sync has little left to wait for). A failed run removes
// the work file, so the new path keeps whatever it held, and the old and new
// path may be the same file. When the process may run on more than one
// processor, the three streams are decoded at the same time, one thread each,
// making exactly the reads that one thread would make, so that a damaged patch
// fails with the same messages on either path; the builder on the calling
// thread adds the old bytes and writes the slices. The diff stream's blocks are
// also decoded ahead on worker threads (bz_block_stream.h), and the extra
// stream's on one, with the same bytes and verdict on every read; the builder
// reads the diff stream itself. Peak memory is the old file plus the decoders
// (at bzip2 level 9 the diff stream's two workers' and the extra stream's
// worker's up to 3.6 MiB each, the control stream's small; a worker frees its
// decoder once it has no block left) and about 3.5 MiB of buffers.
//
// A patch is outside input, and the engine treats it that way:
// - every position and length sum is taken in 64 bits before it is checked, so
//   no patch can overflow it on a 64-bit host or on 32-bit ARM;
// - a patch integer whose magnitude does not fit 31 bits is a corrupt patch,
//   not a value to be cut down to 32 bits (see decode_patch_int);
// - a block that would start past the end of the patch file fails its reader;
// - a control block may hold at most newsize + 1 triples. Every triple that the
//   generator emits ends at a distinct position of the new file between 0 and
//   newsize, so a longer control block is corrupt; the bound keeps a small
//   compressed block of no-progress triples from running for ever.
#ifndef LUM_FOTA_PATCH_ENGINE_H
#define LUM_FOTA_PATCH_ENGINE_H

#include <cstddef>
#include <cstdint>

// Header of a BSDIFF40 patch file. The three lengths are patch integers.
struct bsdiff_header {
  char magic[8];               // "BSDIFF40"
  unsigned char bzctrllen[8];  // compressed control block length
  unsigned char bzdatalen[8];  // compressed diff block length
  unsigned char newsize[8];    // length of the new file
};
static_assert(sizeof(bsdiff_header) == 32, "BSDIFF40 header is 32 bytes");
static_assert(offsetof(bsdiff_header, magic) == 0, "magic at 0");
static_assert(offsetof(bsdiff_header, bzctrllen) == 8, "bzctrllen at 8");
static_assert(offsetof(bsdiff_header, bzdatalen) == 16, "bzdatalen at 16");
static_assert(offsetof(bsdiff_header, newsize) == 24, "newsize at 24");

constexpr const char* BSDIFF40_MAGIC = "BSDIFF40";
constexpr size_t BSDIFF40_INT_SIZE = 8;

// One patch integer: 8 bytes, sign and magnitude, least significant byte first;
// bit 7 of byte 7 is the sign. Stores the value and returns 0 when the magnitude
// fits 31 bits (a sign bit with magnitude 0 is 0); returns -1 and leaves
// *o_value alone otherwise, since a larger value in a 32-bit format can only be
// corruption.
int decode_patch_int(const unsigned char i_buf[BSDIFF40_INT_SIZE], int32_t* o_value);

// Applies the BSDIFF40 patch at device path |i_patch_path| to the old file (or
// MTD character device) |i_old_path| and writes the result to |i_new_path|.
// Returns 0 when the new file holds exactly the header's newsize bytes and has
// been synced to storage, -1 on any failure, reported on the console and in the
// run log under the tag lum_fota_applypatch. A failure leaves the new path as
// it was.
int lum_fota_applypatch(const char* i_old_path, const char* i_new_path, const char* i_patch_path);

// Tests and benchmarks: 1 builds on the calling thread alone, -1 the same with
// libbz2 alone (no block decoder of our own: the reference), 2 with the
// decoder threads, N of 3 and more with the decoder threads and N - 2 workers
// that decode the blocks of the stream with more compressed bytes ahead (fewer
// where the memory budget for their decoders says so; the other stream gets
// one); 0 (the default) decides from the processors
// this process may use: everything, with a worker per processor, with two or
// more, one thread with one.
extern int g_patch_engine_threads;

#endif
