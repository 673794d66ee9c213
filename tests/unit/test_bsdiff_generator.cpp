// The patch generator of lum_fota_pack: its patches are BSDIFF40 that Debian's
// bspatch and the agent's own engine both turn into the new file, about as
// small as Debian's bsdiff makes them, and the same on every machine.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bsdiff_generator.h"
#include "bz2_encoder.h"
#include "patch_engine.h"
#include "patch_writer.h"
#include "sandbox.h"

using lumtest::pseudo_random_bytes;
using lumtest::SandboxTest;

namespace {

constexpr const char* kOld = "/work/old.bin";
constexpr const char* kNew = "/work/new.bin";
constexpr const char* kPatch = "/work/patch";

std::string make(const std::string& old_bytes, const std::string& new_bytes, unsigned threads = 0) {
  bsdiff_options opt;
  opt.threads = threads;
  std::string patch;
  std::string error;
  EXPECT_TRUE(bsdiff_make_patch(reinterpret_cast<const uint8_t*>(old_bytes.data()), old_bytes.size(),
                                reinterpret_cast<const uint8_t*>(new_bytes.data()), new_bytes.size(), opt, &patch,
                                &error))
      << error;
  return patch;
}

std::string edit(std::string s, size_t at, const std::string& bytes) { return s.replace(at, bytes.size(), bytes); }

// A relinked image: a table of 32-bit pointers that all move by 0x40, which
// only approximate matching covers with few bytes.
std::string pointer_table(uint32_t base, size_t count) {
  std::string t;
  for (uint32_t i = 0; i < count; ++i) t += lumtest::le32(base + i * 24);
  return t;
}

class BsdiffGeneratorTest : public SandboxTest {
 protected:
  std::string work() {
    sb.mkdirs("/work");
    return sb.host("/work");
  }
  // What the agent's engine makes of |patch| on |old_bytes|; "" when it fails.
  std::string engine(const std::string& old_bytes, const std::string& patch) {
    sb.write(kOld, old_bytes);
    sb.write(kPatch, patch);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = lum_fota_applypatch(kOld, kNew, kPatch);
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0) << out;
    return rc == 0 ? sb.read(kNew) : std::string();
  }
};

