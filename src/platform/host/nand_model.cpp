#include "nand_model.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

// Descriptors opened on "/dev/mtdN", with the file each was opened on: a
// descriptor number closed behind the seam's back and reused for another file
// does not stay an MTD device.
constexpr int kMaxTrackedFd = 4096;
struct tracked_mtd {
  bool mtd;
  dev_t dev;
  ino_t ino;
};
tracked_mtd g_mtd_fd[kMaxTrackedFd];
// The host file of each tracked descriptor. Made at the first MTD open, all at
// once and never moved (a write on another thread holds a reference into it):
// a program that opens no MTD device (lum_fota_pack) does not construct 4096
// strings at start-up.
std::vector<std::string>& mtd_paths() {
  static std::vector<std::string> paths(kMaxTrackedFd);
  return paths;
}

// Erase requests left before the injected failure (0 = none armed).
unsigned g_fail_erase_countdown = 0;
bool g_fail_on_reprogram = false;
bool g_skip_host_flush = false;

constexpr uint32_t kSubpagesPerBlock = kNandEraseSize / kNandSubpageSize;

// ---- declarations ----------------------------------------------------------

struct wear_rule {
  uint32_t block;
  uint32_t uses;  // uses that succeed
};

struct faults {
  std::vector<uint32_t> bad;
  std::vector<wear_rule> erase_fails;
  std::vector<wear_rule> write_fails;
  bool reprogram_fails = false;

  bool declared_bad(uint32_t b) const {
    for (uint32_t x : bad) {
      if (x == b) return true;
    }
    return false;
  }
  static const wear_rule* rule(const std::vector<wear_rule>& rules, uint32_t b) {
    for (const wear_rule& r : rules) {
      if (r.block == b) return &r;
    }
    return nullptr;
  }
};

faults read_faults(const std::string& dev) {
  faults f;
  FILE* in = std::fopen(nand_faults_file(dev).c_str(), "r");
  if (in == nullptr) return f;
  char line[256];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    char* hash = std::strchr(line, '#');
    if (hash != nullptr) *hash = '\0';
    char word[32];
    unsigned b = 0;
    unsigned n = 0;
    const int got = std::sscanf(line, "%31s %u %u", word, &b, &n);
    if (got <= 0) continue;
    if (std::strcmp(word, "bad") == 0 && got >= 2) {
      f.bad.push_back(b);
    } else if (std::strcmp(word, "erase-fails") == 0 && got == 3) {
      f.erase_fails.push_back({b, n});
    } else if (std::strcmp(word, "write-fails") == 0 && got == 3) {
      f.write_fails.push_back({b, n});
    } else if (std::strcmp(word, "reprogram-fails") == 0) {
      f.reprogram_fails = true;
    }
  }
  std::fclose(in);
  return f;
}

// ---- the flash's own state ---------------------------------------------------
//
// D.nand: a 16-byte header ("LUMNAND1", sub-page count, block count, both
// little-endian 32 bits as the host stores them), one byte per sub-page
// (1 = broken ECC), then 12 bytes per block: bad mark, 3 bytes unused, erase
// uses, write uses. A header that does not fit the device's size is an old
// device's: the state counts as empty and is started afresh at the next change.

constexpr char kStateMagic[8] = {'L', 'U', 'M', 'N', 'A', 'N', 'D', '1'};
constexpr off_t kStateHeader = 16;
constexpr off_t kBlockRecord = 12;

struct block_state {
  uint8_t bad = 0;
  uint32_t erases = 0;
  uint32_t writes = 0;
};

