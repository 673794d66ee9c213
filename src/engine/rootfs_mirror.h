// Start-up rootfs mirror handler: honours "/cache/lum_fota/rootfs-info" at the
// start of every run, before the command word is looked at.
#ifndef LUM_FOTA_ROOTFS_MIRROR_H
#define LUM_FOTA_ROOTFS_MIRROR_H

constexpr const char* ROOTFS_INFO_FILE = "/cache/lum_fota/rootfs-info";

// Bytes of the root file system kept in its mirror, the same both ways.
constexpr int ROOTFS_MIRROR_SIZE = 0x1400000;

// Exit status of a run that requested a reboot in the middle of the rootfs
// handshake (after restoring rootfs from its mirror at start-up, or when the
// update driver asks for the mirror copy): the run ends there, without
// recording any outcome, and no caller may read the status as success.
constexpr int REBOOT_PENDING_EXIT_STATUS = 3;

// "backup rootfs": rootfs is copied to rootfs-mirror, the file then says
// "backup success" and the run goes on. "recovery rootfs": rootfs-mirror is
// copied back to rootfs, the file then says "recovery success", the kernel hook
// is called with 1, 0, 2, the reboot is requested and the process ends with
// REBOOT_PENDING_EXIT_STATUS. Anything else, or no file: the run goes on. A
// file that cannot be opened or read ends the process with status 1.
void handle_rootfs_info();

// Replaces the control file by |i_text| and a line end, as the shell's echo
// would write it, but in one atomic replacement: a power cut never leaves an
// empty control file, which would stop every later start of the agent.
void write_rootfs_info(const char* i_text);

#endif
