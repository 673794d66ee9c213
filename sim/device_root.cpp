/*
 * Builds and maintains a simulated device as an ordinary directory, with its flash partitions as
 * files under dev and its settings and firmware digests under sim. init_device lays such a
 * directory out once from a firmware directory, open_device makes it current for the process, and
 * place_package then adds an update to it. Partition reads and writes go round bad blocks, and
 * take a shorter in-place route when no fault or flash state file lies beside the partition.
 * Digests tie it together: digest_firmware records what each part of a firmware should look like
 * in flash, in the form partition_digest computes from a partition. Functions that can fail return
 * false, and those given an error string put the reason there.
 */
#include "device_root.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>

#include "device.h"
#include "file_util.h"
#include "nand_model.h"
#include "firmware_dir.h"
#include "kiv_fota_dua.h"
#include "rootfs_archive.h"
#include "rootfs_mirror.h"
#include "signature.h"

// The number is the N in /dev/mtdN, both in mtd_device_path and in the table init_device writes.
// init_device also picks the content by the first five letters of the name, so an entry starting
// with "uboot" gets the boot loader image and the others get the root file system image.
const sim_partition sim_partitions[4] = {{"uboot", 0}, {"uboot-mirr", 1}, {"rootfs", 2}, {"rootfs-mirror", 3}};

namespace {

// The path is worked out from the script's own location: installed as sim/bin/reboot, it appends
// to sim/reboot_calls. Each call adds one line with its arguments, so the file counts the calls
// too.
const char* kRebootStub =
    "#!/bin/sh\n"
    "# Simulated device: records the reboot request and does nothing else.\n"
    "printf 'reboot %s\\n' \"$*\" >> \"$(dirname \"$0\")/../reboot_calls\"\n";

const char* kMountStub =
    "#!/bin/sh\n"
    "# Simulated device: records the mount request and does nothing else.\n"
    "printf 'mount %s\\n' \"$*\" >> \"$(dirname \"$0\")/../mount_calls\"\n";

std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// Accepts absolute paths made of a small character set, so a space or a quote is refused. "/"
// passes here, which is why init_device rejects it separately.
bool root_path_acceptable(const std::string& p) {
  if (p.empty() || p[0] != '/') return false;
  for (char c : p) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08x", v);
  return b;
}

// Writes the text form that read_digest parses, such as "item uboot 4096 0000beef" with the size
// in decimal and the CRC in hex. Items not present are left out, so after reading back a missing
// key means the same as an absent item.
bool write_digest(const std::string& path, const firmware_digest& d, std::string* error) {
  std::ostringstream out;
  out << "version=" << d.version << "\n";
  out << "source=" << d.source << "\n";
  for (const auto& [key, item] : d.items) {
    if (item.present) out << "item " << key << " " << item.size << " " << hex32(item.crc) << "\n";
  }
  return write_file(path, out.str(), 0644, error);
}

// Returns false only when the file cannot be read; lines of an unknown kind are skipped. Items are
// added to what the digest already holds, so callers pass a fresh one.
bool read_digest(const std::string& path, firmware_digest* d) {
  std::string text;
  if (!read_file(path, &text)) return false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 8, "version=") == 0) {
      d->version = line.substr(8);
    } else if (line.compare(0, 7, "source=") == 0) {
      d->source = line.substr(7);
    } else if (line.compare(0, 5, "item ") == 0) {
      std::istringstream f(line.substr(5));
      std::string key;
      std::string crc;
      item_digest item;
      f >> key >> item.size >> crc;
      // The CRC is read as text first because it is hex without a prefix, which a plain stream
      // extraction would take for decimal.
      item.crc = static_cast<uint32_t>(std::strtoul(crc.c_str(), nullptr, 16));
      item.present = !key.empty();
      if (item.present) d->items[key] = item;
    }
  }
  return true;
}

// A directory that cannot be opened gives an empty list. stat follows links, so a link to a
// regular file is listed while subdirectories are not. The names come in directory order,
// unsorted.
std::vector<std::string> image_files_of(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* de = ::readdir(d)) {
    const std::string n = de->d_name;
    struct stat st;
    if (n != "." && n != ".." && ::stat((dir + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      names.push_back(n);
    }
  }
  ::closedir(d);
  return names;
}

bool copy_host_file(const std::string& from, const std::string& to, unsigned mode, std::string* error) {
  std::string bytes;
  if (!read_file(from, &bytes)) {
    *error = sys_error(from);
    return false;
  }
  return write_file(to, bytes, mode, error);
}

}  // namespace

