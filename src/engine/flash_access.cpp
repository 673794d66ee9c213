#include "flash_access.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device.h"
#include "file_util.h"
#include "kiv_log_message.h"

namespace {

constexpr const char* kSysClassBlock = "/sys/class/block";

bool flag_params_ok(const char* name, unsigned offset, const void* buf, unsigned len) {
  return name != nullptr && offset > 0 && offset < FLAG_STORE_MAX_OFFSET && buf != nullptr && len >= 1 &&
         len <= FLAG_STORE_MAX_LEN;
}

// Turns a store name into the path to open; device_name receives the block
// device's name (empty for the fotaflag store). Returns 0 or -1.
int resolve_flag_store(const char* name, char* path, size_t path_len, char* device_name) {
  device_name[0] = '\0';
  if (std::strcmp(name, FOTAFLAG_STORE) == 0) {
    std::snprintf(path, path_len, "%s", FOTAFLAG_STORE_FILE);
  } else {
    if (find_block_device(device_name, name) != 0) {
      std::printf("lum_set_flag_to_flash : find device %s error\n", name);
      return -1;
    }
    std::snprintf(path, path_len, "/dev/%s", device_name);
  }
  std::printf("mtd_path:%s\n", path);
  return 0;
}

}  // namespace

int lum_get_flag_from_flash(const char* i_partition_name, unsigned int i_offset, unsigned char* o_buf,
                            unsigned int i_len) {
  if (!flag_params_ok(i_partition_name, i_offset, o_buf, i_len)) {
    std::printf("lum_get_flag_from_flash : parma error\n");
    return -1;
  }
  char path[64];
  char device_name[BLOCK_DEVICE_NAME_LEN];
  if (resolve_flag_store(i_partition_name, path, sizeof path, device_name) != 0) return -1;
  FILE* f = device_fopen(path, "rb");
  if (f == nullptr) {
    std::printf("lum_get_flag_from_flash : open %s error\n", device_name);
    return -1;
  }
  (void)std::fseek(f, static_cast<long>(i_offset), SEEK_SET);
  if (std::fread(o_buf, 1, i_len, f) == i_len) {
    std::fclose(f);
    std::printf("lum_get_flag_from_flash : read %.*s from %s success\n", static_cast<int>(i_len),
                reinterpret_cast<const char*>(o_buf), i_partition_name);
    return 0;
  }
  std::printf("lum_get_flag_from_flash : read %s error\n", device_name);
  std::fclose(f);
  return -1;
}

int lum_set_flag_to_flash(const char* i_partition_name, unsigned int i_offset, const unsigned char* i_buf,
                          unsigned int i_len) {
  if (!flag_params_ok(i_partition_name, i_offset, i_buf, i_len)) {
    std::printf("lum_set_flag_to_flash : parma error\n");
    return -1;
  }
  char path[64];
  char device_name[BLOCK_DEVICE_NAME_LEN];
  if (resolve_flag_store(i_partition_name, path, sizeof path, device_name) != 0) return -1;
  FILE* f = device_fopen(path, "rb+");
  if (f == nullptr) {
    std::printf("lum_set_flag_to_flash : open %s error\n", device_name);
    return -1;
  }
  (void)std::fseek(f, static_cast<long>(i_offset), SEEK_SET);
  if (std::fwrite(i_buf, 1, i_len, f) == i_len) {
    if (sync_close(f) != 0) {
      std::printf("lum_set_flag_to_flash : write %s error\n", device_name);
      return -1;
    }
    std::printf("lum_set_flag_to_flash : set 0x%x to %s success\n", static_cast<unsigned>(i_buf[0]),
                i_partition_name);
    return 0;
  }
  std::printf("lum_set_flag_to_flash : write %s error\n", device_name);
  std::fclose(f);
  return -1;
}

