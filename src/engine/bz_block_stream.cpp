#include "bz_block_stream.h"

#include <bzlib.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t kBlockMagic = 0x314159265359ULL;
constexpr uint64_t kEndMagic = 0x177245385090ULL;
// Decoders in flight: the one the reader takes bytes from and the one the
// helper prepares. More would only add memory: handing out a block's bytes
// takes longer than building its tables.
constexpr int kSlots = 2;
// Compressed bytes read and re-aligned at a time.
constexpr size_t kFeed = 32 * 1024;
// The helper also takes the first bytes of the block it prepared, so that part
// of handing out bytes runs beside the reader as well.
constexpr size_t kPreOut = 32 * 1024;
// Reads answered from the blocks are remembered, so that the plain reader can
// make them again; past this many the stream hands over of its own accord.
constexpr size_t kMaxLog = 1 << 16;
constexpr size_t kThreadStack = 256 * 1024;

// Keeps a decoder's allocations (its state and its tables) for the next block
// the slot decodes, instead of returning them and faulting them in again.
struct arena {
  void* p[4] = {nullptr, nullptr, nullptr, nullptr};
  size_t n[4] = {0, 0, 0, 0};
  bool used[4] = {false, false, false, false};
};

void* arena_alloc(void* opaque, int items, int size) {
  arena* a = static_cast<arena*>(opaque);
  const size_t want = static_cast<size_t>(items) * static_cast<size_t>(size);
  int spare = -1;
  for (int i = 0; i < 4; ++i) {
    if (a->used[i]) continue;
    if (a->p[i] != nullptr && a->n[i] == want) {
      a->used[i] = true;
      return a->p[i];
    }
    if (spare < 0 || (a->p[spare] != nullptr && a->p[i] == nullptr)) spare = i;
  }
  void* p = std::malloc(want);
  if (p == nullptr) return nullptr;
  if (spare >= 0) {
    std::free(a->p[spare]);
    a->p[spare] = p;
    a->n[spare] = want;
    a->used[spare] = true;
  }
  return p;
}

void arena_free(void* opaque, void* p) {
  arena* a = static_cast<arena*>(opaque);
  for (int i = 0; i < 4; ++i) {
    if (a->p[i] == p) {
      a->used[i] = false;
      return;
    }
  }
  std::free(p);
}

void arena_release(arena* a) {
  for (int i = 0; i < 4; ++i) std::free(a->p[i]);
  *a = arena();
}

enum slot_state { S_FREE, S_READY, S_BAD };
enum next_kind { N_NONE, N_BLOCK, N_END };

struct slot {
  slot_state state = S_FREE;
  bz_stream bz;
  bool live = false;  // bz holds a decoder
  arena mem;
  uint32_t crc = 0;  // the block's stored CRC
  // The six bytes after the block's last bit, re-aligned: its decoder reads the
  // next magic from them once the block's bytes are out, and can read nothing
  // further.
  unsigned char tail[8];
  bool tail_short = false;       // the file ended before them
  next_kind next = N_NONE;       // what starts where the block ends
  int64_t next_bit = 0;          // there, in bits from the start of the stream
  uint32_t stored_combined = 0;  // N_END: the stream's CRC
  unsigned char* pre = nullptr;  // the block's first bytes, taken by the helper
  size_t pre_fill = 0;
  size_t pre_at = 0;
  bool ended = false;   // the decoder has given the block's last byte
  bool end_ok = false;  // and the CRC and the next magic were right
};

bool read_fully(int fd, unsigned char* dst, size_t n, int64_t at, size_t* got) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = pread(fd, dst + done, n - done, static_cast<off_t>(at + static_cast<int64_t>(done)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  *got = done;
  return true;
}

}  // namespace

struct bz_block_stream {
  int fd = -1;
  int64_t base = 0;  // file offset of the stream's first byte
  bz_plain_read plain = nullptr;
  void* ctx = nullptr;

  pthread_mutex_t mu;
  pthread_cond_t cv;
  pthread_t helper;
  bool helper_started = false;
  bool abort = false;
  int64_t released = 0;  // blocks the reader is done with
  int64_t prepared = 0;  // blocks the helper has put in their slots
  slot slots[kSlots];

  // helper side
  unsigned char level = 0;
  unsigned char raw[kFeed + 8];
  unsigned char feed[kFeed + 8];

  // reader side
  int64_t current = 0;    // the block the reader is in
  uint32_t combined = 0;  // the stream CRC over the blocks finished so far
  bool finished = false;  // the whole stream was handed out and checked
  bool fell_back = false;
  std::vector<uint32_t> log;  // sizes of the reads answered from the blocks
};

