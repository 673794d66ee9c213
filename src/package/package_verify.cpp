#include "package_verify.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "checksum.h"
#include "device.h"
#include "file_util.h"
#include "kiv_file_package.h"
#include "kiv_fota_dua.h"
#include "kiv_log_message.h"
#include "manifest.h"
#include "signature.h"

namespace {

const char* error_text() { return std::strerror(errno); }

// The checksum pass reads the package in blocks of this size: large enough that
// the system calls cost little next to the copying, small enough that a block
// is still in the processor's cache when it is summed.
constexpr size_t kChecksumBlock = 128 * 1024;

// One payload whose SHA-256 is taken in the checksum pass.
struct hashed_range {
  int64_t begin;
  int64_t end;
  crypto_hash_sha256_state state;
};

// Adds up every byte of the file |fd| from |start| to its end into *o_sum,
// reading blocks of kChecksumBlock bytes into |block| straight from the
// descriptor (no stdio copy) at block-aligned file positions after the first.
// Each block also goes into the SHA-256 of every range of |ranges| that it
// meets, so the manifest's payload digests cost no second read of the package.
// 0, or -1 with errno set on a read error.
int sum_file_from(int fd, int64_t start, unsigned char* block, uint32_t* o_sum, std::vector<hashed_range>* ranges) {
  uint32_t sum = 0;
  int64_t pos = start;
  size_t want = kChecksumBlock - static_cast<size_t>(start % static_cast<int64_t>(kChecksumBlock));
  for (;;) {
    const ssize_t got = pread(fd, block, want, static_cast<off_t>(pos));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    sum += byte_sum(block, static_cast<size_t>(got));
    const int64_t block_end = pos + got;
    for (hashed_range& r : *ranges) {
      const int64_t b = std::max(r.begin, pos);
      const int64_t e = std::min(r.end, block_end);
      if (b < e) {
        crypto_hash_sha256_update(&r.state, block + (b - pos), static_cast<unsigned long long>(e - b));
      }
    }
    pos = block_end;
    want = kChecksumBlock - static_cast<size_t>(pos % static_cast<int64_t>(kChecksumBlock));
  }
  *o_sum = sum;
  return 0;
}

// A block buffer on a page boundary: the kernel copies file data into a buffer
// that is not page-aligned several times slower on some machines.
struct page_buffer {
  explicit page_buffer(size_t n) : p(static_cast<unsigned char*>(std::aligned_alloc(4096, n))) {}
  ~page_buffer() { std::free(p); }
  page_buffer(const page_buffer&) = delete;
  page_buffer& operator=(const page_buffer&) = delete;
  unsigned char* p;
};

}  // namespace

// Every step of the verification logs under the check's own name, also from
// the helpers below.
constexpr const char* kVerifyTag = "lum_package_size_verify";
#define verify_log(...) kiv_log_printf(kVerifyTag, __VA_ARGS__)

int read_key_value(const char* i_path, const char* i_key, char** o_value, int* o_value_len) {
  if (i_path == nullptr || i_key == nullptr || o_value == nullptr) return -1;
  FILE* f = device_fopen(i_path, "r");
  if (f == nullptr) return -2;
  char line[LUM_KEY_VALUE_LINE_LEN];
  for (;;) {
    std::memset(line, 0, sizeof line);
    // A longer line arrives in pieces of at most 1023 characters.
    if (std::fgets(line, sizeof line, f) == nullptr) break;
    const char* eq = std::strchr(line, '=');
    if (eq == nullptr || std::strstr(line, i_key) == nullptr) continue;
    const char* value = eq + 1;
    while (*value == ' ') ++value;
    // An empty value, whether the line ends or the file does.
    if (*value == '\n' || *value == '\0') {
      std::fclose(f);
      return -3;
    }
    const size_t len = std::strcspn(value, " \n");
    char* copy = static_cast<char*>(std::malloc(len + 1));
    if (copy == nullptr) {
      std::fclose(f);
      return -1;
    }
    std::memcpy(copy, value, len);
    copy[len] = '\0';
    *o_value = copy;
    if (o_value_len != nullptr) *o_value_len = static_cast<int>(len);
    std::fclose(f);
    return 1;
  }
  std::fclose(f);
  return 1;
}

