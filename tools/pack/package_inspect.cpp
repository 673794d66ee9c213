/*
 * Reads finished packages back on the host: lists their contents, copies single payloads out, and
 * runs the agent's own verification against them. The functions for the ordinary layout start from
 * open_package, which loads the header and the entry table into a package_view, and then read
 * payloads by offset from the descriptor it keeps open. The compact functions first refuse a file
 * that only makes sense as the ordinary layout, then mostly leave the work to library calls whose
 * log is captured and shown on failure. Verification builds a temporary device root, points the
 * process-wide device root and standard output elsewhere for one call, and must restore both
 * before it prints its verdict. Errors go to standard error, which keeps JSON on standard output
 * parseable.
 */
#include "package_inspect.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "checksum.h"
#include "device.h"
#include "host_files.h"
#include "kiv_file_package.h"
#include "kiv_fota_dua.h"
#include "kiv_log_message.h"
#include "package_sign.h"
#include "package_verify.h"
#include "rootfs_records.h"
#include "rootfs_record.h"

namespace {

// The most entries a table may claim before the tools refuse to read it: far
// above any real package (one entry per partition), far below what would
// exhaust memory or fill a terminal.
constexpr int64_t kMaxTableEntries = 4096;

void say_error(const char* command, const std::string& text) {
  std::fprintf(stderr, "lum_fota_pack %s: %s\n", command, text.c_str());
}

// Reads errno when it is called, so call it directly after the failing operation, before anything
// else can change errno.
std::string system_error(const std::string& path) { return path + ": " + std::strerror(errno); }

// A fixed-width text field: up to its first NUL, never past its width.
std::string field_text(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

// Closes the descriptor on every way out of a scope, which lets the functions below return early
// without cleanup. Pass it by reference or pointer: a copy would close the same descriptor a
// second time.
struct fd_holder {
  int fd = -1;
  ~fd_holder() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads |len| bytes at |offset|; false on an error or when the file ends first.
bool read_at(int fd, void* dst, size_t len, int64_t offset) {
  // pread leaves the file position alone, so callers can read the header, the table and payloads
  // in any order from one descriptor. The loop is needed because a single call may return fewer
  // bytes than asked for.
  uint8_t* p = static_cast<uint8_t*>(dst);
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::pread(fd, p + done, len - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the end of the file, and pread sets errno only when it returns -1, so after a
    // short file errno does not describe the failure.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The header and as much of the entry table as the file holds.
struct package_view {
  fd_holder file;
  int64_t size = 0;
  head_info head;
  std::vector<part_head> entries;
  // False when the header claims more entries than the file has room for; entries then holds just
  // the leading ones that fit, and callers decide how to report it.
  bool table_complete = true;
};

// Fills |v| or reports why it cannot. The magic, the checksum and the payload bounds are left to
// the callers, so that a damaged package can still be listed and each defect named.
bool open_package(const char* command, const std::string& path, package_view* v) {
  v->file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (v->file.fd < 0 || ::fstat(v->file.fd, &st) != 0) {
    say_error(command, system_error(path));
    return false;
  }
  // The size from fstat drives the bounds checks below, and it is meaningful as a length only for
  // a regular file.
  if (!S_ISREG(st.st_mode)) {
    say_error(command, path + ": not a regular file");
    return false;
  }
  v->size = st.st_size;
  std::memset(&v->head, 0, sizeof v->head);
  if (v->size < static_cast<int64_t>(sizeof v->head) || !read_at(v->file.fd, &v->head, sizeof v->head, 0)) {
    say_error(command, path + ": not a delta package (shorter than the " + std::to_string(sizeof v->head) +
                           "-byte header)");
    return false;
  }
  // The count is signed in the header; a negative one is taken as an empty table, which keeps the
  // resize below from getting a huge value.
  const int64_t wanted = v->head.filetotal > 0 ? v->head.filetotal : 0;
  // Whole entries that fit after the header; the division drops a partial one at the end. If the
  // header claims 5 and the file has room for 3, count becomes 3 and table_complete false.
  const int64_t room = (v->size - static_cast<int64_t>(LUM_PACKAGE_HEAD_SIZE)) / LUM_PACKAGE_ENTRY_SIZE;
  const int64_t count = std::min(wanted, room);
  // The limit applies to what would be read, not to the claim: a header that claims a million
  // entries in a file with room for 10 passes here with 10 entries and an incomplete table.
  if (count > kMaxTableEntries) {
    // A large sparse file would otherwise have its whole "table" read into
    // memory; no package has a table of this size.
    say_error(command, path + ": the table claims " + std::to_string(v->head.filetotal) + " entries, more than the " +
                           std::to_string(kMaxTableEntries) + " a package may hold");
    return false;
  }
  v->table_complete = count == wanted;
  v->entries.resize(static_cast<size_t>(count));
  // The table is read straight into the vector, so part_head must match the entry's bytes in the
  // file exactly.
  if (count > 0 && !read_at(v->file.fd, v->entries.data(), v->entries.size() * sizeof(part_head),
                            LUM_PACKAGE_HEAD_SIZE)) {
    say_error(command, system_error(path));
    return false;
  }
  return true;
}

// The byte sum of everything after the header, as the agent sums it.
bool body_sum(const package_view& v, uint32_t* sum) {
  // Summing in blocks of 1 MiB keeps memory use the same for any package size. |sum| is written
  // only on success.
  constexpr size_t kBlock = 1 << 20;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kBlock]);
  if (!buf) return false;
  // Unsigned arithmetic wraps modulo 2^32, so adding up the blocks' sums gives the same result as
  // one pass over the whole body.
  uint32_t s = 0;
  for (int64_t at = LUM_PACKAGE_HEAD_SIZE; at < v.size;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(kBlock, v.size - at));
    if (!read_at(v.file.fd, buf.get(), n, at)) return false;
    s += byte_sum(buf.get(), n);
    at += static_cast<int64_t>(n);
  }
  *sum = s;
  return true;
}

std::string hex32(uint32_t v) {
  // Two characters of prefix, eight digits and the NUL take 11 bytes, so 16 is enough.
  char b[16];
  std::snprintf(b, sizeof b, "0x%08" PRIx32, v);
  return b;
}

std::string checksum_verdict(bool summed, uint32_t computed, uint32_t stored) {
  // Tested first because |computed| means nothing when the body could not be read.
  if (!summed) return "cannot be computed: the package cannot be read to its end";
  if (computed == stored) return "ok (" + hex32(stored) + ")";
  return "the package body sums to " + hex32(computed) + ", its header says " + hex32(stored) +
         ": the package is damaged; build or copy it again";
}

bool payload_inside(const package_view& v, const part_head& e) {
  // Both fields are 32 bits wide and are widened before the addition. Offset 0xFFFFFFF0 with size
  // 0x20 gives 0x100000010 and fails; in 32 bits it would wrap to 0x10 and pass.
  return static_cast<int64_t>(e.offset) + static_cast<int64_t>(e.size) <= v.size;
}

// The records of a rootfs payload, one line each. false when they do not fit
// the payload (reported on standard error).
bool list_records(const package_view& v, const part_head& e, nlohmann::json* records) {
  // package_list calls this only after payload_inside has passed, so the allocation is bounded by
  // the real size of the package file.
  std::unique_ptr<uint8_t[]> payload(new (std::nothrow) uint8_t[static_cast<size_t>(e.size) + 1]);
  if (!payload) {
    say_error("list", "no memory for the rootfs records");
    return false;
  }
  if (!read_at(v.file.fd, payload.get(), e.size, e.offset)) {
    say_error("list", std::string("rootfs: ") + std::strerror(errno != 0 ? errno : EIO));
    return false;
  }
  // Offset of the next unread byte. Each advance is checked against e.size first, so it stays at
  // or below the payload's size.
  uint64_t at = 0;
  // The count comes from the table entry, not from the payload; numbering from 1 matches the
  // record numbers in the error messages.
  for (uint32_t i = 1; i <= e.filecount; ++i) {
    if (at + sizeof(file_head) > e.size) {
      say_error("list", "rootfs record " + std::to_string(i) + ": its header runs past the payload");
      return false;
    }
    file_head h;
    // Copied out rather than cast in place: data of arbitrary length precedes later headers, so
    // they may not be aligned for the structure.
    std::memcpy(&h, payload.get() + at, sizeof h);
    at += sizeof h;
    // Only these two operations are followed by data. For the others data_len is not used to
    // advance, and the next header follows at once.
    const bool has_data = h.operate == FILE_OP_MODIFY || h.operate == FILE_OP_ADD;
    const char* word = rootfs_operation_word(h.operate);
    // An operation without a word is shown by its number, for instance "operate 9", so that an
    // unfamiliar record is still listed.
    const std::string op = *word != '\0' ? word : "operate " + std::to_string(h.operate);
    const std::string data = has_data ? std::to_string(h.data_len) : "";
    std::string name = field_text(h.name, sizeof h.name);
    // A link keeps two strings in its one name field: the link's name, a NUL, then the target. For
    // "bin/sh", NUL, "busybox", len is 6, the target starts at 7 and the row reads "bin/sh ->
    // busybox". A name that leaves no byte after its NUL has no target, and the test keeps the
    // pointer inside the field.
    if (h.operate == FILE_OP_LINK) {
      const size_t len = strnlen(h.name, sizeof h.name);
      if (len + 1 < sizeof h.name) name += " -> " + field_text(h.name + len + 1, sizeof h.name - len - 1);
    }
    if (records != nullptr) {
      // data_size is null for an operation that carries no data, which tells it apart from an
      // empty file with size 0. The name stays bare here, since a link's target gets a key of its
      // own.
      nlohmann::json r = {{"operation", op},
                          {"permission", field_text(h.permission, sizeof h.permission)},
                          {"data_size", has_data ? nlohmann::json(h.data_len) : nlohmann::json(nullptr)},
                          {"name", field_text(h.name, sizeof h.name)}};
      if (h.operate == FILE_OP_LINK) {
        const size_t len = strnlen(h.name, sizeof h.name);
        r["target"] = len + 1 < sizeof h.name ? field_text(h.name + len + 1, sizeof h.name - len - 1) : "";
      }
      records->push_back(r);
    } else {
      std::printf("    %-11s %-5s %10s  %s\n", op.c_str(), field_text(h.permission, sizeof h.permission).c_str(),
                  data.c_str(), name.c_str());
    }
    if (has_data) {
      // Checked before advancing, because the next round reads its header at the new offset.
      if (at + h.data_len > e.size) {
        say_error("list", "rootfs record " + std::to_string(i) + ": its data runs past the payload");
        return false;
      }
      at += h.data_len;
    }
  }
  return true;
}

// The run log of the library calls goes to a scratch file, which is shown on
// standard error when the call failed: its lines say why.
struct log_capture {
  // The path as the log library is given it; log_stop turns it into a host path before opening or
  // removing the file.
  std::string path;
};

// Without |device_path| a unique file under /tmp is created; with it, the path is one inside the
// simulated device whose root is already set. Pair each success with log_stop, which releases the
// global log handle and removes the file.
bool log_start(log_capture* c, const char* device_path = nullptr) {
  if (device_path != nullptr) {
    c->path = device_path;
  } else {
    char tmpl[] = "/tmp/lum_fota_pack_log.XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) return false;
    ::close(fd);
    c->path = tmpl;
  }
  return kiv_open_message_file(&g_log_handle, c->path.c_str(), 0) == 0;
}

// Ends the capture; shows the lines on standard error when |show|.
void log_stop(log_capture* c, bool show) {
  // Released before the file is read back and unlinked below.
  kiv_release_log_handle();
  // The translation depends on the device root in force, so this has to run while the root that
  // log_start saw is still set; package_verify resets the root only afterwards.
  const std::string host = device_path(c->path.c_str());
  if (show) {
    if (FILE* f = std::fopen(host.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) std::fwrite(buf, 1, n, stderr);
      std::fclose(f);
    }
  }
  ::unlink(host.c_str());
}

bool is_directory(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory is accepted too.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool write_text(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Buffered text may reach the disk only at fclose, so its result counts as well. It stands first
  // in the condition so that the file is closed even after a failed write.
  return std::fclose(f) == 0 && ok;
}

// True when the file's table reads consistently as the compact layout: the
// table inside the file, every payload after it and inside the file.
bool fits_compact(int fd, int64_t size) {
  compact_head_info head;
  // A table of zero entries is accepted here but not in fits_ordinary, so an empty package is
  // never refused as being of the ordinary layout.
  if (!read_at(fd, &head, sizeof head, 0) || head.magic != LUM_PACKAGE_MAGIC || head.filetotal < 0) return false;
  // Computed in 64 bits, so the largest 32-bit count cannot overflow it.
  const int64_t table_end = static_cast<int64_t>(sizeof head) + static_cast<int64_t>(sizeof(compact_part_head)) * head.filetotal;
  if (table_end > size) return false;
  for (int32_t i = 0; i < head.filetotal; ++i) {
    compact_part_head e;
    if (!read_at(fd, &e, sizeof e, static_cast<int64_t>(sizeof head) + static_cast<int64_t>(sizeof e) * i)) return false;
    // A payload that starts inside the table or ends past the file rules the layout out. This is
    // what tells the layouts apart, since both are tested for the same magic.
    if (e.offset < table_end || static_cast<int64_t>(e.offset) + e.size > size) return false;
  }
  return true;
}

// The same for the ordinary layout, whose names are terminated in their field.
bool fits_ordinary(int fd, int64_t size) {
  head_info head;
  if (!read_at(fd, &head, sizeof head, 0) || head.magic != LUM_PACKAGE_MAGIC || head.filetotal <= 0) return false;
  const int64_t table_end = LUM_PACKAGE_HEAD_SIZE + static_cast<int64_t>(LUM_PACKAGE_ENTRY_SIZE) * head.filetotal;
  if (table_end > size) return false;
  for (int32_t i = 0; i < head.filetotal; ++i) {
    part_head e;
    if (!read_at(fd, &e, sizeof e, LUM_PACKAGE_HEAD_SIZE + static_cast<int64_t>(sizeof e) * i)) return false;
    // A name that fills its whole field has no terminator, which the ordinary layout does not
    // allow.
    if (strnlen(e.name, sizeof e.name) == sizeof e.name || e.offset < table_end ||
        static_cast<int64_t>(e.offset) + e.size > size) {
      return false;
    }
  }
  return true;
}

// The compact tools read any file as a compact table; a package of the
// ordinary layout would give rows of nonsense, so it is refused by name.
bool refuse_ordinary_layout(const char* command, const std::string& package) {
  fd_holder f;
  f.fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  // Not being able to open the file is no refusal: the caller goes on, and its own attempt reports
  // the error.
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Refuses only when the file fails as compact and fits as ordinary. A file that fits both, or
  // neither, goes on to the compact code.
  if (fits_compact(f.fd, st.st_size) || !fits_ordinary(f.fd, st.st_size)) return false;
  say_error(command, package + ": a delta package of the ordinary layout, not the compact one: lum_fota_pack list and "
                               "extract read it");
  return true;
}

}  // namespace

// Keeps going after a defect, so one run shows as much as can be read; |status| remembers that
// something was wrong and becomes the exit status.
int package_list(const std::string& package, const inspect_output& out) {
  package_view v;
  if (!open_package("list", package, &v)) return 1;
  const head_info& h = v.head;
  const bool magic_ok = h.magic == LUM_PACKAGE_MAGIC;
  nlohmann::json doc;
  nlohmann::json problems = nlohmann::json::array();
  // Sends each problem to standard error and into the JSON document, so that both forms of output
  // tell the same story.
  auto problem = [&](const std::string& text) {
    say_error("list", text);
    problems.push_back(text);
  };
  uint32_t sum = 0;
  const bool summed = body_sum(v, &sum);
  // The header stores the negated sum, so the body's sum and the stored value add up to zero
  // modulo 2^32. A body that sums to 0x00001234 needs 0xFFFFEDCC in the header.
  const uint32_t computed = 0u - sum;
  const std::string verdict = checksum_verdict(summed, computed, h.crc);
  if (out.json) {
    doc["package"] = package;
    doc["size"] = v.size;
    doc["header"] = {{"magic", hex32(h.magic)},
                     {"magic_ok", magic_ok},
                     {"version", field_text(h.version, sizeof h.version)},
                     {"crc", hex32(h.crc)},
                     {"filetotal", h.filetotal}};
    doc["checksum"] = {{"ok", summed && computed == h.crc},
                       {"stored", hex32(h.crc)},
                       {"computed", summed ? nlohmann::json(hex32(computed)) : nlohmann::json(nullptr)},
                       {"verdict", verdict}};
  } else {
    std::printf("package    %s (%" PRId64 " bytes)\n", package.c_str(), v.size);
    std::printf("magic      0x%08" PRIx32 "%s\n", h.magic, magic_ok ? "" : " (not the package magic)");
    std::printf("version    %s\n", field_text(h.version, sizeof h.version).c_str());
    std::printf("crc        0x%08" PRIx32 "\n", h.crc);
    std::printf("checksum   %s\n", verdict.c_str());
    std::printf("filetotal  %" PRId32 "\n", h.filetotal);
  }
  // |summed| has to be part of the test: after a failed read |sum| is still 0, and a stored value
  // of 0 would then seem to match.
  int status = summed && computed == h.crc ? 0 : 1;
  if (!v.table_complete) {
    problem(package + ": the table of " + std::to_string(h.filetotal) + " entries runs past the end");
    status = 1;
  }
  nlohmann::json entries = nlohmann::json::array();
  if (!v.entries.empty() && !out.json) {
    std::printf("%-5s %-16s %10s %10s %10s %10s\n", "entry", "name", "offset", "size", "imagesize", "filecount");
  }
  for (size_t i = 0; i < v.entries.size(); ++i) {
    const part_head& e = v.entries[i];
    const std::string name = field_text(e.name, sizeof e.name);
    nlohmann::json records = nlohmann::json::array();
    const bool inside = payload_inside(v, e);
    if (!out.json) {
      std::printf("%-5zu %-16s %10" PRIu32 " %10" PRIu32 " %10" PRIu32 " %10" PRIu32 "\n", i + 1, name.c_str(),
                  e.offset, e.size, e.imagesize, e.filecount);
    }
    if (!inside) {
      problem("entry " + std::to_string(i + 1) + " (" + name + "): its payload runs past the end");
      // Reached only for a payload inside the file. With a null |records| the rows are printed
      // straight away, under the entry's own row; otherwise they are collected for the document.
      status = 1;
    } else if (name == "rootfs" && !list_records(v, e, out.json ? &records : nullptr)) {
      // Goes into the JSON list directly rather than through problem(), because list_records has
      // already written the exact reason to standard error.
      problems.push_back("rootfs: its records do not fit the payload");
      status = 1;
    }
    if (out.json) {
      nlohmann::json j = {{"index", i + 1},          {"name", name},           {"offset", e.offset},
                          {"size", e.size},          {"imagesize", e.imagesize}, {"filecount", e.filecount},
                          {"payload_inside", inside}};
      if (name == "rootfs") j["records"] = records;
      entries.push_back(j);
    }
  }
  std::vector<uint8_t> bytes;
  part_head mentry;
  const char* reason = "";
  // The result is read three ways: 0 means there is no manifest, which is no error; 1 means
  // |bytes| is ready to parse; any other value, like a failed parse, is reported as malformed with
  // |reason|.
  const int found = lum_manifest_read(package.c_str(), &bytes, &mentry, &reason);
  lum_manifest m;
  const bool parsed = found == 1 && lum_manifest_parse(bytes.data(), bytes.size(), &m, &reason);
  if (parsed) {
    if (!out.json) print_manifest(m);
  } else if (found != 0) {
    problem(package + ": manifest malformed: " + reason);
    status = 1;
  }
  if (out.json) {
    // A package without a manifest gets null, while a malformed one gets an object with ok false
    // and the reason.
    doc["manifest"] = found == 0 ? nlohmann::json(nullptr)
                                 : nlohmann::json({{"ok", parsed}, {"problem", parsed ? "" : reason}});
    doc["entries"] = entries;
    doc["problems"] = problems;
    doc["ok"] = status == 0;
    // Printed once at the very end, because the problems and the overall verdict are complete only
    // now.
    std::printf("%s\n", doc.dump(2).c_str());
  }
  return status;
}

// Copies one payload as it is stored, without unpacking or patching. The checksum is not
// consulted, so an entry can still be taken out of a package whose body is damaged elsewhere.
int package_extract(const std::string& package, const std::string& name, const std::string& output) {
  package_view v;
  if (!open_package("extract", package, &v)) return 1;
  const part_head* found = nullptr;
  // The first match wins if a name occurs twice.
  for (const part_head& e : v.entries) {
    // As for the agent's lookup, a name that fills its field matches nothing.
    if (strnlen(e.name, sizeof e.name) < sizeof e.name && field_text(e.name, sizeof e.name) == name) {
      found = &e;
      break;
    }
  }
  if (found == nullptr) {
    say_error("extract", package + ": no entry named " + name);
    return 1;
  }
  if (!payload_inside(v, *found)) {
    say_error("extract", package + ": the payload of " + name + " runs past the end of the package");
    return 1;
  }
  // Opened only once the entry has been found and lies inside the package, so a mistyped name does
  // not touch the output.
  output_file out;
  std::string error;
  if (!output_open(output, &out, &error)) {
    say_error("extract", error);
    return 1;
  }
  constexpr size_t kPiece = 1 << 20;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kPiece]);
  bool ok = buf != nullptr;
  if (!ok) error = "no memory for the copy";
  // Copies in pieces of at most 1 MiB: an entry of 2,621,440 bytes goes out as 1,048,576 twice and
  // then 524,288. |n| never exceeds what is left, so |done| stops exactly at the size and cannot
  // wrap.
  for (uint32_t done = 0; ok && done < found->size;) {
    const size_t n = std::min<size_t>(kPiece, found->size - done);
    if (!read_at(v.file.fd, buf.get(), n, static_cast<int64_t>(found->offset) + done)) {
      error = system_error(package);
      ok = false;
    } else {
      ok = output_write_at(&out, buf.get(), n, done, &error);
    }
    done += static_cast<uint32_t>(n);
  }
  // Committed only after every piece was written; any failure before or during the commit discards
  // the output, and |error| holds the reason.
  if (!ok || !output_commit(&out, &error)) {
    output_discard(&out);
    say_error("extract", error);
    return 1;
  }
  std::printf("%s: %" PRIu32 " bytes to %s\n", name.c_str(), found->size, output.c_str());
  return 0;
}


