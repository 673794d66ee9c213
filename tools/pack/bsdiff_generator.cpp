#include "bsdiff_generator.h"

#include <bzlib.h>
#include <divsufsort.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "bz2_encoder.h"
#include "cpu_count.h"

namespace {

// How a chunk chooses its matches. The scan follows the published method: at
// each position of the new file it looks up the longest exact match in the old
// file and takes it once it covers more than |gain| bytes beyond what the
// alignment in use already matches there. Two refinements make it a family of
// choosers whose results differ on real inputs:
//   - |look|: before taking a match, the next |look| bytes after it are compared
//     under both alignments; the match is taken only when its approximate
//     agreement over the match and that window beats the alignment in use by
//     more than |look_gain| bytes. This keeps the scan on an alignment that a
//     short exact match elsewhere only interrupts (a relocated call in linked
//     code), which would cost two control triples for a few diff bytes, and
//     lets it take a match of any length (gain 0) that the window confirms.
//   - |ties|: the longest match often occurs at many old positions; up to |ties|
//     of the suffixes beside it in the suffix array on each side that share all
//     of its bytes are compared by how many bytes agree in the kTieWindow bytes
//     before and after the match, and the best one is taken (the lowest position
//     among equals). The reference tool takes whichever its binary search ends
//     on. With a look-ahead the choice is made only for a match that passed it
//     at the position found (choosing first and testing that choice gives 0.04 %
//     smaller patches of the real corpus at twice the matching time).
struct match_params {
  int64_t gain;
  int64_t look;
  int64_t look_gain;
  int64_t ties;
};

// Every chunk is matched with each of these and keeps the result that is the
// smallest after bzip2 (each chunk's diff, extra and control bytes compressed
// alone: a triple's cost depends on its seek, from about nothing where a chunk
// seam splits one match to 6 or 7 bytes for a jump to a far old position, so
// it is measured rather than counted). No single chooser is best everywhere: on the
// firmware-like pair of the pack benchmark the plain scan with a gain of 4
// wins; on an archive of kernel modules of another kernel version the
// look-ahead one gives 25 % less; on some shared libraries the reference tool's
// gain of 8 with the tie choice does best. README ("Benchmarks") has the
// figures of each idea tried.
constexpr match_params kChoosers[] = {
    {4, 0, 0, 0},
    {0, 128, 12, 16},
    {8, 0, 0, 16},
};
constexpr size_t kChooserCount = sizeof kChoosers / sizeof kChoosers[0];
// Each chooser's result is also tried with its short matches dissolved
// (dissolve_short): a chooser that takes every short exact match covers new
// code with one triple every few bytes, which only sometimes pays.
struct dissolve_params {
  int64_t max_diff;
  int64_t max_gap;
};
constexpr dissolve_params kDissolve[] = {{12, 16}, {24, 64}};
// Each result, as found and dissolved, is tried once more with its nearby
// matches merged (merge_nearby): in linked code the scan often leaves an
// alignment for a match elsewhere and comes back to it, or to one a few bytes
// off (an instruction inserted or removed), a little later, and the bytes in
// between may cost less as diff bytes under the alignment than as the triples
// that cover them. Costs are in sixteenths of a byte after bzip2: a control triple,
// an extra byte, a diff byte of two equal bytes and one of two bytes that
// differ (rough figures of the firmware corpus; the chunk's bzip2 cost has the
// last word).
struct merge_params {
  int64_t max_shift;  // alignments at most this many bytes apart are merged
  int64_t max_skip;   // at most this many triples apart
  int64_t max_span;   // over at most this many new bytes
  int64_t triple_cost;
  int64_t extra_cost;
  int64_t equal_cost;
  int64_t differ_cost;
};
constexpr merge_params kMerge = {16, 16, 4096, 72, 12, 1, 18};
constexpr int64_t kTieWindow = 64;
// Matches longer than this keep the position the lookup found: the choice
// matters for short matches, and comparing all of a long one at each candidate
// would cost too much.
constexpr int64_t kTieMaxLen = 256;

// Suffixes are bucketed by their first two bytes. A suffix of one byte sorts
// before every longer suffix that starts with the same byte, so it has a key of
// its own: key = first * 257 + (second + 1), or first * 257 for the last byte.
constexpr uint32_t kKeyStride = 257;
constexpr uint32_t kKeyCount = 256 * kKeyStride;

// Matches are looked up for at most this many bytes. A longer exact match
// gains nothing (the scan skips over it in steps of this size), and the bound
// keeps the scan linear where the alignment in use agrees with all but a few
// bytes of a long exact match, for instance a run of zeros that ends a few
// bytes earlier in the old file: there the scan moves one byte at a time, and
// an unbounded lookup would compare the whole run at every step.
constexpr int64_t kMaxMatch = 8192;

inline uint32_t key_of(const uint8_t* s, int64_t avail) { return s[0] * kKeyStride + (avail > 1 ? s[1] + 1u : 0u); }

// The number of leading bytes that |a| and |b| share, at most |max|. Eight
// bytes at a time: the lowest differing byte of the words is the first
// differing byte on a little-endian machine.
inline int64_t common_prefix(const uint8_t* a, const uint8_t* b, int64_t max) {
  int64_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  while (i + 8 <= max) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return i + (__builtin_ctzll(x ^ y) >> 3);
    i += 8;
  }
#endif
  while (i < max && a[i] == b[i]) ++i;
  return i;
}

