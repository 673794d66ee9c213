// lum_fota_pack list, verify, extract and the compact-layout subcommands on
// packages written byte by byte by tests/support, and the usage of every
// subcommand.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "package_writer.h"
#include "payloads.h"
#include "sandbox.h"

using lumtest::CompactPackageBuilder;
using lumtest::FileRecord;
using lumtest::PackageBuilder;
using lumtest::read_host_file;
using lumtest::RunResult;
using lumtest::Sandbox;
using lumtest::write_host_file;

namespace {

const std::string kPack = std::string(LUM_FOTA_BIN_DIR) + "/lum_fota_pack";

RunResult pack(const std::vector<std::string>& args) { return lumtest::run_program(kPack, args); }

FileRecord record(const std::string& name, uint32_t operate, const std::string& data = "",
                  const std::string& permission = "") {
  FileRecord r;
  r.name = name;
  r.operate = operate;
  r.data = data;
  r.permission = permission;
  return r;
}

// A rootfs entry with one record of every kind (and one the agent does not
// know), and a cpuap entry.
PackageBuilder known_package() {
  std::string records;
  records += lumtest::file_record(record("/etc/new", 4, "", "755"));
  records += lumtest::file_record(record("/etc/new/a b.conf", 1, "abc", "644"));
  records += lumtest::file_record(record("/etc/old", 2));
  FileRecord modify = record("/bin/x", 0, "PATCHDATA", "4755");
  modify.old_size = 10;
  records += lumtest::file_record(modify);
  records += lumtest::file_record(record("/usr/old", 5));
  records += lumtest::file_record(record("/var", 3, "", "775"));
  records += lumtest::file_record(record("/weird", 9));
  PackageBuilder pb;
  pb.set_version("LUM_V1.0.0");
  pb.add_entry("rootfs", records, 0, 7);
  pb.add_entry("cpuap", "patchbytes", 4096);
  return pb;
}

char hex_crc[16];
const char* crc_text(uint32_t crc) {
  std::snprintf(hex_crc, sizeof hex_crc, "0x%08x", crc);
  return hex_crc;
}

TEST(PackList, ShowsTheHeaderEntriesAndRootfsRecords) {
  Sandbox sb;
  const PackageBuilder pb = known_package();
  const std::string path = sb.root() + "/delta.package";
  ASSERT_TRUE(pb.write_file(path));
  const RunResult r = pack({"list", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "package    " + path + " (2650 bytes)\n"
                   "magic      0x55aa5588\n"
                   "version    LUM_V1.0.0\n"
                   "crc        " + crc_text(pb.correct_crc()) + "\n"
                   "checksum   ok (" + crc_text(pb.correct_crc()) + ")\n"
                   "filetotal  2\n"
                   "entry name                 offset       size  imagesize  filecount\n"
                   "1     rootfs                  612       2028          0          7\n"
                   "    add dir     755               /etc/new\n"
                   "    add         644            3  /etc/new/a b.conf\n"
                   "    delete                        /etc/old\n"
                   "    modify      4755           9  /bin/x\n"
                   "    delete dir                    /usr/old\n"
                   "    modify dir  775               /var\n"
                   "    operate 9                     /weird\n"
                   "2     cpuap                  2640         10       4096          0\n");
}

TEST(PackList, AFlippedByteFailsTheChecksumVerdict) {
  Sandbox sb;
  PackageBuilder pb = known_package();
  const std::string path = sb.root() + "/delta.package";
  ASSERT_TRUE(pb.write_file(path));
  std::string bytes = read_host_file(path);
  bytes[bytes.size() - 3] = static_cast<char>(bytes[bytes.size() - 3] + 1);  // a letter of "patchbytes"
  write_host_file(path, bytes);
  const RunResult r = pack({"list", path});
  EXPECT_EQ(r.status, 1);
  const std::string computed = crc_text(pb.correct_crc() - 1);
  const std::string stored = crc_text(pb.correct_crc());
  EXPECT_NE(r.out.find("checksum   the package body sums to " + computed + ", its header says " + stored +
                       ": the package is damaged; build or copy it again\n"),
            std::string::npos)
      << r.out;
}

TEST(PackList, ReportsWhatDoesNotFit) {
  const std::string one_record = lumtest::file_record(record("/a", 1, "abc", "644"));
  const struct {
    const char* name;
    PackageBuilder pb;
    std::string error;  // on standard error after "lum_fota_pack list: "
  } cases[] = {
      {"a table longer than the file", PackageBuilder().set_version("V").set_filetotal(3),
       "PATH: the table of 3 entries runs past the end\n"},
      {"a payload past the end",
       [] {
         PackageBuilder pb;
         pb.add_entry("cpuap", "abc");
         pb.entry(0).size_field = 4;
         return pb;
       }(),
       "entry 1 (cpuap): its payload runs past the end\n"},
      {"more records than the payload holds",
       [&] {
         PackageBuilder pb;
         pb.add_entry("rootfs", one_record, 0, 2);
         return pb;
       }(),
       "rootfs record 2: its header runs past the payload\n"},
      {"record data past the payload",
       [&] {
         PackageBuilder pb;
         pb.add_entry("rootfs", one_record.substr(0, one_record.size() - 1), 0, 1);
         return pb;
       }(),
       "rootfs record 1: its data runs past the payload\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    const std::string path = sb.root() + "/p";
    ASSERT_TRUE(c.pb.write_file(path));
    const RunResult r = pack({"list", path});
    EXPECT_EQ(r.status, 1);
    std::string error = c.error;
    if (error.rfind("PATH", 0) == 0) error.replace(0, 4, path);
    EXPECT_EQ(r.err, "lum_fota_pack list: " + error);
  }
  Sandbox sb;
  write_host_file(sb.root() + "/short", "too short");
  const RunResult r = pack({"list", sb.root() + "/short"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "lum_fota_pack list: " + sb.root() + "/short: not a delta package (shorter than the 68-byte header)\n");
  const RunResult missing = pack({"list", sb.root() + "/none"});
  EXPECT_EQ(missing.err, "lum_fota_pack list: " + sb.root() + "/none: No such file or directory\n");
}

// One verdict line per check on standard output, which says what to do when
// it fails, then the agent's verdict; the agent's own lines only with
// --verbose, on standard error.
TEST(PackVerify, OneVerdictLinePerCheckAndTheAgentsLinesOnlyWhenAskedFor) {
  const struct {
    const char* name;
    PackageBuilder pb;
    std::string version;
    int status;
    std::string verdict;  // the line of the check that fails (or the last one)
    std::string agent;    // found in the agent's lines (--verbose)
  } cases[] = {
      {"matching version", known_package(), "LUM_V1.0.0", 0,
       "version:  ok: package is for LUM_V1.0.0, the device runs it\n", "lum_package_number_verify success\n"},
      {"another version", known_package(), "LUM_V1.0.1", 1,
       "version:  package is for LUM_V1.0.0, device runs LUM_V1.0.1: build it with --old of LUM_V1.0.1\n",
       "package head version not equal current version!(LUM_V1.0.1)(LUM_V1.0.0)\n"},
      {"a longer version", known_package(), "LUM_V1.0.0.1", 1,
       "version:  package is for LUM_V1.0.0, device runs LUM_V1.0.0.1: build it with --old of LUM_V1.0.0.1\n",
       "package head version len not equal current version len! (12)!=(10)\n"},
      {"a wrong checksum", known_package().set_crc(12345), "LUM_V1.0.0", 1,
       "checksum: the package body sums to 0xffffda5b, its header says 0x00003039: the package is damaged; build or "
       "copy it again\n",
       "not equal crc(12345)\n"},
      {"a wrong magic", known_package().set_magic(0x12345678), "LUM_V1.0.0", 1,
       "magic:    0x12345678 is not the delta package magic 0x55aa5588: this is not a delta package (lum_fota_pack "
       "create builds one)\n",
       "lum_package_size_verify : package head magic error\n"},
      {"an entry past the end",
       [] {
         PackageBuilder pb = known_package();
         pb.entry(1).size_field = 11;
         return pb;
       }(),
       "LUM_V1.0.0", 1,
       "entries:  entry 2 (cpuap) runs past the end of the package: the package is cut short; copy or build it again\n",
       "file_number error=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    const std::string path = sb.root() + "/delta.package";
    ASSERT_TRUE(c.pb.write_file(path));
    const RunResult r = pack({"verify", path, "--version", c.version});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.err, "") << "no line of the agent without --verbose";
    EXPECT_NE(r.out.find(c.verdict), std::string::npos) << r.out;
    EXPECT_EQ(lumtest::split_lines(r.out).size(), 6u) << r.out;  // four checks, the manifest, the verdict
    const std::string last = c.status == 0 ? "verify:   PASSED: the agent accepts " + path + " on a device running "
                                           : "verify:   FAILED: the agent refuses " + path + " on a device running ";
    EXPECT_NE(r.out.find(last + c.version + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("/cache/lum_fota/delta.package"), std::string::npos) << "a host file is named as such";

    const RunResult verbose = pack({"verify", path, "--version", c.version, "--verbose"});
    EXPECT_EQ(verbose.out, r.out);
    EXPECT_NE(verbose.err.find(c.agent), std::string::npos) << verbose.err;
    EXPECT_NE(verbose.err.find("(the agent sees " + path + " as /cache/lum_fota/delta.package)"), std::string::npos)
        << verbose.err;
  }
}

TEST(PackVerify, RefusesBadArguments) {
  Sandbox sb;
  ASSERT_TRUE(known_package().write_file(sb.root() + "/p"));
  RunResult r = pack({"verify", sb.root() + "/none", "--version", "V1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "lum_fota_pack verify: " + sb.root() + "/none: No such file or directory\n");
  r = pack({"verify", sb.root() + "/p", "--version", "LUM V1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "lum_fota_pack verify: --version must be a version string without blanks or line ends\n");
  r = pack({"verify", sb.root() + "/p"});
  EXPECT_EQ(r.status, 2);
}

TEST(PackExtract, WritesOnePayload) {
  Sandbox sb;
  PackageBuilder pb = known_package();
  pb.add_entry("cpuap", "a second cpuap entry is never reached");
  pb.add_entry("nvrw", "abc");
  pb.entry(3).size_field = 100;
  const std::string path = sb.root() + "/p";
  ASSERT_TRUE(pb.write_file(path));

  RunResult r = pack({"extract", path, "cpuap", sb.root() + "/cpuap.patch"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_host_file(sb.root() + "/cpuap.patch"), "patchbytes");
  EXPECT_EQ(r.out, "cpuap: 10 bytes to " + sb.root() + "/cpuap.patch\n");

  const struct {
    std::string name;
    std::string out;
    std::string err;
  } failures[] = {
      {"kloader", sb.root() + "/k", "lum_fota_pack extract: " + path + ": no entry named kloader\n"},
      {"nvrw", sb.root() + "/n", "lum_fota_pack extract: " + path + ": the payload of nvrw runs past the end of the package\n"},
      {"cpuap", sb.root() + "/missing/c", "lum_fota_pack extract: " + sb.root() + "/missing: No such file or directory\n"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    r = pack({"extract", path, f.name, f.out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, f.err);
    EXPECT_FALSE(sb.exists(f.out.substr(sb.root().size())));
  }
}

TEST(PackCompact, ListsAndSplitsWithTheLibrarysOperations) {
  Sandbox sb;
  CompactPackageBuilder cb;
  cb.add_entry("a", "AAA");
  cb.add_entry("b", "0123456789");
  const std::string path = sb.root() + "/compact.package";
  ASSERT_TRUE(cb.write_file(path));

  RunResult r = pack({"compact-list", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "package    " + path + " (109 bytes)\n"
                   "magic      0x55aa5588\n"
                   "filetotal  2\n"
                   "entry name                                 offset       size\n"
                   "1     a                                        96          3\n"
                   "2     b                                        99         10\n");

  r = pack({"compact-list", path, "b", "zzz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "2     b                                        99         10\n");
  EXPECT_EQ(r.err, "lum_fota_pack compact-list: " + path + ": no entry named zzz\n");

  r = pack({"compact-split", path, "b", sb.root() + "/b.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_host_file(sb.root() + "/b.bin"), "0123456789");

  // The library's own log says why a split failed.
  r = pack({"compact-split", path, "c", sb.root() + "/c.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("package_split_file : not found the file\n"), std::string::npos) << r.err;

  sb.mkdirs("/split");
  r = pack({"compact-split-all", path, sb.host("/split")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sb.read("/split/a"), "AAA");
  EXPECT_EQ(sb.read("/split/b"), "0123456789");
  EXPECT_EQ(sb.read("/split/split_file_info"), "a 3b 10");

  r = pack({"compact-split-all", path, sb.root() + "/none"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "lum_fota_pack compact-split-all: " + sb.root() + "/none: not a directory\n");

  // Another magic: the library's lookup refuses it, and its log says why.
  write_host_file(sb.root() + "/bad", std::string("\x11\x22\x33\x44", 4) + std::string(40, '\0'));
  r = pack({"compact-list", sb.root() + "/bad", "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("get_infile_info : magic error\n"), std::string::npos) << r.err;
}

TEST(PackUsage, EverySubcommandHasHelpAndRefusesMissingArguments) {
  for (const char* sub : {"create", "list", "verify", "extract", "diff", "apply-patch", "compact-list",
                          "compact-split", "compact-split-all"}) {
    SCOPED_TRACE(sub);
    const RunResult help = pack({sub, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find(sub), std::string::npos) << help.out;
    const RunResult bare = pack({sub});
    EXPECT_EQ(bare.status, 2) << bare.out << bare.err;
    EXPECT_NE(bare.err.find("--help"), std::string::npos) << bare.err;
  }
  const RunResult bad_size = pack({"create", "--old", "a", "--new", "b", "-o", "c", "--uboot-partition-size", "1000"});
  EXPECT_EQ(bad_size.status, 2);
  EXPECT_NE(bad_size.err.find("multiple of 0x20000"), std::string::npos) << bad_size.err;
}

}  // namespace

namespace {

// The output is renamed over OUT only when OUT is a regular file or a new
// name: a FIFO, a symbolic link or a device node stays as it is.
TEST(PackExtract, NonRegularOutputsAreNotReplaced) {
  Sandbox sb;
  PackageBuilder pb = known_package();
  const std::string path = sb.root() + "/p";
  ASSERT_TRUE(pb.write_file(path));
  write_host_file(sb.root() + "/target", "kept");
  const std::string fifo = sb.root() + "/fifo";
  const std::string link = sb.root() + "/link";
  const std::string node = sb.root() + "/null";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink((sb.root() + "/target").c_str(), link.c_str()), 0);
  std::vector<std::string> outs = {fifo, link};
  if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) outs.push_back(node);  // needs root
  for (const std::string& out : outs) {
    SCOPED_TRACE(out);
    struct stat before;
    ASSERT_EQ(::lstat(out.c_str(), &before), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"extract", path, "cpuap", out}, std::vector<std::string>{"diff", path, path, out}}) {
      const RunResult r = pack(args);
      EXPECT_NE(r.status, 0) << args[0];
      EXPECT_NE(r.err.find(out + ": not a regular file"), std::string::npos) << r.err;
    }
    struct stat after;
    ASSERT_EQ(::lstat(out.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
  EXPECT_EQ(read_host_file(sb.root() + "/target"), "kept");
}

}  // namespace

namespace {

// Hostile headers on large sparse files: a table claiming 2^31-1 entries is
// refused at once, without reading gigabytes into memory or printing them.
TEST(PackList, AHugeClaimedTableIsRefused) {
  Sandbox sb;
  for (const bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact-list" : "list");
    const std::string path = sb.root() + (compact ? "/compact" : "/full");
    std::string head = lumtest::le32(0x55AA5588u) + lumtest::le32(0x7FFFFFFF);
    head.resize(compact ? 16 : 68, '\0');
    write_host_file(path, head);
    ASSERT_EQ(::truncate(path.c_str(), 8LL << 30), 0);
    const RunResult r = pack({compact ? "compact-list" : "list", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the table claims 2147483647 entries, more than the 4096 a package may hold"),
              std::string::npos)
        << r.err;
    EXPECT_LT(r.out.size(), 1000u);
    if (!compact) {
      const RunResult x = pack({"extract", path, "cpuap", sb.root() + "/out"});
      EXPECT_EQ(x.status, 1);
      EXPECT_FALSE(sb.exists("/out"));
    }
  }
}

}  // namespace