int find_block_device(char* o_device_name, const char* i_partition_name) {
  if (o_device_name == nullptr || i_partition_name == nullptr) return -1;
  DIR* dir = device_opendir(kSysClassBlock);
  if (dir == nullptr) {
    std::printf("open dir %s failed\n", kSysClassBlock);
    return -1;
  }
  for (struct dirent* ent = readdir(dir); ent != nullptr; ent = readdir(dir)) {
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    char name_path[512];
    std::snprintf(name_path, sizeof name_path, "%s/%s/%s", kSysClassBlock, ent->d_name, "/device/name");
    struct stat st;
    if (device_stat(name_path, &st) != 0) continue;
    FILE* f = device_fopen(name_path, "r");
    if (f == nullptr) {
      std::printf("open %s error\n", name_path);
      closedir(dir);
      return -1;
    }
    char line[128];
    std::memset(line, 0, sizeof line);
    if (std::fgets(line, sizeof line, f) == nullptr) line[0] = '\0';
    // The name line ends with a line end, which is not part of the name; an
    // empty read compares whole, so it matches only an empty name.
    const size_t len = std::strlen(line);
    const bool match = len == 0 ? i_partition_name[0] == '\0'
                                : std::strncmp(line, i_partition_name, len - 1) == 0;
    if (match) {
      std::fclose(f);
      if (std::strlen(ent->d_name) > BLOCK_DEVICE_NAME_LEN - 1) {
        closedir(dir);
        return -1;
      }
      const size_t n = std::strlen(ent->d_name);
      std::memcpy(o_device_name, ent->d_name, n);
      o_device_name[n] = '\0';
      std::printf("find %s by %s\n", o_device_name, i_partition_name);
      closedir(dir);
      return 0;
    }
    std::fclose(f);
  }
  closedir(dir);
  return -1;
}

// ---- MTD partition lookup ----------------------------------------------------

namespace {

const char* mtd_path_prefix(int type) {
  switch (type) {
    case MTD_TYPE_CHAR:
      return "/dev/mtd";
    case MTD_TYPE_BLOCK:
      return "/dev/mtdblock";
    case MTD_TYPE_KFTL:
      return "/dev/kftl";
    default:
      return nullptr;
  }
}

// The partition name of a table line: the text between its first two double
// quotes, cut out in place. Null for a line without a quoted name (the header,
// or a piece of an over-long line).
char* quoted_name(char* line) {
  char* open = std::strchr(line, '"');
  if (open == nullptr) return nullptr;
  char* close = std::strchr(open + 1, '"');
  if (close == nullptr) return nullptr;
  *close = '\0';
  return open + 1;
}

}  // namespace

int kiv_dua_mtd_find(const char* i_partition_name, char* o_mtd_path, int type, unsigned int o_mtd_path_len) {
  if (i_partition_name == nullptr || o_mtd_path == nullptr) return -1;
  // Opened for update as the device's tools do; it is only read.
  FILE* table = device_fopen(PROC_MTD_FILE, "r+");
  if (o_mtd_path_len == 0 || table == nullptr) {
    log_printf("open file error:%s\n", std::strerror(errno));
    if (table != nullptr) std::fclose(table);
    return -1;
  }
  // Lines are read in pieces of at most 79 characters; a longer line is
  // looked at piece by piece.
  char line[80];
  while (std::fgets(line, sizeof line, table) != nullptr) {
    const char* name = quoted_name(line);
    if (name == nullptr || strcasecmp(name, i_partition_name) != 0) continue;

    // The first listed partition of that name decides.
    std::memset(o_mtd_path, 0, o_mtd_path_len);
    if (o_mtd_path_len < MTD_PATH_MIN_LEN) {
      log_printf("o_mtd_path_len too small 1\n");
      std::fclose(table);
      return -1;
    }
    const char* prefix = mtd_path_prefix(type);
    if (prefix == nullptr) {
      log_printf("unknown device type %d", type);
      std::fclose(table);
      return -1;
    }
    const size_t prefix_len = std::strlen(prefix);
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the buffer is zeroed above and the length checked below
    std::memcpy(o_mtd_path, prefix, prefix_len);

    // The device column ("mtd12:") ends at the first colon, which comes
    // before the quoted name; its characters after "mtd" are the number.
    const char* colon = std::strchr(line, ':');
    if (colon == nullptr || colon > name || colon - line <= 3) continue;
    const char* number = line + 3;
    const size_t number_len = static_cast<size_t>(colon - number);
    if (number_len + prefix_len < o_mtd_path_len) {
      std::memcpy(o_mtd_path + prefix_len, number, number_len);
      std::printf("o_mtd_path = %s\n", o_mtd_path);
      std::fclose(table);
      return 0;
    }
    log_printf("o_mtd_path_len too small 3\n");
    std::fclose(table);
    return -1;
  }
  std::fclose(table);
  return -1;
}

