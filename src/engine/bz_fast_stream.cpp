#include "bz_fast_stream.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "bz_stream_bits.h"
#include "file_util.h"

namespace {

// The largest block (level 9) and libbz2's limits on what a block may hold.
constexpr int64_t kMaxBlock = 900000;
constexpr int kMaxGroups = 6;
constexpr int kMaxSelectors = 18002;
constexpr int kMaxAlpha = 258;
constexpr int kMaxCodeLen = 20;
constexpr int kGroupSize = 50;
// Codes up to this long are decoded with one table look-up.
constexpr int kFastBits = 10;
// Compressed bytes read at a time.
constexpr size_t kIn = 64 * 1024;
// Reads answered from the blocks are remembered, so that the plain reader can
// make them again; past this many the stream hands over of its own accord.
constexpr size_t kMaxLog = 1 << 16;

// The bzip2 CRC (CRC-32, polynomial 0x04C11DB7, most significant bit first),
// eight bytes a step.
struct crc_tables {
  uint32_t t[8][256];
  crc_tables() {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t c = b << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[0][b] = c;
    }
    for (int k = 1; k < 8; ++k) {
      for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 24];
    }
  }
};

const crc_tables& crc() {
  static const crc_tables tables;
  return tables;
}

uint32_t crc_update(uint32_t c, const unsigned char* p, size_t n) {
  const crc_tables& ct = crc();
  while (n >= 8) {
    const uint32_t a = c ^ (static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                            static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]));
    const uint32_t b = static_cast<uint32_t>(p[4]) << 24 | static_cast<uint32_t>(p[5]) << 16 |
                       static_cast<uint32_t>(p[6]) << 8 | static_cast<uint32_t>(p[7]);
    c = ct.t[7][a >> 24] ^ ct.t[6][(a >> 16) & 0xFF] ^ ct.t[5][(a >> 8) & 0xFF] ^ ct.t[4][a & 0xFF] ^ ct.t[3][b >> 24] ^
        ct.t[2][(b >> 16) & 0xFF] ^ ct.t[1][(b >> 8) & 0xFF] ^ ct.t[0][b & 0xFF];
    p += 8;
    n -= 8;
  }
  for (; n > 0; --n, ++p) c = (c << 8) ^ ct.t[0][(c >> 24) ^ *p];
  return c;
}

// The stream's bits from a given bit on, most significant bit of each byte
// first. Bits past the end of the file read as 0 and mark the reader short.
struct bit_reader {
  int fd = -1;
  int64_t next_byte = 0;  // file offset of the next byte to load
  unsigned char* buf = nullptr;
  size_t len = 0;
  size_t at = 0;
  bool eof = false;
  uint64_t bits = 0;  // the next |count| bits, at the top
  int count = 0;
  bool short_read = false;  // more bits were taken than the file has
  int64_t taken = 0;        // bits taken so far

  void refill() {
    while (count <= 56) {
      if (at == len) {
        if (eof) return;
        const ssize_t got = read_at(fd, buf, kIn, next_byte);
        if (got <= 0) {
          eof = true;
          return;
        }
        next_byte += static_cast<int64_t>(got);
        len = static_cast<size_t>(got);
        at = 0;
      }
      bits |= static_cast<uint64_t>(buf[at++]) << (56 - count);
      count += 8;
    }
  }
  // The next |n| (at most 32) bits, without taking them.
  uint32_t peek(int n) {
    if (count < n) refill();
    return static_cast<uint32_t>(bits >> (64 - n));
  }
  void skip(int n) {
    if (count < n) {
      refill();
      if (count < n) {
        short_read = true;
        bits = 0;
        count = 0;
        return;
      }
    }
    bits <<= n;
    count -= n;
    taken += n;
  }
  uint32_t get(int n) {
    const uint32_t v = peek(n);
    skip(n);
    return v;
  }
};

// A canonical Huffman code as libbz2 assigns it: codes in order of length,
// then of symbol.
struct huff {
  uint16_t fast[1 << kFastBits];    // symbol << 5 | length, or 0 for a longer code
  uint32_t limit[kMaxCodeLen + 2];  // codes of length l, left-aligned to 20 bits, are below limit[l]
  int32_t first[kMaxCodeLen + 1];
  int32_t offset[kMaxCodeLen + 1];
  uint16_t perm[kMaxAlpha];
};

