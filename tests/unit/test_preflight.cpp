#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "manifest.h"
#include "patch_writer.h"
#include "preflight.h"
#include "sandbox.h"

using lumtest::kMtdEraseSize;
using lumtest::pseudo_random_bytes;
using lumtest::SandboxTest;

namespace {

constexpr uint32_t kPartition = 4 * kMtdEraseSize;

lum_digest digest_of(const std::string& bytes) {
  lum_digest d;
  d.present = true;
  d.len = static_cast<uint32_t>(bytes.size());
  lum_sha256(bytes.data(), bytes.size(), d.sha256);
  return d;
}

// A boot loader partition with a factory bad block holds its data over the
// good blocks (as the writer and nandwrite lay it out); the preflight reads it
// as the patch engine does, so the package made for that loader is accepted,
// and one made for another is still refused.
TEST_F(SandboxTest, APreflightReadsABootLoaderAroundABadBlockAsThePatchDoes) {
  const std::string loader = pseudo_random_bytes(3 * kMtdEraseSize - 5000, 31);
  const std::string logical = loader + std::string(kPartition - loader.size(), '\xFF');
  const std::string junk(kMtdEraseSize, '\x00');
  sb.add_partitions({{"uboot", kPartition, std::string()}});
  sb.write(sb.mtd_device("uboot"),
           logical.substr(0, kMtdEraseSize) + junk + logical.substr(kMtdEraseSize, 2 * kMtdEraseSize));
  sb.write(sb.mtd_device("uboot") + ".faults", "bad 1\n");

  lum_manifest_entry e;
  std::snprintf(e.head.name, sizeof e.head.name, "%s", "uboot");
  e.source = digest_of(logical);
  lum_digest have;
  EXPECT_EQ(lum_preflight_entry_state(e, lum_preflight_device_view(), &have), PREFLIGHT_SOURCE)
      << lum_digest_text(have);
  EXPECT_TRUE(lum_digest_equal(have, e.source));

  e.source = digest_of(sb.read(sb.mtd_device("uboot")));
  EXPECT_EQ(lum_preflight_entry_state(e, lum_preflight_device_view(), &have), PREFLIGHT_MISMATCH);
}

}  // namespace
