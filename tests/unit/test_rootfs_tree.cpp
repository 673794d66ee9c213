// rootfs_tree_archive_size counts the bytes of the simulator's archive of a
// tree without making it (lum_fota_pack's fit check): every case packs the
// same tree with the simulator's pack_tree and wants the same size, or the
// same refusal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "rootfs_archive.h"
#include "rootfs_tree.h"
#include "sandbox.h"

using lumtest::Sandbox;
using lumtest::write_host_file;

namespace {

struct Tree {
  std::string dir;
  void file(const std::string& rel, size_t size, char fill = 'f') const {
    make_parents(rel);
    write_host_file(dir + "/" + rel, std::string(size, fill));
  }
  void mkdir(const std::string& rel, mode_t mode = 0755) const {
    make_parents(rel);
    ASSERT_EQ(::mkdir((dir + "/" + rel).c_str(), mode), 0) << rel;
  }
  void link(const std::string& rel, const std::string& target) const {
    make_parents(rel);
    ASSERT_EQ(::symlink(target.c_str(), (dir + "/" + rel).c_str()), 0) << rel;
  }
  void make_parents(const std::string& rel) const {
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      ::mkdir((dir + "/" + rel.substr(0, slash)).c_str(), 0755);
    }
  }
};

// Packs the tree both ways; the size when both agree that it packs.
void expect_same_size(const std::string& dir, uint64_t* size = nullptr) {
  std::string archive;
  std::string pack_error;
  const bool packed = pack_tree(dir, false, &archive, &pack_error);
  uint64_t counted = 0;
  std::string count_error;
  const bool ok = rootfs_tree_archive_size(dir, &counted, &count_error);
  ASSERT_EQ(ok, packed) << "pack_tree: " << pack_error << "; counted: " << count_error;
  if (!packed) return;
  EXPECT_EQ(counted, archive.size());
  if (size != nullptr) *size = counted;
}

// A path of |length| bytes whose components are |part| bytes long (the last
// one takes the rest, a byte more where a "/" would end the path), so that its
// "/"s fall where a case needs them.
std::string path_of(size_t length, size_t part, char c = 'p') {
  std::string p(std::min(part, length), c);
  while (p.size() < length) {
    if (length - p.size() == 1) {
      p += c;
    } else {
      p += '/';
      p += std::string(std::min(part, length - p.size()), c);
    }
  }
  return p;
}