// False unless the lengths make a complete code: libbz2 decodes other codes
// too, in ways that depend on stale table contents, and those blocks are left
// to it.
bool build_huff(huff* h, const unsigned char* len, int alpha) {
  int count[kMaxCodeLen + 1] = {0};
  for (int i = 0; i < alpha; ++i) ++count[len[i]];
  uint32_t kraft = 0;
  for (int l = 1; l <= kMaxCodeLen; ++l) kraft += static_cast<uint32_t>(count[l]) << (kMaxCodeLen - l);
  if (kraft != 1u << kMaxCodeLen) return false;
  int32_t code = 0;
  int32_t off = 0;
  for (int l = 1; l <= kMaxCodeLen; ++l) {
    h->first[l] = code;
    h->offset[l] = off;
    h->limit[l] = static_cast<uint32_t>(code + count[l]) << (kMaxCodeLen - l);
    off += count[l];
    code = (code + count[l]) << 1;
  }
  h->limit[kMaxCodeLen + 1] = ~0u;
  int next[kMaxCodeLen + 1];
  for (int l = 1; l <= kMaxCodeLen; ++l) next[l] = h->offset[l];
  for (int i = 0; i < alpha; ++i) h->perm[next[len[i]]++] = static_cast<uint16_t>(i);
  std::memset(h->fast, 0, sizeof h->fast);
  for (int l = 1; l <= kFastBits; ++l) {
    for (int k = 0; k < count[l]; ++k) {
      const uint32_t c = static_cast<uint32_t>(h->first[l] + k);
      const uint16_t sym = h->perm[h->offset[l] + k];
      const uint32_t lo = c << (kFastBits - l);
      for (uint32_t e = lo; e < lo + (1u << (kFastBits - l)); ++e) h->fast[e] = static_cast<uint16_t>(sym << 5 | l);
    }
  }
  return true;
}

}  // namespace

struct bz_fast_tables {
  uint32_t* fwd = nullptr;   // libbz2's table: next position << 8 | the byte at this one
  uint32_t* back = nullptr;  // the other way round: previous position << 8 | the byte
  huff codes[kMaxGroups];
  unsigned char selector[kMaxSelectors];
};

bz_fast_tables* bz_fast_tables_new() {
  bz_fast_tables* t = new (std::nothrow) bz_fast_tables();
  if (t == nullptr) return nullptr;
  t->fwd = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * kMaxBlock));
  t->back = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * kMaxBlock));
  if (t->fwd == nullptr || t->back == nullptr) {
    bz_fast_tables_free(t);
    return nullptr;
  }
  return t;
}

void bz_fast_tables_free(bz_fast_tables* t) {
  if (t == nullptr) return;
  std::free(t->fwd);
  std::free(t->back);
  delete t;
}

enum next_kind { N_NONE, N_BLOCK, N_END };

struct bz_fast_stream {
  int fd = -1;
  int64_t base = 0;
  bz_plain_read plain = nullptr;
  void* ctx = nullptr;
  int level = 0;  // 1 to 9, 0 when the header is not one
  bz_fast_tables* tables = nullptr;
  unsigned char* in = nullptr;  // the bit reader's buffer

  // The current block: its bytes before the run-length step, and where that
  // step stands.
  bool started = false;  // the first block has been looked at
  bool ready = false;    // the current block decoded, its bytes laid out
  unsigned char* ll = nullptr;
  int64_t n = 0;
  int64_t i = 0;
  int last = -1;
  int run = 0;
  int64_t rep = 0;
  unsigned char rep_ch = 0;
  uint32_t crc = 0;  // running, not yet inverted
  uint32_t stored_crc = 0;
  next_kind next = N_NONE;
  int64_t next_bit = 0;
  uint32_t stored_combined = 0;

  uint32_t combined = 0;
  bool finished = false;
  bool fell_back = false;
  std::vector<uint32_t> log;
};

