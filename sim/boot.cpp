#include "boot.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "flash_access.h"
#include "kiv_file_package.h"
#include "kiv_fota_dua.h"
#include "rootfs_archive.h"
#include "rootfs_mirror.h"
#include "status.h"

extern char** environ;

namespace {

// A result the normal system takes as the end of an update: it does not ask
// for the recovery system again.
bool is_final_status(int status) {
  return status == UPDATE_STATUS_VERIFY_FAILED || status == UPDATE_STATUS_SYSTEM_DONE ||
         status == UPDATE_STATUS_SYSTEM_FAILED || status == UPDATE_STATUS_RECOVERY_FAILED;
}

// Exit status of a run that asked for a reboot in the middle of the rootfs
// handshake (REBOOT_PENDING_EXIT_STATUS of the agent).
constexpr int kHandshakeReboot = REBOOT_PENDING_EXIT_STATUS;

struct boot_context {
  const sim_device& dev;
  const boot_options& opt;
  power_plan* plan;
  unsigned number;
  trace_session session;
  bool tracing = false;
  std::string line;
  void note(const std::string& s) {
    if (!line.empty()) line += ", ";
    line += s;
  }
};

unsigned next_boot_number(const sim_device& dev) {
  const std::string path = dev.root + "/sim/boots";
  const unsigned n = static_cast<unsigned>(std::strtoul(read_file_or_empty(path).c_str(), nullptr, 10)) + 1;
  std::string error;
  (void)write_file(path, std::to_string(n) + "\n", 0644, &error);
  return n;
}

size_t count_lines(const std::string& path) {
  const std::string s = read_file_or_empty(path);
  size_t n = 0;
  for (char c : s) n += c == '\n' ? 1 : 0;
  return n;
}

void empty_dir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* de = ::readdir(d)) {
    if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0) names.push_back(de->d_name);
  }
  ::closedir(d);
  for (const std::string& n : names) {
    const std::string p = dir + "/" + n;
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      empty_dir(p);
      ::rmdir(p.c_str());
    } else {
      ::unlink(p.c_str());
    }
  }
}

std::vector<std::string> agent_environment(const sim_device& dev, bool traced) {
  std::vector<std::string> env;
  std::string asan = "ASAN_OPTIONS=";
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    if (kv.compare(0, 14, "LUM_FOTA_ROOT=") == 0 || kv.compare(0, 18, "LUM_FOTA_NO_SLEEP=") == 0) continue;
    if (kv.compare(0, 13, "ASAN_OPTIONS=") == 0) {
      asan = kv;
      continue;
    }
    env.push_back(kv);
  }
  env.push_back("LUM_FOTA_ROOT=" + dev.root);
  // The device's sleeps only wait for a reboot that the simulator answers at once.
  env.push_back("LUM_FOTA_NO_SLEEP=1");
  // LeakSanitizer stops the world with ptrace of its own, which a traced
  // process cannot do: a sanitizer build of the agent reports no leaks under
  // the tracer.
  if (traced) asan += std::string(asan.size() > 13 ? ":" : "") + "detect_leaks=0";
  if (asan.size() > 13) env.push_back(asan);
  return env;
}

struct agent_result {
  int status = -1;
  bool reboot = false;
  bool cut = false;
};

