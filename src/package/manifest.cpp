/*
 * Turns a package's manifest from bytes into a lum_manifest and back, and measures built files
 * against the digests it holds. When a package is read, lum_manifest_read fetches the payload from
 * the container, lum_manifest_parse checks and unpacks it, and lum_manifest_load_cached keeps the
 * result in static storage for later calls. The writers' checks then look up a target digest
 * there, hash the built file with lum_sha256_path and compare the two. When a manifest is made,
 * lum_manifest_body yields the bytes to sign and lum_manifest_serialize appends the signatures, so
 * signing comes between those two calls.
 */
#include "manifest.h"

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device.h"
#include "file_util.h"
#include "kiv_fota_dua.h"
#include "kiv_log_message.h"

namespace {

// Compared and written as exactly eight raw bytes; the arrays have no terminator, so they must not
// be used as C strings.
const char kBodyMagic[8] = {'L', 'U', 'M', 'F', 'O', 'T', 'A', 'M'};
const char kSigMagic[8] = {'L', 'U', 'M', 'F', 'O', 'T', 'A', 'S'};

// Each byte is widened before its shift, so a top byte of 0x80 or more never reaches a sign bit.
// Assembling by bytes also works at unaligned positions: 88 55 AA 55 gives 0x55AA5588.
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}
void put_bytes(std::vector<uint8_t>* out, const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  out->insert(out->end(), b, b + n);
}

// Reads a fixed 40 bytes, so the caller must have checked that the whole record is present. On
// false, *d may already be partly filled and has to be discarded.
bool parse_digest(const uint8_t* p, lum_digest* d) {
  const uint32_t present = get32(p);
  if (present > 1) return false;
  d->present = present == 1;
  d->len = get32(p + 4);
  std::memcpy(d->sha256, p + 8, LUM_SHA256_LEN);
  if (!d->present) {
    // An absent digest is all zero, so that one manifest has one encoding.
    if (d->len != 0) return false;
    for (uint8_t b : d->sha256) {
      if (b != 0) return false;
    }
  }
  return true;
}

// Writes 40 bytes in either case. Whatever length or hash is left in an absent digest is replaced
// by zeros, because parse_digest refuses anything else.
void put_digest(std::vector<uint8_t>* out, const lum_digest& d) {
  put32(out, d.present ? 1 : 0);
  put32(out, d.present ? d.len : 0);
  if (d.present) {
    put_bytes(out, d.sha256, LUM_SHA256_LEN);
  } else {
    out->insert(out->end(), LUM_SHA256_LEN, 0);
  }
}

// A NUL-terminated text inside a fixed field.
bool terminated(const char* field, size_t width) { return strnlen(field, width) < width; }

}  // namespace