// The suffix array of the old file and the start of each two-byte bucket in it.
struct old_index {
  const uint8_t* data = nullptr;
  int64_t size = 0;
  std::unique_ptr<int32_t[]> sa;
  std::unique_ptr<int32_t[]> bucket;  // kKeyCount + 1 entries; bucket[k] is the first suffix of key k
};

bool build_index(const uint8_t* old_data, int64_t old_size, old_index* ix, std::string* o_error) {
  ix->data = old_data;
  ix->size = old_size;
  if (old_size == 0) return true;
  ix->sa.reset(new (std::nothrow) int32_t[static_cast<size_t>(old_size)]);
  ix->bucket.reset(new (std::nothrow) int32_t[kKeyCount + 1]());
  if (!ix->sa || !ix->bucket) {
    *o_error = "no memory for the suffix array of " + std::to_string(old_size) + " bytes";
    return false;
  }
  if (divsufsort(old_data, ix->sa.get(), static_cast<saidx_t>(old_size)) != 0) {
    *o_error = "suffix sorting of the old file failed";
    return false;
  }
  // Counting the keys gives the bucket starts, since suffixes of one key are
  // contiguous in the array and the buckets follow each other in key order.
  int32_t* b = ix->bucket.get();
  for (int64_t p = 0; p < old_size; ++p) ++b[key_of(old_data + p, old_size - p) + 1];
  for (uint32_t k = 0; k < kKeyCount; ++k) b[k + 1] += b[k];
  return true;
}

struct match {
  int64_t len = 0;
  int64_t pos = 0;
  int64_t idx = -1;  // index of pos in the suffix array
};

// The longest prefix of |p| (|plen| bytes) that occurs in the old file, and where.
// A binary search over the suffixes of the bucket of p's first two bytes; every
// comparison starts at the smaller of the prefixes shared with the two ends of
// the range, which every suffix between them shares as well.
match longest_match(const old_index& ix, const uint8_t* p, int64_t plen) {
  match m;
  if (ix.size == 0 || plen <= 0) return m;
  const int32_t* sa = ix.sa.get();
  const int32_t* bucket = ix.bucket.get();
  const uint32_t first = p[0] * kKeyStride;
  int64_t lo = 0;
  int64_t hi = 0;
  if (plen >= 2) {
    const uint32_t k = first + p[1] + 1;
    lo = bucket[k];
    hi = bucket[k + 1];
  }
  if (lo == hi) {
    // No suffix shares two bytes with p; one may share the first.
    if (bucket[first] < bucket[first + kKeyStride]) {
      m.len = 1;
      m.pos = sa[bucket[first]];
    }
    return m;
  }
  const uint8_t* old = ix.data;
  auto shared = [&](int64_t idx, int64_t known) {
    const int64_t s = sa[idx];
    const int64_t max = std::min(plen, ix.size - s);
    return known + common_prefix(old + s + known, p + known, max - known);
  };
  int64_t l = lo;
  int64_t r = hi - 1;
  int64_t ll = shared(l, 2);
  if (ll == plen) return {ll, sa[l], l};
  int64_t rl = r == l ? ll : shared(r, 2);
  if (rl == plen) return {rl, sa[r], r};
  while (r - l > 1) {
    const int64_t mid = l + (r - l) / 2;
    const int64_t k = shared(mid, std::min(ll, rl));
    const int64_t s = sa[mid];
    if (k == plen) return {k, s, mid};
    if (s + k == ix.size || old[s + k] < p[k]) {
      l = mid;
      ll = k;
    } else {
      r = mid;
      rl = k;
    }
  }
  return ll >= rl ? match{ll, sa[l], l} : match{rl, sa[r], r};
}

// Among the suffixes that share the match's |m.len| bytes with new[scan..], the
// one whose surroundings in new[lo_bound, end) agree best (see match_params).
match pick_tie(const old_index& ix, const uint8_t* nw, int64_t scan, int64_t lo_bound, int64_t end, match m,
               int64_t ties) {
  if (ties == 0 || m.idx < 0 || m.len > kTieMaxLen || m.len < 2) return m;
  const int32_t* sa = ix.sa.get();
  const uint8_t* old = ix.data;
  auto score = [&](int64_t pos) {
    int64_t sc = 0;
    const int64_t fe = std::min({end, scan + m.len + kTieWindow, scan + (ix.size - pos)});
    for (int64_t i = scan + m.len; i < fe; ++i) sc += old[pos + i - scan] == nw[i];
    const int64_t bs = std::max({lo_bound, scan - kTieWindow, scan - pos});
    for (int64_t i = bs; i < scan; ++i) sc += old[pos + i - scan] == nw[i];
    return sc;
  };
  match best = m;
  int64_t best_score = score(m.pos);
  for (int dir = -1; dir <= 1; dir += 2) {
    for (int64_t k = 1; k <= ties; ++k) {
      const int64_t j = m.idx + dir * k;
      if (j < 0 || j >= ix.size) break;
      const int64_t pj = sa[j];
      if (ix.size - pj < m.len || common_prefix(old + pj, nw + scan, m.len) != m.len) break;
      const int64_t sc = score(pj);
      if (sc > best_score || (sc == best_score && pj < best.pos)) {
        best_score = sc;
        best = {m.len, pj, j};
      }
    }
  }
  return best;
}