int64_t kiv_dua_mtd_size(const char* i_partition_name) {
  if (i_partition_name == nullptr) return -1;
  FILE* table = device_fopen(PROC_MTD_FILE, "r");
  if (table == nullptr) return -1;
  int64_t size = -1;
  char line[80];
  while (std::fgets(line, sizeof line, table) != nullptr) {
    const char* name = quoted_name(line);
    if (name == nullptr || strcasecmp(name, i_partition_name) != 0) continue;
    // "mtd3: 01420000 00020000": the first field after the device column.
    const char* colon = std::strchr(line, ':');
    if (colon == nullptr || colon > name) continue;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(colon + 1, &end, 16);
    if (errno == 0 && end != colon + 1 && v > 0 && v <= static_cast<unsigned long long>(INT32_MAX)) {
      size = static_cast<int64_t>(v);
    }
    // The first listed partition of that name decides, as for the lookup.
    break;
  }
  std::fclose(table);
  return size;
}

// ---- raw partitions with bad blocks -------------------------------------------

int mtd_view_open(mtd_view* view, int fd) {
  *view = mtd_view();
  uint32_t size = 0;
  if (device_mtd_info(fd, &size, &view->erasesize, &view->writesize) != 0) return -1;
  if (view->erasesize == 0) {
    // An erase size of 0 would never get past the first block.
    errno = EINVAL;
    return -1;
  }
  if (view->writesize == 0 || view->erasesize % view->writesize != 0) view->writesize = view->erasesize;
  view->fd = fd;
  view->blocks = size / view->erasesize;
  view->good = static_cast<uint32_t*>(std::malloc((view->blocks > 0 ? view->blocks : 1) * sizeof(uint32_t)));
  if (view->good == nullptr) return -1;
  for (uint32_t b = 0; b < view->blocks; ++b) {
    const int bad = device_mtd_block_is_bad(fd, b * view->erasesize);
    if (bad < 0) {
      const int saved = errno;
      mtd_view_close(view);
      errno = saved;
      return -1;
    }
    if (bad == 0) view->good[view->good_count++] = b;
  }
  return 0;
}

void mtd_view_close(mtd_view* view) {
  std::free(view->good);
  view->good = nullptr;
  view->good_count = 0;
}

uint64_t mtd_view_capacity(const mtd_view& view) {
  return static_cast<uint64_t>(view.good_count) * view.erasesize;
}

bool mtd_view_read(const mtd_view& view, uint64_t at, unsigned char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    const uint64_t pos = at + done;
    const uint64_t index = pos / view.erasesize;
    if (index >= view.good_count) {
      errno = EIO;
      return false;
    }
    const uint64_t in_block = pos % view.erasesize;
    const size_t piece = static_cast<size_t>(
        len - done < view.erasesize - in_block ? len - done : view.erasesize - in_block);
    const off_t phys = static_cast<off_t>(static_cast<uint64_t>(view.good[index]) * view.erasesize + in_block);
    const ssize_t n = pread(view.fd, buf + done, piece, phys);
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Every byte 0xFF: the first one, and each equal to the one before it, in
// one memcmp (the C library's word-wide compare; a byte loop was a good part
// of a resumed update's processor time).
bool all_erased(const unsigned char* p, size_t n) {
  return n == 0 || (p[0] == 0xFF && std::memcmp(p, p + 1, n - 1) == 0);
}

struct write_buffers {
  unsigned char* data = nullptr;
  unsigned char* back = nullptr;
  mtd_view view;
  write_buffers() = default;
  write_buffers(const write_buffers&) = delete;
  write_buffers& operator=(const write_buffers&) = delete;
  ~write_buffers() {
    std::free(data);
    std::free(back);
    mtd_view_close(&view);
  }
};

}  // namespace