// Everything is collected in a local manifest and moved out only after the last check, so a
// refused input leaves *o_manifest as it was.
bool lum_manifest_parse(const uint8_t* data, size_t len, lum_manifest* o_manifest, const char** o_reason) {
  auto bad = [&](const char* why) {
    *o_reason = why;
    return false;
  };
  lum_manifest m;
  // Has to come first: the fixed fields up to offset 135 are read below without further length
  // checks.
  if (len < LUM_MANIFEST_HEAD_LEN) return bad("truncated header");
  if (len > LUM_MANIFEST_MAX_SIZE) return bad("larger than the manifest bound");
  if (std::memcmp(data, kBodyMagic, sizeof kBodyMagic) != 0) return bad("wrong magic");
  if (get32(data + 8) != LUM_MANIFEST_FORMAT) return bad("unknown format version");
  const uint32_t body_len = get32(data + 12);
  m.package_magic = get32(data + 16);
  m.filetotal = static_cast<int32_t>(get32(data + 20));
  // Copied without a terminator check, since the package verification compares all 52 bytes with
  // the header's field. Treat it as raw bytes, not as a C string.
  std::memcpy(m.from_version, data + 24, sizeof m.from_version);
  std::memcpy(m.to_version, data + 76, sizeof m.to_version);
  if (!terminated(m.to_version, sizeof m.to_version)) return bad("target version not terminated");
  const uint32_t entry_count = get32(data + 128);
  const uint32_t file_count = get32(data + 132);
  if (entry_count > LUM_MANIFEST_MAX_ENTRIES) return bad("too many entries");
  if (file_count > LUM_MANIFEST_MAX_FILES) return bad("too many file records");
  // With body_len held to at most len, the record checks below need only compare against body_len
  // to stay inside the data as well.
  if (body_len < LUM_MANIFEST_HEAD_LEN || body_len > len) return bad("truncated body");

  // 64 bits wide, so adding record and name lengths cannot wrap before the comparison with
  // body_len.
  uint64_t at = LUM_MANIFEST_HEAD_LEN;
  for (uint32_t i = 0; i < entry_count; ++i) {
    if (at + LUM_MANIFEST_ENTRY_LEN > body_len) return bad("truncated entry record");
    const uint8_t* p = data + at;
    lum_manifest_entry e;
    std::memcpy(&e.head, p, sizeof e.head);
    // The terminator is required here because lum_manifest_find_entry later runs strcmp over this
    // field.
    if (!terminated(e.head.name, sizeof e.head.name) || e.head.name[0] == '\0') return bad("entry name not terminated");
    std::memcpy(e.payload_sha256, p + 272, LUM_SHA256_LEN);
    if (!parse_digest(p + 304, &e.source) || !parse_digest(p + 344, &e.target)) return bad("bad digest field");
    m.entries.push_back(e);
    at += LUM_MANIFEST_ENTRY_LEN;
  }
  for (uint32_t i = 0; i < file_count; ++i) {
    if (at + LUM_MANIFEST_FILE_LEN > body_len) return bad("truncated file record");
    const uint8_t* p = data + at;
    const uint16_t name_len = get16(p);
    if (name_len == 0 || name_len > LUM_MANIFEST_NAME_MAX || get16(p + 2) != 0) return bad("bad file name length");
    // The fixed 84 bytes are checked before the name length is read from them, and the name only
    // once its length is known. A record for "/etc/a" takes 84 + 6 = 90 bytes.
    if (at + LUM_MANIFEST_FILE_LEN + name_len > body_len) return bad("truncated file name");
    lum_manifest_file f;
    if (!parse_digest(p + 4, &f.source) || !parse_digest(p + 44, &f.target)) return bad("bad digest field");
    f.name.assign(reinterpret_cast<const char*>(p + LUM_MANIFEST_FILE_LEN), name_len);
    // A name with a NUL inside could never equal the C string that lum_manifest_find_file compares
    // it with.
    if (f.name.find('\0') != std::string::npos || f.name[0] != '/') return bad("file name not an absolute path");
    m.files.push_back(std::move(f));
    at += LUM_MANIFEST_FILE_LEN + name_len;
  }
  // The declared length and the records must agree exactly, so the signed bytes hold nothing that
  // was not parsed.
  if (at != body_len) return bad("body length does not match its records");

  if (at + LUM_MANIFEST_SIG_HEAD_LEN > len) return bad("truncated signature section");
  const uint8_t* s = data + at;
  if (std::memcmp(s, kSigMagic, sizeof kSigMagic) != 0) return bad("bad signature section");
  const uint32_t sig_count = get32(s + 8);
  if (sig_count > LUM_MANIFEST_MAX_SIGNATURES) return bad("too many signatures");
  at += LUM_MANIFEST_SIG_HEAD_LEN;
  if (at + static_cast<uint64_t>(sig_count) * LUM_MANIFEST_SIG_LEN > len) return bad("truncated signature");
  for (uint32_t i = 0; i < sig_count; ++i) {
    lum_manifest_signature sig;
    std::memcpy(sig.key, data + at, sizeof sig.key);
    std::memcpy(sig.signature, data + at + sizeof sig.key, sizeof sig.signature);
    m.signatures.push_back(sig);
    at += LUM_MANIFEST_SIG_LEN;
  }
  if (at != len) return bad("bytes after the signature section");
  m.body_len = body_len;
  *o_manifest = std::move(m);
  return true;
}

