// lum_fota_sim: a simulated device that runs the update agent's whole job on
// any Linux machine: boot loader, recovery start-up sequence, normal system,
// flash partitions, and power cuts at any write.
//
// One subcommand is one add_<name> function that declares its arguments and
// the action to run, plus one row in kCommands. Exit statuses: 0 success, 1
// failure, 2 usage error; run and powercut tell CI how the device ended: 0 at
// rest with the new firmware, 3 at rest with the old one (the package refused
// or the update failed and set aside), 4 mixed or not at rest.
//
// --json: one JSON document on standard output (keys in the README); the
// progress lines go into it, and --verbose console output to standard error.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "boot.h"
#include "cli_support.h"
#include "device_root.h"
#include "nand_model.h"
#include "status.h"
#include "sweep.h"

#include <nlohmann/json.hpp>

namespace {

using cli::add_command;
using cli::kExitFailed;
using cli::kExitOk;
using cli::run_request;
// Both boot_args and the sweep arguments start from this value, and sweep leaves --max-boots out
// of its reproduce commands when the value in use equals it. The help texts spell out "default
// 20", so they have to change together with it.
constexpr unsigned kDefaultMaxBoots = 20;
constexpr int kExitOldFirmware = 3;
constexpr int kExitMixed = 4;

// While a --json command runs, what would go to standard output (the agent's
// console under --verbose, progress lines) goes to standard error, so that
// standard output holds the document alone.
struct json_stdout {
  // -1 means that standard output is not redirected. print and the destructor both test it, so the
  // original descriptor is put back and closed once.
  int saved = -1;
  explicit json_stdout(bool on) {
    if (!on) return;
    // Text already buffered belongs to the real standard output, so it has to leave before
    // descriptor 1 is switched.
    std::fflush(stdout);
    saved = ::dup(1);
    if (saved >= 0) (void)::dup2(2, 1);
  }
  // Ends the redirection and then writes the document. The flush comes first because lines still
  // buffered would otherwise come out after the switch back, in front of the JSON. Later printf
  // calls reach the real standard output again, so this has to be the command's last output.
  void print(const nlohmann::json& doc) {
    std::fflush(stdout);
    if (saved >= 0) {
      (void)::dup2(saved, 1);
      ::close(saved);
      // Tells the destructor that the descriptor is already restored and closed.
      saved = -1;
    }
    std::printf("%s\n", doc.dump(2).c_str());
  }
  // Puts standard output back when the scope is left without print, for example by an exception.
  // It flushes first for the same reason as print does.
  ~json_stdout() {
    if (saved >= 0) {
      std::fflush(stdout);
      (void)::dup2(saved, 1);
      ::close(saved);
    }
  }
};

// Lines written to a memory stream.
struct line_capture {
  // open_memstream sets buf and len, and they are current only after a flush or a close. The
  // buffer belongs to this struct, which therefore must not be copied: two copies would close one
  // stream and free one buffer twice.
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = nullptr;
  line_capture() { f = open_memstream(&buf, &len); }
  // Flushes so that buf and len are current, then cuts the text at its newlines. The stream stays
  // open, so this can be called while more is still to be written.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    if (f != nullptr) std::fflush(f);
    std::string all = buf != nullptr ? std::string(buf, len) : std::string();
    // The text "a\nb\n" has size 4. The first pass pushes "a" and moves to 2, the second pushes
    // "b" and moves to 4, and the loop ends, so a final newline makes no empty last line. An empty
    // line in the middle is kept, and a last line without a newline is taken whole.
    for (size_t at = 0; at < all.size();) {
      const size_t nl = all.find('\n', at);
      out.push_back(all.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
      at = nl == std::string::npos ? all.size() : nl + 1;
    }
    return out;
  }
  ~line_capture() {
    // The stream has to be closed before the free, because fclose still writes to the buffer and
    // may move it.
    if (f != nullptr) std::fclose(f);
    std::free(buf);
  }
};

// Prints the reason itself on failure, so callers only have to set their exit status and return.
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
  bool json = false;
  // Carries over only what concerns a single boot. The boot limit goes to run_until_rest as its
  // own argument, and json is handled by the command.
  boot_options options() const {
    boot_options o;
    o.recovery_kernel = recovery_kernel;
    o.verbose = verbose;
    return o;
  }
};