// The CRC starts from 0 over all bytes at once. partition_digest must begin the same way, or its
// results could not be compared with these.
item_digest digest_of(const std::string& bytes) {
  item_digest d;
  d.present = true;
  d.size = bytes.size();
  d.crc = libdeflate_crc32(0, bytes.data(), bytes.size());
  return d;
}

// The path is as the device sees it, without the device root: "rootfs" gives "/dev/mtd2". An
// unknown name gives an empty string.
std::string mtd_device_path(const char* partition_name) {
  for (const sim_partition& p : sim_partitions) {
    if (std::strcmp(p.name, partition_name) == 0) return "/dev/mtd" + std::to_string(p.number);
  }
  return std::string();
}

// When the file cannot be opened the output string keeps its old content; when a read fails midway
// it is emptied, so a partial file is never handed back. Without follow_links a link as the last
// path component is refused, but links in the directories above it are still followed.
bool read_file(const std::string& path, std::string* out, bool follow_links) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return false;
  // Straight into the string at the size the file has (partitions are tens of
  // MiB and read at every boot), then on in pieces should it have grown.
  struct stat st;
  // A size of 0 is only a hint: the loop below still reads until the end, so a file that reports
  // no size is read in full.
  const size_t want = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  out->clear();
  out->reserve(want + 65536);  // room to find the end without moving the bytes
  if (want >= (4u << 20)) {
    // Fresh memory of that size costs a fault per page at first touch;
    // huge pages make it one per 2 MiB.
    const uintptr_t huge = 2u << 20;
    // The start is rounded up and the end down to 2 MiB boundaries, so that the advice covers only
    // whole huge pages inside the string's own memory. For example, data at 0x300010 gives a start
    // of 0x400000. If no whole huge page fits, the call is skipped.
    const uintptr_t from = (reinterpret_cast<uintptr_t>(out->data()) + huge - 1) & ~(huge - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(out->data()) + out->capacity()) & ~(huge - 1);
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
  // This must follow the advice above: resizing fills the string with zeros, and that is the first
  // touch of the pages.
  out->resize(want);
  size_t have = 0;
  for (;;) {
    // A full buffer has to grow before the next read, because a read of length zero returns 0 and
    // would pass for the end of the file. The first growth fits in the space reserved above.
    if (have == out->size()) out->resize(have + 65536);
    const ssize_t n = ::read(fd, &(*out)[have], out->size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      out->clear();
      return false;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  // Drops the spare space at the end, and also the zeros left over if the file shrank after its
  // size was taken.
  out->resize(have);
  ::close(fd);
  return true;
}

namespace {

// The bad blocks among the first |blocks| of a raw partition.
std::vector<uint64_t> bad_blocks(const std::string& path, uint64_t blocks) {
  // The numbers come out in ascending order. Callers depend on that: they walk the blocks with a
  // single index into this list.
  std::vector<uint64_t> bad;
  for (uint64_t b = 0; b < blocks; ++b) {
    if (nand_block_bad(path, static_cast<uint32_t>(b))) bad.push_back(b);
  }
  return bad;
}

}  // namespace

// Returns the content as a reader that skips bad blocks sees it. With four blocks and block 1 bad,
// the result is blocks 0, 2 and 3 followed by one block of 0xFF, so its size always equals that of
// the partition file. The unreliable flag is taken over the whole raw range, bad blocks included.
bool read_partition(const std::string& path, std::string* out, bool* unreliable) {
  std::string raw;
  if (!read_file(path, &raw)) return false;
  if (unreliable != nullptr) *unreliable = nand_range_corrupt(path, 0, raw.size());
  // Rounds down, so a partial block at the end is not counted. It is returned as it stands when no
  // block is bad, and replaced by 0xFF otherwise.
  const uint64_t blocks = raw.size() / kNandEraseSize;
  const std::vector<uint64_t> bad = bad_blocks(path, blocks);
  if (bad.empty()) {
    *out = std::move(raw);
    return true;
  }
  std::string good;
  good.reserve(raw.size());
  size_t next_bad = 0;
  for (uint64_t b = 0; b < blocks; ++b) {
    if (next_bad < bad.size() && bad[next_bad] == b) {
      ++next_bad;
      continue;
    }
    good.append(raw, static_cast<size_t>(b * kNandEraseSize), kNandEraseSize);
  }
  good.resize(raw.size(), '\xFF');
  *out = std::move(good);
  return true;
}

namespace {

// A partition with neither fault declarations nor flash state beside it has
// no bad block and no broken ECC: what a reader sees is the file's bytes.
bool plain_partition(const std::string& path) {
  return !file_exists(nand_faults_file(path)) && !file_exists(nand_state_file(path));
}

// Reads |path| piece by piece, 1 MiB at a time, into |piece| (for each
// piece); false when it cannot be read or |piece| says stop.
template <class F>
bool for_each_piece(const std::string& path, F piece) {
  // The bytes passed to the callback are good only until it returns, because the next read goes
  // into the same buffer. An empty file succeeds without a single call.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One buffer a thread for good: a fresh MiB each time costs its page
  // faults and its zeroing, and a boot and a sweep's check read a dozen
  // partitions.
  thread_local std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !piece(buf.data(), static_cast<size_t>(n))) {
      ::close(fd);
      // Only a read of 0, the end of the file, counts as success. A read error leaves n negative
      // and a callback that stopped leaves it positive, so both give false.
      return n == 0;
    }
  }
}

}  // namespace