// Field order and widths must mirror lum_manifest_parse. The parser's limits are not applied here:
// the caller keeps counts within the bounds and names between 1 and 255 bytes, as the length is
// stored in 16 bits.
std::vector<uint8_t> lum_manifest_body(lum_manifest* m) {
  std::vector<uint8_t> out;
  put_bytes(&out, kBodyMagic, sizeof kBodyMagic);
  put32(&out, LUM_MANIFEST_FORMAT);
  put32(&out, 0);  // body length, set below
  put32(&out, m->package_magic);
  put32(&out, static_cast<uint32_t>(m->filetotal));
  put_bytes(&out, m->from_version, sizeof m->from_version);
  put_bytes(&out, m->to_version, sizeof m->to_version);
  put32(&out, static_cast<uint32_t>(m->entries.size()));
  put32(&out, static_cast<uint32_t>(m->files.size()));
  for (const lum_manifest_entry& e : m->entries) {
    put_bytes(&out, &e.head, sizeof e.head);
    put_bytes(&out, e.payload_sha256, LUM_SHA256_LEN);
    put_digest(&out, e.source);
    put_digest(&out, e.target);
  }
  for (const lum_manifest_file& f : m->files) {
    put16(&out, static_cast<uint16_t>(f.name.size()));
    put16(&out, 0);
    put_digest(&out, f.source);
    put_digest(&out, f.target);
    put_bytes(&out, f.name.data(), f.name.size());
  }
  m->body_len = static_cast<uint32_t>(out.size());
  // Patches the placeholder at offset 12 now that the size is known. Without entries or files the
  // body is 136 bytes, stored as 88 00 00 00.
  for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<uint8_t>(m->body_len >> (8 * i));
  return out;
}

// The signatures lie outside the body, so adding one to m->signatures does not change the bytes
// that the others cover. Changing any other serialized field after signing does.
std::vector<uint8_t> lum_manifest_serialize(lum_manifest* m) {
  std::vector<uint8_t> out = lum_manifest_body(m);
  put_bytes(&out, kSigMagic, sizeof kSigMagic);
  put32(&out, static_cast<uint32_t>(m->signatures.size()));
  for (const lum_manifest_signature& s : m->signatures) {
    put_bytes(&out, s.key, sizeof s.key);
    put_bytes(&out, s.signature, sizeof s.signature);
  }
  return out;
}

// The result points into m.entries and is valid only while that vector is neither changed nor
// destroyed.
const lum_manifest_entry* lum_manifest_find_entry(const lum_manifest& m, const char* name) {
  for (const lum_manifest_entry& e : m.entries) {
    if (std::strcmp(e.head.name, name) == 0) return &e;
  }
  return nullptr;
}

// Records of the same path that lack the wanted side are passed over, so a later record of that
// path can still be found.
const lum_manifest_file* lum_manifest_find_file(const lum_manifest& m, const char* name, bool want_source) {
  for (const lum_manifest_file& f : m.files) {
    if (f.name == name && (want_source ? f.source.present : f.target.present)) return &f;
  }
  return nullptr;
}

void lum_sha256(const void* data, size_t len, uint8_t out[LUM_SHA256_LEN]) {
  crypto_hash_sha256(out, static_cast<const unsigned char*>(data), len);
}

