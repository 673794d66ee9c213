#include "bz2_encoder.h"

#include <divsufsort.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

namespace {

// BZ2_MAX_BLOCK: libbz2's decoder takes up to 900000 bytes in a block of
// level 9; its own encoder stops 19 short, and so does this one, so that no
// decoder that copied that bound refuses a block.
constexpr size_t kMaxBlock = BZ2_MAX_BLOCK;
constexpr int kGroupSize = 50;
constexpr int kMaxTables = 6;
constexpr int kMinTables = 2;
constexpr int kMaxCodeLen = 17;
// Refinement passes of the tables for each table count.
constexpr int kPasses = 10;
constexpr uint64_t kBlockMagic = 0x314159265359ULL;
constexpr uint64_t kEndMagic = 0x177245385090ULL;

// The format's CRC: CRC-32 with the polynomial 0x04C11DB7, most significant
// bit first.
struct crc_table {
  uint32_t t[256];
  crc_table() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[i] = c;
    }
  }
};
const crc_table kCrc;

uint32_t block_crc(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = (c << 8) ^ kCrc.t[(c >> 24) ^ p[i]];
  return ~c;
}

struct bit_writer {
  std::string* out;
  uint64_t acc = 0;
  int n = 0;  // bits in acc
  uint64_t total = 0;
  explicit bit_writer(std::string* o) : out(o) {}
  void put(uint32_t v, int bits) {  // bits <= 32
    acc = (acc << bits) | (v & ((bits == 32) ? 0xFFFFFFFFu : ((1u << bits) - 1)));
    n += bits;
    total += static_cast<uint64_t>(bits);
    while (n >= 8) {
      n -= 8;
      out->push_back(static_cast<char>((acc >> n) & 0xFF));
    }
  }
  void put48(uint64_t v) {
    put(static_cast<uint32_t>(v >> 24), 24);
    put(static_cast<uint32_t>(v & 0xFFFFFF), 24);
  }
  void flush() {
    if (n > 0) out->push_back(static_cast<char>((acc << (8 - n)) & 0xFF));
    n = 0;
  }
};

// The first run-length step over in[0, n): runs of 4 to 255 equal bytes become
// the 4 bytes and a count of the rest. Calls emit(piece_len, cost) per piece
// of a run (cost: the bytes the piece takes after the step); stops early when
// emit returns false and gives the input bytes consumed.
template <typename Emit>
size_t rle1_pieces(const uint8_t* in, size_t n, Emit emit) {
  size_t i = 0;
  while (i < n) {
    const uint8_t b = in[i];
    size_t r = 1;
    while (i + r < n && in[i + r] == b && r < 255) ++r;
    const size_t cost = r < 4 ? r : 5;
    if (!emit(i, r, cost)) return i;
    i += r;
  }
  return i;
}