// One control triple, with the old position of its diff bytes as an absolute
// position; the seeks are worked out when the chunks are joined.
struct triple {
  int64_t diff_len;
  int64_t extra_len;
  int64_t old_from;
};

struct chunk_result {
  std::vector<triple> triples;
  int64_t diff_len = 0;          // diff bytes written at diff + begin
  int64_t extra_len = 0;         // extra bytes written at extra + begin
  uint8_t* diff_out = nullptr;   // where the chunk's diff bytes go (room for the chunk's size)
  uint8_t* extra_out = nullptr;  // where its extra bytes go (the same)
};

// The longest matches of one chunk's positions, looked up once and shared by
// the choosers, which visit mostly the same positions.
struct match_memo {
  struct entry {
    int32_t len;  // -1: not looked up yet
    int32_t pos;
    int32_t idx;
  };
  std::vector<entry> at;
  void reset(size_t n) { at.assign(n, entry{-1, 0, 0}); }
};

// Matches new[begin, end) against the old file with the chooser |mp|. The diff
// and extra bytes of the chunk go to |out|'s diff_out and extra_out: together
// they are exactly as long as the chunk, so each needs room for the chunk's size.
void match_chunk(const old_index& ix, const uint8_t* nw, int64_t begin, int64_t end, const match_params& mp,
                 match_memo* memo, chunk_result* out) {
  uint8_t* const diff_out = out->diff_out;
  uint8_t* const extra_out = out->extra_out;
  const uint8_t* old = ix.data;
  const int64_t old_size = ix.size;
  auto agrees = [&](int64_t newpos, int64_t offset) {
    const int64_t o = newpos + offset;
    return o >= 0 && o < old_size && old[o] == nw[newpos];
  };
  // How many bytes of new[from, to) the alignment |offset| matches; a plain
  // loop over the part inside the old file, which the compiler vectorizes.
  auto agreeing = [&](int64_t from, int64_t to, int64_t offset) {
    const int64_t a = std::max(from, -offset);
    const int64_t b = std::min(to, old_size - offset);
    int64_t n = 0;
    for (int64_t i = a; i < b; ++i) n += old[i + offset] == nw[i];
    return n;
  };

  // A chunk starts out assuming that its bytes sit where they sat in the old
  // file, which is the common case for an image that was edited in place.
  int64_t lastscan = begin;
  int64_t lastpos = std::min(begin, old_size);
  int64_t lastoffset = lastpos - begin;
  int64_t scan = begin;
  int64_t len = 0;
  int64_t pos = 0;
  while (scan < end) {
    // Look for the next place where a fresh match beats the alignment in use.
    // oldscore counts the bytes of new[scan, scsc) that the alignment matches.
    int64_t oldscore = 0;
    scan += len;
    int64_t scsc = scan;
    for (; scan < end; ++scan) {
      match_memo::entry& e = memo->at[static_cast<size_t>(scan - begin)];
      if (e.len < 0) {
        const match f = longest_match(ix, nw + scan, std::min(end - scan, kMaxMatch));
        e = {static_cast<int32_t>(f.len), static_cast<int32_t>(f.pos), static_cast<int32_t>(f.idx)};
      }
      const match m{e.len, e.pos, e.idx};
      len = m.len;
      pos = m.pos;
      for (; scsc < scan + len; ++scsc) {
        if (agrees(scsc, lastoffset)) ++oldscore;
      }
      // The same match as the alignment in use: skip over it. A longer one: take
      // it, with the chooser's refinements.
      if (len == oldscore && len != 0) break;
      if (len > oldscore + mp.gain) {
        if (mp.look == 0) {
          pos = pick_tie(ix, nw, scan, lastscan, end, m, mp.ties).pos;
          break;
        }
        const int64_t wend = std::min(end, scan + len + mp.look);
        if (len + agreeing(scan + len, wend, pos - scan) >
            oldscore + agreeing(scan + len, wend, lastoffset) + mp.look_gain) {
          pos = pick_tie(ix, nw, scan, lastscan, end, m, mp.ties).pos;
          break;
        }
      }
      if (agrees(scan, lastoffset)) --oldscore;
    }
    if (len == oldscore && scan != end) continue;

    // Widen the previous match forwards from lastscan and the new one
    // backwards from scan, each as far as it keeps more than half of its bytes
    // equal (the length with the best surplus of equal bytes wins).
    int64_t lenf = 0;
    {
      int64_t same = 0;
      int64_t best = 0;
      for (int64_t i = 0; lastscan + i < scan && lastpos + i < old_size;) {
        if (old[lastpos + i] == nw[lastscan + i]) ++same;
        ++i;
        if (same * 2 - i > best * 2 - lenf) {
          best = same;
          lenf = i;
        }
      }
    }
    int64_t lenb = 0;
    if (scan < end) {
      int64_t same = 0;
      int64_t best = 0;
      for (int64_t i = 1; scan >= lastscan + i && pos >= i; ++i) {
        if (old[pos - i] == nw[scan - i]) ++same;
        if (same * 2 - i > best * 2 - lenb) {
          best = same;
          lenb = i;
        }
      }
    }
    // Where the two widened matches overlap, split the overlap at the point
    // that keeps the most equal bytes.
    if (lastscan + lenf > scan - lenb) {
      const int64_t overlap = (lastscan + lenf) - (scan - lenb);
      int64_t balance = 0;
      int64_t best = 0;
      int64_t keep = 0;
      for (int64_t i = 0; i < overlap; ++i) {
        if (nw[lastscan + lenf - overlap + i] == old[lastpos + lenf - overlap + i]) ++balance;
        if (nw[scan - lenb + i] == old[pos - lenb + i]) --balance;
        if (balance > best) {
          best = balance;
          keep = i + 1;
        }
      }
      lenf += keep - overlap;
      lenb -= keep;
    }

    const triple t{lenf, (scan - lenb) - (lastscan + lenf), lastpos};
    for (int64_t i = 0; i < lenf; ++i) {
      diff_out[out->diff_len + i] = static_cast<uint8_t>(nw[lastscan + i] - old[lastpos + i]);
    }
    out->diff_len += lenf;
    std::memcpy(extra_out + out->extra_len, nw + lastscan + lenf, static_cast<size_t>(t.extra_len));
    out->extra_len += t.extra_len;
    out->triples.push_back(t);

    lastscan = scan - lenb;
    lastpos = pos - lenb;
    lastoffset = pos - scan;
  }
}

