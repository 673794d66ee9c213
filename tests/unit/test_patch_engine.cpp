// The BSDIFF40 engine: byte-identical to Debian's bspatch on real patches,
// exact on hand-made control streams that bsdiff never writes, and safe on
// hostile patches (every one fails with its messages and leaves an existing new
// file alone). Every table runs on both builds: the one-thread build and the
// build with a decoder thread per block, which must not differ in a byte or a
// message.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "patch_engine.h"
#include "patch_writer.h"
#include "sandbox.h"

using lumtest::bz2_compress;
using lumtest::control_bytes;
using lumtest::make_patch;
using lumtest::make_patch_raw_ctrl;
using lumtest::patch_int;
using lumtest::patch_int_raw;
using lumtest::PatchTriple;
using lumtest::pseudo_random_bytes;
using lumtest::SandboxTest;

namespace {

constexpr const char* kOld = "/mnt/imagefs/ap_cpuap.bin";
constexpr const char* kNew = "/cache/lum_fota/ap_cpuap_new.bin";
constexpr const char* kPatch = "/cache/lum_fota/patch";
constexpr int64_t k2p31 = int64_t{1} << 31;

const std::string kEpfOpened = "lum_fota_applypatch : epfbz2 BZ2_bzReadOpen success!\n";

struct Outcome {
  int rc;
  std::string out;  // console
  std::string err;  // run-log lines: no log is open, so they go to standard error
};

// The builds, as g_patch_engine_threads selects them: one thread with libbz2
// alone, one thread with our own block decoder, the decoder threads, the
// decoder threads with one and with two workers decoding the diff stream's
// blocks ahead.
constexpr int kBuilds[] = {-1, 1, 2, 3, 4};

class PatchEngineTest : public SandboxTest {
 protected:
  void TearDown() override {
    g_patch_engine_threads = 0;
    SandboxTest::TearDown();
  }
  Outcome apply(const char* old_path = kOld, const char* new_path = kNew) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = lum_fota_applypatch(old_path, new_path, kPatch);
    Outcome o{rc, testing::internal::GetCapturedStdout(), ""};
    o.err = testing::internal::GetCapturedStderr();
    return o;
  }
  std::string work_dir() {
    sb.mkdirs("/work");
    return sb.host("/work");
  }
};

std::string with_field(std::string patch, size_t at, const std::string& bytes) {
  return patch.replace(at, bytes.size(), bytes);
}

std::string edit(std::string s, size_t at, const std::string& bytes) { return s.replace(at, bytes.size(), bytes); }

TEST(DecodePatchInt, SignAndMagnitudeWithinThirtyOneBits) {
  const struct {
    std::string bytes;
    int rc;
    int32_t value;
  } cases[] = {
      {patch_int(0), 0, 0},
      {patch_int(1), 0, 1},
      {patch_int(-1), 0, -1},
      {patch_int(0x12345678), 0, 0x12345678},
      {patch_int(k2p31 - 1), 0, INT32_MAX},
      {patch_int(-(k2p31 - 1)), 0, -INT32_MAX},
      {patch_int_raw(0, true), 0, 0},  // "negative zero"
      // Magnitudes that do not fit 31 bits are corruption, not their low bits.
      {patch_int(k2p31), -1, 0},
      {patch_int(-k2p31), -1, 0},
      {patch_int((int64_t{1} << 32) + 5), -1, 0},
      {patch_int_raw(uint64_t{1} << 48, false), -1, 0},
      {patch_int_raw(uint64_t{1} << 56 | 7, true), -1, 0},
  };
  for (const auto& c : cases) {
    int32_t v = 0x5A5A5A5A;
    const int rc = decode_patch_int(reinterpret_cast<const unsigned char*>(c.bytes.data()), &v);
    EXPECT_EQ(rc, c.rc) << testing::PrintToString(c.bytes);
    EXPECT_EQ(v, c.rc == 0 ? c.value : 0x5A5A5A5A) << testing::PrintToString(c.bytes);
  }
}

