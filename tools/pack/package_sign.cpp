/*
 * Makes key pairs, signs the manifest inside a delta package, prints a manifest and checks a
 * package offline against a firmware directory. Signing and checking both get the manifest through
 * load_manifest, which leaves the reason for a failure in a string for the caller to print.
 * Signing replaces the last payload of the file, so it copies the bytes before the manifest
 * unchanged, then patches the manifest's table entry and at the end the header, whose checksum
 * depends on that entry. Checking runs the agent's preflight over callbacks that answer from the
 * firmware directory in place of a device.
 */
#include "package_sign.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "checksum.h"
#include "device.h"
#include "firmware_dir.h"
#include "host_files.h"
#include "kiv_file_package.h"
#include "package_verify.h"
#include "preflight.h"

namespace {

// Errors go to standard error, which keeps a JSON document on standard output parseable.
void say_error(const char* command, const std::string& text) {
  std::fprintf(stderr, "lum_fota_pack %s: %s\n", command, text.c_str());
}

// Takes the text from errno at the moment of the call, so call it before close or unlink can
// change the value.
std::string system_error(const std::string& path) { return path + ": " + std::strerror(errno); }

// regular_file_at gives 0 for a missing file and a negative value for an error whose text is
// already in |o_error|, so just the 0 case writes a text here.
bool read_small_file(const std::string& path, std::string* o_text, std::string* o_error) {
  byte_buffer b;
  int64_t size = 0;
  const int kind = regular_file_at(path, &size, o_error);
  if (kind <= 0) {
    if (kind == 0) *o_error = path + ": no such file";
    return false;
  }
  // The size is tested before the read, so a large image named by mistake is not loaded into
  // memory. 4096 bytes still pass, 4097 do not.
  if (size > 4096) {
    *o_error = path + ": not a key file";
    return false;
  }
  if (!read_whole_file(path, &b, o_error)) return false;
  o_text->assign(reinterpret_cast<const char*>(b.data.get()), b.size);
  return true;
}

// Writes |text| to a new file |path| with |mode|; refuses to replace one.
bool write_new_file(const std::string& path, const std::string& text, mode_t mode, std::string* o_error) {
  // O_EXCL makes the test for an existing file and the creation one step, so a key that is already
  // there cannot be overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    *o_error = system_error(path);
    return false;
  }
  // The mode asked for, whatever the umask says.
  const bool ok = ::fchmod(fd, mode) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  ::fsync(fd) == 0;
  // Has to come before close and unlink, which may set errno themselves.
  if (!ok) *o_error = system_error(path);
  ::close(fd);
  // A partly written file would make the next attempt fail on O_EXCL.
  if (!ok) ::unlink(path.c_str());
  return ok;
}

}  // namespace

// Writes the private key first and the public key second. Either both files exist afterwards or
// the function has tried to remove what it made.
int package_keygen(const std::string& private_path) {
  uint8_t seed[LUM_ED25519_SEED_LEN];
  uint8_t pub[LUM_ED25519_PUBLIC_LEN];
  lum_key_generate(seed, pub);
  std::string error;
  const std::string public_path = private_path + ".pub";
  struct stat st;
  // lstat also finds a symbolic link that leads nowhere. Testing before the first write means this
  // refusal leaves no private key behind.
  if (::lstat(public_path.c_str(), &st) == 0) {
    say_error("keygen", public_path + ": exists, not replaced");
    return 1;
  }
  // When the public key cannot be written, the comma expression removes the new private key and
  // yields false. When the private key itself cannot be written, the && stops first, so a key file
  // that was already at |private_path| is not unlinked.
  const bool ok = write_new_file(private_path, lum_key_text(LUM_PRIVATE_KEY_PREFIX, seed), 0600, &error) &&
                  (write_new_file(public_path, lum_key_text(LUM_PUBLIC_KEY_PREFIX, pub), 0644, &error) ||
                   (::unlink(private_path.c_str()), false));
  std::memset(seed, 0, sizeof seed);
  if (!ok) {
    say_error("keygen", error);
    return 1;
  }
  std::printf("private key %s (mode 0600), public key %s: %s\n", private_path.c_str(), public_path.c_str(),
              lum_hex(pub, sizeof pub).c_str());
  return 0;
}

