// One bzip2 stream of a patch, its blocks decoded ahead on worker threads.
//
// A bzip2 stream is a header ("BZh" and a level digit) and blocks, each of
// which starts with its own magic and carries its own CRC, then an end magic
// and the CRC of the whole stream. A block needs nothing of the blocks before
// it, so each block, re-aligned behind a header of its own, goes to a decoder
// of its own on a worker thread. Where a block ends is known once its decoder
// has read its tables (about a third of the work), so the next worker starts
// on the next block then, while the first turns its tables into bytes (the
// rest of the work). The bytes go into a shared pool of small pieces, which the
// reader takes in order and hands back; a block that expands to far more than
// the pool holds is decoded a piece at a time as the reader takes them, so
// memory stays bounded whatever a block holds: the workers' decoders (up to
// 3.6 MiB of tables each at level 9; the number of workers is capped by a
// budget for them) and the pool (1.5 MiB, 2.5 MiB with more than one worker).
//
// The bytes and the verdict of every read are those of BZ2_bzRead on the whole
// stream, made with the same sizes (see bz_block_stream_read): a read is
// answered from the blocks only when the plain reader would surely give the
// same answer, and anything unexpected (a block that does not decode, a CRC
// that does not match, a block that does not end where the next magic starts,
// a stream that ends early, an I/O error) hands the stream to the plain reader,
// which first makes again every read answered so far, in the same sizes, and
// then answers from there on. A damaged patch thus fails on the same read, with
// the same messages, as on one thread.
#ifndef LUM_FOTA_BZ_BLOCK_STREAM_H
#define LUM_FOTA_BZ_BLOCK_STREAM_H

#include <cstdint>

struct bz_block_stream;

// The plain reader: |want| bytes into |dst|; true when all of them came and the
// stream is still sound (or has just ended), as BZ2_bzRead's callers check it.
using bz_plain_read = bool (*)(void* ctx, unsigned char* dst, int64_t want);

// The stream that starts at byte |offset| of the open file |fd| (read with
// pread only, so the plain reader's own position on it is not disturbed).
// |plain| must not have been read from yet. At most |workers| worker threads
// (at least one; fewer where the stream's level makes the decoders too large
// for the memory budget). Null when the threads or the memory cannot be had:
// the caller then reads with |plain| alone.
bz_block_stream* bz_block_stream_open(int fd, int64_t offset, bz_plain_read plain, void* ctx, int workers);

// The next |want| (1 to 1 MiB) bytes of the stream, with BZ2_bzRead's verdict.
bool bz_block_stream_read(bz_block_stream* s, unsigned char* dst, int64_t want);

// Stops the workers and frees everything; null is fine.
void bz_block_stream_close(bz_block_stream* s);

// Tests: whether the stream has handed over to the plain reader.
bool bz_block_stream_fell_back(const bz_block_stream* s);

// Tests and benchmarks: the worker threads the stream runs.
int bz_block_stream_workers(const bz_block_stream* s);

#endif
