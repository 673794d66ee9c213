// The update flows behind the commands update_system, update_recoveryfs and
// update_recovery_kernel: the driver over their partitions, the outcome in the
// update status, and the hand-over to the next boot stage.
#ifndef LUM_FOTA_UPDATE_FLOWS_H
#define LUM_FOTA_UPDATE_FLOWS_H

// Command bodies, run after the command's first log line and prepare_work;
// each returns the command's exit status and ends with a reboot request, or
// with REBOOT_PENDING_EXIT_STATUS when the driver requested the rootfs
// handshake's reboot.
[[nodiscard]] int update_system_command();
[[nodiscard]] int update_recoveryfs_command();
[[nodiscard]] int update_recovery_kernel_command();

// 0, -1, or KIV_DUA_REBOOT_PENDING when the run must end at once.
[[nodiscard]] int do_update_system();
int kiv_dua_system_update();
[[nodiscard]] int lum_dua_recoveryfs_update();
[[nodiscard]] int lum_dua_recovery_kernel_update();

#endif