// |out|'s diff and extra bytes made anew from its triples, which cover the
// new file from |begin| on.
void fill_bytes(const old_index& ix, const uint8_t* nw, int64_t begin, chunk_result* out) {
  out->diff_len = 0;
  out->extra_len = 0;
  int64_t at = begin;
  for (const triple& t : out->triples) {
    for (int64_t i = 0; i < t.diff_len; ++i) {
      out->diff_out[out->diff_len + i] = static_cast<uint8_t>(nw[at + i] - ix.data[t.old_from + i]);
    }
    out->diff_len += t.diff_len;
    at += t.diff_len;
    std::memcpy(out->extra_out + out->extra_len, nw + at, static_cast<size_t>(t.extra_len));
    out->extra_len += t.extra_len;
    at += t.extra_len;
  }
}

// A chunk's triples with the short matches dissolved: a triple of at most
// |max_diff| diff bytes that moves to another alignment becomes extra bytes of
// the one before it, and a triple that continues the alignment of the one
// before it (its extra bytes at most |max_gap|) is joined to it, the gap's new
// bytes then diff bytes. Both drop a control triple, whose seek to a far old
// position costs more after bzip2 than a few literal bytes of new code.
// |out|'s diff and extra bytes are made anew from the triples. Returns false,
// with |out| untouched, when no more than |keep_at_most| triples would remain
// (nothing new to compare: none dissolved, or no more than another try did).
bool dissolve_short(const old_index& ix, const uint8_t* nw, int64_t begin, int64_t max_diff, int64_t max_gap,
                    const std::vector<triple>& in, size_t keep_at_most, chunk_result* out) {
  std::vector<triple> merged;
  merged.reserve(in.size());
  for (const triple& t : in) {
    if (!merged.empty()) {
      triple& prev = merged.back();
      const bool continues = t.diff_len > 0 && prev.diff_len > 0 &&
                             t.old_from == prev.old_from + prev.diff_len + prev.extra_len && prev.extra_len <= max_gap;
      if (continues) {
        prev.diff_len += prev.extra_len + t.diff_len;
        prev.extra_len = t.extra_len;
        continue;
      }
      if (t.diff_len <= max_diff) {
        prev.extra_len += t.diff_len + t.extra_len;
        continue;
      }
    }
    merged.push_back(t);
  }
  if (merged.size() >= keep_at_most) return false;
  out->triples = std::move(merged);
  fill_bytes(ix, nw, begin, out);
  return true;
}

// The cost of new[from, to) as diff bytes under the alignment |offset|; -1
// when part of it lies outside the old file.
int64_t diff_cost(const old_index& ix, const uint8_t* nw, const merge_params& mp, int64_t from, int64_t to,
                  int64_t offset) {
  if (from + offset < 0 || to + offset > ix.size) return -1;
  int64_t same = 0;
  for (int64_t k = from; k < to; ++k) same += ix.data[k + offset] == nw[k];
  return same * mp.equal_cost + (to - from - same) * mp.differ_cost;
}

// The cost of new[from, to) as diff bytes between a match of alignment
// |a_off| before it and one of |b_off| after it, split at *o_split (the first
// byte under |b_off|) where the bytes that agree under the first alignment
// before it and under the second after it are the most; -1 when part of it
// lies outside the old file.
int64_t merged_cost(const old_index& ix, const uint8_t* nw, const merge_params& mp, int64_t from, int64_t to,
                    int64_t a_off, int64_t b_off, int64_t* o_split) {
  *o_split = to;
  if (a_off == b_off) return diff_cost(ix, nw, mp, from, to, a_off);
  if (from + a_off < 0 || to + a_off > ix.size || from + b_off < 0 || to + b_off > ix.size) return -1;
  const uint8_t* old = ix.data;
  int64_t balance = 0;
  int64_t best = 0;
  *o_split = from;
  for (int64_t k = from; k < to; ++k) {
    balance += (old[k + a_off] == nw[k]) - (old[k + b_off] == nw[k]);
    if (balance > best) {
      best = balance;
      *o_split = k + 1;
    }
  }
  return diff_cost(ix, nw, mp, from, *o_split, a_off) + diff_cost(ix, nw, mp, *o_split, to, b_off);
}

