#include "patch_engine.h"

#include <atomic>
#include <bzlib.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <new>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bz_block_stream.h"
#include "bz_fast_stream.h"
#include "cpu_count.h"
#include "device.h"
#include "flash_access.h"
#include "file_util.h"
#include "kiv_log_message.h"

// Every line of this unit goes under the engine's own name, also from helpers.
#define patch_log(...) kiv_log_printf("lum_fota_applypatch", __VA_ARGS__)

int g_patch_engine_threads = 0;

namespace {

constexpr int64_t kHeaderSize = sizeof(bsdiff_header);
// Diff and extra bytes are asked of libbzip2 in requests of at most this size.
// The request sizes decide on which read a damaged stream shows its fault, so
// they are the same whichever thread makes them.
constexpr int64_t kReadSlice = 128 * 1024;
// The new file goes out in slices of this size as it is built.
constexpr int64_t kOutSlice = 128 * 1024;
// Write-back of the new file is started every time this much more of it has
// gone out (small files leave it all to the final fsync).
constexpr int64_t kWriteBackStep = 4 * 1024 * 1024;
// Decoded bytes travel from a decoder thread to the builder in chunks; a
// decoder runs at most kChunks chunks ahead of the builder.
constexpr int64_t kChunkSize = 128 * 1024;
constexpr int kChunks = 2;
// Control triples decoded ahead of the builder, and how many the control
// decoder hands over at a time.
constexpr int64_t kRingSize = 2048;
constexpr int64_t kRingBatch = 256;
// Decoder threads need little stack; the device has little memory.
constexpr size_t kThreadStack = 256 * 1024;
// Suffix of the work file beside the new path; it is renamed to the new path
// once complete and synced.
constexpr const char* kPartSuffix = ".part";

// Console line: the text as given, with a line end unless the text has one.
void say(const char* i_format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* i_format, ...) {
  va_list ap;
  va_start(ap, i_format);
  std::vprintf(i_format, ap);
  va_end(ap);
  const size_t n = std::strlen(i_format);
  if (n == 0 || i_format[n - 1] != '\n') std::putchar('\n');
}

// One bzip2 reader on its own stream of the patch file.
struct block_reader {
  const char* name;  // "cpfbz2", "dpfbz2", "epfbz2"
  FILE* stream;
  BZFILE* bz;
  int err;
  bz_block_stream* blocks;  // decodes the stream a block ahead, or null
  bz_fast_stream* fast;     // decodes the stream with our own block decoder, or null
};

// The new file as it is built: a slice buffer that goes to a work file beside
// the new path whenever it fills. Faults of the work file are only remembered:
// they are reported once the whole image has been built, as they would be if
// the file were written after the build, so that a hostile patch shows its own
// fault first and an existing new file is never touched by a failed run.
struct out_sink {
  std::string part_path;
  FILE* fp;
  bool open_failed;
  bool write_failed;
  unsigned char* buf;
  int64_t fill;
  int64_t base;     // position in the new file of buf[0]
  int64_t started;  // write-back has been started on the file up to here
};

void sink_flush(out_sink* o) {
  if (o->fp != nullptr && !o->write_failed && o->fill > 0) {
    if (std::fwrite(o->buf, 1, static_cast<size_t>(o->fill), o->fp) != static_cast<size_t>(o->fill)) {
      o->write_failed = true;
    }
  }
  o->base += o->fill;
  o->fill = 0;
  // The storage starts on what has gone out while the rest is built, so that
  // the final fsync has little left to wait for. Only a start: durability is
  // still the fsync's, and a file system without it just leaves the work to
  // the fsync.
  if (o->fp != nullptr && !o->write_failed && o->base - o->started >= kWriteBackStep) {
    (void)sync_file_range(fileno(o->fp), static_cast<off_t>(o->started), static_cast<off_t>(o->base - o->started),
                          SYNC_FILE_RANGE_WRITE);
    o->started = o->base;
  }
}

// Room for |n| (at most kOutSlice) bytes at the end of the slice.
unsigned char* sink_reserve(out_sink* o, int64_t n) {
  if (kOutSlice - o->fill < n) sink_flush(o);
  return o->buf + o->fill;
}

struct old_image {
  const unsigned char* data;
  int32_t size;
  void* map;      // the mapping of a regular old file, or null
  void* heap;     // the copy of an old device, or null
};

// What the control decoder found for one triple, checked in the order in
// which the builder reports faults.
enum triple_fault : uint8_t {
  T_OK,
  T_CTRL_READ,  // a bad read, a corrupt value or one triple too many
  T_ADD_BOUND,  // newpos + ctrl[0] outside the new file
  T_ADD_NEG,    // negative ctrl[0]: a diff read that cannot succeed
  T_COPY_BOUND, // newpos + ctrl[1] outside the new file (after the diff read)
  T_COPY_NEG,   // negative ctrl[1]: an extra read that cannot succeed
};

struct triple_rec {
  int32_t ctrl[3];
  int64_t oldpos;  // old position of the first diff byte
  int lenread;     // T_CTRL_READ: byte count and error code of the last read
  int err;
  uint8_t fault;
  bool last;       // no triple follows (a fault, or the new file is complete)
};

bool has_diff_read(const triple_rec& r) { return r.fault == T_OK || r.fault == T_COPY_BOUND || r.fault == T_COPY_NEG; }

// Decoded bytes of one block on their way from a decoder thread to the builder.
struct chunk {
  unsigned char* data;
  int64_t fill;
  bool fault;  // the read after the last good byte failed
};

struct pipeline;

struct channel {
  pipeline* owner;
  block_reader* reader;
  bool is_diff;
  std::atomic<bool> done;  // the decoder has stopped: nothing more will be published
  chunk chunks[kChunks];
  std::atomic<int64_t> published;  // chunks handed to the builder
  int64_t released;   // chunks the builder is done with
  // builder side
  int64_t taken;      // chunks the builder has started (taken - 1 is the current one)
  int64_t at;         // read offset in the current chunk
};

struct apply_state;

// The concurrent build: one control decoder, one diff decoder and one extra
// decoder, each on its own thread, and the builder on the calling thread. One
// lock guards the hand-over counters; the data moves in chunks and batches, so
// the lock is taken a few hundred times per image, not per triple.
struct pipeline {
  apply_state* st;
  pthread_mutex_t mu;
  pthread_cond_t cv;
  bool go;
  bool abort;
  triple_rec* ring;
  int64_t ring_published;
  bool ctrl_done;     // the control decoder has stopped
  int64_t cursor[3];  // records released by the diff decoder, extra decoder, builder
  channel ch[2];      // diff, extra
  // builder side
  int64_t rec_at;
  int64_t rec_avail;
  // Extra runs whose bytes had not been decoded when the builder passed them:
  // their place in the new file, in the order of the extra block.
  struct pending_run {
    int64_t pos;
    int64_t len;
  };
  pending_run* pending;
  int64_t pending_head;
  int64_t pending_tail;
  // The builder reads the diff stream itself (its blocks are decoded ahead by
  // workers already): no diff decoder thread, and no copy of its bytes.
  bool direct_diff;
};

struct apply_state {
  const char* old_path;
  const char* new_path;
  const char* patch_path;
  FILE* fp_patch;
  FILE* fp_old;
  block_reader ctrl;
  block_reader diff;
  block_reader extra;
  int32_t bzctrllen;
  int32_t bzdatalen;
  int32_t newsize;
  old_image old;
  out_sink out;
  // control position while triples are decoded
  int64_t ctrl_newpos;
  int64_t ctrl_oldpos;
  int64_t triples;
};

// A read is good only when it delivered every byte asked for and the stream is
// still sound (or has just ended).
bool read_ok(const block_reader& r, int64_t got, int64_t wanted) {
  return got == wanted && (r.err == BZ_OK || r.err == BZ_STREAM_END);
}

bool plain_read(void* ctx, unsigned char* dst, int64_t want) {
  block_reader* r = static_cast<block_reader*>(ctx);
  const int got = BZ2_bzRead(&r->err, r->bz, dst, static_cast<int>(want));
  return read_ok(*r, got, want);
}

bool bz_read(block_reader* r, unsigned char* dst, int64_t want) {
  if (r->blocks != nullptr) return bz_block_stream_read(r->blocks, dst, want);
  if (r->fast != nullptr) return bz_fast_stream_read(r->fast, dst, want);
  return plain_read(r, dst, want);
}

// Opens the reader of the block at |offset|. A block that would start past the
// end of the patch cannot be positioned, which counts as a failed open: seeking
// there would succeed and leave a reader with nothing behind it.
int open_block(const char* patch_path, int64_t offset, int64_t patch_len, block_reader* r) {
  r->stream = device_fopen(patch_path, "r");
  if (r->stream == nullptr) return -1;
  if (offset > patch_len || fseeko(r->stream, static_cast<off_t>(offset), SEEK_SET) != 0) return -1;
  r->bz = BZ2_bzReadOpen(&r->err, r->stream, 0, 0, nullptr, 0);
  if (r->bz == nullptr || r->err != BZ_OK) return -1;
  return 0;
}

void report_open_failure(const block_reader& r) {
  patch_log("%s BZ2_bzReadOpen error! bz2err = %d\n", r.name, r.err);
  say("lum_fota_applypatch : %s BZ2_bzReadOpen error! bz2err = %d\n", r.name, r.err);
}

// Adds the old bytes at old_pos .. old_pos + count - 1 to dst, byte by byte
// modulo 256; positions outside the old file contribute nothing. The loop over
// the overlap has no branches and no aliasing, so the compiler vectorises it.
void add_old_bytes(unsigned char* dst, int64_t count, const unsigned char* old, int64_t oldsize, int64_t old_pos) {
  const int64_t lo = old_pos < 0 ? -old_pos : 0;
  const int64_t hi = oldsize - old_pos < count ? oldsize - old_pos : count;
  if (lo >= hi) return;
  unsigned char* __restrict d = dst + lo;
  const unsigned char* __restrict s = old + (old_pos + lo);
  const size_t n = static_cast<size_t>(hi - lo);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(d[i] + s[i]);
}

int read_header(apply_state* st) {
  bsdiff_header hdr;
  std::memset(&hdr, 0, sizeof hdr);
  if (std::fread(&hdr, 1, sizeof hdr, st->fp_patch) < sizeof hdr) {
    if (std::feof(st->fp_patch)) say("Corrupt patch");
    say("lum_fota_applypatch : fread(fp_patch)");
    return -1;
  }
  if (std::memcmp(hdr.magic, BSDIFF40_MAGIC, sizeof hdr.magic) != 0) {
    patch_log("check magic error!\n");
    say("lum_fota_applypatch : check magic error!");
    return -1;
  }
  if (decode_patch_int(hdr.bzctrllen, &st->bzctrllen) != 0 || decode_patch_int(hdr.bzdatalen, &st->bzdatalen) != 0 ||
      decode_patch_int(hdr.newsize, &st->newsize) != 0 || st->bzctrllen < 0 || st->bzdatalen < 0 || st->newsize < 0) {
    patch_log("bzctrllen error!\n");
    say("lum_fota_applypatch : len error!");
    return -1;
  }
  return 0;
}

int open_blocks(apply_state* st) {
  const int64_t patch_len = stream_size(st->fp_patch);
  const int64_t ctrl_at = kHeaderSize;
  const int64_t diff_at = ctrl_at + st->bzctrllen;
  const int64_t extra_at = diff_at + st->bzdatalen;
  const struct {
    block_reader* reader;
    int64_t offset;
  } blocks[] = {{&st->ctrl, ctrl_at}, {&st->diff, diff_at}, {&st->extra, extra_at}};
  for (const auto& b : blocks) {
    if (open_block(st->patch_path, b.offset, patch_len, b.reader) != 0) {
      report_open_failure(*b.reader);
      return -1;
    }
  }
  patch_log("epfbz2 BZ2_bzReadOpen success!\n");
  return 0;
}

// The old file is read once: a regular file is mapped (its pages come in as
// the build reaches them, and nothing is copied), a device is read whole.
bool use_threads();

int read_old_file(apply_state* st) {
  st->fp_old = device_fopen(st->old_path, "rb");
  if (st->fp_old == nullptr) {
    say("open %s error\n", st->old_path);
    return -1;
  }
  // A device is measured like a file, by seeking to its end. A length that
  // cannot be taken (or is 2 GiB and more) is as unusable as an empty file.
  const int32_t oldsize = stream_size(st->fp_old);
  if (oldsize <= 0) {
    patch_log("oldsize error!\n");
    say("lum_fota_applypatch : oldsize error!");
    return -1;
  }
  st->old.size = oldsize;
  // A raw flash partition with bad blocks is read as its writer laid it out:
  // its good blocks in order (see flash_access), then erased flash.
  mtd_view view;
  if (mtd_view_open(&view, fileno(st->fp_old)) == 0) {
    const bool skip = view.good_count < view.blocks;
    if (skip) {
      st->old.heap = std::malloc(static_cast<size_t>(oldsize));
      if (st->old.heap == nullptr) {
        mtd_view_close(&view);
        say("malloc old buff failed");
        return -1;
      }
      auto* heap = static_cast<unsigned char*>(st->old.heap);
      st->old.data = heap;
      const uint64_t cap = mtd_view_capacity(view);
      const size_t have = static_cast<size_t>(cap < static_cast<uint64_t>(oldsize) ? cap : oldsize);
      std::memset(heap + have, 0xFF, static_cast<size_t>(oldsize) - have);
      const bool ok = mtd_view_read(view, 0, heap, have);
      mtd_view_close(&view);
      if (!ok) {
        say("lum_fota_applypatch : old file fread error");
        return -1;
      }
      return 0;
    }
    mtd_view_close(&view);
  }
  struct stat sb;
  if (fstat(fileno(st->fp_old), &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size == oldsize) {
    // With one thread, every page fault is time the build waits: the pages
    // are mapped in one go instead (with threads, the builder has time to
    // spare for them).
    const int populate = use_threads() ? 0 : MAP_POPULATE;
    void* map = mmap(nullptr, static_cast<size_t>(oldsize), PROT_READ, MAP_PRIVATE | populate, fileno(st->fp_old), 0);
    if (map != MAP_FAILED) {
      (void)madvise(map, static_cast<size_t>(oldsize), MADV_WILLNEED);
      st->old.map = map;
      st->old.data = static_cast<const unsigned char*>(map);
      return 0;
    }
  }
  st->old.heap = std::malloc(static_cast<size_t>(oldsize));
  if (st->old.heap == nullptr) {
    say("malloc old buff failed");
    return -1;
  }
  st->old.data = static_cast<const unsigned char*>(st->old.heap);
  if (std::fread(st->old.heap, 1, static_cast<size_t>(oldsize), st->fp_old) != static_cast<size_t>(oldsize)) {
    say("lum_fota_applypatch : old file fread error");
    return -1;
  }
  return 0;
}

void release_old(old_image* o) {
  if (o->map != nullptr) munmap(o->map, static_cast<size_t>(o->size));
  std::free(o->heap);
  o->map = nullptr;
  o->heap = nullptr;
  o->data = nullptr;
}

// Decodes the next triple and checks what can be checked from the control
// values alone; the position kept in |st| moves as the build will move.
void ctrl_step(apply_state* st, triple_rec* rec) {
  std::memset(rec, 0, sizeof *rec);
  int lenread = 0;
  bool good = true;
  for (int k = 0; k < 3 && good; ++k) {
    unsigned char buf[BSDIFF40_INT_SIZE];
    std::memset(buf, 0, sizeof buf);
    lenread = BZ2_bzRead(&st->ctrl.err, st->ctrl.bz, buf, static_cast<int>(sizeof buf));
    good = read_ok(st->ctrl, lenread, sizeof buf) && decode_patch_int(buf, &rec->ctrl[k]) == 0;
  }
  // A valid control block holds at most newsize + 1 triples (see the header).
  if (good) good = ++st->triples <= static_cast<int64_t>(st->newsize) + 1;
  rec->last = true;
  if (!good) {
    rec->fault = T_CTRL_READ;
    rec->lenread = lenread;
    rec->err = st->ctrl.err;
    return;
  }
  const int64_t newsize = st->newsize;
  const int64_t add_end = st->ctrl_newpos + rec->ctrl[0];
  if (add_end < 0 || add_end > newsize) {
    rec->fault = T_ADD_BOUND;
    return;
  }
  if (rec->ctrl[0] < 0) {
    rec->fault = T_ADD_NEG;
    return;
  }
  rec->oldpos = st->ctrl_oldpos;
  st->ctrl_newpos = add_end;
  st->ctrl_oldpos += rec->ctrl[0];
  const int64_t copy_end = st->ctrl_newpos + rec->ctrl[1];
  if (copy_end < 0 || copy_end > newsize) {
    rec->fault = T_COPY_BOUND;
    return;
  }
  if (rec->ctrl[1] < 0) {
    rec->fault = T_COPY_NEG;
    return;
  }
  st->ctrl_newpos = copy_end;
  st->ctrl_oldpos += rec->ctrl[2];  // may wander far outside the old file; bounded by the triple count
  rec->fault = T_OK;
  rec->last = st->ctrl_newpos >= newsize;
}

void report_ctrl_read(const triple_rec& r) {
  patch_log("cpfbz2 BZ2_bzRead error! lenread=%d cbz2err=%d\n", r.lenread, r.err);
  say("lum_fota_applypatch : cpfbz2 BZ2_bzRead error! lenread=%d cbz2err=%d\n", r.lenread, r.err);
}
void report_add_bound() {
  patch_log("newpos + ctrl[0] error!\n");
  say("lum_fota_applypatch : newpos + ctrl[0] error!");
}
void report_diff_read() {
  patch_log("dpfbz2 BZ2_bzRead error!\n");
  say("lum_fota_applypatch : dpfbz2 BZ2_bzRead error!");
}
void report_copy_bound() {
  patch_log("newpos + ctrl[1] error!\n");
  say("newpos + ctrl[1] error!");
}
void report_extra_read() {
  patch_log("epfbz2 BZ2_bzRead error!\n");
  say("lum_fota_applypatch : epfbz2 BZ2_bzRead error!");
}

// ---- the concurrent build -------------------------------------------------

void lock(pipeline* p) { pthread_mutex_lock(&p->mu); }
void unlock(pipeline* p) { pthread_mutex_unlock(&p->mu); }
void wake(pipeline* p) { pthread_cond_broadcast(&p->cv); }
void wait(pipeline* p) { pthread_cond_wait(&p->cv, &p->mu); }

bool wait_start(pipeline* p) {
  lock(p);
  while (!p->go && !p->abort) wait(p);
  const bool run = !p->abort;
  unlock(p);
  return run;
}

void ctrl_thread_run(pipeline* p) {
  if (!wait_start(p)) return;
  apply_state* st = p->st;
  int64_t n = 0;      // records written
  int64_t limit = 0;  // records that may be written before the ring is full
  for (bool last = false; !last;) {
    if (n == limit || n % kRingBatch == 0) {
      lock(p);
      p->ring_published = n;
      wake(p);
      for (;;) {
        int64_t low = p->cursor[0];
        for (int i = 1; i < 3; ++i) low = p->cursor[i] < low ? p->cursor[i] : low;
        limit = low + kRingSize;
        if (n < limit || p->abort) break;
        wait(p);
      }
      const bool stop = p->abort;
      unlock(p);
      if (stop) return;
    }
    triple_rec* r = &p->ring[n % kRingSize];
    ctrl_step(st, r);
    last = r->last;
    ++n;
  }
  lock(p);
  p->ring_published = n;
  unlock(p);
}

void* ctrl_thread(void* arg) {
  pipeline* p = static_cast<pipeline*>(arg);
  ctrl_thread_run(p);
  lock(p);
  p->ctrl_done = true;
  wake(p);
  unlock(p);
  return nullptr;
}

// One of the ring's readers (0 diff, 1 extra, 2 builder) hands back every
// record before |k| and refreshes its view of the published ones; with |need|
// it first waits until record |k| is there. False when record |k| will never
// come (aborted, or the control decoder stopped before it).
bool sync_records(pipeline* p, int who, int64_t k, int64_t* avail, bool need) {
  lock(p);
  p->cursor[who] = k;
  wake(p);
  while (need && p->ring_published <= k && !p->abort && !p->ctrl_done) wait(p);
  *avail = p->ring_published;
  const bool run = !p->abort && (!need || p->ring_published > k);
  unlock(p);
  return run;
}

// Hands the current chunk to the builder and, with |next|, takes the next
// free one. False when aborted.
bool publish_chunk(pipeline* p, channel* c, bool next) {
  lock(p);
  c->published.fetch_add(1, std::memory_order_release);
  wake(p);
  while (next && c->published - c->released >= kChunks && !p->abort) wait(p);
  const bool run = !p->abort;
  unlock(p);
  if (run && next) {
    chunk* k = &c->chunks[c->published % kChunks];
    k->fill = 0;
    k->fault = false;
  }
  return run;
}

// Makes exactly the reads of its block that the one-thread build would make,
// in the same sizes, for every triple up to the first fault.
void decode_thread_run(channel* c) {
  pipeline* p = c->owner;
  if (!wait_start(p)) return;
  const int who = c->is_diff ? 0 : 1;
  chunk* cur = &c->chunks[0];
  cur->fill = 0;
  cur->fault = false;
  int64_t avail = 0;
  for (int64_t k = 0;; ++k) {
    if (k == avail || k % kRingBatch == 0) {
      const bool need = k == avail;
      // Nothing decoded may wait in a half-full chunk while this thread waits.
      if (need && cur->fill > 0) {
        if (!publish_chunk(p, c, true)) return;
        cur = &c->chunks[c->published % kChunks];
      }
      if (!sync_records(p, who, k, &avail, need)) return;
    }
    const triple_rec& r = p->ring[k % kRingSize];
    const bool reads = c->is_diff ? has_diff_read(r) : r.fault == T_OK;
    const int64_t count = !reads ? 0 : c->is_diff ? r.ctrl[0] : r.ctrl[1];
    bool fault = false;
    for (int64_t done = 0; done < count && !fault;) {
      const int64_t want = count - done < kReadSlice ? count - done : kReadSlice;
      if (kChunkSize - cur->fill < want) {
        if (!publish_chunk(p, c, true)) return;
        cur = &c->chunks[c->published % kChunks];
      }
      if (bz_read(c->reader, cur->data + cur->fill, want)) {
        cur->fill += want;
        done += want;
      } else {
        fault = true;
      }
    }
    if (fault || r.last) {
      cur->fault = fault;
      publish_chunk(p, c, false);
      return;
    }
  }
}

void* decode_thread(void* arg) {
  channel* c = static_cast<channel*>(arg);
  decode_thread_run(c);
  pipeline* p = c->owner;
  lock(p);
  c->done.store(true, std::memory_order_release);
  wake(p);
  unlock(p);
  return nullptr;
}

// The builder's side of a channel: |n| decoded bytes into |dst|. False when
// the decoder met a bad read first.
bool channel_take(pipeline* p, channel* c, unsigned char* dst, int64_t n) {
  while (n > 0) {
    if (c->taken > 0) {
      const chunk* cur = &c->chunks[(c->taken - 1) % kChunks];
      if (c->at < cur->fill) {
        const int64_t piece = cur->fill - c->at < n ? cur->fill - c->at : n;
        std::memcpy(dst, cur->data + c->at, static_cast<size_t>(piece));
        dst += piece;
        c->at += piece;
        n -= piece;
        continue;
      }
      if (cur->fault) return false;
    }
    // The current chunk is used up: hand it back and start the next one.
    lock(p);
    c->released = c->taken;
    wake(p);
    while (c->published == c->taken && !c->done && !p->abort) wait(p);
    const bool have = c->published > c->taken;
    unlock(p);
    if (!have) return false;
    ++c->taken;
    c->at = 0;
  }
  return true;
}

// Whether |n| bytes of a channel (or the fault or end before them) can be
// had without waiting.
bool channel_ready(const channel* c, int64_t n) {
  int64_t have = 0;
  int64_t k = c->taken;
  if (k > 0) {
    const chunk& cur = c->chunks[(k - 1) % kChunks];
    have = cur.fill - c->at;
    if (have >= n || (have == 0 && cur.fault)) return true;
  }
  const bool done = c->done.load(std::memory_order_acquire);
  const int64_t published = c->published.load(std::memory_order_acquire);
  for (; k < published; ++k) {
    const chunk& ch = c->chunks[k % kChunks];
    have += ch.fill;
    if (have >= n || ch.fault) return true;
  }
  return done;
}

// ---- the build, on either path --------------------------------------------

struct build_source {
  apply_state* st;
  pipeline* p;  // null: one thread does everything, in the order of the format
};

bool fill_pending(build_source* b, bool wait);

bool next_triple(build_source* b, triple_rec* rec) {
  if (b->p == nullptr) {
    ctrl_step(b->st, rec);
    return true;
  }
  pipeline* p = b->p;
  if (p->rec_at == p->rec_avail || p->rec_at % kRingBatch == 0) {
    if (!sync_records(p, 2, p->rec_at, &p->rec_avail, false)) return false;
  }
  if (p->rec_at == p->rec_avail) {
    // Before waiting for the control decoder, which may itself wait for the
    // extra decoder to move on, take the extra bytes that are owed.
    if (!fill_pending(b, true)) {
      report_extra_read();
      return false;
    }
    if (!sync_records(p, 2, p->rec_at, &p->rec_avail, true)) return false;
  }
  *rec = p->ring[p->rec_at % kRingSize];
  ++p->rec_at;
  return true;
}

bool take(build_source* b, bool diff, unsigned char* dst, int64_t want) {
  if (b->p == nullptr || (diff && b->p->direct_diff)) return bz_read(diff ? &b->st->diff : &b->st->extra, dst, want);
  return channel_take(b->p, &b->p->ch[diff ? 0 : 1], dst, want);
}

// Diff or extra bytes for the next |count| new positions, straight into the
// slice of the new file; diff bytes get their old counterparts added.
bool append(build_source* b, bool diff, int64_t count, int64_t old_pos) {
  apply_state* st = b->st;
  for (int64_t done = 0; done < count;) {
    const int64_t want = count - done < kReadSlice ? count - done : kReadSlice;
    // A slice goes out only once the extra runs passed inside it have their
    // bytes: the new file is written in order, one whole slice at a time, the
    // same writes on every run whatever the threads' timing.
    if (b->p != nullptr && kOutSlice - st->out.fill < want && !fill_pending(b, true)) return false;
    unsigned char* dst = sink_reserve(&st->out, want);
    if (!take(b, diff, dst, want)) return false;
    if (diff) add_old_bytes(dst, want, st->old.data, st->old.size, old_pos + done);
    st->out.fill += want;
    done += want;
  }
  return true;
}

constexpr int64_t kMaxPending = 4096;

// Fills the extra runs that were passed before their bytes were there, in
// order; with |wait| all of them, otherwise those whose bytes have arrived.
// False on a bad read of the extra block.
bool fill_pending(build_source* b, bool wait) {
  pipeline* p = b->p;
  channel* c = &p->ch[1];
  while (p->pending_head != p->pending_tail) {
    pipeline::pending_run* run = &p->pending[p->pending_head % kMaxPending];
    if (!wait && !channel_ready(c, run->len < kReadSlice ? run->len : kReadSlice)) return true;
    const int64_t want = run->len < kReadSlice ? run->len : kReadSlice;
    // A passed run ends inside the slice (see append_extra), and the slice
    // goes out only once every passed run has its bytes (see append), so the
    // bytes go straight to their place in it.
    out_sink* o = &b->st->out;
    if (run->pos < o->base) return false;  // cannot happen, see above
    if (!channel_take(p, c, o->buf + (run->pos - o->base), want)) return false;
    run->pos += want;
    run->len -= want;
    if (run->len == 0) ++p->pending_head;
  }
  return true;
}

// Extra bytes for the next |count| new positions. On the concurrent build the
// builder does not wait for them when the diff bytes that follow are there
// already: it passes the run and fills it in when the extra decoder catches
// up (a large first block of the extra stream would otherwise hold up every
// diff byte behind it).
bool append_extra(build_source* b, int64_t count) {
  pipeline* p = b->p;
  if (p == nullptr || count == 0) return append(b, false, count, 0);
  if (!fill_pending(b, p->pending_tail - p->pending_head >= kMaxPending)) return false;
  out_sink* o = &b->st->out;
  // Only a run that ends inside the current slice is passed (see append).
  if (kOutSlice - o->fill < count) return fill_pending(b, true) && append(b, false, count, 0);
  if (p->pending_head == p->pending_tail && channel_ready(&p->ch[1], count)) return append(b, false, count, 0);
  p->pending[p->pending_tail % kMaxPending] = {o->base + o->fill, count};
  ++p->pending_tail;
  o->fill += count;
  return true;
}

// A fault is reported only after every extra run before it has its bytes:
// a bad read there comes first in the order of the format.
bool earlier_extra_ok(build_source* b) {
  if (b->p == nullptr || fill_pending(b, true)) return true;
  report_extra_read();
  return false;
}

int build(build_source* b) {
  for (;;) {
    triple_rec r;
    if (!next_triple(b, &r)) return -1;
    if (r.fault == T_CTRL_READ || r.fault == T_ADD_BOUND || r.fault == T_ADD_NEG) {
      if (!earlier_extra_ok(b)) return -1;
      if (r.fault == T_CTRL_READ) report_ctrl_read(r);
      if (r.fault == T_ADD_BOUND) report_add_bound();
      if (r.fault == T_ADD_NEG) report_diff_read();
      return -1;
    }
    if (!append(b, true, r.ctrl[0], r.oldpos)) {
      if (earlier_extra_ok(b)) report_diff_read();
      return -1;
    }
    if (r.fault == T_COPY_BOUND) {
      if (earlier_extra_ok(b)) report_copy_bound();
      return -1;
    }
    if (r.fault == T_COPY_NEG || !append_extra(b, r.ctrl[1])) {
      // The bad read is the extra block's, whichever run it is in.
      report_extra_read();
      return -1;
    }
    if (r.last) return earlier_extra_ok(b) ? 0 : -1;
  }
}

void start_thread(pthread_t* t, void* (*fn)(void*), void* arg, bool* ok) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    *ok = false;
    return;
  }
  (void)pthread_attr_setstacksize(&attr, kThreadStack);
  *ok = pthread_create(t, &attr, fn, arg) == 0;
  pthread_attr_destroy(&attr);
}