// Code lengths for |n| symbols of weights |freq|, at most kMaxCodeLen bits.
// Unused symbols take a weight far below any used one's, so they end up at
// the longest lengths and cost the used ones next to nothing; when that makes
// a code too long, the weights are flattened as libbz2 does until it fits.
void code_lengths(const uint32_t* freq, int n, uint64_t unused_weight, uint8_t* len) {
  std::array<uint64_t, 258> w{};
  for (int i = 0; i < n; ++i) {
    w[static_cast<size_t>(i)] = freq[i] == 0 ? unused_weight : static_cast<uint64_t>(freq[i]) << 16;
  }
  for (int attempt = 0;; ++attempt) {
    // Two-queue Huffman over the leaves sorted by weight (ties by symbol).
    std::array<int, 258> order{};
    for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
    std::sort(order.begin(), order.begin() + n, [&](int a, int b) {
      return w[static_cast<size_t>(a)] != w[static_cast<size_t>(b)]
                 ? w[static_cast<size_t>(a)] < w[static_cast<size_t>(b)]
                 : a < b;
    });
    // Nodes 0..n-1 leaves, n.. internal; parent links give the depths.
    std::array<uint64_t, 516> nw{};
    std::array<int, 516> parent{};
    for (int i = 0; i < n; ++i) nw[static_cast<size_t>(i)] = w[static_cast<size_t>(order[static_cast<size_t>(i)])];
    int leaf = 0;
    int inner = n;
    int made = n;
    auto take = [&]() {
      if (leaf < n && (inner >= made || nw[static_cast<size_t>(leaf)] <= nw[static_cast<size_t>(inner)])) return leaf++;
      return inner++;
    };
    while (made < 2 * n - 1) {
      const int a = take();
      const int b = take();
      nw[static_cast<size_t>(made)] = nw[static_cast<size_t>(a)] + nw[static_cast<size_t>(b)];
      parent[static_cast<size_t>(a)] = made;
      parent[static_cast<size_t>(b)] = made;
      ++made;
    }
    std::array<int, 516> depth{};
    depth[static_cast<size_t>(2 * n - 2)] = 0;
    for (int k = 2 * n - 3; k >= 0; --k)
      depth[static_cast<size_t>(k)] = depth[static_cast<size_t>(parent[static_cast<size_t>(k)])] + 1;
    int maxd = 0;
    for (int i = 0; i < n; ++i) {
      const int d = depth[static_cast<size_t>(i)];
      len[order[static_cast<size_t>(i)]] = static_cast<uint8_t>(d);
      maxd = std::max(maxd, d);
    }
    if (maxd <= kMaxCodeLen) return;
    // Too long: from here on as libbz2 (every weight at least one count,
    // halved each time), which ends in a balanced code.
    for (int i = 0; i < n; ++i) {
      uint64_t f = attempt == 0 ? std::max<uint64_t>(freq[i], 1) : (w[static_cast<size_t>(i)] >> 16);
      if (attempt > 0) f = 1 + f / 2;
      w[static_cast<size_t>(i)] = f << 16;
    }
  }
}

// The bits of a table's code lengths: a 5-bit start, then per symbol the steps
// up or down (2 bits each) and a stop bit.
uint64_t table_bits(const uint8_t* len, int n) {
  uint64_t bits = 5;
  int cur = len[0];
  for (int i = 0; i < n; ++i) {
    bits += 2 * static_cast<uint64_t>(std::abs(len[i] - cur)) + 1;
    cur = len[i];
  }
  return bits;
}

// The lengths of one table that cost the fewest bits with its description:
// an unused symbol at the longest length costs nothing in the data but up to
// 4 bits a step in the description, so a few weights for the unused symbols
// are tried.
uint64_t best_lengths(const uint32_t* freq, int n, uint8_t* len) {
  static constexpr uint64_t kUnusedWeights[] = {1, 1u << 10, 1u << 14, 1u << 16};
  uint64_t best = UINT64_MAX;
  uint8_t l[258];
  for (uint64_t uw : kUnusedWeights) {
    code_lengths(freq, n, uw, l);
    uint64_t bits = table_bits(l, n);
    for (int v = 0; v < n; ++v) bits += static_cast<uint64_t>(freq[v]) * l[v];
    if (bits < best) {
      best = bits;
      std::memcpy(len, l, static_cast<size_t>(n));
    }
  }
  return best;
}

struct tables {
  int count = 0;
  uint8_t len[kMaxTables][258] = {};
  std::vector<uint8_t> selectors;  // table per group
  uint64_t bits = 0;               // selectors + tables + data
};

// The cost in bits of the selectors after move-to-front (index j costs j + 1).
uint64_t selector_bits(const std::vector<uint8_t>& sel, int count) {
  uint8_t mtf[kMaxTables];
  for (int i = 0; i < count; ++i) mtf[i] = static_cast<uint8_t>(i);
  uint64_t bits = 0;
  for (uint8_t s : sel) {
    int j = 0;
    while (mtf[j] != s) ++j;
    bits += static_cast<uint64_t>(j) + 1;
    for (; j > 0; --j) mtf[j] = mtf[j - 1];
    mtf[0] = s;
  }
  return bits;
}