// Here max_boots is a switch, not a number: false leaves out both --max-boots and --json, for the
// command that makes one power-on. CLI11 keeps references to the fields of a until the command
// line is parsed, so a has to outlive this call.
void add_boot_options(CLI::App* sub, boot_args* a, bool max_boots) {
  sub->add_option("DIR", a->dir, "device root")->required();
  if (max_boots) {
    sub->add_option("--max-boots", a->max_boots, "boots at most (default 20)")->type_name("N")->check(cli::number_range(1, 10000));
  }
  sub->add_flag("--recovery-kernel", a->recovery_kernel, "run update_recovery_kernel in place of update_system");
  sub->add_flag("--verbose", a->verbose, "the agent's console on standard output too (standard error with --json)");
  if (max_boots) sub->add_flag("--json", a->json, "one JSON document on standard output");
}

// init DIR --firmware FW [--agent PATH] [--trust PUB]...
void add_init(CLI::App& app, run_request* run) {
  struct args {
    std::string dir;
    std::string firmware;
    std::string agent;
    std::vector<std::string> trust;
  };
  // The options write into this object and the callback reads it during parsing, after add_init
  // has returned. The shared pointer captured by the callback keeps it alive until then; the other
  // commands do the same.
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
    // The keys go into the root that init_device has just made, so the order is fixed. When
    // init_device fails, the || skips the keys, and error holds the reason of whichever step
    // failed.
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
    // An empty a->firmware means that --firmware was not given, and then no target firmware is
    // registered.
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
    // The null plan means no tracing and no power cut.
    const boot_result b = boot_once(dev, a->options(), nullptr);
    std::printf("%s\n", b.line.c_str());
    // Only a device that cannot boot counts as a failure here. A boot in which an update was
    // refused still exits with 0; run is the command that judges the firmware.
    run->status = b.end == boot_end::cannot_boot ? kExitFailed : kExitOk;
  });
}

// The closing lines of run and powercut, and their exit status.
int report_rest(const sim_device& dev, const run_summary& s, device_verdict* verdict) {
  *verdict = judge_device(dev, s.rested);
  // Says how the boots ended; the verdict on the firmware follows as a separate line. With neither
  // flag set, the boot limit ran out.
  if (s.rested) {
    std::printf("device rests in the normal system after %u boot%s\n", s.boots, s.boots == 1 ? "" : "s");
  } else if (s.cannot_boot) {
    std::printf("device cannot boot (after %u boot%s)\n", s.boots, s.boots == 1 ? "" : "s");
  } else {
    std::printf("device did not come to rest within %u boot%s\n", s.boots, s.boots == 1 ? "" : "s");
  }
  switch (*verdict) {
    case device_verdict::new_firmware:
      std::printf("result: new firmware\n");
      return kExitOk;
    case device_verdict::old_firmware: {
      // Each entry is the suffix that follows "delta.package" in the file name, and the first one
      // is reported. An empty list means that no package was set aside, so a device that never had
      // an update also ends here with status 3.
      const std::vector<std::string> aside = set_aside_packages(dev);
      std::printf("result: old firmware (%s)\n",
                  aside.empty() ? "no update ran" : ("package set aside as delta.package" + aside.front()).c_str());
      return kExitOldFirmware;
    }
    default:
      // The remaining verdicts share status 4. Whether the device rested tells a mixture of
      // firmwares from a device that is still in the middle of something.
      std::printf("result: %s\n", s.rested ? "mixed: neither firmware wholly (status shows each item)" : "not at rest");
      return kExitMixed;
  }
}

// Needs the verdict and status from report_rest, so it is called after it. status_json looks at
// the device now, so the device root must still exist: powercut --count removes its copy only
// after this.
nlohmann::json run_json(const char* command, const sim_device& dev, const run_summary& s, device_verdict v, int rc,
                        const std::vector<std::string>& boots) {
  return {{"command", command},     {"device", dev.root},          {"boots", boots},
          {"boot_count", s.boots},  {"rested", s.rested},          {"cannot_boot", s.cannot_boot},
          {"result", verdict_name(v)}, {"exit_status", rc},        {"status", status_json(dev)}};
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
    // Redirects only once the device is open, so an open failure gives a message on standard error
    // and no document.
    json_stdout out(a->json);
    line_capture boots;
    // In JSON mode the boot lines are collected for the "boots" array; otherwise they appear
    // directly, as the boots happen.
    const run_summary sum = run_until_rest(dev, a->max_boots, a->options(), nullptr, a->json ? boots.f : stdout);
    device_verdict v;
    run->status = report_rest(dev, sum, &v);
    // report_rest has printed its lines by now, and under --json they went to standard error.
    // print ends the redirection, so it comes last.
    if (a->json) out.print(run_json("run", dev, sum, v, run->status, boots.lines()));
  });
}

