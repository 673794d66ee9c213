// The diff stream decoded a block ahead must answer every read exactly as
// BZ2_bzRead on the whole stream does: the same bytes, and the same verdict
// on the same read, whatever the stream holds (sound, damaged in a block, in a
// CRC or in the stream's CRC, cut short, followed by more data) and whatever
// the read sizes (reads that end exactly where a block ends make the plain
// decoder look at the next block already). Streams of 100k blocks (level 1)
// keep the fixtures small; the stream sits behind other bytes in its file, as
// in a patch.
#include <gtest/gtest.h>

#include <bzlib.h>
#include <cstdio>
#include <string>
#include <vector>

#include "bz_block_stream.h"
#include "bz_fast_stream.h"
#include "patch_engine.h"
#include "patch_writer.h"
#include "sandbox.h"

namespace {

// Bytes of one level-1 block when no byte repeats: libbz2 fills a block with
// 100000 - 19 symbols.
constexpr int64_t kBlock = 99981;
constexpr int64_t kPrefix = 13;
constexpr uint64_t kBlockMagic = 0x314159265359ULL;
constexpr uint64_t kEndMagic = 0x177245385090ULL;

std::string compress_level1(const std::string& data) {
  unsigned int len = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  std::string out(len, '\0');
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(&out[0], &len, const_cast<char*>(data.data()),
                                     static_cast<unsigned int>(data.size()), 1, 0, 0),
            BZ_OK);
  out.resize(len);
  return out;
}

// Bit positions of every 48-bit |magic| in |s|.
std::vector<int64_t> find_magic(const std::string& s, uint64_t magic) {
  std::vector<int64_t> at;
  uint64_t window = 0;
  for (int64_t bit = 0; bit < static_cast<int64_t>(s.size()) * 8; ++bit) {
    const int b = (static_cast<unsigned char>(s[static_cast<size_t>(bit / 8)]) >> (7 - bit % 8)) & 1;
    window = ((window << 1) | static_cast<uint64_t>(b)) & ((uint64_t{1} << 48) - 1);
    if (bit >= 47 && window == magic) at.push_back(bit - 47);
  }
  return at;
}

std::string flip_bit(std::string s, int64_t bit) {
  s[static_cast<size_t>(bit / 8)] = static_cast<char>(s[static_cast<size_t>(bit / 8)] ^ (0x80 >> (bit % 8)));
  return s;
}

struct Read {
  bool ok;
  std::string bytes;
  bool operator==(const Read& o) const { return ok == o.ok && bytes == o.bytes; }
};

void PrintTo(const Read& r, std::ostream* os) { *os << (r.ok ? "ok " : "failed ") << r.bytes.size() << " bytes"; }

struct plain_ctx {
  BZFILE* bz;
  int err;
};

bool plain(void* ctx, unsigned char* dst, int64_t want) {
  plain_ctx* c = static_cast<plain_ctx*>(ctx);
  const int got = BZ2_bzRead(&c->err, c->bz, dst, static_cast<int>(want));
  return got == want && (c->err == BZ_OK || c->err == BZ_STREAM_END);
}

// The reads up to and including the first that fails, as the engine makes
// them: with |workers| 0 through the plain decoder, with more through the
// block-ahead stream, with -1 through our own block decoder on this thread.
std::vector<Read> reads(const std::string& path, const std::vector<int64_t>& sizes, int workers, bool* fell_back) {
  const bool blocks = workers > 0;
  const bool own = workers < 0;
  std::vector<Read> out;
  FILE* f = std::fopen(path.c_str(), "r");
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return out;
  EXPECT_EQ(fseeko(f, kPrefix, SEEK_SET), 0);
  plain_ctx ctx{nullptr, 0};
  ctx.bz = BZ2_bzReadOpen(&ctx.err, f, 0, 0, nullptr, 0);
  bz_block_stream* s = blocks ? bz_block_stream_open(fileno(f), kPrefix, plain, &ctx, workers) : nullptr;
  EXPECT_EQ(s != nullptr, blocks);
  bz_fast_tables* tables = own ? bz_fast_tables_new() : nullptr;
  bz_fast_stream* fs = own ? bz_fast_stream_open(fileno(f), kPrefix, plain, &ctx, tables) : nullptr;
  EXPECT_EQ(fs != nullptr, own);
  for (const int64_t n : sizes) {
    std::string buf(static_cast<size_t>(n), '\0');
    unsigned char* dst = reinterpret_cast<unsigned char*>(&buf[0]);
    const bool ok = s != nullptr    ? bz_block_stream_read(s, dst, n)
                    : fs != nullptr ? bz_fast_stream_read(fs, dst, n)
                                    : plain(&ctx, dst, n);
    out.push_back({ok, ok ? buf : ""});
    if (!ok) break;
  }
  if (fell_back != nullptr) *fell_back = own ? bz_fast_stream_fell_back(fs) : bz_block_stream_fell_back(s);
  bz_block_stream_close(s);
  bz_fast_stream_close(fs);
  bz_fast_tables_free(tables);
  BZ2_bzReadClose(&ctx.err, ctx.bz);
  std::fclose(f);
  return out;
}