// A chunk's triples with nearby matches of (nearly) the same alignment
// merged: where the match of a triple comes back, a few triples later and a
// few hundred bytes on, at its own alignment or within |max_shift| bytes of it,
// the new bytes between them become diff bytes under those alignments instead
// of the triples (and extra bytes) that cover them now, when the estimated
// cost after bzip2 is lower. With the same alignment the two matches become one
// triple; with a shifted one the new bytes between them are split where the
// two alignments agree best, the first part extending the first match and the
// rest the second. Returns false, with |out| untouched, when nothing merged.
bool merge_nearby(const old_index& ix, const uint8_t* nw, int64_t begin, const merge_params& mp,
                  const std::vector<triple>& in, chunk_result* out) {
  const size_t n = in.size();
  std::vector<int64_t> at(n + 1);
  at[0] = begin;
  for (size_t k = 0; k < n; ++k) at[k + 1] = at[k] + in[k].diff_len + in[k].extra_len;
  // What triple k costs as it is, worked out the first time a merge spans it
  // (the windows of up to max_skip neighbouring triples overlap).
  std::vector<int64_t> own(n, -1);
  const auto own_cost = [&](size_t k) {
    if (own[k] < 0) {
      const triple& m = in[k];
      own[k] = mp.triple_cost + diff_cost(ix, nw, mp, at[k], at[k] + m.diff_len, m.old_from - at[k]) +
               m.extra_len * mp.extra_cost;
    }
    return own[k];
  };
  std::vector<triple> merged;
  merged.reserve(n);
  bool changed = false;
  size_t i = 0;
  triple a = n > 0 ? in[0] : triple{0, 0, 0};
  int64_t a_at = begin;
  while (i < n) {
    // The best merge of |a| with a later triple j of a near alignment.
    size_t best_j = 0;
    int64_t best_gain = 0;
    int64_t best_split = 0;
    if (a.diff_len > 0) {
      const int64_t a_off = a.old_from - a_at;
      const int64_t gs = a_at + a.diff_len;
      int64_t now = a.extra_len * mp.extra_cost;  // what new[gs, at[j]) costs as it is
      for (size_t j = i + 1; j < n && j <= i + static_cast<size_t>(mp.max_skip); ++j) {
        if (at[j] - gs > mp.max_span) break;
        if (j > i + 1) now += own_cost(j - 1);
        const int64_t b_off = in[j].old_from - at[j];
        if (in[j].diff_len == 0 || b_off - a_off > mp.max_shift || a_off - b_off > mp.max_shift) continue;
        int64_t split = 0;
        const int64_t cost = merged_cost(ix, nw, mp, gs, at[j], a_off, b_off, &split);
        if (cost < 0) continue;
        // With the same alignment the later triple joins |a| as well.
        const int64_t gain = now - cost + (b_off == a_off ? mp.triple_cost : 0);
        if (gain > best_gain) {
          best_gain = gain;
          best_j = j;
          best_split = split;
        }
      }
    }
    if (best_j == 0) {
      merged.push_back(a);
      a_at = at[i + 1];
      if (++i < n) a = in[i];
      continue;
    }
    changed = true;
    const triple& b = in[best_j];
    if (b.old_from - at[best_j] == a.old_from - a_at) {
      a.diff_len = at[best_j] + b.diff_len - a_at;
      a.extra_len = b.extra_len;
    } else {
      a.diff_len = best_split - a_at;
      a.extra_len = 0;
      merged.push_back(a);
      const int64_t back = at[best_j] - best_split;
      a = {b.diff_len + back, b.extra_len, b.old_from - back};
      a_at = best_split;
    }
    i = best_j;
  }
  if (!changed) return false;
  out->triples = std::move(merged);
  fill_bytes(ix, nw, begin, out);
  return true;
}

// The size of |data| after bzip2, for comparing choosers; |scratch| has room
// for the compressed form of a chunk (bzip2's bound: 1 % more, plus 600 bytes).
int64_t bz2_size(const uint8_t* data, int64_t len, std::vector<char>* scratch) {
  if (len == 0) return 0;
  unsigned out_len = static_cast<unsigned>(scratch->size());
  if (BZ2_bzBuffToBuffCompress(scratch->data(), &out_len, const_cast<char*>(reinterpret_cast<const char*>(data)),
                               static_cast<unsigned>(len), 3, 0, 0) != BZ_OK) {
    return len;
  }
  return out_len;
}

// A patch integer: magnitude in bytes 0..7 least significant first, sign in
// the top bit of byte 7.
void put_patch_int(std::string* out, int64_t v) {
  uint64_t mag = v < 0 ? static_cast<uint64_t>(-v) : static_cast<uint64_t>(v);
  char b[8];
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<char>(mag & 0xFF);
    mag >>= 8;
  }
  if (v < 0) b[7] = static_cast<char>(b[7] | 0x80);
  out->append(b, 8);
}

