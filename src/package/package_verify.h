// Verification of the delta package as a whole and the installed-version reader.
#ifndef LUM_FOTA_PACKAGE_VERIFY_H
#define LUM_FOTA_PACKAGE_VERIFY_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "manifest.h"
#include "signature.h"

// The installed firmware version: the value of the key "lum_version".
constexpr const char* LUM_VERSION_FILE = "/etc_ro/lum_version";
constexpr const char* LUM_VERSION_KEY = "lum_version";

// Lines of the version file are read in pieces of at most this many characters
// (the buffer holds one more for the terminator).
constexpr size_t LUM_KEY_VALUE_LINE_LEN = 1024;

// Checks the package at device path |i_package_path|: magic, checksum of every
// byte after the header, version against the installed one, and every entry's
// payload inside the file. 0 when all passed, -1 at the first failure. Prints
// and logs each step. A null path stops the program.
int lum_package_size_verify(const char* i_package_path);

// Where the manifest's signature is judged: the device's trust store, or (host
// tools) a list of keys given directly.
struct lum_verify_options {
  const char* trust_dir = LUM_TRUST_STORE_DIR;  // device path
  const std::vector<lum_public_key>* keys = nullptr;
};

// What the manifest step found, for callers that look further.
struct lum_verify_result {
  bool has_manifest = false;
  lum_manifest manifest;
  lum_signature_verdict verdict = LUM_SIG_UNSIGNED;
  size_t trusted_keys = 0;
};

// lum_package_size_verify with the manifest's checks made explicit: after the
// container's checks, a package with a manifest must be described exactly by
// it (header, table, every payload's SHA-256, taken in the same read as the
// byte sum); when the trust store holds a key, the package must carry a
// manifest signed by one of them. lum_package_size_verify is this with the
// device's trust store.
int lum_package_verify(const char* i_package_path, const lum_verify_options& i_options, lum_verify_result* o_result);

// Runs the package verification on the delta package and records update
// status 0 (passed) or 1 (failed). 0 only when it passed and status 0 was
// recorded. |i_device_check|, when given and the package carries a manifest,
// checks the device against it before status 0 is recorded (0 when the device
// holds what the package was made for); its failure fails the verification.
int lum_dua_verify_delta(int (*i_device_check)(const lum_manifest& manifest) = nullptr);

// Looks up |i_key| in the text file at device path |i_path|: the first line
// that holds "=" and the key anywhere is taken, its value runs from after the
// first "=" (leading spaces skipped) to the next space, line feed or the line's
// end. On a match *o_value receives a malloc'ed copy of the value (terminated
// for convenience; free it) and *o_value_len, when not null, its length.
// Results: 1 matched or no matching line (outputs then untouched), -1 null path,
// key or value destination (or no memory for the copy), -2 the file cannot be
// opened, -3 the matching line's value is empty.
int read_key_value(const char* i_path, const char* i_key, char** o_value, int* o_value_len);

#endif
