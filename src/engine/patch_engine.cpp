#include "patch_engine.h"

#include <bzlib.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device.h"
#include "file_util.h"
#include "kiv_log_message.h"

// Every line of this unit goes under the engine's own name, also from helpers.
#define patch_log(...) kiv_log_printf("lum_fota_applypatch", __VA_ARGS__)

namespace {

constexpr int64_t kHeaderSize = sizeof(bsdiff_header);
// The new file goes out in pieces of this size; a short piece is a failure.
constexpr int64_t kWritePiece = 1024;
// Diff bytes are decompressed and added in slices of this size, so that the
// slice is still in cache when the old bytes are added to it.
constexpr int64_t kDiffSlice = 128 * 1024;
// Stream buffer of the new file: fewer write calls for the 1024-byte pieces.
constexpr size_t kNewFileBuffer = 64 * 1024;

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
};

struct apply_state {
  const char* old_path;
  const char* new_path;
  const char* patch_path;
  FILE* fp_patch;
  FILE* fp_old;
  FILE* fp_new;
  char* new_stream_buffer;
  block_reader ctrl;
  block_reader diff;
  block_reader extra;
  int32_t bzctrllen;
  int32_t bzdatalen;
  int32_t newsize;
  int32_t oldsize;
  unsigned char* old_buf;
  unsigned char* new_buf;
};

// A read is good only when it delivered every byte asked for and the stream is
// still sound (or has just ended).
bool read_ok(const block_reader& r, int64_t got, int64_t wanted) {
  return got == wanted && (r.err == BZ_OK || r.err == BZ_STREAM_END);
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

// Reads |count| bytes of a block into |dst| in slices; false on a bad read.
bool read_block(block_reader* r, unsigned char* dst, int64_t count) {
  for (int64_t done = 0; done < count;) {
    const int64_t want = count - done < kDiffSlice ? count - done : kDiffSlice;
    const int got = BZ2_bzRead(&r->err, r->bz, dst + done, static_cast<int>(want));
    if (!read_ok(*r, got, want)) return false;
    done += want;
  }
  return true;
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

// Diff bytes for new positions new_pos .. new_pos + count - 1, each plus its old
// counterpart, decompressed and added slice by slice.
bool read_diff(apply_state* st, int64_t new_pos, int64_t old_pos, int64_t count) {
  for (int64_t done = 0; done < count;) {
    const int64_t want = count - done < kDiffSlice ? count - done : kDiffSlice;
    unsigned char* dst = st->new_buf + new_pos + done;
    const int got = BZ2_bzRead(&st->diff.err, st->diff.bz, dst, static_cast<int>(want));
    if (!read_ok(st->diff, got, want)) return false;
    add_old_bytes(dst, want, st->old_buf, st->oldsize, old_pos + done);
    done += want;
  }
  return true;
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

int read_old_file(apply_state* st) {
  st->fp_old = device_fopen(st->old_path, "rb");
  if (st->fp_old == nullptr) {
    say("open %s error\n", st->old_path);
    return -1;
  }
  // A device is measured like a file, by seeking to its end. A length that
  // cannot be taken (or is 2 GiB and more) is as unusable as an empty file.
  st->oldsize = stream_size(st->fp_old);
  if (st->oldsize <= 0) {
    patch_log("oldsize error!\n");
    say("lum_fota_applypatch : oldsize error!");
    return -1;
  }
  st->old_buf = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(st->oldsize)));
  if (st->old_buf == nullptr) {
    say("malloc old buff failed");
    return -1;
  }
  if (std::fread(st->old_buf, 1, static_cast<size_t>(st->oldsize), st->fp_old) != static_cast<size_t>(st->oldsize)) {
    say("lum_fota_applypatch : old file fread error");
    return -1;
  }
  return 0;
}

// Reads one triple. A corrupt value, or more triples than a valid patch can
// hold, is reported like the read that brought it.
int read_triple(apply_state* st, int64_t* triples, int32_t ctrl[3]) {
  int lenread = 0;
  bool good = true;
  for (int k = 0; k < 3 && good; ++k) {
    unsigned char buf[BSDIFF40_INT_SIZE];
    std::memset(buf, 0, sizeof buf);
    lenread = BZ2_bzRead(&st->ctrl.err, st->ctrl.bz, buf, static_cast<int>(sizeof buf));
    good = read_ok(st->ctrl, lenread, sizeof buf) && decode_patch_int(buf, &ctrl[k]) == 0;
  }
  if (good) good = ++*triples <= static_cast<int64_t>(st->newsize) + 1;
  if (!good) {
    patch_log("cpfbz2 BZ2_bzRead error! lenread=%d cbz2err=%d\n", lenread, st->ctrl.err);
    say("lum_fota_applypatch : cpfbz2 BZ2_bzRead error! lenread=%d cbz2err=%d\n", lenread, st->ctrl.err);
    return -1;
  }
  return 0;
}

int build_new_image(apply_state* st) {
  // One spare byte, so that an empty new file still has a buffer.
  st->new_buf = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(st->newsize) + 1));
  if (st->new_buf == nullptr) {
    say("malloc new buff failed");
    return -1;
  }
  const int64_t newsize = st->newsize;
  int64_t newpos = 0;
  int64_t oldpos = 0;  // may wander far outside the old file; bounded by the triple count
  int64_t triples = 0;
  while (newpos < newsize) {
    int32_t ctrl[3];
    if (read_triple(st, &triples, ctrl) != 0) return -1;

    const int64_t add_end = newpos + ctrl[0];
    if (add_end < 0 || add_end > newsize) {
      patch_log("newpos + ctrl[0] error!\n");
      say("lum_fota_applypatch : newpos + ctrl[0] error!");
      return -1;
    }
    if (ctrl[0] < 0 || !read_diff(st, newpos, oldpos, ctrl[0])) {
      patch_log("dpfbz2 BZ2_bzRead error!\n");
      say("lum_fota_applypatch : dpfbz2 BZ2_bzRead error!");
      return -1;
    }
    newpos = add_end;
    oldpos += ctrl[0];

    const int64_t copy_end = newpos + ctrl[1];
    if (copy_end < 0 || copy_end > newsize) {
      patch_log("newpos + ctrl[1] error!\n");
      say("newpos + ctrl[1] error!");
      return -1;
    }
    if (ctrl[1] < 0 || !read_block(&st->extra, st->new_buf + newpos, ctrl[1])) {
      patch_log("epfbz2 BZ2_bzRead error!\n");
      say("lum_fota_applypatch : epfbz2 BZ2_bzRead error!");
      return -1;
    }
    newpos = copy_end;
    oldpos += ctrl[2];
  }
  return 0;
}