// Pairs that bsdiff sees in practice; the engine's result must be the new file
// and identical to what bspatch makes of the same patch.
TEST_F(PatchEngineTest, MatchesBspatchOnRealPatches) {
  const std::string base = pseudo_random_bytes(48 * 1024, 7);
  // Firmware-like: a table of 32-bit pointers that a relink moves by 0x40.
  std::string table, moved;
  for (uint32_t i = 0; i < 8192; ++i) {
    table += lumtest::le32(0x80010000u + i * 24);
    moved += lumtest::le32(0x80010040u + i * 24);
  }
  const std::string text = [] {
    std::string t;
    for (int i = 0; t.size() < 70000; ++i) t += "partition cpuap block " + std::to_string(i * 37 % 1000) + " ok\n";
    return t;
  }();
  const struct {
    const char* name;
    const char* old_path;
    std::string old_bytes;
    std::string new_bytes;
  } cases[] = {
      {"identical", kOld, base, base},
      {"small edits", kOld, base, edit(edit(base, 100, "\x01\x02\x03"), 30000, "EDIT")},
      {"insertion", kOld, base, base.substr(0, 20000) + pseudo_random_bytes(3000, 8) + base.substr(20000)},
      {"deletion", kOld, base, base.substr(0, 10000) + base.substr(15000)},
      {"appended data", kOld, base, base + pseudo_random_bytes(20000, 9)},
      {"truncated", kOld, base, base.substr(0, 30001)},
      {"unrelated random data", kOld, base, pseudo_random_bytes(40000, 10)},
      {"length not a multiple of 1024", kOld, text, edit(text, 5000, "partition cpuphy") + "end\n"},
      {"relinked pointer table", kOld, table + text, moved + edit(text, 100, "X")},
      {"one byte", kOld, "a", "b"},
      // The boot loader's old data is its whole MTD partition, padding and all.
      {"old data from an MTD device", "/dev/mtd3", base + std::string(16384, '\xFF'),
       edit(base, 4096, "uboot 2024.1")},
  };
  const std::string work = work_dir();
  for (const int threads : kBuilds)
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
    g_patch_engine_threads = threads;
    sb.write(c.old_path, c.old_bytes);
    const std::string patch = lumtest::run_bsdiff(c.old_bytes, c.new_bytes, work);
    ASSERT_FALSE(patch.empty());
    sb.write(kPatch, patch);
    const Outcome o = apply(c.old_path);
    EXPECT_EQ(o.rc, 0) << o.out << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, kEpfOpened);
    const std::string engine = sb.read(kNew);
    EXPECT_TRUE(engine == c.new_bytes) << "engine output differs from the new file";
    EXPECT_TRUE(engine == lumtest::run_bspatch(c.old_bytes, patch, work)) << "engine and bspatch differ";
  }
}

