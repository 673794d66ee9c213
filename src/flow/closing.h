// The closing steps that the commands share: keeping a refused or failed
// package for analysis, and the reboot request that ends an update command.
#ifndef LUM_FOTA_CLOSING_H
#define LUM_FOTA_CLOSING_H

constexpr const char* DELTA_PACKAGE_VERIFY_FAILED = "/cache/lum_fota/delta.package.verifyFailed";
constexpr const char* DELTA_PACKAGE_RECO_FAILED = "/cache/lum_fota/delta.package.recoFailed";
constexpr const char* DELTA_PACKAGE_SYSTEM_FAILED = "/cache/lum_fota/delta.package.systemFailed";

// Moves the delta package to |i_new_path|: 0 when the rename succeeded, -1
// otherwise (then "mv" is tried through the shell). With |i_log_result| 0 the
// result line is printed only, as the system update flow wants it.
int backup_failed_package(const char* i_new_path, int i_log_result = 1);

// Releases the run log, then asks the system to reboot after two seconds; the
// process goes on afterwards.
void request_reboot();

#endif