// powercut DIR --at N | --count
void add_powercut(CLI::App& app, run_request* run) {
  struct args : boot_args {
    // 0 means no cut. The range of --at starts at 1, so the value stays 0 only when --at was not
    // given.
    unsigned long long cut_at = 0;
    bool count = false;
    bool list = false;
    bool lose_unsynced = false;
    bool stop_after_cut = false;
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
  // Together with the check at the start of the callback this leaves exactly one of --at and
  // --count: CLI11 refuses both, and the callback refuses neither.
  at->excludes(count);
  sub->add_flag("--list", a->list, "with --count: print each write point")->needs(count);
  sub->add_flag("--lose-unsynced", a->lose_unsynced,
                "every write not yet made durable (fsync, directory fsync, sync) is lost at the cut as well")
      ->excludes(count);
  sub->add_flag("--stop-after-cut", a->stop_after_cut,
                "boot no further once the boot that the power cut ended is over (exit status 5); `run` boots on")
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
    // Counting runs the whole update; it runs on a copy, so that the device
    // is left as it was and a second count finds the same points.
    std::string copy_dir;
    if (a->count) {
      std::string error;
      // Asks for room for two root file system partitions, four uboot partitions and 8 MiB. With
      // 32 MiB and 1 MiB partitions that is 64 + 4 + 8 = 76 MiB. The ull factors make the products
      // 64-bit; the sizes are uint32_t, and doubling one of 2 GiB would wrap to 0.
      copy_dir = make_sweep_work_dir(1, 2ull * dev.rootfs_size + 4ull * dev.uboot_size + (8u << 20));
      // The last step opens the copy into dev itself, so everything below, the agent's device seam
      // included, works on the copy. The message after counting therefore names a->dir and not
      // dev.root.
      if (copy_dir.empty() || !copy_device(dev.root, copy_dir + "/device", &error) ||
          !open_device(copy_dir + "/device", &dev, &error)) {
        // When no directory could be made, error was never filled, so a fixed text stands in for
        // it.
        std::fprintf(stderr, "lum_fota_sim: %s\n", copy_dir.empty() ? "no directory for a copy of the device" : error.c_str());
        if (!copy_dir.empty()) remove_tree(copy_dir);
        run->status = kExitFailed;
        return;
      }
    }
    // The tracer keeps one descriptor per file changed since it was last synced.
    struct rlimit lim;
    // A process may raise its soft limit up to the hard limit without privileges. If this fails,
    // the run goes on with the limit it has.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      (void)setrlimit(RLIMIT_NOFILE, &lim);
    }
    json_stdout out(a->json);
    line_capture boots;
    line_capture listing;
    // One plan serves all boots of the run, because the N of --at is counted across them.
    // Afterwards it also holds the results: count, done, cut_what and lost.
    power_plan plan;
    plan.active = true;
    plan.opt.cut_at = a->cut_at;
    plan.opt.lose_unsynced = a->lose_unsynced;
    // --list requires --count, so a listing exists only for a counting run. Under --json it goes
    // to memory and is split into fields again below.
    plan.opt.listing = a->list ? (a->json ? listing.f : stdout) : nullptr;
    plan.stop_after_cut = a->stop_after_cut;
    const run_summary s = run_until_rest(dev, a->max_boots, a->options(), &plan, a->json ? boots.f : stdout);
    // The device has not come to rest here, so there is no verdict and report_rest is left out. No
    // copy has to be removed either, since --stop-after-cut excludes --count.
    if (s.stopped_after_cut) {
      std::printf("stopped after the power cut, %u boot%s made\n", s.boots, s.boots == 1 ? "" : "s");
      if (a->json) {
        out.print(nlohmann::json{{"command", "powercut"}, {"device", dev.root}, {"boots", boots.lines()}, {"boot_count", s.boots},
                   {"stopped_after_cut", true}, {"exit_status", kExitStoppedAfterCut}, {"write_points", plan.count}});
      }
      run->status = kExitStoppedAfterCut;
      return;
    }
    if (a->count) {
      std::printf("write points: %llu\n", static_cast<unsigned long long>(plan.count));
      std::printf("(counted on a copy: %s is as it was)\n", a->dir.c_str());
    } else if (!plan.done) {
      // N was beyond the last write point. With --at 5000 on an update of 1200 points, the update
      // runs through undisturbed, and the exit status is that of a normal run.
      std::printf("no power cut: the run made %llu write points\n", static_cast<unsigned long long>(plan.count));
    }
    device_verdict v;
    run->status = report_rest(dev, s, &v);
    if (a->json) {
      nlohmann::json doc = run_json("powercut", dev, s, v, run->status, boots.lines());
      doc["write_points"] = plan.count;
      if (a->count) {
        doc["counted_on_copy"] = true;
        doc.erase("status");  // of the copy, which is gone
        nlohmann::json points = nlohmann::json::array();
        // Without --list nothing was written to the listing, so this loop has no lines to go
        // through.
        for (const std::string& line : listing.lines()) {
          std::vector<std::string> f;
          // Splits the line at its tabs. In "7\ta\tb\tc" they are at 1, 3 and 5, which gives four
          // fields; the last one is pushed before the break, because no tab follows it.
          for (size_t at = 0;;) {
            const size_t tab = line.find('\t', at);
            f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
          }
          // A line with another number of fields is not a write point record and is left out.
          if (f.size() == 4) {
            points.push_back({{"point", std::strtoull(f[0].c_str(), nullptr, 10)}, {"call", f[1]},
                              {"process", f[2]}, {"run", f[3]}});
          }
        }
        // The key appears only when the list was asked for, so an absent "points" is not mistaken
        // for an update without write points.
        if (a->list) doc["points"] = points;
      } else {
        // "happened" is false when the run ended before point N was reached, and "write_point" is
        // then null.
        doc["power_cut"] = {{"at", a->cut_at},
                            {"lose_unsynced", a->lose_unsynced},
                            {"happened", plan.done},
                            {"write_point", plan.done ? nlohmann::json(plan.cut_what) : nlohmann::json(nullptr)},
                            {"writes_lost", plan.lost}};
      }
      out.print(doc);
    }
    // The copy has to last until here, because the verdict and the JSON document are both made
    // from it.
    if (a->count) remove_tree(copy_dir);
  });
}

