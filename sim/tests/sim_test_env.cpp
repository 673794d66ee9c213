/*
 * Builds the old and new firmware directories and the package between them on the first call of
 * files(), then hands the same const set to later callers. That set and each scratch_dir live in
 * mkdtemp directories that their owners' destructors remove. make_device feeds the shared set to
 * the simulator binary through sim(), and status_column picks one value out of the text its status
 * command prints.
 */
#include "sim_test_env.h"

#include <cstdlib>
#include <ftw.h>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "sim_firmware.h"

namespace simtest {

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }
void remove_tree(const std::string& p) {
  // FTW_DEPTH visits a directory after its contents, so remove() finds it empty. FTW_PHYS removes
  // a symbolic link itself instead of walking into its target.
  if (std::getenv("LUM_TEST_KEEP_SANDBOX") == nullptr) nftw(p.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS);
}

std::string make_temp_dir() {
  char tmpl[] = "/tmp/lum_fota_simtest.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

struct fixture_owner {
  fixture_files f;
  fixture_owner() {
    f.dir = make_temp_dir();
    f.old_dir = f.dir + "/old";
    f.new_dir = f.dir + "/new";
    f.package = f.dir + "/package";
    sim_firmwares(&f.old_fw, &f.new_fw);
    lumtest::write_firmware_dir(f.old_fw, f.old_dir);
    lumtest::write_firmware_dir(f.new_fw, f.new_dir);
    std::string error;
    if (!build_package_file(f.old_dir, f.new_dir, f.package, &error)) throw std::runtime_error(error);
  }
  ~fixture_owner() { remove_tree(f.dir); }
};

}  // namespace

const fixture_files& files() {
  static fixture_owner owner;
  return owner.f;
}

scratch_dir::scratch_dir() : path_(make_temp_dir()) {}
scratch_dir::~scratch_dir() { remove_tree(path_); }

lumtest::RunResult sim(const std::vector<std::string>& args) { return lumtest::run_program(LUM_FOTA_SIM_BIN, args); }

void make_device(const std::string& dir, bool place) {
  const lumtest::RunResult init = sim({"init", dir, "--firmware", files().old_dir});
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  if (place) {
    const lumtest::RunResult p = sim({"place", dir, files().package, "--firmware", files().new_dir});
    ASSERT_EQ(p.status, 0) << p.out << p.err;
  }
}

std::string status_column(const std::string& status, const std::string& label) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    // The trailing space ends the label, so "/dev/mtd2 rootfs" cannot match a longer name that
    // starts the same way. A match past column 0 is no row of its own.
    const size_t at = line.find("  " + label + " ");
    if (at != 0) continue;
    const size_t last = line.find_last_of(' ');
    return line.substr(last + 1);
  }
  return "(no row " + label + ")";
}

}  // namespace simtest
