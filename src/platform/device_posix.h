// What both platforms of the seam do the same way: starting a utility and
// waiting for it, fsync of a directory, sleeping. Only the device units use it.
#ifndef LUM_FOTA_DEVICE_POSIX_H
#define LUM_FOTA_DEVICE_POSIX_H

#include <string>

// Console output is flushed before another program writes to the same console.
void posix_flush_console();

// Starts argv[0] (searched on PATH) with |argv| and the process's environment
// and waits for it. Returns -1 when it could not be started, otherwise its exit
// status (or 128 + signal).
int posix_spawn_and_wait(char* const argv[]);

// fsync of the directory that holds the host path |path|. Returns 0 or -1.
int posix_sync_parent_dir(const std::string& path);

void posix_sleep(unsigned seconds);

// The agent's files are its own: no utility it starts inherits one (a child
// that outlived the agent would otherwise keep the run log or the agent lock
// open). The fopen mode with glibc's close-on-exec flag added.
std::string posix_cloexec_mode(const char* mode);

#endif
