#include "bz_block_stream.h"

#include <bzlib.h>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>
#include <vector>

#include "bz_stream_bits.h"
#include "file_util.h"

namespace {

// Worker threads at most, and the memory their decoders may take together: a
// decoder of a level-L stream takes L * 400000 bytes of tables and a state of
// about 64 KiB, so level 9 gets two workers, small levels more.
constexpr int kMaxWorkers = 4;
constexpr int64_t kTablesBudget = 8 * 1024 * 1024;
// Blocks between the reader's and the last one a worker has taken.
constexpr int kAhead = 8;
// The pool of decoded bytes: pieces of kPiece bytes. A worker on a block the
// reader is not in yet leaves kReserve pieces free, so that the block the
// reader is in always gets one. With one worker the pool holds a level-9
// block's bytes (900 kB) whole; with more, also most of the next block's, so
// that a worker can turn a block's tables into bytes while the reader is still
// in the block before it, instead of only as fast as the reader takes them.
constexpr int64_t kPiece = 64 * 1024;
constexpr int kPiecesOneWorker = 24;
constexpr int kPiecesMoreWorkers = 40;
constexpr int kReserve = 2;
// Compressed bytes read and re-aligned at a time.
constexpr size_t kFeed = 32 * 1024;
// Reads answered from the blocks are remembered, so that the plain reader can
// make them again; past this many the stream hands over of its own accord.
constexpr size_t kMaxLog = 1 << 16;
constexpr size_t kThreadStack = 256 * 1024;

// Keeps a decoder's allocations (its state and its tables) for the next block
// the worker decodes, instead of returning them and faulting them in again.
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

enum block_state { B_WAIT, B_READY, B_BAD };
enum next_kind { N_NONE, N_BLOCK, N_END };

// A block from the moment a worker takes it until the reader is done with it.
struct block {
  block_state state = B_WAIT;    // B_READY: its tables are built
  uint32_t crc = 0;              // its stored CRC
  next_kind next = N_NONE;       // what starts where it ends
  int64_t next_bit = 0;          // there, in bits from the start of the stream
  uint32_t stored_combined = 0;  // N_END: the stream's CRC
  int head = -1;                 // its decoded pieces, in order
  int tail = -1;
  bool ended = false;   // the decoder has given its last byte
  bool end_ok = false;  // and the CRC and the next magic were right
};

struct worker {
  bz_block_stream* s = nullptr;
  pthread_t thread;
  bool started = false;
  bz_stream bz;
  bool live = false;  // bz holds a decoder
  arena mem;
  // The six bytes after the block's last bit, re-aligned: its decoder reads the
  // next magic from them once the block's bytes are out, and can read nothing
  // further.
  unsigned char tail[8];
  bool tail_short = false;  // the file ended before them
  unsigned char raw[kFeed + 8];
  unsigned char feed[kFeed + 8];
};

}  // namespace

struct bz_block_stream {
  int fd = -1;
  int64_t base = 0;  // file offset of the stream's first byte
  bz_plain_read plain = nullptr;
  void* ctx = nullptr;
  unsigned char level = 0;  // the header's digit, 0 when the header is not one

  pthread_mutex_t mu;
  pthread_cond_t cv;
  bool abort = false;
  worker* workers = nullptr;
  int nworkers = 0;
  block blocks[kAhead];      // block j in blocks[j % kAhead]
  int64_t claimed = 0;       // blocks taken by a worker
  int64_t known = 1;         // blocks whose start is known
  int64_t claim_start = 32;  // where block |claimed| starts, when known > claimed
  bool no_more = false;      // no block will start after the last one taken

  unsigned char* pool = nullptr;
  int pieces = 0;  // in the pool
  int piece_next[kPiecesMoreWorkers];
  int64_t piece_fill[kPiecesMoreWorkers];
  int free_head = -1;
  int free_count = 0;