namespace {

// The manifest's checks, after the container's own passed: it must describe
// this very header and table, its payload digests must equal what the pass
// computed, and, when the trust store holds keys, a trusted key must have
// signed it. true when the package may go on.
// NOLINTNEXTLINE(readability-function-size): the pass's results, handed over as they are
bool manifest_accepts(const lum_verify_options& opt, int manifest_state, const char* manifest_reason,
                      const lum_manifest& m, const std::vector<uint8_t>& bytes, const head_info& head,
                      const std::vector<part_head>& table, std::vector<hashed_range>* ranges,
                      lum_verify_result* o_result) {
  lum_trust_store store;
  if (opt.keys != nullptr) {
    store.keys = *opt.keys;
    for (size_t i = 0; i < opt.keys->size(); ++i) store.key_files.push_back("key");
  } else {
    lum_trust_store_load(opt.trust_dir != nullptr ? opt.trust_dir : LUM_TRUST_STORE_DIR, &store);
  }
  for (const std::string& name : store.unreadable) {
    kiv_log_message(kVerifyTag, "trust store: %s holds no public key, it trusts nothing\n", name.c_str());
  }
  if (o_result != nullptr) o_result->trusted_keys = store.keys.size();
  if (manifest_state == 0) {
    if (store.holds_keys()) {
      kiv_log_message(kVerifyTag,
                      "package carries no manifest, and the trust store holds %zu key(s): unsigned package refused\n",
                      store.key_files.size());
      return false;
    }
    return true;
  }
  if (manifest_state < 0) {
    kiv_log_message(kVerifyTag, "manifest malformed: %s\n", manifest_reason);
    return false;
  }
  if (o_result != nullptr) o_result->has_manifest = true;
  if (m.package_magic != head.magic || m.filetotal != head.filetotal ||
      std::memcmp(m.from_version, head.version, sizeof head.version) != 0 ||
      m.entries.size() + 1 != table.size()) {
    kiv_log_message(kVerifyTag, "manifest does not describe this package header\n");
    return false;
  }
  for (size_t i = 0; i < m.entries.size(); ++i) {
    if (std::memcmp(&m.entries[i].head, &table[i], sizeof table[i]) != 0) {
      kiv_log_message(kVerifyTag, "manifest does not describe table entry %zu (%.*s)\n", i,
                      static_cast<int>(strnlen(table[i].name, sizeof table[i].name)), table[i].name);
      return false;
    }
  }
  for (size_t i = 0; i < m.entries.size(); ++i) {
    uint8_t got[LUM_SHA256_LEN];
    crypto_hash_sha256_final(&(*ranges)[i].state, got);
    if (std::memcmp(got, m.entries[i].payload_sha256, sizeof got) != 0) {
      kiv_log_message(kVerifyTag, "payload digest mismatch in %s: package %s, manifest %s\n", m.entries[i].head.name,
                      lum_hex(got, sizeof got).c_str(), lum_hex(m.entries[i].payload_sha256, LUM_SHA256_LEN).c_str());
      return false;
    }
  }
  const lum_signature_verdict verdict = lum_signature_check(m, bytes.data(), store.keys);
  if (o_result != nullptr) o_result->verdict = verdict;
  if (store.holds_keys()) {
    if (verdict != LUM_SIG_TRUSTED) {
      kiv_log_message(kVerifyTag, "manifest signature refused: %s\n", lum_signature_verdict_text(verdict));
      return false;
    }
    kiv_log_message(kVerifyTag, "manifest signature: %s\n", lum_signature_verdict_text(verdict));
  } else {
    kiv_log_message(kVerifyTag, "manifest signature not checked: the trust store holds no key\n");
  }
  return true;
}

}  // namespace

int lum_package_size_verify(const char* i_package_path) {
  lum_assert(i_package_path);
  return lum_package_verify(i_package_path, lum_verify_options(), nullptr);
}

