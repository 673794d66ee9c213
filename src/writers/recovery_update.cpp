#include "recovery_update.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "device.h"
#include "file_util.h"
#include "kiv_log_message.h"
#include "payload.h"

namespace {

// Each failure goes to the run log and straight to standard error as well.
#define report(...)                        \
  do {                                     \
    log_printf(__VA_ARGS__);               \
    std::fprintf(stderr, __VA_ARGS__);     \
  } while (0)

// The running agent may be the target: it is replaced by a rename, never
// rewritten in place, so a power cut leaves the old or the new executable.
// Root runs it, so nobody else may write it.
constexpr mode_t kAgentMode = 0755;

int write_beside_and_rename(const unsigned char* data, uint32_t size) {
  const std::string tmp = std::string(RECOVERY_AGENT_PATH) + ".new";
  const int fd = device_open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kAgentMode);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = device_write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = done == size && fchmod(fd, kAgentMode) == 0 && fsync(fd) == 0;
  device_close(fd);
  if (!ok || device_rename(tmp.c_str(), RECOVERY_AGENT_PATH) != 0) {
    (void)device_unlink(tmp.c_str());
    return -2;
  }
  (void)device_sync_dir(RECOVERY_AGENT_PATH);
  return 0;
}

}  // namespace

int lum_fota_update_recoveryfs(const char* i_partition_name, const char* i_package_path, uint32_t i_offset,
                               uint32_t i_size, int i_mode) {
  (void)i_partition_name;
  (void)i_mode;
  if (i_size == 0) {
    log_printf("lum_fota_reco no need update. ignore\n");
    return 0;
  }
  payload_buffer agent;
  const payload_result read = read_payload(i_package_path, i_offset, i_size, &agent);
  if (read == PAYLOAD_OPEN_FAILED) {
    report("fopen delta file error\n");
    return -1;
  }
  if (read == PAYLOAD_SEEK_FAILED) {
    report("offset delta file error!\n");
    return -1;
  }
  log_printf("fopen and offset delta file success for recovery!\n");
  if (read == PAYLOAD_NO_MEMORY) {
    report("malloc sizeof(%u) mem error for recovery!\n", i_size);
    return -1;
  }
  if (read != PAYLOAD_READ) {
    report("read recovery data from delta file error!\n");
    return -1;
  }

  const int rc = write_beside_and_rename(agent.bytes.get(), i_size);
  if (rc == -1) {
    report("open lum_fota_reco error\n");
    return -1;
  }
  if (rc != 0) {
    report("write lum_fota_reco error\n");
    return -1;
  }
  log_printf("update recoveryfs success!\n");
  std::fprintf(stderr, "************update recoveryfs success!*****************\n");
  std::fprintf(stderr, "************update recoveryfs success!*****************\n");
  std::fprintf(stderr, "************update recoveryfs success!*****************\n\n");
  return 0;
}