  // reader side
  int64_t current = 0;    // the block the reader is in
  int64_t at = 0;         // read offset in that block's first piece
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

void end_decoder(worker* w) {
  if (w->live) BZ2_bzDecompressEnd(&w->bz);
  w->live = false;
}

// Re-aligned bytes of the block that starts at stream bit |start|, from its
// |k|-th byte on: byte k holds stream bits start + 8k to start + 8k + 7. Up to
// kFeed of them into w->feed; 0 at the end of the file, -1 on a read error.
int64_t produce(worker* w, int64_t start, int64_t k) {
  bz_block_stream* s = w->s;
  const int shift = static_cast<int>(start % 8);
  const ssize_t read = read_at(s->fd, w->raw, kFeed + 1, s->base + start / 8 + k);
  if (read < 0) return -1;
  const size_t got = static_cast<size_t>(read);
  if (shift == 0) {
    const size_t n = got < kFeed ? got : kFeed;
    std::memcpy(w->feed, w->raw, n);
    return static_cast<int64_t>(n);
  }
  // A byte needs the next one too: the last, partial one is left out.
  const size_t n = got == 0 ? 0 : got - 1;
  for (size_t i = 0; i < n; ++i) {
    w->feed[i] = static_cast<unsigned char>(w->raw[i] << shift | w->raw[i + 1] >> (8 - shift));
  }
  return static_cast<int64_t>(n);
}

// Builds the tables of the block at stream bit |start| in |w|'s decoder and
// finds what follows it, into |b|. False when the block cannot be had this way.
bool prepare_block(worker* w, block* b, int64_t start) {
  bz_block_stream* s = w->s;
  if (s->level == 0) return false;
  uint64_t magic = 0;
  uint32_t crc = 0;
  if (!bz_bits_at(s->fd, s->base, start, &magic, &crc) || magic != kBzBlockMagic) return false;
  b->crc = crc;
  std::memset(&w->bz, 0, sizeof w->bz);
  w->bz.bzalloc = arena_alloc;
  w->bz.bzfree = arena_free;
  w->bz.opaque = &w->mem;
  if (BZ2_bzDecompressInit(&w->bz, 0, 0) != BZ_OK) return false;
  w->live = true;

  // The block behind a header of its own; the decoder builds the block's
  // tables when asked for no output, and stops there: it reads exactly the
  // bits the plain decoder reads, no further.
  unsigned char head[4] = {'B', 'Z', 'h', s->level};
  char sink = 0;
  w->bz.next_in = reinterpret_cast<char*>(head);
  w->bz.avail_in = sizeof head;
  int64_t k = 0;
  for (;;) {
    w->bz.next_out = &sink;
    w->bz.avail_out = 0;
    if (BZ2_bzDecompress(&w->bz) != BZ_OK) return false;
    // The decoder stops with input left only once the tables are built.
    if (w->bz.avail_in > 0) break;
    const int64_t n = produce(w, start, k);
    if (n <= 0) return false;
    k += n;
    w->bz.next_in = reinterpret_cast<char*>(w->feed);
    w->bz.avail_in = static_cast<unsigned>(n);
  }
  // Bytes read, our four header bytes included. The block's last bit lies in
  // the last of them: the decoder takes a byte only when it needs its bits.
  const int64_t used = static_cast<int64_t>(w->bz.total_in_lo32) - 4;
  if (used <= 0 || w->bz.total_in_hi32 != 0) return false;

  // The next magic starts where the block ends, one of the last byte's 8 bits.
  b->next = N_NONE;
  int found = 0;
  for (int64_t bit = start + 8 * (used - 1) + 1; bit <= start + 8 * used; ++bit) {
    uint64_t m = 0;
    uint32_t after = 0;
    if (!bz_bits_at(s->fd, s->base, bit, &m, &after)) continue;
    if (m == kBzBlockMagic || m == kBzEndMagic) {
      ++found;
      b->next = m == kBzBlockMagic ? N_BLOCK : N_END;
      b->next_bit = bit;
      b->stored_combined = after;
    }
  }
  if (found != 1) b->next = N_NONE;

  // The six re-aligned bytes after those read: the next magic's 48 bits.
  const int shift = static_cast<int>(start % 8);
  unsigned char r[8];
  const ssize_t read = read_at(s->fd, r, 7, s->base + start / 8 + used);
  if (read < 0) return false;
  const size_t got = static_cast<size_t>(read);
  const size_t have = shift == 0 ? (got < 6 ? got : 6) : (got == 0 ? 0 : (got - 1 < 6 ? got - 1 : 6));
  for (size_t i = 0; i < have; ++i) {
    w->tail[i] = shift == 0 ? r[i] : static_cast<unsigned char>(r[i] << shift | r[i + 1] >> (8 - shift));
  }
  w->tail_short = have < 6;
  w->bz.next_in = reinterpret_cast<char*>(w->tail);
  w->bz.avail_in = static_cast<unsigned>(have);
  return true;
}

// Turns the tables of block |j| into bytes, a piece at a time, until the
// decoder reports the block's end. False when aborted.
bool walk_block(worker* w, block* b, int64_t j) {
  bz_block_stream* s = w->s;
  for (;;) {
    lock(s);
    while (!s->abort && !(s->free_count > 0 && (j == s->current || s->free_count > kReserve))) wait(s);
    if (s->abort) {
      unlock(s);
      return false;
    }
    const int p = s->free_head;
    s->free_head = s->piece_next[p];
    --s->free_count;
    unlock(s);

    w->bz.next_out = reinterpret_cast<char*>(s->pool + p * kPiece);
    w->bz.avail_out = static_cast<unsigned>(kPiece);
    const int rc = BZ2_bzDecompress(&w->bz);
    const int64_t fill = kPiece - static_cast<int64_t>(w->bz.avail_out);
    const bool ended = rc != BZ_OK || w->bz.avail_out > 0;

    lock(s);
    if (fill > 0) {
      s->piece_fill[p] = fill;
      s->piece_next[p] = -1;
      if (b->tail < 0) {
        b->head = p;
      } else {
        s->piece_next[b->tail] = p;
      }
      b->tail = p;
    } else {
      s->piece_next[p] = s->free_head;
      s->free_head = p;
      ++s->free_count;
    }
    if (ended) {
      b->ended = true;
      b->end_ok = rc == BZ_OK && !w->tail_short;
    }
    wake(s);
    unlock(s);
    if (ended) return true;
  }
}

void worker_run(worker* w) {
  bz_block_stream* s = w->s;
  for (;;) {
    lock(s);
    for (;;) {
      if (s->abort) break;
      if (s->known > s->claimed && s->claimed - s->current < kAhead) break;
      if (s->no_more && s->known <= s->claimed) break;
      wait(s);
    }
    if (s->abort || s->known <= s->claimed) {
      unlock(s);
      // Nothing more to decode: the tables go now, not when the stream closes
      // (the old file's pages are still coming in while the last blocks are
      // read).
      arena_release(&w->mem);
      return;
    }
    const int64_t j = s->claimed++;
    const int64_t start = s->claim_start;
    block* b = &s->blocks[j % kAhead];
    unlock(s);

    const bool ok = prepare_block(w, b, start);
    lock(s);
    b->state = ok ? B_READY : B_BAD;
    if (ok && b->next == N_BLOCK) {
      s->claim_start = b->next_bit;
      s->known = j + 2;
    } else {
      s->no_more = true;
    }
    wake(s);
    unlock(s);
    const bool go_on = ok && walk_block(w, b, j);
    end_decoder(w);
    if (!go_on && ok) return;  // aborted
  }
}

void* worker_main(void* arg) {
  worker_run(static_cast<worker*>(arg));
  return nullptr;
}

void stop_workers(bz_block_stream* s) {
  lock(s);
  s->abort = true;
  wake(s);
  unlock(s);
  for (int i = 0; i < s->nworkers; ++i) {
    if (s->workers[i].started) pthread_join(s->workers[i].thread, nullptr);
    s->workers[i].started = false;
  }
}

void free_all(bz_block_stream* s) {
  for (int i = 0; i < s->nworkers; ++i) {
    end_decoder(&s->workers[i]);
    arena_release(&s->workers[i].mem);
  }
  delete[] s->workers;
  s->workers = nullptr;
  s->nworkers = 0;
  std::free(s->pool);
  s->pool = nullptr;
}

// From here on the plain reader answers: it first makes again, in the same
// sizes, every read answered so far, then makes this one.
bool fall_back(bz_block_stream* s, unsigned char* dst, int64_t want) {
  stop_workers(s);
  free_all(s);
  s->fell_back = true;
  const bool ok = bz_replay_reads(s->plain, s->ctx, &s->log);
  // A read made again cannot fail where the blocks answered it; should it all
  // the same, this read fails rather than hand out bytes of another stream.
  return ok && s->plain(s->ctx, dst, want);
}

// The block the reader is in, once a worker has built its tables (or found
// that it cannot).
block* current_block(bz_block_stream* s) {
  block* b = &s->blocks[s->current % kAhead];
  lock(s);
  while (b->state == B_WAIT) wait(s);
  unlock(s);
  return b;
}

void release_current(bz_block_stream* s, block* b) {
  lock(s);
  *b = block();
  ++s->current;
  s->at = 0;
  wake(s);
  unlock(s);
}

// Takes bytes of the current block from its pieces, waiting for the worker as
// needed; 0 once the decoder has reported the block's end and every piece is
// taken.
int64_t take(bz_block_stream* s, block* b, unsigned char* dst, int64_t n) {
  lock(s);
  while (b->head < 0 && !b->ended) wait(s);
  const int p = b->head;
  const int64_t fill = p < 0 ? 0 : s->piece_fill[p];
  unlock(s);
  if (p < 0) return 0;
  const int64_t piece = fill - s->at < n ? fill - s->at : n;
  std::memcpy(dst, s->pool + p * kPiece + s->at, static_cast<size_t>(piece));
  s->at += piece;
  if (s->at == fill) {
    lock(s);
    b->head = s->piece_next[p];
    if (b->head < 0) b->tail = -1;
    s->piece_next[p] = s->free_head;
    s->free_head = p;
    ++s->free_count;
    wake(s);
    unlock(s);
    s->at = 0;
  }
  return piece;
}

// Whether the current block has given its last byte; waits for its worker
// until that is known.
bool at_block_end(bz_block_stream* s, block* b) {
  lock(s);
  while (b->head < 0 && !b->ended) wait(s);
  const bool end = b->head < 0;
  unlock(s);
  return end;
}

// The block the reader is in has given all its bytes, its CRC and the magic
// after it were right. Whether what follows is sound as far as the plain
// decoder would look at this point: the next block's tables build, or the
// stream's CRC matches. Moves to the next block, or marks the stream finished.
bool step_past_block(bz_block_stream* s, block* b) {
  if (!b->end_ok || b->next == N_NONE) return false;
  s->combined = (s->combined << 1 | s->combined >> 31) ^ b->crc;
  if (b->next == N_END) {
    const bool good = s->combined == b->stored_combined;
    release_current(s, b);
    s->finished = good;
    return good;
  }
  release_current(s, b);
  return current_block(s)->state == B_READY;
}

}  // namespace

