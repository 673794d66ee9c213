// What the host tools' command lines have in common: one error line that says
// where to look, sizes with units, the project version, the parse that turns
// usage errors into exit status 2, and the main that runs one subcommand.
#ifndef LUM_FOTA_CLI_SUPPORT_H
#define LUM_FOTA_CLI_SUPPORT_H

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lum_fota_version.h"
#include "size_text.h"

namespace cli {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The subcommand that was being parsed when the error came, or the tool.
inline const CLI::App* innermost(const CLI::App* app) {
  for (;;) {
    const auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.back();
  }
}

// Every usage error is one line on standard error: the command, what is
// wrong, and where the usage is shown.
inline void one_line_errors(CLI::App& app, const std::string& tool) {
  app.name(tool);
  // One project version for every program: "lum_fota_pack 1.0.0 (git ...)".
  app.set_version_flag("--version", tool + " " + LUM_FOTA_VERSION_FULL, "Print the version and exit");
  app.failure_message([tool](const CLI::App* a, const CLI::Error& e) {
    const CLI::App* sub = innermost(a);
    const std::string command = sub == a ? tool : tool + " " + sub->get_name();
    std::string what = e.what();
    for (char& c : what) {
      if (c == '\n') c = ' ';
    }
    return command + ": " + what + " (" + command + " --help shows the usage)\n";
  });
}

// A validator for a size in bytes with an optional unit ("512k", "1MiB").
inline CLI::Validator size_validator() {
  return CLI::Validator(
      [](std::string& text) {
        uint64_t v = 0;
        std::string why;
        return parse_size_text(text, &v, &why) ? std::string() : why;
      },
      "");
}

// The same, for a size that must be a whole number of 128 KiB erase blocks.
inline CLI::Validator partition_size_validator() {
  return CLI::Validator(
      [](std::string& text) {
        uint32_t v = 0;
        std::string why;
        return parse_partition_size(text, &v, &why) ? std::string() : why;
      },
      "");
}

// A whole number from |low| to |high|, shown in the usage as N.
inline CLI::Validator number_range(unsigned long long low, unsigned long long high) {
  return CLI::Validator(
      [low, high](std::string& text) {
        const std::string range = high == ~0ull ? "from " + std::to_string(low) + " on"
                                                : "from " + std::to_string(low) + " to " + std::to_string(high);
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return "a number " + range;
        errno = 0;
        const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
        if (errno != 0 || v < low || v > high) return "a number " + range;
        return std::string();
      },
      "");
}

// Parses the command line; returns -1 to go on, or the exit status (0 after
// --help or --version, 2 after a usage error).
inline int parse(CLI::App& app, int argc, char** argv) {
  // The argument parser reports usage errors by exception; this is the one
  // place that sees them, and it turns them into the usage exit status.
  const std::string first = argc > 1 ? argv[1] : "";
  if (!first.empty() && first[0] != '-' &&
      app.get_subcommands([&first](CLI::App* sub) { return sub->check_name(first); }).empty()) {
    std::fprintf(stderr, "%s: unknown command %s (%s --help lists the commands)\n", app.get_name().c_str(), argv[1],
                 app.get_name().c_str());
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? kExitOk : kExitUsage;
  }
  return -1;
}

// The action of the subcommand that was given; set by its parse callback.
struct run_request {
  int status = kExitUsage;
};

// Adds one subcommand to the tool; its callback sets the run's status.
using add_command = void (*)(CLI::App& app, run_request* run);

// A tool's main: exactly one of |commands|, parsed from the command line and
// run; the exit status.
template <size_t N>
int run_tool(const std::string& tool, const std::string& description, const add_command (&commands)[N], int argc,
             char** argv) {
  CLI::App app{description};
  app.require_subcommand(1);
  one_line_errors(app, tool);
  run_request run;
  for (add_command add : commands) add(app, &run);
  const int rc = parse(app, argc, argv);
  if (rc >= 0) return rc;
  std::fflush(stdout);
  return run.status;
}

}  // namespace cli

#endif
