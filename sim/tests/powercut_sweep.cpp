// The power-cut sweep of the test firmware (sim/sweep.h does the sweeping): a
// device is updated from the old to the new firmware of the tests once,
// traced, to count its write points; then every sampled point is cut on a
// fresh copy and the device runs until it rests. Here the clean update and the
// device before it are also checked against the firmwares themselves, so that
// "equal to what the clean update left" means "equal to the new firmware".
//
//   powercut_sweep --mode kill|lose-unsynced [--points N|all] [--neighbours N] [--max-boots N] [--jobs N]
//                  [--keep] [--compare-replay | --no-skip | --compare-skip]
//                  [--old DIR --new DIR --package PACKAGE]
//
// By default the firmwares are the tests' own; --old, --new and --package
// sweep given firmware directories and the package between them instead (the
// real-firmware corpus of tests/realfw).
//
// --compare-replay also replays each cut point from the first boot and fails
// a point whose outcome or final device differs from its start at its boot's
// copy (see sweep.h); its sample also takes the first two and the last write
// point of every boot, and LUM_SWEEP_POINTS does not change it.
//
// A cut point whose device after the cut equals one already met takes that
// outcome without booting on (sweep.h): --no-skip boots every point on, and
// --compare-skip sweeps twice, with and without, and fails when a point's
// outcome (verdict, reason, exit status) differs, or the sample shows nothing
// (no outcome taken; with --max-boots below the default, none taken from a
// point that does not converge). --neighbours N also takes the N points after
// each sampled one, where equal devices are met.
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
#include "firmware_dir.h"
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