int flash_write_partition(int dst_fd, const char* dst_path, const char* op, const flash_source& src) {
  write_buffers w;
  if (mtd_view_open(&w.view, dst_fd) != 0) {
    std::printf("get device %s meminfo failed <err %s>\n", dst_path, std::strerror(errno));
    return -1;
  }
  const uint32_t es = w.view.erasesize;
  w.data = static_cast<unsigned char*>(std::malloc(es));
  w.back = static_cast<unsigned char*>(std::malloc(es));
  if (w.data == nullptr || w.back == nullptr) {
    std::printf("%s get mem failed <err %s>\n", op, std::strerror(errno));
    return -1;
  }

  // Erased flash at the end of the data needs no block: only what comes
  // before the last block that holds a programmed byte is written.
  uint64_t end = src.size;
  while (end > 0) {
    const uint64_t start = (end - 1) / es * es;
    const size_t n = static_cast<size_t>(end - start);
    errno = 0;
    if (!src.read(src.ctx, start, w.data, n)) {
      std::printf("%s read device %s error <err %s>\n", op, src.path, std::strerror(errno));
      return -1;
    }
    if (!all_erased(w.data, n)) break;
    end = start;
  }
  const uint64_t needed = (end + es - 1) / es;
  if (needed > w.view.good_count) {
    std::printf("%s device %s has %u good blocks of %u bytes, too few for %llu bytes: nothing erased\n", op,
                dst_path, static_cast<unsigned>(w.view.good_count), static_cast<unsigned>(es),
                static_cast<unsigned long long>(end));
    return -1;
  }

  // The whole destination is erased, also beyond the data: what follows it
  // must read as erased flash, not as an older image. A block that no longer
  // erases is marked bad, so that every reader skips it, and its share moves
  // on to the next good block.
  uint32_t k = 0;  // the next entry of the good list
  for (uint32_t b = 0; b < w.view.blocks; ++b) {
    if (k >= w.view.good_count || w.view.good[k] != b) {
      std::printf("skip bad block at 0x%x of device %s\n", static_cast<unsigned>(b * es), dst_path);
      continue;
    }
    if (device_mtd_erase(dst_fd, b * es, es) == 0) {
      ++k;
      continue;
    }
    const int err = errno;
    const bool marked = device_mtd_mark_bad(dst_fd, b * es) == 0;
    std::printf("erase device %s block at 0x%x failed <err %s>%s\n", dst_path, static_cast<unsigned>(b * es),
                std::strerror(err), marked ? ", marked bad" : "");
    // Without the mark a reader would not skip the block: the data cannot
    // move past it.
    if (!marked || w.view.good_count - 1 < needed) {
      std::printf("erase device %s failed <err %s>\n", dst_path, std::strerror(err));
      return -1;
    }
    std::memmove(w.view.good + k, w.view.good + k + 1, (w.view.good_count - k - 1) * sizeof(uint32_t));
    --w.view.good_count;
  }
  std::printf("erase device %s successfully.\n", dst_path);

  // Whole pages over the good blocks in order; the last page is padded with
  // erased flash. Each block is read back: the data is on the flash when it
  // reads back as written, and a mismatch (a page that did not program) fails.
  for (uint64_t k = 0; k < needed; ++k) {
    const uint64_t at = k * es;
    const size_t n = static_cast<size_t>(end - at < es ? end - at : es);
    std::memset(w.data, 0xFF, es);
    errno = 0;
    if (!src.read(src.ctx, at, w.data, n)) {
      std::printf("%s read device %s error <err %s>\n", op, src.path, std::strerror(errno));
      return -1;
    }
    const size_t len = (n + w.view.writesize - 1) / w.view.writesize * w.view.writesize;
    const off_t phys = static_cast<off_t>(static_cast<uint64_t>(w.view.good[k]) * es);
    errno = 0;
    if (lseek(dst_fd, phys, SEEK_SET) != phys || !write_all(dst_fd, w.data, len)) {
      std::printf("%s write device %s error <err %s>\n", op, dst_path, std::strerror(errno));
      return -1;
    }
    errno = 0;
    if (pread(dst_fd, w.back, len, phys) != static_cast<ssize_t>(len) || std::memcmp(w.back, w.data, len) != 0) {
      std::printf("%s verify device %s error at 0x%x\n", op, dst_path, static_cast<unsigned>(phys));
      return -1;
    }
  }
  return 0;
}

// ---- partition copy ----------------------------------------------------------

namespace {

constexpr const char* kCopyOp = "copy_partition_data";

// What a copy holds open; released on every way out.
struct copy_resources {
  int src_fd = -1;
  int dst_fd = -1;
  copy_resources() = default;
  copy_resources(const copy_resources&) = delete;
  copy_resources& operator=(const copy_resources&) = delete;
  ~copy_resources() {
    if (src_fd >= 0) device_close(src_fd);
    if (dst_fd >= 0) device_close(dst_fd);
  }
};

int copy_failed(const char* src, const char* dst) {
  std::printf("backup partition %s to partition %s failed.\n", src, dst);
  return -1;
}

}  // namespace

