/*
 * Models a device's firmware as data in two related versions, puts one on a sandbox, builds the
 * delta package between them and compares a sandbox with a model. A test installs the old model,
 * builds a package from old to new, lets the agent apply it, and expects the comparison with the
 * new model to yield an empty string. Package building and comparison treat the boot loader as a
 * full partition padded with 0xFF, so both must keep using the same padding. Patches are made in
 * the sandbox's /tmp_pack directory, which is created before use.
 */
#include "firmware.h"

#include <cstring>
#include <elf.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <sys/stat.h>

#include "package_writer.h"
#include "patch_writer.h"
#include "payloads.h"

namespace lumtest {

namespace {

// Image files of the entries that are patched, and of the whole images.
const std::map<std::string, std::string> kPatchedImages = {
    {"cpuap", "/mnt/imagefs/ap_cpuap.bin"},
    {"cpuphy", "/mnt/imagefs/evb_cpuphy.bin"},
    {"recovery-kernel", "/mnt/imagefs/ap_recovery.bin"},
};
const std::map<std::string, std::string> kWholeImages = {
    {"nvrw", "/mnt/imagefs/nvrwall.bin"},
    {"cpurpm", "/mnt/imagefs/evb_cpurpm.img"},
    {"nvrwo", "/mnt/imagefs/nvrwoall.bin"},
};
// Entry order of the driver's system table, "nvrwo" (in no table) last.
const char* kEntryOrder[] = {"rootfs", "userdata", "kloader", "cpurpm",          "nvro", "nvrw",
                             "cpuphy", "cpuap",    "uboot",   "recovery-kernel", "nvrwo", "recovery"};

// An image with a firmware-like mix of code and zero padding.
std::string image_bytes(size_t len, uint32_t seed) {
  // For 60000 bytes this gives 30000 random, 15000 zero and 15000 random ones. The last part takes
  // whatever is left, so rounding in the divisions never changes the total length.
  std::string s = pseudo_random_bytes(len / 2, seed);
  s += std::string(len / 4, '\0');
  s += pseudo_random_bytes(len - s.size(), seed + 1);
  return s;
}

// Makes one change of each kind a binary patch must handle: overwrite, insert, delete and append.
// An 8000-byte input has 64 bytes replaced at 2666, grows to 8500 by the insertion at 4000, loses
// 300 at 7500 and ends at 8977. Inputs under 500 bytes would make the erase position wrap around
// and throw.
std::string edited(const std::string& old, uint32_t seed) {
  std::string s = old;
  s.replace(s.size() / 3, 64, pseudo_random_bytes(64, seed));
  s.insert(s.size() / 2, pseudo_random_bytes(500, seed + 1));
  s.erase(s.size() - 1000, 300);
  s += pseudo_random_bytes(777, seed + 2);
  return s;
}

// The loader must not exceed len, or the subtraction wraps and the string constructor throws. 0xFF
// is what erased flash reads as.
std::string padded(const std::string& loader, size_t len) { return loader + std::string(len - loader.size(), '\xFF'); }

// Compares the two trees and writes one record per difference. The order lets records be applied
// one by one: new directories exist before their files, and files are gone before their
// directories are removed. From old_firmware to new_firmware it yields 10 records: 2 for
// directories, 6 for new or changed files, 1 removed file and 1 removed directory. Links are not
// compared.
std::string rootfs_records(const Sandbox& sb, const Firmware& from, const Firmware& to, uint32_t* count) {
  std::string out;
  *count = 0;
  const std::string work = sb.host("/tmp_pack");
  sb.mkdirs("/tmp_pack");
  // Every record goes through here, which keeps the count in step with the bytes written.
  auto put = [&](const FileRecord& r) {
    out += file_record(r);
    ++*count;
  };
  char perm[8];
  // Directories first, parents before children (map order puts "/a" before "/a/b").
  for (const auto& [dir, mode] : to.dirs) {
    // Octal digits without a leading zero, so 0755 becomes "755".
    std::snprintf(perm, sizeof perm, "%o", static_cast<unsigned>(mode));
    FileRecord r;
    r.name = dir;
    r.permission = perm;
    auto it = from.dirs.find(dir);
    if (it == from.dirs.end()) {
      r.operate = 4;
      put(r);
    } else if (it->second != mode) {
      r.operate = 3;
      put(r);
    }
  }
  for (const auto& [name, f] : to.files) {
    std::snprintf(perm, sizeof perm, "%o", static_cast<unsigned>(f.mode));
    FileRecord r;
    r.name = name;
    r.permission = perm;
    r.new_check = content_checksum(f.content);
    auto it = from.files.find(name);
    if (it == from.files.end()) {
      r.operate = 1;
      // A new file carries its full content, as there is nothing to patch against.
      r.data = f.content;
    } else if (it->second.content != f.content || it->second.mode != f.mode) {
      // A change of mode alone also lands here: /etc/secret gets a patch between equal contents,
      // and its new mode travels in the permission field.
      r.operate = 0;
      r.old_size = static_cast<uint32_t>(it->second.content.size());
      r.old_check = content_checksum(it->second.content);
      r.data = run_bsdiff(it->second.content, f.content, work);
    } else {
      continue;
    }
    put(r);
  }
  for (const auto& [name, f] : from.files) {
    if (to.files.count(name) == 0) {
      FileRecord r;
      r.name = name;
      r.operate = 2;
      put(r);
    }
  }
  // Removed directories, children before parents.
  for (auto it = from.dirs.rbegin(); it != from.dirs.rend(); ++it) {
    if (to.dirs.count(it->first) == 0) {
      FileRecord r;
      r.name = it->first;
      r.operate = 5;
      put(r);
    }
  }
  return out;
}

}  // namespace

namespace {

// Builds a minimal ELF file: header, one program header directly behind it, then the body. The
// single segment spans the whole file from offset 0, so a 64-bit file with a 10-byte body has 64 +
// 56 + 10 = 130 bytes. Fields not set here stay zero.
template <typename Ehdr, typename Phdr>
std::string elf_with(unsigned char cls, uint16_t machine, const std::string& body) {
  Ehdr eh;
  std::memset(&eh, 0, sizeof eh);
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = cls;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_machine = machine;
  eh.e_version = EV_CURRENT;
  eh.e_phoff = sizeof eh;
  eh.e_ehsize = sizeof eh;
  eh.e_phentsize = sizeof(Phdr);
  eh.e_phnum = 1;
  Phdr ph;
  std::memset(&ph, 0, sizeof ph);
  ph.p_type = PT_LOAD;
  ph.p_filesz = sizeof eh + sizeof ph + body.size();
  ph.p_memsz = ph.p_filesz;
  std::string out(reinterpret_cast<const char*>(&eh), sizeof eh);
  out.append(reinterpret_cast<const char*>(&ph), sizeof ph);
  return out + body;
}

}  // namespace

// The header matches the architecture the tests are compiled for, and anything not listed is taken
// as x86-64. The body only makes two agents distinguishable.
std::string runnable_agent(const std::string& body) {
#if defined(__arm__)
  return elf_with<Elf32_Ehdr, Elf32_Phdr>(ELFCLASS32, EM_ARM, body);
#elif defined(__aarch64__)
  return elf_with<Elf64_Ehdr, Elf64_Phdr>(ELFCLASS64, EM_AARCH64, body);
#elif defined(__i386__)
  return elf_with<Elf32_Ehdr, Elf32_Phdr>(ELFCLASS32, EM_386, body);
#else
  return elf_with<Elf64_Ehdr, Elf64_Phdr>(ELFCLASS64, EM_X86_64, body);
#endif
}

Firmware old_firmware() {
  Firmware fw;
  fw.version = "LUM_V1.0.0";
  fw.images["/mnt/imagefs/ap_cpuap.bin"] = image_bytes(60000, 1);
  fw.images["/mnt/imagefs/evb_cpuphy.bin"] = image_bytes(40000, 2);
  fw.images["/mnt/imagefs/ap_recovery.bin"] = image_bytes(30000, 3);
  fw.images["/mnt/imagefs/nvrwall.bin"] = image_bytes(20000, 4);
  fw.images["/mnt/imagefs/evb_cpurpm.img"] = image_bytes(10000, 5);
  fw.images["/mnt/imagefs/nvrwoall.bin"] = image_bytes(8000, 6);
  fw.uboot = image_bytes(200000, 7);
  fw.agent = runnable_agent("old agent\n");
  fw.dirs = {{"/etc", 0755}, {"/etc/init.d", 0755}, {"/usr", 0755}, {"/usr/lib", 0755}, {"/usr/lib/old", 0755},
             {"/var", 0755}, {"/bin", 0755}};
  fw.files["/bin/busybox"] = {image_bytes(50000, 8), 0755};
  fw.files["/etc/version"] = {"1.0.0\n", 0644};
  fw.files["/etc/init.d/S10net"] = {"#!/bin/sh\nifup -a\n", 0755};
  fw.files["/usr/lib/old/libold.so"] = {image_bytes(3000, 9), 0644};
  fw.files["/etc/secret"] = {"key=1\n", 0600};
  return fw;
}

// Starts as a copy, so whatever is not touched below stays equal and produces no rootfs record.
// The changes together cause all six record kinds, 0 to 5.
Firmware new_firmware(const Firmware& old) {
  Firmware fw = old;
  fw.version = "LUM_V1.1.0";
  uint32_t seed = 100;
  // Steps of 10 keep the seeds of the images apart, since edited uses three consecutive ones.
  for (auto& [path, bytes] : fw.images) bytes = edited(bytes, seed += 10);
  fw.uboot = edited(old.uboot, 200);
  fw.agent = runnable_agent("new agent\n");
  fw.files["/bin/busybox"].content = edited(old.files.at("/bin/busybox").content, 300);
  fw.files["/etc/version"].content = "1.1.0\n";
  fw.files["/etc/secret"].mode = 0640;  // only the mode changes
  // The file must go together with its directory, otherwise the directory's removal would be
  // recorded while a file is still in it.
  fw.files.erase("/usr/lib/old/libold.so");
  fw.dirs.erase("/usr/lib/old");
  fw.dirs["/usr/lib/new"] = 0750;
  fw.dirs["/var"] = 0775;
  fw.files["/usr/lib/new/libnew.so"] = {image_bytes(4000, 10), 0644};
  fw.files["/etc/init.d/S20app"] = {"#!/bin/sh\napp &\n", 0755};
  fw.files["/etc/empty.conf"] = {"", 0644};
  return fw;
}

void install_firmware(Sandbox& sb, const Firmware& fw) {
  for (const auto& [path, bytes] : fw.images) sb.write(path, bytes);
  sb.add_partitions({{"uboot", kUbootPartition, fw.uboot},
                     {"uboot-mirr", kUbootPartition, fw.uboot},
                     {"rootfs", kRootfsPartition, pseudo_random_bytes(4096, 50)},
                     {"rootfs-mirror", kRootfsPartition, ""}});
  sb.set_mtd_sysfs_size(6, 0x2F60000);
  sb.write("/etc_ro/lum_version", "lum_version=" + fw.version + "\n");
  sb.write("/recovery/bin/lum_fota_reco", fw.agent, 0755);
  install_tree(sb, fw);
}

void install_tree(const Sandbox& sb, const Firmware& fw) {
  for (const auto& [dir, mode] : fw.dirs) {
    // The explicit chmod afterwards gives the exact mode whatever the umask is.
    sb.mkdirs(dir);
    ::chmod(sb.host(dir).c_str(), mode);
  }
  for (const auto& [path, f] : fw.files) sb.write(path, f.content, f.mode);
  for (const auto& [path, target] : fw.links) {
    (void)::unlink(sb.host(path).c_str());
    // symlink fails on an existing path, hence the unlink before it, whose own failure on a
    // missing path is harmless. The target is stored as given, without mapping it into the
    // sandbox, and differences compares it in that form.
    if (::symlink(target.c_str(), sb.host(path).c_str()) != 0) throw std::runtime_error("symlink " + path);
  }
}

// Entries follow kEntryOrder whatever the order in opt, and a requested name outside that list
// adds nothing. An image missing from a model makes at() throw.
std::string build_package(const Sandbox& sb, const Firmware& from, const Firmware& to, const PackageOptions& opt) {
  PackageBuilder pb;
  // The package names the version it starts from, the same one install_firmware writes for the old
  // model.
  pb.set_version(from.version);
  const std::string work = sb.host("/tmp_pack");
  sb.mkdirs("/tmp_pack");
  for (const char* name : kEntryOrder) {
    if (opt.entries.count(name) == 0) continue;
    const std::string n = name;
    // Checked first, so a test can replace the payload of any entry, including those that would
    // otherwise be generated.
    if (opt.payloads.count(n) != 0) {
      pb.add_entry(n, opt.payloads.at(n));
    } else if (n == "rootfs") {
      uint32_t count = 0;
      const std::string records = rootfs_records(sb, from, to, &count);
      pb.add_entry(n, records, 0, count);
    } else if (kPatchedImages.count(n) != 0) {
      const std::string& path = kPatchedImages.at(n);
      pb.add_entry(n, run_bsdiff(from.images.at(path), to.images.at(path), work),
                   static_cast<uint32_t>(to.images.at(path).size()));
    } else if (kWholeImages.count(n) != 0) {
      // Sent complete and compressed, so the old image plays no part.
      pb.add_entry(n, gzip_bytes(to.images.at(kWholeImages.at(n))));
    } else if (n == "uboot") {
      // The old side is padded because the patch base is the whole partition, while the new side
      // is the bare loader.
      pb.add_entry(n, run_bsdiff(padded(from.uboot, kUbootPartition), to.uboot, work));
    } else if (n == "recovery") {
      pb.add_entry(n, to.agent);
    } else {
      // Reached by userdata, kloader and nvro.
      pb.add_entry(n, "payload without a writer");
    }
  }
  return pb.bytes();
}

void write_firmware_dir(const Firmware& fw, const std::string& dir) {
  // Creates each prefix in turn: "/a/bc" gives "/a" at index 2 and "/a/bc" at the end. Starting at
  // 1 skips the root slash, and directories that already exist are left as they are.
  auto mkdirs = [](const std::string& path) {
    std::string cur;
    for (size_t at = 1; at <= path.size(); ++at) {
      if (at == path.size() || path[at] == '/') {
        cur = path.substr(0, at);
        ::mkdir(cur.c_str(), 0755);
      }
    }
  };
  mkdirs(dir + "/imagefs");
  mkdirs(dir + "/rootfs");
  write_host_file(dir + "/manifest", "version=" + fw.version + "\nuboot_partition_size=" +
                                         std::to_string(kUbootPartition) + "\nrootfs_partition_size=" +
                                         std::to_string(kRootfsPartition) + "\n");
  for (const auto& [path, bytes] : fw.images) {
    // Only the file name is kept, so two images with the same name in different directories would
    // overwrite each other.
    write_host_file(dir + "/imagefs/" + path.substr(path.rfind('/') + 1), bytes);
  }
  write_host_file(dir + "/uboot.bin", fw.uboot);
  write_host_file(dir + "/lum_fota_reco", fw.agent, 0755);
  for (const auto& [d, mode] : fw.dirs) {
    mkdirs(dir + "/rootfs" + d);
    ::chmod((dir + "/rootfs" + d).c_str(), mode);
  }
  for (const auto& [path, f] : fw.files) write_host_file(dir + "/rootfs" + path, f.content, f.mode);
  for (const auto& [path, target] : fw.links) {
    const std::string at = dir + "/rootfs" + path;
    (void)::unlink(at.c_str());
    if (::symlink(target.c_str(), at.c_str()) != 0) throw std::runtime_error("symlink " + at);
  }
}

// Returns one line per mismatch, empty when all matches. Only what fw lists is looked at: leftover
// files and directories, the agent and the version file do not show up.
std::string differences(const Sandbox& sb, const Firmware& fw) {
  std::ostringstream d;
  for (const auto& [path, bytes] : fw.images) {
    if (sb.read(path) != bytes) d << path << " differs\n";
  }
  const std::string flash = sb.read(sb.mtd_device("uboot"));
  if (flash != padded(fw.uboot, kUbootPartition)) d << "uboot partition differs\n";
  for (const auto& [path, f] : fw.files) {
    // The tests are chained, so a file is reported once, for its first mismatch.
    if (!sb.exists(path)) {
      d << path << " missing\n";
    } else if (sb.read(path) != f.content) {
      d << path << " content differs\n";
    } else if (sb.mode(path) != f.mode) {
      // Modes print in octal, and the stream is set back to decimal afterwards.
      d << path << " mode " << std::oct << sb.mode(path) << " not " << f.mode << std::dec << "\n";
    }
  }
  for (const auto& [dir, mode] : fw.dirs) {
    if (sb.mode(dir) != mode) d << dir << " mode " << std::oct << sb.mode(dir) << " not " << mode << std::dec << "\n";
  }
  for (const auto& [path, target] : fw.links) {
    char buf[4096];
    // readlink adds no terminating zero, so the string is built from the returned length. A
    // negative result covers both a missing path and one that is not a link.
    const ssize_t n = ::readlink(sb.host(path).c_str(), buf, sizeof buf);
    if (n < 0) {
      d << path << " is no link\n";
    } else if (std::string(buf, static_cast<size_t>(n)) != target) {
      d << path << " links to " << std::string(buf, static_cast<size_t>(n)) << " not " << target << "\n";
    }
  }
  return d.str();
}

}  // namespace lumtest