bool read_private_key(const std::string& path, uint8_t seed[LUM_ED25519_SEED_LEN], std::string* o_error) {
  std::string text;
  if (!read_small_file(path, &text, o_error)) return false;
  struct stat st;
  // The mask picks the group and other bits: 0600 gives 0 and passes, 0640 gives 040 and is
  // refused. The test stands before the parse, so a refused file does not fill |seed|.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    *o_error = path + ": a private key must not be readable by others (chmod 600)";
    return false;
  }
  if (!lum_key_parse(LUM_PRIVATE_KEY_PREFIX, text.data(), text.size(), seed)) {
    *o_error = path + ": not a lum_fota private key";
    return false;
  }
  return true;
}

// Makes no demand on the file's mode, unlike read_private_key, since a public key is no secret.
bool read_public_key(const std::string& path, lum_public_key* o_key, std::string* o_error) {
  std::string text;
  if (!read_small_file(path, &text, o_error)) return false;
  if (lum_key_parse(LUM_PUBLIC_KEY_PREFIX, text.data(), text.size(), o_key->bytes)) return true;
  *o_error = path + ": not a lum_fota public key";
  return false;
}

// Changes |m| in memory and nothing on disk; package_sign serializes the result afterwards.
bool sign_manifest(lum_manifest* m, const std::string& key_path, std::string* o_error) {
  uint8_t seed[LUM_ED25519_SEED_LEN];
  if (!read_private_key(key_path, seed, o_error)) return false;
  const std::vector<uint8_t> body = lum_manifest_body(m);
  lum_manifest_signature sig;
  lum_sign(seed, body.data(), body.size(), &sig);
  std::memset(seed, 0, sizeof seed);
  // Old signatures are matched by their public key, not by their bytes. That key is taken from
  // |sig|, so the signing has to come before this removal.
  m->signatures.erase(std::remove_if(m->signatures.begin(), m->signatures.end(),
                                     [&](const lum_manifest_signature& s) {
                                       return std::memcmp(s.key, sig.key, sizeof sig.key) == 0;
                                     }),
                      m->signatures.end());
  // Tested after the removal, so a manifest at the bound can still be signed again with a key it
  // already carries, while one more key is refused.
  if (m->signatures.size() >= LUM_MANIFEST_MAX_SIGNATURES) {
    *o_error = "the manifest already carries " + std::to_string(LUM_MANIFEST_MAX_SIGNATURES) + " signatures";
    return false;
  }
  // The new signature goes last; package_sign reads it back from there for its message.
  m->signatures.push_back(sig);
  return true;
}

namespace {

// The package's manifest, read and parsed, and its table entry. false with
// |*o_problem| when it carries none (|no_manifest| says what then) or it is
// malformed.
bool load_manifest(const std::string& package, const char* no_manifest, lum_manifest* o_manifest, part_head* o_entry,
                   std::string* o_problem) {
  (void)device_set_root(nullptr);
  std::vector<uint8_t> bytes;
  const char* reason = "";
  const int found = lum_manifest_read(package.c_str(), &bytes, o_entry, &reason);
  if (found == 0) {
    *o_problem = package + ": carries no manifest" + no_manifest;
    return false;
  }
  // The || keeps a failed read from being parsed. Both calls report through |reason|.
  if (found < 0 || !lum_manifest_parse(bytes.data(), bytes.size(), o_manifest, &reason)) {
    *o_problem = package + ": manifest malformed: " + reason;
    return false;
  }
  return true;
}

}  // namespace