int copy_partition_data(const char* i_src_partition, const char* i_dst_partition, int i_size) {
  // A count that is not positive is refused here, before anything is opened:
  // the interrupted boot-loader restore passes the backup record's size, which
  // is -1 when the partition could not be measured, and erasing first would
  // leave the device without a boot loader.
  if (i_src_partition == nullptr || i_src_partition[0] == '\0' || i_dst_partition == nullptr ||
      i_dst_partition[0] == '\0' || i_size <= 0) {
    std::printf("%s invalid paramter\n", kCopyOp);
    return -1;
  }
  std::printf("start to copy partition %s to partition %s, total data size:%d...\n", i_src_partition,
              i_dst_partition, i_size);

  char src_path[MTD_PATH_LEN];
  char dst_path[MTD_PATH_LEN];
  std::memset(src_path, 0, sizeof src_path);
  std::memset(dst_path, 0, sizeof dst_path);
  // Both lookups are made, the source first; the sum tells how many failed.
  const int src_found = kiv_dua_mtd_find(i_src_partition, src_path, MTD_TYPE_CHAR, sizeof src_path);
  const int dst_found = kiv_dua_mtd_find(i_dst_partition, dst_path, MTD_TYPE_CHAR, sizeof dst_path);
  if (src_found + dst_found < 0) {
    std::printf("get mtd device by partition name failed\n");
    return src_found + dst_found;
  }
  std::printf("%s the partition %s match the mtd device %s\n", kCopyOp, i_src_partition, src_path);
  std::printf("%s the partition %s match the mtd device %s\n", kCopyOp, i_dst_partition, dst_path);

  copy_resources res;
  res.dst_fd = device_open(dst_path, O_RDWR | O_CLOEXEC);
  if (res.dst_fd < 0) {
    std::printf("open device %s failed <err %s>\n", dst_path, std::strerror(errno));
    return -1;
  }
  uint32_t dst_size = 0;
  uint32_t erasesize = 0;
  const bool dst_info = device_mtd_info(res.dst_fd, &dst_size, &erasesize) == 0;
  if (!dst_info || erasesize == 0) {
    // An erase size of 0 would never get past the first block.
    if (dst_info) errno = EINVAL;
    std::printf("get device %s meminfo failed <err %s>\n", dst_path, std::strerror(errno));
    return copy_failed(i_src_partition, i_dst_partition);
  }

  // The source is opened and measured before the erase, so that a source that
  // cannot be read, or a count that does not fit either partition, leaves the
  // destination as it was instead of erased.
  res.src_fd = device_open(src_path, O_RDONLY | O_CLOEXEC);
  if (res.src_fd < 0) {
    std::printf("open device %s failed <err %s>\n", src_path, std::strerror(errno));
    return copy_failed(i_src_partition, i_dst_partition);
  }
  uint32_t src_size = 0;
  if (device_mtd_info(res.src_fd, &src_size, nullptr) != 0) {
    std::printf("get device %s meminfo failed <err %s>\n", src_path, std::strerror(errno));
    return copy_failed(i_src_partition, i_dst_partition);
  }
  const int64_t count = i_size;
  if (count > static_cast<int64_t>(src_size) || count > static_cast<int64_t>(dst_size)) {
    std::printf("%s write size:%d is larger than a partition, %s size:%u, %s size:%u\n", kCopyOp, i_size,
                i_src_partition, static_cast<unsigned>(src_size), i_dst_partition,
                static_cast<unsigned>(dst_size));
    return copy_failed(i_src_partition, i_dst_partition);
  }

  // The source is read as its readers see it: its good blocks in order. What
  // its bad blocks take from it is not data (the copy that wrote it skipped
  // them the same way), so the count is cut to what the good blocks hold.
  mtd_view src_view;
  if (mtd_view_open(&src_view, res.src_fd) != 0) {
    std::printf("get device %s meminfo failed <err %s>\n", src_path, std::strerror(errno));
    return copy_failed(i_src_partition, i_dst_partition);
  }
  const uint64_t src_capacity = mtd_view_capacity(src_view);
  flash_source src;
  src.read = [](void* ctx, uint64_t at, unsigned char* buf, size_t len) {
    return mtd_view_read(*static_cast<const mtd_view*>(ctx), at, buf, len);
  };
  src.ctx = &src_view;
  src.path = src_path;
  src.size = static_cast<uint64_t>(count) < src_capacity ? static_cast<uint64_t>(count) : src_capacity;
  const int written = flash_write_partition(res.dst_fd, dst_path, kCopyOp, src);
  mtd_view_close(&src_view);
  if (written != 0) return copy_failed(i_src_partition, i_dst_partition);
  const int64_t copied = count;

  std::printf("write len:%d kb\n", static_cast<int>(copied / 1024));
  // No fsync: the MTD character device has none, and a raw flash write is on
  // the chip when write() has returned.
  device_close(res.src_fd);
  res.src_fd = -1;
  device_close(res.dst_fd);
  res.dst_fd = -1;
  std::printf("back partition %s to partition %s successfully.\n", i_src_partition, i_dst_partition);
  return 0;
}
