#include "kiv_fota_dua.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "device.h"
#include "file_util.h"
#include "kiv_log_message.h"
#include "partitions.h"

char part_updated_flag_path[KIV_DUA_PATH_SETTING_LEN] = "/cache/lum_fota/updateflag";
namespace {
constexpr bool same_text(const char* a, const char* b) { return *a == *b && (*a == '\0' || same_text(a + 1, b + 1)); }
}  // namespace
static_assert(same_text(KIV_DUA_PART_UPDATED_FLAG_FILE, "/cache/lum_fota/updateflag"),
              "the setting starts as the record's path");
char fota_flag_file_path[KIV_DUA_PATH_SETTING_LEN] = "/mnt/imagefs/fotaflag";

namespace {

constexpr const char* kUnitName = "src/kiv_fota_dua";

// The path check of every operation on a path setting: an empty setting is
// reported on the console and in the log under the operation's own name.
bool path_setting_ok(const char* setting, const char* op) {
  if (setting[0] != '\0') return true;
  std::printf("[%s:%s]fota_openfota_flag_partition_name  error\n", kUnitName, op);
  kiv_log_printf(op, "fota_openfota_flag_partition_name error\r\n");
  return false;
}

uint32_t partition_bit_of(const char* name) {
  const partition_desc* row = partition_named(name);
  return row != nullptr ? row->record_bit : 0;
}

// The status word is little-endian on storage whatever the host's order.
bool read_word(FILE* f, uint32_t* word) {
  unsigned char b[4];
  if (std::fread(b, sizeof b, 1, f) != 1) return false;
  *word = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
          static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  return true;
}

bool write_word(FILE* f, uint32_t word) {
  const unsigned char b[4] = {static_cast<unsigned char>(word), static_cast<unsigned char>(word >> 8),
                              static_cast<unsigned char>(word >> 16), static_cast<unsigned char>(word >> 24)};
  return std::fwrite(b, sizeof b, 1, f) == 1;
}

const char* error_text() { return std::strerror(errno); }

// One access to the status word of the record: the open, the seek to the word,
// the read or the write, the close. The callers keep their own log lines, so
// the errno of a failure is the one of the failed step.
enum word_access {
  WORD_DONE,
  WORD_OPEN_FAILED,
  WORD_SEEK_FAILED,
  WORD_IO_FAILED,     // the read or the write of the word
  WORD_SHORT,         // the record ends before the end of the word
  WORD_CLOSE_FAILED,  // written, but not flushed, synced and closed
  WORD_INVALID,       // read, but the record says it is not valid
};

class errno_keeper {
 public:
  errno_keeper() : saved_(errno) {}
  ~errno_keeper() { errno = saved_; }
  errno_keeper(const errno_keeper&) = delete;
  errno_keeper& operator=(const errno_keeper&) = delete;

