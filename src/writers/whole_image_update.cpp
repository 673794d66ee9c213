#include "whole_image_update.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "device.h"
#include "file_util.h"
#include "image_update.h"
#include "flash_access.h"
#include "kiv_fota_dua.h"
#include "kiv_log_message.h"
#include "manifest.h"
#include "partitions.h"
#include "patch_engine.h"
#include "payload.h"
#include "work_files.h"

namespace {

const char* error_text() { return std::strerror(errno); }

int clean_up_shm() {
  (void)device_system("rm -fr /dev/shm/*");
  return -1;
}

// Closes a descriptor and frees a buffer on every way out of the uboot writer.
struct uboot_resources {
  int patch = -1;
  int dev = -1;
  int image = -1;
  unsigned char* buf = nullptr;
  ~uboot_resources() {
    for (int fd : {patch, dev, image}) {
      if (fd >= 0) device_close(fd);
    }
    std::free(buf);
  }
};

}  // namespace

const char* whole_image_file(const char* i_partition_name) {
  const partition_desc* row = partition_named(i_partition_name);
  return row != nullptr && row->writer == WRITER_WHOLE_IMAGE ? row->image : nullptr;
}

int gunzip_file(const char* i_src, const char* i_dst) { return gunzip_file_bounded(i_src, i_dst, UINT64_MAX); }

int gunzip_file_bounded(const char* i_src, const char* i_dst, uint64_t i_max_out) {
  uint64_t total = 0;
  const auto fits = [&](size_t produced) { return (total += produced) <= i_max_out; };
  const int in = device_open(i_src, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  const int out = device_open(i_dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    device_close(in);
    return -1;
  }
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  // 15 + 16: gzip members only, so that a payload that is not gzip at all is an
  // error instead of being copied through as it stands.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) {
    device_close(in);
    device_close(out);
    return -1;
  }
  static unsigned char in_buf[64 * 1024];
  static unsigned char out_buf[64 * 1024];
  bool ok = true;
  bool member_done = false;  // the last member ended exactly at its trailer
  bool any_member = false;
  for (;;) {
    const ssize_t got = ::read(in, in_buf, sizeof in_buf);
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    zs.next_in = in_buf;
    zs.avail_in = static_cast<uInt>(got);
    while (zs.avail_in > 0 && ok) {
      if (member_done) {
        // Another member follows.
        if (inflateReset(&zs) != Z_OK) ok = false;
        member_done = false;
      }
      zs.next_out = out_buf;
      zs.avail_out = sizeof out_buf;
      const int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) ok = false;
      const size_t produced = sizeof out_buf - zs.avail_out;
      if (ok && produced > 0 && (!fits(produced) || !write_all(out, out_buf, produced))) ok = false;
      if (rc == Z_STREAM_END) {
        member_done = true;
        any_member = true;
      }
      if (rc == Z_BUF_ERROR && produced == 0 && zs.avail_in > 0) ok = false;
    }
    if (!ok) break;
  }
  // Drain what inflate still holds back.
  while (ok && !member_done) {
    zs.next_out = out_buf;
    zs.avail_out = sizeof out_buf;
    const int rc = inflate(&zs, Z_FINISH);
    const size_t produced = sizeof out_buf - zs.avail_out;
    if (produced > 0 && (!fits(produced) || !write_all(out, out_buf, produced))) ok = false;
    if (rc == Z_STREAM_END) {
      member_done = true;
      any_member = true;
    } else if (produced == 0) {
      break;  // truncated: the stream never reached its trailer
    }
  }
  inflateEnd(&zs);
  ok = ok && any_member && member_done;
  if (fsync(out) != 0) ok = false;
  device_close(out);
  device_close(in);
  return ok ? 0 : -1;
}