// Workers that decode the larger stream's blocks ahead; 0 for none.
int block_workers() {
  if (g_patch_engine_threads == 2) return 0;
  if (g_patch_engine_threads > 2) return g_patch_engine_threads - 2;
  const unsigned cpus = usable_cpu_count();
  return cpus > 1 ? static_cast<int>(cpus) : 0;
}

// The build with a decoder thread per block. Returns 1 when the threads or
// their buffers cannot be had before anything was decoded: the caller then
// builds on its own thread.
int build_concurrent(apply_state* st) {
  pipeline* p = new (std::nothrow) pipeline();
  if (p == nullptr) return 1;
  p->st = st;
  pthread_mutex_init(&p->mu, nullptr);
  pthread_cond_init(&p->cv, nullptr);
  p->ring = static_cast<triple_rec*>(std::malloc(sizeof(triple_rec) * kRingSize));
  p->pending = static_cast<pipeline::pending_run*>(std::malloc(sizeof(pipeline::pending_run) * kMaxPending));
  bool have = p->ring != nullptr && p->pending != nullptr;
  // Both streams' blocks are decoded ahead on workers of their own, and the
  // builder reads the diff stream itself. The stream with more compressed
  // bytes, most of the decoding, gets the workers, the other one: the diff
  // stream of changed code, or the extra stream of an image whose new bytes are
  // new throughout (a compressed kernel), which one worker alone would decode
  // while the rest waited. The decoders held at once stay as many either way.
  const int workers = have ? block_workers() : 0;
  const int64_t extra_at = kHeaderSize + st->bzctrllen + st->bzdatalen;
  struct stat sb;
  const bool extra_larger = fstat(fileno(st->extra.stream), &sb) == 0 && sb.st_size - extra_at > st->bzdatalen;
  if (workers > 0) {
    st->diff.blocks = bz_block_stream_open(fileno(st->diff.stream), kHeaderSize + st->bzctrllen, plain_read,
                                           &st->diff, extra_larger ? 1 : workers);
  }
  if (st->diff.blocks != nullptr) {
    st->extra.blocks =
        bz_block_stream_open(fileno(st->extra.stream), extra_at, plain_read, &st->extra, extra_larger ? workers : 1);
  }
  p->direct_diff = st->diff.blocks != nullptr;
  // No diff decoder holds the control ring back then.
  if (p->direct_diff) p->cursor[0] = INT64_MAX / 2;
  for (int i = 0; i < 2; ++i) {
    p->ch[i].owner = p;
    p->ch[i].reader = i == 0 ? &st->diff : &st->extra;
    p->ch[i].is_diff = i == 0;
    if (i == 0 && p->direct_diff) continue;
    for (int j = 0; j < kChunks; ++j) {
      p->ch[i].chunks[j].data = static_cast<unsigned char*>(std::malloc(kChunkSize));
      have = have && p->ch[i].chunks[j].data != nullptr;
    }
  }
  pthread_t threads[3];
  bool started[3] = {false, false, false};
  if (have) {
    start_thread(&threads[0], ctrl_thread, p, &started[0]);
    if (started[0] && !p->direct_diff) start_thread(&threads[1], decode_thread, &p->ch[0], &started[1]);
    if (started[0] && (started[1] || p->direct_diff)) start_thread(&threads[2], decode_thread, &p->ch[1], &started[2]);
  }
  const bool all = have && started[0] && (started[1] || p->direct_diff) && started[2];
  lock(p);
  if (all) {
    p->go = true;
  } else {
    p->abort = true;
  }
  wake(p);
  unlock(p);

  int rc = 1;
  if (all) {
    build_source b{st, p};
    rc = build(&b);
    lock(p);
    p->abort = true;
    wake(p);
    unlock(p);
  }
  for (int i = 0; i < 3; ++i) {
    if (started[i]) pthread_join(threads[i], nullptr);
  }
  bz_block_stream_close(st->diff.blocks);
  st->diff.blocks = nullptr;
  bz_block_stream_close(st->extra.blocks);
  st->extra.blocks = nullptr;
  for (auto& c : p->ch) {
    for (auto& k : c.chunks) std::free(k.data);
  }
  std::free(p->ring);
  std::free(p->pending);
  pthread_cond_destroy(&p->cv);
  pthread_mutex_destroy(&p->mu);
  delete p;
  return rc;
}

