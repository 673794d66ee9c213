// Package container: entry lookup in the full layout, and the compact-layout
// tools get_infile_info, package_split_file and package_split_all.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "kiv_file_package.h"
#include "kiv_log_message.h"
#include "package_writer.h"
#include "sandbox.h"

using lumtest::CompactPackageBuilder;
using lumtest::PackageBuilder;

namespace {

// Packages in the full layout go to this path and those in the compact layout to the next, so the
// two formats do not mix within a test.
const char* kPackage = "/cache/lum_fota/delta.package";
const char* kCompact = "/work/compact.package";

class PackageTest : public lumtest::SandboxTest {
 protected:
  // The lookup and split functions report through the global log handle, so it is opened before
  // any test body runs. A fatal failure here makes GoogleTest skip the body.
  void SetUp() override {
    sb.mkdirs("/cache/lum_fota");
    sb.mkdirs("/out");
    ASSERT_EQ(kiv_open_message_file(&g_log_handle, "/cache/lum_fota/log_kiv", 0), 0);
  }
  std::string log() const { return sb.read("/cache/lum_fota/log_kiv"); }
  // Searches the log from the start of the test, so a line written by an earlier call or loop
  // round also counts as found.
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

  // Every file and directory under the sandbox root, as device paths.
  std::set<std::string> tree(const std::string& dir = "") const {
    // Paths are collected relative to the sandbox root, so the default empty dir yields names such
    // as "/cache". A directory that cannot be opened gives an empty set, not a failure.
    std::set<std::string> out;
    DIR* d = opendir((sb.root() + dir).c_str());
    if (d == nullptr) return out;
    for (dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
      const std::string name = e->d_name;
      // Following these two entries would make the recursion endless.
      if (name == "." || name == "..") continue;
      const std::string path = dir + "/" + name;
      out.insert(path);
      struct stat st;
      // lstat does not follow links, so a symbolic link to a directory is listed but not entered,
      // which rules out loops and walks outside the root.
      if (lstat((sb.root() + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        const std::set<std::string> sub = tree(path);
        out.insert(sub.begin(), sub.end());
      }
    }
    closedir(d);
    return out;
  }
};

file_info filled_record() {
  file_info rec;
  // The fill covers padding as well, so a later memcmp notices a write to any byte of the record.
  std::memset(&rec, 0xAB, sizeof rec);
  return rec;
}

// Used after lookups that find nothing or fail: the caller's record must then keep exactly what it
// held before.
bool untouched(const file_info& rec) {
  const file_info ref = filled_record();
  return std::memcmp(&rec, &ref, sizeof rec) == 0;
}

// ---- full layout: lookup ----------------------------------------------------

TEST_F(PackageTest, LookupGivesTheFirstEntryOfExactlyThatName) {
  PackageBuilder pb;
  pb.set_version("V1");
  pb.add_entry("rootfs-mirror", "mirror", 1, 2);
  pb.add_entry("cpuap", "first cpuap", 4096, 0);
  pb.add_entry("rootfs", "records", 0, 3);
  pb.add_entry("cpuap", "second cpuap", 8192, 0);
  pb.add_entry("ROOTFS", "capitals", 0, 0);
  // Moves the payload of the first "rootfs" entry well behind the table, which ends at 68 + 272 *
  // 5 = 1428. Its offset can then come only from the entry's own field, not from adding up sizes.
  pb.entry(2).place_at = 5000;  // payloads may lie apart and out of order

  const struct {
    const char* wanted;
    int index;  // 1-based, 0 for none
  } cases[] = {
      {"rootfs-mirror", 1},  // the first entry is 1, never 0
      {"cpuap", 2},          // duplicates: the first one
      {"rootfs", 3},         // neither "rootfs-mirror" nor "ROOTFS"
      {"ROOTFS", 5},
      {"rootf", 0},
      {"rootfs-mirror2", 0},
      {"uboot", 0},
      {"", 0},
  };
  // Magic and checksum are not the lookup's business.
  for (const bool broken_header : {false, true}) {
    // Changes go to a copy, so pb keeps its intact header for the other round and for the payload
    // offsets checked later.
    PackageBuilder variant = pb;
    if (broken_header) variant.set_magic(0x12345678).set_crc(1);
    const std::string bytes = variant.bytes();
    sb.write(kPackage, bytes);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.wanted) + (broken_header ? " (broken header)" : ""));
      file_info rec = filled_record();
      EXPECT_EQ(lum_get_partfile_info(kPackage, c.wanted, &rec), c.index);
      if (c.index > 0) {
        // The table starts after a 68-byte header and its entries are 272 bytes wide. For "rootfs"
        // at index 3 the comparison starts at 68 + 272 * 2 = 612, and the record must equal the
        // stored entry byte for byte.
        EXPECT_EQ(std::memcmp(&rec, bytes.data() + 68 + 272 * (c.index - 1), sizeof rec), 0);
      } else {
        EXPECT_TRUE(untouched(rec));
      }
    }
    EXPECT_EQ(sb.read(kPackage), bytes) << "the lookup never writes";
  }