// The code lengths of a symbol in all tables in one word, 10 bits a table: a
// group's cost under every table is then one sum (50 symbols of at most 17
// bits stay below 1024).
struct packed_lengths {
  uint64_t of[258];
  explicit packed_lengths(const tables& t) : of() {
    for (int k = 0; k < t.count; ++k) {
      for (int v = 0; v < 258; ++v) of[v] |= static_cast<uint64_t>(t.len[k][v]) << (10 * k);
    }
  }
};
static_assert(kGroupSize * kMaxCodeLen < 1024, "a group's cost fits in 10 bits");

// The cost in bits of group |g| under each of the |count| tables.
void group_costs(const std::vector<uint16_t>& sym, const packed_lengths& pl, int count, size_t g, uint32_t* cost) {
  const size_t a = g * kGroupSize;
  const size_t b = std::min(a + kGroupSize, sym.size());
  uint64_t sum = 0;
  for (size_t i = a; i < b; ++i) sum += pl.of[sym[i]];
  for (int k = 0; k < count; ++k) cost[k] = static_cast<uint32_t>((sum >> (10 * k)) & 1023);
}

// Refines the tables of |cur| (their lengths set) over kPasses passes, each of
// which gives each group the table that codes it in the fewest bits (its
// selector counted at its move-to-front cost) and then makes each table's
// lengths from the groups it got; the best seen goes to |best| if better.
void refine(const std::vector<uint16_t>& sym, int alpha, tables cur, tables* best) {
  const size_t ngroups = (sym.size() + kGroupSize - 1) / kGroupSize;
  const int count = cur.count;
  cur.selectors.assign(ngroups, 0);
  std::vector<uint32_t> freq(static_cast<size_t>(kMaxTables) * 258);
  uint64_t last = UINT64_MAX;
  for (int pass = 0; pass < kPasses; ++pass) {
    std::fill(freq.begin(), freq.end(), 0);
    uint8_t mtf[kMaxTables];
    for (int i = 0; i < count; ++i) mtf[i] = static_cast<uint8_t>(i);
    const packed_lengths pl(cur);
    for (size_t g = 0; g < ngroups; ++g) {
      uint32_t cost[kMaxTables];
      group_costs(sym, pl, count, g, cost);
      int pick = 0;
      uint32_t pick_cost = UINT32_MAX;
      for (int j = 0; j < count; ++j) {
        const uint32_t c = cost[mtf[j]] + static_cast<uint32_t>(j);
        if (c < pick_cost) {
          pick_cost = c;
          pick = j;
        }
      }
      const uint8_t t = mtf[pick];
      for (int j = pick; j > 0; --j) mtf[j] = mtf[j - 1];
      mtf[0] = t;
      cur.selectors[g] = t;
      uint32_t* ft = &freq[static_cast<size_t>(t) * 258];
      const size_t a = g * kGroupSize;
      const size_t b = std::min(a + kGroupSize, sym.size());
      for (size_t i = a; i < b; ++i) ++ft[sym[i]];
    }
    uint64_t bits = selector_bits(cur.selectors, count);
    for (int t = 0; t < count; ++t) bits += best_lengths(&freq[static_cast<size_t>(t) * 258], alpha, cur.len[t]);
    cur.bits = bits;
    if (bits < best->bits) *best = cur;
    if (bits >= last) break;  // settled
    last = bits;
  }
}

// The lengths of table |t| of |out| from the symbols of the groups for which
// pick(g) is true.
template <typename Pick>
void lengths_of_groups(const std::vector<uint16_t>& sym, int alpha, Pick pick, int t, tables* out) {
  uint32_t f[258] = {};
  const size_t ngroups = (sym.size() + kGroupSize - 1) / kGroupSize;
  for (size_t g = 0; g < ngroups; ++g) {
    if (!pick(g)) continue;
    const size_t a = g * kGroupSize;
    const size_t b = std::min(a + kGroupSize, sym.size());
    for (size_t i = a; i < b; ++i) ++f[sym[i]];
  }
  best_lengths(f, alpha, out->len[t]);
}