TEST_F(BsdiffGeneratorTest, BspatchAndTheEngineRebuildTheNewFile) {
  const std::string base = pseudo_random_bytes(48 * 1024, 7);
  const std::string text = [] {
    std::string t;
    for (int i = 0; t.size() < 70000; ++i) t += "partition cpuap block " + std::to_string(i * 37 % 1000) + " ok\n";
    return t;
  }();
  // Several matching chunks: edits on both sides of a chunk border,
  // one right across it, and a block that moves from the end to the front, so
  // that a chunk matches far outside its own stretch of the old file.
  const std::string big = pseudo_random_bytes(3 * BSDIFF_CHUNK_SIZE + 333, 11);
  const size_t border = BSDIFF_CHUNK_SIZE;
  std::string big_new = edit(big, border - 100, "changed across the chunk border");
  big_new = edit(big_new, 1000, "EDIT") + pseudo_random_bytes(5000, 12);
  big_new = big.substr(big.size() - 100000) + big_new.substr(0, big.size() - 100000);
  // A run of zeros that ends two bytes before a chunk border in the old file
  // and goes on past it in the new one: the alignment in use then misses only
  // the last two bytes of a long exact match, which must not make the scan
  // compare the whole run again at every byte.
  const size_t run = 3 * BSDIFF_CHUNK_SIZE - 1000 - 2;
  const std::string runs_old = pseudo_random_bytes(1000, 13) + std::string(run, '\0') + pseudo_random_bytes(5000, 14) +
                               std::string(BSDIFF_CHUNK_SIZE, '\xFF');
  const std::string runs_new = pseudo_random_bytes(1000, 13) + std::string(run + 40, '\0') +
                               pseudo_random_bytes(5000, 14) + std::string(BSDIFF_CHUNK_SIZE + 5, '\xFF');

  // New code in the middle of an image: pieces of 5 to 12 bytes found all over
  // the old file (instruction words a compiler uses again), some with new bytes
  // between them, which a chooser may match one by one or dissolve into extra
  // bytes; and an unchanged stretch after it.
  const std::string code_old = pseudo_random_bytes(200000, 15);
  std::string code_new = code_old.substr(0, 50000);
  {
    const std::string picks = pseudo_random_bytes(3 * 4000, 16);
    for (size_t k = 0; k < 4000; ++k) {
      const auto b = [&](size_t i) { return static_cast<uint8_t>(picks[3 * k + i]); };
      const size_t from = (b(0) << 8 | b(1)) * 3;
      code_new += code_old.substr(from, 5 + b(2) % 8);
      if (b(2) & 0x80) code_new += pseudo_random_bytes(1 + b(2) % 5, 100 + k);
    }
  }
  code_new += code_old.substr(50000);

  const struct {
    const char* name;
    std::string old_bytes;
    std::string new_bytes;
    bool engine;     // the agent's engine refuses an empty old file
    bool reference;  // Debian's bsdiff fails on an empty file
  } cases[] = {
      {"identical", base, base, true, true},
      {"small edits", base, edit(edit(base, 100, "\x01\x02\x03"), 30000, "EDIT"), true, true},
      {"insertion", base, base.substr(0, 20000) + pseudo_random_bytes(3000, 8) + base.substr(20000), true, true},
      {"deletion", base, base.substr(0, 10000) + base.substr(15000), true, true},
      {"appended data", base, base + pseudo_random_bytes(20000, 9), true, true},
      {"truncated", base, base.substr(0, 30001), true, true},
      {"unrelated random data", base, pseudo_random_bytes(40000, 10), true, true},
      {"length not a multiple of 1024", text, edit(text, 5000, "partition cpuphy") + "end\n", true, true},
      {"relinked pointer table", pointer_table(0x80010000u, 8192) + text,
       pointer_table(0x80010040u, 8192) + edit(text, 100, "X"), true, true},
      {"one byte", "a", "b", true, true},
      {"old data of a partition, erased tail and all", base + std::string(16384, '\xFF'),
       edit(base, 4096, "uboot 2024.1"), true, true},
      {"empty new file", base, "", true, false},
      {"empty old file", "", base, false, false},
      {"both empty", "", "", false, false},
      {"runs of one byte", std::string(100000, '\0') + "x" + std::string(5000, 'A'),
       std::string(99000, '\0') + "yy" + std::string(7000, 'A'), true, true},
      {"several chunks", big, big_new, true, true},
      {"a long run that ends two bytes earlier", runs_old, runs_new, true, true},
      {"new code from short pieces of the old", code_old, code_new, true, true},
  };
  const std::string dir = work();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string patch = make(c.old_bytes, c.new_bytes);
    ASSERT_GE(patch.size(), 32u);
    EXPECT_EQ(patch.substr(0, 8), "BSDIFF40");
    EXPECT_TRUE(lumtest::run_bspatch(c.old_bytes, patch, dir) == c.new_bytes) << "bspatch gives another file";
    if (c.engine) {
      EXPECT_TRUE(engine(c.old_bytes, patch) == c.new_bytes) << "the engine gives another file";
    }
    if (!c.reference) continue;
    // Not much larger than the reference tool's: a generator that stopped
    // finding matches would still be correct, but useless.
    const std::string reference = lumtest::run_bsdiff(c.old_bytes, c.new_bytes, dir);
    EXPECT_LE(patch.size(), reference.size() + reference.size() / 20 + 64)
        << "ours " << patch.size() << ", bsdiff's " << reference.size();
  }
}