// Control streams that bsdiff never writes but the format allows.
TEST_F(PatchEngineTest, AppliesHandMadeControlStreams) {
  const std::string old = "ABCDEFGHIJKLMNOP";
  const std::string z4(4, '\0');
  const std::string far_ctrl = [] {
    // Out to old position 3 * 2^31 and back again: only exact wide
    // arithmetic lands on old byte 6 at the end.
    std::vector<PatchTriple> t;
    for (int i = 0; i < 3; ++i) t.push_back({1, 0, k2p31 - 1});
    for (int i = 0; i < 3; ++i) t.push_back({1, 0, -(k2p31 - 1)});
    t.push_back({1, 0, 0});
    return control_bytes(t);
  }();
  const std::string extra2500 = pseudo_random_bytes(2500, 3);
  const struct {
    const char* name;
    std::string patch;
    std::string expected;
  } cases[] = {
      {"empty new file", make_patch({}, "", "", 0), ""},
      {"empty new file, header only",
       "BSDIFF40" + patch_int(0) + patch_int(0) + patch_int(0), ""},
      {"negative zero lengths", "BSDIFF40" + patch_int_raw(0, true) + patch_int(0) + patch_int_raw(0, true), ""},
      {"negative ctrl[2] reads an old region twice", make_patch({{8, 0, -8}, {8, 0, 0}}, std::string(16, '\0'), "", 16),
       old.substr(0, 8) + old.substr(0, 8)},
      {"diff bytes add modulo 256", make_patch({{4, 0, 0}}, std::string("\x01\xBF\x00\xFF", 4), "", 4),
       std::string("B\x01" "C\x43", 4)},
      {"old positions before the old file", make_patch({{0, 0, -2}, {6, 0, 0}}, "abcdef", "", 6),
       std::string("ab") + char('c' + 'A') + char('d' + 'B') + char('e' + 'C') + char('f' + 'D')},
      {"old positions past the old file", make_patch({{0, 0, 14}, {4, 0, 1000}, {4, 0, 0}}, z4 + "wxyz", "", 8),
       std::string("OP\0\0wxyz", 8)},
      {"old position far outside in both directions", make_patch_raw_ctrl(far_ctrl, std::string(7, '\0'), "", 7),
       std::string("A\0\0\0\0\0G", 7)},
      {"negative zero in control values",
       make_patch_raw_ctrl(patch_int(2) + patch_int_raw(0, true) + patch_int_raw(0, true) + patch_int(2) + patch_int(2) +
                               patch_int(0),
                           z4, "xy", 6),
       "ABCDxy"},
      {"length not a multiple of 1024", make_patch({{0, 2500, 0}}, "", extra2500, 2500), extra2500},
  };
  for (const int threads : kBuilds)
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
    g_patch_engine_threads = threads;
    sb.write(kOld, old);
    sb.write(kNew, "stale content of a previous run");
    sb.write(kPatch, c.patch);
    const Outcome o = apply();
    EXPECT_EQ(o.rc, 0) << o.out << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(sb.read(kNew) == c.expected) << testing::PrintToString(sb.read(kNew));
  }
}