// The best tables of |count| for the symbols |sym| (alphabet of |alpha|),
// refined from three starts: tables each cheap for a range of symbol values
// that together make about 1/count of all symbols; tables of |count|
// stretches of the block; and the best tables of one fewer (|fewer|, if any)
// with a new one made of the groups they code worst.
void optimise(const std::vector<uint16_t>& sym, int alpha, int count, const tables* fewer, tables* best) {
  const size_t ngroups = (sym.size() + kGroupSize - 1) / kGroupSize;
  best->bits = UINT64_MAX;
  {
    tables start;
    start.count = count;
    std::vector<uint32_t> f(static_cast<size_t>(alpha), 0);
    for (uint16_t s : sym) ++f[s];
    uint64_t rem = sym.size();
    int gs = 0;
    for (int t = count; t > 0; --t) {
      const uint64_t target = rem / static_cast<uint64_t>(t);
      int ge = gs - 1;
      uint64_t acc = 0;
      while (acc < target && ge < alpha - 1) acc += f[static_cast<size_t>(++ge)];
      for (int v = 0; v < alpha; ++v) start.len[count - t][v] = (v >= gs && v <= ge) ? 0 : 15;
      gs = ge + 1;
      rem -= acc;
    }
    refine(sym, alpha, start, best);
  }
  {
    tables start;
    start.count = count;
    for (int t = 0; t < count; ++t) {
      lengths_of_groups(
          sym, alpha, [&](size_t g) { return g * static_cast<size_t>(count) / ngroups == static_cast<size_t>(t); }, t,
          &start);
    }
    refine(sym, alpha, start, best);
  }
  if (fewer != nullptr && fewer->count == count - 1) {
    tables start = *fewer;
    start.count = count;
    // Bits a symbol of each group costs beyond the cheapest symbol's length
    // in its table, roughly: the groups with the most are the worst coded.
    std::vector<uint32_t> excess(ngroups);
    const packed_lengths fewer_pl(*fewer);
    for (size_t g = 0; g < ngroups; ++g) {
      uint32_t cost[kMaxTables];
      group_costs(sym, fewer_pl, fewer->count, g, cost);
      excess[g] = cost[fewer->selectors[g]];
    }
    std::vector<uint32_t> sorted = excess;
    const size_t cut = ngroups - ngroups / static_cast<size_t>(count);
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(std::min(cut, ngroups - 1)),
                     sorted.end());
    const uint32_t bar = sorted[std::min(cut, ngroups - 1)];
    lengths_of_groups(
        sym, alpha, [&](size_t g) { return excess[g] >= bar; }, count - 1, &start);
    refine(sym, alpha, start, best);
  }
}

}  // namespace

std::vector<bz2_block_span> bz2_plan(const uint8_t* data, size_t len, size_t max_block) {
  std::vector<bz2_block_span> plan;
  size_t at = 0;
  while (at < len) {
    size_t z = 0;
    const size_t used = rle1_pieces(data + at, len - at, [&](size_t, size_t, size_t cost) {
      if (z + cost > max_block && z > 0) return false;
      z += cost;
      return true;
    });
    plan.push_back({at, used});
    at += used;
  }
  return plan;
}

