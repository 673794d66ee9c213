#include "kiv_file_package.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include "device.h"
#include "file_util.h"
#include "kiv_log_message.h"

// The records are read raw from the file; the package is little-endian and so
// are both machines we build for.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "package records are read raw as little-endian");

namespace {

const char* error_text() { return std::strerror(errno); }

struct stream_closer {
  void operator()(FILE* f) const { std::fclose(f); }
};
// Closes the stream on every early return; streams whose close must be checked
// are closed explicitly with close_checked.
using stream_ptr = std::unique_ptr<FILE, stream_closer>;

int close_checked(stream_ptr& s) { return std::fclose(s.release()) == 0 ? 0 : -1; }

// A name field matches only when it is terminated inside its width and equals
// the wanted name in full. The field is never read past its width.
bool name_matches(const char* i_field, size_t i_width, const char* i_wanted) {
  const size_t len = strnlen(i_field, i_width);
  return len < i_width && std::strcmp(i_field, i_wanted) == 0;
}

// Width of a name field for "%.*s", so that logging stops at the field's end
// when the name has no terminator.
constexpr int field_width(size_t width) { return static_cast<int>(width); }

// Opens an output file named by a path that must fit the tools' 128-byte path
// buffer; a longer one fails as the system would, with ENAMETOOLONG.
FILE* open_output(const char* i_path) {
  if (std::strlen(i_path) >= LUM_SPLIT_PATH_LEN) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  return device_fopen(i_path, "wb+");
}

// Builds "<dir>/<name>" in |o_path|; false (errno ENAMETOOLONG) when it does not
// fit.
bool join_path(char (&o_path)[LUM_SPLIT_PATH_LEN], const char* i_dir, const char* i_name) {
  const int n = std::snprintf(o_path, sizeof o_path, "%s/%s", i_dir, i_name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof o_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

// What a copy of a payload in small pieces ran into.
enum copy_result { COPY_OK, COPY_READ_FAILED, COPY_WRITE_FAILED };

// Copies |i_size| bytes from the current position of |i_from| to |o_to| in pieces
// of at most LUM_SPLIT_PIECE bytes; a piece that yields nothing ends the copy,
// so a payload cut short by the end of the package fails instead of looping.
copy_result copy_pieces(FILE* i_from, FILE* o_to, uint32_t i_size) {
  char piece[LUM_SPLIT_PIECE];
  uint32_t left = i_size;
  while (left > 0) {
    const size_t want = left < LUM_SPLIT_PIECE ? left : LUM_SPLIT_PIECE;
    const size_t got = std::fread(piece, 1, want, i_from);
    if (got == 0) return COPY_READ_FAILED;
    if (std::fwrite(piece, 1, got, o_to) != got) return COPY_WRITE_FAILED;
    left -= static_cast<uint32_t>(got);
  }
  return COPY_OK;
}

// True when |i_path| names the package that |i_pkg| reads: creating it with
// "wb+" would truncate the package under the reader.
bool is_the_package(FILE* i_pkg, const char* i_path) {
  struct stat pkg_st;
  struct stat path_st;
  if (fstat(fileno(i_pkg), &pkg_st) != 0 || device_stat(i_path, &path_st) != 0) return false;
  return pkg_st.st_dev == path_st.st_dev && pkg_st.st_ino == path_st.st_ino;
}

// An entry name that can be created inside the target directory and nowhere
// else: not empty, not "." or "..", no "/". The listing's own name is refused
// too, as the entry's file would overwrite the listing being written.
bool is_plain_file_name(const char* i_name) {
  return i_name[0] != '\0' && std::strcmp(i_name, ".") != 0 && std::strcmp(i_name, "..") != 0 &&
         std::strchr(i_name, '/') == nullptr && std::strcmp(i_name, LUM_SPLIT_INFO_NAME) != 0;
}

}  // namespace

void lum_assert_fail(const char* i_expr, const char* i_func) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: Assertion `%s' failed.\n", i_func, i_expr);
  std::abort();
}

// ---------------------------------------------------------------------------
// Entry lookup

int lum_get_partfile_info(const char* i_package_path, const char* i_part_name, file_info* o_file_info) {
  lum_assert(i_part_name);
  lum_assert(o_file_info);
  // Opened for update, as every reader of the package does; a package that
  // cannot be opened for writing fails the lookup. Nothing is ever written.
  FILE* f = device_fopen(i_package_path, "rb+");
  if (f == nullptr) {
    log_printf("open file error:%s\n", error_text());
    log_printf("lum_get_partfile_info error\n");
    return -1;
  }
  head_info head;
  std::memset(&head, 0, sizeof head);
  if (std::fread(&head, 1, sizeof head, f) != sizeof head) {
    log_printf("read file block:%s\n", error_text());
    std::fclose(f);
    log_printf("lum_get_partfile_info error\n");
    return -1;
  }

  part_head entry;
  std::memset(&entry, 0, sizeof entry);
  int result = 0;
  for (int32_t i = 0; i < head.filetotal; ++i) {
    const size_t got = std::fread(&entry, 1, sizeof entry, f);
    // Logged before the length is looked at: a short read shows what arrived.
    log_printf("file_info.name=%.*s,file_info.size=%d,file_info.offset=%d\n", field_width(sizeof entry.name),
               entry.name, static_cast<int32_t>(entry.size), static_cast<int32_t>(entry.offset));
    if (got != sizeof entry) {
      log_printf("read file:%s\n", error_text());
      std::fclose(f);
      log_printf("lum_get_partfile_info error\n");
      return -1;
    }
    if (name_matches(entry.name, sizeof entry.name, i_part_name)) {
      std::memcpy(o_file_info, &entry, sizeof entry);
      result = i + 1;
      break;
    }
  }
  (void)sync_close(f);
  log_printf("lum_get_partfile_info end\n");
  return result;
}

// ---------------------------------------------------------------------------
// Compact layout

int get_infile_info(const char* i_package_path, const char* i_infile_name, compact_file_info* o_file_info) {
  lum_assert(i_package_path);
  lum_assert(i_infile_name);
  lum_assert(o_file_info);
  log_printf("get_infile_info start, package path=%s, infile name=%s\n", i_package_path, i_infile_name);

  stream_ptr pkg(device_fopen(i_package_path, "rb+"));
  if (!pkg) {
    log_printf("open file error:%s\n", error_text());
    log_printf("get_infile_info error\n");
    return -1;
  }
  compact_head_info head;
  std::memset(&head, 0, sizeof head);
  if (std::fread(&head, 1, sizeof head, pkg.get()) != sizeof head) {
    log_printf("read file block:%s\n", error_text());
    pkg.reset();
    log_printf("get_infile_info error\n");
    return -1;
  }
  log_printf("%s,head_info.magic=0x%x,head_info.filetotal=%d\n", "get_infile_info", head.magic, head.filetotal);
  if (head.magic != LUM_PACKAGE_MAGIC) {
    log_printf("magic error\n");
    pkg.reset();
    log_printf("get_infile_info error\n");
    return -1;
  }

  compact_part_head entry;
  std::memset(&entry, 0, sizeof entry);
  int result = 0;
  for (int32_t i = 0; i < head.filetotal; ++i) {
    const size_t got = std::fread(&entry, 1, sizeof entry, pkg.get());
    log_printf("file_info.name=%.*s,file_info.size=%d,file_info.offset=%d\n", field_width(sizeof entry.name),
               entry.name, static_cast<int32_t>(entry.size), static_cast<int32_t>(entry.offset));
    if (got != sizeof entry) {
      log_printf("read file:%s\n", error_text());
      pkg.reset();
      log_printf("get_infile_info error\n");
      return -1;
    }
    if (name_matches(entry.name, sizeof entry.name, i_infile_name)) {
      std::memcpy(o_file_info, &entry, sizeof entry);
      result = i + 1;
      break;
    }
  }
  pkg.reset();
  log_printf("get_infile_info end\n");
  return result;
}

int package_split_file(const char* i_package_path, const char* i_infile_name, const char* i_output_path) {
  lum_assert(i_package_path);
  lum_assert(i_infile_name);
  lum_assert(i_output_path);
  // The line feed stands inside this line, none at its end.
  log_printf("package_split_file start, package path=%s, infile name=%s\n, output path=%s", i_package_path,
             i_infile_name, i_output_path);

  stream_ptr pkg;
  stream_ptr out;
  // A lambda's own name is not the tag, so its line names the operation.
  auto fail = [&]() {
    out.reset();
    pkg.reset();
    kiv_log_printf("package_split_file", "package_split_file error\n");
    return -1;
  };

  pkg.reset(device_fopen(i_package_path, "rb+"));
  if (!pkg) {
    log_printf("open file error:%s\n", error_text());
    return fail();
  }
  compact_head_info head;
  std::memset(&head, 0, sizeof head);
  if (std::fread(&head, 1, sizeof head, pkg.get()) != sizeof head) {
    log_printf("read file error:%s\n", error_text());
    return fail();
  }
  if (head.magic != LUM_PACKAGE_MAGIC) {
    log_printf("magic error:%s\n", error_text());
    return fail();
  }

  compact_part_head entry;
  std::memset(&entry, 0, sizeof entry);
  bool found = false;
  for (int32_t i = 0; i < head.filetotal; ++i) {
    if (std::fread(&entry, 1, sizeof entry, pkg.get()) != sizeof entry) {
      log_printf("read package file error:%s\n", error_text());
      return fail();
    }
    if (name_matches(entry.name, sizeof entry.name, i_infile_name)) {
      found = true;
      break;
    }
  }
  if (!found) {
    log_printf("not found the file\n");
    return fail();
  }

  if (is_the_package(pkg.get(), i_output_path)) {
    log_printf("output %s is the package itself\n", i_output_path);
    return fail();
  }
  out.reset(open_output(i_output_path));
  if (!out) {
    log_printf("open split file error:%s\n", error_text());
    return fail();
  }
  if (fseeko(pkg.get(), static_cast<off_t>(entry.offset), SEEK_SET) != 0) {
    log_printf("seek package file error:%s\n", error_text());
    return fail();
  }
  switch (copy_pieces(pkg.get(), out.get(), entry.size)) {
    case COPY_OK:
      break;
    case COPY_READ_FAILED:
      log_printf("read %s file error:%s\n", i_output_path, error_text());
      return fail();
    case COPY_WRITE_FAILED:
      log_printf("write package file error:%s\n", error_text());
      return fail();
  }
  // Buffered bytes reach the file only here, so a failing close is a failed write.
  if (close_checked(out) != 0) {
    log_printf("write package file error:%s\n", error_text());
    return fail();
  }
  pkg.reset();
  log_printf("package_split_file end\n");
  return 0;
}

int package_split_all(const char* i_package_path, const char* i_target_dir) {
  lum_assert(i_package_path);
  lum_assert(i_target_dir);
  log_printf("package_split_all start, package path=%s, target dir=%s\n", i_package_path, i_target_dir);

  stream_ptr pkg;
  stream_ptr listing;
  stream_ptr out;
  auto fail = [&]() {
    out.reset();
    listing.reset();
    pkg.reset();
    kiv_log_printf("package_split_all", "package_split_all error\n");
    return -1;
  };

  pkg.reset(device_fopen(i_package_path, "rb+"));
  if (!pkg) {
    log_printf("open package error:%s\n", error_text());
    return fail();
  }
  compact_head_info head;
  std::memset(&head, 0, sizeof head);
  if (std::fread(&head, 1, sizeof head, pkg.get()) != sizeof head) {
    log_printf("read package file error:%s\n", error_text());
    return fail();
  }
  if (head.magic != LUM_PACKAGE_MAGIC) {
    log_printf("magic error:%s\n", error_text());
    return fail();
  }
  // The whole table is held in one buffer of 32 entries.
  if (head.filetotal < 0 || head.filetotal > LUM_SPLIT_MAX_ENTRIES) {
    log_printf("entry count %d out of range 0..%d\n", head.filetotal, LUM_SPLIT_MAX_ENTRIES);
    return fail();
  }
  compact_part_head table[LUM_SPLIT_MAX_ENTRIES];
  static_assert(sizeof table == 1280, "the table buffer holds 32 compact entries");
  std::memset(table, 0, sizeof table);
  const size_t count = static_cast<size_t>(head.filetotal);
  if (std::fread(table, sizeof table[0], count, pkg.get()) != count) {
    log_printf("read package file error:%s\n", error_text());
    return fail();
  }

  char path[LUM_SPLIT_PATH_LEN];
  const bool joined = join_path(path, i_target_dir, LUM_SPLIT_INFO_NAME);
  if (joined && is_the_package(pkg.get(), path)) {
    log_printf("listing %s is the package itself\n", path);
    return fail();
  }
  if (joined) listing.reset(device_fopen(path, "wb+"));
  if (!listing) {
    log_printf("open split info file:%s\n", error_text());
    return fail();
  }

  for (size_t i = 0; i < count; ++i) {
    // A name that fills its field is taken at the field's full width.
    char name[sizeof table[i].name + 1];
    std::memcpy(name, table[i].name, sizeof table[i].name);
    name[sizeof table[i].name] = '\0';
    if (!is_plain_file_name(name)) {
      log_printf("entry name (%s) is not a file name inside %s\n", name, i_target_dir);
      return fail();
    }
    const bool joined = join_path(path, i_target_dir, name);
    if (joined && is_the_package(pkg.get(), path)) {
      log_printf("entry name (%s) names the package itself\n", name);
      return fail();
    }
    if (joined) out.reset(device_fopen(path, "wb+"));
    if (!out) {
      log_printf("open %s file error:%s\n", name, error_text());
      return fail();
    }
    switch (copy_pieces(pkg.get(), out.get(), table[i].size)) {
      case COPY_OK:
        break;
      case COPY_READ_FAILED:
        log_printf("read %s file error:%s\n", name, error_text());
        return fail();
      case COPY_WRITE_FAILED:
        log_printf("write package file error\n");
        return fail();
    }
    if (close_checked(out) != 0) {
      log_printf("write package file error\n");
      return fail();
    }
    if (std::fprintf(listing.get(), "%s %d", name, static_cast<int32_t>(table[i].size)) < 0) {
      log_printf("write split info file error:%s\n", error_text());
      return fail();
    }
  }
  if (close_checked(listing) != 0) {
    log_printf("write split info file error:%s\n", error_text());
    return fail();
  }
  pkg.reset();
  log_printf("package_split_all end\n");
  return 0;
}