agent_result run_agent(boot_context& ctx, const char* word) {
  const sim_device& dev = ctx.dev;
  const std::string console = dev.root + "/sim/console.log";
  const int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const off_t start = out >= 0 ? ::lseek(out, 0, SEEK_END) : 0;
  const std::string head = "=== boot " + std::to_string(ctx.number) + ": lum_fota_reco " + word + " ===\n";
  if (out >= 0) (void)!::write(out, head.data(), head.size());
  const std::string reboots = dev.root + "/sim/reboot_calls";
  const size_t reboots_before = count_lines(reboots);
  std::vector<std::string> argv = {dev.root + "/recovery/bin/lum_fota_reco", word};

  agent_result r;
  run_outcome o;
  // The start-up falls back to the agent kept by the last self-update when
  // the installed one cannot be started at all.
  const std::string fallback = dev.root + "/recovery/bin/lum_fota_reco.old";
  if (::access(argv[0].c_str(), X_OK) != 0 && ::access(fallback.c_str(), X_OK) == 0) {
    ctx.note("lum_fota_reco cannot be started, lum_fota_reco.old runs");
    argv[0] = fallback;
  }
  if (ctx.tracing) {
    ctx.session.label = "boot " + std::to_string(ctx.number) + " " + word;
    o = run_traced(argv, agent_environment(dev, true), out, dev.root, ctx.opt.run_timeout_s, &ctx.session);
    if (o.cut) {
      r.cut = true;
      ctx.plan->done = true;
      ctx.plan->cut_what = ctx.session.cut_what;
      if (ctx.plan->opt.lose_unsynced) ctx.plan->lost = lose_unsynced_writes(&ctx.session);
      ctx.tracing = false;
    }
  } else {
    o = run_plain(argv, agent_environment(dev, false), out, dev.root, ctx.opt.run_timeout_s);
    const bool not_started = o.status == 127 || o.status == 128 + 4 || o.status == 128 + 7 || o.status == 128 + 11;
    if (not_started && argv[0] != fallback && ::access(fallback.c_str(), X_OK) == 0) {
      ctx.note("lum_fota_reco did not start, lum_fota_reco.old runs");
      argv[0] = fallback;
      o = run_plain(argv, agent_environment(dev, false), out, dev.root, ctx.opt.run_timeout_s);
    }
  }
  if (out >= 0) ::close(out);
  r.status = o.status;
  if (o.timed_out) ctx.note(std::string(word) + " timed out");
  r.reboot = !r.cut && (count_lines(reboots) > reboots_before || r.status == kHandshakeReboot);
  if (ctx.opt.verbose) {
    const std::string all = read_file_or_empty(console);
    if (static_cast<size_t>(start) <= all.size()) std::fwrite(all.data() + start, 1, all.size() - start, stdout);
    std::fflush(stdout);
  }
  return r;
}

std::string status_text(const sim_device& dev) {
  const int s = read_update_status(dev);
  return s == kNoStatus ? std::string("none") : std::to_string(s);
}

// What a run did, for the progress line.
std::string run_text(const sim_device& dev, const char* word, const agent_result& r) {
  std::string t = std::string(word) + " ";
  if (r.cut) return t + "cut by the power failure";
  t += std::to_string(r.status > 127 && r.status < 256 ? r.status - 256 : r.status);
  if (r.status == kHandshakeReboot) return t + " (reboot in the rootfs handshake)";
  return t + " (status " + status_text(dev) + ")";
}

bool package_present(const sim_device& dev) { return file_exists(dev.host(KIV_DUA_DELTA_PACKAGE)); }

bool package_has(const char* entry) {
  file_info info;
  std::memset(&info, 0, sizeof info);
  return quietly([&] { return lum_get_partfile_info(KIV_DUA_DELTA_PACKAGE, entry, &info); }) > 0;
}

// The start-up scripts hand the device to the normal system themselves when
// the agent has nothing to do, through the agent's own state-store operations.
void hand_back(bool clear_record) {
  if (clear_record) {
    (void)quietly([] {
      kiv_dua_clear_updated_status();
      return 0;
    });
  }
  const unsigned char normal = NORMAL_SYSTEM;
  (void)quietly([&] { return lum_set_flag_to_flash(FOTAFLAG_STORE, BOOT_FLAG_OFFSET, &normal, 1); });
  (void)quietly([] { return kiv_set_fota_update_flag(1); });
}

