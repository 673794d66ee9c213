// The package manifest: what every entry of the package must find on the
// device and what it must produce, by SHA-256 and length, signed by whoever
// made the package.
//
// It travels as one more entry of the container, named "manifest", always the
// last in the table. No update table names it, so an agent that knows nothing
// of it skips it and the container stays valid for it.
//
// Layout (version 1; every integer 32-bit little-endian unless said otherwise):
//
//   body, the signed bytes:
//     0   8  magic "LUMFOTAM"
//     8   4  format version, 1
//    12   4  body length in bytes (where the signature section starts)
//    16   4  the package header's magic (0x55AA5588)
//    20   4  the package header's filetotal (the manifest entry included)
//    24  52  the package header's version field, all 52 bytes (the firmware it leads from)
//    76  52  the firmware version it leads to, NUL-terminated inside the field
//   128   4  E, the number of entries described (every table entry but the manifest)
//   132   4  F, the number of file records (the rootfs entry's files)
//   136      E entry records of 384 bytes, in table order:
//              0 272  an exact copy of the entry's part_head (name, size, offset, imagesize, filecount)
//            272  32  SHA-256 of the entry's payload
//            304  40  source: what the entry's writer expects to find
//            344  40  target: what the entry's writer must produce
//            a digest is: 4 present (0 or 1), 4 length, 32 SHA-256 (all zero when absent)
//            then F file records, each 84 bytes plus its name:
//              0   2  name length N, 1..255 (16-bit)
//              2   2  zero
//              4  40  source (the old file of a modify record)
//             44  40  target (the new file of an add or modify record)
//             84   N  the absolute device path of the file, no NUL
//   signature section, right after the body:
//     0   8  magic "LUMFOTAS"
//     8   4  S, the number of signatures, 0..4
//    12      S times: 32 bytes Ed25519 public key, 64 bytes signature of the body
//
// Sources: the image file as installed (cpuap, cpuphy, recovery-kernel); for
// uboot the whole partition as the patch reads it (old image, then 0xFF up to
// the partition size). Targets: the new image, the decompressed whole image
// (cpurpm, nvrw, nvrwo), the new boot loader, the new agent (recovery). The
// rootfs entry has neither; its files carry their own.
//
// Parsing takes nothing on trust: every length and count is checked against
// the bytes present and the bounds below, reserved fields must be zero, and the
// section must end exactly where the payload does.
#ifndef LUM_FOTA_MANIFEST_H
#define LUM_FOTA_MANIFEST_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kiv_file_package.h"

constexpr const char* LUM_MANIFEST_ENTRY_NAME = "manifest";
constexpr uint32_t LUM_MANIFEST_FORMAT = 1;

// Bounds: a manifest larger than this is refused before it is read whole.
constexpr uint32_t LUM_MANIFEST_MAX_SIZE = 16u * 1024 * 1024;
constexpr uint32_t LUM_MANIFEST_MAX_ENTRIES = 64;
constexpr uint32_t LUM_MANIFEST_MAX_FILES = 100000;
constexpr uint32_t LUM_MANIFEST_MAX_SIGNATURES = 4;
constexpr uint32_t LUM_MANIFEST_NAME_MAX = 255;

constexpr size_t LUM_SHA256_LEN = 32;
constexpr size_t LUM_ED25519_PUBLIC_LEN = 32;
constexpr size_t LUM_ED25519_SIGNATURE_LEN = 64;

constexpr size_t LUM_MANIFEST_HEAD_LEN = 136;
constexpr size_t LUM_MANIFEST_DIGEST_LEN = 40;
constexpr size_t LUM_MANIFEST_ENTRY_LEN = 384;
constexpr size_t LUM_MANIFEST_FILE_LEN = 84;
constexpr size_t LUM_MANIFEST_SIG_HEAD_LEN = 12;
constexpr size_t LUM_MANIFEST_SIG_LEN = 96;

struct lum_digest {
  bool present = false;
  uint32_t len = 0;
  uint8_t sha256[LUM_SHA256_LEN] = {};
};