// Builds the complete signed package in memory before it opens the output, so a failure up to that
// point leaves |package| as it was.
int package_sign(const std::string& package, const std::string& key_path) {
  std::string error;
  const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    say_error("sign", system_error(package));
    return 1;
  }
  struct stat st;
  head_info head;
  // A file shorter than the header gives a short pread, and the && then stops before the magic of
  // an unfilled |head| is looked at.
  const bool head_ok = ::fstat(fd, &st) == 0 && ::pread(fd, &head, sizeof head, 0) == sizeof head &&
                       head.magic == LUM_PACKAGE_MAGIC;
  ::close(fd);
  if (!head_ok) {
    say_error("sign", package + ": not a delta package");
    return 1;
  }
  part_head entry;
  lum_manifest m;
  if (!load_manifest(package, " (make it with lum_fota_pack create)", &m, &entry, &error)) {
    say_error("sign", error);
    return 1;
  }
  // The rewrite keeps just the bytes before the manifest, so anything behind it would be lost. A
  // manifest of 300 bytes at offset 5000 needs a file of exactly 5300. The cast makes the sum 64
  // bits wide, so it cannot wrap.
  if (static_cast<int64_t>(entry.offset) + entry.size != st.st_size) {
    say_error("sign", package + ": the manifest is not at the end of the file; make the package again");
    return 1;
  }
  if (!sign_manifest(&m, key_path, &error)) {
    say_error("sign", error);
    return 1;
  }
  const std::vector<uint8_t> signed_bytes = lum_manifest_serialize(&m);

  // Everything before the manifest is copied as it is; the manifest's table
  // entry gets its new size and the header the checksum of the new contents.
  byte_buffer whole;
  if (!read_whole_file(package, &whole, &error)) {
    say_error("sign", error);
    return 1;
  }
  // Takes the header and table along with their old values; both are patched below. With offset
  // 5000 and 400 signed bytes the result has 5400.
  std::string out_bytes(reinterpret_cast<const char*>(whole.data.get()), entry.offset);
  out_bytes.append(reinterpret_cast<const char*>(signed_bytes.data()), signed_bytes.size());
  // Comes before the manifest's size is narrowed to 32 bits for the table entry.
  if (out_bytes.size() > static_cast<size_t>(HOST_FILE_MAX)) {
    say_error("sign", "the package would reach 2 GiB");
    return 1;
  }
  // Counts the manifest as the last entry of the table: with filetotal 3 its entry lies two entry
  // sizes past the header.
  const int64_t entry_pos = LUM_PACKAGE_HEAD_SIZE + static_cast<int64_t>(LUM_PACKAGE_ENTRY_SIZE) * (head.filetotal - 1);
  // Name and offset stay valid because nothing before the manifest moves; the size is the one
  // field that changes.
  part_head new_entry = entry;
  new_entry.size = static_cast<uint32_t>(signed_bytes.size());
  std::memcpy(&out_bytes[static_cast<size_t>(entry_pos)], &new_entry, sizeof new_entry);
  // The checksum covers everything behind the header, the table included, so it is computed after
  // the entry is patched and before the header is copied in.
  head.crc = buffer_checksum(out_bytes.data() + LUM_PACKAGE_HEAD_SIZE, out_bytes.size() - LUM_PACKAGE_HEAD_SIZE);
  std::memcpy(&out_bytes[0], &head, sizeof head);
  output_file out;
  // The commit is reached only after a complete write; whichever step fails, the output is
  // discarded.
  if (!output_open(package, &out, &error) || !output_write_at(&out, out_bytes.data(), out_bytes.size(), 0, &error) ||
      !output_commit(&out, &error)) {
    output_discard(&out);
    say_error("sign", error);
    return 1;
  }
  std::printf("signed %s with key %s (%zu signature(s))\n", package.c_str(),
              lum_hex(m.signatures.back().key, LUM_ED25519_PUBLIC_LEN).c_str(), m.signatures.size());
  return 0;
}

