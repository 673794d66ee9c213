// Who made the package: Ed25519 keys, the device's trust store and the
// signature verdict on a manifest. The cryptography is libsodium's.
//
// Key files are one line of text:
//   public   "lum_fota-ed25519-public " + 64 hex digits (the 32-byte public key)
//   private  "lum_fota-ed25519-private " + 64 hex digits (the 32-byte seed)
// followed by a line feed. The private key file is written with mode 0600.
//
// Trust store: the directory LUM_TRUST_STORE_DIR in the read-only part of the
// firmware; every regular file in it whose name does not start with "." is one
// public key. A file there that is not a readable key trusts nothing, but the
// store still counts as holding keys: a damaged store never lets an unsigned
// package through. At most LUM_TRUST_STORE_MAX_KEYS files are read.
#ifndef LUM_FOTA_SIGNATURE_H
#define LUM_FOTA_SIGNATURE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "manifest.h"

constexpr const char* LUM_TRUST_STORE_DIR = "/etc_ro/lum_fota/keys";
constexpr size_t LUM_TRUST_STORE_MAX_KEYS = 32;
constexpr size_t LUM_ED25519_SEED_LEN = 32;
constexpr const char* LUM_PUBLIC_KEY_PREFIX = "lum_fota-ed25519-public ";
constexpr const char* LUM_PRIVATE_KEY_PREFIX = "lum_fota-ed25519-private ";

struct lum_public_key {
  uint8_t bytes[LUM_ED25519_PUBLIC_LEN];
};

struct lum_trust_store {
  std::vector<lum_public_key> keys;       // the keys that could be read
  std::vector<std::string> key_files;     // every file taken as a key, readable or not
  std::vector<std::string> unreadable;    // those that held no key
  bool holds_keys() const { return !key_files.empty(); }
};

// Parses one key file's text. true with the 32 bytes (public key, or the seed
// of a private key).
bool lum_key_parse(const char* prefix, const char* text, size_t len, uint8_t out[32]);
std::string lum_key_text(const char* prefix, const uint8_t key[32]);

// Reads the trust store at device directory |dir|. A missing directory is an
// empty store.
void lum_trust_store_load(const char* dir, lum_trust_store* o_store);

enum lum_signature_verdict {
  LUM_SIG_TRUSTED,        // a signature by a key of the store verifies
  LUM_SIG_UNSIGNED,       // no signature at all
  LUM_SIG_UNTRUSTED_KEY,  // signed, but by no key of the store
  LUM_SIG_BAD,            // a signature that claims a key of the store does not verify
};

// The verdict on |m|, whose signed bytes are |body| (its first m.body_len
// bytes), against the keys in |keys|.
lum_signature_verdict lum_signature_check(const lum_manifest& m, const uint8_t* body,
                                          const std::vector<lum_public_key>& keys);
const char* lum_signature_verdict_text(lum_signature_verdict v);

// New key pair (host tools).
void lum_key_generate(uint8_t seed[LUM_ED25519_SEED_LEN], uint8_t public_key[LUM_ED25519_PUBLIC_LEN]);
// Public key of a seed.
void lum_key_public_of(const uint8_t seed[LUM_ED25519_SEED_LEN], uint8_t public_key[LUM_ED25519_PUBLIC_LEN]);
// Signs |len| bytes with the key of |seed|.
void lum_sign(const uint8_t seed[LUM_ED25519_SEED_LEN], const uint8_t* data, size_t len,
              lum_manifest_signature* o_signature);

#endif
