/*
 * Turns a firmware directory on the host into a checked firmware_dir value, writes such a value
 * back as a manifest, and finds stray image files. The manifest reader strips comments and blanks
 * line by line and stops at the first bad line, while the lint pass gathers each unknown name. The
 * list of known images comes from the agent's partition table and is shared by the lint check and
 * its messages.
 */
#include "firmware_dir.h"

#include "size_text.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

#include "partitions.h"

// The list is built on the first call and kept for the life of the process. Its strings point into
// partition_table and are not copies.
const std::vector<firmware_image>& firmware_images() {
  static const std::vector<firmware_image> images = [] {
    std::vector<firmware_image> out;
    const std::string dir = "/mnt/imagefs/";
    for (size_t i = 0; i < partition_count; ++i) {
      const partition_desc& row = partition_table[i];
      const bool patched = row.writer == WRITER_IMAGE_PATCH;
      if (!patched && row.writer != WRITER_WHOLE_IMAGE) continue;
      if (std::strncmp(row.image, dir.c_str(), dir.size()) != 0) continue;  // no image file known
      // Skipping the 13 characters of the prefix turns "/mnt/imagefs/ap_cpuap.bin" into
      // "ap_cpuap.bin".
      out.push_back(firmware_image{row.name, row.image + dir.size(), patched});
    }
    return out;
  }();
  return images;
}

namespace {

// Stripping "\r" too lets a manifest with CRLF line ends read the same as one with LF.
std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

}  // namespace

bool read_firmware_dir(const std::string& dir, firmware_dir* out, std::string* error) {
  // Filled locally and copied out only at the end, so a failed read leaves |out| untouched. Sizes
  // the manifest omits keep the struct's defaults.
  firmware_dir fw;
  fw.root = dir;
  while (fw.root.size() > 1 && fw.root.back() == '/') fw.root.pop_back();
  const std::string manifest = fw.root + "/manifest";
  std::ifstream in(manifest);
  if (!in) {
    *error = manifest + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    line = trim(line);
    if (line.empty()) continue;
    // Only the first "=" separates, so a value may itself contain one.
    const size_t eq = line.find('=');
    const std::string where = manifest + ":" + std::to_string(number) + ": ";
    if (eq == std::string::npos) {
      *error = where + "expected key=value";
      return false;
    }
    const std::string key = trim(line.substr(0, eq));
    const std::string value = trim(line.substr(eq + 1));
    if (key == "version") {
      // The package header holds the version in 52 bytes with its terminator.
      if (value.empty() || value.size() > 51) {
        *error = where + "version must have 1 to 51 characters";
        return false;
      }
      // A repeated key overwrites the earlier value.
      fw.version = value;
    } else if (key == "uboot_partition_size" || key == "rootfs_partition_size") {
      uint32_t size = 0;
      std::string why;
      if (!parse_partition_size(value, &size, &why)) {
        *error = where + key + ": " + why;
        return false;
      }
      (key == "uboot_partition_size" ? fw.uboot_partition_size : fw.rootfs_partition_size) = size;
    } else {
      *error = where + "unknown key " + key;
      return false;
    }
  }
  // Empty values were refused above, so this means no version line was seen.
  if (fw.version.empty()) {
    *error = manifest + ": no version";
    return false;
  }
  *out = fw;
  return true;
}

bool write_firmware_manifest(const firmware_dir& fw, std::string* error) {
  // Creates the last path component only; the parent must exist.
  if (::mkdir(fw.root.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = fw.root + ": " + std::strerror(errno);
    return false;
  }
  const std::string manifest = fw.root + "/manifest";
  std::ofstream out(manifest);
  out << "# lum_fota firmware\n"
      << "version=" << fw.version << "\n"
      << "uboot_partition_size=" << fw.uboot_partition_size << "\n"
      << "rootfs_partition_size=" << fw.rootfs_partition_size << "\n";
  // Closing flushes the buffered text, so a late write error shows in the test below.
  out.close();
  if (!out) {
    *error = manifest + ": cannot be written";
    return false;
  }
  return true;
}

std::string known_image_names() {
  std::string names;
  for (const firmware_image& im : firmware_images()) names += (names.empty() ? "" : ", ") + std::string(im.file);
  return names;
}

bool lint_firmware_dir(const firmware_dir& fw, std::vector<std::string>* errors) {
  // The caller's list may already hold errors; only those added here decide the result.
  const size_t before = errors->size();
  DIR* d = ::opendir(fw.imagefs_dir().c_str());
  if (d == nullptr) {
    // A missing imagefs directory is fine, since images are optional.
    if (errno != ENOENT) errors->push_back(fw.imagefs_dir() + ": " + std::strerror(errno));
    return errors->size() == before;
  }
  std::vector<std::string> unknown;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    bool known = false;
    for (const firmware_image& im : firmware_images()) known = known || n == im.file;
    if (!known) unknown.push_back(n);
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting keeps the report stable.
  std::sort(unknown.begin(), unknown.end());
  for (const std::string& n : unknown) {
    errors->push_back(fw.imagefs_dir() + "/" + n + ": not an image the agent knows (the names are " +
                      known_image_names() + ")");
  }
  return errors->size() == before;
}
