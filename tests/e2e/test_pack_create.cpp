// lum_fota_pack create: a package built from two firmware directories updates
// a device that runs the old firmware to the new one through the agent itself,
// and what the package format cannot say is refused by name, never left out.
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "firmware.h"
#include "package_writer.h"
#include "payloads.h"
#include "sandbox.h"

using lumtest::Firmware;
using lumtest::read_host_file;
using lumtest::RunResult;
using lumtest::Sandbox;
using lumtest::write_host_file;

namespace {

const std::string kPack = std::string(LUM_FOTA_BIN_DIR) + "/lum_fota_pack";
const char* kPackage = "/cache/lum_fota/delta.package";

RunResult pack(const std::vector<std::string>& args) { return lumtest::run_program(kPack, args); }

std::vector<std::string> entry_names(const std::string& listing) {
  std::vector<std::string> names;
  bool table = false;
  for (const std::string& line : lumtest::split_lines(listing)) {
    if (line.rfind("entry ", 0) == 0) {
      table = true;
    } else if (table && line.empty()) {
      break;  // the manifest follows
    } else if (table && !line.empty() && line[0] != ' ') {
      names.push_back(line.substr(6, line.find(' ', 6) - 6));
    }
  }
  return names;
}

// Line number of the record |word| |name| in a listing, npos when there is none.
size_t record_line(const std::string& listing, const std::string& word, const std::string& name) {
  const std::vector<std::string> lines = lumtest::split_lines(listing);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.rfind("    " + word + " ", 0) == 0 && l.size() > name.size() &&
        l.compare(l.size() - name.size() - 2, std::string::npos, "  " + name) == 0) {
      return i;
    }
  }
  return std::string::npos;
}

