// lum_fota_sim: a simulated device that runs the update agent's whole job on
// any Linux machine: boot loader, recovery start-up sequence, normal system,
// flash partitions, and power cuts at any write.
//
// One subcommand is one add_<name> function that declares its arguments and
// the action to run, plus one row in kCommands. Exit statuses: 0 success (for
// run and powercut: the device rests in the normal system), 1 failure, 2
// usage error.
#include <cstdio>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "boot.h"
#include "cli_support.h"
#include "device_root.h"
#include "status.h"

namespace {

using cli::kExitFailed;
using cli::kExitOk;
constexpr unsigned kDefaultMaxBoots = 20;

// The action of the subcommand that was given; set by its parse callback.
struct run_request {
  int status = cli::kExitUsage;
};

bool open_or_report(const std::string& dir, sim_device* dev) {
  std::string error;
  if (open_device(dir, dev, &error)) return true;
  std::fprintf(stderr, "lum_fota_sim: %s\n", error.c_str());
  return false;
}

// Options of the commands that boot the device.
struct boot_args {
  std::string dir;
  unsigned max_boots = kDefaultMaxBoots;
  bool recovery_kernel = false;
  bool verbose = false;
  boot_options options() const {
    boot_options o;
    o.recovery_kernel = recovery_kernel;
    o.verbose = verbose;
    return o;
  }
};

void add_boot_options(CLI::App* sub, boot_args* a, bool max_boots) {
  sub->add_option("DIR", a->dir, "device root")->required();
  if (max_boots) {
    sub->add_option("--max-boots", a->max_boots, "boots at most (default 20)")->type_name("N")->check(cli::number_range(1, 10000));
  }
  sub->add_flag("--recovery-kernel", a->recovery_kernel, "run update_recovery_kernel in place of update_system");
  sub->add_flag("--verbose", a->verbose, "the agent's console on standard output too");
}

// init DIR --firmware FW [--agent PATH] [--trust PUB]...
void add_init(CLI::App& app, run_request* run) {
  struct args {
    std::string dir;
    std::string firmware;
    std::string agent;
    std::vector<std::string> trust;
  };
  auto a = std::make_shared<args>();
  CLI::App* sub = app.add_subcommand("init", "Create a device root in DIR (new or empty) holding a firmware");
  sub->add_option("DIR", a->dir, "device root to create")->required();
  sub->add_option("--firmware", a->firmware, "firmware directory the device holds")->required();
  sub->add_option("--agent", a->agent,
                  "agent to install when the firmware has no lum_fota_reco (default: the one built with this tool)");
  sub->add_option("--trust", a->trust,
                  "public key (lum_fota_pack keygen's KEY.pub) for the device's trust store /etc_ro/lum_fota/keys; "
                  "repeatable; with one, the device takes only packages signed by a trusted key");
  sub->callback([a, run] {
    std::string error;
    if (!init_device(a->dir, a->firmware, a->agent, &error) || !install_trusted_keys(a->dir, a->trust, &error)) {
      std::fprintf(stderr, "lum_fota_sim: %s\n", error.c_str());
      run->status = kExitFailed;
      return;
    }
    std::printf("device %s holds firmware %s\n", a->dir.c_str(), a->firmware.c_str());
    run->status = kExitOk;
  });
}

// place DIR PACKAGE [--firmware NEWFW]
void add_place(CLI::App& app, run_request* run) {
  struct args {
    std::string dir;
    std::string package;
    std::string firmware;
  };
  auto a = std::make_shared<args>();
  CLI::App* sub = app.add_subcommand(
      "place", "Put a package at /cache/lum_fota/delta.package, as the normal system's download would");
  sub->add_option("DIR", a->dir, "device root")->required();
  sub->add_option("PACKAGE", a->package, "delta package (a host file)")->required();
  sub->add_option("--firmware", a->firmware,
                  "firmware directory the package leads to, for status and the boot ROM's check of uboot");
  sub->callback([a, run] {
    sim_device dev;
    if (!open_or_report(a->dir, &dev)) {
      run->status = kExitFailed;
      return;
    }
    std::string error;
    if (!place_package(&dev, a->package, a->firmware, &error)) {
      std::fprintf(stderr, "lum_fota_sim: %s\n", error.c_str());
      run->status = kExitFailed;
      return;
    }
    std::printf("package %s placed on the device as /cache/lum_fota/delta.package\n", a->package.c_str());
    run->status = kExitOk;
  });
}

// boot DIR: one power-on.
void add_boot(CLI::App& app, run_request* run) {
  auto a = std::make_shared<boot_args>();
  CLI::App* sub =
      app.add_subcommand("boot", "One power-on: boot loader, recovery start-up sequence or normal system");
  add_boot_options(sub, a.get(), false);
  sub->callback([a, run] {
    sim_device dev;
    if (!open_or_report(a->dir, &dev)) {
      run->status = kExitFailed;
      return;
    }
    const boot_result b = boot_once(dev, a->options(), nullptr);
    std::printf("%s\n", b.line.c_str());
    run->status = b.end == boot_end::cannot_boot ? kExitFailed : kExitOk;
  });
}

int report_rest(const run_summary& s) {
  if (s.rested) {
    std::printf("device rests in the normal system after %u boot%s\n", s.boots, s.boots == 1 ? "" : "s");
    return kExitOk;
  }
  if (s.cannot_boot) {
    std::printf("device cannot boot (after %u boot%s)\n", s.boots, s.boots == 1 ? "" : "s");
  } else {
    std::printf("device did not come to rest within %u boot%s\n", s.boots, s.boots == 1 ? "" : "s");
  }
  return kExitFailed;
}

// run DIR: boots until the device rests.
void add_run(CLI::App& app, run_request* run) {
  auto a = std::make_shared<boot_args>();
  CLI::App* sub = app.add_subcommand("run", "Boot until the device rests in the normal system with no update pending");
  add_boot_options(sub, a.get(), true);
  sub->callback([a, run] {
    sim_device dev;
    if (!open_or_report(a->dir, &dev)) {
      run->status = kExitFailed;
      return;
    }
    run->status = report_rest(run_until_rest(dev, a->max_boots, a->options(), nullptr, stdout));
  });
}

// powercut DIR --at N | --count
void add_powercut(CLI::App& app, run_request* run) {
  struct args : boot_args {
    unsigned long long cut_at = 0;
    bool count = false;
    bool list = false;
    bool lose_unsynced = false;
  };
  auto a = std::make_shared<args>();
  CLI::App* sub = app.add_subcommand("powercut", "Like run, with the power failing at one write point");
  add_boot_options(sub, a.get(), true);
  CLI::Option* at = sub->add_option("--at", a->cut_at,
                                    "cut the power at the N-th write-like system call of the agent and the programs "
                                    "it starts (over all boots)")
                        ->type_name("N")
                        ->check(cli::number_range(1, ~0ull));
  CLI::Option* count =
      sub->add_flag("--count", a->count, "run traced without a cut and print the number of write points");
  at->excludes(count);
  sub->add_flag("--list", a->list, "with --count: print each write point")->needs(count);
  sub->add_flag("--lose-unsynced", a->lose_unsynced,
                "every write not yet made durable (fsync, directory fsync, sync) is lost at the cut as well")
      ->excludes(count);
  sub->callback([a, run, at, count] {
    if (at->count() == 0 && count->count() == 0) {
      // One line, like every other usage error.
      std::fprintf(stderr, "lum_fota_sim powercut: give --at N or --count (lum_fota_sim powercut --help shows the usage)\n");
      run->status = cli::kExitUsage;
      return;
    }
    sim_device dev;
    if (!open_or_report(a->dir, &dev)) {
      run->status = kExitFailed;
      return;
    }
    // The tracer keeps one descriptor per file changed since it was last synced.
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      (void)setrlimit(RLIMIT_NOFILE, &lim);
    }
    power_plan plan;
    plan.active = true;
    plan.opt.cut_at = a->cut_at;
    plan.opt.lose_unsynced = a->lose_unsynced;
    plan.opt.listing = a->list ? stdout : nullptr;
    const run_summary s = run_until_rest(dev, a->max_boots, a->options(), &plan, stdout);
    if (a->count) {
      std::printf("write points: %llu\n", static_cast<unsigned long long>(plan.count));
    } else if (!plan.done) {
      std::printf("no power cut: the run made %llu write points\n", static_cast<unsigned long long>(plan.count));
    }
    run->status = report_rest(s);
  });
}

// status DIR
void add_status(CLI::App& app, run_request* run) {
  auto dir = std::make_shared<std::string>();
  CLI::App* sub = app.add_subcommand(
      "status", "Every partition and image (size, CRC-32, old or new firmware) and the decoded state files");
  sub->add_option("DIR", *dir, "device root")->required();
  sub->callback([dir, run] {
    sim_device dev;
    if (!open_or_report(*dir, &dev)) {
      run->status = kExitFailed;
      return;
    }
    print_status(dev, stdout);
    run->status = kExitOk;
  });
}

using add_command = void (*)(CLI::App& app, run_request* run);
constexpr add_command kCommands[] = {add_init, add_place, add_boot, add_run, add_powercut, add_status};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"lum_fota_sim: a simulated device that runs lum_fota_reco's whole update job"};
  app.require_subcommand(1);
  cli::one_line_errors(app, "lum_fota_sim");
  run_request run;
  for (add_command add : kCommands) add(app, &run);
  const int rc = cli::parse(app, argc, argv);
  if (rc >= 0) return rc;
  std::fflush(stdout);
  return run.status;
}
