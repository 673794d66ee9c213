// Self-update of the recovery agent: the package's "recovery" entry is the
// complete new executable.
#ifndef LUM_FOTA_RECOVERY_UPDATE_H
#define LUM_FOTA_RECOVERY_UPDATE_H

#include <cstdint>

constexpr const char* RECOVERY_AGENT_PATH = "/recovery/bin/lum_fota_reco";

// 0 on success (also when |i_size| is 0 and there is nothing to do), -1 on failure.
int lum_fota_update_recoveryfs(const char* i_partition_name, const char* i_package_path, uint32_t i_offset,
                               uint32_t i_size, int i_mode);

#endif
