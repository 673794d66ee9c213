// One power-on of the simulated device, and booting until it rests.
//
// Power-on: /dev/shm (RAM) is emptied; the root file system tree is unpacked
// from the rootfs partition into the device root.
//
// Boot ROM: starts the boot loader in "uboot" when that partition holds one of
// the boot loaders of the firmwares the device knows (the installed one and the
// package's target), else the copy in "uboot-mirr"; with neither the device
// cannot boot. (With no known boot loader at all, any content boots.)
//
// Boot loader: the recovery system when the hand-over flag file
// /mnt/imagefs/fotaflag starts with "FOTA-RECOVERY" or the boot flag byte
// (byte 68 of /cache/lum_fota/updateflag) is 1 (RECOVERY_SYSTEM); otherwise the
// normal system: byte 0 (NORMAL_SYSTEM), 2 (BACKUP_SYSTEM: the normal system
// after a failed or interrupted update) or no readable byte.
//
// Normal system: cannot boot when the rootfs partition holds no readable tree.
// Its update client asks for the recovery system (writes "FOTA-RECOVERY" into
// the hand-over flag file and reboots) when a package lies at
// /cache/lum_fota/delta.package and the update status is not a final result
// (1 refused, 2 succeeded, 3 or 5 failed). Otherwise the device rests: the
// normal system keeps uboot-mirr a copy of uboot (when it started from a known
// boot loader there) and rootfs-mirror a copy of rootfs (when no rootfs
// handshake is pending), and /etc_ro/lum_version names the firmware the device
// runs when it runs a known one.
//
// Recovery start-up sequence (the scripts around the agent):
//   1. no package: hand back to the normal system;
//   2. update status 2: the update is complete and only its hand-over was cut
//      short: finish it as the flow does (partition-updated record cleared,
//      boot flag byte 0, hand-over flag cleared) and reboot;
//   3. unless the status is 4 (recovery file system already updated): run
//      "verify"; a status other than 0 afterwards means the package was
//      refused: hand back. Then, when the package carries a "recovery" entry,
//      run "update_recoveryfs" (its success reboots into recovery again);
//   4. run "update_system" (or, with the recovery-kernel option,
//      "update_recovery_kernel" in its place).
// A run that requests a reboot (the reboot stub was called, or exit status 3,
// a reboot in the middle of the rootfs handshake) ends the boot; so does the
// end of the sequence. Handing back writes boot flag byte 0 and the cleared
// hand-over flag through the agent's own state-store functions.
//
// Power-off (reboot, rest or power cut): after a cut in durable-loss mode the
// writes that were not durable are undone; then the tree is packed back into
// the rootfs partition, unless the partition was written during the boot (the
// agent restored it from rootfs-mirror, even with the bytes it already held):
// then the partition wins, and the next power-on unpacks it.
#ifndef LUM_FOTA_SIM_BOOT_H
#define LUM_FOTA_SIM_BOOT_H

#include <cstdio>
#include <string>

#include "device_root.h"
#include "tracer.h"

struct boot_options {
  bool recovery_kernel = false;  // update_recovery_kernel in place of update_system
  bool verbose = false;          // the agent's console goes to standard output too
  unsigned run_timeout_s = 300;  // one run of the agent
};

// Tracing and the power cut over a whole run of boots.
struct power_plan {
  bool active = false;  // runs are traced until the cut
  trace_options opt;    // cut_at, lose_unsynced, listing (root is filled in)
  uint64_t count = 0;   // write points so far
  bool done = false;    // the power has failed
  std::string cut_what;
  size_t lost = 0;  // journal entries undone after the cut
  // Boot no further once the boot the power cut ended is over (its power-off
  // made): the sweep looks at the device there and boots it on with `run`.
  bool stop_after_cut = false;
};

enum class boot_end { rest, reboot, power_cut, cannot_boot };

struct boot_result {
  boot_end end = boot_end::reboot;
  std::string line;  // one line: system, runs and their results, notes
};

boot_result boot_once(const sim_device& dev, const boot_options& opt, power_plan* plan);

// Exit status of `lum_fota_sim powercut --stop-after-cut` when it stopped so.
constexpr int kExitStoppedAfterCut = 5;

struct run_summary {
  bool rested = false;
  unsigned boots = 0;
  bool cannot_boot = false;
  bool stopped_after_cut = false;  // power_plan::stop_after_cut ended the run
};

// Boots until the device rests in the normal system, at most |max_boots|
// times; one progress line per boot goes to |progress|.
run_summary run_until_rest(const sim_device& dev, unsigned max_boots, const boot_options& opt, power_plan* plan,
                           FILE* progress);

// What the boot loader would start at the next power-on, and why.
std::string next_system(const sim_device& dev);

// Update status as the normal system and the start-up sequence see it: the
// value, or kNoStatus when no status file exists.
constexpr int kNoStatus = -1000;
int read_update_status(const sim_device& dev);
std::string describe_update_status(int status);

#endif
