// The root file system model: the archive that the rootfs partition holds.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "device_root.h"
#include "rootfs_archive.h"
#include "sandbox.h"
#include "sim_test_env.h"

using simtest::scratch_dir;

namespace {

void put(const std::string& path, const std::string& bytes, mode_t mode) {
  lumtest::write_host_file(path, bytes, mode);
  ::chmod(path.c_str(), mode);
}

// A small tree with every kind the model keeps.
void make_tree(const std::string& top, bool reversed) {
  auto dirs = std::vector<std::pair<std::string, mode_t>>{{"/etc", 0755}, {"/etc/init.d", 0750}, {"/bin", 0555}};
  if (reversed) std::reverse(dirs.begin(), dirs.end());
  for (const auto& [d, mode] : dirs) {
    std::string error;
    ASSERT_TRUE(make_dirs(top + d, 0755, &error)) << error;
  }
  put(top + "/etc/version", "1.0\n", 0644);
  put(top + "/etc/empty", "", 0600);
  put(top + "/etc/init.d/S10", "#!/bin/sh\n", 0755);
  put(top + "/bin/busybox", lumtest::pattern_bytes(5000, 3), 0755);
  ASSERT_EQ(::symlink("busybox", (top + "/bin/sh").c_str()), 0);
  for (const auto& [d, mode] : dirs) ::chmod((top + d).c_str(), mode);
}

std::string pack(const std::string& dir, bool device_root = false) {
  std::string archive;
  std::string error;
  EXPECT_TRUE(pack_tree(dir, device_root, &archive, &error)) << error;
  return archive;
}

// One entry of a hand-made archive: a file holding "x", or, with a target, a
// symbolic link to it.
struct archive_item {
  std::string name;
  std::string link_target;
};

// An archive of the given entries in order, made with libarchive directly.
std::string archive_of(const std::vector<archive_item>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* c, const void* b, size_t n) -> la_ssize_t {
        static_cast<std::string*>(c)->append(static_cast<const char*>(b), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const archive_item& item : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.name.c_str());
    if (!item.link_target.empty()) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, item.link_target.c_str());
      archive_write_header(a, e);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, 1);
      archive_write_header(a, e);
      archive_write_data(a, "x", 1);
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// An archive with one file of the given name.
std::string archive_with(const std::string& name) { return archive_of({{name, ""}}); }

TEST(RootfsArchive, EqualTreesPackToEqualBytesWhateverTheirHistory) {
  scratch_dir a;
  scratch_dir b;
  make_tree(a.path(), false);
  make_tree(b.path(), true);
  // Time stamps and creation order differ; nothing the archive keeps does.
  ::truncate((b + "/etc/version").c_str(), 0);
  put(b + "/etc/version", "1.0\n", 0644);
  const std::string packed = pack(a.path());
  EXPECT_TRUE(packed == pack(b.path()));

  ::chmod((b + "/etc/empty").c_str(), 0640);
  EXPECT_FALSE(packed == pack(b.path())) << "a mode is part of the tree";
}

