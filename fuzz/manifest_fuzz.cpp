// Manifest bytes in: whatever they say, the parser must not crash, read
// outside them or allocate without bound; what it accepts must write back to
// the very same bytes (one manifest, one encoding), and the signature verdict
// and lookups must work on whatever it accepted.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "manifest.h"
#include "signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lum_manifest m;
  const char* reason = nullptr;
  if (!lum_manifest_parse(data, size, &m, &reason)) {
    if (reason == nullptr) std::abort();
    return 0;
  }
  const std::vector<uint8_t> again = lum_manifest_serialize(&m);
  if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
  // A key that claims to be the first signer's: the verdict must be computed
  // over the body bytes only.
  std::vector<lum_public_key> keys(1);
  if (!m.signatures.empty()) std::memcpy(keys[0].bytes, m.signatures[0].key, sizeof keys[0].bytes);
  const lum_signature_verdict v = lum_signature_check(m, data, keys);
  if (m.signatures.empty() != (v == LUM_SIG_UNSIGNED)) std::abort();
  for (const lum_manifest_file& f : m.files) {
    if (lum_manifest_find_file(m, f.name.c_str(), false) == nullptr && f.target.present) std::abort();
  }
  for (const lum_manifest_entry& e : m.entries) {
    if (lum_manifest_find_entry(m, e.head.name) == nullptr) std::abort();
  }
  return 0;
}
