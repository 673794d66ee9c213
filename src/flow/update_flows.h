// The update flows behind the commands update_system, update_recoveryfs and
// update_recovery_kernel: the driver over their table, the outcome in the update
// status, and the hand-over to the next boot stage.
#ifndef LUM_FOTA_UPDATE_FLOWS_H
#define LUM_FOTA_UPDATE_FLOWS_H

// Command bodies, run after the command's first log line and prepare_work;
// each returns the command's exit status and ends with a reboot request.
int update_system_command();
int update_recoveryfs_command();
int update_recovery_kernel_command();

int do_update_system();
int kiv_dua_system_update();
int lum_dua_recoveryfs_update();
int lum_dua_recovery_kernel_update();

#endif
