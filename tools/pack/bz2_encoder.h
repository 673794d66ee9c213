// A bzip2 encoder for the patch generator's three blocks.
//
// Its output is a standard bzip2 stream (block size digit 9) that libbz2, and
// so Debian's bspatch and the agent's engine, decode. It uses the freedom the
// format leaves to an encoder to come out smaller than libbz2's own encoder:
//   - every block is tried with 2 to 6 Huffman tables, each refined over more
//     passes than libbz2 makes, and the smallest is kept;
//   - each 50-symbol group takes the table that costs it the fewest bits,
//     counting the bits of its selector after move-to-front;
//   - code lengths are Huffman lengths of the symbols each table codes, limited
//     to 17 bits, with unused symbols at the longest length.
// The Burrows-Wheeler transform comes from libdivsufsort (the rotations are
// the suffixes of the block written twice).
//
// A stream is cut into blocks first (bz2_plan), each block is encoded on its
// own (bz2_encode_block, safe to run on several threads at once) and the
// blocks are joined (bz2_join). The output depends on the input only.
#ifndef LUM_FOTA_PACK_BZ2_ENCODER_H
#define LUM_FOTA_PACK_BZ2_ENCODER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One block of a stream: the input bytes it covers.
struct bz2_block_span {
  size_t offset;
  size_t length;
};

// One encoded block: its bits, most significant first, and its CRC.
struct bz2_block_bits {
  std::string bytes;  // the bits, padded with zeros to a whole byte
  uint64_t bit_count = 0;
  uint32_t crc = 0;
};

// The most bytes a block holds after the format's first run-length step.
constexpr size_t BZ2_MAX_BLOCK = 100000 * 9 - 19;

// The blocks of |len| bytes of |data|: each as long as fits in |max_block|
// bytes after the format's first run-length step. Blocks of a plan with a
// smaller bound can be joined into one as long as their bytes after that step
// add up to BZ2_MAX_BLOCK at most: the cuts fall between the step's pieces.
std::vector<bz2_block_span> bz2_plan(const uint8_t* data, size_t len, size_t max_block = BZ2_MAX_BLOCK);

// The bytes |len| bytes of |data| take after the format's first run-length step.
size_t bz2_rle1_size(const uint8_t* data, size_t len);

// Encodes one block of a plan. False only when memory runs out.
bool bz2_encode_block(const uint8_t* data, const bz2_block_span& span, bz2_block_bits* out);

// The stream made of the encoded blocks, in order.
std::string bz2_join(const std::vector<bz2_block_bits>& blocks);

// The whole stream on the calling thread.
bool bz2_encode(const uint8_t* data, size_t len, std::string* out);

#endif
