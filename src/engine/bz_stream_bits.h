// Reading a bzip2 stream's raw bits from a file, shared by the two block
// decoders of the diff and extra streams (bz_block_stream on several
// processors, bz_fast_stream on one). Both read with pread only, so the plain
// reader's own position on the file is never disturbed.
#ifndef LUM_FOTA_BZ_STREAM_BITS_H
#define LUM_FOTA_BZ_STREAM_BITS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bz_block_stream.h"

// The 48-bit magics that open a block and end a stream.
constexpr uint64_t kBzBlockMagic = 0x314159265359ULL;
constexpr uint64_t kBzEndMagic = 0x177245385090ULL;

// The 80 bits from bit |bit| of the stream whose first byte is at file offset
// |base|: a magic's 48 and the CRC's 32 that follow it. False when the file
// has not that many.
bool bz_bits_at(int fd, int64_t base, int64_t bit, uint64_t* magic, uint32_t* after);

// The level digit of the stream header ("BZh" and '1' to '9') at file offset
// |offset|, as a number from 1 to 9; 0 when the header is not one.
int bz_stream_level(int fd, int64_t offset);

// The hand-over to the plain reader: every read answered from the blocks so
// far (|log|, their sizes in order) made again through |plain| in the same
// sizes, so that it stands where the blocks left off; |log| is emptied. False
// when one of them fails or there is no memory for them.
bool bz_replay_reads(bz_plain_read plain, void* ctx, std::vector<uint32_t>* log);

#endif