bool file_holds(const std::string& path, const std::string& bytes) {
  struct stat st;
  // A file that is not there counts as holding the empty string, and nothing else.
  if (::stat(path.c_str(), &st) != 0) return bytes.empty();
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != bytes.size()) return false;
  size_t at = 0;
  const bool read = for_each_piece(path, [&](const char* p, size_t n) {
    // The file may have grown since its size was checked; the bound keeps the comparison inside
    // the expected bytes. A file that shrank instead is caught by the length check at the end.
    if (at + n > bytes.size() || std::memcmp(bytes.data() + at, p, n) != 0) return false;
    at += n;
    return true;
  });
  return read && at == bytes.size();
}

// The comparison covers the full length of the partition, so the bytes must include the 0xFF fill
// after the payload. An unreadable partition compares as empty.
bool partition_holds(const std::string& path, const std::string& bytes) {
  if (!plain_partition(path)) {
    std::string now;
    (void)read_partition(path, &now);
    return now == bytes;
  }
  return file_holds(path, bytes);
}

// A partition that cannot be read, or whose content is unreliable, yields a default digest instead
// of one computed over doubtful bytes.
item_digest partition_digest(const std::string& path) {
  if (!plain_partition(path)) {
    std::string bytes;
    bool unreliable = false;
    if (!read_partition(path, &bytes, &unreliable) || unreliable) return item_digest();
    return digest_of(bytes);
  }
  item_digest d;
  uint32_t crc = 0;
  uint64_t size = 0;
  if (!for_each_piece(path, [&](const char* p, size_t n) {
        // Feeding the previous value back in continues the checksum, so the result over many
        // pieces equals that of digest_of over the whole content.
        crc = libdeflate_crc32(crc, p, n);
        size += n;
        return true;
      })) {
    return item_digest();
  }
  d.present = true;
  d.size = size;
  d.crc = crc;
  return d;
}

