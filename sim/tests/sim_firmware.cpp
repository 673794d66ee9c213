/*
 * Supplies the firmware pair for the simulated device, reads a firmware directory back into
 * memory, and packs the difference between two such directories. Packing reads both sides first,
 * then compares them part by part, so an entry is made only for what differs. Failures in reading
 * a tree or renaming the result come back as false with the path in the error string.
 */
#include "sim_firmware.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "firmware_dir.h"
#include "sandbox.h"

namespace simtest {

namespace {

// Equal file counts plus every path of one found in the other means the same set of paths, so one
// pass is enough. Modes count too: a file going from 0644 to 0755 with the same content makes the
// trees differ.
bool same_tree(const lumtest::Firmware& a, const lumtest::Firmware& b) {
  if (a.dirs != b.dirs || a.files.size() != b.files.size()) return false;
  for (const auto& [path, f] : a.files) {
    auto it = b.files.find(path);
    if (it == b.files.end() || it->second.content != f.content || it->second.mode != f.mode) return false;
  }
  return true;
}

// Keys are paths below the top with a leading slash, such as "/etc/passwd"; the top directory
// itself is not recorded. On failure the firmware is left partly filled.
bool walk(const std::string& top, const std::string& rel, lumtest::Firmware* fw, std::string* error) {
  const std::string path = top + rel;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  // Names are collected and the directory closed before descending, so the recursion holds no
  // directory open per level.
  std::vector<std::string> names;
  while (const dirent* de = ::readdir(d)) {
    if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0) names.push_back(de->d_name);
  }
  ::closedir(d);
  for (const std::string& n : names) {
    const std::string r = rel + "/" + n;
    struct stat st;
    // lstat does not follow links, so a symbolic link ends in the error branch below.
    if (::lstat((top + r).c_str(), &st) != 0) {
      *error = top + r + ": " + std::strerror(errno);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      fw->dirs[r] = st.st_mode & 07777;
      if (!walk(top, r, fw, error)) return false;
    } else if (S_ISREG(st.st_mode)) {
      fw->files[r] = {lumtest::read_host_file(top + r), static_cast<mode_t>(st.st_mode & 07777)};
    } else {
      *error = top + r + ": the test firmware has regular files and directories only";
      return false;
    }
  }
  return true;
}

}  // namespace

void sim_firmwares(lumtest::Firmware* old_fw, lumtest::Firmware* new_fw) {
  lumtest::Firmware old = lumtest::old_firmware();
  // The built agent without its debug sections (sim/tests/CMakeLists.txt).
  old.agent = lumtest::read_host_file(LUM_SIM_AGENT_BIN);
  lumtest::Firmware fw = lumtest::new_firmware(old);
  fw.images["/mnt/imagefs/nvrwoall.bin"] = old.images.at("/mnt/imagefs/nvrwoall.bin");
  // Erased only after the new firmware was derived, so the removal touches the old one alone.
  old.images.erase("/mnt/imagefs/evb_cpurpm.img");
  // Still the built agent, so that the device can run it after its self-update.
  fw.agent = old.agent + std::string("\n# lum_fota_reco of firmware ") + fw.version + "\n";
  *old_fw = old;
  *new_fw = fw;
}

bool read_firmware(const std::string& dir, lumtest::Firmware* out, std::string* error) {
  firmware_dir fd;
  if (!read_firmware_dir(dir, &fd, error)) return false;
  lumtest::Firmware fw;
  fw.version = fd.version;
  for (const firmware_image& image : firmware_images()) {
    const std::string p = fd.imagefs_dir() + "/" + image.file;
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      fw.images[std::string("/mnt/imagefs/") + image.file] = lumtest::read_host_file(p);
    }
  }
  fw.uboot = lumtest::read_host_file(fd.uboot_image());
  const std::string agent = ::access(fd.agent().c_str(), F_OK) == 0 ? fd.agent() : std::string(LUM_FOTA_RECO_BIN);
  fw.agent = lumtest::read_host_file(agent);
  struct stat st;
  // Without a rootfs directory the tree stays empty and the read still succeeds.
  if (::stat(fd.rootfs_dir().c_str(), &st) == 0 && !walk(fd.rootfs_dir(), "", &fw, error)) return false;
  *out = fw;
  return true;
}

bool build_package_file(const std::string& old_dir, const std::string& new_dir, const std::string& out,
                        std::string* error) {
  lumtest::Firmware from;
  lumtest::Firmware to;
  if (!read_firmware(old_dir, &from, error) || !read_firmware(new_dir, &to, error)) return false;
  lumtest::PackageOptions opt;
  opt.entries.clear();
  if (!same_tree(from, to)) opt.entries.insert("rootfs");
  for (const firmware_image& image : firmware_images()) {
    const std::string path = std::string("/mnt/imagefs/") + image.file;
    // An image that only the old firmware has gets no entry.
    if (to.images.count(path) == 0) continue;
    if (from.images.count(path) == 0 && image.patched) {
      *error = path + ": a patched image needs an old version";
      return false;
    }
    if (from.images.count(path) == 0 || from.images.at(path) != to.images.at(path)) {
      opt.entries.insert(image.partition);
    }
  }
  if (from.uboot != to.uboot) opt.entries.insert("uboot");
  if (from.agent != to.agent) opt.entries.insert("recovery");
  lumtest::Sandbox scratch;
  const std::string package = lumtest::build_package(scratch, from, to, opt);
  // Written beside the target and then renamed, so the final name never shows a half-written
  // package.
  lumtest::write_host_file(out + ".tmp", package);
  if (::rename((out + ".tmp").c_str(), out.c_str()) != 0) {
    *error = out + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace simtest