TEST(RootfsArchive, UnpackGivesBackTheTreeWithItsModes) {
  scratch_dir src;
  scratch_dir dst;
  make_tree(src.path(), false);
  const std::string image = rootfs_partition_image(pack(src.path()), 0x100000);
  ASSERT_EQ(image.size(), 0x100000u);
  std::string error;
  ASSERT_TRUE(unpack_tree(image, dst.path(), &error)) << error;
  EXPECT_TRUE(pack(dst.path()) == pack(src.path()));
  EXPECT_EQ(lumtest::read_host_file(dst + "/bin/busybox"), lumtest::pattern_bytes(5000, 3));
  struct stat st;
  ASSERT_EQ(::stat((dst + "/bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  ASSERT_EQ(::stat((dst + "/etc/empty").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  char target[16] = {0};
  EXPECT_EQ(::readlink((dst + "/bin/sh").c_str(), target, sizeof target - 1), 7);
  EXPECT_STREQ(target, "busybox");
}

TEST(RootfsArchive, DeviceRootPacksOnlyTheRootFileSystem) {
  scratch_dir root;
  make_tree(root.path(), false);
  std::string error;
  for (const std::string& reserved : rootfs_reserved_names) {
    ASSERT_TRUE(make_dirs(root + "/" + reserved, 0755, &error));
    put(root + "/" + reserved + "/state", "not part of the tree", 0644);
  }
  scratch_dir only_tree;
  make_tree(only_tree.path(), false);
  EXPECT_TRUE(pack(root.path(), true) == pack(only_tree.path()));

  ASSERT_TRUE(clear_live_tree(root.path(), &error)) << error;
  EXPECT_FALSE(file_exists(root + "/etc"));
  EXPECT_FALSE(file_exists(root + "/bin"));
  for (const std::string& reserved : rootfs_reserved_names) EXPECT_TRUE(file_exists(root + "/" + reserved + "/state"));
}

TEST(RootfsArchive, WhatTheModelCannotKeepIsRefused) {
  struct refused_tree {
    const char* what;
    void (*make)(const std::string& top);
  };
  const refused_tree cases[] = {
      {"fifo", [](const std::string& t) { ::mkfifo((t + "/fifo").c_str(), 0644); }},
      {"reserved name that is more than a mount point",
       [](const std::string& t) {
         ::mkdir((t + "/proc").c_str(), 0555);
         ::mkdir((t + "/proc/self").c_str(), 0555);
       }},
  };
  for (const refused_tree& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir top;
    c.make(top.path());
    std::string archive;
    std::string error;
    EXPECT_FALSE(pack_tree(top.path(), false, &archive, &error));
    EXPECT_FALSE(error.empty());
  }
}

// What every real root tree holds: absolute links, names that are not
// ASCII or not even UTF-8, and empty mount points where the device mounts its
// own file systems.
TEST(RootfsArchive, RealTreesKeepTheirLinksNameBytesAndMountPoints) {
  scratch_dir fw;
  make_tree(fw.path(), false);
  ASSERT_EQ(::symlink("/bin/busybox", (fw + "/bin/ls").c_str()), 0);
  ASSERT_EQ(::symlink("/usr/share/zoneinfo/Europe/Z\xc3\xbcrich", (fw + "/etc/localtime").c_str()), 0);
  const std::string latin1 = "/etc/caf\xe9";          // not UTF-8
  const std::string utf8 = "/etc/\xe6\x97\xa5\xe6\x9c\xac";  // UTF-8, not ASCII
  put(fw + latin1, "latin-1 name", 0644);
  put(fw + utf8, "utf-8 name", 0600);
  const std::vector<std::pair<std::string, mode_t>> mounts = {
      {"/dev", 0755}, {"/proc", 0555}, {"/sys", 0555}, {"/mnt", 0755}, {"/tmp", 01777}, {"/run", 0755}};
  for (const auto& [m, mode] : mounts) {
    ASSERT_EQ(::mkdir((fw + m).c_str(), mode), 0);
    ::chmod((fw + m).c_str(), mode);
  }
  const std::string archive = pack(fw.path());
  // Only the entries whose bytes need it carry the binary-names header.
  size_t binary = 0;
  for (size_t at = archive.find("hdrcharset=BINARY"); at != std::string::npos;
       at = archive.find("hdrcharset=BINARY", at + 1)) {
    ++binary;
  }
  EXPECT_EQ(binary, 3u);

  // Unpacked on a device root: the device's own /dev, /proc, /sys stay as
  // they are, and the tree packs back to the same bytes.
  scratch_dir root;
  std::string error;
  ASSERT_TRUE(make_dirs(root + "/dev/shm", 0755, &error)) << error;
  ASSERT_TRUE(make_dirs(root + "/proc", 0755, &error)) << error;
  ASSERT_TRUE(make_dirs(root + "/sim", 0755, &error)) << error;
  put(root + "/dev/mtd0", "flash", 0644);
  put(root + "/proc/mtd", "dev:    size   erasesize  name\n", 0444);
  ASSERT_TRUE(unpack_tree(rootfs_partition_image(archive, 0x100000), root.path(), &error)) << error;
  EXPECT_EQ(lumtest::read_host_file(root + "/dev/mtd0"), "flash");
  EXPECT_EQ(lumtest::read_host_file(root + "/proc/mtd"), "dev:    size   erasesize  name\n");
  EXPECT_FALSE(file_exists(root + "/sys"));
  EXPECT_EQ(lumtest::read_host_file(root + latin1), "latin-1 name");
  EXPECT_EQ(lumtest::read_host_file(root + utf8), "utf-8 name");
  char target[64] = {0};
  ASSERT_GT(::readlink((root + "/bin/ls").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/bin/busybox");
  struct stat st;
  ASSERT_EQ(::stat((root + "/tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  EXPECT_TRUE(pack(root.path(), true) == archive);

  // A mount point's mode is part of the tree.
  ::chmod((fw + "/proc").c_str(), 0755);
  EXPECT_FALSE(pack(fw.path()) == archive);
}

TEST(RootfsArchive, UnpackNeverFollowsALinkOfTheTree) {
  // A link, then an entry below it: written through the link it would land
  // outside the tree.
  scratch_dir outside;
  const std::string out = archive_of({{"etc", outside.path()}, {"etc/passwd", ""}});
  scratch_dir dst;
  std::string error;
  EXPECT_FALSE(unpack_tree(out, dst.path(), &error));
  EXPECT_NE(error.find("which is not a directory"), std::string::npos) << error;
  EXPECT_FALSE(file_exists(outside + "/passwd"));
}

TEST(RootfsArchive, UnpackRefusesEntriesOutsideTheTree) {
  for (const char* name : {"../escape", "/abs", "etc/../../escape", "cache/lum_fota/x", "sim/bin/reboot"}) {
    SCOPED_TRACE(name);
    scratch_dir dst;
    std::string error;
    EXPECT_FALSE(unpack_tree(archive_with(name), dst.path(), &error));
    EXPECT_NE(error.find("does not name a file of the root file system"), std::string::npos) << error;
  }
  scratch_dir dst;
  std::string error;
  EXPECT_TRUE(unpack_tree(archive_with("etc/ok"), dst.path(), &error)) << error;
}

TEST(RootfsArchive, APartiallyWrittenPartitionHoldsNoReadableTree) {
  scratch_dir src;
  make_tree(src.path(), false);
  const std::string archive = pack(src.path());
  // What a copy cut short leaves: the start of the archive, then erased flash.
  for (size_t keep : {size_t(0), size_t(512), archive.size() / 2}) {
    SCOPED_TRACE(keep);
    std::string image = rootfs_partition_image(archive, 0x40000);
    std::fill(image.begin() + static_cast<long>(keep), image.end(), '\xFF');
    scratch_dir dst;
    std::string error;
    EXPECT_FALSE(unpack_tree(image, dst.path(), &error));
  }
  EXPECT_TRUE(rootfs_partition_image(archive, static_cast<uint32_t>(archive.size() - 1)).empty());
}

}  // namespace