  file_info rec;
  // The loop ended with the broken-header variant on disk, so these lookups read that package.
  ASSERT_EQ(lum_get_partfile_info(kPackage, "rootfs", &rec), 3);
  EXPECT_STREQ(rec.name, "rootfs");
  EXPECT_EQ(rec.offset, 5000u);
  EXPECT_EQ(rec.size, 7u);
  EXPECT_EQ(rec.filecount, 3u);
  ASSERT_EQ(lum_get_partfile_info(kPackage, "cpuap", &rec), 2);
  EXPECT_EQ(rec.imagesize, 4096u);
  EXPECT_EQ(rec.offset, pb.payload_offset(1));
  // Entries passed on the way to the match are logged too: "rootfs-mirror" shows up although the
  // last searches were for other names.
  EXPECT_TRUE(logged("lum_get_partfile_info : file_info.name=rootfs-mirror,file_info.size=6,file_info.offset=" +
                     std::to_string(pb.payload_offset(0)) + "\n"));
  EXPECT_TRUE(logged("lum_get_partfile_info : lum_get_partfile_info end\n"));
}

// The count in the header decides how far the lookup goes, not the file length. One entry is
// present here, but a count of zero or below makes the result 0, "not found", and not -1.
TEST_F(PackageTest, LookupInAnEmptyOrNegativeTableFindsNothing) {
  for (const int32_t total : {0, -1, INT_MIN}) {
    SCOPED_TRACE(total);
    PackageBuilder pb;
    pb.add_entry("rootfs", "x");
    pb.set_filetotal(total);
    sb.write(kPackage, pb.bytes());
    file_info rec = filled_record();
    EXPECT_EQ(lum_get_partfile_info(kPackage, "rootfs", &rec), 0);
    EXPECT_TRUE(untouched(rec));
  }
  EXPECT_EQ(log().find("file_info.name="), std::string::npos) << "no entry was read";
}

