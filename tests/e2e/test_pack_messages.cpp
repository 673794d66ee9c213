// What lum_fota_pack says when it refuses: the lint of firmware directories in
// create (unknown image files, images that disappear, an empty package), sizes
// with units, the version, and usage errors of one line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "firmware.h"
#include "sandbox.h"

using lumtest::RunResult;
using lumtest::Sandbox;

namespace {

// The tests start the built program as a process, so LUM_FOTA_BIN_DIR has to name the directory
// that holds lum_fota_pack.
const std::string kPack = std::string(LUM_FOTA_BIN_DIR) + "/lum_fota_pack";

RunResult pack(const std::vector<std::string>& args) { return lumtest::run_program(kPack, args); }

size_t lines_of(const std::string& text) { return lumtest::split_lines(text).size(); }

// Both paths lie under one case's sandbox root. The cases edit the files below them and leave the
// paths alone.
struct firmware_pair {
  std::string old_dir;
  std::string new_dir;
};

// The new firmware is derived from the same old one that is written here, so create accepts the
// pair as it stands; each refusal then comes from what the case changed.
firmware_pair write_pair(const Sandbox& sb) {
  const lumtest::Firmware old_fw = lumtest::old_firmware();
  firmware_pair p{sb.root() + "/old", sb.root() + "/new"};
  lumtest::write_firmware_dir(old_fw, p.old_dir);
  lumtest::write_firmware_dir(lumtest::new_firmware(old_fw), p.new_dir);
  return p;
}

TEST(PackCreateLint, RefusesWhatWouldSilentlyLeaveAnImageOut) {
  struct lint_case {
    const char* name;
    // A plain function pointer takes only lambdas without captures, so a change gets all it needs
    // from the pair. It must return void because ASSERT_EQ leaves the function with a bare return.
    void (*change)(const firmware_pair&);  // to the directories
    std::vector<std::string> options;
    int status;
    // OLD and NEW stand for the two directories and are replaced before the search, since the
    // sandbox path is known only at run time.
    std::string says;  // a line of standard error ("" for none)
  };
  const lint_case cases[] = {
      {"an unknown file under imagefs/",
       [](const firmware_pair& p) {
         // The rename adds an unknown name and also takes a known image away; the case asks for
         // the message about the unknown name.
         ASSERT_EQ(std::rename((p.new_dir + "/imagefs/ap_cpuap.bin").c_str(), (p.new_dir + "/imagefs/cpuap.bin").c_str()), 0);
       },
       {}, 1,
       "lum_fota_pack create: NEW/imagefs/cpuap.bin: not an image the agent knows (the names are "},
      {"an unknown file under the old imagefs/",
       [](const firmware_pair& p) { lumtest::write_host_file(p.old_dir + "/imagefs/README", "x"); }, {}, 1,
       "lum_fota_pack create: OLD/imagefs/README: not an image the agent knows"},
      {"an image of OLD missing in NEW",
       [](const firmware_pair& p) { ASSERT_EQ(std::remove((p.new_dir + "/imagefs/ap_cpuap.bin").c_str()), 0); }, {},
       1,
       "lum_fota_pack create: cpuap: OLD/imagefs/ap_cpuap.bin is in the old firmware but the new one has no "
       "NEW/imagefs/ap_cpuap.bin (a misspelt name?); --allow-removed leaves the device's copy as it is"},
      {"the boot loader of OLD missing in NEW",
       [](const firmware_pair& p) { ASSERT_EQ(std::remove((p.new_dir + "/uboot.bin").c_str()), 0); }, {}, 1,
       "lum_fota_pack create: uboot: OLD/uboot.bin is in the old firmware but the new one has no NEW/uboot.bin"},
      {"a removal that is allowed",
       [](const firmware_pair& p) { ASSERT_EQ(std::remove((p.new_dir + "/imagefs/ap_cpuap.bin").c_str()), 0); },
       {"--allow-removed"}, 0, ""},
      {"an empty package",
       [](const firmware_pair& p) {
         // The old tree has to go first: cp -a onto an existing directory would put the copy
         // inside it, as new/old, and the firmwares would still differ.
         ASSERT_EQ(lumtest::run_program("/bin/sh", {"-c", "rm -rf '" + p.new_dir + "' && cp -a '" + p.old_dir + "' '" +
                                                              p.new_dir + "'"})
                       .status,
                   0);
       },
       {}, 1,
       "lum_fota_pack create: no entry differs between the firmwares: the package would carry nothing (--allow-empty "
       "writes it)"},
      {"an empty package that is allowed",
       [](const firmware_pair& p) {
         ASSERT_EQ(lumtest::run_program("/bin/sh", {"-c", "rm -rf '" + p.new_dir + "' && cp -a '" + p.old_dir + "' '" +
                                                              p.new_dir + "'"})
                       .status,
                   0);
       },
       {"--allow-empty"}, 0, "lum_fota_pack create: warning: no entry differs"},
      {"a partition size with a unit", [](const firmware_pair&) {}, {"--uboot-partition-size", "512k"}, 0, ""},
      {"a manifest size with a unit",
       [](const firmware_pair& p) {
         lumtest::write_host_file(p.old_dir + "/manifest", "version=LUM_V1.0.0\nuboot_partition_size=0.5MiB\n");
       },
       {}, 1, "lum_fota_pack create: OLD/manifest:2: uboot_partition_size: expected bytes or a number with a unit"},
      {"a manifest size in MiB",
       [](const firmware_pair& p) {
         lumtest::write_host_file(p.old_dir + "/manifest", "version=LUM_V1.0.0\nuboot_partition_size=1MiB\n");
       },
       {}, 0, ""},
  };
  for (const lint_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sandbox for each case keeps one case's removals from the next, and no earlier pkg
    // can satisfy the check at the end.
    Sandbox sb;
    const firmware_pair p = write_pair(sb);
    c.change(p);
    std::vector<std::string> args = {"create", "--old", p.old_dir, "--new", p.new_dir, "-o", sb.root() + "/pkg"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = pack(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    std::string says = c.says;
    // The first element spells out its pair type so that the list's type can be deduced; the
    // second can then be bare braces.
    for (const auto& [word, dir] : {std::pair<std::string, std::string>{"OLD", p.old_dir}, {"NEW", p.new_dir}}) {
      // Each search starts again at the front, so the loop ends only if the directory path does
      // not itself contain the word. OLD/uboot.bin becomes the sandbox root plus /old/uboot.bin,
      // while "old firmware" in lower case stays.
      for (size_t at; (at = says.find(word)) != std::string::npos;) says.replace(at, word.size(), dir);
    }
    // An empty text asks nothing of standard error; it does not demand silence.
    if (!says.empty()) {
      EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    }
    struct stat st;
    EXPECT_EQ(::stat((sb.root() + "/pkg").c_str(), &st) == 0, c.status == 0) << "a package only on success";
  }
}

TEST(PackUsage, OneErrorLineAndTheProjectVersion) {
  const RunResult v = pack({"--version"});
  EXPECT_EQ(v.status, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test and more text may
  // follow the version.
  EXPECT_EQ(v.out.rfind(std::string("lum_fota_pack ") + LUM_FOTA_PROJECT_VERSION, 0), 0u) << v.out;
  struct usage_case {
    std::vector<std::string> args;
    std::string says;
  };
  // The names a, b and c are never created here: a bad size must end as a usage error, status 2,
  // not as a firmware refusal, status 1. 100k is 102400 bytes, less than one block of 131072,
  // whereas the 512k accepted above is exactly four.
  const usage_case cases[] = {
      {{"frobnicate"}, "lum_fota_pack: unknown command frobnicate (lum_fota_pack --help lists the commands)"},
      {{"list"}, "lum_fota_pack list: PACKAGE is required (lum_fota_pack list --help shows the usage)"},
      {{"create", "--old", "a", "--new", "b", "-o", "c", "--uboot-partition-size", "512q"},
       "lum_fota_pack create: --uboot-partition-size: expected bytes or a number with a unit k, M or G"},
      {{"create", "--old", "a", "--new", "b", "-o", "c", "--uboot-partition-size", "100k"},
       "lum_fota_pack create: --uboot-partition-size: must be a positive multiple of 0x20000 (128k) below 4G"},
  };
  for (const usage_case& c : cases) {
    SCOPED_TRACE(c.says);
    const RunResult r = pack(c.args);
    EXPECT_EQ(r.status, 2);
    // The count covers all of standard error, so a usage text printed after the message would fail
    // here.
    EXPECT_EQ(lines_of(r.err), 1u) << r.err;
    EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
  }
}

}  // namespace