// The last column of the block's sorted rotations, and the row of the block
// itself. False when memory runs out.
bool sort_rotations(const std::vector<uint8_t>& blk, std::vector<uint8_t>* last, int32_t* orig_ptr) {
  const size_t n = blk.size();
  // Sorting the rotations: the suffixes of the block written twice that start
  // in its first copy are in the rotations' order over their first n bytes,
  // and rotations equal over all n bytes have equal last bytes, so their order
  // does not matter.
  {
    std::unique_ptr<uint8_t[]> twice(new (std::nothrow) uint8_t[2 * n]);
    std::unique_ptr<saidx_t[]> sa(new (std::nothrow) saidx_t[2 * n]);
    if (!twice || !sa) return false;
    std::memcpy(twice.get(), blk.data(), n);
    std::memcpy(twice.get() + n, blk.data(), n);
    if (divsufsort(twice.get(), sa.get(), static_cast<saidx_t>(2 * n)) != 0) return false;
    last->reserve(n);
    for (size_t k = 0; k < 2 * n; ++k) {
      const saidx_t p = sa[k];
      if (static_cast<size_t>(p) >= n) continue;
      if (p == 0) *orig_ptr = static_cast<int32_t>(last->size());
      last->push_back(blk[p == 0 ? n - 1 : static_cast<size_t>(p) - 1]);
    }
  }
  return true;
}

// Move-to-front over the byte values in use (|in_use|), runs of the front value as
// RUNA/RUNB digits (bijective base 2), an end-of-block symbol last.
std::vector<uint16_t> mtf_symbols(const std::vector<uint8_t>& last, const bool* in_use, int* alpha) {
  uint8_t to_seq[256] = {};
  int n_in_use = 0;
  for (int v = 0; v < 256; ++v) {
    if (in_use[v]) to_seq[v] = static_cast<uint8_t>(n_in_use++);
  }
  *alpha = n_in_use + 2;
  const uint16_t eob = static_cast<uint16_t>(n_in_use + 1);
  std::vector<uint16_t> sym;
  sym.reserve(last.size() + 1);
  {
    uint8_t mtf[256];
    for (int i = 0; i < n_in_use; ++i) mtf[i] = static_cast<uint8_t>(i);
    uint64_t run = 0;
    auto flush_run = [&] {
      while (run > 0) {
        if (run & 1) {
          sym.push_back(0);
          run = (run - 1) / 2;
        } else {
          sym.push_back(1);
          run = (run - 2) / 2;
        }
      }
    };
    for (uint8_t c : last) {
      const uint8_t s = to_seq[c];
      if (mtf[0] == s) {
        ++run;
        continue;
      }
      flush_run();
      int j = 1;
      while (mtf[j] != s) ++j;
      std::memmove(mtf + 1, mtf, static_cast<size_t>(j));
      mtf[0] = s;
      sym.push_back(static_cast<uint16_t>(j + 1));
    }
    flush_run();
    sym.push_back(eob);
  }
  return sym;
}

size_t bz2_rle1_size(const uint8_t* data, size_t len) {
  size_t z = 0;
  rle1_pieces(data, len, [&](size_t, size_t, size_t cost) {
    z += cost;
    return true;
  });
  return z;
}

