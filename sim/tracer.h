// Running the agent on the simulated device, and cutting its power.
//
// A power cut must strike between two writes, and must be placed by number: the
// N-th write-like system call made by the agent or by any program it starts
// (sh, cp, chmod, mkdir, rm, the reboot and mount stubs). The agent is run
// under ptrace with a seccomp filter that stops every process of its tree at
// the entry of a write-like call, before the call has any effect:
//
//   write pwrite64 writev pwritev pwritev2 ftruncate truncate fallocate
//   copy_file_range sendfile splice ioctl(FICLONE) chmod fchmod fchmodat
//   open/openat/creat that create or truncate, mkdir(at) mknod(at)
//   unlink(at) rmdir rename(at,at2) link(at) symlink(at)
//   fsync fdatasync sync_file_range sync syncfs
//
// A call is a write point when it reaches storage of the device: a regular
// file or directory below the device root (the console capture excluded), or
// sync/syncfs. Calls on pipes, terminals and /dev/null run on uncounted. At the
// N-th write point every process of the tree is killed with SIGKILL while the
// N-th call is still stopped, so it never runs. Tracing changes nothing else:
// a traced run makes the same calls with the same results as a plain one.
//
// Durable-loss mode models the page cache as SQLite's crash tests do: every
// write that was not made durable before the cut is undone after it. The tracer
// journals, before each write point runs:
//   - file data and mode: a copy of the file as it was at its first change
//     since its last fsync/fdatasync (or sync/syncfs); restored at the cut;
//   - names: each creation, removal and rename, undone at the cut unless the
//     directory that holds the (new) name was fsynced after it (or sync/syncfs).
// A cut at a write to a simulated MTD device (/dev/mtdN) tears that flash
// operation: its sub-pages keep an arbitrary, repeatable subset of the bit
// changes and a broken ECC (see tear_flash_operation).
// Writes to the simulated MTD devices (/dev/mtdN) are durable at once (raw
// flash has no page cache), /dev/shm is RAM and is emptied at every power-on
// anyway, and the simulator's own files under /sim are not device storage; none
// of them is journaled. A clean reboot makes everything durable (reboot syncs).
#ifndef LUM_FOTA_SIM_TRACER_H
#define LUM_FOTA_SIM_TRACER_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct journal;

struct trace_options {
  std::string root;            // device root (absolute host path)
  uint64_t cut_at = 0;         // write point that fails; 0: none
  bool lose_unsynced = false;  // durable-loss mode
  FILE* listing = nullptr;     // every write point is printed here when set
};

// The tracing state of one boot: the journal lives as long as the page cache,
// across the runs of one boot.
struct trace_session {
  trace_options opt;
  uint64_t* counter = nullptr;  // write points so far, over all boots
  std::string label;            // where the runs are, for listings ("boot 3 update_system")
  bool cut = false;             // the power failed during this session
  std::string cut_what;         // the write point that did not happen
  std::shared_ptr<journal> j;
};

struct run_outcome {
  int status = -1;       // exit status, 128 + signal, or -1 when it could not start
  bool cut = false;      // ended by the power cut
  bool timed_out = false;
};

// Starts |argv| (argv[0] is a path) with the environment |env|, its standard
// output and error on |out_fd| and its working directory |cwd|, and waits for
// it (and every process it started) to end. At most |timeout_s| seconds.
run_outcome run_plain(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
                      const std::string& cwd, unsigned timeout_s);
run_outcome run_traced(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
                       const std::string& cwd, unsigned timeout_s, trace_session* session);

// After a cut in durable-loss mode: undoes every write the journal holds.
// Returns how many journal entries were undone.
size_t lose_unsynced_writes(trace_session* session);
// At a clean end of a boot: everything has reached storage.
void forget_journal(trace_session* session);

#endif