namespace {

// What a block's head and tables say.
struct block_head {
  int64_t orig = 0;        // where the inverse transform starts
  unsigned char seq[256];  // the symbols in use, in order
  int in_use = 0;
  int nsel = 0;
};

// Reads a block's head and tables, from its magic to its first coded symbol,
// into |hd| and the tables. False for anything that libbz2 would refuse, and
// for what this decoder leaves to libbz2.
bool read_tables(bit_reader* br, bz_fast_stream* s, block_head* hd) {
  bz_fast_tables* t = s->tables;
  const uint64_t magic = static_cast<uint64_t>(br->get(24)) << 24 | br->get(24);
  if (magic != kBzBlockMagic) return false;
  s->stored_crc = br->get(16) << 16;
  s->stored_crc |= br->get(16);
  if (br->get(1) != 0) return false;  // randomised: left to libbz2
  hd->orig = br->get(24);
  const uint32_t groups16 = br->get(16);
  for (int g = 0; g < 16; ++g) {
    if ((groups16 & (0x8000u >> g)) == 0) continue;
    const uint32_t bits = br->get(16);
    for (int k = 0; k < 16; ++k) {
      if ((bits & (0x8000u >> k)) != 0) hd->seq[hd->in_use++] = static_cast<unsigned char>(g * 16 + k);
    }
  }
  if (hd->in_use == 0) return false;
  const int alpha = hd->in_use + 2;
  const int ngroups = static_cast<int>(br->get(3));
  if (ngroups < 2 || ngroups > kMaxGroups) return false;
  hd->nsel = static_cast<int>(br->get(15));
  if (hd->nsel < 1 || hd->nsel > kMaxSelectors) return false;
  unsigned char order[kMaxGroups];
  for (int g = 0; g < ngroups; ++g) order[g] = static_cast<unsigned char>(g);
  for (int k = 0; k < hd->nsel; ++k) {
    int j = 0;
    while (br->get(1) != 0) {
      if (++j >= ngroups || br->short_read) return false;
    }
    const unsigned char v = order[j];
    for (; j > 0; --j) order[j] = order[j - 1];
    order[0] = v;
    t->selector[k] = v;
  }
  for (int g = 0; g < ngroups; ++g) {
    unsigned char len[kMaxAlpha];
    int cur = static_cast<int>(br->get(5));
    for (int k = 0; k < alpha; ++k) {
      for (;;) {
        if (cur < 1 || cur > kMaxCodeLen || br->short_read) return false;
        if (br->get(1) == 0) break;
        cur += br->get(1) == 0 ? 1 : -1;
      }
      len[k] = static_cast<unsigned char>(cur);
    }
    if (!build_huff(&t->codes[g], len, alpha)) return false;
  }
  return !br->short_read;
}

// The next coded symbol of the block.
int next_symbol(bit_reader* br, const huff* h) {
  const uint32_t v = br->peek(kMaxCodeLen);
  const uint16_t e = h->fast[v >> (kMaxCodeLen - kFastBits)];
  if (e != 0) {
    br->skip(e & 31);
    return e >> 5;
  }
  int l = kFastBits + 1;
  while (v >= h->limit[l]) ++l;
  br->skip(l);
  return h->perm[h->offset[l] + static_cast<int32_t>(v >> (kMaxCodeLen - l)) - h->first[l]];
}

// The symbols: runs of the front symbol (RUNA, RUNB) and move-to-front
// positions, up to the end-of-block symbol, into the forward table's low bytes
// and |counts|. The block's length, or -1.
int64_t read_symbols(bit_reader* br, bz_fast_stream* s, const block_head& hd, int64_t counts[256]) {
  bz_fast_tables* t = s->tables;
  const int eob = hd.in_use + 1;
  const int64_t max_block = int64_t{100000} * s->level;
  uint32_t* tt = t->fwd;
  unsigned char mtf[256];
  for (int k = 0; k < 256; ++k) mtf[k] = static_cast<unsigned char>(k);
  int64_t nb = 0;
  int sel = 0;
  int left = 0;
  const huff* h = nullptr;
  int64_t runlen = 0;
  int64_t weight = 1;
  bool in_run = false;
  for (;;) {
    if (left == 0) {
      if (sel >= hd.nsel) return -1;
      h = &t->codes[t->selector[sel++]];
      left = kGroupSize;
    }
    --left;
    const int sym = next_symbol(br, h);
    if (br->short_read) return -1;
    if (sym <= 1) {
      if (weight >= 2 * 1024 * 1024) return -1;
      runlen += (sym + 1) * weight;
      weight <<= 1;
      in_run = true;
      continue;
    }
    if (in_run) {
      if (runlen > max_block - nb) return -1;
      const unsigned char uc = hd.seq[mtf[0]];
      counts[uc] += runlen;
      for (int64_t k = 0; k < runlen; ++k) tt[nb + k] = uc;
      nb += runlen;
      runlen = 0;
      weight = 1;
      in_run = false;
    }
    if (sym == eob) return nb;
    if (nb >= max_block) return -1;
    // Move to front: small positions as a ripple (a call to memmove, what a
    // plain shift loop becomes, costs more than such a move), others with it.
    const int idx = sym - 1;
    unsigned char m;
    if (idx < 8) {
      m = mtf[0];
      for (int k = 1; k <= idx; ++k) {
        const unsigned char here = mtf[k];
        mtf[k] = m;
        m = here;
      }
    } else {
      m = mtf[idx];
      std::memmove(mtf + 1, mtf, static_cast<size_t>(idx));
    }
    mtf[0] = m;
    const unsigned char uc = hd.seq[m];
    ++counts[uc];
    tt[nb++] = uc;
  }
}

// The inverse transform of a block of |nb| symbols, walked from both ends at
// once: forward as libbz2 walks it, backward from the start position. The two
// halves meet only when the positions form one cycle through the start, as
// they do in every sound block; then the bytes are libbz2's. False otherwise.
bool lay_out(bz_fast_stream* s, int64_t nb, int64_t orig, const int64_t counts[256]) {
  uint32_t* tt = s->tables->fwd;
  uint32_t* back = s->tables->back;
  int64_t cf[257];
  cf[0] = 0;
  for (int k = 0; k < 256; ++k) cf[k + 1] = cf[k] + counts[k];
  for (int64_t k = 0; k < nb; ++k) {
    const uint32_t uc = tt[k] & 0xFF;
    const int64_t j = cf[uc]++;
    tt[j] |= static_cast<uint32_t>(k) << 8;
    back[k] = static_cast<uint32_t>(j) << 8 | uc;
  }
  unsigned char* ll = s->ll;
  const int64_t half = nb / 2;
  uint32_t p = tt[orig] >> 8;
  uint32_t q = static_cast<uint32_t>(orig);
  uint32_t q_used = q;
  for (int64_t k = 0; k < half; ++k) {
    const uint32_t a = tt[p];
    const uint32_t b = back[q];
    ll[k] = static_cast<unsigned char>(a);
    ll[nb - 1 - k] = static_cast<unsigned char>(b);
    q_used = q;
    p = a >> 8;
    q = b >> 8;
  }
  if (nb - half > half) {
    ll[half] = static_cast<unsigned char>(back[q]);
    q_used = q;
  }
  return q_used == p;
}

// Decodes the block whose magic starts at stream bit |start| and lays out its
// bytes (before the run-length step) in s->ll.
bool decode_block(bz_fast_stream* s, int64_t start) {
  if (s->level == 0) return false;
  bit_reader br;
  br.fd = s->fd;
  br.buf = s->in;
  br.next_byte = s->base + start / 8;
  br.skip(static_cast<int>(start % 8));
  block_head hd;
  if (!read_tables(&br, s, &hd)) return false;
  int64_t counts[256] = {0};
  const int64_t nb = read_symbols(&br, s, hd, counts);
  if (nb < 0 || hd.orig >= nb || !lay_out(s, nb, hd.orig, counts)) return false;
  s->n = nb;
  s->next_bit = start - start % 8 + br.taken;
  return true;
}

// Makes the block at stream bit |start| the current one.
void start_block(bz_fast_stream* s, int64_t start) {
  s->ready = decode_block(s, start);
  s->i = 0;
  s->last = -1;
  s->run = 0;
  s->rep = 0;
  s->crc = 0xFFFFFFFFu;
  s->next = N_NONE;
  if (!s->ready) return;
  uint64_t m = 0;
  uint32_t after = 0;
  if (bz_bits_at(s->fd, s->base, s->next_bit, &m, &after)) {
    if (m == kBzBlockMagic) s->next = N_BLOCK;
    if (m == kBzEndMagic) {
      s->next = N_END;
      s->stored_combined = after;
    }
  }
}

bool block_done(const bz_fast_stream* s) { return s->i == s->n && s->rep == 0; }

// Bytes of the current block after the run-length step, up to |cap|.
int64_t take(bz_fast_stream* s, unsigned char* dst, int64_t cap) {
  int64_t o = 0;
  const unsigned char* ll = s->ll;
  while (o < cap) {
    if (s->rep > 0) {
      const int64_t k = s->rep < cap - o ? s->rep : cap - o;
      std::memset(dst + o, s->rep_ch, static_cast<size_t>(k));
      o += k;
      s->rep -= k;
      continue;
    }
    if (s->i == s->n) break;
    int64_t i = s->i;
    const int64_t n = s->n;
    int last = s->last;
    int run = s->run;
    while (o < cap && i < n) {
      const unsigned char c = ll[i++];
      if (c == last) {
        ++run;
      } else {
        last = c;
        run = 1;
      }
      dst[o++] = c;
      // libbz2 takes a run's count with its fourth byte, so a count of 0 as
      // the block's last symbol ends the block with that byte (and the plain
      // decoder then looks at what follows). A run cut at the end keeps
      // run == 4 for step_past_block.
      if (run == 4 && i < n) {
        s->rep = ll[i++];
        s->rep_ch = c;
        run = 0;
        break;
      }
    }
    s->i = i;
    s->last = last;
    s->run = run;
  }
  s->crc = crc_update(s->crc, dst, static_cast<size_t>(o));
  return o;
}

// The current block has given all its bytes. Whether it and what follows are
// sound as far as the plain decoder would look at this point: its CRC, the
// magic after it, and then the next block's tables or the stream's CRC. Moves
// to the next block, or marks the stream finished.
bool step_past_block(bz_fast_stream* s) {
  // Four equal bytes at the very end want a count that is not there.
  if (s->run == 4 || ~s->crc != s->stored_crc || s->next == N_NONE) return false;
  s->combined = (s->combined << 1 | s->combined >> 31) ^ s->stored_crc;
  if (s->next == N_END) {
    s->ready = false;
    s->finished = s->combined == s->stored_combined;
    return s->finished;
  }
  start_block(s, s->next_bit);
  return s->ready;
}

bool fall_back(bz_fast_stream* s, unsigned char* dst, int64_t want) {
  s->fell_back = true;
  const bool ok = bz_replay_reads(s->plain, s->ctx, &s->log);
  // A read made again cannot fail where the blocks answered it; should it all
  // the same, this read fails rather than hand out bytes of another stream.
  return ok && s->plain(s->ctx, dst, want);
}

}  // namespace