bool use_threads() {
  if (g_patch_engine_threads == 1 || g_patch_engine_threads == -1) return false;
  if (g_patch_engine_threads > 1) return true;
  return usable_cpu_count() > 1;
}

int build_new_image(apply_state* st) {
  st->out.buf = static_cast<unsigned char*>(std::malloc(kOutSlice));
  if (st->out.buf == nullptr) {
    say("malloc new buff failed");
    return -1;
  }
  st->out.part_path = std::string(st->new_path) + kPartSuffix;
  st->out.fp = device_fopen(st->out.part_path.c_str(), "wb");
  st->out.open_failed = st->out.fp == nullptr;
  // The slices are large; stdio would only copy them once more.
  if (st->out.fp != nullptr) std::setvbuf(st->out.fp, nullptr, _IONBF, 0);
  if (st->newsize == 0) return 0;
  if (use_threads()) {
    const int rc = build_concurrent(st);
    if (rc != 1) return rc;
  }
  // One thread: the diff and extra streams go through our own block decoder,
  // which takes about two thirds of libbz2's time (bz_fast_stream.h); they
  // take turns with one set of its tables.
  bz_fast_tables* tables = g_patch_engine_threads == -1 ? nullptr : bz_fast_tables_new();
  const int64_t diff_at = kHeaderSize + st->bzctrllen;
  st->diff.fast = bz_fast_stream_open(fileno(st->diff.stream), diff_at, plain_read, &st->diff, tables);
  if (st->diff.fast != nullptr) {
    st->extra.fast =
        bz_fast_stream_open(fileno(st->extra.stream), diff_at + st->bzdatalen, plain_read, &st->extra, tables);
  }
  build_source b{st, nullptr};
  const int rc = build(&b);
  bz_fast_stream_close(st->diff.fast);
  bz_fast_stream_close(st->extra.fast);
  st->diff.fast = nullptr;
  st->extra.fast = nullptr;
  bz_fast_tables_free(tables);
  return rc;
}