TEST_F(BsdiffGeneratorTest, DetoursToAMatchElsewhereAreMergedBack) {
  // Code that the plain scan covers best (short matches one by one), then an
  // unchanged stretch in which 72-byte blocks have 6 bytes changed each, and
  // each changed block also occurs as it is elsewhere in the old file. Leaving
  // the alignment for that exact match and coming back costs two triples
  // where the block's 6 changed bytes as diff bytes cost less, so the patch is
  // about as small as against an old file without those copies.
  const std::string base = pseudo_random_bytes(120000, 31);
  std::string new_bytes = base.substr(0, 20000);
  const std::string picks = pseudo_random_bytes(3 * 300, 32);
  for (size_t k = 0; k < 300; ++k) {
    const auto b = [&](size_t i) { return static_cast<uint8_t>(picks[3 * k + i]); };
    new_bytes += base.substr((b(0) << 8 | b(1)) % 60000, 5 + b(2) % 8);
    if (b(2) & 0x80) new_bytes += pseudo_random_bytes(1 + b(2) % 5, 200 + k);
  }
  std::string tail = base.substr(20000);
  std::string copies;
  for (size_t k = 0; k < 100; ++k) {
    const size_t at = 1000 + k * 900;
    for (size_t j = 0; j < 6; ++j) tail[at + 5 + j * 12] = static_cast<char>(tail[at + 5 + j * 12] ^ 0x5A);
    copies += pseudo_random_bytes(50, 400 + k) + tail.substr(at, 72);
  }
  new_bytes += tail;
  const std::string old_bytes = base + copies;
  const std::string patch = make(old_bytes, new_bytes);
  EXPECT_TRUE(lumtest::run_bspatch(old_bytes, patch, work()) == new_bytes) << "bspatch gives another file";
  EXPECT_TRUE(engine(old_bytes, patch) == new_bytes) << "the engine gives another file";
  const std::string without_copies = make(base + pseudo_random_bytes(copies.size(), 33), new_bytes);
  EXPECT_LE(patch.size(), without_copies.size() + without_copies.size() / 50)
      << "with the copies " << patch.size() << ", without " << without_copies.size();
}

TEST(BsdiffGenerator, OnePatchWhateverTheNumberOfThreads) {
  // A release must come out the same on a laptop and on the build server.
  const std::string old_bytes = pseudo_random_bytes(9 * BSDIFF_CHUNK_SIZE, 21);
  std::string new_bytes = old_bytes;
  for (size_t at = 1000; at + 8 < new_bytes.size(); at += 50000) new_bytes = edit(new_bytes, at, "relinked");
  new_bytes.insert(5 * BSDIFF_CHUNK_SIZE - 10, pseudo_random_bytes(777, 22));
  const std::string one = make(old_bytes, new_bytes, 1);
  EXPECT_TRUE(make(old_bytes, new_bytes, 3) == one);
  EXPECT_TRUE(make(old_bytes, new_bytes, 16) == one);
}

