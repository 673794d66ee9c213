// Firmwares and packages for the simulator's tests, the power-cut sweep and
// the demo's fallback: the whole-firmware fixture of tests/support, written as
// firmware directories, and packages built from two such directories.
#ifndef LUM_FOTA_SIM_TESTS_SIM_FIRMWARE_H
#define LUM_FOTA_SIM_TESTS_SIM_FIRMWARE_H

#include <string>

#include "firmware.h"

namespace simtest {

// The old and new firmware of tests/support, with the built agent as the old
// agent and the built agent with bytes appended as the new one (a "recovery"
// self-update), "nvrwo" left unchanged (no update table of the agent applies
// it), and "cpurpm" new in the new firmware (its image file is created).
void sim_firmwares(lumtest::Firmware* old_fw, lumtest::Firmware* new_fw);

// Reads a firmware directory back (images, uboot.bin, lum_fota_reco, the tree).
bool read_firmware(const std::string& dir, lumtest::Firmware* out, std::string* error);

// The package from |old_dir| to |new_dir|: one entry for each item that
// differs, in the order of the driver's tables ("recovery" when the agents
// differ).
bool build_package_file(const std::string& old_dir, const std::string& new_dir, const std::string& out,
                        std::string* error);

}  // namespace simtest

#endif