TEST_F(PackageTest, LookupFailsOnWhatCannotBeReadAndLeavesTheRecord) {
  PackageBuilder pb;
  pb.add_entry("cpuap", "aaaa");
  pb.add_entry("rootfs", "bbbb");
  pb.add_entry("uboot", "cccc");
  const std::string whole = pb.bytes();
  // The end of the second entry, at 68 + 272 * 2 = 612. A file of 611 bytes cuts the "rootfs"
  // entry short and the lookup fails. With 612 bytes it returns 2, because it stops at the match
  // and does not need the third entry the header promises.
  const size_t entry1_end = 68 + 272 * 2;

  const struct {
    const char* what;
    std::string bytes;  // empty: no package at all
    // With INT_MAX as the count the lookup runs out of file before it runs out of entries, so a
    // name that is not there gives -1 instead of 0.
    int32_t filetotal;  // written over the header's count
    const char* wanted;
    int result;
    const char* message;
  } cases[] = {
      {"no package", "", 3, "cpuap", -1, "lum_get_partfile_info : open file error:No such file or directory\n"},
      {"67 header bytes", whole.substr(0, 67), 3, "cpuap", -1, "lum_get_partfile_info : read file block:"},
      {"cut inside the entry before the match", whole.substr(0, entry1_end - 1), 3, "rootfs", -1,
       "lum_get_partfile_info : read file:"},
      {"cut right after the match", whole.substr(0, entry1_end), 3, "rootfs", 2, "lum_get_partfile_info end\n"},
      {"huge count, no match in the file", whole, INT_MAX, "recovery", -1, "lum_get_partfile_info : read file:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)::unlink(sb.host(kPackage).c_str());
    if (!c.bytes.empty()) {
      std::string bytes = c.bytes;
      // The count is a little-endian 32-bit field at byte 4 of the header. The length check keeps
      // the replacement inside the string.
      if (bytes.size() >= 8) bytes.replace(4, 4, lumtest::le32(static_cast<uint32_t>(c.filetotal)));
      sb.write(kPackage, bytes);
    }
    file_info rec = filled_record();
    EXPECT_EQ(lum_get_partfile_info(kPackage, c.wanted, &rec), c.result);
    // A failure must leave the record alone and end with the general error line, in addition to
    // the specific message checked below.
    if (c.result < 0) {
      EXPECT_TRUE(untouched(rec));
      EXPECT_TRUE(logged("lum_get_partfile_info : lum_get_partfile_info error\n"));
    }
    EXPECT_TRUE(logged(c.message)) << log();
  }
}

TEST_F(PackageTest, LookupNeedsAPackageItCanOpenForUpdate) {
  // A directory opens for reading but never for update, also for root.
  sb.mkdirs(kPackage);
  file_info rec = filled_record();
  EXPECT_EQ(lum_get_partfile_info(kPackage, "cpuap", &rec), -1);
  EXPECT_TRUE(untouched(rec));
  EXPECT_TRUE(logged("lum_get_partfile_info : open file error:Is a directory\n")) << log();
}

TEST_F(PackageTest, ANameThatFillsItsFieldMatchesNothingAndIsNeverReadPast) {
  // The name field is 256 bytes wide, so this name leaves no room for a terminating zero.
  const std::string wide(256, 'x');
  PackageBuilder pb;
  // Reading the name past its field would run into the size field, "AAAA".
  pb.add_entry(wide, "AAAA");
  // These four bytes are the letters "AAAA", or 1094795585 as a number. If the name were read too
  // far, they would appear behind the x's in the log line, where the check below expects a comma.
  pb.entry(0).size_field = 0x41414141;
  pb.add_entry("cpuap", "y");
  sb.write(kPackage, pb.bytes());
  file_info rec = filled_record();
  EXPECT_EQ(lum_get_partfile_info(kPackage, wide.c_str(), &rec), 0);
  EXPECT_TRUE(untouched(rec));
  EXPECT_TRUE(logged("file_info.name=" + wide + ",file_info.size=1094795585,")) << log();
  // An unterminated name does not end the search: the entry after it is still found and keeps its
  // index of 2.
  EXPECT_EQ(lum_get_partfile_info(kPackage, "cpuap", &rec), 2);
}

// ---- compact layout --------------------------------------------------------

TEST_F(PackageTest, GetInfileInfo) {
  CompactPackageBuilder cb;
  cb.add_entry("boot", "0123456789");
  cb.add_entry("kernel", "abc");
  cb.add_entry("boot", "second");
  sb.write(kCompact, cb.bytes());

  compact_file_info rec;
  std::memset(&rec, 0, sizeof rec);
  EXPECT_EQ(get_infile_info(kCompact, "kernel", &rec), 2);
  EXPECT_STREQ(rec.name, "kernel");
  EXPECT_EQ(rec.size, 3u);
  // Payloads follow the table in entry order here. "boot" starts at 136, as the log line below
  // shows, and has 10 bytes, so "kernel" starts at 146.
  EXPECT_EQ(rec.offset, cb.table_end() + 10);
  EXPECT_EQ(get_infile_info(kCompact, "boot", &rec), 1);
  // Size 10 identifies the first of the two "boot" entries, as the second holds 6 bytes.
  EXPECT_EQ(rec.size, 10u);
  EXPECT_EQ(get_infile_info(kCompact, "kern", &rec), 0);
  EXPECT_TRUE(logged("get_infile_info : get_infile_info start, package path=/work/compact.package, infile name=kern\n"));
  EXPECT_TRUE(logged("get_infile_info : get_infile_info,head_info.magic=0x55aa5588,head_info.filetotal=3\n"));
  EXPECT_TRUE(logged("get_infile_info : file_info.name=boot,file_info.size=10,file_info.offset=136\n"));

  // A package without entries is valid: the search ends normally with 0, while the wrong magic
  // below gives -1.
  CompactPackageBuilder empty;
  sb.write(kCompact, empty.bytes());
  EXPECT_EQ(get_infile_info(kCompact, "boot", &rec), 0);
  EXPECT_TRUE(logged("get_infile_info : get_infile_info end\n"));

  // Unlike the full-layout lookup, the compact functions check the magic and refuse the package,
  // even though the wanted entry is still in it.
  cb.set_magic(0);
  sb.write(kCompact, cb.bytes());
  EXPECT_EQ(get_infile_info(kCompact, "boot", &rec), -1);
  const std::string l = log();
  // Searching from this position ties the error to the call with magic 0 and shows the order: the
  // header is logged first, then rejected.
  const size_t head_line = l.find("get_infile_info,head_info.magic=0x0,head_info.filetotal=3\n");
  ASSERT_NE(head_line, std::string::npos) << l;
  EXPECT_NE(l.find("get_infile_info : magic error\nget_infile_info : get_infile_info error\n", head_line),
            std::string::npos);

  // This header is too short and its magic is wrong as well. The read error is what gets reported,
  // so the length is checked before the magic.
  sb.write(kCompact, cb.bytes().substr(0, 15));
  EXPECT_EQ(get_infile_info(kCompact, "boot", &rec), -1);
  EXPECT_TRUE(logged("get_infile_info : read file block:"));
}

TEST_F(PackageTest, SplitFileCopiesThePayloadAtItsOffset) {
  std::string big(250, '\0');  // more than two pieces of 100 bytes
  // Multiplying by 7 gives 250 different byte values, because 7 is odd and the index stays below
  // 256. A piece that was repeated, skipped or swapped would therefore change the result.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  CompactPackageBuilder cb;
  cb.add_entry("a", "abc");
  cb.add_entry("big", big);
  cb.add_entry("empty", "");
  // Leaves a gap in front of the payload. A reader that added up the sizes of earlier entries
  // would start too early and copy the wrong bytes.
  cb.entry(1).place_at = 1000;  // the offset view, not the sequential one
  const std::string bytes = cb.bytes();
  sb.write(kCompact, bytes);

  EXPECT_EQ(package_split_file(kCompact, "big", "/out/big.bin"), 0);
  EXPECT_EQ(sb.read("/out/big.bin"), big);
  EXPECT_EQ(package_split_file(kCompact, "a", "/out/a.bin"), 0);
  EXPECT_EQ(sb.read("/out/a.bin"), "abc");
  // A payload of zero bytes counts as success and still creates the output file.
  EXPECT_EQ(package_split_file(kCompact, "empty", "/out/empty.bin"), 0);
  EXPECT_TRUE(sb.exists("/out/empty.bin"));
  EXPECT_EQ(sb.size("/out/empty.bin"), 0);
  EXPECT_TRUE(logged("package_split_file : package_split_file start, package path=/work/compact.package, "
                     "infile name=big\n, output path=/out/big.binpackage_split_file : package_split_file end\n"))
      << log();

  // "b" is the start of "big" but no entry's full name. The search comes before the output is
  // opened, so a failed one leaves no file.
  EXPECT_EQ(package_split_file(kCompact, "b", "/out/b.bin"), -1);
  EXPECT_TRUE(logged("package_split_file : not found the file\npackage_split_file : package_split_file error\n"));
  EXPECT_FALSE(sb.exists("/out/b.bin"));

  // The output may not be the package itself: it would be truncated under the reader.
  EXPECT_EQ(package_split_file(kCompact, "a", kCompact), -1);
  EXPECT_EQ(sb.read(kCompact), bytes);
}

TEST_F(PackageTest, SplitFileFailsOnAPayloadCutShortAndOnPathsThatDoNotFit) {
  CompactPackageBuilder cb;
  cb.add_entry("a", "abc");
  // The entry now claims 500 bytes while the package ends after the 3 real ones, so the copy meets
  // the end of the file early.
  cb.entry(0).size_field = 500;
  sb.write(kCompact, cb.bytes());
  EXPECT_EQ(package_split_file(kCompact, "a", "/out/a.bin"), -1);
  EXPECT_TRUE(logged("package_split_file : read /out/a.bin file error:")) << log();
  // A result of -1 does not mean that there is no output: the part copied before the failure
  // remains.
  EXPECT_EQ(sb.read("/out/a.bin"), "abc") << "what was copied stays";

  // Drops the false size, so the entry describes its real 3 bytes again.
  cb.entry(0).size_field.reset();
  sb.write(kCompact, cb.bytes());
  // 127 characters fit the tools' path buffer, 128 do not.
  const std::string dir = "/out/" + std::string(115, 'd');
  sb.mkdirs(dir);
  // The directory has 5 + 115 = 120 characters and "/abcdef" adds 7, which makes 127. The next
  // path is one longer and must be refused, not cut to fit.
  const std::string fits = dir + "/abcdef";
  const std::string too_long = dir + "/abcdefg";
  ASSERT_EQ(fits.size(), 127u);
  EXPECT_EQ(package_split_file(kCompact, "a", fits.c_str()), 0);
  EXPECT_EQ(sb.read(fits), "abc");
  EXPECT_EQ(package_split_file(kCompact, "a", too_long.c_str()), -1);
  EXPECT_FALSE(sb.exists(too_long));
  EXPECT_TRUE(logged("package_split_file : open split file error:File name too long\n"));

  // One more than the magic of a valid compact package, 0x55AA5588. The check comes before the
  // output is opened, so c.bin must not appear.
  cb.set_magic(0x55AA5589);
  sb.write(kCompact, cb.bytes());
  EXPECT_EQ(package_split_file(kCompact, "a", "/out/c.bin"), -1);
  EXPECT_TRUE(logged("package_split_file : magic error:"));
  EXPECT_FALSE(sb.exists("/out/c.bin"));
}

TEST_F(PackageTest, SplitAllWritesEveryPayloadAndTheListing) {
  CompactPackageBuilder cb;
  cb.add_entry("a", "xyz");
  cb.add_entry("b", "0123456789");
  cb.add_entry("zero", "");
  // A 32-character name leaves no terminator in its field. Here it is used in full as the file
  // name, while the full-layout lookup matches no name that fills its field.
  const std::string nameless_end(32, 'n');  // fills the field: taken at full width
  cb.add_entry(nameless_end, std::string(205, 'q'));
  sb.write(kCompact, cb.bytes());

  EXPECT_EQ(package_split_all(kCompact, "/out"), 0) << log();
  // The listing holds name, space and decimal size per entry, with nothing between one entry and
  // the next.
  EXPECT_EQ(sb.read("/out/split_file_info"), "a 3b 10zero 0" + nameless_end + " 205");
  EXPECT_EQ(sb.read("/out/a"), "xyz");
  EXPECT_EQ(sb.read("/out/b"), "0123456789");
  EXPECT_TRUE(sb.exists("/out/zero"));
  EXPECT_EQ(sb.size("/out/zero"), 0);
  EXPECT_EQ(sb.read("/out/" + nameless_end), std::string(205, 'q'));
  EXPECT_TRUE(logged("package_split_all : package_split_all start, package path=/work/compact.package, "
                     "target dir=/out\n"));
  EXPECT_TRUE(logged("package_split_all : package_split_all end\n"));

  // Without entries the listing is still created, with no content.
  CompactPackageBuilder empty;
  sb.write(kCompact, empty.bytes());
  sb.mkdirs("/out/empty");
  EXPECT_EQ(package_split_all(kCompact, "/out/empty"), 0);
  EXPECT_TRUE(sb.exists("/out/empty/split_file_info"));
  EXPECT_EQ(sb.size("/out/empty/split_file_info"), 0);

  CompactPackageBuilder full;  // as many entries as the table buffer holds
  std::string listing;
  for (int i = 0; i < 32; ++i) {
    // Entry i has i bytes, so e0 is empty and e31 has 31. A payload that ended up under another
    // entry's name would have the wrong length.
    full.add_entry("e" + std::to_string(i), std::string(static_cast<size_t>(i), 'p'));
    listing += "e" + std::to_string(i) + " " + std::to_string(i);
  }
  sb.write(kCompact, full.bytes());
  sb.mkdirs("/out/full");
  EXPECT_EQ(package_split_all(kCompact, "/out/full"), 0);
  EXPECT_EQ(sb.read("/out/full/split_file_info"), listing);
  EXPECT_EQ(sb.read("/out/full/e31"), std::string(31, 'p'));
}

TEST_F(PackageTest, SplitAllNeverCreatesAFileOutsideItsTargetDir) {
  // Besides names that lead out of the directory or name no file, the listing's own name is
  // refused, since such an entry would overwrite the listing.
  const char* bad_names[] = {"", ".", "..", "../escape", "/abs", "a/b", "..//cache", "split_file_info"};
  sb.mkdirs("/out/t");
  for (const char* bad : bad_names) {
    SCOPED_TRACE(std::string("name '") + bad + "'");
    CompactPackageBuilder cb;
    cb.add_entry("first", "111");
    // The bad entry sits between two good ones, which shows that the split stops there: "first"
    // has been written and "last" is not.
    cb.add_entry(bad, "222");
    cb.add_entry("last", "333");
    sb.write(kCompact, cb.bytes());
    // Taken after the package was written, so what is new in the next snapshot comes from the
    // split alone. The two output files are removed at the end of a round to keep this true for
    // the next one.
    const std::set<std::string> before = tree();
    EXPECT_EQ(package_split_all(kCompact, "/out/t"), -1);
    EXPECT_TRUE(logged(std::string("package_split_all : entry name (") + bad + ") is not a file name inside /out/t\n"))
        << log();
    // Files already written stay; nothing appears for the bad entry or after it.
    std::set<std::string> expected = before;
    expected.insert({"/out/t/first", "/out/t/split_file_info"});
    EXPECT_EQ(tree(), expected);
    EXPECT_EQ(sb.read("/out/t/split_file_info"), "first 3");
    (void)::unlink(sb.host("/out/t/first").c_str());
    (void)::unlink(sb.host("/out/t/split_file_info").c_str());
  }
}

// The count must be from 0 to 32, and that many entries must be readable, before the split creates
// the listing. A refused package therefore leaves no listing behind.
TEST_F(PackageTest, SplitAllRefusesWhatItCannotHold) {
  const struct {
    const char* what;
    int32_t filetotal;
    const char* message;
  } cases[] = {
      {"33 entries", 33, "package_split_all : entry count 33 out of range 0..32\n"},
      {"negative count", -1, "package_split_all : entry count -1 out of range 0..32\n"},
      {"lowest count", INT_MIN, "package_split_all : entry count -2147483648 out of range 0..32\n"},
      {"count past the file", 5, "package_split_all : read package file error:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CompactPackageBuilder cb;
    // The package holds a single entry whatever the header says, so a count of 5 is within range
    // but asks for four entries more than there are.
    cb.add_entry("a", "1");
    cb.set_filetotal(c.filetotal);
    sb.write(kCompact, cb.bytes());
    EXPECT_EQ(package_split_all(kCompact, "/out"), -1);
    EXPECT_TRUE(logged(c.message)) << log();
    EXPECT_FALSE(sb.exists("/out/split_file_info"));
  }
}

TEST_F(PackageTest, SplitAllFailsCleanlyWhenAPathDoesNotFit) {
  CompactPackageBuilder cb;
  cb.add_entry("abcdefghij", "1");
  sb.write(kCompact, cb.bytes());
  // "<dir>/split_file_info" is 127 characters with this directory; an entry
  // name longer than the listing's name no longer fits.
  const std::string dir = "/out/" + std::string(106, 'd');
  sb.mkdirs(dir);
  ASSERT_EQ((dir + "/split_file_info").size(), 127u);
  EXPECT_EQ(package_split_all(kCompact, dir.c_str()), 0);
  cb = CompactPackageBuilder();
  // With 16 characters the path becomes 111 + 1 + 16 = 128, one too many. The listing still opens,
  // so the failure comes at the entry.
  cb.add_entry("abcdefghijklmnop", "1");
  sb.write(kCompact, cb.bytes());
  EXPECT_EQ(package_split_all(kCompact, dir.c_str()), -1);
  EXPECT_TRUE(logged("package_split_all : open abcdefghijklmnop file error:File name too long\n")) << log();

  // One more character in the directory makes the listing's own path 128 long. The split then
  // fails at its first output and leaves the directory empty.
  const std::string longer = dir + "d";
  sb.mkdirs(longer);
  EXPECT_EQ(package_split_all(kCompact, longer.c_str()), -1);
  EXPECT_TRUE(logged("package_split_all : open split info file:File name too long\n"));
  EXPECT_EQ(tree(longer), std::set<std::string>{});

  // The target directory has to exist beforehand, as the split does not create it.
  EXPECT_EQ(package_split_all(kCompact, "/out/missing"), -1);
  EXPECT_TRUE(logged("package_split_all : open split info file:No such file or directory\n"));
}

TEST_F(PackageTest, SplitAllStopsAtAPayloadCutShortAndNeverWritesThePackage) {
  CompactPackageBuilder cb;
  cb.add_entry("a", "123");
  cb.add_entry("b", "45");
  // Entry "b" claims 1000 bytes but only its 2 real ones are left in the package. As with a single
  // split, "a" and the readable part of "b" stay on disk after the failure.
  cb.entry(1).size_field = 1000;
  sb.write(kCompact, cb.bytes());
  EXPECT_EQ(package_split_all(kCompact, "/out"), -1);
  EXPECT_TRUE(logged("package_split_all : read b file error:")) << log();
  EXPECT_EQ(sb.read("/out/a"), "123");
  EXPECT_EQ(sb.read("/out/b"), "45");

  // A package inside the target dir, and an entry of the same name.
  CompactPackageBuilder self;
  self.add_entry("pkg", "payload");
  const std::string bytes = self.bytes();
  sb.write("/out/self/pkg", bytes);
  // The output path for "pkg" would be the package being read, and opening it for writing would
  // destroy the remaining input. The entry is refused before that, so the package keeps its bytes.
  EXPECT_EQ(package_split_all("/out/self/pkg", "/out/self"), -1);
  EXPECT_TRUE(logged("package_split_all : entry name (pkg) names the package itself\n"));
  EXPECT_EQ(sb.read("/out/self/pkg"), bytes);
}

// A null argument ends the process instead of returning -1, so callers cannot handle it as an
// ordinary failure.
TEST(PackageDeathTest, NullArgumentsAreProgrammingErrors) {
  lumtest::Sandbox sb;
  compact_file_info rec;
  const struct {
    // Wrapping the call delays it until EXPECT_DEATH runs it in a child process, so the loop goes
    // on after each death.
    std::function<void()> call;
    const char* names;
  } cases[] = {
      {[&] { get_infile_info(nullptr, "a", &rec); }, "i_package_path"},
      {[&] { get_infile_info("/p", nullptr, &rec); }, "i_infile_name"},
      {[&] { get_infile_info("/p", "a", nullptr); }, "o_file_info"},
      {[&] { package_split_file(nullptr, "a", "/o"); }, "i_package_path"},
      {[&] { package_split_file("/p", nullptr, "/o"); }, "i_infile_name"},
      {[&] { package_split_all(nullptr, "/o"); }, "i_package_path"},
      {[&] { package_split_all("/p", nullptr); }, "i_target_dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names);
    // The second argument is matched against what the dying process wrote to stderr, so the
    // message has to name the parameter that was null.
    EXPECT_DEATH(c.call(), c.names);
  }
}

}  // namespace