boot_end recovery_system(boot_context& ctx) {
  const sim_device& dev = ctx.dev;
  ctx.note("recovery system");
  if (!package_present(dev)) {
    hand_back(false);
    ctx.note("no package: handed back to the normal system");
    return boot_end::reboot;
  }
  int status = read_update_status(dev);
  if (status == UPDATE_STATUS_SYSTEM_DONE) {
    hand_back(true);
    ctx.note("update status 2: the update is complete, its hand-over finished");
    return boot_end::reboot;
  }
  agent_result r;
  if (status != UPDATE_STATUS_RECOVERYFS_DONE) {
    r = run_agent(ctx, "verify");
    ctx.note(run_text(dev, "verify", r));
    if (r.cut) return boot_end::power_cut;
    if (r.reboot) return boot_end::reboot;
    status = read_update_status(dev);
    if (status != UPDATE_STATUS_VERIFY_PASSED) {
      hand_back(false);
      ctx.note("package refused: handed back to the normal system");
      return boot_end::reboot;
    }
    if (package_has("recovery")) {
      r = run_agent(ctx, "update_recoveryfs");
      ctx.note(run_text(dev, "update_recoveryfs", r));
      return r.cut ? boot_end::power_cut : boot_end::reboot;
    }
  }
  const char* word = ctx.opt.recovery_kernel ? "update_recovery_kernel" : "update_system";
  r = run_agent(ctx, word);
  ctx.note(run_text(dev, word, r));
  return r.cut ? boot_end::power_cut : boot_end::reboot;
}

// |rootfs_image|: what read_partition gave for the rootfs partition at this
// power-on; nothing writes the partition before the normal system keeps its
// mirror.
boot_end normal_system(boot_context& ctx, bool tree_ok, bool booted_uboot, const std::string& rootfs_image) {
  const sim_device& dev = ctx.dev;
  ctx.note("normal system");
  if (!tree_ok) {
    ctx.note("cannot start: the rootfs partition holds no readable tree");
    return boot_end::cannot_boot;
  }
  const int status = read_update_status(dev);
  if (package_present(dev) && !is_final_status(status)) {
    (void)quietly([] { return kiv_set_fota_update_flag(0); });
    ctx.note("package found (update status " + status_text(dev) + "): recovery requested");
    return boot_end::reboot;
  }
  // The normal system keeps each mirror a copy of its partition: uboot-mirr
  // when it was started from a known boot loader in uboot, rootfs-mirror when
  // no rootfs handshake is pending (a rewrite that failed half-way must still
  // find the copy taken before it).
  std::string error;
  std::string refreshed;
  auto keep_mirror = [&](const char* part, const char* mirror) {
    std::string read;
    const bool rootfs = std::strcmp(part, "rootfs") == 0;
    if (!rootfs) (void)read_partition(dev.host(mtd_device_path(part)), &read);
    const std::string& image = rootfs ? rootfs_image : read;
    const std::string mirror_path = dev.host(mtd_device_path(mirror));
    // Compared block by block as it is written (write_partition), where the
    // mirror has no bad block.
    bool changed = true;
    if (!write_partition(mirror_path, image, &error, &changed)) {
      ctx.note(error);
      return;
    }
    if (!changed) return;
    refreshed += std::string(refreshed.empty() ? "" : " and ") + mirror;
  };
  if (booted_uboot) keep_mirror("uboot", "uboot-mirr");
  if (!file_exists(dev.host(ROOTFS_INFO_FILE))) keep_mirror("rootfs", "rootfs-mirror");
  if (!refreshed.empty()) ctx.note(refreshed + " refreshed");
  const std::vector<item_row> rows = device_items(dev, false);
  for (const firmware_digest* fw : {dev.has_new ? &dev.new_fw : nullptr, dev.has_old ? &dev.old_fw : nullptr}) {
    if (fw == nullptr || !device_runs(rows, *fw)) continue;
    const std::string text = "lum_version=" + fw->version + "\n";
    if (read_file_or_empty(dev.host("/etc_ro/lum_version")) != text) {
      (void)write_file(dev.host("/etc_ro/lum_version"), text, 0644, &error);
    }
    break;
  }
  ctx.note("rests (update status " + status_text(dev) + ")");
  return boot_end::rest;
}

bool known_uboot(const sim_device& dev, const item_digest& d) {
  return (dev.has_old && dev.old_fw.has("uboot") && dev.old_fw.get("uboot") == d) ||
         (dev.has_new && dev.new_fw.has("uboot") && dev.new_fw.get("uboot") == d);
}

