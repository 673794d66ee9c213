#include "image_update.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "device.h"
#include "file_util.h"
#include "kiv_log_message.h"
#include "manifest.h"
#include "partitions.h"
#include "patch_engine.h"
#include "payload.h"

namespace {

constexpr const char* KIV_DUA_WORK_DIR_PATH = "/cache/lum_fota";

const char* error_text() { return std::strerror(errno); }

// Images are megabytes: they are copied in large reads and writes, straight
// between the descriptors (no stdio buffer in between).
constexpr size_t kCopyChunk = 1024 * 1024;

int64_t file_length(const char* path) {
  struct stat st;
  if (device_stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}


}  // namespace

image_files image_files_of(const char* i_partition_name) {
  const partition_desc* row = partition_named(i_partition_name);
  if (row == nullptr || row->writer != WRITER_IMAGE_PATCH) return image_files{"", "", ""};
  return image_files{row->image, row->work, row->backup_file};
}

int lum_fota_update_partition(const char* i_partition_name, const char* i_package_path, uint32_t i_offset,
                              uint32_t i_size, uint32_t i_imagesize, int i_mode) {
  (void)i_mode;
  payload_buffer patch_data;
  const payload_result read = read_payload(i_package_path, i_offset, i_size, &patch_data);
  if (read == PAYLOAD_OPEN_FAILED) {
    log_printf("open delta file error: %s\n", error_text());
    return -1;
  }
  log_printf("open delta file success!\n");
  if (read == PAYLOAD_SEEK_FAILED) {
    log_printf("offset delta file error!\n");
    return -1;
  }
  log_printf("seek delta file success!\n");
  if (read == PAYLOAD_NO_MEMORY) {
    std::printf("malloc patch buff failed\n");
    return -1;
  }
  // An empty payload fails too: there is no patch in it.
  if (i_size == 0 || read != PAYLOAD_READ) {
    log_message("read patch len from delta file error!\n");
    return -1;
  }

  // The new size the patch claims is bounded before any of it is built: by
  // the entry's image size when it has one, and by the room of the work
  // directory where the new image is made. A few bytes of package may claim
  // gigabytes.
  int32_t claimed = 0;
  const unsigned char* buf = patch_data.bytes.get();
  if (i_size >= sizeof(bsdiff_header) && std::memcmp(buf, "BSDIFF40", 8) == 0 &&
      decode_patch_int(buf + offsetof(bsdiff_header, newsize), &claimed) == 0) {
    const int64_t room = free_space(KIV_DUA_WORK_DIR_PATH);
    if ((i_imagesize != 0 && static_cast<uint32_t>(claimed) > i_imagesize) ||
        (room >= 0 && static_cast<int64_t>(claimed) > room)) {
      log_message("the patch of %s claims %d bytes, more than the image may hold, nothing written\n", i_partition_name,
                  static_cast<int>(claimed));
      return -1;
    }
  }

  FILE* patch = device_fopen(IMAGE_PATCH_FILE, "wb+");
  if (patch == nullptr) {
    log_message("open patch file failed\n");
    return -1;
  }
  if (std::fwrite(patch_data.bytes.get(), i_size, 1, patch) != 1) {
    log_message("write patch error!\n");
    std::fclose(patch);
    return -1;
  }
  if (sync_close(patch) != 0) {
    log_message("write patch error!\n");
    return -1;
  }
  patch_data.bytes.reset();

  const image_files files = image_files_of(i_partition_name);
  std::printf("old file=%s\n", files.image);
  std::printf("new file=%s\n", files.fresh);
  if (lum_fota_applypatch(files.image, files.fresh, IMAGE_PATCH_FILE) < 0) {
    log_message("lum_fota_applypatch error\n");
    return -1;
  }
  log_message("lum_fota_applypatch success\n");
  if (file_length(files.fresh) <= 0) {
    // No processor image is empty: installing one would leave nothing to boot.
    log_message("the new %s is empty, not installed\n", files.image);
    (void)device_unlink(files.fresh);
    return -1;
  }
  if (lum_manifest_check_target("lum_fota_update_partition", i_partition_name, nullptr, files.fresh) != 0) return -1;

  const bool is_cpuap = std::strcmp(i_partition_name, "cpuap") == 0;
  int32_t mtd6 = 0;
  if (is_cpuap && (mtd6 = mtd_sysfs_size(6)) != CPUAP_MTD6_SIZE) {
    // A device variant with another flash layout keeps its image.
    log_printf("%s not installed: mtd6 size is %d, the image is only installed when it is %d\n", files.image,
               mtd6, CPUAP_MTD6_SIZE);
  } else if (copy_file(files.fresh, files.image) < 0) {
    log_message("copy %s to %s failed\n", files.fresh, files.image);
    return -1;
  }

  (void)device_unlink(files.fresh);
  (void)device_unlink(IMAGE_PATCH_FILE);
  log_printf("update %s success!n", i_partition_name);
  std::printf("****************update %s success!**************\n", i_partition_name);
  std::printf("****************update %s success!**************\n", i_partition_name);
  std::printf("****************update %s success!**************\n\n", i_partition_name);
  return 0;
}

void lum_fota_remove_image_backup(const char* i_partition_name) {
  const image_files files = image_files_of(i_partition_name);
  if (files.backup[0] != '\0') (void)device_unlink(files.backup);
}

namespace {

// Copies |src| to the open |dst|; 0 when every byte arrived and |dst| is on
// storage. Both streams are closed.
int copy_stream(FILE* src, FILE* dst) {
  std::setvbuf(src, nullptr, _IONBF, 0);
  std::setvbuf(dst, nullptr, _IONBF, 0);
  static unsigned char chunk[kCopyChunk];
  for (;;) {
    const size_t got = std::fread(chunk, 1, sizeof chunk, src);
    if (got == 0) {
      // A read error ends the copy like the end of the file, but the
      // destination is not reported complete.
      const bool read_failed = std::ferror(src) != 0;
      sync_close(src);
      const int rc = sync_close(dst);
      return rc == 0 && !read_failed ? 0 : -1;
    }
    const size_t put = std::fwrite(chunk, 1, got, dst);
    if (put != got) {
      const int saved = errno;
      std::printf(" read %d, but write %d, abort.", static_cast<int>(got), static_cast<int>(put));
      std::fflush(stdout);
      sync_close(src);
      sync_close(dst);
      errno = saved;
      return -1;
    }
  }
}

}  // namespace

int copy_file_beside(const char* i_src, const char* i_dst, bool i_in_place_when_full) {
  if (i_src == nullptr || i_dst == nullptr) {
    std::printf("NULL file name find. Abort.\n");
    return -1;
  }
  FILE* src = device_fopen(i_src, "rb");
  if (src == nullptr) {
    std::printf(" Open %s errno=%d", i_src, errno);
    std::fflush(stdout);
    return -1;
  }
  const int64_t want = file_length(i_src);
  // The copy is made beside the destination and renamed over it, so that a
  // full file system or a failed write leaves the destination as it was.
  const std::string tmp = std::string(i_dst) + ".tmp";
  FILE* dst = device_fopen(tmp.c_str(), "wb");
  int rc = -1;
  int err = errno;
  if (dst != nullptr) {
    rc = copy_stream(src, dst);
    err = errno;
    src = nullptr;
    if (rc == 0 && file_length(tmp.c_str()) != want) rc = -1;
    if (rc == 0 && device_rename(tmp.c_str(), i_dst) != 0) {
      rc = -1;
      err = errno;
    }
    if (rc != 0) (void)device_unlink(tmp.c_str());
    if (rc == 0) (void)device_sync_dir(i_dst);
  }
  if (rc == 0) return 0;
  if (!i_in_place_when_full || (err != ENOSPC && err != EDQUOT)) {
    if (src != nullptr) std::fclose(src);
    if (dst == nullptr) std::printf("open %s error\n", i_dst);
    return -1;
  }
  // No room for two copies: the destination is rewritten in place. Only
  // for destinations with a copy elsewhere to come back to (the caller's
  // backup, or the image itself for its backup).
  if (src == nullptr) src = device_fopen(i_src, "rb");
  if (src == nullptr) return -1;
  dst = device_fopen(i_dst, "wb");
  if (dst == nullptr) {
    std::printf("open %s error\n", i_dst);
    std::fclose(src);
    return -1;
  }
  rc = copy_stream(src, dst);
  if (rc == 0 && file_length(i_dst) != want) rc = -1;
  return rc;
}

int copy_file(const char* i_src, const char* i_dst) { return copy_file_beside(i_src, i_dst, true); }

int32_t mtd_sysfs_size(int i_mtd_number) {
  char path[64];
  std::snprintf(path, sizeof path, "/sys/devices/platform/spi-nand-dt/mtd/mtd%d/size", i_mtd_number);
  const int fd = device_open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::printf("Open mtd%d size file fail. err:<%s>\n", i_mtd_number, error_text());
    return 0;
  }
  char text[33];
  std::memset(text, 0, sizeof text);
  const ssize_t got = ::read(fd, text, 32);
  if (got <= 0) {
    std::printf("Read mtd%d size file error. err:<%s>\n", i_mtd_number, error_text());
    device_close(fd);
    return 0;
  }
  device_close(fd);
  text[got] = '\0';
  std::printf("Read mtd%d size is %s\n", i_mtd_number, text);
  // atoi rules, without its undefined overflow: out-of-range sizes read as 0.
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  const int32_t size = errno == 0 && value >= INT32_MIN && value <= INT32_MAX ? static_cast<int32_t>(value) : 0;
  std::printf("mtd%d size is %d\n", i_mtd_number, size);
  return size;
}