namespace {

// A plain partition of |partition_size| bytes in whole erase blocks: what a
// reader sees is the file's bytes, so a write is the file's new content.
bool plain_whole_partition(const std::string& path, uint64_t partition_size) {
  struct stat st;
  // The in-place writer takes an offset in the content for the same offset in the file. That holds
  // only without bad blocks, and its loop of whole blocks needs a size that is a multiple of the
  // erase block.
  return plain_partition(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<uint64_t>(st.st_size) == partition_size && partition_size % kNandEraseSize == 0;
}

// On a plain whole partition (plain_whole_partition): |bytes| then erased
// flash up to |partition_size|, written in place block by block and only
// where a block differs. A partition is tens of MiB, mostly erased flash, and
// the power-off and the normal system rewrite one at almost every boot with
// a few blocks changed; the other blocks already hold what a whole rewrite
// would put there. The simulator's own writes are never cut (a power cut
// strikes only in a call of the agent's), so writing in place leaves the
// same partition as a new file would. |changed|, when given, tells whether a
// block was written. |holds|, when given, is the partition's content now.
bool write_changed_blocks(const std::string& path, const std::string& bytes, uint64_t partition_size,
                          const std::string* holds, bool* changed, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *error = sys_error(path);
    return false;
  }
  std::vector<char> now(kNandEraseSize);
  std::vector<char> want(kNandEraseSize);
  bool ok = true;
  bool wrote = false;
  for (uint64_t at = 0; ok && at < partition_size; at += kNandEraseSize) {
    // Gives how much of this block the bytes still fill. With bytes of two and a half blocks,
    // blocks 0 and 1 are copied whole, block 2 is half bytes and half 0xFF, and every later block
    // is all 0xFF.
    const size_t from_bytes = at < bytes.size() ? std::min<size_t>(kNandEraseSize, bytes.size() - at) : 0;
    if (from_bytes != 0) std::memcpy(want.data(), bytes.data() + at, from_bytes);
    std::memset(want.data() + from_bytes, 0xFF, kNandEraseSize - from_bytes);
    if (holds != nullptr) {
      if (std::memcmp(holds->data() + at, want.data(), kNandEraseSize) == 0) continue;
    } else {
      // A short or failed read counts as a difference, so the block is written instead of being
      // taken as unchanged.
      if (read_at(fd, now.data(), kNandEraseSize, static_cast<int64_t>(at)) == static_cast<ssize_t>(kNandEraseSize) &&
          std::memcmp(now.data(), want.data(), kNandEraseSize) == 0) {
        continue;
      }
    }
    ok = write_at(fd, want.data(), kNandEraseSize, static_cast<int64_t>(at));
    wrote = true;
  }
  // As a partition written anew: the mode the simulator gives its files.
  ok = ok && ::fchmod(fd, 0644) == 0;
  // A write error may surface only at close, so a failed close makes the whole write a failure.
  // The changed flag is set only after this point.
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    *error = sys_error(path);
    return false;
  }
  if (changed != nullptr) *changed = wrote;
  if (partition_size != 0) (void)nand_clear_corrupt(path, 0, partition_size);
  return true;
}

}  // namespace

bool write_archive_partition(const std::string& path, const std::string& archive, uint32_t partition_size,
                             std::string* error, const std::string* holds) {
  // This route has to build the full image in memory, because write_partition needs all the bytes
  // to place them round bad blocks or into a file of another size.
  if (archive.size() > partition_size || !plain_whole_partition(path, partition_size)) {
    return write_partition(path, rootfs_partition_image(archive, partition_size), error);
  }
  // Every block good and whole: the archive, then erased flash, compared and
  // written as they come rather than built whole first.
  if (holds != nullptr && holds->size() != partition_size) holds = nullptr;
  return write_changed_blocks(path, archive, partition_size, holds, nullptr, error);
}

// The bytes are logical content, as read_partition returns it. With four blocks and block 1 bad,
// two blocks of bytes land in blocks 0 and 2, and block 3 is erased. Bytes for which no good block
// is left are dropped; when content from read_partition is written back, that tail is just its
// 0xFF fill.
bool write_partition(const std::string& path, const std::string& bytes, std::string* error, bool* changed) {
  if (plain_whole_partition(path, bytes.size())) {
    // Every block good and whole: the bytes are the new content as they are.
    return write_changed_blocks(path, bytes, bytes.size(), nullptr, changed, error);
  }
  if (changed != nullptr) {
    // Asked whether it changes: nothing is written where the partition
    // already holds the bytes.
    *changed = !partition_holds(path, bytes);
    if (!*changed) return true;
  }
  std::string laid;
  // A partition file that cannot be read starts out as erased flash of the size of the bytes.
  if (!read_file(path, &laid)) laid.assign(bytes.size(), '\xFF');
  const uint64_t blocks = laid.size() / kNandEraseSize;
  const std::vector<uint64_t> bad = bad_blocks(path, blocks);
  // Good blocks in order take the bytes, then erased flash; bad blocks and a
  // partial block at the end keep what they hold.
  size_t at = 0;
  size_t next_bad = 0;
  for (uint64_t b = 0; b < blocks; ++b) {
    if (next_bad < bad.size() && bad[next_bad] == b) {
      ++next_bad;
      continue;
    }
    // Becomes 0 once the bytes are used up, and the fill below then erases the whole block.
    const size_t n = at < bytes.size() ? std::min<size_t>(kNandEraseSize, bytes.size() - at) : 0;
    char* block = &laid[static_cast<size_t>(b * kNandEraseSize)];
    if (n != 0) std::memcpy(block, bytes.data() + at, n);
    std::memset(block + n, 0xFF, kNandEraseSize - n);
    at += n;
  }
  // Blocks written afresh hold pages with a sound ECC again.
  if (!write_file(path, laid, 0644, error)) return false;
  // The marks are cleared only after the new content is in place. Without bad blocks one range
  // does it; otherwise the loop below goes block by block, so that bad blocks, which were not
  // rewritten, keep their state.
  if (bad.empty()) {
    if (blocks != 0) (void)nand_clear_corrupt(path, 0, blocks * kNandEraseSize);
    return true;
  }
  next_bad = 0;
  for (uint64_t b = 0; b < blocks; ++b) {
    if (next_bad < bad.size() && bad[next_bad] == b) {
      ++next_bad;
      continue;
    }
    (void)nand_clear_corrupt(path, b * kNandEraseSize, kNandEraseSize);
  }
  return true;
}

