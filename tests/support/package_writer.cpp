/*
 * Collects entries and header settings in two builders and turns them into package bytes on
 * request. Nothing is laid out until a method such as bytes() asks for it, and each request starts
 * afresh, so overrides made through entry() count up to that moment. lay_out_common places
 * payloads and fills the table for both layouts; the builder then writes its header over the zeros
 * at the front. In the full layout the checksum comes last, because it is computed from the
 * finished table, payloads and trailer.
 */
#include "package_writer.h"

#include <fstream>
#include <stdexcept>

namespace lumtest {

namespace {

// Stores |v| low byte first: 0x55AA5588 becomes 88 55 AA 55. It overwrites in place and does not
// grow |out|, so the four bytes must already exist.
void put32(std::string& out, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFFu);
}

// Copies |text| into a field of |width| bytes at |at|, NUL-padded; text as wide
// as the field or wider fills it without a terminator.
void put_field(std::string& out, size_t at, size_t width, const std::string& text) {
  const size_t n = text.size() < width ? text.size() : width;
  // Replacing n bytes by n bytes keeps the length, so later offsets stay put. The padding is not
  // written here; it relies on the zeros the buffer was created with.
  out.replace(at, n, text, 0, n);
}

// Places |bytes| at |at|, growing |out| with zeros as needed.
void place(std::string& out, size_t at, const std::string& bytes) {
  // With 100 bytes in |out|, placing 10 at 120 grows it to 130 and zeroes 100..119. A position
  // inside the existing bytes overwrites them without shifting the rest, so of two overlapping
  // payloads the later entry wins.
  if (out.size() < at + bytes.size()) out.resize(at + bytes.size(), '\0');
  out.replace(at, bytes.size(), bytes);
}

// Shared layout of both formats: header, table, payloads, trailer. Returns the
// package without its header fields filled, and the payload positions.
std::string lay_out_common(const std::vector<EntrySpec>& entries, size_t head_size, size_t entry_size,
                           size_t name_width, const std::string& trailer, std::vector<uint32_t>* offsets) {
  const size_t table_end = head_size + entry_size * entries.size();
  std::string out(table_end, '\0');
  size_t cursor = table_end;
  std::vector<uint32_t> at(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const EntrySpec& e = entries[i];
    const size_t pos = e.place_at ? *e.place_at : cursor;
    place(out, pos, e.payload);
    // Three full-layout entries end the table at 68 + 3 * 272 = 884. With payloads of 10, 20 and 5
    // bytes and the second placed at 1000, the first goes to 884, the third to 894, and the
    // trailer starts at 1020.
    if (!e.place_at) cursor = pos + e.payload.size();
    at[i] = static_cast<uint32_t>(pos);
  }
  // Explicit placements do not move the sequential cursor; the trailer goes
  // after everything.
  out += trailer;
  // The table is filled after the payloads, so a payload placed over it cannot destroy the name,
  // size and offset fields.
  for (size_t i = 0; i < entries.size(); ++i) {
    const EntrySpec& e = entries[i];
    const size_t base = head_size + entry_size * i;
    put_field(out, base, name_width, e.name);
    // Size and offset directly follow the name: bytes 256 and 260 of a full entry, 32 and 36 of a
    // compact one. An override changes the written number, not the payload or its place.
    put32(out, base + name_width, e.size_field ? *e.size_field : static_cast<uint32_t>(e.payload.size()));
    put32(out, base + name_width + 4, e.offset_field ? *e.offset_field : at[i]);
  }
  if (offsets != nullptr) *offsets = at;
  return out;
}

// A failed open leaves the stream in a failed state, the write then does nothing, and the final
// test returns false.
bool write_host(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

// The cast matters where char is signed: byte 0xFF must add 255, not -1. The sum wraps modulo
// 2^32, and |from| at or past the end gives 0.
uint32_t byte_sum(const std::string& bytes, size_t from) {
  uint32_t sum = 0;
  for (size_t i = from; i < bytes.size(); ++i) sum += static_cast<unsigned char>(bytes[i]);
  return sum;
}

// Sum and checksum add up to 0 modulo 2^32. Bytes 01 02 FF sum to 0x102, so the checksum is
// 0xFFFFFEFE.
uint32_t byte_sum_checksum(const std::string& bytes, size_t from) { return 0u - byte_sum(bytes, from); }

std::string version_file(const std::string& version) { return "lum_version=" + version + "\n"; }

// ---- full layout -----------------------------------------------------------

PackageBuilder::PackageBuilder() : magic_(kPackageMagic) {}

PackageBuilder& PackageBuilder::set_version(const std::string& version) {
  version_ = version;
  return *this;
}
PackageBuilder& PackageBuilder::set_magic(uint32_t magic) {
  magic_ = magic;
  return *this;
}
PackageBuilder& PackageBuilder::set_filetotal(int32_t filetotal) {
  filetotal_ = filetotal;
  return *this;
}
PackageBuilder& PackageBuilder::set_crc(uint32_t crc) {
  crc_ = crc;
  return *this;
}
PackageBuilder& PackageBuilder::set_unused(uint32_t word) {
  unused_ = word;
  return *this;
}
PackageBuilder& PackageBuilder::append(const std::string& bytes) {
  trailer_ += bytes;
  return *this;
}

size_t PackageBuilder::add_entry(const std::string& name, const std::string& payload, uint32_t imagesize,
                                 uint32_t filecount) {
  EntrySpec e;
  e.name = name;
  e.payload = payload;
  e.imagesize = imagesize;
  e.filecount = filecount;
  entries_.push_back(e);
  return entries_.size() - 1;
}

// The reference points into a vector that add_entry may reallocate, so finish with it before
// adding another entry. Indexes stay valid, since entries are only appended.
EntrySpec& PackageBuilder::entry(size_t index) {
  if (index >= entries_.size()) throw std::out_of_range("PackageBuilder::entry");
  return entries_[index];
}

size_t PackageBuilder::table_end() const { return kHeadSize + kEntrySize * entries_.size(); }

// Lays out the whole package to learn where the payload went, whatever offset_field says. Adding
// an entry later lengthens the table and moves sequential payloads by 272 bytes.
uint32_t PackageBuilder::payload_offset(size_t index) const {
  std::vector<uint32_t> offsets;
  (void)lay_out(&offsets);
  if (index >= offsets.size()) throw std::out_of_range("PackageBuilder::payload_offset");
  return offsets[index];
}

std::string PackageBuilder::lay_out(std::vector<uint32_t>* offsets) const {
  std::string out = lay_out_common(entries_, kHeadSize, kEntrySize, kEntryNameWidth, trailer_, offsets);
  for (size_t i = 0; i < entries_.size(); ++i) {
    const size_t base = kHeadSize + kEntrySize * i;
    // These two words complete the 272-byte entry after the name, size and offset; the compact
    // entry has no room for them.
    put32(out, base + 264, entries_[i].imagesize);
    put32(out, base + 268, entries_[i].filecount);
  }
  put32(out, 0, magic_);
  // The optional keeps an explicit 0 apart from "not set". A count of -1 is stored as FF FF FF FF.
  put32(out, kHeadFiletotalAt, static_cast<uint32_t>(filetotal_ ? *filetotal_ : static_cast<int32_t>(entries_.size())));
  put_field(out, kHeadVersionAt, kVersionWidth, version_);
  put32(out, kHeadUnusedAt, unused_);
  return out;
}

uint32_t PackageBuilder::correct_crc() const { return byte_sum_checksum(lay_out(nullptr), kHeadSize); }

std::string PackageBuilder::bytes() const {
  std::string out = lay_out(nullptr);
  // The crc field at byte 60 lies before the summed range, which starts at 68, so writing it does
  // not change the sum. Magic, count and version are outside that range too.
  put32(out, kHeadCrcAt, crc_ ? *crc_ : byte_sum_checksum(out, kHeadSize));
  return out;
}

bool PackageBuilder::write_file(const std::string& host_path) const { return write_host(host_path, bytes()); }

// ---- compact layout --------------------------------------------------------

CompactPackageBuilder::CompactPackageBuilder() : magic_(kPackageMagic) {}

CompactPackageBuilder& CompactPackageBuilder::set_magic(uint32_t magic) {
  magic_ = magic;
  return *this;
}
CompactPackageBuilder& CompactPackageBuilder::set_filetotal(int32_t filetotal) {
  filetotal_ = filetotal;
  return *this;
}
CompactPackageBuilder& CompactPackageBuilder::append(const std::string& bytes) {
  trailer_ += bytes;
  return *this;
}

size_t CompactPackageBuilder::add_entry(const std::string& name, const std::string& payload) {
  EntrySpec e;
  e.name = name;
  e.payload = payload;
  entries_.push_back(e);
  return entries_.size() - 1;
}

EntrySpec& CompactPackageBuilder::entry(size_t index) {
  if (index >= entries_.size()) throw std::out_of_range("CompactPackageBuilder::entry");
  return entries_[index];
}

size_t CompactPackageBuilder::table_end() const { return kCompactHeadSize + kCompactEntrySize * entries_.size(); }

std::string CompactPackageBuilder::bytes() const {
  std::string out = lay_out_common(entries_, kCompactHeadSize, kCompactEntrySize, kCompactNameWidth, trailer_, nullptr);
  put32(out, 0, magic_);
  put32(out, 4, static_cast<uint32_t>(filetotal_ ? *filetotal_ : static_cast<int32_t>(entries_.size())));
  return out;
}

bool CompactPackageBuilder::write_file(const std::string& host_path) const {
  return write_host(host_path, bytes());
}

}  // namespace lumtest
