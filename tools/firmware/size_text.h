// Sizes as people write them: bytes ("524288", "0x80000") or a number with a
// binary unit ("512k", "512KiB", "1M", "1MiB", "2G"). Used for every size the
// host tools take, on the command line and in a firmware manifest.
#ifndef LUM_FOTA_SIZE_TEXT_H
#define LUM_FOTA_SIZE_TEXT_H

#include <cstdint>
#include <string>

// Parses |text| into bytes. False, with |why| saying what is expected, for an
// empty text, an unknown unit, or a value that does not fit 64 bits.
bool parse_size_text(const std::string& text, uint64_t* out, std::string* why);

// A partition size: positive, below 4 GiB, a whole number of 128 KiB erase
// blocks, as every MTD partition of the device is.
bool parse_partition_size(const std::string& text, uint32_t* out, std::string* why);

#endif