namespace {

void lock(bz_block_stream* s) { pthread_mutex_lock(&s->mu); }
void unlock(bz_block_stream* s) { pthread_mutex_unlock(&s->mu); }
void wake(bz_block_stream* s) { pthread_cond_broadcast(&s->cv); }
void wait(bz_block_stream* s) { pthread_cond_wait(&s->cv, &s->mu); }

// The 80 bits of the stream from bit |bit| on: a magic's 48 and the CRC's 32
// that follow it. False when the file has not that many.
bool bits_at(bz_block_stream* s, int64_t bit, uint64_t* magic, uint32_t* after) {
  unsigned char b[12] = {0};
  size_t got = 0;
  if (!read_fully(s->fd, b, sizeof b, s->base + bit / 8, &got)) return false;
  const int shift = static_cast<int>(bit % 8);
  if (got * 8 < static_cast<size_t>(shift) + 80) return false;
  uint64_t m = 0;
  uint64_t c = 0;
  for (int i = 0; i < 80; ++i) {
    const int at = shift + i;
    const uint64_t one = (b[at / 8] >> (7 - at % 8)) & 1u;
    if (i < 48) {
      m = m << 1 | one;
    } else {
      c = c << 1 | one;
    }
  }
  *magic = m;
  *after = static_cast<uint32_t>(c);
  return true;
}

void end_decoder(slot* sl) {
  if (sl->live) BZ2_bzDecompressEnd(&sl->bz);
  sl->live = false;
}

// Re-aligned bytes of the block that starts at stream bit |start|, from its
// |k|-th byte on: byte k holds stream bits start + 8k to start + 8k + 7. Up to
// kFeed of them into s->feed; 0 at the end of the file, -1 on a read error.
int64_t produce(bz_block_stream* s, int64_t start, int64_t k) {
  const int shift = static_cast<int>(start % 8);
  size_t got = 0;
  if (!read_fully(s->fd, s->raw, kFeed + 1, s->base + start / 8 + k, &got)) return -1;
  if (shift == 0) {
    const size_t n = got < kFeed ? got : kFeed;
    std::memcpy(s->feed, s->raw, n);
    return static_cast<int64_t>(n);
  }
  // A byte needs the next one too: the last, partial one is left out.
  const size_t n = got == 0 ? 0 : got - 1;
  for (size_t i = 0; i < n; ++i) {
    s->feed[i] = static_cast<unsigned char>(s->raw[i] << shift | s->raw[i + 1] >> (8 - shift));
  }
  return static_cast<int64_t>(n);
}

// Builds the tables of the block at stream bit |start| in |sl| and finds what
// follows it. False when the block cannot be had this way.
bool prepare_block(bz_block_stream* s, slot* sl, int64_t start) {
  uint64_t magic = 0;
  uint32_t crc = 0;
  if (!bits_at(s, start, &magic, &crc) || magic != kBlockMagic) return false;
  sl->crc = crc;
  std::memset(&sl->bz, 0, sizeof sl->bz);
  sl->bz.bzalloc = arena_alloc;
  sl->bz.bzfree = arena_free;
  sl->bz.opaque = &sl->mem;
  if (BZ2_bzDecompressInit(&sl->bz, 0, 0) != BZ_OK) return false;
  sl->live = true;

  // The block behind a header of its own; the decoder builds the block's
  // tables when asked for no output, and stops there: it reads exactly the
  // bits the plain decoder reads, no further.
  unsigned char head[4] = {'B', 'Z', 'h', s->level};
  char sink = 0;
  sl->bz.next_in = reinterpret_cast<char*>(head);
  sl->bz.avail_in = sizeof head;
  int64_t k = 0;
  for (;;) {
    sl->bz.next_out = &sink;
    sl->bz.avail_out = 0;
    if (BZ2_bzDecompress(&sl->bz) != BZ_OK) return false;
    // The decoder stops with input left only once the tables are built.
    if (sl->bz.avail_in > 0) break;
    const int64_t n = produce(s, start, k);
    if (n <= 0) return false;
    k += n;
    sl->bz.next_in = reinterpret_cast<char*>(s->feed);
    sl->bz.avail_in = static_cast<unsigned>(n);
  }
  // Bytes read, our four header bytes included. The block's last bit lies in
  // the last of them: the decoder takes a byte only when it needs its bits.
  const int64_t used = static_cast<int64_t>(sl->bz.total_in_lo32) - 4;
  if (used <= 0 || sl->bz.total_in_hi32 != 0) return false;

  // The next magic starts where the block ends, one of the last byte's 8 bits.
  sl->next = N_NONE;
  int found = 0;
  for (int64_t bit = start + 8 * (used - 1) + 1; bit <= start + 8 * used; ++bit) {
    uint64_t m = 0;
    uint32_t after = 0;
    if (!bits_at(s, bit, &m, &after)) continue;
    if (m == kBlockMagic || m == kEndMagic) {
      ++found;
      sl->next = m == kBlockMagic ? N_BLOCK : N_END;
      sl->next_bit = bit;
      sl->stored_combined = after;
    }
  }
  if (found != 1) sl->next = N_NONE;

  // The six re-aligned bytes after those read: the next magic's 48 bits.
  const int shift = static_cast<int>(start % 8);
  unsigned char r[8];
  size_t got = 0;
  if (!read_fully(s->fd, r, 7, s->base + start / 8 + used, &got)) return false;
  const size_t have = shift == 0 ? (got < 6 ? got : 6) : (got == 0 ? 0 : (got - 1 < 6 ? got - 1 : 6));
  for (size_t i = 0; i < have; ++i) {
    sl->tail[i] = shift == 0 ? r[i] : static_cast<unsigned char>(r[i] << shift | r[i + 1] >> (8 - shift));
  }
  sl->tail_short = have < 6;
  sl->bz.next_in = reinterpret_cast<char*>(sl->tail);
  sl->bz.avail_in = static_cast<unsigned>(have);

  // The first bytes, here rather than on the reader's thread.
  sl->pre_fill = 0;
  sl->pre_at = 0;
  sl->ended = false;
  sl->end_ok = false;
  if (sl->pre != nullptr) {
    sl->bz.next_out = reinterpret_cast<char*>(sl->pre);
    sl->bz.avail_out = kPreOut;
    const int rc = BZ2_bzDecompress(&sl->bz);
    sl->pre_fill = kPreOut - sl->bz.avail_out;
    if (rc != BZ_OK || sl->bz.avail_out > 0) {
      sl->ended = true;
      sl->end_ok = rc == BZ_OK && !sl->tail_short;
    }
  }
  return true;
}

void helper_run(bz_block_stream* s) {
  unsigned char head[4] = {0, 0, 0, 0};
  size_t got = 0;
  bool ok = read_fully(s->fd, head, 4, s->base, &got) && got == 4 && head[0] == 'B' && head[1] == 'Z' &&
            head[2] == 'h' && head[3] >= '1' && head[3] <= '9';
  s->level = head[3];
  int64_t start = 32;
  for (int64_t j = 0;; ++j) {
    slot* sl = &s->slots[j % kSlots];
    lock(s);
    while (!s->abort && j - s->released >= kSlots) wait(s);
    const bool stop = s->abort;
    unlock(s);
    if (stop) return;
    ok = ok && prepare_block(s, sl, start);
    lock(s);
    sl->state = ok ? S_READY : S_BAD;
    s->prepared = j + 1;
    wake(s);
    unlock(s);
    if (!ok || sl->next != N_BLOCK) return;
    start = sl->next_bit;
  }
}

void* helper_main(void* arg) {
  helper_run(static_cast<bz_block_stream*>(arg));
  return nullptr;
}

void stop_helper(bz_block_stream* s) {
  if (!s->helper_started) return;
  lock(s);
  s->abort = true;
  wake(s);
  unlock(s);
  pthread_join(s->helper, nullptr);
  s->helper_started = false;
}

void free_slots(bz_block_stream* s) {
  for (slot& sl : s->slots) {
    end_decoder(&sl);
    arena_release(&sl.mem);
    std::free(sl.pre);
    sl.pre = nullptr;
  }
}

// From here on the plain reader answers: it first makes again, in the same
// sizes, every read answered so far, then makes this one.
bool fall_back(bz_block_stream* s, unsigned char* dst, int64_t want) {
  stop_helper(s);
  free_slots(s);
  s->fell_back = true;
  bool ok = true;
  if (!s->log.empty()) {
    uint32_t most = 0;
    for (const uint32_t n : s->log) most = n > most ? n : most;
    unsigned char* scratch = static_cast<unsigned char*>(std::malloc(most));
    ok = scratch != nullptr;
    for (size_t i = 0; ok && i < s->log.size(); ++i) ok = s->plain(s->ctx, scratch, s->log[i]);
    std::free(scratch);
    std::vector<uint32_t>().swap(s->log);
  }
  // A read made again cannot fail where the blocks answered it; should it all
  // the same, this read fails rather than hand out bytes of another stream.
  return ok && s->plain(s->ctx, dst, want);
}

// The slot of the block the reader is in, once the helper has put it there.
slot* current_slot(bz_block_stream* s) {
  lock(s);
  while (s->prepared <= s->current) wait(s);
  slot* sl = &s->slots[s->current % kSlots];
  unlock(s);
  return sl;
}

void release_current(bz_block_stream* s, slot* sl) {
  end_decoder(sl);
  lock(s);
  sl->state = S_FREE;
  ++s->current;
  s->released = s->current;
  wake(s);
  unlock(s);
}

// Takes bytes of the current block: from the helper's first bytes, then from
// its decoder. Sets the block's end when the decoder reports it.
int64_t take(slot* sl, unsigned char* dst, int64_t n) {
  if (sl->pre_at < sl->pre_fill) {
    const size_t piece = sl->pre_fill - sl->pre_at < static_cast<size_t>(n) ? sl->pre_fill - sl->pre_at
                                                                            : static_cast<size_t>(n);
    std::memcpy(dst, sl->pre + sl->pre_at, piece);
    sl->pre_at += piece;
    return static_cast<int64_t>(piece);
  }
  if (sl->ended) return 0;
  sl->bz.next_out = reinterpret_cast<char*>(dst);
  sl->bz.avail_out = static_cast<unsigned>(n);
  const int rc = BZ2_bzDecompress(&sl->bz);
  const int64_t got = n - static_cast<int64_t>(sl->bz.avail_out);
  if (rc != BZ_OK || sl->bz.avail_out > 0) {
    sl->ended = true;
    sl->end_ok = rc == BZ_OK && !sl->tail_short;
  }
  return got;
}

// Whether the current block has given its last byte; learns it, when the
// decoder has not said, by taking one byte ahead.
bool at_block_end(slot* sl) {
  if (sl->pre_at < sl->pre_fill) return false;
  if (sl->ended) return true;
  if (sl->pre == nullptr) return false;  // cannot happen: every slot has one
  sl->pre_at = 0;
  sl->pre_fill = 0;
  const int64_t got = take(sl, sl->pre, 1);
  sl->pre_at = 0;
  sl->pre_fill = static_cast<size_t>(got);
  return got == 0;
}

// The block the reader is in has given all its bytes, its CRC and the magic
// after it were right. Whether what follows is sound as far as the plain
// decoder would look at this point: the next block's tables build, or the
// stream's CRC matches. Moves to the next block, or marks the stream finished.
bool step_past_block(bz_block_stream* s, slot* sl) {
  if (!sl->end_ok || sl->next == N_NONE) return false;
  s->combined = (s->combined << 1 | s->combined >> 31) ^ sl->crc;
  if (sl->next == N_END) {
    const bool good = s->combined == sl->stored_combined;
    release_current(s, sl);
    s->finished = good;
    return good;
  }
  release_current(s, sl);
  return current_slot(s)->state == S_READY;
}

}  // namespace