// Hashes block by block, so memory use does not grow with the file. *o_digest is written only on
// success.
int lum_sha256_path(const char* path, int64_t limit, lum_digest* o_digest) {
  const int fd = device_open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  constexpr size_t kBlock = 128 * 1024;
  unsigned char* block = static_cast<unsigned char*>(std::malloc(kBlock));
  if (block == nullptr) {
    device_close(fd);
    errno = ENOMEM;
    return -1;
  }
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  int64_t total = 0;
  int rc = 0;
  for (;;) {
    size_t want = kBlock;
    // Trims the last read to the limit. With a limit of 200000 the first read asks for 131072
    // bytes and, if that is filled, the second for 68928; then nothing is left and the loop ends.
    // A limit of 0 gives the digest of no bytes.
    if (limit >= 0 && static_cast<int64_t>(want) > limit - total) want = static_cast<size_t>(limit - total);
    if (want == 0) break;
    const ssize_t got = ::read(fd, block, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      rc = -1;
      break;
    }
    if (got == 0) break;
    crypto_hash_sha256_update(&st, block, static_cast<unsigned long long>(got));
    total += got;
  }
  // Freeing and closing may change errno, which callers use to report the read error.
  const int saved = errno;
  std::free(block);
  device_close(fd);
  errno = saved;
  if (rc != 0) return -1;
  o_digest->present = true;
  // A length beyond 32 bits never equals a manifest's.
  o_digest->len = total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
  crypto_hash_sha256_final(&st, o_digest->sha256);
  return 0;
}

// Two absent digests are not equal: without a digest on both sides there is nothing to confirm.
bool lum_digest_equal(const lum_digest& have, const lum_digest& want) {
  return have.present && want.present && have.len == want.len &&
         std::memcmp(have.sha256, want.sha256, LUM_SHA256_LEN) == 0;
}

std::string lum_hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

std::string lum_digest_text(const lum_digest& d) {
  if (!d.present) return "none";
  return std::to_string(d.len) + ":" + lum_hex(d.sha256, LUM_SHA256_LEN);
}