bz_block_stream* bz_block_stream_open(int fd, int64_t offset, bz_plain_read plain, void* ctx, int workers) {
  bz_block_stream* s = new (std::nothrow) bz_block_stream();
  if (s == nullptr) return nullptr;
  s->fd = fd;
  s->base = offset;
  s->plain = plain;
  s->ctx = ctx;
  pthread_mutex_init(&s->mu, nullptr);
  pthread_cond_init(&s->cv, nullptr);
  // A header that is not one leaves the level at 0: the first block then
  // cannot be had, and the plain reader says what is wrong.
  const int level = bz_stream_level(fd, offset);
  if (level != 0) s->level = static_cast<unsigned char>('0' + level);
  const int64_t tables = s->level == 0 ? 1 : (s->level - '0') * int64_t{400000} + 64 * 1024;
  int n = workers < 1 ? 1 : workers > kMaxWorkers ? kMaxWorkers : workers;
  while (n > 1 && n * tables > kTablesBudget) --n;
  s->pieces = n > 1 ? kPiecesMoreWorkers : kPiecesOneWorker;
  s->pool = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(kPiece * s->pieces)));
  s->workers = new (std::nothrow) worker[static_cast<size_t>(n)];
  bool ok = s->pool != nullptr && s->workers != nullptr;
  if (ok) {
    s->nworkers = n;
    for (int i = 0; i < s->pieces; ++i) s->piece_next[i] = i + 1 < s->pieces ? i + 1 : -1;
    s->free_head = 0;
    s->free_count = s->pieces;
  }
  for (int i = 0; ok && i < n; ++i) {
    worker* w = &s->workers[i];
    w->s = s;
    pthread_attr_t attr;
    ok = pthread_attr_init(&attr) == 0;
    if (!ok) break;
    (void)pthread_attr_setstacksize(&attr, kThreadStack);
    w->started = pthread_create(&w->thread, &attr, worker_main, w) == 0;
    pthread_attr_destroy(&attr);
    ok = w->started;
  }
  if (!ok) {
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
    block* b = current_block(s);
    if (b->state != B_READY) return fall_back(s, dst, want);
    const int64_t n = take(s, b, dst + got, want - got);
    got += n;
    if (n > 0) continue;
    // The block has given its last byte and more is wanted.
    if (!step_past_block(s, b)) return fall_back(s, dst, want);
    if (s->finished) return false;  // the stream ends inside this read
  }
  // A read that ends with a block makes the plain decoder look at what comes
  // next: it is answered only when that is sound.
  block* b = current_block(s);
  if (at_block_end(s, b) && !step_past_block(s, b)) return fall_back(s, dst, want);
  s->log.push_back(static_cast<uint32_t>(want));
  return true;
}

void bz_block_stream_close(bz_block_stream* s) {
  if (s == nullptr) return;
  stop_workers(s);
  free_all(s);
  pthread_cond_destroy(&s->cv);
  pthread_mutex_destroy(&s->mu);
  delete s;
}

bool bz_block_stream_fell_back(const bz_block_stream* s) { return s != nullptr && s->fell_back; }

int bz_block_stream_workers(const bz_block_stream* s) { return s == nullptr ? 0 : s->nworkers; }