bz_block_stream* bz_block_stream_open(int fd, int64_t offset, bz_plain_read plain, void* ctx) {
  bz_block_stream* s = new (std::nothrow) bz_block_stream();
  if (s == nullptr) return nullptr;
  s->fd = fd;
  s->base = offset;
  s->plain = plain;
  s->ctx = ctx;
  pthread_mutex_init(&s->mu, nullptr);
  pthread_cond_init(&s->cv, nullptr);
  bool ok = true;
  for (slot& sl : s->slots) {
    sl.pre = static_cast<unsigned char*>(std::malloc(kPreOut));
    ok = ok && sl.pre != nullptr;
  }
  if (ok) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
      (void)pthread_attr_setstacksize(&attr, kThreadStack);
      s->helper_started = pthread_create(&s->helper, &attr, helper_main, s) == 0;
      pthread_attr_destroy(&attr);
    }
  }
  if (!s->helper_started) {
    bz_block_stream_close(s);
    return nullptr;
  }
  return s;
}

bool bz_block_stream_read(bz_block_stream* s, unsigned char* dst, int64_t want) {
  if (s->fell_back) return s->plain(s->ctx, dst, want);
  if (s->finished) return false;  // past the end: the plain reader fails too
  if (s->log.size() >= kMaxLog) return fall_back(s, dst, want);
  int64_t got = 0;
  while (got < want) {
    slot* sl = current_slot(s);
    if (sl->state != S_READY) return fall_back(s, dst, want);
    const int64_t n = take(sl, dst + got, want - got);
    got += n;
    if (n > 0) continue;
    // The block has given its last byte and more is wanted.
    if (!step_past_block(s, sl)) return fall_back(s, dst, want);
    if (s->finished) return false;  // the stream ends inside this read
  }
  // A read that ends with a block makes the plain decoder look at what comes
  // next: it is answered only when that is sound.
  slot* sl = current_slot(s);
  if (at_block_end(sl) && !step_past_block(s, sl)) return fall_back(s, dst, want);
  s->log.push_back(static_cast<uint32_t>(want));
  return true;
}

void bz_block_stream_close(bz_block_stream* s) {
  if (s == nullptr) return;
  stop_helper(s);
  free_slots(s);
  pthread_cond_destroy(&s->cv);
  pthread_mutex_destroy(&s->mu);
  delete s;
}

bool bz_block_stream_fell_back(const bz_block_stream* s) { return s != nullptr && s->fell_back; }
