// Self-update of the recovery agent: the package's "recovery" entry is the
// complete new executable.
#ifndef LUM_FOTA_RECOVERY_UPDATE_H
#define LUM_FOTA_RECOVERY_UPDATE_H

#include <cstdint>

constexpr const char* RECOVERY_AGENT_PATH = "/recovery/bin/lum_fota_reco";
// The agent that was replaced, kept (a hard link, no extra space) so that the
// start-up can run it when the new one does not start.
constexpr const char* RECOVERY_AGENT_FALLBACK_PATH = "/recovery/bin/lum_fota_reco.old";

// True when |data| is an executable this machine can run: an ELF file of the
// class, byte order and machine the agent itself was built for (32-bit ARM on
// the device), an executable or position-independent type, and every program
// header and loaded segment inside the |size| bytes (a truncated file fails).
bool agent_image_runnable(const unsigned char* data, uint32_t size);

// 0 on success (also when |i_size| is 0 and there is nothing to do), -1 on failure,
// also when the new executable could not run here (it is never installed then).
int lum_fota_update_recoveryfs(const char* i_partition_name, const char* i_package_path, uint32_t i_offset,
                               uint32_t i_size, int i_mode);

#endif
