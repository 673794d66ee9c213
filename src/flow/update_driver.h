// The per-partition update driver: works through the partitions of a flow, protects
// each partition before its writer runs, and records progress so that an
// interrupted update is rolled back for that partition and resumed.
#ifndef LUM_FOTA_UPDATE_DRIVER_H
#define LUM_FOTA_UPDATE_DRIVER_H

#include "partitions.h"

// What kiv_dua_update returns when it has requested the reboot of the rootfs
// handshake: the run must end at once with REBOOT_PENDING_EXIT_STATUS
// (rootfs_mirror.h), recording no outcome.
constexpr int KIV_DUA_REBOOT_PENDING = 1;

// Applies the delta package to the partitions of |i_flow|, in the order of the
// partition table. Returns 0 when all of them were worked through, -1 when it
// stopped at an error, KIV_DUA_REBOOT_PENDING when it stopped for the reboot.
//
// On an error the partition-updated record is cleared at once. On success it is
// left as it is: the calling flow clears it with kiv_dua_clear_updated_status
// right after it has recorded its success status, so that a power cut between
// the two can never make a later run apply the patches a second time.
[[nodiscard]] int kiv_dua_update(update_flow i_flow, int i_mode);

#endif
