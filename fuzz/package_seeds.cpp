// Writes the seed corpus of the package fuzz target with the tests' package
// writer: fuzz/make_package_seeds builds and runs it. Each seed is one byte L,
// L bytes of an installed-version file, then a package (see package_fuzz.cpp).
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "package_writer.h"

using lumtest::CompactPackageBuilder;
using lumtest::PackageBuilder;

namespace {

// The length goes into one byte, so version_text must stay within 255 bytes; a longer one would
// wrap and shift where the target starts the package.
std::string seed(const std::string& version_text, const std::string& package) {
  return std::string(1, static_cast<char>(version_text.size())) + version_text + package;
}

// The two names are those the fuzz target looks up, so an unmodified copy takes both lookups to a
// match.
PackageBuilder full() {
  PackageBuilder pb;
  pb.set_version("V1");
  pb.add_entry("cpuap", "BSDIFF40 patch", 4096);
  pb.add_entry("rootfs", "records", 0, 1);
  return pb;
}

// The target asks the compact tools for "a" by name; "b" is reached only by splitting everything.
CompactPackageBuilder compact() {
  CompactPackageBuilder cb;
  cb.add_entry("a", "xyz");
  cb.add_entry("b", std::string(150, 'b'));
  return cb;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const std::string installed = lumtest::version_file("V1");
  std::vector<std::pair<std::string, std::string>> seeds;

  seeds.emplace_back("full_good", seed(installed, full().bytes()));
  seeds.emplace_back("full_empty_table", seed(installed, PackageBuilder().set_version("V1").bytes()));
  seeds.emplace_back("full_negative_count", seed(installed, full().set_filetotal(-1).bytes()));
  seeds.emplace_back("full_version_comment_cr", seed("lum_version = V1 # x\r\n", full().bytes()));
  // 40 bytes end inside the 68-byte header.
  seeds.emplace_back("full_truncated_header", seed(installed, full().bytes().substr(0, 40)));
  {
    PackageBuilder pb = full();
    // In 32 bits offset plus size wraps: 0x80000000 + 0x80000010 gives 0x10, which looks in
    // bounds. The target's own check adds in 64 bits.
    pb.entry(0).offset_field = 0x80000000u;
    pb.entry(0).size_field = 0x80000010u;
    seeds.emplace_back("full_wrapping_entry", seed(installed, pb.bytes()));
  }
  {
    PackageBuilder pb = full();
    // 256 characters fill the name field up to the size at byte 256, leaving no room for a
    // terminator.
    pb.entry(1).name = std::string(256, 'r');
    pb.set_version(std::string(52, 'V'));
    seeds.emplace_back("full_unterminated_fields", seed(lumtest::version_file(std::string(52, 'V')), pb.bytes()));
  }
  seeds.emplace_back("compact_good", seed(installed, compact().bytes()));
  seeds.emplace_back("compact_empty", seed(installed, CompactPackageBuilder().bytes()));
  {
    CompactPackageBuilder cb = compact();
    // Split-all takes its output names from the entries, so these two try to leave or nest below
    // the target directory.
    cb.add_entry("..", "up");
    cb.add_entry("x/y", "down");
    seeds.emplace_back("compact_bad_names", seed(installed, cb.bytes()));
  }
  {
    CompactPackageBuilder cb;
    for (int i = 0; i < 33; ++i) cb.add_entry("e" + std::to_string(i), "p");
    seeds.emplace_back("compact_33_entries", seed(installed, cb.bytes()));
  }
  {
    CompactPackageBuilder cb = compact();
    // Entry "b" claims 1000 bytes but only 150 follow.
    cb.entry(1).size_field = 1000;
    cb.entry(0).name = std::string(32, 'a');
    seeds.emplace_back("compact_cut_short", seed(installed, cb.bytes()));
  }

  for (const auto& [name, bytes] : seeds) {
    const std::string path = std::string(argv[1]) + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    // fclose is checked too, since buffered bytes may fail only when flushed there.
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  std::printf("%zu seeds written to %s\n", seeds.size(), argv[1]);
  return 0;
}