namespace {

bool place_package_copy(const char* from, const std::string& to) {
  // A hard link costs no copying, however large the package is, but works only within one file
  // system; on any failure the copy below is tried instead.
  if (::link(from, to.c_str()) == 0) return true;
  FILE* in = std::fopen(from, "rb");
  if (in == nullptr) return false;
  FILE* out = std::fopen(to.c_str(), "wb");
  bool ok = out != nullptr;
  // Static to keep 64 KiB off the stack, which also means that two threads must not run this at
  // once.
  static char buf[1 << 16];
  while (ok) {
    const size_t n = std::fread(buf, 1, sizeof buf, in);
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
    if (n == 0) {
      ok = std::ferror(in) == 0;
      break;
    }
    ok = std::fwrite(buf, 1, n, out) == n;
  }
  std::fclose(in);
  // Closing flushes the last block, so a full disk may show up only here. A partial copy is left
  // for the caller, which unlinks the path whatever the outcome.
  if (out != nullptr && std::fclose(out) != 0) ok = false;
  return ok;
}

}  // namespace

int package_verify(const std::string& package, const std::string& version,
                   const std::vector<std::string>& key_paths, const inspect_output& out) {
  // Keys are loaded before anything is set up, so an unreadable one ends the command with nothing
  // to undo. With no keys given, the manifest's line says that the signature was not checked.
  std::vector<lum_public_key> keys;
  for (const std::string& path : key_paths) {
    lum_public_key k;
    std::string error;
    if (!read_public_key(path, &k, &error)) {
      say_error("verify", error);
      return 1;
    }
    keys.push_back(k);
  }
  // The installed version is read up to a blank or a line end, so no version
  // on a device holds one.
  if (version.empty() || version.find_first_of(" \n") != std::string::npos) {
    say_error("verify", "--version must be a version string without blanks or line ends");
    return 1;
  }
  // Resolving symbolic links first makes the hard link below refer to the package file itself and
  // not to a link that leads to it.
  char resolved[PATH_MAX];
  if (::realpath(package.c_str(), resolved) == nullptr) {
    say_error("verify", system_error(package));
    return 1;
  }
  package_view v;
  if (!open_package("verify", resolved, &v)) return 1;

  // The checks the agent makes, in its order, each with its own verdict; the
  // agent's verification itself decides.
  struct check {
    const char* name;
    bool ok;
    std::string message;
  };
  // These verdicts only explain the outcome; they are collected before the agent runs and do not
  // change the exit status.
  std::vector<check> checks;
  const head_info& h = v.head;
  const bool magic_ok = h.magic == LUM_PACKAGE_MAGIC;
  checks.push_back({"magic", magic_ok,
                    magic_ok ? "ok"
                             : hex32(h.magic) + " is not the delta package magic " + hex32(LUM_PACKAGE_MAGIC) +
                                   ": this is not a delta package (lum_fota_pack create builds one)"});
  uint32_t sum = 0;
  const bool summed = body_sum(v, &sum);
  const uint32_t computed = 0u - sum;
  checks.push_back({"checksum", summed && computed == h.crc, checksum_verdict(summed, computed, h.crc)});
  const std::string for_version = field_text(h.version, sizeof h.version);
  // The whole strings must be equal. An empty version in the header can never match, since an
  // empty |version| was refused above.
  const bool version_ok = for_version == version;
  checks.push_back({"version", version_ok,
                    version_ok ? "ok: package is for " + version + ", the device runs it"
                               : "package is for " + (for_version.empty() ? std::string("no version") : for_version) +
                                     ", device runs " + version + ": build it with --old of " + version});
  std::string bounds = "ok: every entry's payload lies inside the package";
  bool bounds_ok = v.table_complete;
  if (!v.table_complete) {
    bounds = "the table of " + std::to_string(h.filetotal) +
             " entries runs past the end: the package is cut short; copy or build it again";
  }
  // Skipped when the table is cut short, which keeps that message; otherwise it stops at the first
  // bad entry, the one that is named.
  for (size_t i = 0; bounds_ok && i < v.entries.size(); ++i) {
    if (!payload_inside(v, v.entries[i])) {
      bounds_ok = false;
      bounds = "entry " + std::to_string(i + 1) + " (" + field_text(v.entries[i].name, sizeof v.entries[i].name) +
               ") runs past the end of the package: the package is cut short; copy or build it again";
    }
  }
  checks.push_back({"entries", bounds_ok, bounds});

  // A scratch device: the package at the agent's own path, the version file,
  // and nothing else. The package is a hard link to the file, or a copy where
  // it is on another file system: a symbolic link would be followed inside the
  // scratch root, as every link in a simulated device is.
  char tmpl[] = "/tmp/lum_fota_pack_verify.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    say_error("verify", system_error("/tmp"));
    return 1;
  }
  const std::string root = tmpl;
  const std::string version_file = root + LUM_VERSION_FILE;
  const std::string package_link = root + KIV_DUA_DELTA_PACKAGE;
  // The chain stops at the first step that fails. The cleanup further down needs no record of how
  // far it got, because removing something that was never made just fails.
  bool ready = ::mkdir((root + "/etc_ro").c_str(), 0755) == 0 && ::mkdir((root + "/cache").c_str(), 0755) == 0 &&
               ::mkdir((root + "/cache/lum_fota").c_str(), 0755) == 0 &&
               place_package_copy(resolved, package_link) &&
               write_text(version_file, std::string(LUM_VERSION_KEY) + "=" + version + "\n");
  // Stays -1 if the verification does not run, so an unfinished attempt cannot look like an
  // acceptance.
  int rc = -1;
  lum_verify_result result;
  log_capture log;
  if (ready && device_set_root(root.c_str()) == 0) {
    // The log lives inside the scratch root, so log_stop must delete it before the root directory
    // can be removed.
    ready = log_start(&log, "/verify.log");
    if (out.verbose) {
      std::fprintf(stderr, "(the agent sees %s as %s)\n", package.c_str(), KIV_DUA_DELTA_PACKAGE);
    }
    // The agent's console is its own: shown with --verbose, on standard
    // error, and otherwise dropped; its verdict is given below in one line.
    std::fflush(stdout);
    // Redirected at the descriptor, so that everything written to standard output during the call
    // is caught. The flush before it sends earlier text to the real output first.
    const int saved = ::dup(1);
    const int sink = out.verbose ? ::dup(2) : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && sink >= 0) (void)::dup2(sink, 1);
    if (sink >= 0) ::close(sink);
    lum_verify_options opt;
    opt.keys = &keys;
    // The package is named by its path on the device, which resolves under the scratch root, not
    // by its path on the host.
    if (ready) rc = lum_package_verify(KIV_DUA_DELTA_PACKAGE, opt, &result);
    // Flushed while the sink is still in place; otherwise the agent's buffered lines would come
    // out on the restored standard output and spoil the JSON.
    std::fflush(stdout);
    if (saved >= 0) {
      (void)::dup2(saved, 1);
      ::close(saved);
    }
    // Has to come before the root is reset, because the log's path is translated through it.
    if (ready) log_stop(&log, out.verbose);
    (void)device_set_root(nullptr);
  } else {
    ready = false;
  }
  ::unlink(package_link.c_str());
  ::unlink(version_file.c_str());
  ::rmdir((root + "/cache/lum_fota").c_str());
  ::rmdir((root + "/cache").c_str());
  ::rmdir((root + "/etc_ro").c_str());
  ::rmdir(root.c_str());
  // Tested after the cleanup, so a failed setup takes the same way through it as a finished run.
  if (!ready) {
    say_error("verify", "cannot set up the scratch device in " + root);
    return 1;
  }
  // The manifest's verdict comes from the agent's run.
  const std::string manifest = !result.has_manifest ? "none"
                               : keys.empty()       ? "present, signature not checked (no --key)"
                                                    : lum_signature_verdict_text(result.verdict);
  bool all_ok = true;
  for (const check& c : checks) all_ok = all_ok && c.ok;
  std::string verdict = rc == 0 ? "PASSED: the agent accepts " + package + " on a device running " + version
                                : "FAILED: the agent refuses " + package + " on a device running " + version;
  // The hint appears only when every check listed passed and the agent still refused, since then
  // none of the printed lines explains why.
  if (rc != 0 && all_ok) verdict += " (lum_fota_pack verify --verbose shows the agent's lines)";
  if (out.json) {
    nlohmann::json list = nlohmann::json::array();
    for (const check& c : checks) list.push_back({{"check", c.name}, {"ok", c.ok}, {"message", c.message}});
    const nlohmann::json doc = {{"package", package},          {"installed_version", version},
                                {"package_version", for_version}, {"checks", list},
                                {"manifest", manifest},        {"agent_accepts", rc == 0},
                                {"verdict", rc == 0 ? "PASSED" : "FAILED"}, {"message", verdict},
                                {"exit_status", rc == 0 ? 0 : 1}};
    std::printf("%s\n", doc.dump(2).c_str());
  } else {
    for (const check& c : checks) std::printf("%-9s %s\n", (std::string(c.name) + ":").c_str(), c.message.c_str());
    std::printf("manifest: %s\n", manifest.c_str());
    std::printf("verify:   %s\n", verdict.c_str());
  }
  // The agent's result alone decides the exit status.
  return rc == 0 ? 0 : 1;
}