// Hostile and broken patches: each fails with exactly its messages, without a
// crash, an over-read or an endless loop, and the new file is not touched.
TEST_F(PatchEngineTest, RejectsHostilePatchesWithTheirMessages) {
  const std::string old = pseudo_random_bytes(64, 5);
  const std::string diff10(10, '\x01');
  const std::string good10 = make_patch({{4, 2, 0}, {4, 0, 0}}, std::string(8, '\x01'), "xy", 10);
  const lumtest::PatchBlocks blocks =
      lumtest::compress_blocks(control_bytes({{5000, 0, 0}}), pseudo_random_bytes(5000, 6), "");
  // Two million triples (0, 0, 0) in a few hundred bytes.
  const std::string bomb = make_patch_raw_ctrl(std::string(24 * 2000000, '\0'), "x", "", 1);
  ASSERT_LT(bomb.size(), 4096u);

  const std::string len_out = "lum_fota_applypatch : len error!\n";
  const std::string len_err = "lum_fota_applypatch : bzctrllen error!\n";
  const auto cpf_read = [](int lenread, int err) {
    return "lum_fota_applypatch : cpfbz2 BZ2_bzRead error! lenread=" + std::to_string(lenread) +
           " cbz2err=" + std::to_string(err) + "\n";
  };
  const std::string ctrl0_out = "lum_fota_applypatch : newpos + ctrl[0] error!\n";
  const std::string ctrl0_err = kEpfOpened + "lum_fota_applypatch : newpos + ctrl[0] error!\n";
  const std::string dpf_out = "lum_fota_applypatch : dpfbz2 BZ2_bzRead error!\n";
  const std::string dpf_err = kEpfOpened + dpf_out;
  const std::string epf_out = "lum_fota_applypatch : epfbz2 BZ2_bzRead error!\n";
  const std::string epf_err = kEpfOpened + epf_out;

  const struct {
    const char* name;
    std::string patch;
    std::string out;
    std::string err;
    bool empty_old = false;
  } cases[] = {
      {"20-byte patch", good10.substr(0, 20), "Corrupt patch\nlum_fota_applypatch : fread(fp_patch)\n", ""},
      {"empty patch file", "", "Corrupt patch\nlum_fota_applypatch : fread(fp_patch)\n", ""},
      {"wrong magic", with_field(good10, 0, "BSDIFF41").substr(0, 40), "lum_fota_applypatch : check magic error!\n",
       "lum_fota_applypatch : check magic error!\n"},
      {"sign bit on newsize", with_field(good10, 24, patch_int(-10)), len_out, len_err},
      {"negative bzctrllen", with_field(good10, 8, patch_int(-1)), len_out, len_err},
      {"negative bzdatalen", with_field(good10, 16, patch_int(-(k2p31 - 1))), len_out, len_err},
      // Read as its low 32 bits, this newsize would be a plausible 10.
      {"newsize past 31 bits", with_field(good10, 24, patch_int((int64_t{1} << 32) + 10)), len_out, len_err},
      {"bzdatalen of 2^31", with_field(good10, 16, patch_int(k2p31)), len_out, len_err},
      {"bzctrllen in the top byte", with_field(good10, 8, patch_int_raw(uint64_t{1} << 56, false)), len_out, len_err},
      // 32 + bzctrllen + bzdatalen wraps around in 32 bits.
      {"block lengths that wrap around",
       with_field(with_field(good10, 8, patch_int(k2p31 - 1)), 16, patch_int(k2p31 - 1)),
       "lum_fota_applypatch : dpfbz2 BZ2_bzReadOpen error! bz2err = -1\n",
       "lum_fota_applypatch : dpfbz2 BZ2_bzReadOpen error! bz2err = -1\n"},
      {"control block past the end", with_field(good10.substr(0, 32), 8, patch_int(1)),
       "lum_fota_applypatch : dpfbz2 BZ2_bzReadOpen error! bz2err = -1\n",
       "lum_fota_applypatch : dpfbz2 BZ2_bzReadOpen error! bz2err = -1\n"},
      {"extra block past the end", with_field(good10, 16, patch_int(100000)),
       "lum_fota_applypatch : epfbz2 BZ2_bzReadOpen error! bz2err = -1\n",
       "lum_fota_applypatch : epfbz2 BZ2_bzReadOpen error! bz2err = -1\n"},
      {"empty old file", good10, "lum_fota_applypatch : oldsize error!\n",
       kEpfOpened + "lum_fota_applypatch : oldsize error!\n", true},
      {"control block ends early", make_patch({{4, 0, 0}}, diff10, "", 10), cpf_read(0, -1), kEpfOpened + cpf_read(0, -1)},
      {"control block ends inside a triple",
       make_patch_raw_ctrl(control_bytes({{4, 0, 0}}) + patch_int(4) + std::string(4, '\0'), diff10, "", 10), cpf_read(4, 4),
       kEpfOpened + cpf_read(4, 4)},
      // Read as its low 32 bits, this ctrl[0] would be a plausible 10.
      {"ctrl[0] past 31 bits",
       make_patch_raw_ctrl(patch_int((int64_t{1} << 32) + 10) + patch_int(0) + patch_int(0), diff10, "", 10),
       cpf_read(8, 0), kEpfOpened + cpf_read(8, 0)},
      {"ctrl[2] past 31 bits", make_patch_raw_ctrl(patch_int(4) + patch_int(0) + patch_int(k2p31), diff10, "", 10),
       cpf_read(8, 4), kEpfOpened + cpf_read(8, 4)},
      {"millions of no-progress triples", bomb, cpf_read(8, 0), kEpfOpened + cpf_read(8, 0)},
      {"negative ctrl[0] at the start", make_patch({{-1, 0, 0}}, diff10, "", 10), ctrl0_out, ctrl0_err},
      {"negative ctrl[0] later", make_patch({{4, 0, 0}, {-2, 0, 0}}, diff10, "", 10), dpf_out, dpf_err},
      {"ctrl[0] past newsize", make_patch({{11, 0, 0}}, diff10 + "x", "", 10), ctrl0_out, ctrl0_err},
      {"ctrl[0] of 2^31 - 1", make_patch({{4, 0, 0}, {k2p31 - 1, 0, 0}}, diff10, "", 10), ctrl0_out, ctrl0_err},
      {"ctrl[1] past newsize", make_patch({{4, 7, 0}}, diff10, "1234567", 10), "newpos + ctrl[1] error!\n",
       kEpfOpened + "lum_fota_applypatch : newpos + ctrl[1] error!\n"},
      {"negative ctrl[1] past the start", make_patch({{0, -1, 0}}, diff10, "", 10), "newpos + ctrl[1] error!\n",
       kEpfOpened + "lum_fota_applypatch : newpos + ctrl[1] error!\n"},
      {"negative ctrl[1]", make_patch({{4, -2, 0}}, diff10, "", 10), epf_out, epf_err},
      {"diff block shorter than ctrl[0]", make_patch({{10, 0, 0}}, "123", "", 10), dpf_out, dpf_err},
      {"extra block shorter than ctrl[1]", make_patch({{0, 10, 0}}, "", "123", 10), epf_out, epf_err},
      {"truncated diff stream",
       lumtest::assemble_patch({blocks.ctrl, blocks.diff.substr(0, blocks.diff.size() / 2), ""}, 5000), dpf_out,
       dpf_err},
      {"truncated extra stream at the end of the file",
       lumtest::assemble_patch({bz2_compress(control_bytes({{0, 10, 0}})), bz2_compress(""),
                                bz2_compress(pseudo_random_bytes(10, 4)).substr(0, 20)},
                               10),
       epf_out, epf_err},
      {"control stream without bzip2 magic",
       lumtest::assemble_patch({"BZx" + bz2_compress(control_bytes({{10, 0, 0}})).substr(3), bz2_compress(diff10),
                                bz2_compress("")},
                               10),
       cpf_read(0, -5), kEpfOpened + cpf_read(0, -5)},
      {"diff stream with corrupt data",
       lumtest::assemble_patch({blocks.ctrl, edit(blocks.diff, blocks.diff.size() / 2, "\x55\xAA\x55\xAA"), ""}, 5000),
       dpf_out, dpf_err},
  };
  for (const int threads : kBuilds)
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
    g_patch_engine_threads = threads;
    sb.write(kOld, c.empty_old ? "" : old);
    sb.write(kNew, "precious");
    sb.write(kPatch, c.patch);
    const Outcome o = apply();
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(sb.read(kNew), "precious");
    EXPECT_FALSE(sb.exists(std::string(kNew) + ".part"));
  }
}