class nand_state {
 public:
  nand_state(const std::string& dev, uint64_t size)
      : path_(nand_state_file(dev)),
        subpages_(static_cast<uint32_t>(size / kNandSubpageSize)),
        blocks_(static_cast<uint32_t>(size / kNandEraseSize)) {}
  nand_state(const nand_state&) = delete;
  nand_state& operator=(const nand_state&) = delete;
  ~nand_state() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sub-page marks of [first, first + count); zeros where there is no state.
  void marks(uint32_t first, uint32_t count, unsigned char* out) {
    std::memset(out, 0, count);
    if (!open_existing()) return;
    (void)!pread(fd_, out, count, kStateHeader + first);
  }
  bool set_marks(uint32_t first, uint32_t count, unsigned char value) {
    if (!open_for_change()) return false;
    std::vector<unsigned char> v(count, value);
    return pwrite(fd_, v.data(), count, kStateHeader + first) == static_cast<ssize_t>(count);
  }
  block_state block(uint32_t b) {
    block_state s;
    unsigned char rec[kBlockRecord] = {};
    if (b < blocks_ && open_existing()) (void)!pread(fd_, rec, sizeof rec, block_offset(b));
    s.bad = rec[0];
    std::memcpy(&s.erases, rec + 4, 4);
    std::memcpy(&s.writes, rec + 8, 4);
    return s;
  }
  bool set_block(uint32_t b, const block_state& s) {
    if (b >= blocks_ || !open_for_change()) return false;
    unsigned char rec[kBlockRecord] = {};
    rec[0] = s.bad;
    std::memcpy(rec + 4, &s.erases, 4);
    std::memcpy(rec + 8, &s.writes, 4);
    return pwrite(fd_, rec, sizeof rec, block_offset(b)) == static_cast<ssize_t>(sizeof rec);
  }