// status DIR
void add_status(CLI::App& app, run_request* run) {
  auto dir = std::make_shared<std::string>();
  CLI::App* sub = app.add_subcommand(
      "status", "Every partition and image (size, CRC-32, old or new firmware) and the decoded state files");
  auto json = std::make_shared<bool>(false);
  sub->add_option("DIR", *dir, "device root")->required();
  sub->add_flag("--json", *json, "one JSON document on standard output");
  sub->callback([dir, json, run] {
    sim_device dev;
    if (!open_or_report(*dir, &dev)) {
      run->status = kExitFailed;
      return;
    }
    // The document is the only thing this callback prints to standard output, so it needs no
    // json_stdout.
    if (*json) {
      std::printf("%s\n", status_json(dev).dump(2).c_str());
    } else {
      print_status(dev, stdout);
    }
    run->status = kExitOk;
  });
}

// clone SRC DST
void add_clone(CLI::App& app, run_request* run) {
  struct args {
    std::string from;
    std::string to;
  };
  auto a = std::make_shared<args>();
  CLI::App* sub = app.add_subcommand("clone", "Copy a device root, every partition, file and state, to a new directory");
  sub->add_option("SRC", a->from, "device root")->required();
  sub->add_option("DST", a->to, "directory to create (must not exist)")->required();
  sub->callback([a, run] {
    sim_device dev;
    std::string error;
    if (!open_or_report(a->from, &dev)) {
      run->status = kExitFailed;
      return;
    }
    // Opening the copy checks that the result is a usable device root; the opened object is not
    // used further.
    sim_device copy;
    if (!copy_device(dev.root, a->to, &error) || !open_device(a->to, &copy, &error)) {
      std::fprintf(stderr, "lum_fota_sim: %s\n", error.c_str());
      run->status = kExitFailed;
      return;
    }
    std::printf("device %s is a copy of %s\n", a->to.c_str(), a->from.c_str());
    run->status = kExitOk;
  });
}