// Images larger than every buffer of the engine: reads that span the 1 MiB
// slices of the new file and the chunks the decoder threads hand over, more
// triples than the decoders keep in flight, long and short steps mixed. Both
// builds must make what bspatch makes, and a fault deep in any block must end
// both with the same messages, after slices have gone out, without touching
// the new path.
TEST_F(PatchEngineTest, LargeImagesOnBothBuilds) {
  const std::string old = pseudo_random_bytes(3 << 20, 21);
  std::vector<PatchTriple> steps;
  int64_t newsize = 0;
  int64_t add_total = 0;
  int64_t copy_total = 0;
  const auto step = [&](int64_t add, int64_t copy, int64_t seek) {
    steps.push_back({add, copy, seek});
    newsize += add + copy;
    add_total += add;
    copy_total += copy;
  };
  step(700000, 300000, -4096);   // longer than a read, a chunk and a slice
  for (int i = 0; i < 20000; ++i) step(37 + i % 200, i % 7, (i % 3) - 1);
  step(1 << 20, 0, -(1 << 20));  // reads an old region twice
  step(5000, 200000, 3 << 20);   // ends far past the old file
  step(4000, 10, 0);
  const std::string diff = pseudo_random_bytes(static_cast<size_t>(add_total), 22);
  const std::string extra = pseudo_random_bytes(static_cast<size_t>(copy_total), 23);
  const std::string good = make_patch(steps, diff, extra, newsize);
  const std::string expected = lumtest::run_bspatch(old, good, work_dir());
  ASSERT_EQ(expected.size(), static_cast<size_t>(newsize));

  const lumtest::PatchBlocks blocks = lumtest::compress_blocks(control_bytes(steps), diff, extra);
  std::vector<PatchTriple> bad_ctrl = steps;
  bad_ctrl[15000].add = newsize;  // after laps of the decoders' ring
  const lumtest::PatchBlocks cut = lumtest::compress_blocks(control_bytes(bad_ctrl), diff, extra);
  const std::string dpf = "lum_fota_applypatch : dpfbz2 BZ2_bzRead error!\n";
  const std::string epf = "lum_fota_applypatch : epfbz2 BZ2_bzRead error!\n";
  const struct {
    const char* name;
    std::string patch;
    std::string out;  // empty: success
  } cases[] = {
      {"good patch", good, ""},
      {"diff block damaged in its last part",
       lumtest::assemble_patch({blocks.ctrl, edit(blocks.diff, blocks.diff.size() * 3 / 4, "\x55\xAA\x55\xAA"),
                                blocks.extra},
                               newsize),
       dpf},
      {"extra block cut short", lumtest::assemble_patch({blocks.ctrl, blocks.diff, blocks.extra.substr(0, blocks.extra.size() * 2 / 3)}, newsize), epf},
      {"control value out of bounds far in", lumtest::assemble_patch(cut, newsize),
       "lum_fota_applypatch : newpos + ctrl[0] error!\n"},
      {"diff block shorter than the control block says",
       lumtest::assemble_patch({blocks.ctrl, bz2_compress(diff.substr(0, diff.size() - 1)), blocks.extra}, newsize), dpf},
  };
  for (const int threads : kBuilds)
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
    g_patch_engine_threads = threads;
    sb.write(kOld, old);
    sb.write(kNew, "precious");
    sb.write(kPatch, c.patch);
    const Outcome o = apply();
    EXPECT_EQ(o.out, c.out);
    EXPECT_FALSE(sb.exists(std::string(kNew) + ".part"));
    if (c.out.empty()) {
      EXPECT_EQ(o.rc, 0);
      EXPECT_TRUE(sb.read(kNew) == expected) << "output differs from bspatch's";
    } else {
      EXPECT_EQ(o.rc, -1);
      EXPECT_EQ(o.err, kEpfOpened + c.out);
      EXPECT_EQ(sb.read(kNew), "precious");
    }
  }
}