// |text| with every OLD/ and NEW/ replaced by the directory it stands for.
std::string with_dirs(const std::string& text, const std::string& old_dir, const std::string& new_dir) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 4, "OLD/") == 0) {
      out += old_dir;
      i += 2;
    } else if (text.compare(i, 4, "NEW/") == 0) {
      out += new_dir;
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The test firmwares, with the cases a real tree brings on top: names with
// blanks and shell characters, a file that was empty, entries that change kind.
void add_awkward_names(Firmware* old_fw, Firmware* new_fw) {
  old_fw->files["/etc/was_empty"] = {"", 0644};
  new_fw->files["/etc/was_empty"] = {"now it has content\n", 0644};
  old_fw->dirs["/opt"] = 0755;
  new_fw->dirs["/opt"] = 0755;
  old_fw->dirs["/opt/plugin"] = 0755;  // a directory that becomes a file
  old_fw->files["/opt/plugin/a.so"] = {"plugin code", 0644};
  new_fw->files["/opt/plugin"] = {"a plain file now", 0600};
  old_fw->files["/opt/state"] = {"a file that becomes a directory", 0644};
  new_fw->dirs["/opt/state"] = 0700;
  new_fw->files["/opt/state/now"] = {"inside", 0644};
  new_fw->dirs["/usr/share"] = 0755;
  new_fw->dirs["/usr/share/my dir"] = 0755;
  new_fw->files["/usr/share/my dir/odd name; $(touch pwned) 'q' \"x\".conf"] = {"odd=1\n", 0644};
  old_fw->files["/etc/old; rm -rf $HOME"] = {"going", 0644};
}

TEST(PackCreate, ThePackageUpdatesADeviceFromTheOldFirmwareToTheNewOne) {
  Sandbox sb;
  Firmware old_fw = lumtest::old_firmware();
  Firmware new_fw = lumtest::new_firmware(old_fw);
  add_awkward_names(&old_fw, &new_fw);
  const std::string release = sb.root() + "/release";
  lumtest::write_firmware_dir(old_fw, release + "/old");
  lumtest::write_firmware_dir(new_fw, release + "/new");
  const std::string package = release + "/delta.package";

  const RunResult c = pack({"create", "--old", release + "/old", "--new", release + "/new", "-o", package});
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  // Quiet on a standard error that is no terminal: no progress bar, only the warning.
  EXPECT_EQ(c.err, "lum_fota_pack create: warning: nvrwo: no update table of the agent applies this entry\n");
  EXPECT_NE(c.out.find("for devices running LUM_V1.0.0"), std::string::npos) << c.out;

  const RunResult l = pack({"list", package});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(entry_names(l.out), (std::vector<std::string>{"rootfs", "cpurpm", "nvrw", "cpuphy", "cpuap", "uboot",
                                                           "recovery-kernel", "nvrwo", "recovery", "manifest"}))
      << l.out;
  // Removals come first: the old directory goes before a file takes its name.
  const size_t gone = record_line(l.out, "delete dir", "/opt/plugin");
  const size_t added = record_line(l.out, "add", "/opt/plugin");
  ASSERT_NE(gone, std::string::npos) << l.out;
  ASSERT_NE(added, std::string::npos) << l.out;
  EXPECT_LT(gone, added);

  lumtest::install_firmware(sb, old_fw);
  sb.write(kPackage, read_host_file(package));
  const RunResult v = lumtest::run_agent(sb, {"verify"});
  ASSERT_EQ(v.status, 0) << v.out << v.err;
  const RunResult s = lumtest::run_agent_to_end(sb, "update_system");
  EXPECT_EQ(s.status, 0) << s.out << s.err;
  EXPECT_NE(s.out.find("system update success!"), std::string::npos) << s.out;
  const RunResult r = lumtest::run_agent(sb, {"update_recoveryfs"});
  EXPECT_EQ(r.status, 4) << r.out << r.err;

  // Every image, the boot loader partition and the tree with its modes are
  // the new firmware's, but for "nvrwo", which no table of the agent applies.
  EXPECT_EQ(lumtest::differences(sb, new_fw), "/mnt/imagefs/nvrwoall.bin differs\n");
  EXPECT_TRUE(sb.read("/recovery/bin/lum_fota_reco") == new_fw.agent);
  for (const auto& [name, f] : old_fw.files) {
    if (new_fw.files.count(name) == 0 && new_fw.dirs.count(name) == 0) {
      EXPECT_FALSE(sb.exists(name)) << name;
    }
  }
  for (const auto& [name, mode] : old_fw.dirs) {
    if (new_fw.dirs.count(name) == 0 && new_fw.files.count(name) == 0) {
      EXPECT_FALSE(sb.exists(name)) << name;
    }
  }
}

TEST(PackCreate, OnlyTheNamedEntriesAndOnlyWhatChanged) {
  Sandbox sb;
  Firmware old_fw = lumtest::old_firmware();
  Firmware new_fw = lumtest::new_firmware(old_fw);
  new_fw.images["/mnt/imagefs/evb_cpuphy.bin"] = old_fw.images.at("/mnt/imagefs/evb_cpuphy.bin");
  const std::string release = sb.root() + "/release";
  lumtest::write_firmware_dir(old_fw, release + "/old");
  lumtest::write_firmware_dir(new_fw, release + "/new");
  const std::string package = release + "/delta.package";
  const RunResult c = pack({"create", "--old", release + "/old", "--new", release + "/new", "-o", package, "--only",
                            "cpuphy,cpuap,uboot"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.out.find("cpuphy           unchanged, no entry\n"), std::string::npos) << c.out;
  const RunResult l = pack({"list", package});
  EXPECT_EQ(entry_names(l.out), (std::vector<std::string>{"cpuap", "uboot", "manifest"})) << l.out;

  // The package applies where the old firmware runs, with the agent's engine.
  lumtest::install_firmware(sb, old_fw);
  sb.write(kPackage, read_host_file(package));
  ASSERT_EQ(lumtest::run_agent(sb, {"verify"}).status, 0);
  const RunResult s = lumtest::run_agent_to_end(sb, "update_system");
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_TRUE(sb.read("/mnt/imagefs/ap_cpuap.bin") == new_fw.images.at("/mnt/imagefs/ap_cpuap.bin"));
  EXPECT_TRUE(sb.read(sb.mtd_device("uboot")).substr(0, new_fw.uboot.size()) == new_fw.uboot);
}

// A firmware directory made by hand: a manifest and whatever files a case needs.
struct MiniFirmware {
  std::string dir;
  explicit MiniFirmware(const std::string& d, const std::string& version = "LUM_V1") : dir(d) {
    ::mkdir(dir.c_str(), 0755);
    ::mkdir((dir + "/rootfs").c_str(), 0755);
    ::mkdir((dir + "/imagefs").c_str(), 0755);
    write_host_file(dir + "/manifest", "version=" + version + "\nuboot_partition_size=0x40000\n");
  }
  std::string path(const std::string& rel) const { return dir + "/" + rel; }
  void file(const std::string& rel, const std::string& bytes, mode_t mode = 0644) const {
    write_host_file(path(rel), bytes, mode);
  }
  void mkdir(const std::string& rel) const { ::mkdir(path(rel).c_str(), 0755); }
};

TEST(PackCreate, RefusesWhatThePackageCannotSayAndNamesIt) {
  const std::string name128 = "/" + std::string(100, 'd') + "/" + std::string(26, 'f');
  const std::string dir202 = "/" + std::string(100, 'd') + "/" + std::string(100, 'e');
  const std::string name263 = dir202 + "/" + std::string(60, 'g');
  const struct {
    const char* name;
    void (*prepare)(const MiniFirmware& old_fw, const MiniFirmware& new_fw);
    std::vector<std::string> messages;  // each on standard error; none: create succeeds
  } cases[] = {
      {"symbolic link whose target does not fit beside its name",
       [](const MiniFirmware&, const MiniFirmware& n) {
         ::symlink(std::string(251, 't').c_str(), n.path("rootfs/lnk").c_str());
       },
       {"rootfs: symbolic link /lnk: its target of 251 bytes is longer than the 250 that fit beside its name in the "
        "record\n"}},
      {"FIFO", [](const MiniFirmware&, const MiniFirmware& n) { ::mkfifo(n.path("rootfs/pipe").c_str(), 0644); },
       {"rootfs: FIFO /pipe cannot be expressed by the records\n"}},
      {"new hard link",
       [](const MiniFirmware&, const MiniFirmware& n) {
         n.file("rootfs/a", "same file");
         ::link(n.path("rootfs/a").c_str(), n.path("rootfs/b").c_str());
       },
       {"rootfs: hard links cannot be expressed by the records (one file under the names /a, /b)\n"}},
      {"hard-linked file that changes",
       [](const MiniFirmware& o, const MiniFirmware& n) {
         o.file("rootfs/a", "old bytes");
         ::link(o.path("rootfs/a").c_str(), o.path("rootfs/b").c_str());
         n.file("rootfs/a", "new bytes");
         ::link(n.path("rootfs/a").c_str(), n.path("rootfs/b").c_str());
       },
       {"rootfs: hard links cannot be expressed by the records (one file under the names /a, /b, whose bytes or "
        "mode change)\n"}},
      {"name of 128 bytes",
       [](const MiniFirmware&, const MiniFirmware& n) {
         n.mkdir("rootfs/" + std::string(100, 'd'));
         n.file("rootfs/" + std::string(100, 'd') + "/" + std::string(26, 'f'), "x");
       },
       {"rootfs: name of 128 bytes, longer than the 127 the agent accepts: " + name128 + "\n"}},
      {"name that does not fit the 256-byte field",
       [](const MiniFirmware&, const MiniFirmware& n) {
         const std::string dir = "rootfs/" + std::string(100, 'd') + "/" + std::string(100, 'e');
         n.mkdir("rootfs/" + std::string(100, 'd'));
         n.mkdir(dir);
         n.file(dir + "/" + std::string(60, 'g'), "x");
       },
       {"rootfs: name of 202 bytes, longer than the 127 the agent accepts: " + dir202 + "\n",
        "rootfs: name of 263 bytes, longer than the 127 the agent accepts: " + name263 + "\n"}},
      {"several at once, each reported",
       [](const MiniFirmware&, const MiniFirmware& n) {
         ::mkfifo(n.path("rootfs/p1").c_str(), 0644);
         ::mkfifo(n.path("rootfs/p2").c_str(), 0644);
       },
       {"rootfs: FIFO /p1 cannot be expressed by the records\n",
        "rootfs: FIFO /p2 cannot be expressed by the records\n"}},
      {"symbolic link whose target just fits",
       [](const MiniFirmware&, const MiniFirmware& n) {
         ::symlink(std::string(250, 't').c_str(), n.path("rootfs/lnk").c_str());
       },
       {}},
      {"name of 127 bytes", [](const MiniFirmware&, const MiniFirmware& n) {
         n.mkdir("rootfs/" + std::string(100, 'd'));
         n.file("rootfs/" + std::string(100, 'd') + "/" + std::string(25, 'f'), "x");
       }, {}},
      // Headers of the two files, the marker padded to 512 and the end: the
      // tree takes exactly the old firmware's rootfs partition.
      {"tree that just fits the rootfs partition",
       [](const MiniFirmware& o, const MiniFirmware& n) {
         o.file("manifest", "version=LUM_V1\nrootfs_partition_size=0x20000\n");
         n.file("rootfs/big", std::string(0x20000 - 2560, 'b'));
       },
       {}},
      {"links that stay as they are, and one that goes",
       [](const MiniFirmware& o, const MiniFirmware& n) {
         for (const MiniFirmware* f : {&o, &n}) {
           ::symlink("busybox", f->path("rootfs/sh").c_str());
           f->file("rootfs/a", "shared");
           ::link(f->path("rootfs/a").c_str(), f->path("rootfs/b").c_str());
         }
         ::symlink("gone", o.path("rootfs/old-link").c_str());
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    const MiniFirmware old_fw(sb.root() + "/old");
    const MiniFirmware new_fw(sb.root() + "/new", "LUM_V2");
    new_fw.file("rootfs/marker", "something changes in every case");
    c.prepare(old_fw, new_fw);
    const std::string package = sb.root() + "/out.package";
    const RunResult r = pack({"create", "--old", old_fw.dir, "--new", new_fw.dir, "-o", package});
    if (c.messages.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_EQ(r.status, 1);
    std::string expected;
    for (const std::string& m : c.messages) expected += "lum_fota_pack create: " + m;
    EXPECT_EQ(r.err, expected + "lum_fota_pack create: no package written\n");
    EXPECT_EQ(::access(package.c_str(), F_OK), -1) << "a package was written";
  }
}

TEST(PackCreate, DeviceFilesAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device file needs root";
  Sandbox sb;
  const MiniFirmware old_fw(sb.root() + "/old");
  const MiniFirmware new_fw(sb.root() + "/new");
  ASSERT_EQ(::mknod(new_fw.path("rootfs/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  const RunResult r = pack({"create", "--old", old_fw.dir, "--new", new_fw.dir, "-o", sb.root() + "/p"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("rootfs: character device /null cannot be expressed by the records\n"), std::string::npos)
      << r.err;
}

TEST(PackCreate, InputsThatAreMissingOrUnfit) {
  const struct {
    const char* name;
    void (*prepare)(const MiniFirmware& old_fw, const MiniFirmware& new_fw);
    std::vector<std::string> extra_args;
    std::string message;
  } cases[] = {
      {"no old firmware", [](const MiniFirmware& o, const MiniFirmware&) { ::unlink(o.path("manifest").c_str()); },
       {}, "OLD/manifest: No such file or directory"},
      {"manifest without a version",
       [](const MiniFirmware&, const MiniFirmware& n) { write_host_file(n.path("manifest"), "# nothing\n"); }, {},
       "NEW/manifest: no version"},
      {"image without an old one to patch",
       [](const MiniFirmware&, const MiniFirmware& n) { n.file("imagefs/ap_cpuap.bin", "new"); }, {},
       "cpuap: the old firmware has no OLD/imagefs/ap_cpuap.bin to patch against"},
      {"empty old image",
       [](const MiniFirmware& o, const MiniFirmware& n) {
         o.file("imagefs/ap_cpuap.bin", "");
         n.file("imagefs/ap_cpuap.bin", "new");
       },
       {}, "cpuap: OLD/imagefs/ap_cpuap.bin is empty, and the agent cannot patch an empty image"},
      {"boot loader larger than its partition",
       [](const MiniFirmware& o, const MiniFirmware& n) {
         o.file("uboot.bin", "old loader");
         n.file("uboot.bin", std::string(0x40001, 'u'));
       },
       {}, "uboot: NEW/uboot.bin has 262145 bytes, more than the partition's 262144"},
      {"empty boot loader",
       [](const MiniFirmware& o, const MiniFirmware& n) {
         o.file("uboot.bin", "old loader");
         n.file("uboot.bin", "");
       },
       {}, "uboot: NEW/uboot.bin is empty; the boot loader would be erased"},
      {"boot loader larger than the partition given on the command line",
       [](const MiniFirmware& o, const MiniFirmware& n) {
         o.file("uboot.bin", "old loader");
         n.file("uboot.bin", std::string(0x30000, 'u'));
       },
       {"--uboot-partition-size", "0x20000"}, "uboot: NEW/uboot.bin has 196608 bytes, more than the partition's 131072"},
      {"an entry that the new firmware lacks, asked for by name", [](const MiniFirmware&, const MiniFirmware&) {},
       {"--only", "nvrw"}, "nvrw: the new firmware has no NEW/imagefs/nvrwall.bin"},
      {"an entry that does not exist", [](const MiniFirmware&, const MiniFirmware&) {}, {"--only", "kernel"},
       "--only: no entry named kernel (the entries are rootfs, cpurpm, nvrw, cpuphy, cpuap, uboot, recovery-kernel, "
       "nvrwo, recovery)"},
      {"no old tree to compare with", [](const MiniFirmware& o, const MiniFirmware&) { ::rmdir(o.path("rootfs").c_str()); },
       {}, "rootfs: the old firmware has no OLD/rootfs to compare with"},
      // The devices that run the old firmware have its rootfs partition: a
      // tree that cannot fit there could neither be held nor kept whole by
      // the mirror. As the device stores it: a 512-byte header for each of
      // the two files, the marker padded to 512, and the 1024-byte end.
      {"new tree larger than the rootfs partition of the old firmware",
       [](const MiniFirmware& o, const MiniFirmware& n) {
         o.file("manifest", "version=LUM_V1\nrootfs_partition_size=0x20000\n");
         n.file("rootfs/big", std::string(0x20000 - 2048, 'b'));
       },
       {}, "rootfs: NEW/rootfs takes 131584 bytes as a tree, more than the rootfs partition's 131072 "
           "(rootfs_partition_size of OLD/manifest)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    const MiniFirmware old_fw(sb.root() + "/old");
    const MiniFirmware new_fw(sb.root() + "/new");
    new_fw.file("rootfs/marker", "x");
    c.prepare(old_fw, new_fw);
    std::vector<std::string> args = {"create", "--old", old_fw.dir, "--new", new_fw.dir, "-o", sb.root() + "/p"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    const RunResult r = pack(args);
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string message = with_dirs(c.message, old_fw.dir, new_fw.dir);
    EXPECT_NE(r.err.find("lum_fota_pack create: " + message + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(::access((sb.root() + "/p").c_str(), F_OK), -1);
  }
}

// The fit check's edge: a tree whose archive fills the old firmware's rootfs
// partition to its last byte is packaged; one byte more in a file makes the
// archive a block longer, and it is refused. The archive: a 512-byte header
// for each of the two files, the marker padded to 512, the big file in whole
// blocks, and the 1024-byte end.
TEST(PackCreate, ANewTreeMayFillTheOldRootfsPartitionToTheLastByte) {
  for (const size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    Sandbox sb;
    const MiniFirmware old_fw(sb.root() + "/old");
    const MiniFirmware new_fw(sb.root() + "/new");
    old_fw.file("manifest", "version=LUM_V1\nrootfs_partition_size=0x20000\n");
    new_fw.file("rootfs/marker", "x");
    new_fw.file("rootfs/big", std::string(0x20000 - 2560 + extra, 'b'));
    const RunResult r = pack({"create", "--old", old_fw.dir, "--new", new_fw.dir, "-o", sb.root() + "/p"});
    if (extra == 0) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(::access((sb.root() + "/p").c_str(), F_OK), 0);
    } else {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(r.err.find("rootfs: " + new_fw.dir + "/rootfs takes 131584 bytes as a tree, more than the rootfs "
                           "partition's 131072"),
                std::string::npos)
          << r.err;
    }
  }
}

// The gzip images come from a stronger encoder than zlib's best, and still
// inflate with zlib, as the agent decodes them, to the image itself.
TEST(PackCreate, GzipImagesAreSmallerThanZlibsBestAndInflateToTheImage) {
  Sandbox sb;
  const MiniFirmware old_fw(sb.root() + "/old");
  const MiniFirmware new_fw(sb.root() + "/new");
  std::string image;
  for (int i = 0; image.size() < 300000; ++i) {
    image += "Zone Europe/Zone" + std::to_string(i % 97) + " " + std::to_string(i * 7919 % 1000) + ":00 EU CE%sT " +
             std::to_string(1970 + i % 60) + "\n";
  }
  new_fw.file("imagefs/evb_cpurpm.img", image);
  const std::string package = sb.root() + "/p";
  ASSERT_EQ(pack({"create", "--old", old_fw.dir, "--new", new_fw.dir, "-o", package, "--only", "cpurpm"}).status, 0);
  ASSERT_EQ(pack({"extract", package, "cpurpm", sb.root() + "/cpurpm.gz"}).status, 0);
  const std::string member = read_host_file(sb.root() + "/cpurpm.gz");
  EXPECT_LT(member.size(), lumtest::gzip_bytes(image).size());
  z_stream z;
  std::memset(&z, 0, sizeof z);
  ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string back(image.size() + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  z.avail_in = static_cast<uInt>(member.size());
  z.next_out = reinterpret_cast<Bytef*>(&back[0]);
  z.avail_out = static_cast<uInt>(back.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  back.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_TRUE(back == image);
}

TEST(PackCreate, TheOutputAppearsOnlyWhenComplete) {
  Sandbox sb;
  const MiniFirmware old_fw(sb.root() + "/old");
  const MiniFirmware new_fw(sb.root() + "/new");
  new_fw.file("rootfs/marker", "x");
  const std::string out_dir = sb.root() + "/out";
  ::mkdir(out_dir.c_str(), 0755);
  write_host_file(out_dir + "/delta.package", "the previous package");
  // A failure leaves the previous package and no temporary file.
  new_fw.file("uboot.bin", "loader without an old one");
  RunResult r = pack({"create", "--old", old_fw.dir, "--new", new_fw.dir, "-o", out_dir + "/delta.package"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_host_file(out_dir + "/delta.package"), "the previous package");
  ::unlink(new_fw.path("uboot.bin").c_str());
  r = pack({"create", "--old", old_fw.dir, "--new", new_fw.dir, "-o", out_dir + "/delta.package"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_host_file(out_dir + "/delta.package").substr(0, 4), "\x88\x55\xAA\x55");
  const RunResult ls = lumtest::run_program("/bin/ls", {"-A", out_dir});
  EXPECT_EQ(ls.out, "delta.package\n");
  // A directory that does not exist: one line, no package.
  r = pack({"create", "--old", old_fw.dir, "--new", new_fw.dir, "-o", sb.root() + "/missing/delta.package"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "lum_fota_pack create: " + sb.root() + "/missing: No such file or directory\n");
}

// The device tree below the sandbox root, one line per entry: kind, mode and
// content (its length and hash) or link target. The simulated device's own directories are left out.
std::map<std::string, std::string> tree_snapshot(const Sandbox& sb) {
  std::map<std::string, std::string> out;
  const std::set<std::string> skip = {"/cache", "/dev", "/sim", "/proc", "/sys", "/mnt", "/recovery", "/etc_ro"};
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    DIR* d = ::opendir(sb.host(dir).c_str());
    ASSERT_NE(d, nullptr) << dir;
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      const std::string path = (dir == "/" ? "/" : dir + "/") + n;
      if (skip.count(path) != 0) continue;
      struct stat st;
      ASSERT_EQ(::lstat(sb.host(path).c_str(), &st), 0) << path;
      char mode[8];
      std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
      if (S_ISLNK(st.st_mode)) {
        char buf[4096];
        const ssize_t len = ::readlink(sb.host(path).c_str(), buf, sizeof buf);
        out[path] = "link " + std::string(buf, static_cast<size_t>(len > 0 ? len : 0));
      } else if (S_ISDIR(st.st_mode)) {
        out[path] = std::string("dir ") + mode;
        walk(path);
      } else {
        const std::string bytes = sb.read(path);
        out[path] = std::string("file ") + mode + " " + std::to_string(bytes.size()) + " bytes, hash " +
                    std::to_string(std::hash<std::string>()(bytes));
      }
    }
    ::closedir(d);
  };
  walk("/");
  return out;
}

// The records of a rootfs payload: offset of each header in the payload.
std::vector<size_t> record_offsets(const std::string& payload) {
  std::vector<size_t> at;
  for (size_t p = 0; p + 288 <= payload.size();) {
    at.push_back(p);
    uint32_t op = 0;
    uint32_t len = 0;
    std::memcpy(&op, payload.data() + p + 268, 4);
    std::memcpy(&len, payload.data() + p + 256, 4);
    p += 288 + (op == 0 || op == 1 ? len : 0);
  }
  return at;
}

// Every link change a release brings: links added (relative and absolute, in
// a new directory), retargeted, removed, a file that becomes a link, a link
// that becomes a file and one that becomes a directory.
void add_link_changes(Firmware* old_fw, Firmware* new_fw) {
  for (Firmware* fw : {old_fw, new_fw}) {
    fw->dirs["/bin"] = 0755;
    fw->dirs["/etc/ssl"] = 0755;
    fw->dirs["/etc/ssl/certs"] = 0755;
    fw->files["/etc/ssl/certs/DigiCert.pem"] = {"certificate\n", 0644};
    fw->links["/bin/ls"] = "busybox";  // stays
  }
  old_fw->links["/bin/sh"] = "busybox.old";
  new_fw->links["/bin/sh"] = "busybox";
  new_fw->dirs["/sbin"] = 0755;
  new_fw->links["/sbin/ifconfig"] = "/bin/busybox";
  new_fw->links["/etc/ssl/certs/3513523f.0"] = "DigiCert.pem";
  old_fw->links["/etc/ssl/certs/0ld0ld00.0"] = "Gone.pem";
  old_fw->files["/etc/localtime"] = {"UTC file\n", 0644};
  new_fw->links["/etc/localtime"] = "/usr/share/zoneinfo/UTC";
  old_fw->links["/usr/lib/libx.so"] = "libx.so.1";
  new_fw->files["/usr/lib/libx.so"] = {"linker script\n", 0644};
  old_fw->links["/opt"] = "/usr/lib";
  new_fw->dirs["/opt"] = 0755;
  new_fw->files["/opt/tool"] = {"tool\n", 0755};
}

TEST(PackCreate, LinkChangesReachTheDeviceAndAnAgentThatSkipsThemAppliesTheRest) {
  Sandbox release;
  Firmware old_fw = lumtest::old_firmware();
  Firmware new_fw = lumtest::new_firmware(old_fw);
  add_link_changes(&old_fw, &new_fw);
  lumtest::write_firmware_dir(old_fw, release.root() + "/old");
  lumtest::write_firmware_dir(new_fw, release.root() + "/new");
  const std::string package = release.root() + "/delta.package";
  const RunResult c = pack({"create", "--old", release.root() + "/old", "--new", release.root() + "/new", "-o",
                            package, "--only", "rootfs"});
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  const RunResult l = pack({"list", package});
  ASSERT_EQ(l.status, 0) << l.err;
  for (const char* name : {"/bin/sh -> busybox", "/sbin/ifconfig -> /bin/busybox",
                           "/etc/ssl/certs/3513523f.0 -> DigiCert.pem", "/etc/localtime -> /usr/share/zoneinfo/UTC"}) {
    EXPECT_NE(record_line(l.out, "link", name), std::string::npos) << name << "\n" << l.out;
  }
  EXPECT_EQ(record_line(l.out, "link", "/bin/ls -> busybox"), std::string::npos) << l.out;
  // A file that becomes a link goes first; a link that becomes something else too.
  EXPECT_LT(record_line(l.out, "delete", "/etc/localtime"),
            record_line(l.out, "link", "/etc/localtime -> /usr/share/zoneinfo/UTC"));
  EXPECT_LT(record_line(l.out, "delete", "/usr/lib/libx.so"), record_line(l.out, "add", "/usr/lib/libx.so"));
  EXPECT_LT(record_line(l.out, "delete", "/opt"), record_line(l.out, "add dir", "/opt"));
  EXPECT_NE(record_line(l.out, "delete", "/etc/ssl/certs/0ld0ld00.0"), std::string::npos) << l.out;

  // The rootfs payload as created, and the same with every link record masked
  // to a code that an agent knowing only codes 0 to 5 does not know either.
  const std::string payload_file = release.root() + "/rootfs.payload";
  ASSERT_EQ(pack({"extract", package, "rootfs", payload_file}).status, 0);
  const std::string payload = read_host_file(payload_file);
  std::string masked = payload;
  std::set<std::string> link_names;
  const std::vector<size_t> records = record_offsets(payload);
  for (size_t at : records) {
    uint32_t op = 0;
    std::memcpy(&op, payload.data() + at + 268, 4);
    if (op != 6) continue;
    link_names.insert(payload.c_str() + at);
    const uint32_t unknown = 0x4B4E494Cu;
    std::memcpy(&masked[at + 268], &unknown, 4);
  }
  EXPECT_EQ(link_names.size(), 4u);

  std::map<std::string, std::string> applied[2];
  for (int m = 0; m < 2; ++m) {
    SCOPED_TRACE(m == 0 ? "as created" : "links masked");
    Sandbox sb;
    lumtest::install_firmware(sb, old_fw);
    lumtest::PackageBuilder pb;
    pb.set_version(old_fw.version);
    pb.add_entry("rootfs", m == 0 ? payload : masked, 0, static_cast<uint32_t>(records.size()));
    sb.write(kPackage, pb.bytes());
    ASSERT_EQ(lumtest::run_agent(sb, {"verify"}).status, 0);
    const RunResult s = lumtest::run_agent_to_end(sb, "update_system");
    EXPECT_EQ(s.status, 0) << s.out << s.err;
    EXPECT_NE(s.out.find("system update success!"), std::string::npos) << s.out;
    applied[m] = tree_snapshot(sb);
  }
  // As created, the tree is the new firmware's, links included.
  Sandbox expected;
  lumtest::install_tree(expected, new_fw);
  EXPECT_EQ(applied[0], tree_snapshot(expected));
  // Masked, everything but the link records is applied as before: a new link
  // is not there (the file it replaces was still deleted), a retargeted one
  // keeps its old target.
  std::map<std::string, std::string> want = applied[0];
  for (const std::string& name : link_names) {
    const auto old_link = old_fw.links.find(name);
    if (old_link != old_fw.links.end()) {
      want[name] = "link " + old_link->second;
    } else {
      want.erase(name);
    }
  }
  EXPECT_EQ(applied[1], want);
}

}  // namespace
