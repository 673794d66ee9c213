// What the simulated device holds: every partition and image with its size and
// CRC-32, and which known firmware it equals; the state files decoded.
#ifndef LUM_FOTA_SIM_STATUS_H
#define LUM_FOTA_SIM_STATUS_H

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device_root.h"

struct item_row {
  std::string label;  // "/dev/mtd0 uboot", "/mnt/imagefs/ap_cpuap.bin", "rootfs tree"
  std::string key;    // firmware digest key it is compared with
  item_digest now;
};

// Every item of the device: the four partitions, the live tree, each image
// file any known firmware has (and any other file of /mnt/imagefs), the agent.
// Without |mirrors| the mirror partitions' rows have no digest: device_runs
// does not compare them, and each is tens of MiB to read.
std::vector<item_row> device_items(const sim_device& dev, bool mirrors = true);

// True when every item that the firmware defines equals it: uboot, rootfs,
// the tree, its images and the agent (the mirrors are copies the normal system
// keeps and are not compared).
bool device_runs(const std::vector<item_row>& rows, const firmware_digest& fw);

// "new", "old", "old=new" or "-" for one row.
std::string firmware_of(const sim_device& dev, const item_row& row);

void print_status(const sim_device& dev, FILE* out);

// The version an agent executable carries in its marker string
// ("LUM_FOTA_VERSION=..."), or empty when it has none.
std::string agent_version_of(const std::string& executable);

// The same as one JSON document (keys in the README).
nlohmann::json status_json(const sim_device& dev);

// What the device ends with, as CI needs to tell it: the new firmware, the old
// one (the package refused or the update failed and set aside, or no update),
// or neither (mixed, or not at rest).
enum class device_verdict { new_firmware, old_firmware, mixed };
// |rested|: the device came to rest in the normal system.
device_verdict judge_device(const sim_device& dev, bool rested);
const char* verdict_name(device_verdict v);  // "new", "old", "mixed"
// The package set-aside names present (".verifyFailed", ...).
std::vector<std::string> set_aside_packages(const sim_device& dev);

#endif
