// The simulated NAND behind the host build's "/dev/mtdN" files: the rules of
// raw flash that the device's kernel enforces, kept here so that the agent meets
// them on the host too. Only the host platform and the tests and tools of the
// host build see this header; the agent reaches the flash through device.h.
#ifndef LUM_FOTA_NAND_MODEL_H
#define LUM_FOTA_NAND_MODEL_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Simulated NAND geometry.
constexpr uint32_t kNandEraseSize = 0x20000;

// Descriptor bookkeeping of the seam: |host_path| is the backing file of an MTD
// device the descriptor was opened on, or null for anything else (and on
// close).
void nand_track_fd(int fd, const char* host_path);
bool nand_is_mtd_fd(int fd);

// The MTD calls of device.h on a tracked descriptor.
ssize_t nand_write(int fd, const void* buf, size_t len);
int nand_info(int fd, uint32_t* size, uint32_t* erasesize);
int nand_erase(int fd, uint32_t start, uint32_t length);

// ---- test hooks ------------------------------------------------------------

// The n-th erase request from now on that passes the checks (n counts from 1)
// fails with errno EIO and erases nothing, like a worn block refusing to
// erase; the requests before and after it behave normally. The hook fires
// once; 0 disarms it. It lives in the process, so it reaches unit tests that
// call the flash unit directly, not a separately started agent.
void nand_model_fail_erase_at(unsigned n);

#endif