// The same, read from a firmware directory alone (a firmware without an
// agent keeps the built one).
bool expect_firmware_dir(const std::string& fw_dir, device_snapshot* e, std::string* error) {
  firmware_dir fd;
  if (!read_firmware_dir(fw_dir, &fd, error)) return false;
  for (const firmware_image& image : firmware_images()) {
    const std::string p = fd.imagefs_dir() + "/" + image.file;
    if (file_exists(p)) e->images[std::string("/mnt/imagefs/") + image.file] = read_file_or_empty(p);
  }
  e->uboot = uboot_partition_image(read_file_or_empty(fd.uboot_image()), fd.uboot_partition_size);
  if (!pack_tree(fd.rootfs_dir(), false, &e->tree, error)) return false;
  e->rootfs = rootfs_partition_image(e->tree, fd.rootfs_partition_size);
  e->agent = read_file_or_empty(file_exists(fd.agent()) ? fd.agent() : std::string(LUM_FOTA_RECO_BIN));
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
  std::string given_old;
  std::string given_new;
  std::string given_package;
  bool compare_skip = false;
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
    } else if (o == "--compare-replay") {
      opt.compare_replay = true;
    } else if (o == "--no-skip") {
      opt.skip_seen_states = false;
    } else if (o == "--compare-skip") {
      compare_skip = true;
    } else if (o == "--max-boots" && i + 1 < argc) {
      opt.max_boots = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (o == "--neighbours" && i + 1 < argc) {
      opt.neighbours = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (o == "--old" && i + 1 < argc) {
      given_old = argv[++i];
    } else if (o == "--new" && i + 1 < argc) {
      given_new = argv[++i];
    } else if (o == "--package" && i + 1 < argc) {
      given_package = argv[++i];
    } else {
      mode.clear();
      break;
    }
  }
  // The replay check keeps its own sample: each of its points runs twice.
  if (const char* p = opt.compare_replay || compare_skip ? nullptr : std::getenv("LUM_SWEEP_POINTS")) {
    opt.points = std::string(p) == "all" ? 0 : std::strtoul(p, nullptr, 10);
  }
  const bool given = !given_old.empty() || !given_new.empty() || !given_package.empty();
  if ((mode != "kill" && mode != "lose-unsynced") ||
      (given && (given_old.empty() || given_new.empty() || given_package.empty()))) {
    std::fprintf(stderr,
                 "usage: powercut_sweep --mode kill|lose-unsynced [--points N|all] [--neighbours N] [--max-boots N] [--jobs N] [--keep] "
                 "[--compare-replay | --no-skip | --compare-skip] [--old DIR --new DIR --package PACKAGE]\n");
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
  std::string error;
  device_snapshot want_new;
  device_snapshot want_old;
  std::string old_dir = given_old;
  std::string new_dir = given_new;
  std::string package = given_package;
  bool ok = true;
  std::vector<std::string> trusted_keys;
  if (given) {
    ok = expect_firmware_dir(new_dir, &want_new, &error) && expect_firmware_dir(old_dir, &want_old, &error);
  } else {
    lumtest::Firmware old_fw;
    lumtest::Firmware new_fw;
    simtest::sim_firmwares(&old_fw, &new_fw);
    old_dir = work + "/old";
    new_dir = work + "/new";
    package = work + "/package";
    lumtest::write_firmware_dir(old_fw, old_dir);
    lumtest::write_firmware_dir(new_fw, new_dir);
    // The package as a firmware team ships it: made by lum_fota_pack create
    // with a signed manifest, for a device whose trust store holds the key, so
    // that the signature, the preflight and the target checks run at every
    // resume.
    const std::string pack = LUM_FOTA_PACK_BIN;
    const lumtest::RunResult k = lumtest::run_program(pack, {"keygen", work + "/key"});
    const lumtest::RunResult c =
        k.status != 0 ? k
                      : lumtest::run_program(pack, {"create", "--old", old_dir, "--new", new_dir, "-o", package,
                                                    "--sign-key", work + "/key"});
    if (c.status != 0) error = "the signed package could not be made: " + c.out + c.err;
    trusted_keys.push_back(work + "/key.pub");
    ok = c.status == 0 && expect_firmware(new_fw, new_dir, &want_new, &error) && expect_firmware(old_fw, old_dir, &want_old, &error);
  }
  const std::string tmpl = work + "/template";
  sim_device dev;
  sweep_report report;
  ok = ok && quietly([&] { return init_device(tmpl, old_dir, "", &error); }) &&
       install_trusted_keys(tmpl, trusted_keys, &error) && open_device(tmpl, &dev, &error) &&
       place_package(&dev, package, new_dir, &error) && run_sweep(tmpl, opt, &report, &error);
  sweep_report unskipped;
  if (ok && compare_skip) {
    sweep_options all = opt;
    all.skip_seen_states = false;
    ok = run_sweep(tmpl, all, &unskipped, &error);
  }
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
  mode_report& m = report.modes.front();
  if (compare_skip) {
    // Every outcome taken from an equal device must be the one booting on
    // gives; a point that does not converge either way is reported, and
    // fails the comparison only with fewer boots allowed than by default
    // (where failing points are the intent: they must be failing both ways).
    const mode_report& u = unskipped.modes.front();
    size_t differ = 0;
    size_t failing_skipped = 0;
    for (size_t i = 0; i < m.cuts.size(); ++i) {
      cut_outcome& o = m.cuts[i];
      const cut_outcome* b = i < u.cuts.size() && u.cuts[i].point == o.point ? &u.cuts[i] : nullptr;
      const bool skipped = o.same_as != 0 || o.same_as_clean;
      if (b == nullptr || b->converged != o.converged || b->refused != o.refused || b->reason != o.reason ||
          b->status != o.status) {
        ++differ;
        std::fprintf(stderr, "--- cut at %llu: %s %s, booted on: %s\n", o.point,
                     o.same_as_clean ? "taken from the clean update:" : skipped ? "taken from an equal device:" : "booted on:",
                     o.converged ? "converged" : o.reason.c_str(),
                     b == nullptr ? "missing" : b->converged ? "converged" : b->reason.c_str());
      } else if (!o.converged && skipped) {
        ++failing_skipped;
      }
    }
    const bool limited = opt.max_boots < sweep_options().max_boots;
    std::printf("powercut skip check (%s, at most %u boots): %zu cut points, %zu taken from an equal device, %zu of "
                "them not converging (as when booted on), %zu not converging in all, %zu outcomes differ\n",
                mode.c_str(), opt.max_boots, m.cuts.size(), m.skipped, failing_skipped,
                m.cuts.size() - m.converged, differ);
    remove_tree(work);
    const bool shows = m.skipped != 0 && (!limited || failing_skipped != 0);
    if (!shows) std::fprintf(stderr, "powercut_sweep: the sample shows nothing: no outcome taken%s\n",
                             limited ? " from a device that does not converge" : "");
    return differ == 0 && shows && (limited || m.converged == m.cuts.size()) ? 0 : 1;
  }
  for (const cut_outcome& o : m.cuts) {
    if (o.converged) continue;
    std::fprintf(stderr, "--- cut at %llu: %s (%s)\n%s", o.point, o.reason.c_str(), o.reproduce.c_str(),
                 o.output.c_str());
    if (!o.kept.empty()) std::fprintf(stderr, "    kept %s\n", o.kept.c_str());
  }
  std::printf("powercut sweep (%s): %zu of %llu write points tried, %zu converged (%zu taken from an equal device), "
              "not converged: %s\n",
              mode.c_str(), m.cuts.size(), static_cast<unsigned long long>(report.write_points), m.converged, m.skipped,
              describe_failures(m).c_str());
  remove_tree(work);
  return report.all_converged() ? 0 : 1;
}