void print_manifest(const lum_manifest& m) {
  // from_version may fill its array without a terminator, so strnlen and the precision bound the
  // read.
  std::printf("\nmanifest: format %u, from %.*s to %s, %zu entries, %zu files, %zu signature(s)\n", LUM_MANIFEST_FORMAT,
              static_cast<int>(strnlen(m.from_version, sizeof m.from_version)), m.from_version, m.to_version,
              m.entries.size(), m.files.size(), m.signatures.size());
  for (const lum_manifest_entry& e : m.entries) {
    std::printf("  %-16s payload %s\n", e.head.name, lum_hex(e.payload_sha256, LUM_SHA256_LEN).c_str());
    // The empty first column keeps the source and target digests aligned under the payload digest.
    if (e.source.present) std::printf("  %-16s source  %s\n", "", lum_digest_text(e.source).c_str());
    if (e.target.present) std::printf("  %-16s target  %s\n", "", lum_digest_text(e.target).c_str());
  }
  for (const lum_manifest_file& f : m.files) {
    std::printf("  file %s\n", f.name.c_str());
    if (f.source.present) std::printf("       source  %s\n", lum_digest_text(f.source).c_str());
    if (f.target.present) std::printf("       target  %s\n", lum_digest_text(f.target).c_str());
  }
  for (const lum_manifest_signature& s : m.signatures) {
    std::printf("  signature by key %s\n", lum_hex(s.key, LUM_ED25519_PUBLIC_LEN).c_str());
  }
}

namespace {

// A firmware directory as a device would hold it.
struct firmware_view {
  // The preflight callbacks get a pointer to this struct as |ctx|, so it must outlive
  // lum_preflight_run.
  firmware_dir fw;
};

// Null when no image belongs to |entry|. The result points into the list that firmware_images()
// gives, so that list has to outlive its use.
const firmware_image* image_row(const char* entry) {
  for (const firmware_image& row : firmware_images()) {
    if (std::strcmp(row.partition, entry) == 0) return &row;
  }
  return nullptr;
}

// The boot-loader partition: the image, then erased flash up to the
// partition's size.
int uboot_partition_digest(const firmware_dir& fw, int64_t limit, lum_digest* o_digest) {
  byte_buffer b;
  std::string error;
  if (!read_whole_file(fw.uboot_image(), &b, &error)) return -1;
  const int64_t part = fw.uboot_partition_size;
  // An image larger than the partition cannot be installed, and the copy below would run past
  // |bytes|.
  if (static_cast<int64_t>(b.size) > part) return -1;
  std::vector<uint8_t> bytes(static_cast<size_t>(part), 0xFF);
  std::memcpy(bytes.data(), b.data.get(), b.size);
  // A negative limit means the whole partition, and a larger one is cut to it: for a partition of
  // 1000 bytes, -1 and 2000 both give 1000, while 600 gives 600.
  const size_t n = limit < 0 || limit > part ? static_cast<size_t>(part) : static_cast<size_t>(limit);
  o_digest->present = true;
  o_digest->len = static_cast<uint32_t>(n);
  lum_sha256(bytes.data(), n, o_digest->sha256);
  return 0;
}

// Answers the preflight's question about an installed entry. The boot loader is digested with its
// erased tail, other entries as the plain image file; an unknown entry gives -1.
int fw_installed(void* ctx, const char* entry, int64_t limit, lum_digest* o_digest) {
  const firmware_dir& fw = static_cast<firmware_view*>(ctx)->fw;
  if (std::strcmp(entry, "uboot") == 0) return uboot_partition_digest(fw, limit, o_digest);
  const firmware_image* row = image_row(entry);
  if (row == nullptr) return -1;
  return lum_sha256_path((fw.imagefs_dir() + "/" + row->file).c_str(), limit, o_digest);
}

// |name| is appended without a separator, so it has to begin with a slash. The -1 asks for the
// whole file.
int fw_rootfs_file(void* ctx, const char* name, lum_digest* o_digest) {
  const firmware_dir& fw = static_cast<firmware_view*>(ctx)->fw;
  return lum_sha256_path((fw.rootfs_dir() + name).c_str(), -1, o_digest);
}

std::string fw_describe(void* ctx, const char* entry) {
  const firmware_dir& fw = static_cast<firmware_view*>(ctx)->fw;
  if (std::strcmp(entry, "uboot") == 0) {
    return fw.uboot_image() + " in a partition of " + std::to_string(fw.uboot_partition_size) + " bytes";
  }
  const firmware_image* row = image_row(entry);
  return row != nullptr ? fw.imagefs_dir() + "/" + row->file : std::string(entry);
}

}  // namespace

