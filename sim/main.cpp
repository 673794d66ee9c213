// lum_fota_sim: a simulated device that runs the update agent's whole job on
// any Linux machine: boot loader, recovery start-up sequence, normal system,
// flash partitions, and power cuts at any write.
//
// Exit statuses: 0 success (for run and powercut: the device rests in the
// normal system), 1 failure, 2 usage error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "boot.h"
#include "device_root.h"
#include "status.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr unsigned kDefaultMaxBoots = 20;

const char* kUsage =
    "usage: lum_fota_sim COMMAND DIR [options]\n"
    "\n"
    "  init DIR --firmware FW [--agent PATH] [--trust PUB]...\n"
    "      create a device root in DIR (new or empty) holding firmware directory FW;\n"
    "      the agent is FW/lum_fota_reco, else PATH, else the lum_fota_reco built with this tool\n"
    "  place DIR PACKAGE [--firmware NEWFW]\n"
    "      put PACKAGE at /cache/lum_fota/delta.package, as the normal system's download would;\n"
    "      NEWFW is the firmware it leads to, for status and the boot ROM's check of uboot\n"
    "  boot DIR [--recovery-kernel] [--verbose]\n"
    "      one power-on: boot loader, recovery start-up sequence or normal system\n"
    "  run DIR [--max-boots N] [--recovery-kernel] [--verbose]\n"
    "      boot until the device rests in the normal system with no update pending (default at most 20 boots)\n"
    "  powercut DIR --at N [--lose-unsynced] [--max-boots N] [--recovery-kernel] [--verbose]\n"
    "      like run, but the power fails at the N-th write-like system call of the agent and\n"
    "      the programs it starts (over all boots); with --lose-unsynced every write not yet\n"
    "      made durable (fsync, directory fsync, sync) is lost as well\n"
    "  powercut DIR --count [--list] [--max-boots N] [--recovery-kernel]\n"
    "      run traced without a cut and print the number of write points (--list: each of them)\n"
    "  status DIR\n"
    "      every partition and image (size, CRC-32, old or new firmware) and the state files\n";

