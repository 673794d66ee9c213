/*
 * Replaces the recovery agent's executable with the one carried whole in the update package. The
 * payload is read into memory and its ELF headers are checked there before a file is written
 * beside the installed agent. That file gets its mode, is synced and is checked against the
 * manifest; then the current agent is linked under the fallback name and the new file renamed over
 * it. Until the rename, a failure leaves the installed agent in place, and the link has to come
 * first, while the name still leads to the old file.
 */
#include "recovery_update.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "device.h"
#include "file_util.h"
#include "kiv_log_message.h"
#include "manifest.h"
#include "payload.h"

namespace {

// The running agent may be the target: it is replaced by a rename, never
// rewritten in place, so a power cut leaves the old or the new executable.
// Root runs it, so nobody else may write it.
constexpr mode_t kAgentMode = 0755;

// The class and machine of the build itself: a new agent must run where this
// one runs.
#if defined(__arm__)
constexpr unsigned char kElfClass = ELFCLASS32;
constexpr uint16_t kElfMachine = EM_ARM;
#elif defined(__aarch64__)
constexpr unsigned char kElfClass = ELFCLASS64;
constexpr uint16_t kElfMachine = EM_AARCH64;
#elif defined(__x86_64__)
constexpr unsigned char kElfClass = ELFCLASS64;
constexpr uint16_t kElfMachine = EM_X86_64;
#elif defined(__i386__)
constexpr unsigned char kElfClass = ELFCLASS32;
constexpr uint16_t kElfMachine = EM_386;
#else
#error "unknown machine: name the ELF class and machine of the agent"
#endif

// The headers are copied out with memcpy because nothing guarantees that the payload bytes are
// aligned for the ELF structs.
template <typename Ehdr, typename Phdr>
bool program_fits(const unsigned char* data, uint32_t size) {
  if (size < sizeof(Ehdr)) return false;
  Ehdr eh;
  std::memcpy(&eh, data, sizeof eh);
  if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) return false;
  if (eh.e_machine != kElfMachine || eh.e_version != EV_CURRENT) return false;
  if (eh.e_phnum == 0 || eh.e_phentsize != sizeof(Phdr)) return false;
  // The table may end exactly at the end of the file: with 32-bit headers at offset 52, two
  // entries of 32 bytes end at 116, so 116 bytes pass and 115 fail.
  const uint64_t table_end = static_cast<uint64_t>(eh.e_phoff) + static_cast<uint64_t>(eh.e_phnum) * sizeof(Phdr);
  if (table_end > size) return false;
  bool loads = false;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Phdr ph;
    std::memcpy(&ph, data + eh.e_phoff + static_cast<uint64_t>(i) * sizeof(Phdr), sizeof ph);
    // Segments of other types are not measured, but a file without a single PT_LOAD is refused,
    // since nothing of it would be mapped.
    if (ph.p_type != PT_LOAD) continue;
    loads = true;
    if (static_cast<uint64_t>(ph.p_offset) + static_cast<uint64_t>(ph.p_filesz) > size) return false;
  }
  return loads;
}

// The replaced agent stays reachable under the fallback name. Best effort: a
// link needs no space, and without one the update is no worse than before.
void keep_fallback() {
  const std::string old_path = device_entry_path(RECOVERY_AGENT_PATH);
  const std::string keep = device_entry_path(RECOVERY_AGENT_FALLBACK_PATH);
  // Returning before the unlink keeps an earlier fallback when there is no current agent to take
  // its place.
  if (device_access(RECOVERY_AGENT_PATH, F_OK) != 0) return;
  (void)::unlink(keep.c_str());
  // link does not replace an existing name, hence the unlink before it.
  if (::link(old_path.c_str(), keep.c_str()) != 0) log_printf("the old agent is not kept as a fallback\n");
}

// Returns -1 when the temporary file cannot be opened and -2 for a later failure; the caller picks
// its log line by this.
int write_beside_and_rename(const unsigned char* data, uint32_t size) {
  const std::string tmp = std::string(RECOVERY_AGENT_PATH) + ".new";
  const int fd = device_open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kAgentMode);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < size) {
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped; an error
    // or zero leaves done short of size, which fails the check below.
    const ssize_t n = device_write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The mode given to open is cut by the umask and ignored for a leftover file, so it is set again
  // here. The fsync comes before the rename so that the agent's name never leads to contents not
  // yet on storage.
  const bool written = done == size && fchmod(fd, kAgentMode) == 0 && fsync(fd) == 0;
  device_close(fd);
  const bool ok =
      written && lum_manifest_check_target("lum_fota_update_recoveryfs", "recovery", nullptr, tmp.c_str()) == 0;
  // Done only for an accepted file, so a refused one leaves the earlier fallback alone.
  if (ok) keep_fallback();
  if (!ok || device_rename(tmp.c_str(), RECOVERY_AGENT_PATH) != 0) {
    (void)device_unlink(tmp.c_str());
    return -2;
  }
  (void)device_sync_dir(RECOVERY_AGENT_PATH);
  return 0;
}

}  // namespace

bool agent_image_runnable(const unsigned char* data, uint32_t size) {
  if (data == nullptr || size < EI_NIDENT) return false;
  if (std::memcmp(data, ELFMAG, SELFMAG) != 0) return false;
  if (data[EI_CLASS] != kElfClass || data[EI_DATA] != ELFDATA2LSB || data[EI_VERSION] != EV_CURRENT) return false;
  if (kElfClass == ELFCLASS32) return program_fits<Elf32_Ehdr, Elf32_Phdr>(data, size);
  return program_fits<Elf64_Ehdr, Elf64_Phdr>(data, size);
}

int lum_fota_update_recoveryfs(const char* i_partition_name, const char* i_package_path, uint32_t i_offset,
                               uint32_t i_size, int i_mode) {
  (void)i_partition_name;
  (void)i_mode;
  // An empty entry is a success, decided before the package is opened.
  if (i_size == 0) {
    log_printf("lum_fota_reco no need update. ignore\n");
    return 0;
  }
  payload_buffer agent;
  const payload_result read = read_payload(i_package_path, i_offset, i_size, &agent);
  if (read == PAYLOAD_OPEN_FAILED) {
    log_message_stderr("fopen delta file error\n");
    return -1;
  }
  if (read == PAYLOAD_SEEK_FAILED) {
    log_message_stderr("offset delta file error!\n");
    return -1;
  }
  log_printf("fopen and offset delta file success for recovery!\n");
  if (read == PAYLOAD_NO_MEMORY) {
    log_message_stderr("malloc sizeof(%u) mem error for recovery!\n", i_size);
    return -1;
  }
  if (read != PAYLOAD_READ) {
    log_message_stderr("read recovery data from delta file error!\n");
    return -1;
  }

  if (!agent_image_runnable(agent.bytes.get(), i_size)) {
    // Installed, it would fail every later start and keep the device in
    // recovery for good.
    log_message_stderr("the new lum_fota_reco is no executable for this device, not installed\n");
    return -1;
  }
  const int rc = write_beside_and_rename(agent.bytes.get(), i_size);
  if (rc == -1) {
    log_message_stderr("open lum_fota_reco error\n");
    return -1;
  }
  if (rc != 0) {
    log_message_stderr("write lum_fota_reco error\n");
    return -1;
  }
  log_printf("update recoveryfs success!\n");
  std::fprintf(stderr, "************update recoveryfs success!*****************\n");
  std::fprintf(stderr, "************update recoveryfs success!*****************\n");
  std::fprintf(stderr, "************update recoveryfs success!*****************\n\n");
  return 0;
}