// A missing or unreadable file looks the same as an empty one here. Callers that must tell them
// apart use read_file.
std::string read_file_or_empty(const std::string& path) {
  std::string s;
  (void)read_file(path, &s);
  return s;
}

// The content goes to a temporary file beside the target and is renamed over it, so a reader finds
// the old file or the complete new one. A link at the path is replaced, not followed, and a
// failure before the rename leaves the old file untouched.
bool write_file(const std::string& path, const std::string& bytes, unsigned mode, std::string* error) {
  const std::string tmp = path + ".sim-tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    *error = sys_error(tmp);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The mode is set again because the one given at open is reduced by the process's umask. A write
  // loop that stopped early shows up here as a length that does not match.
  const bool ok = done == bytes.size() && ::fchmod(fd, mode) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    *error = sys_error(path);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Uses lstat, so a link counts as existing even when its target does not, and so does a directory.
bool file_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool make_dirs(const std::string& path, unsigned mode, std::string* error) {
  // Starts at 1 to step over a leading slash. For "/a/b" it makes "/a" at the second slash and
  // "/a/b" at the end of the string; directories already there are accepted.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') {
      const std::string cur = path.substr(0, at);
      if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
        *error = sys_error(cur);
        return false;
      }
    }
  }
  return true;
}

// Sends both standard streams to /dev/null and returns what quiet_end needs to restore them, so
// each call must be matched by one. The flush comes first, or text printed earlier but still
// buffered would be lost. Saved descriptors 5 and 6 are returned as 5 * 65536 + 6 = 327686.
int quiet_begin() {
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = ::dup(1);
  const int saved_err = ::dup(2);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::close(null_fd);
  }
  // Both saved descriptors in one int: they are small numbers.
  return saved_out * 65536 + saved_err;
}

void quiet_end(int saved) {
  // Flushing before the descriptors are restored sends what was printed in the quiet stretch to
  // /dev/null; later it would appear on the real output.
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = saved / 65536;
  const int saved_err = saved % 65536;
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
}

// Fills up with 0xFF, as erased flash reads. An empty boot loader gives a fully erased partition,
// so with a partition size above 0 an empty result means only that the boot loader is too large.
std::string uboot_partition_image(const std::string& uboot, uint32_t partition_size) {
  if (uboot.size() > partition_size) return std::string();
  std::string image = uboot;
  image.resize(partition_size, '\xFF');
  return image;
}

std::string default_agent_path() {
  char self[PATH_MAX];
  // readlink does not terminate the string, so one byte is kept free for the zero added below.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string dir(self);
    // Replaces the program's own name: "/opt/x/lum_fota_sim" leads to "/opt/x/lum_fota_reco".
    // Unless that file can be executed, the path set at build time is used.
    dir.erase(dir.rfind('/'));
    const std::string sibling = dir + "/lum_fota_reco";
    if (::access(sibling.c_str(), X_OK) == 0) return sibling;
  }
  return LUM_FOTA_SIM_DEFAULT_AGENT;
}

