/*
 * Reads and writes short flags at a byte offset in a named store, which is either one fixed file
 * or a block device found through sysfs. Both entry points take the same path: check the
 * arguments, resolve the store name to a path, open it, seek, then transfer the bytes. A write
 * counts as done only once it has also been synced. No state is kept between calls, so the sysfs
 * search runs again for each access to a block device.
 */
#include "flash_access.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "device.h"
#include "file_util.h"

namespace {

constexpr const char* kSysClassBlock = "/sys/class/block";

// Offset 0 is refused along with offsets from FLAG_STORE_MAX_OFFSET up, while a length of exactly
// FLAG_STORE_MAX_LEN is accepted. The minimum length of 1 is what lets the setter print i_buf[0].
bool flag_params_ok(const char* name, unsigned offset, const void* buf, unsigned len) {
  return name != nullptr && offset > 0 && offset < FLAG_STORE_MAX_OFFSET && buf != nullptr && len >= 1 &&
         len <= FLAG_STORE_MAX_LEN;
}

// Turns a store name into the path to open; device_name receives the block
// device's name (empty for the fotaflag store). Returns 0 or -1.
int resolve_flag_store(const char* name, char* path, size_t path_len, char* device_name) {
  // Cleared first because the callers print this name in their error messages, even for the
  // fotaflag store, which has no device name.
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
  // A short read is a failure, and o_buf may by then hold part of the data, so callers must not
  // use it after -1.
  if (std::fread(o_buf, 1, i_len, f) == i_len) {
    std::fclose(f);
    // The precision bounds the print to i_len bytes, since the flag need not end with a zero byte.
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
  // Mode "rb+" neither truncates nor creates: bytes outside the written range survive, and a
  // missing store is an error.
  FILE* f = device_fopen(path, "rb+");
  if (f == nullptr) {
    std::printf("lum_set_flag_to_flash : open %s error\n", device_name);
    return -1;
  }
  (void)std::fseek(f, static_cast<long>(i_offset), SEEK_SET);
  if (std::fwrite(i_buf, 1, i_len, f) == i_len) {
    // fwrite may only have filled the stdio buffer, so the result of sync_close decides success.
    // The file is not closed again after it, whatever it returns.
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

// Walks the sysfs entries and compares each one's device/name line with the wanted name; the first
// match in directory order wins. o_device_name needs room for BLOCK_DEVICE_NAME_LEN bytes and is
// written only on success.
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
    // The path gets a double slash, as in "/sys/class/block/sda//device/name", which resolves like
    // a single one.
    std::snprintf(name_path, sizeof name_path, "%s/%s/%s", kSysClassBlock, ent->d_name, "/device/name");
    struct stat st;
    // Entries without a name file are passed over, but one that exists and cannot be opened ends
    // the whole search.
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
      // The longest name that fits leaves one byte for the terminator; a longer one fails the call
      // rather than being cut to a different device's name.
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
