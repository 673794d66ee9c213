// Shared pieces of the simulator's tests: the old and new firmware directories
// and the package between them, made once per test program, fresh device roots,
// and a runner for lum_fota_sim.
#ifndef LUM_FOTA_SIM_TESTS_SIM_TEST_ENV_H
#define LUM_FOTA_SIM_TESTS_SIM_TEST_ENV_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware.h"
#include "sandbox.h"

namespace simtest {

struct fixture_files {
  std::string dir;  // holds old/, new/, package
  std::string old_dir;
  std::string new_dir;
  std::string package;
  lumtest::Firmware old_fw;
  lumtest::Firmware new_fw;
};

// Made on first use, removed at exit.
const fixture_files& files();

// A new empty directory for a device root (removed by the destructor).
class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator+(const std::string& rel) const { return path_ + rel; }

 private:
  std::string path_;
};

lumtest::RunResult sim(const std::vector<std::string>& args);

// init DIR with the old firmware; with |place| the package too (and the new
// firmware registered).
void make_device(const std::string& dir, bool place);

// The status table row of |label| ("/dev/mtd0 uboot"), its last column.
std::string status_column(const std::string& status, const std::string& label);

}  // namespace simtest

#endif