bool digest_firmware(const std::string& fw_dir, uint32_t uboot_size, uint32_t rootfs_size,
                     const std::string& agent_fallback, firmware_digest* out, std::string* error) {
  firmware_dir fw;
  if (!read_firmware_dir(fw_dir, &fw, error)) return false;
  // The sizes must match because the digests below cover images filled up to the partition size;
  // the same firmware in a larger partition would have another CRC.
  if (fw.uboot_partition_size != uboot_size || fw.rootfs_partition_size != rootfs_size) {
    *error = fw_dir + ": its partition sizes differ from the device's (uboot " + std::to_string(uboot_size) +
             ", rootfs " + std::to_string(rootfs_size) + ")";
    return false;
  }
  // Collected in a local and copied out at the very end, so the caller's digest is unchanged when
  // a step fails.
  firmware_digest d;
  d.version = fw.version;
  char real[PATH_MAX];
  d.source = ::realpath(fw_dir.c_str(), real) != nullptr ? real : fw_dir;
  for (const std::string& name : image_files_of(fw.imagefs_dir())) {
    std::string bytes;
    if (!read_file(fw.imagefs_dir() + "/" + name, &bytes)) {
      *error = sys_error(fw.imagefs_dir() + "/" + name);
      return false;
    }
    // The prefix keeps a file in the image directory that happens to be called "uboot" apart from
    // the item for the uboot partition.
    d.items["image:" + name] = digest_of(bytes);
  }
  // The boot loader image is optional; without one the digest simply has no "uboot" item.
  if (file_exists(fw.uboot_image())) {
    std::string uboot;
    if (!read_file(fw.uboot_image(), &uboot)) {
      *error = sys_error(fw.uboot_image());
      return false;
    }
    const std::string image = uboot_partition_image(uboot, uboot_size);
    if (image.empty()) {
      *error = fw.uboot_image() + ": larger than the uboot partition of " + std::to_string(uboot_size) + " bytes";
      return false;
    }
    d.items["uboot"] = digest_of(image);
  }
  std::string archive;
  if (!pack_tree(fw.rootfs_dir(), false, &archive, error)) return false;
  const std::string rootfs = rootfs_partition_image(archive, rootfs_size);
  if (rootfs.empty()) {
    *error = fw.rootfs_dir() + ": its archive of " + std::to_string(archive.size()) +
             " bytes does not fit the rootfs partition of " + std::to_string(rootfs_size) + " bytes";
    return false;
  }
  // Two digests of the same tree: "tree" covers the archive alone, while "rootfs" covers the
  // archive filled up to the partition size and so can be compared with partition_digest.
  d.items["tree"] = digest_of(archive);
  d.items["rootfs"] = digest_of(rootfs);
  std::string agent;
  const std::string agent_path = file_exists(fw.agent()) ? fw.agent() : agent_fallback;
  if (!read_file(agent_path, &agent)) {
    *error = sys_error(agent_path);
    return false;
  }
  d.items["agent"] = digest_of(agent);
  *out = d;
  return true;
}

