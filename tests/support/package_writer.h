// Writes delta packages byte by byte for tests, benchmarks and fuzz seeds: the
// full layout (68-byte header, 272-byte entries) and the compact layout of the
// split tools (16-byte header, 40-byte entries).
//
// The writer is independent of the agent's own code: it lays out the records
// field by field and computes the checksum itself, so that a test of the agent
// compares two implementations. Every field can be overridden to make broken
// packages: a wrong count, magic or checksum, a name or version that fills its
// field without a terminator, an entry pointing anywhere, payloads placed
// anywhere (apart, out of order, overlapping), bytes appended at the end.
//
// It depends on nothing but the standard library, so benchmarks and seed
// generators can compile it alone.
//
//   lumtest::PackageBuilder pb;
//   pb.set_version("V1.0");
//   pb.add_entry("cpuap", patch_bytes, /*imagesize=*/4096);
//   pb.add_entry("rootfs", records, 0, /*filecount=*/3);
//   sb.write("/cache/lum_fota/delta.package", pb.bytes());
#ifndef LUM_TEST_PACKAGE_WRITER_H
#define LUM_TEST_PACKAGE_WRITER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumtest {

constexpr uint32_t kPackageMagic = 0x55AA5588u;
constexpr size_t kHeadSize = 68;
constexpr size_t kEntrySize = 272;
constexpr size_t kEntryNameWidth = 256;
constexpr size_t kVersionWidth = 52;
constexpr size_t kCompactHeadSize = 16;
constexpr size_t kCompactEntrySize = 40;
constexpr size_t kCompactNameWidth = 32;

// Byte offsets of the header fields, for tests that poke single bytes.
constexpr size_t kHeadFiletotalAt = 4;
constexpr size_t kHeadVersionAt = 8;
constexpr size_t kHeadCrcAt = 60;
constexpr size_t kHeadUnusedAt = 64;

// The 32-bit sum of the bytes taken as 0..255, and its negation, the checksum.
uint32_t byte_sum(const std::string& bytes, size_t from = 0);
uint32_t byte_sum_checksum(const std::string& bytes, size_t from = 0);

// Text of an installed-version file holding |version| under "lum_version".
std::string version_file(const std::string& version);

// One entry as the builders lay it out. Unset optionals take the natural value:
// the payload's length, the position the builder gives the payload.
struct EntrySpec {
  std::string name;     // bytes of the name field; a name as wide as the field has no terminator
  std::string payload;  // bytes placed in the package
  uint32_t imagesize = 0;
  uint32_t filecount = 0;
  std::optional<uint32_t> place_at;      // where the payload bytes go (default: after the previous payload)
  std::optional<uint32_t> offset_field;  // the offset field as written (default: where the payload went)
  std::optional<uint32_t> size_field;    // the size field as written (default: payload length)
};

// The full layout that the agent verifies and reads.
class PackageBuilder {
 public:
  PackageBuilder();

  // Bytes of the 52-byte version field (NUL-padded; 52 bytes leave no terminator).
  PackageBuilder& set_version(const std::string& version);
  PackageBuilder& set_magic(uint32_t magic);
  // The count written in the header; by default the number of entries added.
  PackageBuilder& set_filetotal(int32_t filetotal);
  // The crc field as written; by default the correct checksum.
  PackageBuilder& set_crc(uint32_t crc);
  // Header bytes 64..67, which no reader looks at.
  PackageBuilder& set_unused(uint32_t word);
  // Bytes appended after everything else (covered by the checksum).
  PackageBuilder& append(const std::string& bytes);

  // Adds an entry whose payload follows the previous payload; returns its index.
  size_t add_entry(const std::string& name, const std::string& payload, uint32_t imagesize = 0,
                   uint32_t filecount = 0);
  // The entry to adjust before bytes() (placement and field overrides).
  EntrySpec& entry(size_t index);
  size_t entry_count() const { return entries_.size(); }

  // Where payloads start when nothing is placed explicitly: right after the table.
  size_t table_end() const;
  // The payload position of entry |index| in the laid-out package.
  uint32_t payload_offset(size_t index) const;
  // The checksum that bytes() writes unless it is overridden.
  uint32_t correct_crc() const;

  // The whole package.
  std::string bytes() const;
  // Writes bytes() to a host path; false when it cannot.
  bool write_file(const std::string& host_path) const;

 private:
  std::string lay_out(std::vector<uint32_t>* offsets) const;

  uint32_t magic_;
  std::optional<int32_t> filetotal_;
  std::string version_;
  std::optional<uint32_t> crc_;
  uint32_t unused_ = 0;
  std::string trailer_;
  std::vector<EntrySpec> entries_;
};

// The compact layout of the split tools. By default the payloads follow the
// table back to back in table order, so that the sequential view of
// package_split_all and the offset view of package_split_file agree.
class CompactPackageBuilder {
 public:
  CompactPackageBuilder();

  CompactPackageBuilder& set_magic(uint32_t magic);
  CompactPackageBuilder& set_filetotal(int32_t filetotal);
  CompactPackageBuilder& append(const std::string& bytes);

  size_t add_entry(const std::string& name, const std::string& payload);
  EntrySpec& entry(size_t index);
  size_t entry_count() const { return entries_.size(); }
  size_t table_end() const;

  std::string bytes() const;
  bool write_file(const std::string& host_path) const;

 private:
  uint32_t magic_;
  std::optional<int32_t> filetotal_;
  std::string trailer_;
  std::vector<EntrySpec> entries_;
};

}  // namespace lumtest

#endif