// The generator's own bzip2 encoder: every stream it makes is one that libbz2
// (Debian's bspatch, the agent) decodes to the input, and it is no larger than
// libbz2's own at level 9.
TEST(BsdiffGeneratorBzip2, LibbzDecodesEveryStream) {
  // A block holds at most this many bytes after the first run-length step.
  constexpr size_t kBlock = 899981;
  std::string runs;  // runs of every length around the step's thresholds
  for (size_t r = 1; r <= 520; ++r) runs += std::string(r, static_cast<char>('a' + r % 2));
  std::string all_values;
  for (int v = 0; v < 256; ++v) all_values += static_cast<char>(v);
  std::string text;
  for (int i = 0; text.size() < 200000; ++i) text += "block " + std::to_string(i * 7919 % 10007) + " of cpuap\n";
  // Blocks of a repeated pattern, whose rotations come in equal sets, and which
  // encode fast: the block limit is shown with them.
  auto pattern = [](size_t n) {
    std::string p;
    while (p.size() < n) p += "abc";
    return p.substr(0, n);
  };
  const struct {
    const char* name;
    std::string data;
    size_t blocks;
  } cases[] = {
      {"empty", "", 0},
      {"one byte", "x", 1},
      {"all 256 values", all_values + all_values, 1},
      {"runs of 1 to 520 bytes", runs, 1},
      {"a long run", std::string(1u << 20, '\0'), 1},
      {"a pattern, exactly one block", pattern(kBlock), 1},
      {"a pattern, one byte more than a block", pattern(kBlock + 1), 2},
      // The run would end past the block's last byte: it goes to the next block.
      {"a run across the block limit", pattern(kBlock - 2) + std::string(10, 'z'), 2},
      {"random", pseudo_random_bytes(300000, 31), 1},
      {"text", text, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* in = reinterpret_cast<const uint8_t*>(c.data.data());
    EXPECT_EQ(bz2_plan(in, c.data.size()).size(), c.blocks);
    std::string bz;
    ASSERT_TRUE(bz2_encode(in, c.data.size(), &bz));
    std::vector<char> back(c.data.size() + 1);
    unsigned back_len = static_cast<unsigned>(back.size());
    ASSERT_EQ(BZ2_bzBuffToBuffDecompress(back.data(), &back_len, bz.data(), static_cast<unsigned>(bz.size()), 0, 0),
              BZ_OK);
    EXPECT_TRUE(std::string(back.data(), back_len) == c.data) << "another text decoded";
    // The same cut as the generator may cut it: blocks of a plan with a sixth
    // of the bound, every two of them joined into one block.
    std::vector<bz2_block_bits> cut_blocks;
    const std::vector<bz2_block_span> units = bz2_plan(in, c.data.size(), BZ2_MAX_BLOCK / 6);
    for (size_t k = 0; k < units.size(); k += 2) {
      const bz2_block_span& last = units[std::min(k + 1, units.size() - 1)];
      cut_blocks.emplace_back();
      ASSERT_TRUE(
          bz2_encode_block(in, {units[k].offset, last.offset + last.length - units[k].offset}, &cut_blocks.back()));
    }
    std::string cut = bz2_join(cut_blocks);
    back_len = static_cast<unsigned>(back.size());
    ASSERT_EQ(BZ2_bzBuffToBuffDecompress(back.data(), &back_len, cut.data(), static_cast<unsigned>(cut.size()), 0, 0),
              BZ_OK);
    EXPECT_TRUE(std::string(back.data(), back_len) == c.data) << "another text decoded from the smaller blocks";
    // libbz2 fills its blocks up to five bytes fuller: streams of more blocks
    // are not compared, they need not be cut at the same bytes.
    if (c.blocks != 1) continue;
    std::vector<char> ref(c.data.size() + c.data.size() / 50 + 1024);
    unsigned ref_len = static_cast<unsigned>(ref.size());
    ASSERT_EQ(BZ2_bzBuffToBuffCompress(ref.data(), &ref_len, const_cast<char*>(c.data.data()),
                                       static_cast<unsigned>(c.data.size()), 9, 0, 0),
              BZ_OK);
    // A byte or two more on a tiny stream is a choice of tables, not a fault.
    EXPECT_LE(bz.size(), ref_len + 2) << "libbz2 makes a smaller stream";
  }
}

// The control block of a patch, decoded: one triple every 24 bytes.
size_t triple_count(const std::string& patch) {
  uint64_t ctrl_len = 0;
  for (int i = 0; i < 8; ++i) ctrl_len |= uint64_t{static_cast<uint8_t>(patch[8 + i])} << (8 * i);
  std::vector<char> ctrl(1u << 20);
  unsigned len = static_cast<unsigned>(ctrl.size());
  EXPECT_EQ(BZ2_bzBuffToBuffDecompress(ctrl.data(), &len, const_cast<char*>(patch.data() + 32),
                                       static_cast<unsigned>(ctrl_len), 0, 0),
            BZ_OK);
  return len / 24;
}

TEST(BsdiffGenerator, OneTripleForAMatchAcrossChunkSeams) {
  // The chunks are matched each on its own; where one approximate match goes
  // on across their seams, the patch still holds one triple for it, not one a
  // chunk (each costs bytes on every device's download).
  const std::string old_bytes = pseudo_random_bytes(3 * BSDIFF_CHUNK_SIZE + 5000, 23);
  const std::string new_bytes = edit(edit(old_bytes, BSDIFF_CHUNK_SIZE + 100, "EDIT"), 2 * BSDIFF_CHUNK_SIZE - 300,
                                     "ab");
  EXPECT_EQ(triple_count(make(old_bytes, new_bytes)), 1u);
}

TEST(BsdiffGenerator, RefusesFilesBeyondThe32BitSizes) {
  // The sizes are checked before any byte is looked at.
  bsdiff_options opt;
  std::string patch = "untouched";
  std::string error;
  const uint8_t byte = 0;
  EXPECT_FALSE(bsdiff_make_patch(nullptr, size_t{1} << 31, &byte, 1, opt, &patch, &error));
  EXPECT_NE(error.find("2 GiB"), std::string::npos) << error;
  EXPECT_FALSE(bsdiff_make_patch(&byte, 1, nullptr, size_t{1} << 31, opt, &patch, &error));
  EXPECT_EQ(patch, "untouched");
}

}  // namespace