enum loader_system { loader_normal, loader_recovery_mark, loader_recovery_flag };

// The boot loader's choice: the hand-over mark or boot flag byte 1 start the
// recovery system, anything else the normal system.
loader_system loader_choice() {
  char mark[20];
  std::memset(mark, 0, sizeof mark);
  const bool marked = quietly([&] { return kiv_get_fota_update_flag(mark, sizeof mark); }) == 0 &&
                      std::memcmp(mark, KIV_FOTA_RECOVERY_MARK, KIV_FOTA_RECOVERY_MARK_LEN) == 0;
  if (marked) return loader_recovery_mark;
  unsigned char flag = 0xFF;
  const bool flag_read =
      quietly([&] { return lum_get_flag_from_flash(FOTAFLAG_STORE, BOOT_FLAG_OFFSET, &flag, 1); }) == 0;
  return flag_read && flag == RECOVERY_SYSTEM ? loader_recovery_flag : loader_normal;
}

}  // namespace

std::string next_system(const sim_device& dev) {
  switch (loader_choice()) {
    case loader_recovery_mark:
      return "recovery system (hand-over flag \"FOTA-RECOVERY\")";
    case loader_recovery_flag:
      return "recovery system (boot flag byte RECOVERY_SYSTEM)";
    case loader_normal:
      break;
  }
  const int status = read_update_status(dev);
  if (package_present(dev) && !is_final_status(status)) return "normal system, which asks for the recovery system (package pending)";
  return "normal system, no update pending";
}

int read_update_status(const sim_device& dev) {
  if (!file_exists(dev.host(KIV_DUA_UPDATE_STATUS_FILE))) return kNoStatus;
  return quietly([] { return kiv_dua_get_update_status(); });
}

std::string describe_update_status(int status) {
  switch (status) {
    case kNoStatus:
      return "no status file";
    case UPDATE_STATUS_VERIFY_PASSED:
      return "the package passed verification";
    case UPDATE_STATUS_VERIFY_FAILED:
      return "the package failed verification";
    case UPDATE_STATUS_SYSTEM_DONE:
      return "the system update, or the recovery-kernel update, succeeded";
    case UPDATE_STATUS_SYSTEM_FAILED:
      return "the system update failed";
    case UPDATE_STATUS_RECOVERYFS_DONE:
      return "the recovery file system was updated";
    case UPDATE_STATUS_RECOVERY_FAILED:
      return "a recovery update failed";
    case UPDATE_STATUS_IDLE:
      return "no update is pending";
    case UPDATE_STATUS_FLAG_SET:
      return "the update result has been set; a system update may run";
    case UPDATE_STATUS_NONE:
      return "no system update is run (or no number in the file)";
    default:
      return "not a value the agent writes";
  }
}