// The control block of |triples| in order. The engine starts at old position
// 0 and moves by each triple's seek, so a seek is the distance from where a
// triple's diff bytes end in the old file to where the next one's begin.
// Triples that carry no bytes are dropped; a triple without diff bytes reads
// nothing of the old file and so needs no move, and its extra bytes join those
// of the triple before it; a triple that goes on where the one before it ended
// in both files (a chunk seam inside one exact match) is joined to it. Neither
// changes the diff or the extra bytes.
template <typename Visit>
std::string control_bytes(Visit each_list) {
  std::vector<triple> all;
  int64_t cur = 0;
  each_list([&](const std::vector<triple>& list) {
    for (triple t : list) {
      if (t.diff_len == 0 && t.extra_len == 0) continue;
      if (!all.empty()) {
        triple& prev = all.back();
        if (t.diff_len == 0) {
          prev.extra_len += t.extra_len;
          continue;
        }
        if (prev.extra_len == 0 && prev.diff_len > 0 && t.old_from == prev.old_from + prev.diff_len) {
          prev.diff_len += t.diff_len;
          prev.extra_len = t.extra_len;
          cur = prev.old_from + prev.diff_len;
          continue;
        }
      }
      if (t.diff_len == 0) t.old_from = cur;
      if (all.empty() && t.old_from != 0) all.push_back({0, 0, 0});  // only a move to the first diff bytes
      all.push_back(t);
      cur = t.old_from + t.diff_len;
    }
  });
  std::string ctrl;
  ctrl.reserve(all.size() * 24);
  for (size_t i = 0; i < all.size(); ++i) {
    const triple& t = all[i];
    const int64_t from = t.old_from;
    const int64_t next = i + 1 < all.size() ? all[i + 1].old_from : from + t.diff_len;
    put_patch_int(&ctrl, t.diff_len);
    put_patch_int(&ctrl, t.extra_len);
    put_patch_int(&ctrl, next - (from + t.diff_len));
  }
  return ctrl;
}

std::string control_block(const std::vector<chunk_result>& chunks) {
  return control_bytes([&](auto visit) {
    for (const chunk_result& c : chunks) visit(c.triples);
  });
}

// The workers of one phase: the calling thread waits for them and, when asked
// to, reports the phase's progress every tenth of a second meanwhile.
struct phase_workers {
  std::mutex m;
  std::condition_variable cv;
  unsigned running = 0;

  void finished() {
    std::lock_guard<std::mutex> lock(m);
    --running;
    cv.notify_all();
  }
  void wait(const bsdiff_options& opt, const char* phase, const std::atomic<size_t>& done, size_t total) {
    std::unique_lock<std::mutex> lock(m);
    while (running > 0) {
      if (opt.progress) {
        opt.progress(phase, total == 0 ? 1.0 : static_cast<double>(done.load()) / static_cast<double>(total));
      }
      cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (opt.progress) opt.progress(phase, 1.0);
  }
};

// Every bzip2 block of a job list encoded on |threads| threads, the longest
// input first so that the last to finish are short; false when memory ran out.
struct block_job {
  const uint8_t* src;
  bz2_block_span span;
  bz2_block_bits* out;
};

bool run_block_jobs(std::vector<block_job> jobs, unsigned threads, const bsdiff_options& opt, size_t total,
                    std::atomic<size_t>* fed) {
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const block_job& a, const block_job& b) { return a.span.length > b.span.length; });
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const unsigned workers = static_cast<unsigned>(std::min<size_t>(threads, std::max<size_t>(jobs.size(), 1)));
  phase_workers phase;
  phase.running = workers;
  auto work = [&] {
    for (size_t k; (k = next.fetch_add(1)) < jobs.size();) {
      const block_job& j = jobs[k];
      if (!bz2_encode_block(j.src, j.span, j.out)) failed = true;
      fed->fetch_add(j.span.length);
    }
    phase.finished();
  };
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < workers; ++i) pool.emplace_back(work);
  phase.wait(opt, "compressing", *fed, total);
  for (std::thread& t : pool) t.join();
  return !failed;
}

// A stream whose blocks of the largest size take at most kCutMaxRatio of its
// bytes in bits is cut anew into blocks of 1, 2, 3, 4 or 6 units (a sixth of
// the largest block), the cuts that give the fewest bits in all found by
// trying every such block: the diff block of linked code changes its
// statistics along the image (code, tables, strings), and there this came out
// 2.8 % smaller than blocks of the largest size. Blocks of 5 units were never
// among the best cuts of the benchmarks' pairs and are not tried. Random bytes
// (new compressed data in the extra block) never gain from it and are left in
// blocks of the largest size.
constexpr size_t kUnits = 6;
constexpr size_t kSizes[] = {1, 2, 3, 4, 6};
constexpr double kCutMaxRatio = 0.99;

// The blocks of the fewest bits in all for |stream| of |len| bytes: every
// block of kSizes units of |units|, the best cuts found over them.
struct cut_search {
  std::vector<bz2_block_span> units;
  // tried[i * kUnits + k - 1]: the block of units i .. i + k - 1
  std::vector<bz2_block_bits> tried;

