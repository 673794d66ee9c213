#include "package_verify.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "checksum.h"
#include "device.h"
#include "file_util.h"
#include "kiv_file_package.h"
#include "kiv_fota_dua.h"
#include "kiv_log_message.h"

namespace {

const char* error_text() { return std::strerror(errno); }

// The checksum pass reads the package in blocks of this size: large enough that
// the system calls cost little next to the copying, small enough that a block
// is still in the processor's cache when it is summed.
constexpr size_t kChecksumBlock = 128 * 1024;

// Adds up every byte of the file |fd| from |start| to its end into *o_sum,
// reading blocks of kChecksumBlock bytes into |block| straight from the
// descriptor (no stdio copy) at block-aligned file positions after the first.
// 0, or -1 with errno set on a read error.
int sum_file_from(int fd, int64_t start, unsigned char* block, uint32_t* o_sum) {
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
    pos += got;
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
#define verify_log(...) kiv_log_printf("lum_package_size_verify", __VA_ARGS__)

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

int lum_package_size_verify(const char* i_package_path) {
  lum_assert(i_package_path);
  verify_log("lum_package_number_verify, package path=%s\n", i_package_path);

  FILE* pkg = nullptr;
  char* current_version = nullptr;
  auto fail = [&]() {
    std::free(current_version);
    if (pkg != nullptr) std::fclose(pkg);
    verify_log("lum_package_number_verify error\n");
    std::printf("lum_package_number_verify error\n");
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
    std::printf("seek package file error:%s\n", error_text());
    verify_log("seek package file error:%s\n", error_text());
    return fail();
  }
  const int64_t file_len = ftello(pkg);
  if (file_len < 0 || file_len > INT32_MAX) {
    std::printf("package file size error:%lld\n", static_cast<long long>(file_len));
    verify_log("package file size error:%lld\n", static_cast<long long>(file_len));
    return fail();
  }
  std::printf("lum_package_file_max_offset=%d\n", static_cast<int32_t>(file_len));
  verify_log("lum_package_file_max_offset=%d\n", static_cast<int32_t>(file_len));
  if (fseeko(pkg, 0, SEEK_SET) != 0) {
    std::printf("seek package file error:%s\n", error_text());
    verify_log("seek package file error:%s\n", error_text());
    return fail();
  }

  head_info head;
  std::memset(&head, 0, sizeof head);
  if (std::fread(&head, 1, sizeof head, pkg) != sizeof head) {
    std::printf("read file header error:%s\n", error_text());
    verify_log("read file header error:%s\n", error_text());
    return fail();
  }
  if (head.magic != LUM_PACKAGE_MAGIC) {
    verify_log("package head magic error\n");
    return fail();
  }

  // One sequential pass over everything after the header; only the running
  // sum is kept.
  {
    page_buffer block(kChecksumBlock);
    if (block.p == nullptr) {
      std::printf("malloc checksum buffer error\n");
      verify_log("malloc checksum buffer error\n");
      return fail();
    }
    uint32_t sum = 0;
    if (sum_file_from(fileno(pkg), LUM_PACKAGE_HEAD_SIZE, block.p, &sum) != 0) {
      std::printf("read package file error:%s\n", error_text());
      verify_log("read package file error:%s\n", error_text());
      return fail();
    }
    const uint32_t check_sum = 0u - sum;
    if (check_sum != head.crc) {
      std::printf("check_sum(%d) not equal crc(%d)\n", static_cast<int32_t>(check_sum),
                  static_cast<int32_t>(head.crc));
      verify_log("check_sum(%d) not equal crc(%d)\n", static_cast<int32_t>(check_sum),
                 static_cast<int32_t>(head.crc));
      return fail();
    }
  }

  if (fseeko(pkg, LUM_PACKAGE_HEAD_SIZE, SEEK_SET) != 0) {
    std::printf("seek package file error:%s\n", error_text());
    verify_log("seek package file error:%s\n", error_text());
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
    std::printf("current version not available from %s(%d)\n", LUM_VERSION_FILE, read_rc);
    verify_log("current version not available from %s(%d)\n", LUM_VERSION_FILE, read_rc);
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
  for (int32_t i = 0; i < head.filetotal; ++i) {
    part_head entry;
    std::memset(&entry, 0, sizeof entry);
    if (std::fread(&entry, 1, sizeof entry, pkg) != sizeof entry) {
      verify_log("read file info error:%s\n", error_text());
      std::printf("read file info error:%s\n", error_text());
      return fail();
    }
    const int name_len = static_cast<int>(strnlen(entry.name, sizeof entry.name));
    const uint32_t end32 = entry.offset + entry.size;  // what the log reader sees
    verify_log("part_head.name=%.*s\n", name_len, entry.name);
    verify_log("part_head.offset+part_head.size=%d\n", static_cast<int32_t>(end32));
    std::printf("part_head.name=%.*s\n", name_len, entry.name);
    std::printf("part_head.offset+part_head.size=%d\n", static_cast<int32_t>(end32));
    // The bound is taken on the true end: a sum that wraps past 32 bits would
    // otherwise let an entry point outside the file.
    const int64_t end = static_cast<int64_t>(entry.offset) + entry.size;
    if (end > file_len) {
      verify_log("lum_package_number_verify error!\n");
      std::printf("lum_package_number_verify error!\n");
      std::printf("file_number error=%d\n", i);
      return fail();
    }
    ++file_number;
  }
  if (head.filetotal != file_number) {
    verify_log("head_info.filetotal != file_number,(%d) != (%d)\n", head.filetotal, file_number);
    std::printf("head_info.filetotal != file_number,(%d) != (%d)\n", head.filetotal, file_number);
    return fail();
  }

  std::free(current_version);
  std::fclose(pkg);
  verify_log("lum_package_number_verify success\n");
  std::printf("lum_package_number_verify success\n");
  return 0;
}

int lum_dua_verify_delta() {
  log_printf("lum_dua_verify_delta start\n");
  if (lum_package_size_verify(KIV_DUA_DELTA_PACKAGE) == -1) {
    std::printf("lum_package_number_verify error\n");
    log_printf("lum_package_number_verify error\n");
    (void)kiv_dua_set_update_status(1);
    log_printf("lum_dua_verify_delta error\n");
    return -1;
  }
  if (kiv_dua_set_update_status(0) != 0) {
    std::printf("set recovery verify status error\n");
    log_printf("set recovery verify status error\n");
    log_printf("lum_dua_verify_delta error\n");
    return -1;
  }
  log_printf("lum_dua_verify_delta success\n");
  return 0;
}
