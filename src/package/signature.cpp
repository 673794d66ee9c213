/*
 * Turns key files into Ed25519 keys and judges a manifest's signatures against them; key
 * generation and signing sit beside this. lum_trust_store_load passes each file's text through
 * lum_key_parse and gathers the keys in a list of the kind lum_signature_check takes. lum_key_text
 * writes the format lum_key_parse reads. Functions that call into libsodium run sodium_ready
 * first.
 */
#include "signature.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device.h"

namespace {

// libsodium picks its implementations once; every entry point below may be
// the first use.
void sodium_ready() {
  // sodium_init returns 1 when it has already run, so only a negative result is a failure and
  // repeated calls are harmless.
  if (sodium_init() < 0) {
    std::fprintf(stderr, "libsodium cannot start\n");
    std::abort();
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool lum_key_parse(const char* prefix, const char* text, size_t len, uint8_t out[32]) {
  const size_t plen = std::strlen(prefix);
  // The length test comes first, so neither the prefix comparison nor the 64 digits can be read
  // past |len|.
  if (len < plen + 64 || std::memcmp(text, prefix, plen) != 0) return false;
  const char* hex = text + plen;
  for (size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "4f" gives 4 << 4 | 15 = 79. A bad digit further on
    // returns false with the earlier bytes of |out| already written.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // Only a line end may follow.
  for (size_t i = plen + 64; i < len; ++i) {
    if (text[i] != '\n' && text[i] != '\r') return false;
  }
  return true;
}

std::string lum_key_text(const char* prefix, const uint8_t key[32]) {
  return std::string(prefix) + lum_hex(key, 32) + "\n";
}

void lum_trust_store_load(const char* dir, lum_trust_store* o_store) {
  *o_store = lum_trust_store();
  DIR* d = device_opendir(dir);
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes the choice of files under the key limit the same
  // on each load.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = std::string(dir) + "/" + name;
    struct stat st;
    if (device_stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (o_store->key_files.size() == LUM_TRUST_STORE_MAX_KEYS) break;
    // Recorded before the file is opened, so that one that fails to open or parse still makes
    // holds_keys() true.
    o_store->key_files.push_back(name);
    char text[160];
    ssize_t got = -1;
    const int fd = device_open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      got = ::read(fd, text, sizeof text);
      device_close(fd);
    }
    lum_public_key key;
    // A public key line takes 24 + 64 + 1 = 89 bytes. A read that fills all 160 may have been cut
    // short, so it is refused.
    if (got > 0 && static_cast<size_t>(got) < sizeof text &&
        lum_key_parse(LUM_PUBLIC_KEY_PREFIX, text, static_cast<size_t>(got), key.bytes)) {
      o_store->keys.push_back(key);
    } else {
      o_store->unreadable.push_back(name);
    }
  }
}

lum_signature_verdict lum_signature_check(const lum_manifest& m, const uint8_t* body,
                                          const std::vector<lum_public_key>& keys) {
  sodium_ready();
  if (m.signatures.empty()) return LUM_SIG_UNSIGNED;
  bool claimed = false;
  for (const lum_manifest_signature& s : m.signatures) {
    for (const lum_public_key& k : keys) {
      // The key named in the signature only selects a store key. A failed check does not end the
      // search, as a later signature may still verify.
      if (std::memcmp(s.key, k.bytes, sizeof k.bytes) != 0) continue;
      claimed = true;
      if (crypto_sign_verify_detached(s.signature, body, m.body_len, k.bytes) == 0) return LUM_SIG_TRUSTED;
    }
  }
  return claimed ? LUM_SIG_BAD : LUM_SIG_UNTRUSTED_KEY;
}

const char* lum_signature_verdict_text(lum_signature_verdict v) {
  switch (v) {
    case LUM_SIG_TRUSTED:
      return "signed by a trusted key";
    case LUM_SIG_UNSIGNED:
      return "not signed";
    case LUM_SIG_UNTRUSTED_KEY:
      return "signed by a key that is not trusted";
    case LUM_SIG_BAD:
      return "bad signature";
  }
  return "bad signature";
}

void lum_key_generate(uint8_t seed[LUM_ED25519_SEED_LEN], uint8_t public_key[LUM_ED25519_PUBLIC_LEN]) {
  sodium_ready();
  randombytes_buf(seed, LUM_ED25519_SEED_LEN);
  lum_key_public_of(seed, public_key);
}

void lum_key_public_of(const uint8_t seed[LUM_ED25519_SEED_LEN], uint8_t public_key[LUM_ED25519_PUBLIC_LEN]) {
  sodium_ready();
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(public_key, sk, seed);
  // sodium_memzero is used because a plain memset of a buffer about to go out of scope may be
  // optimised away.
  sodium_memzero(sk, sizeof sk);
}

void lum_sign(const uint8_t seed[LUM_ED25519_SEED_LEN], const uint8_t* data, size_t len,
              lum_manifest_signature* o_signature) {
  sodium_ready();
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // Also fills in the public key, by which lum_signature_check later finds the matching store key.
  crypto_sign_seed_keypair(o_signature->key, sk, seed);
  crypto_sign_detached(o_signature->signature, nullptr, data, len, sk);
  sodium_memzero(sk, sizeof sk);
}
