// --json of status, run and powercut: one JSON document on standard output
// with the keys the README names, and exit statuses that tell the three ends
// of an update apart.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "package_writer.h"
#include "sandbox.h"
#include "sim_test_env.h"

using lumtest::RunResult;
using nlohmann::json;
using simtest::files;
using simtest::make_device;
using simtest::scratch_dir;
using simtest::sim;

namespace {

// With exceptions turned off, bad input gives a discarded value, and text before or after the
// document counts as bad input too. The check is an EXPECT, so the caller goes on with whatever
// was returned.
json parse(const RunResult& r) {
  json doc = json::parse(r.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << "not one JSON document:\n" << r.out;
  return doc;
}

// Searches the items in order and returns the first match. A missing label gives a text that
// equals neither "old" nor "new", so the caller's comparison fails and its message names the
// label.
std::string item_firmware(const json& status, const std::string& label) {
  for (const json& it : status["items"]) {
    if (it["label"] == label) return it["firmware"];
  }
  return "(no item " + label + ")";
}

TEST(SimJson, StatusIsOneDocumentWithItemsAndState) {
  scratch_dir d;
  const std::string dev = d + "/dev";
  make_device(dev, true);
  const RunResult r = sim({"status", dev, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json doc = parse(r);
  EXPECT_EQ(doc["firmware"]["old"]["version"], "LUM_V1.0.0");
  EXPECT_EQ(doc["firmware"]["new"]["version"], "LUM_V1.1.0");
  EXPECT_EQ(doc["holds"], "old");
  EXPECT_EQ(item_firmware(doc, "/dev/mtd0 uboot"), "old");
  // Compared with nullptr, the value has to be JSON null; an empty string or 0 would fail.
  EXPECT_EQ(doc["state"]["update_status"]["value"], nullptr);
  EXPECT_EQ(doc["state"]["package"]["version"], "LUM_V1.0.0");
  EXPECT_EQ(doc["state"]["handover_flag"], "cleared");
  EXPECT_TRUE(doc["state"]["set_aside"].empty());
  // The installed agent carries the project version in its marker string.
  ASSERT_TRUE(doc["state"]["agent_version"].is_string()) << doc["state"];
  // rfind with start 0 can match only at the front, so this is a prefix test: text after the
  // version is accepted.
  EXPECT_EQ(doc["state"]["agent_version"].get<std::string>().rfind(LUM_FOTA_PROJECT_VERSION, 0), 0u);
  EXPECT_NE(sim({"status", dev}).out.find("agent version                      " LUM_FOTA_PROJECT_VERSION),
            std::string::npos);
}

// The three ends of a run, each with its exit status.
TEST(SimJson, RunAndPowercutTellTheEndsApart) {
  // Its version, LUM_V0.9.0, is neither the old firmware's nor the new one's; the "refused" case
  // places it on the device.
  lumtest::PackageBuilder other;
  other.set_version("LUM_V0.9.0");
  other.add_entry("nvrw", "no payload that matters");
  struct end_case {
    const char* name;
    std::vector<std::string> args;  // after the command word and DIR
    const char* command;
    bool other_package;
    int status;
    const char* result;
  };
  // Two boots are too few for the update, so "out of boots" stops part-way with a "mixed" result,
  // while the resumed cut ends just like the uncut run.
  const end_case cases[] = {
      {"updated", {}, "run", false, 0, "new"},
      {"refused", {}, "run", true, 3, "old"},
      {"out of boots", {"--max-boots", "2"}, "run", false, 4, "mixed"},
      {"cut and resumed", {"--at", "40", "--lose-unsynced"}, "powercut", false, 0, "new"},
  };
  for (const end_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir d;
    const std::string dev = d + "/dev";
    // The device starts without the usual package when the case places its own below.
    make_device(dev, !c.other_package);
    if (c.other_package) {
      lumtest::write_host_file(d + "/other", other.bytes());
      ASSERT_EQ(sim({"place", dev, d + "/other", "--firmware", files().new_dir}).status, 0);
    }
    std::vector<std::string> args = {c.command, dev, "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = sim(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const json doc = parse(r);
    EXPECT_EQ(doc["result"], c.result);
    EXPECT_EQ(doc["exit_status"], c.status);
    EXPECT_EQ(doc["boot_count"], doc["boots"].size());
    // A refused package still lets the device come to rest; only running out of boots does not.
    EXPECT_EQ(doc["rested"], c.status != 4);
    // In the "mixed" case this image is still old, so statuses 3 and 4 expect the same here.
    EXPECT_EQ(item_firmware(doc["status"], "/mnt/imagefs/ap_cpuap.bin"), c.status == 0 ? "new" : "old");
    if (std::string(c.command) == "powercut") {
      EXPECT_EQ(doc["power_cut"]["at"], 40);
      EXPECT_EQ(doc["power_cut"]["happened"], true);
      EXPECT_TRUE(doc["power_cut"]["write_point"].is_string());
    }
  }
}

TEST(SimJson, CountListsThePointsAsRecords) {
  scratch_dir d;
  const std::string dev = d + "/dev";
  make_device(dev, true);
  const RunResult r = sim({"powercut", dev, "--count", "--list", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json doc = parse(r);
  // Fatal, because the lines below index into the array.
  ASSERT_TRUE(doc["points"].is_array());
  EXPECT_EQ(doc["points"].size(), doc["write_points"]);
  // Points are numbered from 1, the same numbers that --at takes.
  EXPECT_EQ(doc["points"][0]["point"], 1);
  EXPECT_TRUE(doc["points"][0]["call"].is_string());
  EXPECT_EQ(doc["counted_on_copy"], true);
}

}  // namespace