// The complete image goes into place: flushed, synced, renamed over the new
// path, and the directory synced so that the name holds too. A directory that
// cannot be synced (a file system without it) is taken as it is.
int finish_new_file(apply_state* st) {
  out_sink* o = &st->out;
  release_old(&st->old);
  if (o->open_failed) {
    patch_log("fopen(%s) error!\n", st->new_path);
    say("lum_fota_applypatch : fopen(%s) error!", st->new_path);
    return -1;
  }
  sink_flush(o);
  const int closed = sync_close(o->fp);
  o->fp = nullptr;
  if (o->write_failed || closed != 0 || device_rename(o->part_path.c_str(), st->new_path) != 0) {
    say("write new file error");
    return -1;
  }
  o->part_path.clear();
  (void)device_sync_dir(st->new_path);
  return 0;
}

void close_reader(block_reader* r) {
  if (r->bz != nullptr) BZ2_bzReadClose(&r->err, r->bz);
  r->bz = nullptr;
}

}  // namespace

int decode_patch_int(const unsigned char i_buf[BSDIFF40_INT_SIZE], int32_t* o_value) {
  // Magnitude bits 31 to 62 must all be clear: bytes 4 to 6, the low seven bits
  // of byte 7 and the top bit of byte 3.
  if ((i_buf[3] & 0x80) != 0 || i_buf[4] != 0 || i_buf[5] != 0 || i_buf[6] != 0 || (i_buf[7] & 0x7F) != 0) return -1;
  const int32_t magnitude = static_cast<int32_t>(static_cast<uint32_t>(i_buf[0]) | static_cast<uint32_t>(i_buf[1]) << 8 |
                                                 static_cast<uint32_t>(i_buf[2]) << 16 |
                                                 static_cast<uint32_t>(i_buf[3]) << 24);
  *o_value = (i_buf[7] & 0x80) != 0 ? -magnitude : magnitude;
  return 0;
}

