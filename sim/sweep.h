// The power-cut sweep: one clean traced update of a device counts the write
// points W of the whole update (all boots) and keeps a copy of the device at
// the power-on of every boot that writes; then, for every write point N (or an
// evenly spread sample of them), a fresh copy of the device has its power cut
// at N and runs until it rests. A cut point converges when the device rests in
// the normal system with every partition and image (mirrors included), the
// root file system tree and the agent equal, byte for byte, to what the clean
// update left, or, when the package was set aside after the cut, to what the
// device held before.
//
// A cut at N starts from the copy taken at the power-on of the boot in which N
// falls, with the cut at N minus the write points of the boots before it and
// those boots counted against the boot limit: the boots before it would only
// repeat the clean update (the simulated device is deterministic), so the cut
// ends exactly as a replay from the first boot does. compare_replay shows it
// for each point it sweeps.
//
// `lum_fota_sim sweep` and the CTest sweep of the test firmware both run it.
#ifndef LUM_FOTA_SIM_SWEEP_H
#define LUM_FOTA_SIM_SWEEP_H

#include <cstdint>
#include <cstdio>
#include <sys/types.h>
#include <functional>
#include <map>
#include <string>
#include <vector>

// What a device holds, as far as a finished update is judged: the image files
// of /mnt/imagefs (but the hand-over flag file), the uboot and rootfs
// partitions, the live tree and the agent.
struct device_snapshot {
  std::map<std::string, std::string> images;  // device path -> bytes
  std::string uboot;
  std::string rootfs;
  std::string tree;  // the archive of the live tree
  std::string agent;
};
bool snapshot_device(const std::string& root, device_snapshot* out, std::string* error);

// Empty when the device at |root| holds |want| (both mirrors equal to their
// partitions' content in |want|); otherwise the first difference ("uboot-mirr",
// "/mnt/imagefs/ap_cpuap.bin", "rootfs tree", "/mnt/imagefs/x present").
std::string snapshot_differs(const device_snapshot& want, const std::string& root);

// Copies the device root |from| to |to| (which must not exist), every file
// with its mode. With |spares|, the large files that remove_device kept there
// become the copy's, each rewritten where it differs from |from|.
bool copy_device(const std::string& from, const std::string& to, std::string* error, const std::string& spares = "");

// Removes a device root; with |spares|, its large files are kept there for
// the next copy_device of a device like it.
void remove_device(const std::string& root, const std::string& spares);

// Empty when the trees at |a| and |b| hold the same names, each with the same
// type, mode and content (links by their targets); otherwise the first path
// that differs. Within file contents, the paths |a| and |b| and those of
// |also| count as one (a device names its own root in some of its files).
std::string tree_differs(const std::string& a, const std::string& b, const std::vector<std::string>& also = {});

// A new directory for device roots under the first base with room for
// |devices| devices of |device_bytes| each: $LUM_SWEEP_DIR, /dev/shm (RAM,
// since every cut point rewrites whole partitions; a container's small one is
// passed over), $TMPDIR, /tmp. Empty when none can be made.
std::string make_sweep_work_dir(unsigned devices, uint64_t device_bytes);

void remove_tree(const std::string& path);

// Removes a sweep's work directory when the sweep ends, however it ends,
// unless |keep| was set (a failing point's devices kept for a look).
struct sweep_work_dir_remover {
  std::string dir;
  bool keep = false;
  ~sweep_work_dir_remover() {
    if (!keep) remove_tree(dir);
  }
};

// Starts |args| (args[0] a path) with standard output and error going to
// |out_path| and returns its pid without waiting, or -1 when it cannot start.
pid_t spawn_to_file(const std::vector<std::string>& args, const std::string& out_path);

// The processors this process may run on (its CPU affinity), at least 1.
unsigned usable_cpus();

enum class cut_mode { kill, lose_unsynced };
const char* cut_mode_name(cut_mode m);  // "kill", "lose-unsynced"

struct sweep_options {
  std::vector<cut_mode> modes = {cut_mode::kill};
  size_t points = 300;  // cut points per mode, evenly spread; 0: every one
  unsigned jobs = 1;
  unsigned max_boots = 20;
  bool recovery_kernel = false;
  bool keep = false;       // keep up to 5 device roots of cut points that did not converge
  bool progress = false;   // a progress line on standard error (a terminal)
  std::string sim_binary;  // the lum_fota_sim that runs each cut point
  // The command line that reproduces one cut point, for the report.
  std::function<std::string(unsigned long long point, cut_mode mode)> reproduce;
  // Each cut point is also replayed from the first boot on a second copy; a
  // point whose outcome or final device (file by file) differs between the
  // two does not converge. The cut points then also take in the first two and
  // the last write point of every boot.
  bool compare_replay = false;
  // Cut points whose device after the cut is one already seen take its
  // outcome instead of booting on (see sweep.cpp's state_digest): on by
  // default, off with compare_replay, which needs every final device.
  bool skip_seen_states = true;
  // Each sampled point also takes this many points after it (the sample then
  // holds neighbours, which often leave the same device).
  unsigned neighbours = 0;
};

struct cut_outcome {
  unsigned long long point = 0;
  bool converged = false;
  bool refused = false;  // the package was set aside: the device keeps the old firmware
  std::string reason;    // why it did not converge
  std::string output;    // the run's progress lines, when it did not converge
  std::string kept;      // device root kept for inspection
  std::string reproduce;
  int status = -1;  // exit status of the run
  // When the outcome was taken, not booted for: the cut point whose device
  // after the cut was the same (0: none), or the device after the cut was
  // the clean update's own at the power-on of one of its boots.
  unsigned long long same_as = 0;
  bool same_as_clean = false;
};

struct mode_report {
  cut_mode mode = cut_mode::kill;
  std::vector<cut_outcome> cuts;
  size_t converged = 0;
  size_t refused = 0;  // of the converged ones, those that kept the old firmware
  size_t skipped = 0;  // outcomes taken from an equal device (cut_outcome::same_as)
};

struct sweep_report {
  uint64_t write_points = 0;  // of the clean update
  unsigned clean_boots = 0;
  device_snapshot before;  // the device as given
  device_snapshot after;   // after the clean update
  std::vector<mode_report> modes;
  bool all_converged() const;
};

// Sweeps the device root |device| (which holds a placed package); the device
// itself is not changed. False with |error| when the sweep cannot be made: no
// work directory, or the update without a power cut does not rest, or sets
// the package aside.
bool run_sweep(const std::string& device, const sweep_options& opt, sweep_report* report, std::string* error);

// A digest of every byte of the device at |root| that a later boot can see:
// names, kinds, modes, owners, link counts, contents and link targets of
// everything below it, where a file smaller than 1 MiB names the device root
// as "ROOT"; left out are only the simulator's console log and boot counter
// (written, never read, by a boot), the text of the agent's run logs (only
// appended to; their size decides only whether a line still goes in) and
// what /dev/shm holds (emptied at every power-on before anything reads it).
// Two 64-bit hashes (hex), empty when the tree cannot be read.
std::string state_digest(const std::string& root);

// Cut points as runs of neighbours with the same reason:
// "12-15 (rootfs not new), 90 (did not rest)", or "none".
std::string describe_failures(const mode_report& m);

#endif
