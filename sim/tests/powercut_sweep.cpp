// The power-cut sweep of the test firmware (sim/sweep.h does the sweeping): a
// device is updated from the old to the new firmware of the tests once,
// traced, to count its write points; then every sampled point is cut on a
// fresh copy and the device runs until it rests. Here the clean update and the
// device before it are also checked against the firmwares themselves, so that
// "equal to what the clean update left" means "equal to the new firmware".
//
//   powercut_sweep --mode kill|lose-unsynced [--points N|all] [--jobs N] [--keep]
//
// Prints one line: how many cut points were tried, how many converged, and
// the ones that did not. Exit status 0 when all converged.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "device_root.h"
#include "firmware.h"
#include "rootfs_archive.h"
#include "sandbox.h"
#include "sim_firmware.h"
#include "sweep.h"

namespace {

// What the device holds when it runs |fw| (written as the directory |fw_dir|).
bool expect_firmware(const lumtest::Firmware& fw, const std::string& fw_dir, device_snapshot* e, std::string* error) {
  e->images = fw.images;
  e->uboot = uboot_partition_image(fw.uboot, lumtest::kUbootPartition);
  if (!pack_tree(fw_dir + "/rootfs", false, &e->tree, error)) return false;
  e->rootfs = rootfs_partition_image(e->tree, lumtest::kRootfsPartition);
  e->agent = fw.agent;
  return true;
}

// Empty when |got| is |want|, else the first item that differs.
std::string first_difference(const device_snapshot& want, const device_snapshot& got) {
  if (want.images != got.images) return "images";
  if (want.uboot != got.uboot) return "uboot";
  if (want.rootfs != got.rootfs) return "rootfs";
  if (want.tree != got.tree) return "rootfs tree";
  if (want.agent != got.agent) return "agent";
  return std::string();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode;
  sweep_options opt;
  opt.jobs = usable_cpus();
  for (int i = 1; i < argc; ++i) {
    const std::string o = argv[i];
    if (o == "--mode" && i + 1 < argc) {
      mode = argv[++i];
    } else if (o == "--points" && i + 1 < argc) {
      const std::string v = argv[++i];
      opt.points = v == "all" ? 0 : std::strtoul(v.c_str(), nullptr, 10);
      if (opt.points == 0 && v != "all") mode.clear();
    } else if (o == "--jobs" && i + 1 < argc) {
      opt.jobs = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (o == "--keep") {
      opt.keep = true;
    } else {
      mode.clear();
      break;
    }
  }
  if (const char* p = std::getenv("LUM_SWEEP_POINTS")) {
    opt.points = std::string(p) == "all" ? 0 : std::strtoul(p, nullptr, 10);
  }
  if (mode != "kill" && mode != "lose-unsynced") {
    std::fprintf(stderr, "usage: powercut_sweep --mode kill|lose-unsynced [--points N|all] [--jobs N] [--keep]\n");
    return 2;
  }
  opt.modes = {mode == "kill" ? cut_mode::kill : cut_mode::lose_unsynced};
  opt.sim_binary = LUM_FOTA_SIM_BIN;
  opt.reproduce = [](unsigned long long point, cut_mode m) {
    return std::string("powercut --at ") + std::to_string(point) + (m == cut_mode::kill ? "" : " --lose-unsynced");
  };

  const std::string work = make_sweep_work_dir(2, 2ull * lumtest::kRootfsPartition + (8u << 20));
  if (work.empty()) {
    std::fprintf(stderr, "powercut_sweep: no directory for the device roots\n");
    return 1;
  }
  lumtest::Firmware old_fw;
  lumtest::Firmware new_fw;
  simtest::sim_firmwares(&old_fw, &new_fw);
  lumtest::write_firmware_dir(old_fw, work + "/old");
  lumtest::write_firmware_dir(new_fw, work + "/new");
  std::string error;
  device_snapshot want_new;
  device_snapshot want_old;
  const std::string tmpl = work + "/template";
  sim_device dev;
  sweep_report report;
  bool ok = simtest::build_package_file(work + "/old", work + "/new", work + "/package", &error) &&
            expect_firmware(new_fw, work + "/new", &want_new, &error) &&
            expect_firmware(old_fw, work + "/old", &want_old, &error) &&
            quietly([&] { return init_device(tmpl, work + "/old", "", &error); }) &&
            open_device(tmpl, &dev, &error) && place_package(&dev, work + "/package", work + "/new", &error) &&
            run_sweep(tmpl, opt, &report, &error);
  if (ok) {
    const std::string before = first_difference(want_old, report.before);
    const std::string after = first_difference(want_new, report.after);
    if (!before.empty() || !after.empty()) {
      error = before.empty() ? "the update without a power cut leaves " + after + " not new"
                             : "the device made from the old firmware has " + before + " not old";
      ok = false;
    }
  }
  if (!ok) {
    std::fprintf(stderr, "powercut_sweep: %s\n", error.c_str());
    remove_tree(work);
    return 1;
  }
  const mode_report& m = report.modes.front();
  for (const cut_outcome& o : m.cuts) {
    if (o.converged) continue;
    std::fprintf(stderr, "--- cut at %llu: %s (%s)\n%s", o.point, o.reason.c_str(), o.reproduce.c_str(),
                 o.output.c_str());
    if (!o.kept.empty()) std::fprintf(stderr, "    kept %s\n", o.kept.c_str());
  }
  std::printf("powercut sweep (%s): %zu of %llu write points tried, %zu converged, not converged: %s\n",
              mode.c_str(), m.cuts.size(), static_cast<unsigned long long>(report.write_points), m.converged,
              describe_failures(m).c_str());
  remove_tree(work);
  return report.all_converged() ? 0 : 1;
}
