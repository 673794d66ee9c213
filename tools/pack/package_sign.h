// lum_fota_pack's manifest and signature side: key pairs, signing a package's
// manifest, showing a manifest, and the offline preflight against a firmware
// directory. The formats are the agent's (src/package/manifest.h,
// signature.h); this unit only drives them. Output goes through the functions
// below so that other front ends (a machine-readable listing) can call them.
#ifndef LUM_FOTA_PACK_PACKAGE_SIGN_H
#define LUM_FOTA_PACK_PACKAGE_SIGN_H

#include <cstdint>
#include <string>
#include <vector>

#include "manifest.h"
#include "signature.h"

// keygen KEY: writes the private key to KEY (mode 0600, refused if KEY exists)
// and the public key to KEY.pub. Exit status.
int package_keygen(const std::string& private_path);

// The seed of the private key file at |path|, or false with the reason.
bool read_private_key(const std::string& path, uint8_t seed[LUM_ED25519_SEED_LEN], std::string* o_error);
// The public key file at |path| (a private key file gives its public key too).
bool read_public_key(const std::string& path, lum_public_key* o_key, std::string* o_error);

// Signs |m| with the private key at |key_path|: replaces any signature by the
// same key, keeps the others (up to the bound).
bool sign_manifest(lum_manifest* m, const std::string& key_path, std::string* o_error);

// sign PACKAGE --key KEY: (re)signs the manifest of PACKAGE in place (the
// package is rewritten under a temporary name and renamed). Exit status.
int package_sign(const std::string& package, const std::string& key_path);

// The manifest lines of `list` (versions, per-entry digests, file records,
// signatures), on standard output.
void print_manifest(const lum_manifest& m);

// check PACKAGE --firmware DIR: the agent's preflight, offline, against the
// firmware directory DIR as a device would hold it. Exit status. With |json|
// the verdict is one JSON document on standard output instead of the lines
// (errors still go to standard error too).
int package_check(const std::string& package, const std::string& firmware_dir, bool json = false);

#endif
