// The digest of a simulated device that the power-cut sweep compares the
// devices after its cuts by (state_digest, sweep.h). Built optimised in every
// build: it reads and hashes tens of MiB after every cut.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "device_root.h"
#include "kiv_log_message.h"
#include "sweep.h"

namespace {

// A 64-bit hash over 32-byte stripes in four lanes (multiply and rotate, as
// the fast non-cryptographic hashes do): the device digests of a sweep are
// taken after every cut, over tens of MiB of partitions each, where a
// cryptographic hash would cost more than the boot it saves.
class lane_hash {
 public:
  explicit lane_hash(uint64_t seed) {
    v_[0] = seed + kP1 + kP2;
    v_[1] = seed + kP2;
    v_[2] = seed;
    v_[3] = seed - kP1;
  }
  void update(const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    total_ += n;
    if (have_ != 0) {
      const size_t take = std::min(n, sizeof buf_ - have_);
      std::memcpy(buf_ + have_, p, take);
      have_ += take;
      p += take;
      n -= take;
      if (have_ < sizeof buf_) return;
      stripe(buf_);
      have_ = 0;
    }
    for (; n >= 32; p += 32, n -= 32) stripe(p);
    std::memcpy(buf_, p, n);
    have_ = n;
  }
  // update() of |a| and |b| (which have taken in the same bytes so far) at
  // once, stripe by stripe: each stripe is loaded once and the eight lanes
  // are independent, so the processor runs them side by side.
  static void update_both(lane_hash* a, lane_hash* b, const unsigned char* p, size_t n) {
    if (a->have_ == 0) {
      const size_t whole = n & ~static_cast<size_t>(31);
      a->total_ += whole;
      b->total_ += whole;
      for (const unsigned char* end = p + whole; p != end; p += 32) {
        a->stripe(p);
        b->stripe(p);
      }
      n -= whole;
    }
    a->update(p, n);
    b->update(p, n);
  }
  uint64_t digest() const {
    uint64_t h = rotl(v_[0], 1) + rotl(v_[1], 7) + rotl(v_[2], 12) + rotl(v_[3], 18);
    for (uint64_t v : v_) h = (h ^ round(0, v)) * kP1 + kP4;
    h += total_;
    size_t i = 0;
    for (; i + 8 <= have_; i += 8) {
      uint64_t w;
      std::memcpy(&w, buf_ + i, 8);
      h = rotl(h ^ round(0, w), 27) * kP1 + kP4;
    }
    for (; i < have_; ++i) h = rotl(h ^ (buf_[i] * kP5), 11) * kP1;
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    h ^= h >> 32;
    return h;
  }

 private:
  static constexpr uint64_t kP1 = 11400714785074694791ull;
  static constexpr uint64_t kP2 = 14029467366897019727ull;
  static constexpr uint64_t kP3 = 1609587929392839161ull;
  static constexpr uint64_t kP4 = 9650029242287828579ull;
  static constexpr uint64_t kP5 = 2870177450012600261ull;
  static uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
  static uint64_t round(uint64_t acc, uint64_t in) { return rotl(acc + in * kP2, 31) * kP1; }
  void stripe(const unsigned char* p) {
    for (int l = 0; l < 4; ++l) {
      uint64_t w;
      std::memcpy(&w, p + 8 * l, 8);
      v_[l] = round(v_[l], w);
    }
  }
  uint64_t v_[4];
  unsigned char buf_[32];
  size_t have_ = 0;
  uint64_t total_ = 0;
};

// Two of them with different seeds: 128 bits.
struct state_hasher {
  lane_hash a{0};
  lane_hash b{0x9E3779B97F4A7C15ull};
  void update(const void* p, size_t n) { lane_hash::update_both(&a, &b, static_cast<const unsigned char*>(p), n); }
  void number(uint64_t v) { update(&v, sizeof v); }
  void text(const std::string& t) {
    number(t.size());
    update(t.data(), t.size());
  }
};

bool hash_tree(const std::string& root, const std::string& rel, state_hasher* h, std::vector<char>* buf) {
  const std::string dir = root + rel;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string r = rel + "/" + n;
    // Written by every boot for the reader of a run's output, read by none.
    if (r == "/sim/console.log" || r == "/sim/boots") continue;
    const std::string path = root + r;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    h->text(r);
    h->number(st.st_mode);
    h->number(st.st_uid);
    h->number(st.st_gid);
    h->number(S_ISDIR(st.st_mode) ? 0 : st.st_nlink);
    if (S_ISDIR(st.st_mode)) {
      // RAM: emptied at every power-on, before anything reads it.
      if (r == "/dev/shm") continue;
      if (!hash_tree(root, r, h, buf)) return false;
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t len = ::readlink(path.c_str(), target, sizeof target);
      if (len < 0) return false;
      h->text(std::string(target, static_cast<size_t>(len)));
    } else if (S_ISREG(st.st_mode)) {
      if (r == KIV_LOG_FILE || r == KIV_RECO_LOG_FILE) {
        // The agent's run logs: their name, mode, owner and links count, but
        // not their text. The agent only appends to them (or starts them
        // anew) and looks at nothing in them but their size, which decides
        // only whether a line still goes into them; nothing else reads them.
        // Two cuts of one boot leave the same device but for how far the
        // log got (a kill keeps every line written before it), so without
        // this most cut points of a kill sweep would boot on.
      } else if (st.st_size < (1 << 20)) {
        // Small files may name the device's own root (the mount stub records
        // its arguments): the same device under another root is the same.
        std::string content;
        if (!read_file(path, &content, false)) return false;
        for (size_t at = content.find(root); at != std::string::npos; at = content.find(root, at + 4)) {
          content.replace(at, root.size(), "ROOT");
        }
        h->text(content);
      } else {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return false;
        h->number(static_cast<uint64_t>(st.st_size));
        // Hashed where the page cache holds it, not read into a buffer
        // first (the partitions: tens of MiB after every cut), in pieces that
        // stay in the processor's cache for the second hash.
        const size_t size = static_cast<size_t>(st.st_size);
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (mapped != MAP_FAILED) {
          constexpr size_t kPiece = 32 << 10;
          for (size_t at = 0; at < size; at += kPiece) {
            h->update(static_cast<const char*>(mapped) + at, std::min(kPiece, size - at));
          }
          ::munmap(mapped, size);
          ::close(fd);
          continue;
        }
        for (;;) {
          const ssize_t got = ::read(fd, buf->data(), buf->size());
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) {
            ::close(fd);
            if (got < 0) return false;
            break;
          }
          h->update(buf->data(), static_cast<size_t>(got));
        }
      }
    } else {
      h->number(static_cast<uint64_t>(st.st_rdev));
    }
  }
  return true;
}

}  // namespace

std::string state_digest(const std::string& root) {
  state_hasher h;
  thread_local std::vector<char> buf(1 << 20);  // one a thread: each cut point's digest reuses it
  if (!hash_tree(root, "", &h, &buf)) return std::string();
  char hex[40];
  std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(h.a.digest()),
                static_cast<unsigned long long>(h.b.digest()));
  return hex;
}
