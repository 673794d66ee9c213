#include "image_update.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "device.h"
#include "file_util.h"
#include "kiv_log_message.h"
#include "partitions.h"
#include "patch_engine.h"
#include "payload.h"

namespace {

const char* error_text() { return std::strerror(errno); }

constexpr size_t kCopyChunk = 10240;

}  // namespace

image_files image_files_of(const char* i_partition_name) {
  const partition_desc* row = partition_named(i_partition_name);
  if (row == nullptr || row->writer != WRITER_IMAGE_PATCH) return image_files{"", "", ""};
  return image_files{row->image, row->work, row->backup_file};
}

int lum_fota_update_partition(const char* i_partition_name, const char* i_package_path, uint32_t i_offset,
                              uint32_t i_size, uint32_t i_imagesize, int i_mode) {
  (void)i_imagesize;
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
    log_printf("read patch len from delta file error!\n");
    std::printf("read patch len from delta file error!\n");
    return -1;
  }

  FILE* patch = device_fopen(IMAGE_PATCH_FILE, "wb+");
  if (patch == nullptr) {
    log_printf("open patch file failed\n");
    std::printf("open patch file failed\n");
    return -1;
  }
  if (std::fwrite(patch_data.bytes.get(), i_size, 1, patch) != 1) {
    log_printf("write patch error!\n");
    std::printf("write patch error!\n");
    std::fclose(patch);
    return -1;
  }
  if (sync_close(patch) != 0) {
    log_printf("write patch error!\n");
    std::printf("write patch error!\n");
    return -1;
  }
  patch_data.bytes.reset();

  const image_files files = image_files_of(i_partition_name);
  std::printf("old file=%s\n", files.image);
  std::printf("new file=%s\n", files.fresh);
  if (lum_fota_applypatch(files.image, files.fresh, IMAGE_PATCH_FILE) < 0) {
    log_printf("lum_fota_applypatch error\n");
    std::printf("lum_fota_applypatch error\n");
    return -1;
  }
  std::printf("lum_fota_applypatch success\n");
  log_printf("lum_fota_applypatch success\n");

  const bool is_cpuap = std::strcmp(i_partition_name, "cpuap") == 0;
  int32_t mtd6 = 0;
  if (is_cpuap && (mtd6 = mtd_sysfs_size(6)) != CPUAP_MTD6_SIZE) {
    // A device variant with another flash layout keeps its image.
    log_printf("%s not installed: mtd6 size is %d, the image is only installed when it is %d\n", files.image,
               mtd6, CPUAP_MTD6_SIZE);
  } else if (copy_file(files.fresh, files.image) < 0) {
    std::printf("copy %s to %s failed\n", files.fresh, files.image);
    log_printf("copy %s to %s failed\n", files.fresh, files.image);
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

int copy_file(const char* i_src, const char* i_dst) {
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
  FILE* dst = device_fopen(i_dst, "wb");
  if (dst == nullptr) {
    std::printf("open %s error\n", i_dst);
    std::fclose(src);
    return -1;
  }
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
      std::printf(" read %d, but write %d, abort.", static_cast<int>(got), static_cast<int>(put));
      std::fflush(stdout);
      sync_close(src);
      sync_close(dst);
      return -1;
    }
  }
}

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