namespace {

// The verdict of check as one JSON document: package, firmware,
// firmware_version, package_version (null when unknown), problems [text],
// verdict (PASSED|FAILED), exit_status.
void print_check_json(const std::string& package, const std::string& firmware_dir_path, const std::string& fw_version,
                      const std::string* pkg_version, const std::vector<std::string>& problems, int rc) {
  // An unknown package version becomes null, while an unread firmware version is passed as an
  // empty string. Both arms of the conditional are json values because they need one type.
  nlohmann::json doc = {{"package", package},
                        {"firmware", firmware_dir_path},
                        {"firmware_version", fw_version},
                        {"package_version", pkg_version != nullptr ? nlohmann::json(*pkg_version) : nlohmann::json()},
                        {"problems", problems},
                        {"verdict", rc == 0 ? "PASSED" : "FAILED"},
                        {"exit_status", rc}};
  std::printf("%s\n", doc.dump(2).c_str());
}

}  // namespace

// The two early exits print a JSON document as well when |json| is set, so a caller that parses
// the output gets one there too.
int package_check(const std::string& package, const std::string& firmware_dir_path, bool json) {
  firmware_view view;
  std::string error;
  if (!read_firmware_dir(firmware_dir_path, &view.fw, &error)) {
    say_error("check", error);
    if (json) print_check_json(package, firmware_dir_path, "", nullptr, {error}, 1);
    return 1;
  }
  part_head entry;
  lum_manifest m;
  const std::string fw_version = view.fw.version;
  if (std::string problem; !load_manifest(package, ", nothing to check against", &m, &entry, &problem)) {
    say_error("check", problem);
    if (json) print_check_json(package, firmware_dir_path, fw_version, nullptr, {problem}, 1);
    return 1;
  }
  const std::string pkg_version(m.from_version, strnlen(m.from_version, sizeof m.from_version));
  int rc = 0;
  std::vector<std::string> problems;
  // A wrong version does not end the check; the preflight still runs, so one run shows its
  // problems as well.
  if (fw_version != pkg_version) {
    problems.push_back("version: the firmware is " + fw_version + ", the package is for " + pkg_version);
    rc = 1;
  }
  preflight_view v;
  v.ctx = &view;
  v.installed = fw_installed;
  v.rootfs_file = fw_rootfs_file;
  v.done = nullptr;
  v.pending_backup = nullptr;
  v.describe = fw_describe;
  // Raises |rc| but does not reset it, so a version mismatch fails the check even when the
  // preflight passes.
  if (lum_preflight_run(m, v, &problems) != 0) rc = 1;
  // In this mode the problems appear in the document alone; the lines below are not printed.
  if (json) {
    print_check_json(package, firmware_dir_path, fw_version, &pkg_version, problems, rc);
    return rc;
  }
  for (const std::string& p : problems) std::printf("check: %s\n", p.c_str());
  if (rc != 0) {
    say_error("check", "FAILED: a device holding " + firmware_dir_path + " would refuse " + package);
    return 1;
  }
  std::printf("check: PASSED: %s applies to a device holding %s\n", package.c_str(), firmware_dir_path.c_str());
  return 0;
}