 private:
  int saved_;
};

// Ends an access: the stream is closed, errno stays that of |result|'s step.
word_access close_after(FILE* f, word_access result) {
  const errno_keeper keep;
  std::fclose(f);
  return result;
}

[[nodiscard]] word_access load_word(const char* mode, uint32_t* word) {
  FILE* f = device_fopen(part_updated_flag_path, mode);
  if (f == nullptr) return WORD_OPEN_FAILED;
  if (std::fseek(f, KIV_DUA_PART_FLAG_OFFSET, SEEK_SET) != 0) return close_after(f, WORD_SEEK_FAILED);
  if (!read_word(f, word)) return close_after(f, std::feof(f) != 0 ? WORD_SHORT : WORD_IO_FAILED);
  return close_after(f, WORD_DONE);
}

[[nodiscard]] word_access save_word(uint32_t word) {
  FILE* f = device_fopen(part_updated_flag_path, "rb+");
  if (f == nullptr) return WORD_OPEN_FAILED;
  if (std::fseek(f, KIV_DUA_PART_FLAG_OFFSET, SEEK_SET) != 0) return close_after(f, WORD_SEEK_FAILED);
  if (!write_word(f, word)) return close_after(f, WORD_IO_FAILED);
  return sync_close(f) == 0 ? WORD_DONE : WORD_CLOSE_FAILED;
}

// Second half of a read-modify-write of the status word: a new open, the word
// at its offset, the log lines of the calling operation |tag|.
void store_word(const char* tag, const char* opened_line, uint32_t word) {
  const word_access saved = save_word(word);
  if (saved == WORD_OPEN_FAILED) {
    kiv_log_printf(tag, "open KIV_DUA_PART_UPDATED_FLAG failed! strerror is %s\n", error_text());
    return;
  }
  kiv_log_printf(tag, "%s", opened_line);
  if (saved == WORD_SEEK_FAILED) {
    kiv_log_printf(tag, "fseek KIV_DUA_PART_UPDATED_FLAG error:%s\n", error_text());
  } else if (saved == WORD_IO_FAILED) {
    kiv_log_printf(tag, "write KIV_DUA_PART_UPDATED_FLAG failed! strerror is %s\n", error_text());
  } else {
    kiv_log_printf(tag, "write status to file success!!!\n");
  }
}

// The log lines in which the operations that read the status word differ.
struct load_lines {
  const char* opened;       // after the open; nullptr for none
  const char* read_failed;  // without its line end
  bool read_failed_errno;   // the read failure also says strerror
  const char* read_ok;      // the text before the word
  const char* invalid;      // a whole line
};

// First half of a read-modify-write of the status word (or a plain read):
// the word loaded with |mode| and checked, logged under the operation |tag|.
// WORD_DONE when |*word| holds a valid word, otherwise the step that failed.
[[nodiscard]] word_access load_valid_word(const char* tag, const char* mode, const load_lines& lines, uint32_t* word) {
  const word_access loaded = load_word(mode, word);
  if (loaded == WORD_OPEN_FAILED) {
    kiv_log_printf(tag, "open KIV_DUA_PART_UPDATED_FLAG failed! strerror is %s\n", error_text());
    return loaded;
  }
  if (lines.opened != nullptr) kiv_log_printf(tag, "%s", lines.opened);
  if (loaded == WORD_SEEK_FAILED) {
    kiv_log_printf(tag, "fseek KIV_DUA_PART_UPDATED_FLAG error:%s\n", error_text());
    return loaded;
  }
  if (loaded != WORD_DONE) {
    if (lines.read_failed_errno) {
      kiv_log_printf(tag, "%s strerror is %s\n", lines.read_failed, error_text());
    } else {
      kiv_log_printf(tag, "%s\n", lines.read_failed);
    }
    return loaded;
  }
  kiv_log_printf(tag, "%s0x%x\n", lines.read_ok, *word);
  if (*word == KIV_DUA_PART_FLAG_INVALID) {
    kiv_log_printf(tag, "%s", lines.invalid);
    return WORD_INVALID;
  }
  return WORD_DONE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Partition-updated record

void kiv_dua_set_reco_status(unsigned int i_reco_status) {
  log_printf("kiv_dua_set_reco_status start\n");
  if (i_reco_status > 1) {
    log_printf("kiv_dua_set_reco_status param error!\n");
    return;
  }
  if (!path_setting_ok(part_updated_flag_path, __func__)) return;

  uint32_t word = 0;
  const load_lines lines = {"open KIV_DUA_PART_UPDATED_FLAG success!\n", "read KIV_DUA_PART_UPDATED_FLAG failed!",
                            false, "read success! status=", "status value error!\n"};
  if (load_valid_word(__func__, "rb+", lines, &word) != WORD_DONE) return;
  if (i_reco_status == 1) {
    word |= RECO_STATUS_BIT;
  } else {
    word &= ~RECO_STATUS_BIT;
  }
  log_printf("set flag success! status=0x%x\n", word);

  store_word(__func__, "open wb+ success!\n", word);
}

int kiv_dua_check_updated(const char* i_partition_name) {
  if (!path_setting_ok(part_updated_flag_path, __func__)) return -1;
  uint32_t word = 0;
  const load_lines lines = {
      nullptr, "kiv_dua_check_updated, read KIV_DUA_PART_UPDATED_FLAG failed!", false,
      "kiv_dua_check_updated, read success!status=", "kiv_dua_check_updated, status value error!\n"};
  const word_access loaded = load_valid_word(__func__, "rb", lines, &word);
  // Only a record that cannot be positioned in is an error; a missing,
  // short or invalid one reads as "not updated".
  if (loaded == WORD_SEEK_FAILED) return -1;
  if (loaded != WORD_DONE) return 0;
  const uint32_t bit = partition_bit_of(i_partition_name);
  if (bit == 0) return 0;
  const int result = static_cast<int>(word & bit);
  if (result == 0) {
    log_message("%s need to update\n", i_partition_name);
  }
  return result;
}

void kiv_dua_set_partition_updated(const char* i_partition_name) {
  if (!path_setting_ok(part_updated_flag_path, __func__)) return;
  uint32_t word = 0;
  const load_lines lines = {
      "kiv_dua_set_partition_updated, open rb+ success!\n",
      "kiv_dua_set_partition_updated, read KIV_DUA_PART_UPDATED_FLAG failed!", true,
      "kiv_dua_set_partition_updated read status=", "kiv_dua_set_partition_updated, status value error!\n"};
  if (load_valid_word(__func__, "rb+", lines, &word) != WORD_DONE) return;
  const uint32_t bit = partition_bit_of(i_partition_name);
  if (bit == 0) {
    log_printf("set status failed!!!\n");
    return;
  }
  word |= bit;
  log_printf("status to write is 0x%x\n", word);

  store_word(__func__, "kiv_dua_set_partition_updated, open wb+ success!\n", word);
}

namespace {

// FNV-1a over the whole package and its length: the same package placed again
// gives the same text, any other package (another build, another version) a
// different one.
bool package_fingerprint(const char* path, std::string* out) {
  FILE* f = device_fopen(path, "rb");
  if (f == nullptr) return false;
  uint64_t h = 0xcbf29ce484222325ULL;
  uint64_t total = 0;
  static unsigned char chunk[65536];
  for (;;) {
    const size_t got = std::fread(chunk, 1, sizeof chunk, f);
    for (size_t i = 0; i < got; ++i) {
      h ^= chunk[i];
      h *= 0x100000001b3ULL;
    }
    total += got;
    if (got < sizeof chunk) break;
  }
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  char text[64];
  std::snprintf(text, sizeof text, "%016llx %llu\n", static_cast<unsigned long long>(h),
                static_cast<unsigned long long>(total));
  *out = text;
  return ok;
}

bool read_small_file(const char* path, std::string* out) {
  FILE* f = device_fopen(path, "rb");
  if (f == nullptr) return false;
  char buf[128];
  const size_t got = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  out->assign(buf, got);
  return true;
}

}  // namespace

int kiv_dua_claim_updated_record(const char* i_package_path) {
  std::string mine;
  if (!package_fingerprint(i_package_path, &mine)) return 0;  // no package: the lookup fails next
  std::string owner;
  const bool has_owner = read_small_file(KIV_DUA_RECORD_OWNER_FILE, &owner);
  if (has_owner && owner == mine) return 0;
  if (has_owner) {
    FILE* f = device_fopen(part_updated_flag_path, "rb");
    uint32_t word = 0;
    const bool read = f != nullptr && std::fseek(f, KIV_DUA_PART_FLAG_OFFSET, SEEK_SET) == 0 && read_word(f, &word);
    if (f != nullptr) std::fclose(f);
    if (!read) {
      log_printf("the partition-updated record cannot be read, the update is not run\n");
      return -1;
    }
    if ((word & ~RECO_STATUS_BIT) != 0) {
      log_printf("the partition marks 0x%x belong to another package: cleared\n", word);
      store_word(__func__, "open rb+ success!\n", word & RECO_STATUS_BIT);
      if (!kiv_dua_record_usable()) return -1;
      FILE* g = device_fopen(part_updated_flag_path, "rb");
      uint32_t now = word;
      const bool again = g != nullptr && std::fseek(g, KIV_DUA_PART_FLAG_OFFSET, SEEK_SET) == 0 && read_word(g, &now);
      if (g != nullptr) std::fclose(g);
      if (!again || now != (word & RECO_STATUS_BIT)) return -1;
    }
  }
  if (replace_file(KIV_DUA_RECORD_OWNER_FILE, mine.data(), mine.size()) != REPLACE_OK) {
    log_printf("write %s failed! strerror is %s\n", KIV_DUA_RECORD_OWNER_FILE, error_text());
    return -1;
  }
  return 0;
}

bool kiv_dua_record_usable() {
  FILE* f = device_fopen(part_updated_flag_path, "rb");
  if (f == nullptr) return false;
  uint32_t word = 0;
  const bool ok = std::fseek(f, KIV_DUA_PART_FLAG_OFFSET, SEEK_SET) == 0 && read_word(f, &word);
  std::fclose(f);
  return ok && word != KIV_DUA_PART_FLAG_INVALID;
}

void kiv_dua_clear_updated_status() {
  log_printf("kiv_dua_clear_updated_status\n");
  if (!path_setting_ok(part_updated_flag_path, __func__)) return;
  const word_access saved = save_word(0);
  if (saved == WORD_OPEN_FAILED) {
    log_printf("open KIV_DUA_PART_UPDATED_FLAG failed! strerror is %s\n", error_text());
  } else if (saved == WORD_SEEK_FAILED) {
    log_printf("fseek KIV_DUA_PART_UPDATED_FLAG error:%s\n", error_text());
  } else if (saved == WORD_IO_FAILED) {
    log_printf("write KIV_DUA_PART_UPDATED_FLAG failed!\n");
  }
}

void kiv_dua_clear_updated_status_except(unsigned keep_flows) {
  uint32_t keep = 0;
  for (size_t i = 0; i < partition_count; ++i) {
    if ((partition_table[i].flows & keep_flows) != 0) keep |= partition_table[i].record_bit;
  }
  uint32_t word = 0;
  if (!path_setting_ok(part_updated_flag_path, __func__) || load_word("rb", &word) != WORD_DONE ||
      word == KIV_DUA_PART_FLAG_INVALID) {
    kiv_dua_clear_updated_status();
    return;
  }
  log_printf("kiv_dua_clear_updated_status, marks 0x%x kept\n", word & keep);
  store_word(__func__, "open rb+ success!\n", word & keep);
}

// ---------------------------------------------------------------------------
// Update status

int kiv_dua_set_update_status(int i_update_status) {
  log_printf("kiv_dua_set_update_status start\n");
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%d", i_update_status);
  // Replaced as a whole, so that a power cut never leaves an empty status file
  // (which would read as "no update pending").
  const int rc = replace_file(KIV_DUA_UPDATE_STATUS_FILE, text, static_cast<size_t>(n));
  if (rc == REPLACE_OPEN_FAILED) {
    log_printf("open file error:%s\n", error_text());
    log_printf("kiv_dua_set_update_status error\n");
    return -1;
  }
  if (rc != REPLACE_OK) {
    log_printf("write file error:%s\n", error_text());
    log_printf("kiv_dua_set_update_status error\n");
    return -1;
  }
  log_printf("kiv_dua_set_update_status end, i_update_status = %d.\n", i_update_status);
  return 0;
}

int kiv_dua_get_update_status() {
  log_printf("kiv_dua_get_update_status start\n");
  FILE* f = device_fopen(KIV_DUA_UPDATE_STATUS_FILE, "rb+");
  if (f == nullptr) {
    log_printf("open file error:%s\n", error_text());
    log_printf("kiv_dua_get_update_status error\n");
    return -1;
  }
  // A decimal number after optional white space; anything else (an empty
  // file, text, a number out of range) is no status.
  char text[64];
  errno = 0;
  const size_t got = std::fread(text, 1, sizeof text - 1, f);
  text[got] = '\0';
  const char* p = text;
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  const char* digits = p;
  if (*digits == '-' || *digits == '+') ++digits;
  bool ok = std::isdigit(static_cast<unsigned char>(*digits)) != 0;
  long value = 0;
  if (ok) {
    char* end = nullptr;
    errno = 0;
    value = std::strtol(p, &end, 10);
    ok = errno != ERANGE && value >= INT_MIN && value <= INT_MAX;
  }
  if (!ok) {
    log_printf("get info from file error:%s\n", error_text());
    log_printf("kiv_dua_get_update_status error\n");
    sync_close(f);
    return -1;
  }
  log_printf("update_status=%d\n", static_cast<int>(value));
  sync_close(f);
  log_printf("kiv_dua_get_update_status end\n");
  return static_cast<int>(value);
}

// ---------------------------------------------------------------------------
// Hand-over flag file

int kiv_set_fota_update_flag(int i_update_flag) {
  unsigned char pattern[KIV_FOTA_FLAG_LEN];
  if (i_update_flag == 0) {
    std::memset(pattern, 0, sizeof pattern);
    std::memcpy(pattern, KIV_FOTA_RECOVERY_MARK, KIV_FOTA_RECOVERY_MARK_LEN);
  } else {
    std::memset(pattern, 0xFF, sizeof pattern - 1);
    pattern[sizeof pattern - 1] = 0x00;
  }
  if (!path_setting_ok(fota_flag_file_path, __func__)) return -1;
  const int rc = replace_file(fota_flag_file_path, pattern, sizeof pattern);
  if (rc == REPLACE_OPEN_FAILED) {
    log_printf("ERROR!Fota flag file does not exist!\n");
    return -1;
  }
  if (rc != REPLACE_OK) {
    log_printf("ERROR! Write fota_flag_file failed!\n");
    return -1;
  }
  std::printf("write_size = %d, write fota_flag_file success!\n", static_cast<int>(sizeof pattern));
  return 0;
}

int kiv_get_fota_update_flag(char* o_flag, int i_len) {
  if (o_flag == nullptr) {
    log_printf("kiv_get_fota_update_flag flag is NULL!\n");
    return -3;
  }
  if (!path_setting_ok(fota_flag_file_path, __func__)) return -1;
  FILE* f = device_fopen(fota_flag_file_path, "rb");
  if (f == nullptr) {
    log_printf("kiv_get_fota_update_flag ERROR!Fota flag file does not exist!\n");
    return -1;
  }
  unsigned char buf[KIV_FOTA_FLAG_LEN + 1];
  std::memset(buf, 0, sizeof buf);
  const size_t got = std::fread(buf, 1, KIV_FOTA_FLAG_LEN, f);
  if (got == 0) {
    log_printf("ERROR! read fota_flag_file failed!\n");
    sync_close(f);
    return -2;
  }
  std::printf("read_size = %d, buf:%.32s<%x%x%x%x>\n", static_cast<int>(got), reinterpret_cast<char*>(buf),
              buf[0], buf[1], buf[2], buf[3]);
  sync_close(f);
  const size_t want = i_len > 0 ? static_cast<size_t>(i_len) : 0;
  const size_t n = want < got ? want : got;
  // strncpy rules: up to the first NUL, the rest of n filled with NUL, nothing
  // beyond n.
  size_t i = 0;
  for (; i < n && buf[i] != 0; ++i) o_flag[i] = static_cast<char>(buf[i]);
  for (; i < n; ++i) o_flag[i] = '\0';
  return 0;
}

// ---------------------------------------------------------------------------
// Backup record

int lum_get_backup_status(backup_info* o_backup_info) {
  std::memset(o_backup_info, 0, sizeof *o_backup_info);
  FILE* f = device_fopen(KIV_DUA_BACKUP_INFO_FILE, "rb+");
  if (f == nullptr) {
    std::printf("open %s failed! strerror is %s\n", KIV_DUA_BACKUP_INFO_FILE, error_text());
    return 0;
  }
  const size_t got = std::fread(o_backup_info, 1, sizeof *o_backup_info, f);
  if (got < sizeof *o_backup_info) {
    log_printf("lum_get_backup_status, read failed!\n");
    std::fclose(f);
    return -1;
  }
  log_message("lum_get_backup_status, read success!\n");
  sync_close(f);
  return 0;
}

int lum_set_backup_status(const backup_info* i_backup_info) {
  // Replaced as a whole: a cut write must not lose the record that tells the
  // next run which partition to restore.
  const int rc = replace_file(KIV_DUA_BACKUP_INFO_FILE, i_backup_info, sizeof *i_backup_info);
  if (rc == REPLACE_OPEN_FAILED) {
    std::printf("open %s failed! strerror is %s\n", KIV_DUA_BACKUP_INFO_FILE, error_text());
    return 0;
  }
  if (rc != REPLACE_OK) {
    log_printf("lum_set_backup_status, write failed!\n");
    return -1;
  }
  log_message("lum_set_backup_status, write success!\n");
  return 0;
}

// ---------------------------------------------------------------------------
// Work preparation

int kiv_dua_check_part_flag() {
  log_printf("check status value if correct\n");
  uint32_t word = 0;
  const word_access loaded = load_word("rb+", &word);
  if (loaded == WORD_OPEN_FAILED) {
    log_printf("open KIV_DUA_PART_UPDATED_FLAG error:%s\n", error_text());
    return -1;
  }
  log_printf("open KIV_DUA_PART_UPDATED_FLAG rb+ success!\n");
  if (loaded == WORD_SEEK_FAILED) {
    log_printf("fseek KIV_DUA_PART_UPDATED_FLAG error:%s\n", error_text());
    return -1;
  }
  if (loaded != WORD_DONE) {
    log_printf("read KIV_DUA_PART_UPDATED_FLAG failed!\n");
    if (loaded != WORD_SHORT) return -1;
    // A record cut short (or made by hand) holds no whole word: no partition
    // could be marked done in it, and a later write at 160 would fill the gap
    // with zeros and invent marks. It gets a word that says nothing is done.
    log_printf("KIV_DUA_PART_UPDATED_FLAG too short!reset it\n");
    word = KIV_DUA_PART_FLAG_INVALID;
  } else {
    log_printf("read success!status=0x%x\n", word);
  }
  if (word != KIV_DUA_PART_FLAG_INVALID) return 0;

  log_printf("status value error!reset it\n");
  const word_access saved = save_word(0);
  if (saved == WORD_OPEN_FAILED) {
    log_printf("open file KIV_DUA_PART_UPDATED_FLAG:%s\n", error_text());
    return -1;
  }
  log_printf("open KIV_DUA_PART_UPDATED_FLAG wb+ success!\n");
  if (saved == WORD_SEEK_FAILED) {
    log_printf("fseek KIV_DUA_PART_UPDATED_FLAG error:%s\n", error_text());
    return -1;
  }
  if (saved == WORD_IO_FAILED) {
    log_printf("write KIV_DUA_PART_UPDATED_FLAG error!!\n");
    return -1;
  }
  return saved == WORD_DONE ? 0 : -1;
}

int prepare_work(int i_append, int i_reco_log) {
  if (device_access(KIV_DUA_WORK_DIR, R_OK) != 0 && device_mkdir(KIV_DUA_WORK_DIR, 0700) != 0) {
    log_message("mkdir %s error\n", KIV_DUA_WORK_DIR);
    std::printf("prepare error 2!\n");
    return -1;
  }

  const char* log_path = i_reco_log != 0 ? KIV_RECO_LOG_FILE : KIV_LOG_FILE;
  int result = 0;
  if (kiv_open_message_file(&g_log_handle, log_path, i_append) != 0) {
    if (i_reco_log != 0) {
      log_message("create reco message file error\n");
    } else {
      log_message("create message file error\n");
    }
    std::printf("prepare error 2!\n");
    // Without a log the update can still run; without its status and record
    // it could not record its progress, so those are prepared all the same.
    result = -1;
  }

  if (device_access(KIV_DUA_UPDATE_STATUS_FILE, R_OK) != 0) (void)kiv_dua_set_update_status(UPDATE_STATUS_IDLE);

  if (part_updated_flag_path[0] == '\0') {
    std::printf("[%s:%s]fota_openfota_flag_partition_name  error\n", kUnitName, __func__);
    log_printf("fota_openfota_flag_partition_name error\r\n");
    return -1;
  }

  if (device_access(part_updated_flag_path, F_OK) != 0) {
    log_printf("KIV_DUA_PART_UPDATED_FLAG doesn't exist\n");
    // Created whole in one replacement: a record cut short while it is being
    // made could never be read again, and every later mark would be lost.
    unsigned char fresh[KIV_DUA_PART_FLAG_FILE_LEN];
    std::memset(fresh, 0, sizeof fresh);
    const int rc = replace_file(part_updated_flag_path, fresh, sizeof fresh);
    if (rc == REPLACE_OPEN_FAILED) {
      log_printf("open file error:%s\n", error_text());
      std::printf("prepare error 2!\n");
      return -1;
    }
    log_printf("create KIV_DUA_PART_UPDATED_FLAG success!\n");
    if (rc != REPLACE_OK) {
      log_printf("write KIV_DUA_PART_UPDATED_FLAG error!!\n");
      std::printf("prepare error 2!\n");
      return -1;
    }
  } else {
    log_printf("check partition flag!!\n");
    if (kiv_dua_check_part_flag() != 0) {
      std::printf("prepare error 2!\n");
      return -1;
    }
  }
  if (result != 0) return result;
  log_printf("prepare success!\n");
  return 0;
}