class BzBlockStreamTest : public lumtest::SandboxTest {
 protected:
  void TearDown() override {
    g_patch_engine_threads = 0;
    lumtest::SandboxTest::TearDown();
  }
};

TEST_F(BzBlockStreamTest, AnswersEveryReadAsThePlainDecoder) {
  // Four blocks and a part; no byte repeats, so every block holds kBlock bytes.
  std::string data(static_cast<size_t>(4 * kBlock + 5000), '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + 7) % 251);
  const std::string good = compress_level1(data);
  const std::vector<int64_t> blocks = find_magic(good, kBlockMagic);
  const std::vector<int64_t> ends = find_magic(good, kEndMagic);
  ASSERT_EQ(blocks.size(), 5u);
  ASSERT_EQ(ends.size(), 1u);
  const int64_t eos = ends[0];
  const int64_t total = static_cast<int64_t>(data.size());

  const struct {
    const char* name;
    std::string stream;
    bool sound;
  } streams[] = {
      {"sound", good, true},
      {"another stream behind it", good + good, true},
      {"bytes behind it", good + std::string(100, '\x31'), true},
      {"a damaged byte in block 1", flip_bit(good, (blocks[1] + blocks[2]) / 2), false},
      {"a damaged byte at the start of block 2's data", flip_bit(good, blocks[2] + 120), false},
      {"block 2's stored CRC wrong", flip_bit(good, blocks[2] + 60), false},
      {"the last block's stored CRC wrong", flip_bit(good, blocks[4] + 60), false},
      {"block 3's magic damaged", flip_bit(good, blocks[3] + 5), false},
      {"the end magic damaged", flip_bit(good, eos + 20), false},
      {"the stream's CRC wrong", flip_bit(good, eos + 70), false},
      {"cut inside block 2", good.substr(0, static_cast<size_t>(blocks[2] / 8 + 1000)), false},
      {"cut where block 3 starts", good.substr(0, static_cast<size_t>(blocks[3] / 8)), false},
      {"cut before the end magic", good.substr(0, static_cast<size_t>(eos / 8)), false},
      {"cut inside the stream's CRC", good.substr(0, static_cast<size_t>((eos + 64) / 8)), false},
      {"no bzip2 header", "BZx" + good.substr(3), false},
      {"level 0 in the header", good.substr(0, 3) + "0" + good.substr(4), false},
  };

  const auto repeat = [&](int64_t n) { return std::vector<int64_t>(static_cast<size_t>(total / n + 2), n); };
  std::vector<int64_t> mixed;
  for (int64_t done = 0; done <= total + 10;) {
    for (const int64_t n : {int64_t{1}, kBlock - 2, int64_t{1}, int64_t{65536}, kBlock - 65536 - 1, int64_t{7}}) {
      mixed.push_back(n);
      done += n;
    }
  }
  const struct {
    const char* name;
    std::vector<int64_t> sizes;
    bool stays = true;  // a sound stream is answered from the blocks to the end
  } patterns[] = {
      {"128 KiB reads", repeat(128 * 1024)},
      {"reads that end where blocks end", repeat(kBlock)},
      {"reads one short of a block", repeat(kBlock - 1)},
      {"reads one past a block", repeat(kBlock + 1)},
      {"the whole stream in one read, then one more", {total, 1}},
      {"one byte past the whole stream", {total + 1}},
      {"mixed, some ending one byte before or after a block", mixed},
      // More reads than the stream remembers: it hands over on its own.
      {"3-byte reads", repeat(3), false},
  };

  const std::string path = sb.host("/stream");
  for (const auto& st : streams) {
    sb.write("/stream", std::string(static_cast<size_t>(kPrefix), '\x42') + st.stream);
    for (const auto& p : patterns) {
      SCOPED_TRACE(std::string(st.name) + ", " + p.name);
      const std::vector<Read> want = reads(path, p.sizes, 0, nullptr);
      // Our own decoder on this thread; one worker, two, and more workers
      // than blocks.
      for (const int workers : {-1, 1, 2, 4}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        bool fell_back = false;
        const std::vector<Read> got = reads(path, p.sizes, workers, &fell_back);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "read " << i;
        if (st.sound) {
          EXPECT_FALSE(want.back().ok) << "the last read goes past the end";
          EXPECT_EQ(fell_back, !p.stays);
        }
      }
    }
  }
}

// Blocks that expand to far more than the pool of decoded pieces holds (a
// level-1 block of long runs gives about 5 MB): each is decoded a piece at a
// time as the reader takes them, also while another worker has a whole block
// ahead waiting, and the reads still match the plain decoder's, sound or
// damaged.
TEST_F(BzBlockStreamTest, BlocksLargerThanThePoolAreDecodedInPieces) {
  std::string data;
  for (int run = 0; data.size() < 14u * 1000 * 1000; ++run) {
    data.append(static_cast<size_t>(200 + run % 56), static_cast<char>((run * 7 + 3) % 251));
  }
  const std::string good = compress_level1(data);
  const std::vector<int64_t> blocks = find_magic(good, kBlockMagic);
  ASSERT_GE(blocks.size(), 3u);
  const int64_t total = static_cast<int64_t>(data.size());
  const struct {
    const char* name;
    std::string stream;
    bool sound;
  } streams[] = {
      {"sound", good, true},
      {"block 1's stored CRC wrong", flip_bit(good, blocks[1] + 60), false},
      {"cut inside block 2", good.substr(0, static_cast<size_t>(blocks[2] / 8 + 100)), false},
  };
  std::vector<int64_t> mixed;
  for (int64_t done = 0; done <= total + 10;) {
    for (const int64_t n : {int64_t{131072}, int64_t{1}, int64_t{99999}, int64_t{65536}}) {
      mixed.push_back(n);
      done += n;
    }
  }
  const std::string path = sb.host("/stream");
  for (const auto& st : streams) {
    sb.write("/stream", std::string(static_cast<size_t>(kPrefix), '\x42') + st.stream);
    SCOPED_TRACE(st.name);
    const std::vector<Read> want = reads(path, mixed, 0, nullptr);
    for (const int workers : {-1, 1, 2, 4}) {
      SCOPED_TRACE("workers " + std::to_string(workers));
      bool fell_back = false;
      const std::vector<Read> got = reads(path, mixed, workers, &fell_back);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(got[i] == want[i]) << "read " << i;
      if (st.sound) {
        EXPECT_FALSE(fell_back);
      }
    }
  }
}

// Our own block decoder accepts only what libbz2 accepts: damage anywhere in a
// block's head and tables (its CRC, the start position, the symbol map, the
// selectors, the code lengths) or in its first coded symbols gives the plain
// decoder's bytes and verdict on every read, whether the damage is caught, left
// to libbz2 or harmless.
TEST_F(BzBlockStreamTest, OwnDecoderGivesThePlainVerdictOnDamageInTheTables) {
  std::string data(static_cast<size_t>(2 * kBlock + 3000), '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * i * 7 + i / 300) % 97);
  const std::string good = compress_level1(data);
  const std::vector<int64_t> blocks = find_magic(good, kBlockMagic);
  ASSERT_EQ(blocks.size(), 3u);
  const std::vector<int64_t> sizes(static_cast<size_t>(data.size() / 65536 + 2), 65536);
  const std::string path = sb.host("/stream");
  int caught = 0;
  for (int64_t bit = blocks[1] + 48; bit < blocks[1] + 48 + 4000; bit += 11) {
    SCOPED_TRACE("bit " + std::to_string(bit - blocks[1]) + " of block 1");
    sb.write("/stream", std::string(static_cast<size_t>(kPrefix), '\x42') + flip_bit(good, bit));
    const std::vector<Read> want = reads(path, sizes, 0, nullptr);
    bool fell_back = false;
    const std::vector<Read> got = reads(path, sizes, -1, &fell_back);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "read " << i;
    caught += fell_back ? 1 : 0;
  }
  EXPECT_GT(caught, 330) << "nearly every damaged bit is handed to libbz2";
}

// The same through the engine: a patch whose diff stream, or whose extra
// stream, has several blocks builds the same file, or fails with the same
// messages, on every build (one thread with libbz2 alone, the reference; one
// thread with our own block decoder; the decoder threads; with one, two or
// four block workers, which go to the stream with more compressed bytes); the
// triples end exactly where blocks end, where the plain decoder already looks
// at the next block.
TEST_F(BzBlockStreamTest, EngineBuildsAlikeOnMultiBlockStreams) {
  std::string data(static_cast<size_t>(4 * kBlock + 5000), '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + 7) % 251);
  const int64_t newsize = static_cast<int64_t>(data.size());
  const std::string old = lumtest::pseudo_random_bytes(static_cast<size_t>(newsize), 3);
  const std::string good = compress_level1(data);
  const std::vector<int64_t> blocks = find_magic(good, kBlockMagic);
  ASSERT_EQ(blocks.size(), 5u);
  const int64_t eos = find_magic(good, kEndMagic).at(0);
  const struct {
    const char* name;
    std::string stream;
  } cases[] = {
      {"sound", good},
      {"a damaged byte in block 2", flip_bit(good, (blocks[2] + blocks[3]) / 2)},
      {"block 2's stored CRC wrong", flip_bit(good, blocks[2] + 60)},
      {"block 3's magic damaged", flip_bit(good, blocks[3] + 5)},
      {"the stream's CRC wrong", flip_bit(good, eos + 70)},
      {"cut inside block 3", good.substr(0, static_cast<size_t>(blocks[3] / 8 + 500))},
  };
  for (const bool in_extra : {false, true}) {
    // The data as diff bytes over the old file, or as extra bytes.
    std::string expected = data;
    if (!in_extra) {
      for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>(expected[i] + old[i]);
    }
    std::vector<lumtest::PatchTriple> triples;
    for (const int64_t n : {kBlock, kBlock, kBlock, kBlock, int64_t{5000}}) {
      triples.push_back(in_extra ? lumtest::PatchTriple{0, n, n} : lumtest::PatchTriple{n, 0, 0});
    }
    const std::string ctrl = lumtest::bz2_compress(lumtest::control_bytes(triples));
    const std::string empty = lumtest::bz2_compress("");
    for (const auto& c : cases) {
      const std::string patch = lumtest::assemble_patch(
          in_extra ? lumtest::PatchBlocks{ctrl, empty, c.stream} : lumtest::PatchBlocks{ctrl, c.stream, empty},
          newsize);
      struct {
        int rc;
        std::string out, err, file;
      } first{};
      for (const int threads : {-1, 1, 2, 3, 4, 6}) {
        SCOPED_TRACE(std::string(in_extra ? "extra" : "diff") + " stream, " + c.name + ", threads " +
                     std::to_string(threads));
        g_patch_engine_threads = threads;
        sb.write("/old", old);
        sb.write("/new", "precious");
        sb.write("/patch", patch);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int rc = lum_fota_applypatch("/old", "/new", "/patch");
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string file = sb.read("/new");
        if (threads == -1) {
          first = {rc, out, err, file};
          if (std::string(c.name) == "sound") {
            EXPECT_EQ(rc, 0) << out << err;
            EXPECT_TRUE(file == expected);
          } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(file, "precious");
          }
          continue;
        }
        EXPECT_EQ(rc, first.rc);
        EXPECT_EQ(out, first.out);
        EXPECT_EQ(err, first.err);
        EXPECT_TRUE(file == first.file);
      }
    }
  }
}

}  // namespace
