// The simulated NAND behind the host build's "/dev/mtdN" files: the rules of
// raw flash that the device's kernel enforces (MTD character devices over
// 2 KiB-page NAND with 512-byte sub-pages and 128 KiB erase blocks), kept here
// so that the agent meets them on the host too and nothing passes here that
// fails on the device. Only the host platform and the tests and tools of the
// host build see this header; the agent reaches the flash through device.h.
//
// A device is its backing file D (the device root's "/dev/mtdN") and two files
// beside it, so that every process that opens the device sees the same flash:
//
//   D.faults  declarations, written by tests and the simulator, read by the
//             model; one per line ('#' starts a comment):
//               bad B              block B is bad from the factory
//               erase-fails B N    N erases of block B succeed, then EIO
//               write-fails B N    N writes into block B succeed, then EIO
//               reprogram-fails    programming a page that holds other data
//                                  fails with EIO and stores nothing, instead
//                                  of leaving a corrupted page
//   D.nand    the flash's own state, written by the model: per 512-byte
//             sub-page whether its ECC is broken (a re-programmed or torn
//             page), per block the bad mark set by MEMSETBADBLOCK and the use
//             counts of the blocks that fail after N uses. Missing = nothing.
//
// The rules (errno as the kernel sets it):
//   - fsync and fdatasync of an MTD descriptor fail with EINVAL (no fsync in
//     mtdchar); a write is on the flash when write() returns.
//   - a write must start and end on a 512-byte boundary (EINVAL); one starting
//     at the end fails with ENOSPC, one crossing it is cut short.
//   - a write can only clear bits. Programming a sub-page that is erased (all
//     0xFF), or with the data it already holds, or with all 0xFF, is fine;
//     programming other data over it leaves the AND of both with a broken
//     ECC: it reads back wrong (some bits flipped) while read() succeeds, and
//     stays so until the block is erased. A write into a bad block fails (EIO).
//   - an erase needs a block-aligned start and length inside the device
//     (EINVAL). It erases block by block and stops with EIO at a bad block or
//     at a block whose erase fails; the blocks before it are erased.
#ifndef LUM_FOTA_NAND_MODEL_H
#define LUM_FOTA_NAND_MODEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

// Simulated NAND geometry.
constexpr uint32_t kNandEraseSize = 0x20000;
constexpr uint32_t kNandWriteSize = 2048;
constexpr uint32_t kNandSubpageSize = 512;

// Descriptor bookkeeping of the seam: |host_path| is the backing file of an MTD
// device the descriptor was opened on, or null for anything else (and on
// close).
void nand_track_fd(int fd, const char* host_path);
bool nand_is_mtd_fd(int fd);
// Whether the descriptor is open on a file or directory of the simulated
// device's /dev/shm, which stands for the device's RAM (device_host.cpp).
bool host_fd_in_ram(int fd);

// The MTD calls of device.h on a tracked descriptor.
ssize_t nand_write(int fd, const void* buf, size_t len);
int nand_info(int fd, uint32_t* size, uint32_t* erasesize, uint32_t* writesize);
int nand_erase(int fd, uint32_t start, uint32_t length);
// MEMGETBADBLOCK (1 bad, 0 good, -1 with errno) and MEMSETBADBLOCK (0 or -1).
int nand_block_is_bad(int fd, uint64_t offset);
int nand_block_mark_bad(int fd, uint64_t offset);

// ---- the same flash seen from outside the agent (simulator, tests) ---------

// |dev| is the host path of a backing file.
std::string nand_faults_file(const std::string& dev);
std::string nand_state_file(const std::string& dev);
// Whether block |block| is bad (declared, or marked by the agent).
bool nand_block_bad(const std::string& dev, uint32_t block);
// Whether any sub-page of [offset, offset + len) has a broken ECC and holds
// other than erased flash: its data cannot be trusted.
bool nand_range_corrupt(const std::string& dev, uint64_t offset, uint64_t len);
// Records a broken ECC for every sub-page of [offset, offset + len), as a
// program cut short by a power failure leaves them. Returns 0 or -1.
int nand_mark_corrupt(const std::string& dev, uint64_t offset, uint64_t len);
// Forgets them again, for a range written afresh from outside (the simulator
// rewriting a partition). Returns 0 or -1.
int nand_clear_corrupt(const std::string& dev, uint64_t offset, uint64_t len);

// ---- test hooks ------------------------------------------------------------

// The n-th erase request from now on that passes the checks (n counts from 1)
// fails with errno EIO and erases nothing, like a worn block refusing to
// erase; the requests before and after it behave normally. The hook fires
// once; 0 disarms it. It lives in the process, so it reaches unit tests that
// call the flash unit directly, not a separately started agent (for those,
// declare "erase-fails" in the device's faults file).
void nand_model_fail_erase_at(unsigned n);

// While on, programming a sub-page that holds other data fails with EIO and
// stores nothing, in every device of this process (as "reprogram-fails" does
// for one device in any process).
void nand_model_fail_on_reprogram(bool on);

#endif