struct lum_manifest_entry {
  part_head head = {};  // the table entry as the package must carry it
  uint8_t payload_sha256[LUM_SHA256_LEN] = {};
  lum_digest source;
  lum_digest target;
};

struct lum_manifest_file {
  std::string name;
  lum_digest source;
  lum_digest target;
};

struct lum_manifest_signature {
  uint8_t key[LUM_ED25519_PUBLIC_LEN];
  uint8_t signature[LUM_ED25519_SIGNATURE_LEN];
};

struct lum_manifest {
  uint32_t package_magic = LUM_PACKAGE_MAGIC;
  int32_t filetotal = 0;
  char from_version[52] = {};
  char to_version[52] = {};
  std::vector<lum_manifest_entry> entries;
  std::vector<lum_manifest_file> files;
  std::vector<lum_manifest_signature> signatures;
  uint32_t body_len = 0;  // set by parse and serialize
};

// Parses |len| bytes. true with *o_manifest filled, or false with the reason
// (a short, fixed text such as "truncated signature section") in *o_reason.
bool lum_manifest_parse(const uint8_t* data, size_t len, lum_manifest* o_manifest, const char** o_reason);

// The signed bytes of |m| (its body), and the whole payload (body plus the
// signature section with m.signatures). Both set m.body_len.
std::vector<uint8_t> lum_manifest_body(lum_manifest* m);
std::vector<uint8_t> lum_manifest_serialize(lum_manifest* m);

// The entry record of |name|, or null.
const lum_manifest_entry* lum_manifest_find_entry(const lum_manifest& m, const char* name);
// The first file record of |name| that has a target (or, with |want_source|, a
// source), or null.
const lum_manifest_file* lum_manifest_find_file(const lum_manifest& m, const char* name, bool want_source);

// SHA-256 of memory.
void lum_sha256(const void* data, size_t len, uint8_t out[LUM_SHA256_LEN]);

// SHA-256 and length of the first |limit| bytes of the file or device at device
// path |path| (the whole file when |limit| is negative). 0, or -1 when it cannot
// be opened or read (errno set). A file shorter than |limit| gives its own
// length, which then differs from what was asked.
int lum_sha256_path(const char* path, int64_t limit, lum_digest* o_digest);

// True when |have| is a present digest equal to |want| (same length, same hash).
bool lum_digest_equal(const lum_digest& have, const lum_digest& want);

// The digest as "LEN:HEX" for messages; "none" when absent.
std::string lum_digest_text(const lum_digest& d);
std::string lum_hex(const uint8_t* p, size_t n);

// Loads the manifest of the package at device path |package_path| for the
// writers' target checks. 1 with *o_manifest set (valid until the next call with
// a different package), 0 when the package carries no manifest, -1 when it
// cannot be read or the manifest is malformed. The parsed manifest is kept while
// the package file stays the same, so a writer's many records cost one parse.
int lum_manifest_load_cached(const char* package_path, const lum_manifest** o_manifest);

// Reads the table of the package at device path |package_path| and, when its
// last entry is named "manifest", the manifest payload. 1 with the bytes and the
// entry, 0 when no entry is named "manifest", -1 with a reason when the manifest
// entry is out of place, too large or cannot be read.
int lum_manifest_read(const char* package_path, std::vector<uint8_t>* o_bytes, part_head* o_entry,
                      const char** o_reason);

// The writers' one-call check of what they are about to install: the file at
// device path |path| against the target digest of entry |entry| (or, when |file|
// is not null, of the rootfs file record |file|). 0 when it matches or when the
// package carries no manifest or no target for it; -1 otherwise, after printing
// and logging under |log_tag| which entry and both digests.
int lum_manifest_check_target(const char* log_tag, const char* entry, const char* file, const char* path);
// The same check against a manifest already loaded by lum_manifest_load_cached
// (|loaded| its result, |m| what it gave): a writer that installs many files
// from one package loads it once instead of querying the package per file.
int lum_manifest_check_loaded(int loaded, const lum_manifest* m, const char* log_tag, const char* entry,
                              const char* file, const char* path);

#endif