// The firmware is checked and digested before the device files are written, so a firmware that
// does not fit is refused while the directory is still empty. The directory itself may already
// have been created by then.
bool init_device(const std::string& dir, const std::string& fw_dir, const std::string& agent_override,
                 std::string* error) {
  firmware_dir fw;
  if (!read_firmware_dir(fw_dir, &fw, error)) return false;
  std::vector<std::string> lint;
  if (!lint_firmware_dir(fw, &lint)) {
    *error = lint.front();
    for (size_t i = 1; i < lint.size(); ++i) *error += "; " + lint[i];
    return false;
  }
  if (!make_dirs(dir, 0755, error)) return false;
  char real[PATH_MAX];
  if (::realpath(dir.c_str(), real) == nullptr) {
    *error = sys_error(dir);
    return false;
  }
  const std::string root = real;
  if (!root_path_acceptable(root) || root == "/") {
    *error = root + ": a device root must be an absolute path of the characters A-Z a-z 0-9 / . _ -";
    return false;
  }
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) {
    *error = sys_error(root);
    return false;
  }
  bool empty = true;
  while (const dirent* de = ::readdir(d)) {
    if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0) empty = false;
  }
  ::closedir(d);
  if (!empty) {
    *error = root + ": not empty; a device root is made in a new or empty directory";
    return false;
  }

  // The firmware's own agent comes first, then the one named by the caller, then the default. The
  // same path is used for the digest and for the copy installed below, so the two agree.
  const std::string agent = file_exists(fw.agent()) ? fw.agent()
                            : agent_override.empty()  ? default_agent_path()
                                                      : agent_override;
  firmware_digest digest;
  if (!digest_firmware(fw_dir, fw.uboot_partition_size, fw.rootfs_partition_size, agent, &digest, error)) {
    return false;
  }

  for (const char* sub : {"/sim/bin", "/sim/firmware", "/cache", "/mnt/imagefs", "/etc_ro", "/dev/shm",
                          "/recovery/bin", "/proc", "/sys/devices/platform/spi-nand-dt/mtd/mtd6"}) {
    if (!make_dirs(root + sub, 0755, error)) return false;
  }
  if (!write_file(root + "/sim/bin/reboot", kRebootStub, 0755, error)) return false;
  if (!write_file(root + "/sim/bin/mount", kMountStub, 0755, error)) return false;
  // open_device reads these sizes back, and refuses a directory without this file.
  if (!write_file(root + "/sim/device.conf",
                  "uboot_partition_size=" + std::to_string(fw.uboot_partition_size) +
                      "\nrootfs_partition_size=" + std::to_string(fw.rootfs_partition_size) + "\n",
                  0644, error)) {
    return false;
  }
  if (!write_digest(root + "/sim/firmware/old", digest, error)) return false;

  for (const std::string& name : image_files_of(fw.imagefs_dir())) {
    if (!copy_host_file(fw.imagefs_dir() + "/" + name, root + "/mnt/imagefs/" + name, 0644, error)) return false;
  }
  std::string uboot;
  if (file_exists(fw.uboot_image()) && !read_file(fw.uboot_image(), &uboot)) {
    *error = sys_error(fw.uboot_image());
    return false;
  }
  // The size needs no check here, since digest_firmware has already refused a boot loader that is
  // too large. Without a boot loader image both uboot partitions come out erased.
  const std::string uboot_image = uboot_partition_image(uboot, fw.uboot_partition_size);
  std::string archive;
  if (!pack_tree(fw.rootfs_dir(), false, &archive, error)) return false;
  const std::string rootfs_image = rootfs_partition_image(archive, fw.rootfs_partition_size);
  if (rootfs_image.empty()) {
    *error = fw.rootfs_dir() + ": its archive of " + std::to_string(archive.size()) +
             " bytes does not fit the rootfs partition of " + std::to_string(fw.rootfs_partition_size) + " bytes";
    return false;
  }

  std::string table = "dev:    size   erasesize  name\n";
  for (const sim_partition& p : sim_partitions) {
    const bool is_uboot = std::strncmp(p.name, "uboot", 5) == 0;
    const std::string& image = is_uboot ? uboot_image : rootfs_image;
    char line[128];
    // Sizes are in hex: an image of 0x80000 bytes in partition 0 gives the line mtd0: 00080000
    // 00020000 "uboot".
    std::snprintf(line, sizeof line, "mtd%d: %08x %08x \"%s\"\n", p.number, static_cast<unsigned>(image.size()),
                  0x20000u, p.name);
    table += line;
    // The device ships with each mirror holding a copy of its partition.
    if (!write_file(root + "/dev/mtd" + std::to_string(p.number), image, 0644, error)) return false;
  }
  if (!write_file(root + "/proc/mtd", table, 0444, error)) return false;
  if (!write_file(root + "/sys/devices/platform/spi-nand-dt/mtd/mtd6/size", std::to_string(kSimMtd6Size) + "\n",
                  0444, error)) {
    return false;
  }
  if (!write_file(root + "/etc_ro/lum_version", "lum_version=" + fw.version + "\n", 0644, error)) return false;
  if (!copy_host_file(agent, root + "/recovery/bin/lum_fota_reco", 0755, error)) return false;
  // Unpacks the partition image itself, not the firmware directory, so the tree matches what the
  // partition holds.
  if (!unpack_tree(rootfs_image, root, error)) return false;

  // A device leaves the factory with the hand-over flag cleared.
  sim_device dev;
  // The device has to be opened before the flag is written: the agent functions take no device
  // argument and work on the root set by device_set_root. Opening also needs the configuration
  // file written above.
  if (!open_device(root, &dev, error)) return false;
  if (quietly([] { return kiv_set_fota_update_flag(1); }) != 0) {
    *error = root + "/mnt/imagefs/fotaflag: cannot be written";
    return false;
  }
  return true;
}

