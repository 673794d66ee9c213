// The byte-sum checksum of the package format: of the package body (checked by
// the verification) and of every file a rootfs record installs or replaces.
#ifndef LUM_FOTA_CHECKSUM_H
#define LUM_FOTA_CHECKSUM_H

#include <cstddef>
#include <cstdint>

// The plain 32-bit sum of |n| bytes taken as 0..255.
uint32_t byte_sum(const unsigned char* p, size_t n);

// Byte-sum checksum: the negated 32-bit sum of all bytes taken as 0..255.
// Empty data has checksum 0.
uint32_t buffer_checksum(const void* i_buf, size_t i_len);

// Checksum of the whole file at device path |i_path| into *o_checksum: 0, or
// -1 when it cannot be opened, read or held in memory.
int file_checksum(const char* i_path, uint32_t* o_checksum);

#endif