int lum_fota_override_partition(const char* i_partition_name, uint32_t i_offset, uint32_t i_size,
                                uint32_t i_imagesize) {
  payload_buffer gz_data;
  const payload_result read = read_payload(KIV_DUA_DELTA_PACKAGE, i_offset, i_size, &gz_data);
  if (read == PAYLOAD_OPEN_FAILED) {
    log_message("open delta file error: %s\n", error_text());
    return clean_up_shm();
  }
  log_printf("open delta file success! fd_src = %d\n", gz_data.descriptor);
  if (read == PAYLOAD_SEEK_FAILED) {
    log_printf("offset delta file error!\n");
    return clean_up_shm();
  }
  if (read == PAYLOAD_NO_MEMORY) {
    log_printf("no memory for the %u bytes of %s\n", i_size, i_partition_name);
    return clean_up_shm();
  }
  // A package that ends early gives what was read: the decoder then refuses
  // the stream cut short.
  // Truncated, so that a longer file left by an earlier run cannot trail the payload.
  const unique_fd gz(device_open(SHM_NEW_GZ, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!gz || !write_all(gz.get(), gz_data.bytes.get(), gz_data.size)) {
    log_message("write %s partition error! strerror is %s\n", i_partition_name, error_text());
    return clean_up_shm();
  }
  (void)fsync(gz.get());
  gz_data.bytes.reset();

  struct stat st;
  if (device_stat(SHM_NEW_GZ, &st) != 0) {
    log_message("get %s failed, exit...\n", SHM_NEW_GZ);
    return clean_up_shm();
  }
  log_printf("get %s success!\n", SHM_NEW_GZ);

  // Decoded in-process; only a stream that decodes completely goes on to
  // replace the installed image.
  // What the stream may decode to: the entry's image size when it has one,
  // and never more than /dev/shm and /mnt/imagefs can hold.
  uint64_t limit = i_imagesize != 0 ? i_imagesize : UINT64_MAX;
  for (const char* dir : {"/dev/shm", "/mnt/imagefs"}) {
    const int64_t room = free_space(dir);
    if (room >= 0 && static_cast<uint64_t>(room) < limit) limit = static_cast<uint64_t>(room);
  }
  if (gunzip_file_bounded(SHM_NEW_GZ, SHM_NEW, limit) != 0) {
    log_message("decompress %s failed, %s is kept\n", SHM_NEW_GZ, i_partition_name);
    return clean_up_shm();
  }

  if (lum_manifest_check_target("lum_fota_override_partition", i_partition_name, nullptr, SHM_NEW) != 0) {
    return clean_up_shm();
  }
  const char* image = whole_image_file(i_partition_name);
  std::printf("file name:%s\n", image != nullptr ? image : "");
  FILE* src = device_fopen(SHM_NEW, "rb");
  if (src == nullptr || image == nullptr) {
    std::printf("open file fail.\n");
    if (src != nullptr) std::fclose(src);
    return clean_up_shm();
  }
  const int32_t new_size = stream_size(src);
  std::fclose(src);
  std::printf("new file size:%d\n", new_size);
  if (new_size <= 0) {
    // One empty gzip member is a valid stream, but no image is empty.
    log_message("the new %s is empty, %s is kept\n", image, i_partition_name);
    return clean_up_shm();
  }
  // Written beside the installed image and renamed over it: a full file
  // system leaves the old image whole (there is no backup of it to restore).
  // A new name in /mnt/imagefs is on storage before the partition counts as
  // done, or a power cut would take the whole file away again.
  if (copy_file_beside(SHM_NEW, image, false) == 0) {
    log_printf("write %s success! write len %d\n", i_partition_name, new_size);
    log_printf("******update %s success!!!******\n\n", i_partition_name);
    (void)device_system("rm -fr /dev/shm/*");
    std::printf("*********************update %s success!!!******************\n", i_partition_name);
    std::printf("*********************update %s success!!!******************\n", i_partition_name);
    std::printf("*********************update %s success!!!******************\n\n", i_partition_name);
    return 0;
  }
  const int32_t written = path_size(image);
  std::printf("write len != new kernel size, write_len:%d\n", written);
  log_printf("write %s error! write len %d\n", i_partition_name, written);
  return clean_up_shm();
}

int lum_fota_update_uboot(const char* i_partition_name, uint32_t i_offset, uint32_t i_size) {
  uboot_resources r;
  payload_buffer patch_data;
  const payload_result read = read_payload(KIV_DUA_DELTA_PACKAGE, i_offset, i_size, &patch_data);
  if (read == PAYLOAD_OPEN_FAILED) {
    log_printf("open delta file error: %s\n", error_text());
    return -1;
  }
  log_printf("open delta file success! fd_src = %d\n", patch_data.descriptor);
  if (read == PAYLOAD_SEEK_FAILED) {
    log_printf("offset delta file error!\n");
    return -1;
  }
  log_printf("lseek delta file success!\n");
  if (read != PAYLOAD_READ) {
    log_printf("read patch len from delta file error!\n");
    return -1;
  }
  log_printf("read patch %d bytes from delta file success!\n", static_cast<int>(i_size));
  // The new size the patch claims, checked against the partition and the room
  // of /dev/shm (where the new image is built) before the patch engine takes
  // memory for it: a few bytes of package may claim gigabytes.
  int32_t claimed = -1;
  if (i_size >= sizeof(bsdiff_header) && std::memcmp(patch_data.bytes.get(), BSDIFF40_MAGIC, 8) == 0) {
    (void)decode_patch_int(patch_data.bytes.get() + offsetof(bsdiff_header, newsize), &claimed);
  }

  char patch_path[128];
  char new_path[128];
  shm_work_file(i_partition_name, SHM_WORK_PATCH, patch_path);
  log_printf("get patch file success!\n");
  r.patch = device_open(patch_path, O_RDWR | O_CLOEXEC);
  if (r.patch < 0 || !write_all(r.patch, patch_data.bytes.get(), i_size)) {
    log_printf("write patch file error!\n");
    return -1;
  }
  log_printf("write patch file success!\n");
  (void)fsync(r.patch);
  device_close(r.patch);
  r.patch = -1;
  patch_data.bytes.reset();

  shm_work_file(i_partition_name, SHM_WORK_NEW, new_path);
  char mtd_path[128];
  std::memset(mtd_path, 0, sizeof mtd_path);
  const int found = kiv_dua_mtd_find(i_partition_name, mtd_path, MTD_TYPE_CHAR, sizeof mtd_path);
  if (found < 0) return found;

  std::printf("old file=%s\n", mtd_path);
  r.dev = device_open(mtd_path, O_RDWR | O_CLOEXEC);
  if (r.dev < 0) {
    std::printf("open device %s failed <err %s>\n", mtd_path, error_text());
    return -1;
  }
  uint32_t dev_size = 0;
  uint32_t erasesize = 0;
  if (device_mtd_info(r.dev, &dev_size, &erasesize) != 0) {
    std::printf("get device %s meminfo failed <err %s>\n", mtd_path, error_text());
    return -1;
  }
  const int64_t room = free_space("/dev/shm");
  if (claimed > static_cast<int64_t>(dev_size) || (room >= 0 && claimed > room)) {
    log_message("the patch of %s claims %d bytes, more than the partition may hold, nothing written\n",
                i_partition_name, static_cast<int>(claimed));
    return -1;
  }
  if (lum_fota_applypatch(mtd_path, new_path, patch_path) < 0) {
    log_printf("lum_fota_applypatch error\n");
    return -1;
  }
  log_printf("lum_fota_applypatch success\n");
  if (lum_manifest_check_target("lum_fota_update_uboot", i_partition_name, nullptr, new_path) != 0) return -1;
  // Everything the rewrite needs is ready before the boot loader is erased:
  // the new image is open and its size is known to fit.
  r.image = device_open(new_path, O_RDONLY | O_CLOEXEC);
  if (r.image < 0) {
    std::printf("open %s failed <err %s>\n", new_path, error_text());
    return -1;
  }
  struct stat st;
  if (fstat(r.image, &st) != 0) {
    std::printf("open %s failed <err %s>\n", new_path, error_text());
    return -1;
  }
  const int64_t image_size = st.st_size;
  std::printf("new file size:%d\n", static_cast<int>(image_size));
  if (image_size <= 0 || image_size > static_cast<int64_t>(dev_size) || erasesize == 0) {
    log_message("refuse to write %s: new image size %lld, partition size %u\n", mtd_path,
                static_cast<long long>(image_size), dev_size);
    return -1;
  }
  // Erased, then written over the good blocks and read back (one helper with
  // the partition copy, see flash_write_partition).
  flash_source src;
  src.read = [](void* ctx, uint64_t at, unsigned char* buf, size_t len) {
    const int fd = *static_cast<const int*>(ctx);
    size_t have = 0;
    while (have < len) {
      const ssize_t n = pread(fd, buf + have, len - have, static_cast<off_t>(at + have));
      if (n <= 0) {
        if (n == 0) errno = EIO;
        return false;
      }
      have += static_cast<size_t>(n);
    }
    return true;
  };
  src.ctx = &r.image;
  src.path = new_path;
  src.size = static_cast<uint64_t>(image_size);
  if (flash_write_partition(r.dev, mtd_path, "lum_fota_update_uboot", src) != 0) return -1;
  std::printf("write len:%d kb\n", static_cast<int>(image_size / 1024));
  // No fsync of the flash: the MTD character device has none (EINVAL), and a
  // raw flash write is on the chip when write() has returned.
  device_close(r.image);
  r.image = -1;
  device_close(r.dev);
  r.dev = -1;
  for (int i = 0; i < 3; ++i) std::printf("****************update uboot success!****************\n");
  (void)device_system("rm -fr /dev/shm/*");
  return 0;
}
