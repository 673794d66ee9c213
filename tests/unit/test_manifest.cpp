// The manifest format and the signature verdicts: what is written is read back
// whole, anything cut short or out of bounds is refused with a reason, and a
// signature is trusted only for the exact bytes and a key of the store.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "manifest.h"
#include "signature.h"

namespace {

// |s| stands for whole file content: length and hash come from the same bytes. A default
// lum_digest, by contrast, means that none is recorded.
lum_digest digest_of(const std::string& s) {
  lum_digest d;
  d.present = true;
  d.len = static_cast<uint32_t>(s.size());
  lum_sha256(s.data(), s.size(), d.sha256);
  return d;
}

lum_manifest sample() {
  lum_manifest m;
  m.filetotal = 3;
  // The ten characters are copied without a terminator, so reading the version as a string relies
  // on the rest of the field being zero.
  std::memcpy(m.from_version, "LUM_V1.0.0", 10);
  std::memcpy(m.to_version, "LUM_V1.1.0", 10);
  lum_manifest_entry e;
  std::strcpy(e.head.name, "cpuap");
  e.head.size = 100;
  e.head.offset = 884;
  e.head.imagesize = 4096;
  lum_sha256("patch", 5, e.payload_sha256);
  e.source = digest_of("old image");
  e.target = digest_of("new image");
  m.entries.push_back(e);
  // The same |e| is used again, so whatever is not set anew carries over: rootfs keeps the size,
  // offset and payload hash of cpuap. Resetting both digests gives an entry that records neither.
  std::strcpy(e.head.name, "rootfs");
  e.head.filecount = 2;
  e.source = lum_digest();
  e.target = lum_digest();
  m.entries.push_back(e);
  lum_manifest_file f;
  f.name = "/etc/app.conf";
  f.source = digest_of("a=1\n");
  f.target = digest_of("a=2\n");
  m.files.push_back(f);
  f.name = "/usr/bin/new";
  f.source = lum_digest();
  m.files.push_back(f);
  return m;
}

bool same_digest(const lum_digest& a, const lum_digest& b) {
  return a.present == b.present && a.len == b.len && std::memcmp(a.sha256, b.sha256, sizeof a.sha256) == 0;
}

TEST(Manifest, WhatIsWrittenIsReadBack) {
  lum_manifest m = sample();
  uint8_t seed[LUM_ED25519_SEED_LEN] = {1, 2, 3};
  // The body is taken before the signature is made and added, so the signature covers the body and
  // not itself.
  const std::vector<uint8_t> body = lum_manifest_body(&m);
  lum_manifest_signature sig;
  lum_sign(seed, body.data(), body.size(), &sig);
  m.signatures.push_back(sig);
  const std::vector<uint8_t> bytes = lum_manifest_serialize(&m);

  lum_manifest back;
  const char* reason = nullptr;
  ASSERT_TRUE(lum_manifest_parse(bytes.data(), bytes.size(), &back, &reason)) << reason;
  EXPECT_EQ(back.body_len, body.size());
  EXPECT_EQ(back.filetotal, 3);
  EXPECT_STREQ(back.to_version, "LUM_V1.1.0");
  ASSERT_EQ(back.entries.size(), 2u);
  EXPECT_EQ(std::memcmp(&back.entries[0].head, &m.entries[0].head, sizeof(part_head)), 0);
  EXPECT_TRUE(same_digest(back.entries[0].source, m.entries[0].source));
  EXPECT_TRUE(same_digest(back.entries[0].target, m.entries[0].target));
  EXPECT_FALSE(back.entries[1].source.present);
  ASSERT_EQ(back.files.size(), 2u);
  EXPECT_EQ(back.files[1].name, "/usr/bin/new");
  EXPECT_FALSE(back.files[1].source.present);
  EXPECT_TRUE(same_digest(back.files[0].target, m.files[0].target));
  ASSERT_EQ(back.signatures.size(), 1u);
  // Identical bytes from the parsed copy also cover the fields that are not compared one by one
  // above.
  EXPECT_EQ(lum_manifest_serialize(&back), bytes);
  EXPECT_EQ(lum_manifest_find_file(back, "/etc/app.conf", true), &back.files[0]);
  // With true the lookup asks for a source digest; /usr/bin/new has only a target, so it is not
  // found although its record exists.
  EXPECT_EQ(lum_manifest_find_file(back, "/usr/bin/new", true), nullptr);
  EXPECT_EQ(lum_manifest_find_entry(back, "cpuap"), &back.entries[0]);
}

// Every prefix of a valid manifest, and every byte appended, is refused; none
// reads past the bytes it was given (the sanitizer builds check that).
TEST(Manifest, EveryCutAndEveryExtraByteIsRefused) {
  lum_manifest m = sample();
  const std::vector<uint8_t> bytes = lum_manifest_serialize(&m);
  for (size_t n = 0; n < bytes.size(); ++n) {
    // Each cut is a vector of exactly n bytes, so a read beyond it leaves the allocation. For n =
    // 0 the data pointer may be null.
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    lum_manifest out;
    const char* reason = nullptr;
    EXPECT_FALSE(lum_manifest_parse(cut.data(), cut.size(), &out, &reason)) << n;
    EXPECT_NE(reason, nullptr);
  }
  std::vector<uint8_t> longer = bytes;
  longer.push_back(0);
  lum_manifest out;
  const char* reason = nullptr;
  EXPECT_FALSE(lum_manifest_parse(longer.data(), longer.size(), &out, &reason));
  EXPECT_STREQ(reason, "bytes after the signature section");
}

// Overwrites four bytes in place, low byte first: 0x201 becomes 01 02 00 00. The vector must
// already reach to at + 4.
void put32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(Manifest, FieldsOutOfBoundsAreRefusedWithTheirReason) {
  lum_manifest m = sample();
  const std::vector<uint8_t> good = lum_manifest_serialize(&m);
  const size_t file0 = LUM_MANIFEST_HEAD_LEN + 2 * LUM_MANIFEST_ENTRY_LEN;
  // sample() does not set body_len; the serialize call above fills it in and so has to come first.
  // The signature section starts where the body ends.
  const size_t sig = m.body_len;
  struct row {
    const char* what;
    size_t at;
    uint32_t value;
    const char* reason;
  };
  // Each row damages one field of a good manifest. A limit is tried one above its maximum. A count
  // of 3 is within the limits, but only two records are there, so the parser runs out of bytes
  // instead.
  const row rows[] = {
      {"magic", 0, 0x4d554c00, "wrong magic"},
      {"format", 8, 2, "unknown format version"},
      {"body length past the end", 12, 0x7fffffff, "truncated body"},
      {"body length short", 12, LUM_MANIFEST_HEAD_LEN, "truncated entry record"},
      {"entry count", 128, LUM_MANIFEST_MAX_ENTRIES + 1, "too many entries"},
      {"entry count one more", 128, 3, "truncated entry record"},
      {"file count", 132, LUM_MANIFEST_MAX_FILES + 1, "too many file records"},
      {"file count one more", 132, 3, "truncated file record"},
      {"digest flag", LUM_MANIFEST_HEAD_LEN + 304, 2, "bad digest field"},
      {"absent digest with a length", LUM_MANIFEST_HEAD_LEN + LUM_MANIFEST_ENTRY_LEN + 308, 5, "bad digest field"},
      {"file name length 0", file0, 0, "bad file name length"},
      {"file name length 256", file0, 256, "bad file name length"},
      {"file name past the body", file0, 200, "truncated file name"},
      {"signature count", sig + 8, LUM_MANIFEST_MAX_SIGNATURES + 1, "too many signatures"},
      {"a signature that is not there", sig + 8, 1, "truncated signature"},
  };
  for (const row& r : rows) {
    std::vector<uint8_t> b = good;
    // The name length is two bytes wide, and put32 would overwrite the two bytes behind it. The
    // label picks the width, so a new row for this field has to start with "file name".
    if (std::strncmp(r.what, "file name", 9) == 0) {
      b[r.at] = static_cast<uint8_t>(r.value);
      b[r.at + 1] = static_cast<uint8_t>(r.value >> 8);
    } else {
      put32(&b, r.at, r.value);
    }
    lum_manifest out;
    const char* reason = nullptr;
    EXPECT_FALSE(lum_manifest_parse(b.data(), b.size(), &out, &reason)) << r.what;
    EXPECT_STREQ(reason, r.reason) << r.what;
  }
}

TEST(Signature, TrustedOnlyForTheExactBodyAndAKeyOfTheStore) {
  lum_manifest m = sample();
  uint8_t seed[LUM_ED25519_SEED_LEN];
  lum_public_key key;
  lum_key_generate(seed, key.bytes);
  uint8_t other_seed[LUM_ED25519_SEED_LEN];
  lum_public_key other;
  lum_key_generate(other_seed, other.bytes);
  std::vector<uint8_t> body = lum_manifest_body(&m);

  // Without a signature the verdict is unsigned, even though the key is in the store.
  EXPECT_EQ(lum_signature_check(m, body.data(), {key}), LUM_SIG_UNSIGNED);
  lum_manifest_signature sig;
  lum_sign(seed, body.data(), body.size(), &sig);
  m.signatures.push_back(sig);
  EXPECT_EQ(lum_signature_check(m, body.data(), {key}), LUM_SIG_TRUSTED);
  EXPECT_EQ(lum_signature_check(m, body.data(), {other, key}), LUM_SIG_TRUSTED);
  // A signature made with a key outside the store is reported as untrusted rather than bad, also
  // when the store is empty.
  EXPECT_EQ(lum_signature_check(m, body.data(), {other}), LUM_SIG_UNTRUSTED_KEY);
  EXPECT_EQ(lum_signature_check(m, body.data(), {}), LUM_SIG_UNTRUSTED_KEY);
  body[30] ^= 1;
  EXPECT_EQ(lum_signature_check(m, body.data(), {key}), LUM_SIG_BAD);
  // Undoes the flip in the body, so that the next verdict can only come from the damaged
  // signature.
  body[30] ^= 1;
  m.signatures[0].signature[5] ^= 0x80;
  EXPECT_EQ(lum_signature_check(m, body.data(), {key}), LUM_SIG_BAD);
}

TEST(Signature, KeyFilesReadBackAndNothingElseParses) {
  uint8_t seed[LUM_ED25519_SEED_LEN];
  uint8_t pub[LUM_ED25519_PUBLIC_LEN];
  lum_key_generate(seed, pub);
  const std::string text = lum_key_text(LUM_PUBLIC_KEY_PREFIX, pub);
  uint8_t back[32];
  ASSERT_TRUE(lum_key_parse(LUM_PUBLIC_KEY_PREFIX, text.data(), text.size(), back));
  EXPECT_EQ(std::memcmp(back, pub, 32), 0);
  // A private key is never taken for a public one, nor the other way round.
  EXPECT_FALSE(lum_key_parse(LUM_PRIVATE_KEY_PREFIX, text.data(), text.size(), back));
  // Two characters short, one too long, and one of the right length with zz in place of the 25th
  // and 26th characters, so that this one has to fail on content.
  const std::string bad[] = {text.substr(0, text.size() - 2), text + "x", "lum_fota-ed25519-public zz" + text.substr(26),
                             ""};
  for (const std::string& b : bad) EXPECT_FALSE(lum_key_parse(LUM_PUBLIC_KEY_PREFIX, b.data(), b.size(), back)) << b;
}

}  // namespace
