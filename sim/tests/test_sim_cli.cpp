// lum_fota_sim's command line: every command has its own --help, and every
// usage error is one line on standard error that says where the usage is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox.h"
#include "sim_test_env.h"

using lumtest::RunResult;
using simtest::sim;

namespace {

// Counts newline characters, not pieces of text: "a\nb" gives 1, and a message without a final
// newline gives 0.
size_t lines_of(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

TEST(SimUsage, EveryCommandHasItsOwnHelp) {
  for (const char* command : {"init", "place", "clone", "boot", "run", "powercut", "status", "sweep"}) {
    SCOPED_TRACE(command);
    const RunResult help = sim({command, "--help"});
    EXPECT_EQ(help.status, 0);
    // The command's name is searched together with the program's name, so a help text that merely
    // uses a word like "run" in a sentence does not pass.
    EXPECT_NE(help.out.find(std::string("lum_fota_sim ") + command), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
  }
}

// Each case runs the real binary and checks the whole contract of a usage error: exit status 2,
// nothing on standard output, one newline on standard error, the expected text at its start and a
// pointer to --help.
TEST(SimUsage, AUsageErrorIsOneLineThatSaysWhatIsWrong) {
  struct usage_case {
    std::vector<std::string> args;
    std::string says;
  };
  // The texts name the command once it is known; without one, or with an unknown one, they start
  // with the program alone. "0" and "many" share a message because a number out of range and a
  // word that is no number are refused alike.
  const usage_case cases[] = {
      {{}, "lum_fota_sim: A subcommand is required"},
      {{"bogus", "/tmp/x"}, "lum_fota_sim: unknown command bogus"},
      {{"run"}, "lum_fota_sim run: DIR is required"},
      {{"init", "/tmp/x"}, "lum_fota_sim init: --firmware is required"},
      {{"run", "/tmp/x", "--max-boots"}, "lum_fota_sim run: --max-boots: 1 required N missing"},
      {{"run", "/tmp/x", "--max-boots", "0"}, "lum_fota_sim run: --max-boots: a number from 1 to 10000"},
      {{"run", "/tmp/x", "--max-boots", "many"}, "lum_fota_sim run: --max-boots: a number from 1 to 10000"},
      {{"run", "/tmp/x", "--frobnicate"}, "lum_fota_sim run: The following argument was not expected: --frobnicate"},
      {{"powercut", "/tmp/x"}, "lum_fota_sim powercut: give --at N or --count"},
      {{"powercut", "/tmp/x", "--at", "0"}, "lum_fota_sim powercut: --at: a number from 1 on"},
      {{"powercut", "/tmp/x", "--at", "3", "--count"}, "lum_fota_sim powercut: --at excludes --count"},
      {{"powercut", "/tmp/x", "--at", "3", "--list"}, "lum_fota_sim powercut: --list requires --count"},
      {{"clone", "/tmp/x"}, "lum_fota_sim clone: DST is required"},
      {{"sweep"}, "lum_fota_sim sweep: give a device DIR or --firmware OLD --package PKG"},
      {{"sweep", "/tmp/x", "--mode", "fast"}, "lum_fota_sim sweep: --mode: fast not in {kill,lose-unsynced,both}"},
      {{"sweep", "/tmp/x", "--points", "some"}, "lum_fota_sim sweep: --points: a number or all"},
      {{"sweep", "--firmware", "/tmp/fw"}, "lum_fota_sim sweep: --firmware requires --package"},
      {{"sweep", "/tmp/x", "--firmware", "/tmp/fw", "--package", "p"}, "lum_fota_sim sweep: DIR excludes --firmware"},
  };
  for (const usage_case& c : cases) {
    // The joined arguments label a failure, since the cases share the same checks; the first case
    // has no arguments and gives an empty label.
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const RunResult r = sim(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines_of(r.err), 1u) << r.err;
    // rfind with position 0 can match only at the start, so 0 means that the line begins with the
    // text. What follows it is left open apart from --help.
    EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
  }
}

}  // namespace
