// One bzip2 stream of a patch, decoded on the calling thread by a block
// decoder of our own, for the build on one processor.
//
// libbz2 turns a block's tables into bytes by walking its inverse transform one
// step at a time, each step a load from a 3.6 MB table that waits on memory,
// and adds every output byte to the CRC one at a time. This decoder walks the
// chain from both ends at once (two independent loads in flight), writes runs
// with memset and takes the CRC eight bytes at a time; a stream then decodes
// in about two thirds of libbz2's time on one core.
//
// The bytes and the verdict of every read are those of BZ2_bzRead on the whole
// stream, made with the same sizes, as bz_block_stream promises: the decoder
// accepts only a subset of what libbz2 accepts (every check libbz2 makes, and
// more: a Huffman code must be complete, no randomised block, no run cut at
// the block's end), a block's bytes count only when its CRC matches, and
// anything else hands the stream to the plain reader, which first makes again
// every read answered so far.
#ifndef LUM_FOTA_BZ_FAST_STREAM_H
#define LUM_FOTA_BZ_FAST_STREAM_H

#include <cstdint>

#include "bz_block_stream.h"

struct bz_fast_stream;

// Tables that several streams decoded on one thread take turns to use: a block
// needs them only until its bytes are laid out (about 8 bytes per symbol of the
// block: 7.2 MB at level 9). Null when the memory cannot be had.
struct bz_fast_tables;
bz_fast_tables* bz_fast_tables_new();
void bz_fast_tables_free(bz_fast_tables* t);

// The stream that starts at byte |offset| of the open file |fd| (read with
// pread only). |plain| must not have been read from yet. Null when the memory
// cannot be had: the caller then reads with |plain| alone.
bz_fast_stream* bz_fast_stream_open(int fd, int64_t offset, bz_plain_read plain, void* ctx, bz_fast_tables* tables);

// The next |want| (1 to 1 MiB) bytes of the stream, with BZ2_bzRead's verdict.
bool bz_fast_stream_read(bz_fast_stream* s, unsigned char* dst, int64_t want);

void bz_fast_stream_close(bz_fast_stream* s);

// Tests: whether the stream has handed over to the plain reader.
bool bz_fast_stream_fell_back(const bz_fast_stream* s);

#endif
