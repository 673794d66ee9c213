// Helper of bench/rootfs_bench.sh: the file-level add record against the shell
// loop that starts the same two utilities per file.
//
//   rootfs_bench agent N SIZE   N add records of SIZE-byte files applied by
//                               lum_fota_update_rootfs in a device root in
//                               /dev/shm; prints the seconds of the whole run
//   rootfs_bench loop N SIZE    the same files as sources, and a dash loop
//                               `cp SRC DST; chmod 644 DST` over them; prints
//                               the seconds of the loop
//
// The agent's run includes what it does once per run (reading the payload, the
// checks of every record before the first, the fsyncs and the clean-up
// commands at the end), so its figure per file is a little high for small N.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "device.h"
#include "kiv_log_message.h"
#include "package_writer.h"
#include "payloads.h"
#include "rootfs_update.h"

namespace {

bool write_file(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

std::string content(int i, size_t size) {
  std::string s(size, '\0');
  for (size_t k = 0; k < size; ++k) s[k] = static_cast<char>((k * 131 + static_cast<size_t>(i) * 7) % 251);
  return s;
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Both runs work in the host's /dev/shm, a tmpfs like the device's: the
// device root of the agent (its work files in /dev/shm, whose fsyncs cost
// nothing there, as on the device) and the loop's sources and destinations.
// A link from a root on disk to the host's tmpfs cannot stand in: the host
// build resolves every link inside the root.
std::string shm_dir() {
  char shm[] = "/dev/shm/rootfs_bench.XXXXXX";
  return mkdtemp(shm) == nullptr ? std::string() : std::string(shm);
}

int agent(int n, size_t size) {
  const std::string root = shm_dir();
  if (root.empty()) return 1;
  for (const char* d : {"/cache", "/cache/lum_fota", "/dev", "/dev/shm", "/usr", "/usr/share", "/usr/share/bench"}) {
    (void)mkdir((root + d).c_str(), 0755);
  }
  std::string payload;
  for (int i = 0; i < n; ++i) {
    lumtest::FileRecord r;
    r.name = "/usr/share/bench/f" + std::to_string(i);
    r.operate = 1;
    r.data = content(i, size);
    r.new_check = lumtest::content_checksum(r.data);
    payload += lumtest::file_record(r);
  }
  // A package as the device gets it: its header and one rootfs entry, which
  // the agent's table scans read as they would on the device.
  lumtest::PackageBuilder pb;
  pb.set_version("bench");
  pb.add_entry("rootfs", payload, 0, static_cast<uint32_t>(n));
  if (!pb.write_file(root + "/cache/lum_fota/delta.package")) return 1;
  if (device_set_root(root.c_str()) != 0) return 1;
  // The console goes nowhere, as on the device's serial line at speed.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  (void)kiv_open_message_file(&g_log_handle, "/cache/lum_fota/log", 0);
  const double t0 = now();
  const int rc = lum_fota_update_rootfs("rootfs", "/cache/lum_fota/delta.package", pb.payload_offset(0),
                                        static_cast<uint32_t>(payload.size()), static_cast<uint32_t>(n), 0);
  const double t = now() - t0;
  std::fprintf(stderr, "%.4f\n", t);
  (void)std::system(("rm -rf " + root).c_str());
  return rc == 0 ? 0 : 1;
}

int loop(int n, size_t size) {
  const std::string src = shm_dir();
  if (src.empty()) return 1;
  const std::string dst = src + "/dst";
  (void)mkdir(dst.c_str(), 0755);
  for (int i = 0; i < n; ++i) {
    if (!write_file(src + "/f" + std::to_string(i), content(i, size))) return 1;
  }
  const std::string script = "i=0; while [ $i -lt " + std::to_string(n) + " ]; do cp " + src + "/f$i " + dst +
                             "/f$i; chmod 644 " + dst + "/f$i; i=$((i + 1)); done";
  const double t0 = now();
  const int rc = std::system(("dash -c '" + script + "'").c_str());
  const double t = now() - t0;
  std::fprintf(stderr, "%.4f\n", t);
  (void)std::system(("rm -rf " + src).c_str());
  return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4) {
    const std::string cmd = argv[1];
    const int n = std::atoi(argv[2]);
    const size_t size = std::strtoul(argv[3], nullptr, 10);
    if (cmd == "agent") return agent(n, size);
    if (cmd == "loop") return loop(n, size);
  }
  std::fprintf(stderr, "usage: rootfs_bench agent|loop N SIZE\n");
  return 2;
}
