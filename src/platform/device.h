// The one seam between the agent and the machine it runs on.
//
// Every other unit speaks the device's own absolute paths ("/cache/lum_fota/...",
// "/dev/mtd3", "/proc/mtd") and reaches the file system, MTD devices, the shell,
// the utilities and the kernel only through the calls below.
//
// Device build (LUM_FOTA_DEVICE): paths are used as written, MTD requests are
// real ioctls, the kernel call is syscall 385, commands see the system's PATH.
//
// Host build: the agent runs against a simulated device root named by
// LUM_FOTA_ROOT. A device path P is used as $LUM_FOTA_ROOT followed by P (with
// ".." and symbolic links resolved so that it never leads out of the root); shell command lines
// get the same mapping for every word that starts with "/"; $LUM_FOTA_ROOT/sim/bin
// comes first on PATH; the kernel call appends its mode to
// $LUM_FOTA_ROOT/sim/kernel_calls; a regular file stands for an MTD character
// device and behaves like raw NAND (see device_mtd_info and friends, and the
// host platform's NAND model). Messages keep showing the device path P.
//
// Each build has its own implementation: device_linux.cpp and device_host.cpp,
// chosen by CMake; what both do the same way is in device_posix.
#ifndef LUM_FOTA_DEVICE_H
#define LUM_FOTA_DEVICE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// Start-up check of the machine. Host build: LUM_FOTA_ROOT must name an absolute
// directory whose path uses only "A-Z a-z 0-9 / . _ -", and
// $LUM_FOTA_ROOT/sim/bin/reboot must be an executable file; otherwise one line
// goes to standard error and the result is 2 (the caller exits with it before
// touching anything). On success the root is in use and the result is 0.
// Device build: always 0.
int device_start();

// Host build only (tests and host tools): use |root| as the simulated device
// root without the start-up checks. An empty or null root maps every path to
// itself, which is what the host tools use for files named on their command
// line. Returns 0, or -1 when the root is not an acceptable path.
int device_set_root(const char* root);

// The host path that stands for device path |path|. Identity in the device
// build and when no root is set. Host build: symbolic links on the way, the
// last one included, are followed inside the root (an absolute target starts
// again from the root, ".." stops at it), so the result is always under the
// root; "" when the links loop.
std::string device_path(const char* path);
// The same, except that a link in the last component is the entry itself (for
// unlink, rename, link): only the links before it are followed.
std::string device_entry_path(const char* path);

FILE* device_fopen(const char* path, const char* mode);
int device_open(const char* path, int flags, mode_t mode = 0);
int device_close(int fd);
int device_stat(const char* path, struct stat* st);
int device_access(const char* path, int amode);
int device_mkdir(const char* path, mode_t mode);
int device_rename(const char* from, const char* to);
int device_unlink(const char* path);
// Creates the symbolic link |path| (a device path) holding |target| as given.
int device_symlink(const char* target, const char* path);
int device_rmdir(const char* path);
DIR* device_opendir(const char* path);

// fsync of the directory that holds |path|, so that a rename or a new entry in
// it is on storage. Returns 0 or -1.
int device_sync_dir(const char* path);

// Writes through a descriptor from device_open: write(2) with its result
// convention. On an MTD device (the device's and the host's simulated one
// alike) a write can only clear bits, must start and end on a 512-byte
// sub-page boundary (EINVAL), is cut short at the end of the partition and
// fails with ENOSPC there; programming a page that holds other data breaks its
// ECC, so a writer only programs erased pages. There is no fsync on an MTD
// device (EINVAL): the data is on the flash when the write returns.
ssize_t device_write(int fd, const void* buf, size_t len);

// MTD character-device requests. device_mtd_info is MEMGETINFO: size, erase
// block size and page (write) size, each optional. device_mtd_erase is
// MEMERASE: start and length must be multiples of the erase size with the
// range inside the device (else EINVAL); it fails with EIO at a bad block or a
// block that does not erase. device_mtd_block_is_bad is MEMGETBADBLOCK for the
// block holding |offset|: 1 bad, 0 good, -1 on error. device_mtd_mark_bad is
// MEMSETBADBLOCK. Host build: only a descriptor that device_open opened on
// "/dev/mtdN" answers them (any other fails with errno ENOTTY, as a plain file
// does on the device); size is the file's length, erasesize 0x20000, writesize
// 2048. All return -1 with errno set on failure.
int device_mtd_info(int fd, uint32_t* size, uint32_t* erasesize, uint32_t* writesize = nullptr);
int device_mtd_erase(int fd, uint32_t start, uint32_t length);
int device_mtd_block_is_bad(int fd, uint32_t offset);
int device_mtd_mark_bad(int fd, uint32_t offset);

// Runs a fixed command line through the shell, as system(3) does, and returns
// system's result. Host build: every word that begins with "/" (also right after
// a redirection sign) is mapped into the device root first.
int device_system(const char* command);

// Starts a utility with an argument vector (found on PATH, started with vfork
// and execve) and waits for it; no shell parses anything. argv[0] is the
// utility's name, the vector ends with a null pointer. Bit i of |path_args|
// marks argv[i] as a device path, which the host build maps into the root.
// Returns -1 when the utility could not be started, otherwise its exit status
// (or 128 + signal).
int device_run(const char* const argv[], unsigned path_args);

// The device kernel's own call 385 with |mode|. Host build: appends the mode as
// one decimal line to $LUM_FOTA_ROOT/sim/kernel_calls instead.
void device_kernel_call(unsigned mode);

// Sleeps |seconds|. Host build: LUM_FOTA_NO_SLEEP=1 in the environment skips
// the sleep, so that simulated devices can be booted many times quickly.
void device_sleep(unsigned seconds);

#endif