int usage(const char* why) {
  if (why != nullptr) std::fprintf(stderr, "lum_fota_sim: %s\n", why);
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

struct args {
  std::string command;
  std::vector<std::string> positional;
  std::string firmware;
  std::string agent;
  std::vector<std::string> trust;  // public keys for the trust store
  unsigned max_boots = kDefaultMaxBoots;
  unsigned long long cut_at = 0;
  bool count = false;
  bool list = false;
  bool lose_unsynced = false;
  bool recovery_kernel = false;
  bool verbose = false;
};

bool parse_number(const char* text, unsigned long long* out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  *out = std::strtoull(text, &end, 10);
  return errno == 0 && *end == '\0';
}

// Returns 0 or the usage exit status.
int parse(int argc, char** argv, args* a) {
  if (argc < 2) return usage(nullptr);
  a->command = argv[1];
  if (a->command == "-h" || a->command == "--help" || a->command == "help") {
    std::fputs(kUsage, stdout);
    std::exit(kExitOk);
  }
  for (int i = 2; i < argc; ++i) {
    const std::string o = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "lum_fota_sim: %s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    unsigned long long n = 0;
    if (o == "--firmware") {
      const char* v = value("--firmware");
      if (v == nullptr) return usage(nullptr);
      a->firmware = v;
    } else if (o == "--agent") {
      const char* v = value("--agent");
      if (v == nullptr) return usage(nullptr);
      a->agent = v;
    } else if (o == "--trust") {
      const char* v = value("--trust");
      if (v == nullptr) return usage(nullptr);
      a->trust.push_back(v);
    } else if (o == "--max-boots") {
      if (!parse_number(value("--max-boots"), &n) || n == 0 || n > 10000) return usage("--max-boots takes 1 to 10000");
      a->max_boots = static_cast<unsigned>(n);
    } else if (o == "--at") {
      if (!parse_number(value("--at"), &n) || n == 0) return usage("--at takes a write point from 1 on");
      a->cut_at = n;
    } else if (o == "--count") {
      a->count = true;
    } else if (o == "--list") {
      a->list = true;
    } else if (o == "--lose-unsynced") {
      a->lose_unsynced = true;
    } else if (o == "--recovery-kernel") {
      a->recovery_kernel = true;
    } else if (o == "--verbose") {
      a->verbose = true;
    } else if (o == "-h" || o == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(kExitOk);
    } else if (!o.empty() && o[0] == '-') {
      return usage(("unknown option " + o).c_str());
    } else {
      a->positional.push_back(o);
    }
  }
  return 0;
}

int cmd_init(const args& a) {
  if (a.positional.size() != 1 || a.firmware.empty()) return usage("init takes DIR and --firmware FW");
  std::string error;
  if (!init_device(a.positional[0], a.firmware, a.agent, &error) ||
      !install_trusted_keys(a.positional[0], a.trust, &error)) {
    std::fprintf(stderr, "lum_fota_sim: %s\n", error.c_str());
    return kExitFailed;
  }
  std::printf("device %s holds firmware %s\n", a.positional[0].c_str(), a.firmware.c_str());
  return kExitOk;
}

bool open_or_report(const std::string& dir, sim_device* dev) {
  std::string error;
  if (open_device(dir, dev, &error)) return true;
  std::fprintf(stderr, "lum_fota_sim: %s\n", error.c_str());
  return false;
}

int cmd_place(const args& a) {
  if (a.positional.size() != 2) return usage("place takes DIR and PACKAGE");
  sim_device dev;
  if (!open_or_report(a.positional[0], &dev)) return kExitFailed;
  std::string error;
  if (!place_package(&dev, a.positional[1], a.firmware, &error)) {
    std::fprintf(stderr, "lum_fota_sim: %s\n", error.c_str());
    return kExitFailed;
  }
  std::printf("package %s placed at /cache/lum_fota/delta.package\n", a.positional[1].c_str());
  return kExitOk;
}

boot_options options_of(const args& a) {
  boot_options o;
  o.recovery_kernel = a.recovery_kernel;
  o.verbose = a.verbose;
  return o;
}

int cmd_boot(const args& a) {
  if (a.positional.size() != 1) return usage("boot takes DIR");
  sim_device dev;
  if (!open_or_report(a.positional[0], &dev)) return kExitFailed;
  const boot_result b = boot_once(dev, options_of(a), nullptr);
  std::printf("%s\n", b.line.c_str());
  return b.end == boot_end::cannot_boot ? kExitFailed : kExitOk;
}

int report_rest(const run_summary& s) {
  if (s.rested) {
    std::printf("device rests in the normal system after %u boot%s\n", s.boots, s.boots == 1 ? "" : "s");
    return kExitOk;
  }
  if (s.cannot_boot) {
    std::printf("device cannot boot (after %u boots)\n", s.boots);
  } else {
    std::printf("device did not come to rest within %u boots\n", s.boots);
  }
  return kExitFailed;
}

int cmd_run(const args& a) {
  if (a.positional.size() != 1) return usage("run takes DIR");
  sim_device dev;
  if (!open_or_report(a.positional[0], &dev)) return kExitFailed;
  return report_rest(run_until_rest(dev, a.max_boots, options_of(a), nullptr, stdout));
}

int cmd_powercut(const args& a) {
  if (a.positional.size() != 1) return usage("powercut takes DIR");
  if ((a.cut_at == 0) == !a.count) return usage("powercut takes either --at N or --count");
  if (a.list && !a.count) return usage("--list goes with --count");
  sim_device dev;
  if (!open_or_report(a.positional[0], &dev)) return kExitFailed;
  // The tracer keeps one descriptor per file changed since it was last synced.
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
  power_plan plan;
  plan.active = true;
  plan.opt.cut_at = a.cut_at;
  plan.opt.lose_unsynced = a.lose_unsynced;
  plan.opt.listing = a.list ? stdout : nullptr;
  const run_summary s = run_until_rest(dev, a.max_boots, options_of(a), &plan, stdout);
  if (a.count) {
    std::printf("write points: %llu\n", static_cast<unsigned long long>(plan.count));
  } else if (!plan.done) {
    std::printf("no power cut: the run made %llu write points\n", static_cast<unsigned long long>(plan.count));
  }
  return report_rest(s);
}

int cmd_status(const args& a) {
  if (a.positional.size() != 1) return usage("status takes DIR");
  sim_device dev;
  if (!open_or_report(a.positional[0], &dev)) return kExitFailed;
  print_status(dev, stdout);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  args a;
  const int rc = parse(argc, argv, &a);
  if (rc != 0) return rc;
  if (a.command == "init") return cmd_init(a);
  if (a.command == "place") return cmd_place(a);
  if (a.command == "boot") return cmd_boot(a);
  if (a.command == "run") return cmd_run(a);
  if (a.command == "powercut") return cmd_powercut(a);
  if (a.command == "status") return cmd_status(a);
  return usage(("unknown command " + a.command).c_str());
}