int write_new_file(apply_state* st) {
  std::free(st->old_buf);
  st->old_buf = nullptr;
  st->fp_new = device_fopen(st->new_path, "wb");
  if (st->fp_new == nullptr) {
    patch_log("fopen(%s) error!\n", st->new_path);
    say("lum_fota_applypatch : fopen(%s) error!", st->new_path);
    return -1;
  }
  st->new_stream_buffer = static_cast<char*>(std::malloc(kNewFileBuffer));
  if (st->new_stream_buffer != nullptr) std::setvbuf(st->fp_new, st->new_stream_buffer, _IOFBF, kNewFileBuffer);
  for (int64_t pos = 0; pos < st->newsize; pos += kWritePiece) {
    const size_t piece = static_cast<size_t>(st->newsize - pos < kWritePiece ? st->newsize - pos : kWritePiece);
    if (std::fwrite(st->new_buf + pos, 1, piece, st->fp_new) != piece) {
      say("write new file error");
      return -1;
    }
  }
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
  apply_state st;
  std::memset(&st, 0, sizeof st);
  st.old_path = i_old_path;
  st.new_path = i_new_path;
  st.patch_path = i_patch_path;
  st.ctrl = {"cpfbz2", nullptr, nullptr, -1};
  st.diff = {"dpfbz2", nullptr, nullptr, -1};
  st.extra = {"epfbz2", nullptr, nullptr, -1};

  int result = -1;
  st.fp_patch = device_fopen(i_patch_path, "r");
  if (st.fp_patch == nullptr) {
    say("fopen(%s) error!\n", i_patch_path);
  } else if (read_header(&st) == 0 && open_blocks(&st) == 0 && read_old_file(&st) == 0 && build_new_image(&st) == 0 &&
             write_new_file(&st) == 0) {
    result = 0;
  }

  close_reader(&st.ctrl);
  close_reader(&st.diff);
  close_reader(&st.extra);
  sync_close(st.ctrl.stream);
  sync_close(st.diff.stream);
  sync_close(st.extra.stream);
  sync_close(st.fp_patch);
  sync_close(st.fp_old);
  // The pieces may still sit in the stream buffer: the result holds only once
  // they are flushed and synced, so a full disk is not reported as success.
  if (sync_close(st.fp_new) != 0 && result == 0) {
    say("write new file error");
    result = -1;
  }
  std::free(st.new_stream_buffer);
  std::free(st.old_buf);
  std::free(st.new_buf);
  return result;
}