TEST(RootfsTreeSize, EqualsTheSimulatorsArchiveOfTheTree) {
  const std::string latin1_name = std::string("caf") + '\xe9';  // not UTF-8 either
  const struct {
    const char* name;
    std::function<void(const Tree&)> make;
  } cases[] = {
      {"empty tree", [](const Tree&) {}},
      {"files of 0, 1, 511, 512, 513 bytes and a big one",
       [](const Tree& t) {
         for (size_t n : {0, 1, 511, 512, 513, 1024, 1025}) t.file("bin/f" + std::to_string(n), n);
         t.file("big", (3u << 20) + 7);
       }},
      {"empty and nested empty directories", [](const Tree& t) {
         t.mkdir("a");
         t.mkdir("b/c/d", 0700);
       }},
      {"mount points of the device's own file systems", [](const Tree& t) {
         for (const char* m : {"dev", "proc", "sys", "mnt", "cache"}) t.mkdir(m);
         t.file("etc/fstab", 10);
       }},
      {"names of 99, 100 and 101 bytes: files and directories (a directory's name ends in /)",
       [](const Tree& t) {
         for (size_t n : {98, 99, 100, 101}) {
           t.file(std::string(n, 'f'), 3);
           t.mkdir(std::string(n, 'd'));
         }
       }},
      {"long paths split into prefix and name, and ones that cannot be split",
       [](const Tree& t) {
         // The name after the last "/" of 100 and 101 bytes; the prefix
         // before it of 155 and 156 bytes.
         t.file(path_of(155, 155, 'a') + "/" + std::string(100, 'n'), 1);
         t.file(path_of(155, 155, 'b') + "/" + std::string(101, 'n'), 1);
         t.file(path_of(156, 156, 'c') + "/" + std::string(10, 'n'), 1);
         t.file(path_of(154, 154, 'e') + "/" + std::string(100, 'n'), 1);
         t.mkdir(path_of(155, 155, 'g') + "/" + std::string(99, 'n'));
         t.mkdir(path_of(155, 155, 'h') + "/" + std::string(100, 'n'));
         // A "/" exactly 101 bytes from the end.
         t.file(path_of(30, 30, 'i') + "/" + std::string(100, 'n'), 1);
       }},
      {"deep paths whose pax header takes more than one block",
       [](const Tree& t) {
         // A path of 502 bytes makes a 512-byte "path=" record, one of 503
         // bytes a record of 513; a directory's path has a "/" more.
         for (size_t n : {490, 500, 501, 502, 503, 504, 512, 1000, 1100, 3000}) {
           t.file(path_of(n, 200, static_cast<char>('a' + n % 26)), n % 7);
           t.mkdir(path_of(n, 200, static_cast<char>('A' + n % 26)));
         }
       }},
      {"names that are not ASCII: UTF-8, and bytes that are not UTF-8",
       [latin1_name](const Tree& t) {
         t.file("etc/\xc3\xa9t\xc3\xa9.conf", 5);
         t.file(latin1_name, 600);
         t.mkdir("\xe6\x97\xa5\xe6\x9c\xac");
         t.file(path_of(120, 50) + "/\xc3\xa9", 1);
         // With the 20-byte "hdrcharset=BINARY" record, a path of 482 bytes
         // fills the pax header's block, one of 483 takes another.
         t.file(path_of(481, 200, 'x') + '\xe9', 1);
         t.file(path_of(482, 200, 'y') + '\xe9', 1);
       }},
      {"symbolic links: relative, absolute, dangling, targets of 100 and 101 bytes, a long and a non-ASCII target",
       [latin1_name](const Tree& t) {
         t.link("bin/sh", "busybox");
         t.link("lib/abs", "/usr/lib/libc.so.6");
         t.link("dangling", "nowhere/at/all");
         t.link("t99", std::string(99, 't'));
         t.link("t100", std::string(100, 't'));
         t.link("t101", std::string(101, 't'));
         t.link("tlong", "/" + path_of(3000, 200));
         t.link("tlatin1", latin1_name);
         t.link("\xc3\xa9", "ascii");
         t.link(path_of(260, 100), std::string(200, 'x'));
       }},
      {"hard links: each name keeps a copy of the data", [](const Tree& t) {
         t.file("a/one", 700);
         t.mkdir("b");
         ASSERT_EQ(::link((t.dir + "/a/one").c_str(), (t.dir + "/b/two").c_str()), 0);
       }},
      {"a file in a mount point is refused", [](const Tree& t) { t.file("proc/cpuinfo", 1); }},
      {"a reserved name that is a file is refused", [](const Tree& t) { t.file("sim", 1); }},
      {"a fifo is refused", [](const Tree& t) {
         t.mkdir("run");
         ASSERT_EQ(::mkfifo((t.dir + "/run/pipe").c_str(), 0644), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    const Tree t{sb.root() + "/tree"};
    ASSERT_EQ(::mkdir(t.dir.c_str(), 0755), 0);
    c.make(t);
    expect_same_size(t.dir);
  }
  {
    SCOPED_TRACE("no tree at all");
    Sandbox sb;
    uint64_t size = 0;
    expect_same_size(sb.root() + "/none", &size);
    EXPECT_EQ(size, 1024u);
  }
}

// Every length of a path from 88 to 300 bytes, with "/"s 8 bytes apart (at
// every offset from the end, as the length grows) or 101, 102 and 121 bytes
// apart: the split between the ustar header's prefix and name, and the pax
// record's length, at all their edges.
TEST(RootfsTreeSize, EqualsTheSimulatorsArchiveForEveryPathShape) {
  Sandbox sb;
  const std::string dir = sb.root() + "/tree";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const Tree t{dir};
  int n = 0;
  for (size_t length = 88; length <= 300; length += 1) {
    for (size_t part : {7, 100, 101, 120}) {
      // One path at a time, so that a difference names its path.
      const std::string top = "t" + std::to_string(n++);
      const std::string rel = top + "/" + path_of(length - top.size() - 1, part);
      t.file(rel, length % 3);
      uint64_t one = 0;
      std::string error;
      ASSERT_TRUE(rootfs_tree_archive_size(dir, &one, &error)) << error;
      std::string archive;
      ASSERT_TRUE(pack_tree(dir, false, &archive, &error)) << error;
      ASSERT_EQ(one, archive.size()) << rel;
      std::filesystem::remove_all(dir + "/" + top);
    }
  }
}

}  // namespace