// Walks the whole table instead of looking only at the last entry, so that a second or misplaced
// manifest is reported as an error and not taken for a package without one.
int lum_manifest_read(const char* package_path, std::vector<uint8_t>* o_bytes, part_head* o_entry,
                      const char** o_reason) {
  *o_reason = "cannot be read";
  const int fd = device_open(package_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Closes the descriptor on every return below.
  struct fd_closer {
    int fd;
    ~fd_closer() { device_close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  const int64_t file_len = st.st_size;
  head_info head;
  if (::pread(fd, &head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return -1;
  if (head.filetotal <= 0) return 0;
  int32_t found = -1;
  part_head entry;
  for (int32_t i = 0; i < head.filetotal; ++i) {
    part_head h;
    const int64_t pos = LUM_PACKAGE_HEAD_SIZE + static_cast<int64_t>(LUM_PACKAGE_ENTRY_SIZE) * i;
    if (::pread(fd, &h, sizeof h, static_cast<off_t>(pos)) != static_cast<ssize_t>(sizeof h)) {
      *o_reason = "table cut short";
      return found < 0 ? 0 : -1;
    }
    // The length test must precede strcmp, which would run past the field of an unterminated name.
    if (strnlen(h.name, sizeof h.name) < sizeof h.name && std::strcmp(h.name, LUM_MANIFEST_ENTRY_NAME) == 0) {
      if (found >= 0) {
        *o_reason = "more than one manifest entry";
        return -1;
      }
      found = i;
      entry = h;
    }
  }
  if (found < 0) return 0;
  // The verification pairs manifest entry i with table entry i, which works only if the manifest
  // comes after all the others. With a filetotal of 5 it must be at index 4.
  if (found != head.filetotal - 1) {
    *o_reason = "manifest is not the last entry";
    return -1;
  }
  // Tested before the buffer is sized, so a table entry cannot ask for more than 16 MiB.
  if (entry.size > LUM_MANIFEST_MAX_SIZE) {
    *o_reason = "larger than the manifest bound";
    return -1;
  }
  // Added in 64 bits: offset 0xFFFFFFF0 with size 0x20 would wrap to 0x10 in 32 bits and seem to
  // fit.
  if (static_cast<int64_t>(entry.offset) + entry.size > file_len) {
    *o_reason = "truncated signature";
    return -1;
  }
  o_bytes->assign(entry.size, 0);
  if (read_at(fd, o_bytes->data(), entry.size, static_cast<int64_t>(entry.offset)) !=
      static_cast<ssize_t>(entry.size)) {
    return -1;
  }
  *o_entry = entry;
  return 1;
}

// The statics have no lock, so calls must not overlap. A result of 0 is cached too; *o_manifest is
// then set, but its content does not belong to this package and must not be used.
int lum_manifest_load_cached(const char* package_path, const lum_manifest** o_manifest) {
  static lum_manifest cached;
  static struct stat cached_st;
  static bool have = false;
  static int cached_rc = 0;
  struct stat st;
  if (device_stat(package_path, &st) != 0) return -1;
  // The package counts as unchanged while device, inode, size and modification time to the
  // nanosecond all agree.
  if (have && st.st_dev == cached_st.st_dev && st.st_ino == cached_st.st_ino && st.st_size == cached_st.st_size &&
      st.st_mtim.tv_sec == cached_st.st_mtim.tv_sec && st.st_mtim.tv_nsec == cached_st.st_mtim.tv_nsec) {
    *o_manifest = &cached;
    return cached_rc;
  }
  // Stays false if reading or parsing fails, so a failure is not remembered and the next call
  // tries again.
  have = false;
  std::vector<uint8_t> bytes;
  part_head entry;
  const char* reason = nullptr;
  int rc = lum_manifest_read(package_path, &bytes, &entry, &reason);
  if (rc == 1) {
    rc = lum_manifest_parse(bytes.data(), bytes.size(), &cached, &reason) ? 1 : -1;
  }
  if (rc < 0) return -1;
  // This stat was taken before the read, so a package replaced in between differs from it at the
  // next call and is read again.
  cached_st = st;
  cached_rc = rc;
  have = true;
  *o_manifest = &cached;
  return rc;
}

int lum_manifest_check_target(const char* log_tag, const char* entry, const char* file, const char* path) {
  const lum_manifest* m = nullptr;
  const int rc = lum_manifest_load_cached(KIV_DUA_DELTA_PACKAGE, &m);
  return lum_manifest_check_loaded(rc, m, log_tag, entry, file, path);
}

// With |file| given, only that file's record is consulted and |entry| serves the messages. |m| is
// not touched unless |rc| is positive.
int lum_manifest_check_loaded(int rc, const lum_manifest* m, const char* log_tag, const char* entry, const char* file,
                              const char* path) {
  if (rc == 0) return 0;
  if (rc < 0) {
    kiv_log_message(log_tag, "manifest of the package cannot be read, %s is not installed\n",
                    file != nullptr ? file : entry);
    return -1;
  }
  const lum_digest* want = nullptr;
  if (file != nullptr) {
    const lum_manifest_file* f = lum_manifest_find_file(*m, file, false);
    // No test of present is needed here, unlike for an entry below, because the lookup returns
    // only records that have a target.
    if (f != nullptr) want = &f->target;
  } else {
    const lum_manifest_entry* e = lum_manifest_find_entry(*m, entry);
    if (e != nullptr && e->target.present) want = &e->target;
  }
  if (want == nullptr) return 0;
  lum_digest have;
  // Hashes the whole file without a limit, so extra bytes after the expected content also count as
  // a mismatch.
  if (lum_sha256_path(path, -1, &have) != 0) {
    kiv_log_message(log_tag, "%s: cannot read %s to check it: %s\n", entry, path, std::strerror(errno));
    return -1;
  }
  if (lum_digest_equal(have, *want)) return 0;
  const std::string what = file != nullptr ? std::string(entry) + " " + file : std::string(entry);
  kiv_log_message(log_tag, "%s: target digest mismatch, built %s, manifest %s; not installed\n", what.c_str(),
                  lum_digest_text(have).c_str(), lum_digest_text(*want).c_str());
  return -1;
}