  void add_jobs(const uint8_t* src, std::vector<block_job>* jobs) {
    tried.resize(units.size() * kUnits);
    for (size_t i = 0; i < units.size(); ++i) {
      for (size_t k : kSizes) {
        if (i + k > units.size()) break;
        const bz2_block_span& last = units[i + k - 1];
        const bz2_block_span span{units[i].offset, last.offset + last.length - units[i].offset};
        jobs->push_back({src, span, &tried[i * kUnits + k - 1]});
      }
    }
  }
  // The best cuts and their bits; the blocks are moved out of |tried|.
  uint64_t best(std::vector<bz2_block_bits>* out) {
    const size_t m = units.size();
    std::vector<uint64_t> bits(m + 1, UINT64_MAX);
    std::vector<size_t> take(m + 1, 0);
    bits[0] = 0;
    for (size_t j = 1; j <= m; ++j) {
      // Longer blocks first: among equal totals, the fewest blocks.
      for (size_t n = std::size(kSizes); n-- > 0;) {
        const size_t k = kSizes[n];
        if (k > j) continue;
        const uint64_t b = bits[j - k] + tried[(j - k) * kUnits + k - 1].bit_count;
        if (b < bits[j]) {
          bits[j] = b;
          take[j] = k;
        }
      }
    }
    std::vector<bz2_block_bits> rev;
    for (size_t j = m; j > 0; j -= take[j]) rev.push_back(std::move(tried[(j - take[j]) * kUnits + take[j] - 1]));
    out->assign(std::make_move_iterator(rev.rbegin()), std::make_move_iterator(rev.rend()));
    tried.clear();
    return bits[m];
  }
};

// The three blocks as bzip2 streams: each bzip2 block of them is encoded on
// its own, all of them on the threads; first in blocks of the largest size,
// then, for the streams that compress, in the cuts of cut_search.
bool compress_blocks(const uint8_t* const src[3], const size_t len[3], unsigned threads, const bsdiff_options& opt,
                     std::string bz[3]) {
  std::vector<bz2_block_bits> whole[3];
  std::vector<block_job> jobs;
  size_t all = 0;
  for (int i = 0; i < 3; ++i) {
    const std::vector<bz2_block_span> plan = bz2_plan(src[i], len[i]);
    whole[i].resize(plan.size());
    for (size_t k = 0; k < plan.size(); ++k) jobs.push_back({src[i], plan[k], &whole[i][k]});
    all += len[i];
  }
  // The progress counts the first pass and, as if every stream were cut anew,
  // the second, whose blocks cover each byte 1 + 2 + 3 + 4 + 6 times.
  size_t second = 0;
  for (size_t k : kSizes) second += k;
  std::atomic<size_t> fed{0};
  const size_t total = all * (1 + second);
  if (!run_block_jobs(jobs, threads, opt, total, &fed)) return false;
  jobs.clear();
  uint64_t whole_bits[3] = {0, 0, 0};
  cut_search cuts[3];
  for (int i = 0; i < 3; ++i) {
    for (const bz2_block_bits& b : whole[i]) whole_bits[i] += b.bit_count;
    if (whole[i].size() < 1 || static_cast<double>(whole_bits[i]) > kCutMaxRatio * 8.0 * static_cast<double>(len[i])) {
      fed.fetch_add(len[i] * second);
      continue;
    }
    // A stream shorter than a block is cut in sixths of its own length.
    const size_t rle1 = whole[i].size() > 1 ? BZ2_MAX_BLOCK : bz2_rle1_size(src[i], len[i]);
    const size_t unit = std::max<size_t>(rle1, kUnits * 1024) / kUnits;
    cuts[i].units = bz2_plan(src[i], len[i], unit);
    cuts[i].add_jobs(src[i], &jobs);
  }
  if (!run_block_jobs(jobs, threads, opt, total, &fed)) return false;
  for (int i = 0; i < 3; ++i) {
    if (!cuts[i].units.empty()) {
      std::vector<bz2_block_bits> cut;
      if (cuts[i].best(&cut) < whole_bits[i]) whole[i].swap(cut);
    }
    bz[i] = bz2_join(whole[i]);
  }
  return true;
}

}  // namespace

