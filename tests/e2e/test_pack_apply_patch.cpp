// lum_fota_pack apply-patch: the device's patch engine on host files, with the
// exit statuses a release script relies on.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "patch_writer.h"
#include "sandbox.h"

using lumtest::RunResult;
using lumtest::Sandbox;

namespace {

const std::string kPack = std::string(LUM_FOTA_BIN_DIR) + "/lum_fota_pack";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

RunResult pack(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  return lumtest::run_program(kPack, args, env);
}

// A firmware-like pair: the same image with a few edits and a new tail.
struct Pair {
  std::string old_bytes;
  std::string new_bytes;
};
Pair firmware_pair() {
  const std::string base = lumtest::pseudo_random_bytes(200 * 1024 + 77, 21);
  std::string next = base.substr(0, 50000) + "version 2.0.1" + base.substr(50000, 100000) + base.substr(160000);
  next.replace(1000, 4, "\x10\x20\x30\x40");
  return {base, next + lumtest::pseudo_random_bytes(5000, 22)};
}

TEST(PackApplyPatch, WritesWhatBspatchWritesFromHostPaths) {
  Sandbox sb;
  const std::string dir = sb.root() + "/release";
  sb.mkdirs("/release");
  const Pair p = firmware_pair();
  lumtest::write_host_file(dir + "/old.bin", p.old_bytes);
  const std::string patch = lumtest::run_bsdiff(p.old_bytes, p.new_bytes, dir);
  lumtest::write_host_file(dir + "/cpuap.patch", patch);

  // Paths on the command line are the host's own, whatever LUM_FOTA_ROOT says.
  const RunResult r = pack({"apply-patch", dir + "/old.bin", dir + "/new.bin", dir + "/cpuap.patch"},
                           {{"LUM_FOTA_ROOT", sb.root() + "/not-a-device"}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(lumtest::read_host_file(dir + "/new.bin") == p.new_bytes);
  EXPECT_TRUE(lumtest::read_host_file(dir + "/new.bin") == lumtest::run_bspatch(p.old_bytes, patch, dir));

  // Relative paths are taken from the working directory.
  std::vector<std::string> cd = {"-c", "cd \"$1\" && shift && exec \"$@\" apply-patch old.bin rel.bin cpuap.patch",
                                 "sh", dir};
  for (const std::string& word : lumtest::launcher(kPack)) cd.push_back(word);
  const RunResult rel = lumtest::run_program("/bin/sh", cd);
  EXPECT_EQ(rel.status, 0) << rel.out << rel.err;
  EXPECT_TRUE(lumtest::read_host_file(dir + "/rel.bin") == p.new_bytes);
}

TEST(PackApplyPatch, FailsWithTheEnginesMessagesAndLeavesNewAlone) {
  Sandbox sb;
  const std::string dir = sb.root();
  const Pair p = firmware_pair();
  std::string patch = lumtest::run_bsdiff(p.old_bytes, p.new_bytes, dir);
  lumtest::write_host_file(dir + "/old.bin", p.old_bytes);
  lumtest::write_host_file(dir + "/new.bin", "installed");

  const struct {
    const char* name;
    std::string patch;
    std::string out;
  } cases[] = {
      {"wrong magic", "BSDIFF39" + patch.substr(8), "lum_fota_applypatch : check magic error!\n"},
      {"cut short", patch.substr(0, patch.size() - 200), "lum_fota_applypatch : epfbz2 BZ2_bzRead error!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lumtest::write_host_file(dir + "/bad.patch", c.patch);
    const RunResult r = pack({"apply-patch", dir + "/old.bin", dir + "/new.bin", dir + "/bad.patch"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find("lum_fota_applypatch : "), std::string::npos) << r.err;
    EXPECT_TRUE(lumtest::read_host_file(dir + "/new.bin") == "installed");
  }
}

// The new file is never held whole: a header that announces 2 GiB needs no
// memory for it, and the patch fails on what it really lacks (its control
// block ends after one triple).
TEST(PackApplyPatch, NewSizeBeyondMemoryNeedsNoMemoryForIt) {
  Sandbox sb;
  const std::string dir = sb.root();
  lumtest::write_host_file(dir + "/old.bin", "old");
  lumtest::write_host_file(dir + "/new.bin", "installed");
  lumtest::write_host_file(dir + "/huge.patch", lumtest::make_patch({{0, 1, 0}}, "", "x", (int64_t{1} << 31) - 1));
  const std::vector<std::string> args = {"apply-patch", dir + "/old.bin", dir + "/new.bin", dir + "/huge.patch"};
  RunResult r;
  if (lumtest::emulated()) {
    // 32 bits leave no room for 2 GiB, and the emulator needs its own
    // address space: no limit is set.
    r = pack(args);
  } else if (kSanitized) {
    // The sanitizer's allocator ignores address-space limits; it has its own.
    r = pack(args, {{"ASAN_OPTIONS", "allocator_may_return_null=1:max_allocation_size_mb=256"}});
  } else {
    std::vector<std::string> sh = {"-c", "ulimit -v 262144 && exec \"$0\" \"$@\"", kPack};
    sh.insert(sh.end(), args.begin(), args.end());
    r = lumtest::run_program("/bin/sh", sh);
  }
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "lum_fota_applypatch : cpfbz2 BZ2_bzRead error! lenread=0 cbz2err=-1\n");
  EXPECT_EQ(lumtest::read_host_file(dir + "/new.bin"), "installed");
}

TEST(PackApplyPatch, UsageErrorsExitWithTwo) {
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"apply-patch", "old", "new"}, 2},
      {{"apply-patch", "old", "new", "patch", "extra"}, 2},
      {{"no-such-command"}, 2},
      {{"--help"}, 0},
      {{"apply-patch", "--help"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult r = pack(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.status == 0 ? "apply-patch" : "--help"), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