// Works in two ways: given names, it looks each one up through the library and prints its row;
// without names, it reads the table itself and prints the header and every row.
int compact_list(const std::string& package, const std::vector<std::string>& names) {
  if (refuse_ordinary_layout("compact-list", package)) return 1;
  if (!names.empty()) {
    int status = 0;
    for (const std::string& name : names) {
      log_capture log;
      // Failing to start the log is no reason to stop: the lookup still runs, and only the
      // library's explanation is lost.
      const bool logging = log_start(&log);
      compact_file_info info;
      std::memset(&info, 0, sizeof info);
      // Negative means the package cannot be read, 0 that no entry has this name, and a positive
      // value is printed as the entry's number.
      const int rc = get_infile_info(package.c_str(), name.c_str(), &info);
      if (logging) log_stop(&log, rc < 0);
      if (rc < 0) {
        say_error("compact-list", package + ": cannot be read as a compact package");
        // Gives up at once, since an unreadable package would fail for the remaining names too. A
        // missing name, below, only sets the status and the loop goes on.
        return 1;
      }
      if (rc == 0) {
        say_error("compact-list", package + ": no entry named " + name);
        status = 1;
        continue;
      }
      std::printf("%-5d %-32s %10" PRIu32 " %10" PRIu32 "\n", rc, field_text(info.name, sizeof info.name).c_str(),
                  info.offset, info.size);
    }
    return status;
  }
  fd_holder f;
  f.fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) {
    say_error("compact-list", system_error(package));
    return 1;
  }
  compact_head_info head;
  std::memset(&head, 0, sizeof head);
  if (!read_at(f.fd, &head, sizeof head, 0)) {
    say_error("compact-list", package + ": not a compact package (shorter than the 16-byte header)");
    return 1;
  }
  std::printf("package    %s (%lld bytes)\n", package.c_str(), static_cast<long long>(st.st_size));
  std::printf("magic      0x%08" PRIx32 "%s\n", head.magic,
              head.magic == LUM_PACKAGE_MAGIC ? "" : " (not the package magic)");
  std::printf("filetotal  %" PRId32 "\n", head.filetotal);
  // Nothing to list for an empty or negative count, which is not treated as an error.
  if (head.filetotal <= 0) return 0;
  // Here the limit applies to the claim itself, before any row is read.
  if (head.filetotal > kMaxTableEntries) {
    say_error("compact-list", package + ": the table claims " + std::to_string(head.filetotal) +
                                  " entries, more than the " + std::to_string(kMaxTableEntries) +
                                  " a package may hold");
    return 1;
  }
  std::printf("%-5s %-32s %10s %10s\n", "entry", "name", "offset", "size");
  for (int32_t i = 0; i < head.filetotal; ++i) {
    compact_part_head e;
    // Entries are read one at a time, so with a table that is cut short the rows before the break
    // are already printed when the error comes.
    if (!read_at(f.fd, &e, sizeof e, static_cast<int64_t>(sizeof head) + static_cast<int64_t>(sizeof e) * i)) {
      say_error("compact-list", package + ": the table of " + std::to_string(head.filetotal) +
                                    " entries runs past the end");
      return 1;
    }
    std::printf("%-5d %-32s %10" PRIu32 " %10" PRIu32 "\n", i + 1, field_text(e.name, sizeof e.name).c_str(),
                e.offset, e.size);
    // Checked after the row is printed, so the values that fail the test can be seen. The sum is
    // taken in 64 bits, as in payload_inside.
    if (static_cast<int64_t>(e.offset) + e.size > static_cast<int64_t>(st.st_size)) {
      say_error("compact-list", "entry " + std::to_string(i + 1) + ": its payload runs past the end");
      return 1;
    }
  }
  return 0;
}

int compact_split(const std::string& package, const std::string& name, const std::string& output) {
  if (refuse_ordinary_layout("compact-split", package)) return 1;
  log_capture log;
  const bool logging = log_start(&log);
  const int rc = package_split_file(package.c_str(), name.c_str(), output.c_str());
  // The library's lines are shown before the message below, which refers to them as the lines
  // above.
  if (logging) log_stop(&log, rc != 0);
  if (rc != 0) {
    say_error("compact-split", "cannot split " + name + " out of " + package + " (the lines above say why)");
    return 1;
  }
  return 0;
}

int compact_split_all(const std::string& package, const std::string& dir) {
  if (refuse_ordinary_layout("compact-split-all", package)) return 1;
  // The target directory must already exist; it is not created here.
  if (!is_directory(dir)) {
    say_error("compact-split-all", dir + ": not a directory");
    return 1;
  }
  log_capture log;
  const bool logging = log_start(&log);
  const int rc = package_split_all(package.c_str(), dir.c_str());
  if (logging) log_stop(&log, rc != 0);
  if (rc != 0) {
    say_error("compact-split-all", "cannot split " + package + " into " + dir + " (the lines above say why)");
    return 1;
  }
  return 0;
}
