// lum_fota_pack diff: one patch from the package's generator, which the tool's
// own apply-patch (the device's engine) and Debian's bspatch turn into NEW.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "patch_writer.h"
#include "sandbox.h"

using lumtest::read_host_file;
using lumtest::RunResult;
using lumtest::Sandbox;
using lumtest::write_host_file;

namespace {

const std::string kPack = std::string(LUM_FOTA_BIN_DIR) + "/lum_fota_pack";

RunResult pack(const std::vector<std::string>& args) { return lumtest::run_program(kPack, args); }

TEST(PackDiff, ThePatchTurnsOldIntoNew) {
  Sandbox sb;
  const std::string d = sb.root();
  const std::string old_bytes = lumtest::pseudo_random_bytes(300000, 5);
  std::string new_bytes = old_bytes;
  new_bytes.replace(1000, 7, "version");
  new_bytes.insert(150000, lumtest::pseudo_random_bytes(4000, 6));
  write_host_file(d + "/old.bin", old_bytes);
  write_host_file(d + "/new.bin", new_bytes);

  RunResult r = pack({"diff", d + "/old.bin", d + "/new.bin", d + "/p", "--threads", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = pack({"apply-patch", d + "/old.bin", d + "/out.bin", d + "/p"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(read_host_file(d + "/out.bin") == new_bytes);
  EXPECT_TRUE(lumtest::run_bspatch(old_bytes, read_host_file(d + "/p"), d) == new_bytes);

  // A missing input: one line, and no patch.
  r = pack({"diff", d + "/none.bin", d + "/new.bin", d + "/q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "lum_fota_pack diff: " + d + "/none.bin: No such file or directory\n");
  EXPECT_FALSE(sb.exists("/q"));
}

}  // namespace