bool bz2_encode_block(const uint8_t* data, const bz2_block_span& span, bz2_block_bits* out) {
  const uint8_t* in = data + span.offset;
  // The first run-length step.
  std::vector<uint8_t> blk;
  blk.reserve(std::min(span.length, kMaxBlock));
  rle1_pieces(in, span.length, [&](size_t i, size_t r, size_t) {
    if (r < 4) {
      blk.insert(blk.end(), in + i, in + i + r);
    } else {
      blk.insert(blk.end(), 4, in[i]);
      blk.push_back(static_cast<uint8_t>(r - 4));
    }
    return true;
  });
  const size_t n = blk.size();
  if (n == 0) return false;

  std::vector<uint8_t> last;
  int32_t orig_ptr = 0;
  if (!sort_rotations(blk, &last, &orig_ptr)) return false;
  bool in_use[256] = {};
  for (uint8_t b : blk) in_use[b] = true;
  int alpha = 0;
  const std::vector<uint16_t> sym = mtf_symbols(last, in_use, &alpha);

  // The tables: every table count, keeping the smallest.
  tables best;
  best.bits = UINT64_MAX;
  tables fewer;
  for (int count = kMinTables; count <= kMaxTables; ++count) {
    tables t;
    optimise(sym, alpha, count, count > kMinTables ? &fewer : nullptr, &t);
    if (t.bits < best.bits) best = t;
    fewer = t;
  }

  out->bytes.clear();
  out->crc = block_crc(in, span.length);
  bit_writer w(&out->bytes);
  w.put48(kBlockMagic);
  w.put(out->crc, 32);
  w.put(0, 1);  // not randomised
  w.put(static_cast<uint32_t>(orig_ptr), 24);
  uint32_t used16 = 0;
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 16; ++j) {
      if (in_use[i * 16 + j]) used16 |= 1u << (15 - i);
    }
  }
  w.put(used16, 16);
  for (int i = 0; i < 16; ++i) {
    if (!(used16 & (1u << (15 - i)))) continue;
    uint32_t bits = 0;
    for (int j = 0; j < 16; ++j) {
      if (in_use[i * 16 + j]) bits |= 1u << (15 - j);
    }
    w.put(bits, 16);
  }
  w.put(static_cast<uint32_t>(best.count), 3);
  w.put(static_cast<uint32_t>(best.selectors.size()), 15);
  {
    uint8_t mtf[kMaxTables];
    for (int i = 0; i < best.count; ++i) mtf[i] = static_cast<uint8_t>(i);
    for (uint8_t s : best.selectors) {
      int j = 0;
      while (mtf[j] != s) ++j;
      for (int k = 0; k < j; ++k) w.put(1, 1);
      w.put(0, 1);
      for (int k = j; k > 0; --k) mtf[k] = mtf[k - 1];
      mtf[0] = s;
    }
  }
  uint32_t code[kMaxTables][258];
  for (int t = 0; t < best.count; ++t) {
    const uint8_t* len = best.len[t];
    int cur = len[0];
    w.put(static_cast<uint32_t>(cur), 5);
    for (int v = 0; v < alpha; ++v) {
      while (cur < len[v]) {
        w.put(2, 2);
        ++cur;
      }
      while (cur > len[v]) {
        w.put(3, 2);
        --cur;
      }
      w.put(0, 1);
    }
    // Canonical codes: by length, then by symbol.
    uint32_t next = 0;
    for (int l = 1; l <= kMaxCodeLen; ++l) {
      for (int v = 0; v < alpha; ++v) {
        if (len[v] == l) code[t][v] = next++;
      }
      next <<= 1;
    }
  }
  for (size_t g = 0; g < best.selectors.size(); ++g) {
    const int t = best.selectors[g];
    const size_t a = g * kGroupSize;
    const size_t b = std::min(a + kGroupSize, sym.size());
    for (size_t i = a; i < b; ++i) w.put(code[t][sym[i]], best.len[t][sym[i]]);
  }
  out->bit_count = w.total;
  w.flush();
  return true;
}

std::string bz2_join(const std::vector<bz2_block_bits>& blocks) {
  std::string s;
  bit_writer w(&s);
  w.put('B', 8);
  w.put('Z', 8);
  w.put('h', 8);
  w.put('9', 8);
  uint32_t combined = 0;
  for (const bz2_block_bits& b : blocks) {
    const uint64_t whole = b.bit_count / 8;
    for (uint64_t i = 0; i < whole; ++i) w.put(static_cast<uint8_t>(b.bytes[i]), 8);
    const int rest = static_cast<int>(b.bit_count % 8);
    if (rest > 0) w.put(static_cast<uint8_t>(b.bytes[whole]) >> (8 - rest), rest);
    combined = ((combined << 1) | (combined >> 31)) ^ b.crc;
  }
  w.put48(kEndMagic);
  w.put(combined, 32);
  w.flush();
  return s;
}

bool bz2_encode(const uint8_t* data, size_t len, std::string* out) {
  const std::vector<bz2_block_span> plan = bz2_plan(data, len);
  std::vector<bz2_block_bits> blocks(plan.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    if (!bz2_encode_block(data, plan[i], &blocks[i])) return false;
  }
  *out = bz2_join(blocks);
  return true;
}
