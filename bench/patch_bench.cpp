// Helpers for bench/patch_bench.sh, which times lum_fota_pack apply-patch
// against bspatch and against the floor of decoding the patch's blocks.
//
//   patch_bench gen MIB SEED OLD NEW    firmware-like old and new image pair
//   patch_bench floor PATCH             decode the three bzip2 blocks, nothing else
//   patch_bench apply OLD NEW PATCH     the agent's engine, for builds without
//                                       lum_fota_pack (armhf under qemu-arm)
//   patch_bench measure -- PROG ARGS    run PROG with its output discarded and
//                                       print "<seconds> <peak RSS KiB> <status>
//                                       <user seconds> <system seconds>"
//
// The generated images model what makes real firmware deltas large: code and
// data full of absolute pointers and relative branches, so that inserting a
// few functions moves every address behind them (a relink), plus small
// constant edits, a rewritten compressed resource and a new tail.
#include <bzlib.h>

#include <chrono>
#include <fcntl.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "patch_engine.h"

namespace {

struct rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

// One 32-bit word of the image. PLAIN words are stored as they are; ABS and
// REL words name a target word and are encoded from the layout.
enum word_kind : uint8_t { PLAIN, ABS, REL };

struct image {
  std::vector<uint8_t> kind;
  std::vector<uint32_t> value;  // PLAIN: the word; ABS, REL: index of the target word
  void push(word_kind k, uint32_t v) {
    kind.push_back(k);
    value.push_back(v);
  }
};

constexpr uint32_t kLoadAddress = 0x80008000u;

// Instruction-like words: a skewed choice among a few hundred templates with
// register fields varied, about as compressible as real ARM code.
uint32_t code_word(rng& r, const std::vector<uint32_t>& templates) {
  const uint32_t a = r.below(static_cast<uint32_t>(templates.size()));
  const uint32_t idx = a * a / static_cast<uint32_t>(templates.size());
  return templates[idx] ^ (r.below(16) << 12) ^ (r.below(4) == 0 ? r.below(256) : 0);
}

void emit_section(image& img, rng& r, const std::vector<uint32_t>& templates, size_t words, size_t total_words) {
  const uint32_t choice = r.below(100);
  for (size_t i = 0; i < words; ++i) {
    const uint32_t target = r.below(static_cast<uint32_t>(total_words));
    if (choice < 65) {  // code with branches and literal pools
      const uint32_t w = r.below(100);
      if (w < 8) {
        img.push(REL, target);
      } else if (w < 11) {
        img.push(ABS, target);
      } else {
        img.push(PLAIN, code_word(r, templates));
      }
    } else if (choice < 75) {  // pointer tables and small structs
      img.push(r.below(3) == 0 ? PLAIN : ABS, r.below(3) == 0 ? r.below(64) : target);
    } else if (choice < 85) {  // strings
      static const char* const kWords[] = {"partition ", "update ", "error ", "cpuap ", "flash ", "%s: %d\n",
                                           "version ", "boot ",   "nand ",  "mtd ",   "failed\n", "ok\n"};
      std::string text;
      while (text.size() < 4) text += kWords[r.below(12)];
      uint32_t v = 0;
      std::memcpy(&v, text.data(), 4);
      img.push(PLAIN, v);
    } else if (choice < 97) {  // a compressed resource
      img.push(PLAIN, static_cast<uint32_t>(r.next()));
    } else {  // erased-flash padding
      img.push(PLAIN, 0xFFFFFFFFu);
    }
  }
}

std::vector<uint32_t> make_templates(rng& r) {
  std::vector<uint32_t> t(384);
  for (auto& w : t) w = 0xE0000000u | (static_cast<uint32_t>(r.next()) & 0x0FFF0FFFu);
  return t;
}

// Lays the words out: ABS words become load address plus the target's byte
// offset, REL words an ARM branch-with-link to the target.
std::string layout(const image& img, const std::vector<uint32_t>& position_of_target) {
  std::string out(img.kind.size() * 4, '\0');
  for (size_t i = 0; i < img.kind.size(); ++i) {
    uint32_t w = img.value[i];
    if (img.kind[i] == ABS) {
      w = kLoadAddress + 4 * position_of_target[w];
    } else if (img.kind[i] == REL) {
      const int64_t delta = static_cast<int64_t>(position_of_target[w]) - static_cast<int64_t>(i) - 2;
      w = 0xEB000000u | (static_cast<uint32_t>(delta) & 0x00FFFFFFu);
    }
    std::memcpy(&out[i * 4], &w, 4);
  }
  return out;
}

bool write_file(const char* path, const std::string& bytes) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

int gen(size_t mib, uint64_t seed, const char* old_path, const char* new_path) {
  rng r{seed * 0x9E3779B97F4A7C15ull + 1};
  const std::vector<uint32_t> templates = make_templates(r);
  const size_t total = mib * 1024 * 1024 / 4;

  image old_img;
  old_img.kind.reserve(total);
  old_img.value.reserve(total);
  while (old_img.kind.size() < total) {
    const size_t left = total - old_img.kind.size();
    const size_t words = 1024 + r.below(64 * 1024);
    emit_section(old_img, r, templates, words < left ? words : left, total);
  }
  std::vector<uint32_t> identity(total);
  for (size_t i = 0; i < total; ++i) identity[i] = static_cast<uint32_t>(i);

  // New image: the old words with insertions (new functions), deletions,
  // scattered constant edits, one rewritten resource and a new tail. Old words
  // keep their identity, so that pointers follow their targets.
  image new_img;
  new_img.kind.reserve(total + total / 20);
  new_img.value.reserve(total + total / 20);
  std::vector<uint32_t> new_position(total, 0);
  const size_t inserts = 12, deletes = 6;
  std::vector<size_t> insert_at, delete_at;
  for (size_t k = 0; k < inserts; ++k) insert_at.push_back(r.below(static_cast<uint32_t>(total)));
  for (size_t k = 0; k < deletes; ++k) delete_at.push_back(r.below(static_cast<uint32_t>(total)));
  const size_t rewrite_at = r.below(static_cast<uint32_t>(total));
  const size_t rewrite_len = total / 200;
  rng edit{seed + 77};
  std::vector<std::pair<size_t, uint32_t>> pending;  // new word index, old target
  for (size_t i = 0; i < total; ++i) {
    for (size_t at : insert_at) {
      if (at != i) continue;
      const size_t words = total / 2000 + edit.below(2048);
      for (size_t k = 0; k < words; ++k) {
        if (edit.below(100) < 8) {
          pending.emplace_back(new_img.kind.size(), edit.below(static_cast<uint32_t>(total)));
          new_img.push(PLAIN, 0);
        } else {
          new_img.push(PLAIN, code_word(edit, templates));
        }
      }
    }
    bool deleted = false;
    for (size_t at : delete_at) deleted = deleted || (i >= at && i < at + 512);
    new_position[i] = static_cast<uint32_t>(new_img.kind.size());
    if (deleted) continue;
    uint8_t k = old_img.kind[i];
    uint32_t v = old_img.value[i];
    if (i >= rewrite_at && i < rewrite_at + rewrite_len) {
      k = PLAIN;
      v = static_cast<uint32_t>(edit.next());
    } else if (k == PLAIN && edit.below(5000) == 0) {
      v ^= 1u << edit.below(32);
    }
    new_img.push(static_cast<word_kind>(k), v);
  }
  for (const auto& p : pending) {
    new_img.kind[p.first] = REL;
    new_img.value[p.first] = p.second;
  }
  const size_t tail = total / 100;
  for (size_t k = 0; k < tail; ++k) new_img.push(PLAIN, static_cast<uint32_t>(edit.next()));

  if (!write_file(old_path, layout(old_img, identity))) return 1;
  // A word may only name an old word as target; deleted targets land on the
  // word that follows them.
  return write_file(new_path, layout(new_img, new_position)) ? 0 : 1;
}

// Decodes one block from |offset| to the end of its stream; -1 on a bad stream.
int64_t decode_block(const char* path, long offset, std::vector<char>& scratch) {
  FILE* f = std::fopen(path, "r");
  if (f == nullptr || std::fseek(f, offset, SEEK_SET) != 0) return -1;
  int err = BZ_OK;
  BZFILE* bz = BZ2_bzReadOpen(&err, f, 0, 0, nullptr, 0);
  int64_t total = 0;
  while (bz != nullptr && err == BZ_OK) {
    const int n = BZ2_bzRead(&err, bz, scratch.data(), static_cast<int>(scratch.size()));
    if (n > 0) total += n;
  }
  const bool ended = err == BZ_STREAM_END;
  if (bz != nullptr) BZ2_bzReadClose(&err, bz);
  std::fclose(f);
  return ended ? total : -1;
}

int64_t header_int(const unsigned char* b) {
  const int64_t v = static_cast<int64_t>((static_cast<uint64_t>(b[7] & 0x7F) << 56) | (static_cast<uint64_t>(b[6]) << 48) |
                           (static_cast<uint64_t>(b[5]) << 40) | (static_cast<uint64_t>(b[4]) << 32) |
                           (static_cast<uint64_t>(b[3]) << 24) | (static_cast<uint64_t>(b[2]) << 16) |
                           (static_cast<uint64_t>(b[1]) << 8) | b[0]);
  return (b[7] & 0x80) != 0 ? -v : v;
}

int floor_decode(const char* patch) {
  unsigned char hdr[32];
  FILE* f = std::fopen(patch, "r");
  if (f == nullptr || std::fread(hdr, 1, 32, f) != 32) return 1;
  std::fclose(f);
  const int64_t ctrl = header_int(hdr + 8), data = header_int(hdr + 16);
  // Small enough to stay in cache, like the engine's own slices: the floor is
  // the decoder's cost alone.
  std::vector<char> scratch(128 << 10);
  int64_t total = 0;
  for (const int64_t at : {int64_t{32}, 32 + ctrl, 32 + ctrl + data}) {
    const int64_t n = decode_block(patch, static_cast<long>(at), scratch);
    if (n < 0) return 1;
    total += n;
  }
  std::printf("%lld\n", static_cast<long long>(total));
  return 0;
}

int measure(char** argv) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd < 0 || dup2(null_fd, 1) < 0 || dup2(null_fd, 2) < 0) _exit(126);
    execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  std::memset(&ru, 0, sizeof ru);
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return 1;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  std::printf("%.4f %ld %d %.4f %.4f\n", seconds, ru.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128,
              secs(ru.ru_utime), secs(ru.ru_stime));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "gen" && argc == 6) return gen(std::strtoul(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10), argv[4], argv[5]);
  if (cmd == "floor" && argc == 3) return floor_decode(argv[2]);
  if (cmd == "apply" && argc == 5) {
    // PATCH_BENCH_THREADS picks a build as the tests do (see patch_engine.h).
    if (const char* t = std::getenv("PATCH_BENCH_THREADS")) g_patch_engine_threads = std::atoi(t);
    return lum_fota_applypatch(argv[2], argv[3], argv[4]) == 0 ? 0 : 1;
  }
  if (cmd == "measure" && argc > 3 && std::strcmp(argv[2], "--") == 0) return measure(argv + 3);
  std::fprintf(stderr, "usage: patch_bench gen MIB SEED OLD NEW | floor PATCH | apply OLD NEW PATCH | measure -- PROG ARGS...\n");
  return 2;
}