TEST_F(PatchEngineTest, MissingFilesFailWithTheirMessages) {
  sb.write(kNew, "precious");
  Outcome o = apply();
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.out, "fopen(/cache/lum_fota/patch) error!\n");
  EXPECT_EQ(o.err, "");

  sb.write(kPatch, make_patch({{0, 1, 0}}, "", "x", 1));
  o = apply("/mnt/imagefs/missing.bin");
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.out, "open /mnt/imagefs/missing.bin error\n");
  EXPECT_EQ(o.err, kEpfOpened);
  EXPECT_EQ(sb.read(kNew), "precious");

  // The new file is made only after the image is complete; a directory that
  // is not there fails the write phase.
  sb.write(kOld, "o");
  o = apply(kOld, "/cache/nowhere/new.bin");
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.out, "lum_fota_applypatch : fopen(/cache/nowhere/new.bin) error!\n");
  EXPECT_EQ(o.err, kEpfOpened + "lum_fota_applypatch : fopen(/cache/nowhere/new.bin) error!\n");
}

TEST_F(PatchEngineTest, OldAndNewMayBeTheSameFile) {
  // The old file is read whole before the new one is created, so a caller can
  // patch a work copy in place.
  sb.write(kOld, "abcd");
  sb.write(kPatch, make_patch({{4, 2, 0}}, std::string(4, '\x01'), "ef", 6));
  const Outcome o = apply(kOld, kOld);
  EXPECT_EQ(o.rc, 0) << o.out;
  EXPECT_EQ(sb.read(kOld), "bcdeef");
}

}  // namespace