bz_fast_stream* bz_fast_stream_open(int fd, int64_t offset, bz_plain_read plain, void* ctx, bz_fast_tables* tables) {
  if (tables == nullptr) return nullptr;
  bz_fast_stream* s = new (std::nothrow) bz_fast_stream();
  if (s == nullptr) return nullptr;
  s->fd = fd;
  s->base = offset;
  s->plain = plain;
  s->ctx = ctx;
  s->tables = tables;
  s->level = bz_stream_level(fd, offset);
  s->in = static_cast<unsigned char*>(std::malloc(kIn));
  s->ll = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(s->level == 0 ? 1 : s->level * 100000)));
  if (s->in == nullptr || s->ll == nullptr) {
    bz_fast_stream_close(s);
    return nullptr;
  }
  return s;
}

bool bz_fast_stream_read(bz_fast_stream* s, unsigned char* dst, int64_t want) {
  if (s->fell_back) return s->plain(s->ctx, dst, want);
  if (s->finished) return false;  // past the end: the plain reader fails too
  if (s->log.size() >= kMaxLog) return fall_back(s, dst, want);
  if (!s->started) {
    s->started = true;
    start_block(s, 32);
  }
  int64_t got = 0;
  while (got < want) {
    if (!s->ready) return fall_back(s, dst, want);
    const int64_t n = take(s, dst + got, want - got);
    got += n;
    if (n > 0) continue;
    // The block has given its last byte and more is wanted.
    if (!step_past_block(s)) return fall_back(s, dst, want);
    if (s->finished) return false;  // the stream ends inside this read
  }
  // A read that ends with a block makes the plain decoder look at what comes
  // next: it is answered only when that is sound.
  if (block_done(s) && !step_past_block(s)) return fall_back(s, dst, want);
  s->log.push_back(static_cast<uint32_t>(want));
  return true;
}

void bz_fast_stream_close(bz_fast_stream* s) {
  if (s == nullptr) return;
  std::free(s->in);
  std::free(s->ll);
  delete s;
}

bool bz_fast_stream_fell_back(const bz_fast_stream* s) { return s != nullptr && s->fell_back; }