bool bsdiff_make_patch(const uint8_t* old_data, size_t old_size, const uint8_t* new_data, size_t new_size,
                       const bsdiff_options& options, std::string* o_patch, std::string* o_error) {
  if (old_size > BSDIFF_MAX_FILE_SIZE || new_size > BSDIFF_MAX_FILE_SIZE) {
    *o_error = "a file of 2 GiB or more cannot be patched (the patch format's sizes are 32-bit)";
    return false;
  }
  // The processors this process may use (taskset, a container's limit), not
  // those the machine has: more threads than that only queue.
  const unsigned threads = options.threads != 0 ? options.threads : usable_cpu_count();

  if (options.progress) options.progress("sorting", 0.0);
  old_index ix;
  if (!build_index(old_data, static_cast<int64_t>(old_size), &ix, o_error)) return false;
  if (options.progress) options.progress("sorting", 1.0);

  // Matching, chunk by chunk on all threads.
  const int64_t nsize = static_cast<int64_t>(new_size);
  const size_t nchunks = new_size == 0 ? 0 : (new_size + BSDIFF_CHUNK_SIZE - 1) / BSDIFF_CHUNK_SIZE;
  std::unique_ptr<uint8_t[]> diff(new (std::nothrow) uint8_t[new_size + 1]);
  std::unique_ptr<uint8_t[]> extra(new (std::nothrow) uint8_t[new_size + 1]);
  if (!diff || !extra) {
    *o_error = "no memory for the diff and extra blocks of " + std::to_string(new_size) + " bytes";
    return false;
  }
  std::vector<chunk_result> chunks(nchunks);
  {
    std::atomic<size_t> next{0};
    std::atomic<size_t> done_bytes{0};
    const unsigned workers = static_cast<unsigned>(std::min<size_t>(threads, std::max<size_t>(nchunks, 1)));
    phase_workers phase;
    phase.running = workers;
    auto work = [&] {
      // Each chooser's result for the chunk at hand, and the compressor's output.
      std::vector<uint8_t> dv(BSDIFF_CHUNK_SIZE);
      std::vector<uint8_t> ev(BSDIFF_CHUNK_SIZE);
      std::vector<char> scratch(BSDIFF_CHUNK_SIZE + BSDIFF_CHUNK_SIZE / 50 + 1024);
      match_memo memo;
      for (size_t c; (c = next.fetch_add(1)) < nchunks;) {
        const int64_t begin = static_cast<int64_t>(c * BSDIFF_CHUNK_SIZE);
        const int64_t end = std::min<int64_t>(begin + static_cast<int64_t>(BSDIFF_CHUNK_SIZE), nsize);
        memo.reset(static_cast<size_t>(end - begin));
        // The choosers in a fixed order, the first of equal cost kept: the
        // chunk's result depends on its bytes only, not on the threads.
        int64_t best = -1;
        auto consider = [&](chunk_result&& r) {
          const std::string ctrl = control_bytes([&](auto visit) { visit(r.triples); });
          const int64_t cost = bz2_size(dv.data(), r.diff_len, &scratch) + bz2_size(ev.data(), r.extra_len, &scratch) +
                               bz2_size(reinterpret_cast<const uint8_t*>(ctrl.data()),
                                        static_cast<int64_t>(ctrl.size()), &scratch);
          if (best < 0 || cost < best) {
            best = cost;
            std::memcpy(diff.get() + begin, dv.data(), static_cast<size_t>(r.diff_len));
            std::memcpy(extra.get() + begin, ev.data(), static_cast<size_t>(r.extra_len));
            chunks[c] = std::move(r);
          }
        };
        // A result tried once more with its nearby matches merged.
        auto try_merged = [&](const std::vector<triple>& triples) {
          chunk_result m;
          m.diff_out = dv.data();
          m.extra_out = ev.data();
          if (merge_nearby(ix, new_data, begin, kMerge, triples, &m)) consider(std::move(m));
        };
        for (size_t v = 0; v < kChooserCount; ++v) {
          chunk_result r;
          r.diff_out = dv.data();
          r.extra_out = ev.data();
          match_chunk(ix, new_data, begin, end, kChoosers[v], &memo, &r);
          const std::vector<triple> found = r.triples;
          consider(std::move(r));
          // A chunk that the first chooser covers with one exact match (an
          // unchanged part of an image) cannot come out smaller.
          if (v == 0 && chunks[c].extra_len == 0 && chunks[c].triples.size() <= 1 &&
              std::all_of(diff.get() + begin, diff.get() + begin + chunks[c].diff_len,
                          [](uint8_t b) { return b == 0; })) {
            break;
          }
          try_merged(found);
          size_t fewest = found.size();
          for (const dissolve_params& dp : kDissolve) {
            chunk_result d;
            d.diff_out = dv.data();
            d.extra_out = ev.data();
            if (!dissolve_short(ix, new_data, begin, dp.max_diff, dp.max_gap, found, fewest, &d)) continue;
            fewest = d.triples.size();
            const std::vector<triple> dissolved = d.triples;
            consider(std::move(d));
            try_merged(dissolved);
          }
        }
        done_bytes.fetch_add(static_cast<size_t>(end - begin));
      }
      phase.finished();
    };
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < workers; ++i) pool.emplace_back(work);
    phase.wait(options, "matching", done_bytes, new_size);
    for (std::thread& t : pool) t.join();
  }
  ix.sa.reset();
  ix.bucket.reset();

  // The chunks' diff and extra bytes, moved together into one run each.
  int64_t diff_total = 0;
  int64_t extra_total = 0;
  for (size_t c = 0; c < nchunks; ++c) {
    const int64_t begin = static_cast<int64_t>(c * BSDIFF_CHUNK_SIZE);
    std::memmove(diff.get() + diff_total, diff.get() + begin, static_cast<size_t>(chunks[c].diff_len));
    std::memmove(extra.get() + extra_total, extra.get() + begin, static_cast<size_t>(chunks[c].extra_len));
    diff_total += chunks[c].diff_len;
    extra_total += chunks[c].extra_len;
  }
  const std::string ctrl = control_block(chunks);
  chunks.clear();

  std::string bz[3];
  {
    const uint8_t* src[3] = {reinterpret_cast<const uint8_t*>(ctrl.data()), diff.get(), extra.get()};
    const size_t len[3] = {ctrl.size(), static_cast<size_t>(diff_total), static_cast<size_t>(extra_total)};
    if (!compress_blocks(src, len, threads, options, bz)) {
      *o_error = "no memory for bzip2 compression";
      return false;
    }
  }
  diff.reset();
  extra.reset();

  std::string patch;
  patch.reserve(32 + bz[0].size() + bz[1].size() + bz[2].size());
  patch.append("BSDIFF40", 8);
  put_patch_int(&patch, static_cast<int64_t>(bz[0].size()));
  put_patch_int(&patch, static_cast<int64_t>(bz[1].size()));
  put_patch_int(&patch, nsize);
  for (const std::string& b : bz) patch += b;
  o_patch->swap(patch);
  return true;
}
