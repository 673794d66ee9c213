// lum_fota_pack: builds, inspects and checks delta packages on the host, with
// the agent's own code, so that what the tool accepts is what the device does.
//
// One subcommand is one add_<name> function that declares its arguments and
// the action to run, plus one row in kCommands. The action returns the exit
// status: 0 success, 1 failure (the agent's own messages say why). Usage errors
// exit with 2.
//
// Files named on the command line are host paths: the device seam is left with
// no root, which maps every path to itself.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "device.h"
#include "patch_engine.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The action of the subcommand that was given; set by its parse callback.
struct run_request {
  int status = kExitUsage;
};

// apply-patch OLD NEW PATCH: applies one BSDIFF40 patch offline with the
// engine the device uses, so that a patch is checked before it ships.
void add_apply_patch(CLI::App& app, run_request* run) {
  struct args {
    std::string old_path;
    std::string new_path;
    std::string patch_path;
  };
  auto a = std::make_shared<args>();
  CLI::App* sub = app.add_subcommand("apply-patch", "Apply a BSDIFF40 patch to OLD and write the result to NEW");
  sub->add_option("OLD", a->old_path, "old file (or an image of the partition)")->required();
  sub->add_option("NEW", a->new_path, "new file to write; left as it was when the patch fails before writing")
      ->required();
  sub->add_option("PATCH", a->patch_path, "BSDIFF40 patch file")->required();
  sub->callback([a, run] {
    run->status = lum_fota_applypatch(a->old_path.c_str(), a->new_path.c_str(), a->patch_path.c_str()) == 0
                      ? kExitOk
                      : kExitFailed;
  });
}

using add_command = void (*)(CLI::App& app, run_request* run);
constexpr add_command kCommands[] = {
    add_apply_patch,
};

}  // namespace

int main(int argc, char** argv) {
  (void)device_set_root(nullptr);

  CLI::App app{"lum_fota_pack: delta packages and patches for lum_fota_reco"};
  app.require_subcommand(1);
  run_request run;
  for (add_command add : kCommands) add(app, &run);

  // The argument parser reports usage errors by exception; this is the one
  // place that sees them, and it turns them into the usage exit status.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? kExitOk : kExitUsage;
  }
  std::fflush(stdout);
  return run.status;
}