int lum_fota_applypatch(const char* i_old_path, const char* i_new_path, const char* i_patch_path) {
  apply_state st{};
  st.old_path = i_old_path;
  st.new_path = i_new_path;
  st.patch_path = i_patch_path;
  st.ctrl = {"cpfbz2", nullptr, nullptr, -1, nullptr, nullptr};
  st.diff = {"dpfbz2", nullptr, nullptr, -1, nullptr, nullptr};
  st.extra = {"epfbz2", nullptr, nullptr, -1, nullptr, nullptr};

  int result = -1;
  st.fp_patch = device_fopen(i_patch_path, "r");
  if (st.fp_patch == nullptr) {
    say("fopen(%s) error!\n", i_patch_path);
  } else if (read_header(&st) == 0 && open_blocks(&st) == 0 && read_old_file(&st) == 0 && build_new_image(&st) == 0 &&
             finish_new_file(&st) == 0) {
    result = 0;
  }

  close_reader(&st.ctrl);
  close_reader(&st.diff);
  close_reader(&st.extra);
  // Streams that were only read have nothing to make durable: an fsync of
  // each would only cost a flush of the storage's cache.
  for (FILE* f : {st.ctrl.stream, st.diff.stream, st.extra.stream, st.fp_patch, st.fp_old}) {
    if (f != nullptr) std::fclose(f);
  }
  // A failed run leaves the new path as it was: the work file goes.
  if (st.out.fp != nullptr) std::fclose(st.out.fp);
  if (!st.out.part_path.empty() && !st.out.open_failed) (void)device_unlink(st.out.part_path.c_str());
  std::free(st.out.buf);
  release_old(&st.old);
  return result;
}