boot_result boot_once(const sim_device& dev, const boot_options& opt, power_plan* plan) {
  boot_context ctx{dev, opt, plan, next_boot_number(dev), trace_session(), false, std::string()};
  if (plan != nullptr && plan->active && !plan->done) {
    ctx.tracing = true;
    ctx.session.opt = plan->opt;
    ctx.session.opt.root = dev.root;
    ctx.session.counter = &plan->count;
  }
  boot_result result;

  // Power-on: RAM is empty, the root file system comes from its partition.
  empty_dir(dev.host("/dev/shm"));
  const std::string rootfs_path = dev.host(mtd_device_path("rootfs"));
  std::string start_image;
  (void)read_partition(rootfs_path, &start_image);
  struct stat start_stat {};
  const bool start_stat_ok = ::stat(rootfs_path.c_str(), &start_stat) == 0;
  std::string error;
  // Most boots find the tree that the last power-off packed into the
  // partition still in place; it is kept rather than removed and written
  // again file by file.
  bool tree_ok = live_tree_is(dev.root, start_image, dev.rootfs_size) ||
                 (clear_live_tree(dev.root, &error) && unpack_tree(start_image, dev.root, &error));
  if (!tree_ok) ctx.note("rootfs partition holds no readable tree (" + error + ")");

  // Boot ROM.
  bool booted_uboot = true;
  const bool any_known = (dev.has_old && dev.old_fw.has("uboot")) || (dev.has_new && dev.new_fw.has("uboot"));
  // It reads a boot loader as nandwrite laid it out, skipping bad blocks, and
  // takes none from a page whose ECC is broken.
  auto loader_in = [&](const char* part) {
    std::string image;
    bool unreliable = false;
    if (!read_partition(dev.host(mtd_device_path(part)), &image, &unreliable) || unreliable) return item_digest();
    return digest_of(image);
  };
  if (any_known && !known_uboot(dev, loader_in("uboot"))) {
    booted_uboot = false;
    if (known_uboot(dev, loader_in("uboot-mirr"))) {
      ctx.note("boot ROM: uboot holds no known boot loader, started uboot-mirr");
    } else {
      ctx.note("boot ROM: neither uboot nor uboot-mirr holds a known boot loader");
      result.end = boot_end::cannot_boot;
    }
  }

  if (result.end != boot_end::cannot_boot) {
    if (loader_choice() != loader_normal) {
      result.end = recovery_system(ctx);
    } else {
      result.end = normal_system(ctx, tree_ok, booted_uboot, start_image);
    }
  }
  if (result.end == boot_end::power_cut) {
    ctx.note("power cut at write point " + std::to_string(plan->opt.cut_at) + ": " + plan->cut_what);
    if (plan->opt.lose_unsynced) ctx.note(std::to_string(plan->lost) + " writes not yet durable lost");
  } else if (ctx.tracing) {
    // A reboot syncs: the page cache reaches storage.
    forget_journal(&ctx.session);
  }

  // Power-off: the tree goes back into its partition, unless the agent
  // rewrote the partition itself (a restore from rootfs-mirror writes the
  // same bytes the boot started with when the mirror was taken this update:
  // the write, not a difference, is what counts).
  struct stat end_stat {};
  const bool rewritten =
      (start_stat_ok && ::stat(rootfs_path.c_str(), &end_stat) == 0 &&
       (end_stat.st_mtim.tv_sec != start_stat.st_mtim.tv_sec || end_stat.st_mtim.tv_nsec != start_stat.st_mtim.tv_nsec)) ||
      !partition_holds(rootfs_path, start_image);
  // Not rewritten: the partition still holds what the boot started with.
  const std::string& end_image = start_image;
  if (rewritten) {
    ctx.note("rootfs partition rewritten during the boot: the partition is kept");
  } else {
    std::string archive;
    if (!pack_tree(dev.root, true, &archive, &error)) {
      ctx.note("the tree cannot be packed (" + error + "): rootfs partition kept");
    } else {
      if (archive.size() > dev.rootfs_size) {
        ctx.note("the tree no longer fits the rootfs partition: rootfs partition kept");
      } else if (!partition_image_is(end_image, archive, dev.rootfs_size) &&
                 !write_archive_partition(rootfs_path, archive, dev.rootfs_size, &error, &end_image)) {
        ctx.note(error);
      }
    }
  }
  result.line = "boot " + std::to_string(ctx.number) + ": " + ctx.line;
  return result;
}

run_summary run_until_rest(const sim_device& dev, unsigned max_boots, const boot_options& opt, power_plan* plan,
                           FILE* progress) {
  run_summary s;
  while (s.boots < max_boots) {
    const boot_result b = boot_once(dev, opt, plan);
    ++s.boots;
    if (progress != nullptr) {
      std::fprintf(progress, "%s\n", b.line.c_str());
      std::fflush(progress);
    }
    if (b.end == boot_end::rest) {
      s.rested = true;
      return s;
    }
    if (b.end == boot_end::cannot_boot) {
      s.cannot_boot = true;
      return s;
    }
    if (b.end == boot_end::power_cut && plan != nullptr && plan->stop_after_cut) {
      s.stopped_after_cut = true;
      return s;
    }
  }
  return s;
}
