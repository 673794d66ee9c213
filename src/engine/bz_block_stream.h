// One bzip2 stream of a patch, decoded a block ahead on a helper thread.
//
// A bzip2 stream is a header ("BZh" and a level digit) and blocks, each of
// which starts with its own magic and carries its own CRC, then an end magic
// and the CRC of the whole stream. A block needs nothing of the blocks before
// it, so a second decoder can turn block j + 1 into its tables while the first
// hands out the bytes of block j: the helper thread feeds each block, re-aligned
// behind a header of its own, to a decoder of its own, and the reader takes the
// bytes from them in order. Two decoders are in flight at most, so memory stays
// at two decoders' tables (up to 3.6 MiB each) and a few small buffers.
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
// |plain| must not have been read from yet. Null when the helper thread or the
// memory cannot be had: the caller then reads with |plain| alone.
bz_block_stream* bz_block_stream_open(int fd, int64_t offset, bz_plain_read plain, void* ctx);

// The next |want| (1 to 1 MiB) bytes of the stream, with BZ2_bzRead's verdict.
bool bz_block_stream_read(bz_block_stream* s, unsigned char* dst, int64_t want);

// Stops the helper thread and frees everything; null is fine.
void bz_block_stream_close(bz_block_stream* s);

// Tests: whether the stream has handed over to the plain reader.
bool bz_block_stream_fell_back(const bz_block_stream* s);

#endif
