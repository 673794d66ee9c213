#include "size_text.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace {

constexpr const char* kExpected = "expected bytes or a number with a unit k, M or G (KiB, MiB, GiB), e.g. 512k or 1MiB";

// The multiplier of a unit suffix, 0 when it is none we know. "k" and "KiB"
// are both 1024: a flash partition is never sized in powers of ten.
uint64_t unit_factor(std::string unit) {
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (unit.empty() || unit == "b") return 1;
  if (unit == "k" || unit == "kib") return 1ull << 10;
  if (unit == "m" || unit == "mib") return 1ull << 20;
  if (unit == "g" || unit == "gib") return 1ull << 30;
  return 0;
}

}  // namespace

bool parse_size_text(const std::string& text, uint64_t* out, std::string* why) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) {
    *why = kExpected;
    return false;
  }
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
  if (errno != 0 || end == text.c_str()) {
    *why = kExpected;
    return false;
  }
  // A hexadecimal number is bytes: "0x1b" would otherwise read as 0x1 bytes.
  const std::string unit = end;
  const uint64_t factor = hex ? (unit.empty() ? 1 : 0) : unit_factor(unit);
  if (factor == 0) {
    *why = kExpected;
    return false;
  }
  if (v > UINT64_MAX / factor) {
    *why = "too large";
    return false;
  }
  *out = static_cast<uint64_t>(v) * factor;
  return true;
}

bool parse_partition_size(const std::string& text, uint32_t* out, std::string* why) {
  uint64_t v = 0;
  if (!parse_size_text(text, &v, why)) return false;
  if (v == 0 || v > 0xFFFFFFFFull || v % 0x20000 != 0) {
    *why = "must be a positive multiple of 0x20000 (128k) below 4G";
    return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}
