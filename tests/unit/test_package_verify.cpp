// Package verification, the installed-version reader and the byte-sum checksum.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

#include "checksum.h"
#include "kiv_log_message.h"
#include "package_verify.h"
#include "package_writer.h"
#include "sandbox.h"

using lumtest::PackageBuilder;

namespace {

// Feeds crafted packages and version files to the verification code inside a sandboxed file tree
// and compares return code, console text and run log. Most package cases start from
// good_package(), change one property and go through VerifyTest::verify(), which lays out the
// files, opens a new log and captures standard output. The log is reached through the global
// g_log_handle, so it has to be open before the code under test runs. The delta tests call their
// entry point directly and also read back the status file it leaves behind.
const char* kPackage = "/cache/lum_fota/delta.package";

// Fixture that gives each test a log directory and an open run log. Files stay in the sandbox
// between the cases of one test, so verify() sets up the package, version file and log again on
// each call.
class VerifyTest : public lumtest::SandboxTest {
 protected:
  void SetUp() override {
    sb.mkdirs("/cache/lum_fota");
    // The directory must exist before the log can be opened in it. ASSERT rather than EXPECT: a
    // fatal failure here keeps the test body from running without a log.
    ASSERT_EQ(kiv_open_message_file(&g_log_handle, "/cache/lum_fota/log_kiv", 0), 0);
  }
  // Reads the file while g_log_handle still has it open, so the tests also depend on each message
  // reaching the file without waiting for a close.
  std::string log() const { return sb.read("/cache/lum_fota/log_kiv"); }

  // Runs the check on |bytes| against the installed version file |version_text|
  // (nullptr: no file); returns the result, standard output in |out|.
  int verify(const std::string& bytes, const char* version_text, std::string* out) {
    // Each check gets a run log of its own.
    kiv_release_log_handle();
    EXPECT_EQ(kiv_open_message_file(&g_log_handle, "/cache/lum_fota/log_kiv", 0), 0);
    sb.write(kPackage, bytes);
    // With no version text the file is unlinked, not just left unwritten, because an earlier case
    // in the same test may have put one there.
    if (version_text != nullptr) {
      sb.write("/etc_ro/lum_version", version_text);
    } else {
      (void)::unlink(sb.host("/etc_ro/lum_version").c_str());
    }
    // gtest allows one standard output capture at a time, so callers must not have one running
    // when they call verify().
    testing::internal::CaptureStdout();
    const int rc = lum_package_size_verify(kPackage);
    *out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sb.read(kPackage), bytes) << "the package is never written";
    return rc;
  }
};

// The baseline that passes with kInstalled. Its payloads are 14 and 12 bytes long, numbers the
// offset cases below rely on. It returns a new builder by value, so a change made for one case
// can't leak into another.
PackageBuilder good_package() {
  PackageBuilder pb;
  pb.set_version("LUM_V1.0.3");
  pb.add_entry("cpuap", "patch of cpuap", 4096);
  pb.add_entry("rootfs", "file records", 0, 2);
  return pb;
}

// Names the same version as good_package(), so a case that uses both can only fail through the
// property it altered.
const std::string kInstalled = lumtest::version_file("LUM_V1.0.3");

// ---- checksum --------------------------------------------------------------