 private:
  off_t block_offset(uint32_t b) const {
    return kStateHeader + static_cast<off_t>(subpages_) + static_cast<off_t>(b) * kBlockRecord;
  }
  bool header_fits() {
    unsigned char h[kStateHeader];
    if (pread(fd_, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return false;
    uint32_t sp = 0;
    uint32_t bl = 0;
    std::memcpy(&sp, h + 8, 4);
    std::memcpy(&bl, h + 12, 4);
    return std::memcmp(h, kStateMagic, sizeof kStateMagic) == 0 && sp == subpages_ && bl == blocks_;
  }
  bool open_existing() {
    if (fd_ >= 0) return valid_;
    if (tried_) return false;
    tried_ = true;
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    valid_ = fd_ >= 0 && header_fits();
    return valid_;
  }
  bool open_for_change() {
    if (fd_ >= 0 && writable_ && valid_) return true;
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    tried_ = true;
    writable_ = true;
    valid_ = false;
    if (fd_ < 0) return false;
    if (!header_fits()) {
      unsigned char h[kStateHeader] = {};
      std::memcpy(h, kStateMagic, sizeof kStateMagic);
      std::memcpy(h + 8, &subpages_, 4);
      std::memcpy(h + 12, &blocks_, 4);
      if (ftruncate(fd_, 0) != 0 || pwrite(fd_, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return false;
    }
    valid_ = true;
    return true;
  }

  std::string path_;
  uint32_t subpages_;
  uint32_t blocks_;
  int fd_ = -1;
  bool tried_ = false;
  bool writable_ = false;
  bool valid_ = false;
};

bool all_erased(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0xFF) return false;
  }
  return true;
}

// What a sub-page programmed over other data reads back as: the AND of both,
// with the bits its broken ECC "corrects" wrongly (a fixed pattern per
// sub-page, so that a run is repeatable).
void damage(unsigned char* p, uint64_t subpage) {
  for (uint32_t k = 0; k < kNandSubpageSize; ++k) {
    if ((k * 7 + subpage) % 61 == 0) p[k] ^= 0x04;
  }
}

bool device_size(int fd, uint64_t* size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
    errno = ENOTTY;
    return false;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool block_is_bad(const faults& f, nand_state& s, uint32_t b) { return f.declared_bad(b) || s.block(b).bad != 0; }

// One use of block |b| under a wear rule: false when the rule says it fails
// now. Uses are counted in the state only for blocks that have a rule.
bool use_block(const wear_rule* rule, nand_state& s, uint32_t b, bool erase) {
  if (rule == nullptr) return true;
  block_state st = s.block(b);
  uint32_t& used = erase ? st.erases : st.writes;
  if (used >= rule->uses) return false;
  ++used;
  return s.set_block(b, st);
}

}  // namespace

void nand_track_fd(int fd, const char* host_path) {
  if (fd < 0 || fd >= kMaxTrackedFd) return;
  if (g_mtd_fd[fd].mtd) mtd_paths()[static_cast<size_t>(fd)].clear();
  g_mtd_fd[fd].mtd = false;
  struct stat st;
  if (host_path == nullptr || fstat(fd, &st) != 0) return;
  g_mtd_fd[fd] = {true, st.st_dev, st.st_ino};
  mtd_paths()[static_cast<size_t>(fd)] = host_path;
}

bool nand_is_mtd_fd(int fd) {
  if (fd < 0 || fd >= kMaxTrackedFd || !g_mtd_fd[fd].mtd) return false;
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_dev == g_mtd_fd[fd].dev && st.st_ino == g_mtd_fd[fd].ino;
}

ssize_t nand_write(int fd, const void* buf, size_t len) {
  if (!nand_is_mtd_fd(fd)) return ::write(fd, buf, len);
  if (len == 0) return 0;
  uint64_t size = 0;
  if (!device_size(fd, &size)) return -1;
  const off_t pos = lseek(fd, 0, SEEK_CUR);
  if (pos < 0) return -1;
  if (pos % kNandSubpageSize != 0 || len % kNandSubpageSize != 0) {
    errno = EINVAL;
    return -1;
  }
  if (static_cast<uint64_t>(pos) >= size) {
    errno = ENOSPC;
    return -1;
  }
  uint64_t n = len;
  if (static_cast<uint64_t>(pos) + n > size) n = size - static_cast<uint64_t>(pos);

  const std::string& dev = mtd_paths()[static_cast<size_t>(fd)];
  const faults f = read_faults(dev);
  nand_state state(dev, size);
  const auto* in = static_cast<const unsigned char*>(buf);
  // One program operation per erase block at most: the part of a write that
  // falls in one block reaches the file in one system call, so that a
  // simulated power cut falls between blocks.
  static unsigned char chunk[kNandEraseSize];
  static unsigned char marks[kSubpagesPerBlock];
  uint64_t done = 0;
  while (done < n) {
    const uint64_t at = static_cast<uint64_t>(pos) + done;
    const uint32_t b = static_cast<uint32_t>(at / kNandEraseSize);
    const uint64_t room = kNandEraseSize - at % kNandEraseSize;
    const size_t piece = static_cast<size_t>(n - done < room ? n - done : room);
    if (block_is_bad(f, state, b) || !use_block(faults::rule(f.write_fails, b), state, b, false)) {
      errno = EIO;
      return -1;
    }
    if (pread(fd, chunk, piece, static_cast<off_t>(at)) != static_cast<ssize_t>(piece)) {
      errno = EIO;
      return -1;
    }
    const uint32_t first = static_cast<uint32_t>(at / kNandSubpageSize);
    const uint32_t count = static_cast<uint32_t>((piece + kNandSubpageSize - 1) / kNandSubpageSize);
    state.marks(first, count, marks);
    bool reprogram = false;
    bool erased_marked = false;
    unsigned char verdict[kSubpagesPerBlock];  // 0 keep, 1 program, 2 program over data
    for (uint32_t i = 0; i < count; ++i) {
      const size_t off = static_cast<size_t>(i) * kNandSubpageSize;
      const size_t sz = piece - off < kNandSubpageSize ? piece - off : kNandSubpageSize;
      const unsigned char* want = in + done + off;
      const unsigned char* have = chunk + off;
      // NOLINTNEXTLINE(bugprone-branch-clone): each case names its own reason to keep the sub-page
      if (all_erased(want, sz)) {
        verdict[i] = 0;
      } else if (all_erased(have, sz)) {
        verdict[i] = 1;
        if (marks[i] != 0) erased_marked = true;
      } else if (std::memcmp(want, have, sz) == 0) {
        verdict[i] = 0;
      } else {
        verdict[i] = 2;
        reprogram = true;
      }
    }
    if (reprogram && (g_fail_on_reprogram || f.reprogram_fails)) {
      errno = EIO;
      return -1;
    }
    // The broken ECC is recorded before the data changes, so that a power cut
    // between the two leaves a page that is not trusted.
    for (uint32_t i = 0; i < count; ++i) {
      if (verdict[i] == 2 && !state.set_marks(first + i, 1, 1)) return -1;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const size_t off = static_cast<size_t>(i) * kNandSubpageSize;
      const size_t sz = piece - off < kNandSubpageSize ? piece - off : kNandSubpageSize;
      for (size_t k = 0; k < sz; ++k) chunk[off + k] &= in[done + off + k];
      if (verdict[i] == 2) damage(chunk + off, first + i);
    }
    if (pwrite(fd, chunk, piece, static_cast<off_t>(at)) != static_cast<ssize_t>(piece)) return -1;
    // A sub-page that held erased flash is programmed cleanly, whatever an
    // earlier state said of it.
    if (erased_marked) {
      for (uint32_t i = 0; i < count; ++i) {
        if (verdict[i] == 1 && marks[i] != 0 && !state.set_marks(first + i, 1, 0)) return -1;
      }
    }
    done += piece;
    if (lseek(fd, pos + static_cast<off_t>(done), SEEK_SET) < 0) return -1;
  }
  return static_cast<ssize_t>(n);
}

int nand_info(int fd, uint32_t* size, uint32_t* erasesize, uint32_t* writesize) {
  // Only what stands for an MTD device answers MTD requests, so a unit that
  // hands the wrong descriptor fails here as it would on the device.
  if (!nand_is_mtd_fd(fd)) {
    errno = ENOTTY;
    return -1;
  }
  uint64_t bytes = 0;
  if (!device_size(fd, &bytes)) return -1;
  if (size != nullptr) *size = static_cast<uint32_t>(bytes);
  if (erasesize != nullptr) *erasesize = kNandEraseSize;
  if (writesize != nullptr) *writesize = kNandWriteSize;
  return 0;
}

int nand_erase(int fd, uint32_t start, uint32_t length) {
  uint32_t size = 0;
  if (nand_info(fd, &size, nullptr, nullptr) != 0) return -1;
  const uint64_t end = static_cast<uint64_t>(start) + length;
  if (start >= size || start % kNandEraseSize != 0 || length % kNandEraseSize != 0 || end > size) {
    errno = EINVAL;
    return -1;
  }
  if (g_fail_erase_countdown > 0 && --g_fail_erase_countdown == 0) {
    errno = EIO;
    return -1;
  }
  const std::string& dev = mtd_paths()[static_cast<size_t>(fd)];
  const faults f = read_faults(dev);
  nand_state state(dev, size);
  // One erase block per system call, like one erase operation of the flash.
  static unsigned char ff[kNandEraseSize];
  static unsigned char marks[kSubpagesPerBlock];
  std::memset(ff, 0xFF, sizeof ff);
  for (uint64_t at = start; at < end; at += kNandEraseSize) {
    const uint32_t b = static_cast<uint32_t>(at / kNandEraseSize);
    if (block_is_bad(f, state, b) || !use_block(faults::rule(f.erase_fails, b), state, b, true)) {
      errno = EIO;
      return -1;
    }
    if (pwrite(fd, ff, kNandEraseSize, static_cast<off_t>(at)) != static_cast<ssize_t>(kNandEraseSize)) return -1;
    const uint32_t first = b * kSubpagesPerBlock;
    state.marks(first, kSubpagesPerBlock, marks);
    if (std::memchr(marks, 1, sizeof marks) != nullptr && !state.set_marks(first, kSubpagesPerBlock, 0)) {
      return -1;
    }
  }
  return 0;
}

int nand_block_is_bad(int fd, uint64_t offset) {
  uint32_t size = 0;
  if (nand_info(fd, &size, nullptr, nullptr) != 0) return -1;
  if (offset >= size) {
    errno = EINVAL;
    return -1;
  }
  return nand_block_bad(mtd_paths()[static_cast<size_t>(fd)], static_cast<uint32_t>(offset / kNandEraseSize)) ? 1 : 0;
}

int nand_block_mark_bad(int fd, uint64_t offset) {
  uint32_t size = 0;
  if (nand_info(fd, &size, nullptr, nullptr) != 0) return -1;
  if (offset >= size) {
    errno = EINVAL;
    return -1;
  }
  nand_state state(mtd_paths()[static_cast<size_t>(fd)], size);
  const uint32_t b = static_cast<uint32_t>(offset / kNandEraseSize);
  block_state st = state.block(b);
  st.bad = 1;
  if (!state.set_block(b, st)) {
    errno = EIO;
    return -1;
  }
  return 0;
}

std::string nand_faults_file(const std::string& dev) { return dev + ".faults"; }
std::string nand_state_file(const std::string& dev) { return dev + ".nand"; }

namespace {

bool backing_size(const std::string& dev, uint64_t* size) {
  struct stat st;
  if (::stat(dev.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

}  // namespace

bool nand_block_bad(const std::string& dev, uint32_t block) {
  uint64_t size = 0;
  if (!backing_size(dev, &size)) return false;
  nand_state state(dev, size);
  return block_is_bad(read_faults(dev), state, block);
}

bool nand_range_corrupt(const std::string& dev, uint64_t offset, uint64_t len) {
  uint64_t size = 0;
  if (len == 0 || !backing_size(dev, &size) || offset >= size) return false;
  if (offset + len > size) len = size - offset;
  nand_state state(dev, size);
  const uint64_t first = offset / kNandSubpageSize;
  const uint64_t last = (offset + len - 1) / kNandSubpageSize;
  std::vector<unsigned char> marks(static_cast<size_t>(last - first + 1));
  state.marks(static_cast<uint32_t>(first), static_cast<uint32_t>(marks.size()), marks.data());
  if (std::memchr(marks.data(), 1, marks.size()) == nullptr) return false;
  const int fd = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  unsigned char page[kNandSubpageSize];
  bool corrupt = false;
  for (size_t i = 0; i < marks.size() && !corrupt; ++i) {
    if (marks[i] == 0) continue;
    const off_t at = static_cast<off_t>((first + i) * kNandSubpageSize);
    const ssize_t got = pread(fd, page, sizeof page, at);
    corrupt = got <= 0 || !all_erased(page, static_cast<size_t>(got));
  }
  ::close(fd);
  return corrupt;
}

namespace {

int set_corrupt(const std::string& dev, uint64_t offset, uint64_t len, unsigned char value) {
  uint64_t size = 0;
  if (len == 0) return 0;
  if (!backing_size(dev, &size) || offset >= size) return -1;
  if (offset + len > size) len = size - offset;
  nand_state state(dev, size);
  const uint32_t first = static_cast<uint32_t>(offset / kNandSubpageSize);
  const uint32_t count = static_cast<uint32_t>((offset + len - 1) / kNandSubpageSize - first + 1);
  if (value == 0) {
    // Nothing to forget where nothing was recorded: no state file is made.
    std::vector<unsigned char> marks(count);
    state.marks(first, count, marks.data());
    if (std::memchr(marks.data(), 1, count) == nullptr) return 0;
  }
  return state.set_marks(first, count, value) ? 0 : -1;
}

}  // namespace

int nand_mark_corrupt(const std::string& dev, uint64_t offset, uint64_t len) { return set_corrupt(dev, offset, len, 1); }

int nand_clear_corrupt(const std::string& dev, uint64_t offset, uint64_t len) { return set_corrupt(dev, offset, len, 0); }

void nand_model_fail_erase_at(unsigned n) { g_fail_erase_countdown = n; }

void nand_model_fail_on_reprogram(bool on) { g_fail_on_reprogram = on; }

void nand_model_skip_host_flush(bool on) { g_skip_host_flush = on; }

namespace {

// A flush the host need not make: 0 for an open descriptor, EBADF otherwise.
int skipped_flush(int fd) {
  if (::fcntl(fd, F_GETFD) < 0) return -1;
  return 0;
}

}  // namespace

// The kernel's MTD character device has no fsync: fsync and fdatasync of
// "/dev/mtdN" fail with EINVAL there, and a raw flash write is on the chip when
// write() returns. The host build answers them the same for a descriptor that
// stands for an MTD device, whichever code asks, so that nothing passes here
// that fails on the device. A file of the device's /dev/shm is in RAM (a
// tmpfs there): its fsync has nothing to write back and returns at once, as
// the device's kernel answers it, where the simulated device's directory on
// the host's disk would pay a journal commit each time. Every other
// descriptor gets the real call.
extern "C" int fsync(int fd) {
  if (nand_is_mtd_fd(fd)) {
    errno = EINVAL;
    return -1;
  }
  if (g_skip_host_flush) return skipped_flush(fd);
  if (host_fd_in_ram(fd)) return 0;
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  if (nand_is_mtd_fd(fd)) {
    errno = EINVAL;
    return -1;
  }
  if (g_skip_host_flush) return skipped_flush(fd);
  if (host_fd_in_ram(fd)) return 0;
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}
