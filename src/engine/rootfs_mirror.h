// Start-up rootfs mirror handler: honours "/cache/lum_fota/rootfs-info" at the
// start of every run, before the command word is looked at.
#ifndef LUM_FOTA_ROOTFS_MIRROR_H
#define LUM_FOTA_ROOTFS_MIRROR_H

constexpr const char* ROOTFS_INFO_FILE = "/cache/lum_fota/rootfs-info";

// The mirror keeps the whole rootfs partition: the file system there may use
// every block of it, so a copy of a fixed part would leave the rest of the
// tree behind. Both ways the count is the size of "rootfs" in /proc/mtd.
// rootfs-mirror must be at least that large; rootfs_mirror_can_hold_rootfs
// says so before an update touches anything.

// True unless both partitions are listed and rootfs-mirror is smaller than
// rootfs; then it has printed why. A partition that is not listed is left to
// the copy itself, which reports it.
[[nodiscard]] bool rootfs_mirror_can_hold_rootfs();

// Exit status of a run that requested a reboot in the middle of the rootfs
// handshake (after restoring rootfs from its mirror at start-up, or when the
// update driver asks for the mirror copy): the run ends there, without
// recording any outcome, and no caller may read the status as success.
constexpr int REBOOT_PENDING_EXIT_STATUS = 3;

// The words of the control file.
constexpr const char* ROOTFS_BACKUP_REQUEST = "backup rootfs";
constexpr const char* ROOTFS_RESTORE_REQUEST = "recovery rootfs";

// "backup rootfs": rootfs is copied to rootfs-mirror, the file then says
// "backup success" and the run goes on. "recovery rootfs": rootfs-mirror is
// copied back to rootfs, the file then says "recovery success", the handshake
// reboot is requested and the run must end with REBOOT_PENDING_EXIT_STATUS.
// Anything else, or no file: the run goes on. A file that cannot be opened or
// read (or is empty) is repaired: when the package's rootfs update is
// unfinished it is handled as "recovery rootfs", otherwise it is removed and
// the run goes on; only a file that cannot even be removed ends the run with
// status 1. Returns 0 when the run goes on, else the exit status that ends it.
[[nodiscard]] int handle_rootfs_info();

// True once the handshake has started: the control file exists.
[[nodiscard]] bool rootfs_handshake_started();

// True when the start-up handler's mirror copy failed: the control file still
// holds the request "backup rootfs".
[[nodiscard]] bool rootfs_mirror_missing();

// Ends the handshake: the control file is removed, and its removal is on
// storage when this returns (as far as the directory can be synced).
void rootfs_handshake_end();

// Puts rootfs back from its mirror within the run (a file-level update that
// failed after the tree may have changed) and ends the handshake, so that the
// device is handed back on the tree it had before. 0, or -1 when the copy
// failed: the control file then keeps "recovery rootfs" for the next start.
int rootfs_restore_from_mirror();

// The reboot of the handshake: the kernel hook with 1, 0 and 2, then "reboot".
// The process goes on; the caller ends the run.
void rootfs_handshake_reboot();

// Replaces the control file by |i_text| and a line end, as the shell's echo
// would write it, but in one atomic replacement: a power cut never leaves an
// empty control file, which would stop every later start of the agent.
// False when it could not be written (a full /cache with no file to rewrite).
bool write_rootfs_info(const char* i_text);

#endif