TEST(Checksum, IsTheNegatedByteSum) {
  // 97 + 98 + 99 = 294. The function returns an unsigned value, and the cast shows the negated sum
  // as the signed number.
  EXPECT_EQ(static_cast<int32_t>(buffer_checksum("abc", 3)), -294);
  EXPECT_EQ(buffer_checksum("", 0), 0u);
  // A null buffer is accepted when the length is zero.
  EXPECT_EQ(buffer_checksum(nullptr, 0), 0u);

  // Lengths around the summing loop's blocks, from unaligned starts: every
  // byte counts once, high bytes as 128..255.
  std::mt19937 rng(7);
  // 12488 bytes leave room for the furthest slice, start 3 plus length 12388 = 12391. So substr()
  // is not cut short and the pointer passed below stays inside the data.
  std::string data(3 * 4096 + 200, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  for (const size_t start : {0u, 1u, 3u}) {
    for (const size_t len : {1u, 15u, 4095u, 4096u, 4097u, 8192u + 77u, 3u * 4096u + 100u}) {
      SCOPED_TRACE(std::to_string(start) + "+" + std::to_string(len));
      const std::string piece = data.substr(start, len);
      EXPECT_EQ(buffer_checksum(data.data() + start, len), lumtest::byte_sum_checksum(piece));
    }
  }

  // The sum wraps at 2^32: 16843010 bytes of 0xFF sum to 2^32 + 254.
  std::string ff(16843010, '\xFF');
  EXPECT_EQ(static_cast<int32_t>(buffer_checksum(ff.data(), ff.size())), -254);
}

TEST_F(VerifyTest, FileChecksum) {
  sb.write("/data/abc", "abc");
  sb.write("/data/empty", "");
  // Starts at a value other than the answer, so the check shows that the output is assigned on
  // success.
  uint32_t sum = 1;
  EXPECT_EQ(file_checksum("/data/abc", &sum), 0);
  EXPECT_EQ(static_cast<int32_t>(sum), -294);

  testing::internal::CaptureStdout();
  EXPECT_EQ(file_checksum("/data/empty", &sum), 0);
  // An empty file is a success with sum 0; the -294 left by the previous call must be overwritten.
  EXPECT_EQ(sum, 0u);
  // A marker value: when the file can't be opened the call returns -1 and must leave the caller's
  // sum as it was.
  sum = 5;
  EXPECT_EQ(file_checksum("/data/missing", &sum), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(sum, 5u);
  EXPECT_NE(out.find("file size = 0, check sum = 0\n"), std::string::npos);
  EXPECT_NE(out.find("fopen /data/missing error\n"), std::string::npos);
}

// ---- installed version -----------------------------------------------------

TEST_F(VerifyTest, ReadKeyValue) {
  // The key sits behind 1500 filler bytes and a blank, so it has to be found in a later piece of
  // the line, not at a line start.
  const std::string long_line = std::string(1500, 'a') + " lum_version=LONG\n";
  const struct {
    const char* what;
    std::string text;
    // Result 1 covers both a value found and a key that is absent, so a caller has to look at the
    // value pointer to tell them apart. An empty value gives -3 and ends the search: the V5 on the
    // following line is not used.
    int result;
    const char* value;  // nullptr: outputs untouched
  } cases[] = {
      {"plain", "lum_version=V1.0\n", 1, "V1.0"},
      {"blanks around and a comment", "lum_version =   V1.0 # shipped 2020\n", 1, "V1.0"},
      {"no line end at the end of the file", "lum_version=V1.0", 1, "V1.0"},
      {"carriage return stays in the value", "lum_version=V1.0\r\n", 1, "V1.0\r"},
      {"other keys first", "board=evb\nlum_version=V2\n", 1, "V2"},
      {"a line with the key but no equals sign is skipped", "lum_version V0\nlum_version=V3\n", 1, "V3"},
      {"the first line holding the key anywhere", "old_lum_version=V0\nlum_version=V4\n", 1, "V0"},
      {"long lines arrive in pieces", long_line, 1, "LONG"},
      {"empty value", "lum_version=\nlum_version=V5\n", -3, nullptr},
      {"only blanks", "lum_version=   \n", -3, nullptr},
      {"empty at the end of the file", "lum_version=", -3, nullptr},
      {"no such key", "board=evb\n", 1, nullptr},
      {"empty file", "", 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sb.write("/etc_ro/lum_version", c.text);
    // Null and -7 are markers: cases without a value must leave both outputs exactly as they were.
    char* value = nullptr;
    int len = -7;
    EXPECT_EQ(read_key_value("/etc_ro/lum_version", "lum_version", &value, &len), c.result);
    if (c.value == nullptr) {
      EXPECT_EQ(value, nullptr);
      EXPECT_EQ(len, -7);
    } else {
      ASSERT_NE(value, nullptr);
      // Builds the string from pointer and length, so the returned length must match the value
      // exactly, including a trailing carriage return.
      EXPECT_EQ(std::string(value, static_cast<size_t>(len)), c.value);
    }
    // The value is heap memory that the caller owns. For cases that return none this is
    // free(nullptr), which does nothing.
    std::free(value);
  }

  char* value = nullptr;
  int len = 0;
  EXPECT_EQ(read_key_value("/etc_ro/missing", "lum_version", &value, &len), -2);
  EXPECT_EQ(read_key_value(nullptr, "lum_version", &value, &len), -1);
  // The version file exists here, left by the last case above, so -1 comes from the null argument
  // and not from a failed open.
  EXPECT_EQ(read_key_value("/etc_ro/lum_version", nullptr, &value, &len), -1);
  EXPECT_EQ(read_key_value("/etc_ro/lum_version", "lum_version", nullptr, &len), -1);
  EXPECT_EQ(value, nullptr);
}

// ---- lum_package_size_verify -----------------------------------------------

TEST_F(VerifyTest, PackagesThatPass) {
  // A package without entries is valid: once header, checksum and version agree there is nothing
  // left to check.
  PackageBuilder empty;
  empty.set_version("LUM_V1.0.3");
  PackageBuilder exact = good_package();  // the last payload ends at the file's end
  PackageBuilder spaced = good_package();
  spaced.entry(0).place_at = 9000;  // payloads apart and out of order
  PackageBuilder unused = good_package();
  unused.set_unused(0xDEADBEEF);  // header bytes 64..67 are not covered
  PackageBuilder wide;            // a version filling its field is read at full width
  // 52 characters leave no room for a terminating NUL in the field, so code that treats it as a C
  // string would read on into the bytes behind it.
  const std::string v52(52, 'v');
  wide.set_version(v52);

  const struct {
    const char* what;
    std::string bytes;
    std::string installed;
  } cases[] = {
      {"empty table", empty.bytes(), kInstalled},
      {"entry ending at the end of the file", exact.bytes(), kInstalled},
      {"payloads apart", spaced.bytes(), kInstalled},
      {"unused header bytes", unused.bytes(), kInstalled},
      {"version filling its field", wide.bytes(), lumtest::version_file(v52)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    EXPECT_EQ(verify(c.bytes, c.installed.c_str(), &out), 0) << out;
    EXPECT_NE(out.find("lum_package_number_verify success\n"), std::string::npos);
  }
  // The loop only looks for the success line; this run checks that the printed version also stops
  // at the field's end.
  std::string out;
  ASSERT_EQ(verify(wide.bytes(), lumtest::version_file(v52).c_str(), &out), 0);
  EXPECT_NE(out.find("old_version:(" + v52 + ")\n"), std::string::npos) << "printed no further than the field";

  ASSERT_EQ(verify(exact.bytes(), kInstalled.c_str(), &out), 0);
  const std::string size = std::to_string(exact.bytes().size());
  // The whole output is compared, so order and wording count. The first end is the payload offset
  // plus 14, the length of "patch of cpuap". The second equals the file size, which shows that the
  // limit itself is still allowed.
  EXPECT_EQ(out, "lum_package_file_max_offset=" + size +
                     "\n"
                     "old_version:(LUM_V1.0.3)\n"
                     "part_head.name=cpuap\n"
                     "part_head.offset+part_head.size=" +
                     std::to_string(exact.payload_offset(0) + 14) +
                     "\n"
                     "part_head.name=rootfs\n"
                     "part_head.offset+part_head.size=" +
                     size +
                     "\n"
                     "lum_package_number_verify success\n");
  const std::string l = log();
  EXPECT_NE(l.find("lum_package_size_verify : lum_package_number_verify, package path=/cache/lum_fota/delta.package\n"
                   "lum_package_size_verify : open package file success!\n"
                   "lum_package_size_verify : lum_package_file_max_offset=" +
                   size + "\n"),
            std::string::npos)
      << l;
  EXPECT_NE(l.find("lum_package_size_verify : lum_package_number_verify success\n"), std::string::npos);
}

TEST_F(VerifyTest, PackagesThatFail) {
  PackageBuilder negative = good_package();
  negative.set_filetotal(-1);
  PackageBuilder one_past = good_package();  // entry 1 ends one byte past the file
  // The payload "file records" has 12 bytes and ends at the file's end, so a size of 13 reaches
  // exactly one byte too far.
  one_past.entry(1).size_field = 13;
  PackageBuilder wraps = good_package();  // offset + size wraps to a small number
  // 0x80000000 + 0x80000010 = 0x100000010, which is 16 in 32 bits. That is well below the file
  // size, so comparing the wrapped sum alone would accept the entry.
  wraps.entry(0).offset_field = 0x80000000u;
  wraps.entry(0).size_field = 0x80000010u;
  PackageBuilder bad_magic = good_package();
  bad_magic.set_magic(0x55AA5589);
  PackageBuilder bad_crc = good_package();
  bad_crc.set_crc(bad_crc.correct_crc() + 1);
  PackageBuilder shorter = good_package();
  shorter.set_version("LUM_V1.0");
  PackageBuilder other = good_package();
  other.set_version("LUM_V1.0.4");
  PackageBuilder empty_version = good_package();
  empty_version.set_version("");
  PackageBuilder huge = good_package();
  // The table can't hold this many entries, so reading must end with an error at the end of the
  // file instead of trusting the count.
  huge.set_filetotal(INT_MAX);
  const std::string good = good_package().bytes();
  // The messages print checksums as signed numbers, so the expected text is built through the same
  // cast.
  const std::string crc = std::to_string(static_cast<int32_t>(bad_crc.correct_crc()));

  const struct {
    const char* what;
    std::string bytes;
    const char* installed;  // version file text, nullptr: none
    std::string printed;    // expected in standard output
    std::string logged;     // expected in the run log
  } cases[] = {
      {"negative count", negative.bytes(), kInstalled.c_str(), "head_info.filetotal != file_number,(-1) != (0)\n",
       "head_info.filetotal != file_number,(-1) != (0)\n"},
      {"entry one byte past the end", one_past.bytes(), kInstalled.c_str(),
       "lum_package_number_verify error!\nfile_number error=1\n", "lum_package_number_verify error!\n"},
      {"offset + size wrapping 32 bits", wraps.bytes(), kInstalled.c_str(),
       "part_head.offset+part_head.size=16\nlum_package_number_verify error!\nfile_number error=0\n",
       "lum_package_number_verify error!\n"},
      {"magic", bad_magic.bytes(), kInstalled.c_str(), "", "package head magic error\n"},
      {"crc", bad_crc.bytes(), kInstalled.c_str(), "check_sum(" + crc + ") not equal crc(" +
       std::to_string(static_cast<int32_t>(bad_crc.correct_crc() + 1)) + ")\n", "check_sum(" + crc + ") not equal crc("},
      {"header cut short", good.substr(0, 67), kInstalled.c_str(), "read file header error:", "read file header error:"},
      {"package version a shorter prefix", shorter.bytes(), kInstalled.c_str(),
       "package head version len not equal current version len! (10)!=(8)\n",
       "package head version len not equal current version len!(10)!=(8)\n"},
      {"same length, one character differs", other.bytes(), kInstalled.c_str(),
       "package head version not equal current version!(LUM_V1.0.3)(LUM_V1.0.4)\n",
       "package head version not equal current version!\n"},
      {"installed value ends in a carriage return", good, "lum_version=LUM_V1.0.3\r\n",
       "package head version len not equal current version len! (11)!=(10)\n",
       "package head version len not equal current version len!(11)!=(10)\n"},
      {"no version file", good, nullptr, "current version not available from /etc_ro/lum_version(-2)\n",
       "current version not available"},
      {"no version key", good, "board=evb\n", "current version not available from /etc_ro/lum_version(1)\n",
       "current version not available"},
      {"empty installed value", good, "lum_version=\n", "current version not available",
       "current version not available from /etc_ro/lum_version(-3)\n"},
      {"empty package version, no installed one", empty_version.bytes(), "board=evb\n",
       "current version not available", "current version not available"},
      {"count past the table", huge.bytes(), kInstalled.c_str(), "read file info error:", "read file info error:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    EXPECT_EQ(verify(c.bytes, c.installed, &out), -1) << out;
    // An empty expected text matches any output. The magic case uses this, since its reason is
    // looked for in the run log alone.
    EXPECT_NE(out.find(c.printed), std::string::npos) << out;
    // The failure line is 31 characters plus the newline. Finding its last occurrence 32
    // characters from the end proves that nothing is printed after it.
    EXPECT_EQ(out.size() - out.rfind("lum_package_number_verify error\n"), 32u) << "ends with the failure tail";
    const std::string l = log();
    EXPECT_NE(l.find("lum_package_size_verify : " + c.logged), std::string::npos) << l;
    // The same tail in the log: 26 characters of function name and separator plus the 32 of the
    // message make 58.
    EXPECT_EQ(l.size() - l.rfind("lum_package_size_verify : lum_package_number_verify error\n"), 58u);
  }

  std::string out;
  ::unlink(sb.host(kPackage).c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(lum_package_size_verify(kPackage), -1);
  out = testing::internal::GetCapturedStdout();
  // For a package that can't be opened the console shows just the general failure line; the
  // system's reason goes to the log.
  EXPECT_EQ(out, "lum_package_number_verify error\n");
  EXPECT_NE(log().find("lum_package_size_verify : open package file error:No such file or directory\n"),
            std::string::npos);
}

TEST_F(VerifyTest, EveryByteAfterTheHeaderIsCovered) {
  const std::string good = good_package().bytes();
  // Samples the edges of the covered area: the first byte after the 68-byte header, a byte inside
  // each of the two 272-byte table entries, the first byte after the table at 612, and the last
  // byte of the file.
  const size_t positions[] = {68, 68 + 255, 68 + 272 + 260, 68 + 2 * 272, good.size() - 1};
  for (const size_t at : positions) {
    SCOPED_TRACE(at);
    std::string bytes = good;
    // Flipping the lowest bit moves the byte sum by exactly one, so the checksum is certain to
    // differ.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    std::string out;
    EXPECT_EQ(verify(bytes, kInstalled.c_str(), &out), -1);
    EXPECT_NE(out.find(") not equal crc("), std::string::npos) << out;
  }
  for (size_t at = 64; at < 68; ++at) {
    SCOPED_TRACE(at);
    std::string bytes = good;
    bytes[at] = static_cast<char>(0x5A);
    std::string out;
    EXPECT_EQ(verify(bytes, kInstalled.c_str(), &out), 0) << out;
  }
}

TEST_F(VerifyTest, NullPackagePathIsAProgrammingError) {
  // The call runs in a child process, and the pattern is matched against its standard error, so
  // the message printed on the way down has to contain the parameter's name.
  EXPECT_DEATH(lum_package_size_verify(nullptr), "i_package_path");
}

// ---- lum_dua_verify_delta --------------------------------------------------

TEST_F(VerifyTest, VerifyDeltaRecordsTheOutcome) {
  sb.write("/etc_ro/lum_version", kInstalled);
  // lum_dua_verify_delta() takes no path, so the package has to be at the place it looks in.
  sb.write(kPackage, good_package().bytes());
  testing::internal::CaptureStdout();
  EXPECT_EQ(lum_dua_verify_delta(), 0);
  (void)testing::internal::GetCapturedStdout();
  // The status file holds "0" after a pass and "1" after a failed check, and the return value
  // agrees with it.
  EXPECT_EQ(sb.read("/cache/lum_fota/update_status"), "0");
  EXPECT_NE(log().find("lum_dua_verify_delta : lum_dua_verify_delta success\n"), std::string::npos);

  sb.write(kPackage, good_package().set_crc(0).bytes());
  testing::internal::CaptureStdout();
  EXPECT_EQ(lum_dua_verify_delta(), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(sb.read("/cache/lum_fota/update_status"), "1");
  // The line appears twice because lum_package_size_verify() ends with it and
  // lum_dua_verify_delta() then prints it again; in the log the second one carries the outer
  // function's name.
  EXPECT_NE(out.find("lum_package_number_verify error\nlum_package_number_verify error\n"), std::string::npos);
  EXPECT_NE(log().find("lum_dua_verify_delta : lum_package_number_verify error\n"), std::string::npos);
  EXPECT_NE(log().find("lum_dua_verify_delta : lum_dua_verify_delta error\n"), std::string::npos);

  // A passed check whose status cannot be recorded is no pass.
  sb.write(kPackage, good_package().bytes());
  ::unlink(sb.host("/cache/lum_fota/update_status").c_str());
  // Turns the status path into a directory that is not empty, so it can be neither opened for
  // writing nor replaced by a file.
  sb.mkdirs("/cache/lum_fota/update_status/blocked");
  testing::internal::CaptureStdout();
  EXPECT_EQ(lum_dua_verify_delta(), -1);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("set recovery verify status error\n"), std::string::npos);
  // All three runs write to the same log, and the failed run above already left the closing error
  // line. Searching for both lines together ties the match to this run.
  EXPECT_NE(log().find("lum_dua_verify_delta : set recovery verify status error\n"
                       "lum_dua_verify_delta : lum_dua_verify_delta error\n"),
            std::string::npos);
}

}  // namespace