// Besides filling in the device, this changes state for the whole process: the agent functions
// called afterwards work on this root. The caller's device is assigned only once everything has
// succeeded.
bool open_device(const std::string& dir, sim_device* dev, std::string* error) {
  char real[PATH_MAX];
  if (::realpath(dir.c_str(), real) == nullptr) {
    *error = sys_error(dir);
    return false;
  }
  sim_device d;
  d.root = real;
  std::string conf;
  if (!read_file(d.root + "/sim/device.conf", &conf)) {
    *error = d.root + ": not a simulated device (no sim/device.conf; make one with lum_fota_sim init)";
    return false;
  }
  std::istringstream in(conf);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const uint32_t v = static_cast<uint32_t>(std::strtoul(line.substr(eq + 1).c_str(), nullptr, 10));
    // Compares the entire text before the equals sign, so a key that only begins like this one
    // does not match.
    if (line.compare(0, eq, "uboot_partition_size") == 0) d.uboot_size = v;
    if (line.compare(0, eq, "rootfs_partition_size") == 0) d.rootfs_size = v;
  }
  // Either digest may be missing; has_old and has_new record that, and opening does not fail
  // because of it.
  d.has_old = read_digest(d.root + "/sim/firmware/old", &d.old_fw);
  d.has_new = read_digest(d.root + "/sim/firmware/new", &d.new_fw);
  // Also catches a missing key or a value that is not a number, since both leave the size at 0.
  if (d.uboot_size == 0 || d.rootfs_size == 0) {
    *error = d.root + "/sim/device.conf: no partition sizes";
    return false;
  }
  if (device_set_root(d.root.c_str()) != 0) {
    *error = d.root + ": not usable as a device root";
    return false;
  }
  *dev = d;
  return true;
}

// The device must be the one opened last, because the status functions below act on the current
// root while the files are written through dev. With no new firmware directory given, a "new"
// digest recorded earlier stays as it is.
bool place_package(sim_device* dev, const std::string& package, const std::string& new_fw_dir, std::string* error) {
  if (!new_fw_dir.empty()) {
    // A firmware without an agent of its own keeps the one installed.
    firmware_digest digest;
    if (!digest_firmware(new_fw_dir, dev->uboot_size, dev->rootfs_size, dev->host("/recovery/bin/lum_fota_reco"),
                         &digest, error)) {
      return false;
    }
    if (!write_digest(dev->root + "/sim/firmware/new", digest, error)) return false;
    dev->new_fw = digest;
    dev->has_new = true;
  }
  if (!make_dirs(dev->root + "/cache/lum_fota", 0700, error)) return false;
  if (!copy_host_file(package, dev->host(KIV_DUA_DELTA_PACKAGE), 0644, error)) return false;
  // A result left by an earlier update would make the normal system take the
  // new package for one already handled: the download clears it, as the
  // agent's clear_update_flag would ("no update pending").
  const int status = quietly([] { return kiv_dua_get_update_status(); });
  // The file is checked as well as the value, so a device that has no status file is not given
  // one.
  if (file_exists(dev->host(KIV_DUA_UPDATE_STATUS_FILE)) && status != UPDATE_STATUS_IDLE) {
    if (quietly([] { return kiv_dua_set_update_status(UPDATE_STATUS_IDLE); }) != 0) {
      *error = dev->host(KIV_DUA_UPDATE_STATUS_FILE) + ": cannot be written";
      return false;
    }
  }
  return true;
}

// Each key is parsed before it is copied, and its text is then stored unchanged. Keys ahead of a
// bad one in the list have already been installed when the function fails. With no keys the store
// directory is not created either.
bool install_trusted_keys(const std::string& dir, const std::vector<std::string>& keys, std::string* error) {
  if (keys.empty()) return true;
  const std::string store = dir + LUM_TRUST_STORE_DIR;
  if (!make_dirs(store, 0755, error)) return false;
  for (const std::string& key : keys) {
    std::string text;
    uint8_t bytes[LUM_ED25519_PUBLIC_LEN];
    if (!read_file(key, &text) || !lum_key_parse(LUM_PUBLIC_KEY_PREFIX, text.data(), text.size(), bytes)) {
      *error = key + ": not a lum_fota public key (lum_fota_pack keygen writes KEY.pub)";
      return false;
    }
    // For a key given without a slash, rfind returns npos and adding 1 wraps to 0, so the whole
    // string is the name. Two keys with the same file name end up in one file, holding the later
    // one.
    const std::string name = key.substr(key.rfind('/') + 1);
    if (!write_file(store + "/" + name, text, 0644, error)) return false;
  }
  return true;
}
