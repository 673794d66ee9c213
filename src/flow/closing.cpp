/*
 * Two independent helpers: one renames the delta package and falls back to the shell, the other
 * lets go of the log before it asks for the reboot.
 */
#include "closing.h"

#include <cstdio>

#include "device.h"
#include "kiv_fota_dua.h"
#include "kiv_log_message.h"

int backup_failed_package(const char* i_new_path, int i_log_result) {
  if (device_rename(KIV_DUA_DELTA_PACKAGE, i_new_path) == 0) {
    std::printf("backup delta.package succeed!\n");
    if (i_log_result != 0) kiv_log_printf("main", "backup delta.package succeed!\n");
    return 0;
  }
  std::printf("backup delta.package failed!\n");
  if (i_log_result != 0) kiv_log_printf("main", "backup delta.package failed!\n");
  char line[256];
  std::snprintf(line, sizeof line, "mv %s %s", KIV_DUA_DELTA_PACKAGE, i_new_path);
  (void)device_system(line);
  // Stays -1 even when mv moved the package, because its result is ignored.
  return -1;
}

void request_reboot() {
  kiv_release_log_handle();
  std::printf("reboot...\n");
  device_sleep(2);
  (void)device_system("reboot");
}
