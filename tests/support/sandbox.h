// A fresh simulated device root per test: the layout the host build of the
// agent expects (sim/bin stubs for reboot and mount), helpers to place and read
// device files, and a runner for the built agent.
#ifndef LUM_TEST_SANDBOX_H
#define LUM_TEST_SANDBOX_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace lumtest {

// Erase block of the simulated NAND.
constexpr uint32_t kMtdEraseSize = 0x20000;

// One simulated MTD partition: listed in "/proc/mtd" and backed by the file
// "/dev/mtdN". |content| fills its start, the rest reads as erased flash (0xFF).
// |number| -1 takes the next free device number.
struct MtdPartition {
  std::string name;
  uint32_t size = 0;
  std::string content;
  int number = -1;
};

class Sandbox {
 public:
  // Creates the root and points the agent's device seam at it.
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& root() const { return root_; }
  // Host path of a device path.
  std::string host(const std::string& device_path) const;

  void mkdirs(const std::string& device_path) const;
  // Writes a device file, creating its directories.
  void write(const std::string& device_path, const std::string& bytes, mode_t mode = 0644) const;
  std::string read(const std::string& device_path) const;
  bool exists(const std::string& device_path) const;
  off_t size(const std::string& device_path) const;
  mode_t mode(const std::string& device_path) const;

  // Adds MTD partitions: "/proc/mtd" is rewritten in the kernel's format with
  // every partition added so far, and each new one gets its "/dev/mtdN" file.
  // Returns the device paths ("/dev/mtdN") of the new partitions, in order.
  std::vector<std::string> add_partitions(const std::vector<MtdPartition>& parts);
  // Device path of a partition added before ("" when there is none).
  std::string mtd_device(const std::string& name) const;
  // The sysfs size file of mtd<n>, as the kernel shows it (decimal bytes).
  void set_mtd_sysfs_size(int n, uint64_t bytes) const;

  // Lines recorded by the simulated device.
  std::vector<std::string> kernel_calls() const;
  std::vector<std::string> reboot_calls() const;
  std::vector<std::string> mount_calls() const;

 private:
  std::string root_;
  std::vector<MtdPartition> mtd_;  // listed partitions, content not kept
};

// Base fixture: a sandbox per test, the run log released afterwards.
class SandboxTest : public ::testing::Test {
 protected:
  void TearDown() override;
  Sandbox sb;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  double seconds = 0;
};

// Runs the built agent with |args|. LUM_FOTA_ROOT is set to the sandbox's root
// unless |env| names it (an empty value unsets it); LUM_FOTA_NO_SLEEP=1 is set
// unless |env| names it.
RunResult run_agent(const Sandbox& sb, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {});

// Runs the agent's |command| until a run ends other than at a handshake reboot,
// ten runs at the most; |*runs| (when given) gets how many there were.
RunResult run_agent_to_end(const Sandbox& sb, const std::string& command, int* runs = nullptr);

// Runs any program with |args| and the given environment changes.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {});

// The command that starts |program|: the program itself, or the emulator and
// the program when the tests are cross-compiled and it is one of ours. For
// tests that start a program through a shell ("exec \"$@\"").
std::vector<std::string> launcher(const std::string& program);
// True when programs of ours run under an emulator.
bool emulated();

std::string read_host_file(const std::string& path);
void write_host_file(const std::string& path, const std::string& bytes, mode_t mode = 0644);
std::vector<std::string> split_lines(const std::string& text);
// Little-endian bytes of a 32-bit value.
std::string le32(uint32_t v);
// |len| bytes of a fixed pseudo-random pattern; different seeds differ, and no
// two 128 KiB blocks of one pattern are alike.
std::string pattern_bytes(size_t len, uint32_t seed = 1);

}  // namespace lumtest

#endif