// NOLINTNEXTLINE(readability-function-size): the checks in the order the container is laid out, each returning its own verdict
int lum_package_verify(const char* i_package_path, const lum_verify_options& i_options,
                       lum_verify_result* o_result) {
  lum_assert(i_package_path);
  verify_log("lum_package_number_verify, package path=%s\n", i_package_path);

  FILE* pkg = nullptr;
  char* current_version = nullptr;
  auto fail = [&]() {
    std::free(current_version);
    if (pkg != nullptr) std::fclose(pkg);
    kiv_log_message(kVerifyTag, "lum_package_number_verify error\n");
    return -1;
  };

  pkg = device_fopen(i_package_path, "rb");
  if (pkg == nullptr) {
    verify_log("open package file error:%s\n", error_text());
    return fail();
  }
  verify_log("open package file success!\n");

  // Positions and lengths are 32-bit throughout; a larger file is not a package.
  if (fseeko(pkg, 0, SEEK_END) != 0) {
    kiv_log_message(kVerifyTag, "seek package file error:%s\n", error_text());
    return fail();
  }
  const int64_t file_len = ftello(pkg);
  if (file_len < 0 || file_len > INT32_MAX) {
    kiv_log_message(kVerifyTag, "package file size error:%lld\n", static_cast<long long>(file_len));
    return fail();
  }
  kiv_log_message(kVerifyTag, "lum_package_file_max_offset=%d\n", static_cast<int32_t>(file_len));
  if (fseeko(pkg, 0, SEEK_SET) != 0) {
    kiv_log_message(kVerifyTag, "seek package file error:%s\n", error_text());
    return fail();
  }

  head_info head;
  std::memset(&head, 0, sizeof head);
  if (std::fread(&head, 1, sizeof head, pkg) != sizeof head) {
    kiv_log_message(kVerifyTag, "read file header error:%s\n", error_text());
    return fail();
  }
  if (head.magic != LUM_PACKAGE_MAGIC) {
    verify_log("package head magic error\n");
    return fail();
  }

  // The manifest is read before the pass, so that its payload digests are
  // taken in the same single read of the package as the byte sum. What it
  // says is judged only after the container's own checks, in their order.
  std::vector<uint8_t> manifest_bytes;
  part_head manifest_entry;
  const char* manifest_reason = "";
  lum_manifest manifest;
  int manifest_state = lum_manifest_read(i_package_path, &manifest_bytes, &manifest_entry, &manifest_reason);
  if (manifest_state == 1 &&
      !lum_manifest_parse(manifest_bytes.data(), manifest_bytes.size(), &manifest, &manifest_reason)) {
    manifest_state = -1;
  }
  std::vector<hashed_range> ranges;
  if (manifest_state == 1) {
    for (const lum_manifest_entry& e : manifest.entries) {
      hashed_range r;
      r.begin = e.head.offset;
      r.end = static_cast<int64_t>(e.head.offset) + e.head.size;
      crypto_hash_sha256_init(&r.state);
      ranges.push_back(r);
    }
  }

  // One sequential pass over everything after the header; only the running
  // sum and the payload digests are kept.
  {
    page_buffer block(kChecksumBlock);
    if (block.p == nullptr) {
      kiv_log_message(kVerifyTag, "malloc checksum buffer error\n");
      return fail();
    }
    uint32_t sum = 0;
    if (sum_file_from(fileno(pkg), LUM_PACKAGE_HEAD_SIZE, block.p, &sum, &ranges) != 0) {
      kiv_log_message(kVerifyTag, "read package file error:%s\n", error_text());
      return fail();
    }
    const uint32_t check_sum = 0u - sum;
    if (check_sum != head.crc) {
      kiv_log_message(kVerifyTag, "check_sum(%d) not equal crc(%d)\n", static_cast<int32_t>(check_sum),
                      static_cast<int32_t>(head.crc));
      return fail();
    }
  }

  if (fseeko(pkg, LUM_PACKAGE_HEAD_SIZE, SEEK_SET) != 0) {
    kiv_log_message(kVerifyTag, "seek package file error:%s\n", error_text());
    return fail();
  }
  int current_len = 0;
  const int read_rc = read_key_value(LUM_VERSION_FILE, LUM_VERSION_KEY, &current_version, &current_len);
  // The version field is read no further than its width, terminated or not.
  const int package_len = static_cast<int>(strnlen(head.version, sizeof head.version));
  std::printf("old_version:(%.*s)\n", package_len, head.version);
  // Without an installed version nothing can match, an empty package version
  // included.
  if (read_rc != 1 || current_version == nullptr) {
    kiv_log_message(kVerifyTag, "current version not available from %s(%d)\n", LUM_VERSION_FILE, read_rc);
    return fail();
  }
  if (current_len != package_len) {
    std::printf("package head version len not equal current version len! (%d)!=(%d)\n", current_len, package_len);
    verify_log("package head version len not equal current version len!(%d)!=(%d)\n", current_len, package_len);
    return fail();
  }
  if (std::memcmp(current_version, head.version, static_cast<size_t>(package_len)) != 0) {
    std::printf("package head version not equal current version!(%.*s)(%.*s)\n", current_len, current_version,
                package_len, head.version);
    verify_log("package head version not equal current version!\n");
    return fail();
  }

  int32_t file_number = 0;
  // The manifest compares itself with the table; a table that large has no
  // valid manifest anyway.
  std::vector<part_head> table;
  for (int32_t i = 0; i < head.filetotal; ++i) {
    part_head entry;
    std::memset(&entry, 0, sizeof entry);
    if (std::fread(&entry, 1, sizeof entry, pkg) != sizeof entry) {
      kiv_log_message(kVerifyTag, "read file info error:%s\n", error_text());
      return fail();
    }
    const int name_len = static_cast<int>(strnlen(entry.name, sizeof entry.name));
    const uint32_t end32 = entry.offset + entry.size;  // what the log reader sees
    kiv_log_message(kVerifyTag, "part_head.name=%.*s\n", name_len, entry.name);
    kiv_log_message(kVerifyTag, "part_head.offset+part_head.size=%d\n", static_cast<int32_t>(end32));
    // The bound is taken on the true end: a sum that wraps past 32 bits would
    // otherwise let an entry point outside the file.
    const int64_t end = static_cast<int64_t>(entry.offset) + entry.size;
    if (end > file_len) {
      kiv_log_message(kVerifyTag, "lum_package_number_verify error!\n");
      std::printf("file_number error=%d\n", i);
      return fail();
    }
    if (table.size() <= LUM_MANIFEST_MAX_ENTRIES) table.push_back(entry);
    ++file_number;
  }
  if (head.filetotal != file_number) {
    kiv_log_message(kVerifyTag, "head_info.filetotal != file_number,(%d) != (%d)\n", head.filetotal, file_number);
    return fail();
  }
  if (!manifest_accepts(i_options, manifest_state, manifest_reason, manifest, manifest_bytes, head, table, &ranges,
                        o_result)) {
    return fail();
  }
  if (o_result != nullptr && manifest_state == 1) o_result->manifest = std::move(manifest);

  std::free(current_version);
  std::fclose(pkg);
  kiv_log_message(kVerifyTag, "lum_package_number_verify success\n");
  return 0;
}

int lum_dua_verify_delta(int (*i_device_check)(const lum_manifest& manifest)) {
  log_printf("lum_dua_verify_delta start\n");
  lum_verify_result result;
  int rc = lum_package_verify(KIV_DUA_DELTA_PACKAGE, lum_verify_options(), &result);
  // The device must hold what the package was made for, before anything is
  // written: a mismatch fails the verification as a bad package does.
  if (rc == 0 && result.has_manifest && i_device_check != nullptr && i_device_check(result.manifest) != 0) rc = -1;
  if (rc == -1) {
    log_message("lum_package_number_verify error\n");
    (void)kiv_dua_set_update_status(UPDATE_STATUS_VERIFY_FAILED);
    log_printf("lum_dua_verify_delta error\n");
    return -1;
  }
  if (kiv_dua_set_update_status(UPDATE_STATUS_VERIFY_PASSED) != 0) {
    log_message("set recovery verify status error\n");
    log_printf("lum_dua_verify_delta error\n");
    return -1;
  }
  log_printf("lum_dua_verify_delta success\n");
  return 0;
}