// A word of a command line as the shell reads it back.
std::string shell_word(const std::string& w) {
  // Words made only of these characters mean nothing special to a shell and stay readable without
  // quotes. The list says what is allowed, so any other character, such as a space, $ or ~, leads
  // to quoting. An empty word is quoted too, or it would vanish from the command line.
  if (!w.empty() && w.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-=+:,") ==
                        std::string::npos) {
    return w;
  }
  std::string q = "'";
  // Nothing can be escaped inside single quotes, so each quote in the word closes the string, adds
  // an escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Lets the printed commands work from any directory. The path is only prefixed, so ".." and links
// stay as given, and it need not exist. If the current directory cannot be read, the path is
// returned unchanged.
std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + path : path;
}

// sweep DIR | --firmware OLD --package PKG
void add_sweep(CLI::App& app, run_request* run) {
  struct args {
    std::string dir;
    std::string firmware;
    std::string package;
    std::string new_firmware;
    std::string agent;
    // Kept as text because it takes the word "all" as well as a number; the callback converts it.
    std::string points = "300";
    std::string mode = "both";
    // 0 means not given and is replaced by the number of usable processors. The option's range
    // starts at 1, so a user cannot pass it.
    unsigned jobs = 0;
    unsigned max_boots = kDefaultMaxBoots;
    bool recovery_kernel = false;
    bool keep = false;
    bool json = false;
  };
  auto a = std::make_shared<args>();
  CLI::App* sub = app.add_subcommand(
      "sweep", "Cut the power at every write point (or a sample) of an update, each on a fresh copy of the device");
  CLI::Option* dir = sub->add_option("DIR", a->dir, "device root with a placed package (it is not changed)");
  CLI::Option* fw = sub->add_option("--firmware", a->firmware, "firmware directory of the devices the package is for");
  CLI::Option* pkg = sub->add_option("--package", a->package, "delta package to sweep");
  sub->add_option("--new", a->new_firmware, "with --firmware: firmware directory the package leads to (for status)")
      ->needs(fw);
  sub->add_option("--agent", a->agent, "with --firmware: agent to install when the firmware has none")->needs(fw);
  // A device root and a firmware with a package are two separate forms of the command. The two
  // needs calls that follow make --firmware and --package come together or not at all.
  dir->excludes(fw)->excludes(pkg);
  fw->needs(pkg);
  pkg->needs(fw);
  sub->add_option("--points", a->points, "cut points per mode, evenly spread, or all (default 300)")
      ->type_name("N|all")
      ->check(CLI::Validator(
          [](std::string& v) {
            // number_range takes its argument by reference, so it gets a copy and the user's text
            // stays as it is. In CLI11 an empty result means accepted: "all" and "300" pass, while
            // "0" and "x" get the message that names both choices.
            std::string t = v;
            return v == "all" ? std::string() : cli::number_range(1, ~0ull)(t).empty() ? std::string() : "a number or all";
          },
          ""));
  sub->add_option("--mode", a->mode,
                  "kill: the processes die at the cut; lose-unsynced: every write not yet durable is lost too; both "
                  "(default)")
      ->type_name("MODE")
      ->check(CLI::IsMember({"kill", "lose-unsynced", "both"}));
  sub->add_option("--jobs", a->jobs, "cut points run at once (default: one per usable processor)")
      ->type_name("N")
      ->check(cli::number_range(1, 1024));
  sub->add_option("--max-boots", a->max_boots, "boots at most per cut point (default 20)")
      ->type_name("N")
      ->check(cli::number_range(1, 10000));
  sub->add_flag("--recovery-kernel", a->recovery_kernel, "run update_recovery_kernel in place of update_system");
  sub->add_flag("--keep", a->keep, "keep the device roots of up to 5 cut points that did not converge");
  sub->add_flag("--json", a->json, "one JSON document on standard output");
  sub->footer(
      "Exit status 0 when every cut point converged (the device rests with every partition, image, mirror, the tree\n"
      "and the agent equal to what the update without a cut leaves, or to the old firmware when the package was set\n"
      "aside), 1 when one did not or the sweep could not run, 2 on a usage error.");
  sub->callback([a, run, dir] {
    // Only the case with neither form is left to check here. The option rules already reject a
    // mixture and half of the second form.
    if (dir->count() == 0 && a->package.empty()) {
      std::fprintf(stderr,
                   "lum_fota_sim sweep: give a device DIR or --firmware OLD --package PKG (lum_fota_sim sweep --help "
                   "shows the usage)\n");
      run->status = cli::kExitUsage;
      return;
    }
    sweep_options opt;
    // 0 stands for every write point in run_sweep. It cannot be confused with user input, because
    // the validator refuses 0.
    opt.points = a->points == "all" ? 0 : std::strtoull(a->points.c_str(), nullptr, 10);
    if (a->mode == "both") {
      opt.modes = {cut_mode::kill, cut_mode::lose_unsynced};
    } else {
      opt.modes = {a->mode == "kill" ? cut_mode::kill : cut_mode::lose_unsynced};
    }
    opt.jobs = a->jobs != 0 ? a->jobs : usable_cpus();
    opt.max_boots = a->max_boots;
    opt.recovery_kernel = a->recovery_kernel;
    opt.keep = a->keep;
    // Progress is shown only when standard error is a terminal, which keeps it out of logs.
    opt.progress = ::isatty(2) != 0;
    char self[PATH_MAX];
    // readlink returns a length and writes no terminating zero, so the path is assigned below with
    // exactly n characters.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
      std::fprintf(stderr, "lum_fota_sim: cannot find its own executable\n");
      run->status = kExitFailed;
      return;
    }
    opt.sim_binary.assign(self, static_cast<size_t>(n));

    // The commands that reproduce one cut point, from what the user gave.
    std::string make;
    // The reproduce commands name only settings that differ from the defaults. An option that
    // changes how a cut point ends has to be added here, or the printed command would not repeat
    // the same run.
    std::string extra = a->max_boots != kDefaultMaxBoots ? " --max-boots " + std::to_string(a->max_boots) : "";
    if (a->recovery_kernel) extra += " --recovery-kernel";
    // This is the root that gets swept, either the user's own or, in the firmware form, a
    // temporary one made below. work stays empty in the first form, which is how the clean-up
    // knows that there is nothing to remove.
    std::string device = a->dir;
    std::string work;
    std::string error;
    if (!a->dir.empty()) {
      make = "lum_fota_sim clone " + shell_word(absolute(a->dir)) + " CUT";
    } else {
      // Built from what the user gave and not from the temporary device, which is gone by the time
      // anyone reads the command. CUT stays as a literal word for a directory of the user's
      // choice.
      make = "lum_fota_sim init CUT --firmware " + shell_word(absolute(a->firmware)) +
             (a->agent.empty() ? "" : " --agent " + shell_word(absolute(a->agent))) + " && lum_fota_sim place CUT " +
             shell_word(absolute(a->package)) +
             (a->new_firmware.empty() ? "" : " --firmware " + shell_word(absolute(a->new_firmware)));
      work = make_sweep_work_dir(1, 64u << 20);
      // When work is empty this is just "/device". It is never used then, because the condition
      // below tests work.empty() first.
      device = work + "/device";
      // The three steps depend on each other: the root has to exist before it can be opened, and
      // placing a package needs the opened device. quietly drops what init_device prints, while
      // its reason still arrives through error.
      sim_device dev;
      if (work.empty() || !quietly([&] { return init_device(device, a->firmware, a->agent, &error); }) ||
          !open_device(device, &dev, &error) || !place_package(&dev, a->package, a->new_firmware, &error)) {
        std::fprintf(stderr, "lum_fota_sim: %s\n", work.empty() ? "no directory for the device" : error.c_str());
        if (!work.empty()) remove_tree(work);
        run->status = kExitFailed;
        return;
      }
    }
    // For point 17 under lose_unsynced on a device /d this gives "rm -rf CUT && lum_fota_sim clone
    // /d CUT && lum_fota_sim powercut CUT --at 17 --lose-unsynced". The rm comes first because
    // clone wants a directory that does not exist yet.
    opt.reproduce = [make, extra](unsigned long long point, cut_mode m) {
      return "rm -rf CUT && " + make + " && lum_fota_sim powercut CUT --at " + std::to_string(point) +
             (m == cut_mode::lose_unsynced ? " --lose-unsynced" : "") + extra;
    };
    sweep_report report;
    const bool ok = run_sweep(device, opt, &report, &error);
    // Removed before the result is looked at, so the failure path and both output forms share this
    // one clean-up. The report is held in memory and does not need the directory.
    if (!work.empty()) remove_tree(work);
    if (!ok) {
      std::fprintf(stderr, "lum_fota_sim sweep: %s\n", error.c_str());
      // A reader of the JSON still gets a document when the sweep itself could not run, with
      // "error" in place of the per-mode results. The checks before run_sweep report on standard
      // error alone.
      if (a->json) {
        std::printf("%s\n", nlohmann::json({{"command", "sweep"}, {"error", error}, {"all_converged", false},
                                            {"exit_status", kExitFailed}})
                                .dump(2)
                                .c_str());
      }
      run->status = kExitFailed;
      return;
    }
    // Set before the output because the document includes it.
    run->status = report.all_converged() ? kExitOk : kExitFailed;
    if (a->json) {
      nlohmann::json modes = nlohmann::json::array();
      for (const mode_report& m : report.modes) {
        // Only the cut points that did not converge are listed one by one; the others appear as
        // counts.
        nlohmann::json failed = nlohmann::json::array();
        for (const cut_outcome& o : m.cuts) {
          if (o.converged) continue;
          failed.push_back({{"point", o.point},
                            {"reason", o.reason},
                            {"reproduce", o.reproduce},
                            {"kept", o.kept.empty() ? nlohmann::json(nullptr) : nlohmann::json(o.kept)},
                            {"output", o.output}});
        }
        // "converged_set_aside" is part of "converged", not an addition to it: with 300 converged
        // and 12 set aside, 288 ended with the update in place.
        modes.push_back({{"mode", cut_mode_name(m.mode)},
                         {"cut_points", m.cuts.size()},
                         {"converged", m.converged},
                         {"converged_set_aside", m.refused},
                         {"taken_from_equal_device", m.skipped},
                         {"not_converged", failed}});
      }
      std::printf("%s\n", nlohmann::json({{"command", "sweep"},
                                          {"write_points", report.write_points},
                                          {"clean_boots", report.clean_boots},
                                          {"modes", modes},
                                          {"all_converged", report.all_converged()},
                                          {"exit_status", run->status}})
                              .dump(2)
                              .c_str());
      return;
    }
    std::printf("clean update: %llu write points over %u boot%s\n",
                static_cast<unsigned long long>(report.write_points), report.clean_boots,
                report.clean_boots == 1 ? "" : "s");
    for (const mode_report& m : report.modes) {
      std::printf("sweep (%s): %zu cut point%s, %zu converged (%zu of them with the package set aside and the old "
                  "firmware kept), not converged: %s; %zu outcome%s taken from an equal device after the cut\n",
                  cut_mode_name(m.mode), m.cuts.size(), m.cuts.size() == 1 ? "" : "s", m.converged, m.refused,
                  describe_failures(m).c_str(), m.skipped, m.skipped == 1 ? "" : "s");
      for (const cut_outcome& o : m.cuts) {
        // Prints the reason and the command for each failure. The captured output of the run is
        // found only in the JSON form.
        if (o.converged) continue;
        std::printf("  cut at %llu (%s): %s\n    reproduce (CUT a new directory): %s\n", o.point,
                    cut_mode_name(m.mode), o.reason.c_str(), o.reproduce.c_str());
        if (!o.kept.empty()) std::printf("    kept: %s\n", o.kept.c_str());
      }
    }
  });
}

// The array takes its length from its rows, so adding a subcommand changes no count.
constexpr add_command kCommands[] = {add_init,     add_place,  add_clone, add_boot,
                                     add_run,      add_powercut, add_status, add_sweep};

}  // namespace

int main(int argc, char** argv) {
  // The device's own durability is modelled (the power-cut tracer's journal);
  // the simulator's flushes of its files to the host's disk would only wait.
  nand_model_skip_host_flush(true);
  // Partitions are read and compared whole at every boot: memory freed stays
  // with the process instead of being returned and faulted in again.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  // Free memory at the top of the heap goes back to the system only above 512 MiB. mallopt takes
  // an int, which this value fits; 2048 << 20 would overflow it.
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  return cli::run_tool("lum_fota_sim", "lum_fota_sim: a simulated device that runs lum_fota_reco's whole update job",
                       kCommands, argc, argv);
}
