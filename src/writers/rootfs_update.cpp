#include "rootfs_update.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "device.h"
#include "file_util.h"
#include "checksum.h"
#include "durable_paths.h"
#include "kiv_fota_dua.h"
#include "kiv_log_message.h"
#include "manifest.h"
#include "patch_engine.h"
#include "payload.h"
#include "rootfs_mirror.h"
#include "work_files.h"

namespace {

const char* error_text() { return std::strerror(errno); }

// Every line of the file-level update goes under the writer's own name.
constexpr const char* kRootfsTag = "lum_fota_update_rootfs";
#define rootfs_log(...) kiv_log_printf(kRootfsTag, __VA_ARGS__)

// Starts a utility on the given operands (device paths after "--", so that a
// name that begins with "-" stays a name). True only when it ran and exited
// with status 0: a copy cut short by a full file system, or onto a running
// program (ETXTBSY), is a failure, never a record counted as applied. Every
// operation used is one that succeeds again on a list applied a second time
// ("rm -f", "mkdir -p").
bool run_utility(const char* utility, std::initializer_list<const char*> options,
                 std::initializer_list<const char*> plain, std::initializer_list<const char*> paths) {
  const char* argv[12];
  size_t n = 0;
  unsigned path_mask = 0;
  argv[n++] = utility;
  for (const char* o : options) argv[n++] = o;
  argv[n++] = "--";
  for (const char* p : plain) argv[n++] = p;
  for (const char* p : paths) {
    path_mask |= 1u << n;
    argv[n++] = p;
  }
  argv[n] = nullptr;
  return device_run(argv, path_mask) == 0;
}

// Creates the work file of |kind| (its path into |path|) and writes the
// record's data into it: the file is made empty and filled through one open.
bool write_work_file(const char* partition, work_file_kind kind, char* path, const unsigned char* data,
                     uint32_t len) {
  FILE* f = shm_work_stream(partition, kind, path);
  if (f == nullptr) {
    rootfs_log("fopen my patch file error!\n");
    return false;
  }
  if (len > 0 && std::fwrite(data, len, 1, f) != 1) {
    rootfs_log("fwrite patch file error!\n");
    std::fclose(f);
    return false;
  }
  if (sync_close(f) != 0) {
    rootfs_log("fwrite patch file error!\n");
    return false;
  }
  return true;
}

// The package's manifest, loaded once for the list (lum_manifest_load_cached's
// result and what it gave).
struct manifest_view {
  int loaded = 0;
  const lum_manifest* m = nullptr;
};

// Compares the built file's byte-sum checksum with the record's; a mismatch
// is only printed.
bool new_file_matches(const char* path, uint32_t expected) {
  uint32_t sum = 0;
  if (file_checksum(path, &sum) < 0) {
    std::printf("check %s error\n", path);
    return false;
  }
  if (sum != expected) {
    std::printf("%s checks are not equal\n", path);
    return false;
  }
  return true;
}

// The last steps of add and modify: the built file must carry the record's
// checksum, then it is copied into place and given its mode. An add logs the
// permission change first (|log_chmod|); |chmod_error| is the calling
// operation's line for a chmod that could not be started.
bool install_new_file(const char* new_path, const manifest_view& manifest, const rootfs_record& r, bool log_chmod,
                      const char* chmod_error) {
  const file_head& h = r.head;
  if (!new_file_matches(new_path, h.new_check)) return false;
  if (lum_manifest_check_loaded(manifest.loaded, manifest.m, kRootfsTag, "rootfs", h.name, new_path) != 0) return false;
  if (!run_utility("cp", {}, {}, {new_path, h.name})) {
    rootfs_log("cp new file error!\n");
    return false;
  }
  // What counts is the installed copy, not the work file it came from.
  if (!new_file_matches(h.name, h.new_check)) {
    rootfs_log("cp new file error!\n");
    return false;
  }
  if (log_chmod) rootfs_log("chmod sys_cmd %s\n", ("chmod " + r.permission + " " + h.name).c_str());
  if (!run_utility("chmod", {}, {r.permission.c_str()}, {h.name})) {
    rootfs_log("%s", chmod_error);
    return false;
  }
  return true;
}

bool apply_add(const char* partition, const manifest_view& manifest, const rootfs_record& r, bool from_modify) {
  const file_head& h = r.head;
  if (from_modify) {
    kiv_log_message(kRootfsTag, "add_flow handle this time\n");
  } else {
    kiv_log_message(kRootfsTag, "file_head->operate : add\n");
  }
  char new_path[SHM_WORK_PATH_LEN];
  FILE* f = shm_work_stream(partition, SHM_WORK_NEW, new_path);
  if (f == nullptr) {
    rootfs_log("fopen my patch file error!\n");
    return false;
  }
  rootfs_log("fopen new_file success\n");
  if (h.data_len == 0) {
    kiv_log_message(kRootfsTag, "new file %s size is 0\n", h.name);
  } else if (std::fwrite(r.data, h.data_len, 1, f) != 1) {
    rootfs_log("fwrite patch file error!\n");
    std::fclose(f);
    return false;
  }
  if (sync_close(f) != 0) {
    rootfs_log("fwrite patch file error!\n");
    return false;
  }

  std::string dir(h.name);
  dir.erase(dir.rfind('/') + 1);
  rootfs_log("file dir %s\n", dir.c_str());
  struct stat st;
  if (device_stat(dir.c_str(), &st) != 0) {
    if (!run_utility("mkdir", {"-p"}, {}, {dir.c_str()})) {
      rootfs_log("mkdir error!\n");
      return false;
    }
    rootfs_log("mkdir success!\n");
  }
  return install_new_file(new_path, manifest, r, true, "chmod error!\n");
}

bool apply_modify(const char* partition, const manifest_view& manifest, const rootfs_record& r) {
  const file_head& h = r.head;
  kiv_log_message(kRootfsTag, "file_head->operate : modify\n");
  if (h.old_size == 0 && h.old_check == 0) {
    std::printf("old file size is 0, goto add flow!\n");
    rootfs_log("old file size is 0, goto add flow!");
    return apply_add(partition, manifest, r, true);
  }
  char new_path[SHM_WORK_PATH_LEN];
  char patch_path[SHM_WORK_PATH_LEN];
  char old_path[SHM_WORK_PATH_LEN];
  shm_work_file(partition, SHM_WORK_NEW, new_path);
  // The new file is built in /dev/shm, the device's RAM: a patch that claims
  // more than it can hold is refused before any of it is built.
  int32_t claimed = 0;
  if (h.data_len >= sizeof(bsdiff_header) && std::memcmp(r.data, "BSDIFF40", 8) == 0 &&
      decode_patch_int(r.data + offsetof(bsdiff_header, newsize), &claimed) == 0) {
    const int64_t room = free_space("/dev/shm");
    if (room >= 0 && static_cast<int64_t>(claimed) > room) {
      kiv_log_message(kRootfsTag, "the patch of %s claims %d bytes, more than /dev/shm holds\n", h.name,
                      static_cast<int>(claimed));
      return false;
    }
  }
  if (!write_work_file(partition, SHM_WORK_PATCH, patch_path, r.data, h.data_len)) return false;
  shm_work_file(partition, SHM_WORK_OLD, old_path);
  if (!run_utility("cp", {}, {}, {h.name, old_path})) {
    rootfs_log("touch old file error!\n");
    return false;
  }
  uint32_t installed = 0;
  if (file_checksum(old_path, &installed) < 0) {
    kiv_log_message(kRootfsTag, "check %s error\n", old_path);
    return false;
  }
  if (installed != h.old_check) {
    if (installed != h.new_check) {
      kiv_log_message(kRootfsTag, "%s checks are not equal\n", old_path);
      return false;
    }
    // The file already holds the new content: a run cut short after this
    // partition was rewritten applies its list again, and that must succeed.
    kiv_log_message(kRootfsTag, "%s already holds the new content\n", h.name);
    if (!run_utility("chmod", {}, {r.permission.c_str()}, {h.name})) {
      rootfs_log("file chmod error!\n");
      return false;
    }
    return true;
  }
  rootfs_log("\napply patch start!\n");
  if (lum_fota_applypatch(old_path, new_path, patch_path) == -1) {
    rootfs_log("apply patch error!\n");
    return false;
  }
  rootfs_log("apply patch success!\n");
  if (!install_new_file(new_path, manifest, r, false, "file chmod error!\n")) return false;
  (void)device_system("sync");
  return true;
}

// Makes |name| a symbolic link to the record's target, replacing whatever link
// or file is there in one step: the new link is made beside it and renamed
// over it, so the name never goes missing and a cut leaves the old or the new
// link. Running it again gives the same link, as a re-applied list needs.
bool apply_link(const rootfs_record& r) {
  const file_head& h = r.head;
  kiv_log_message(kRootfsTag, "file_head->operate : link\n");
  rootfs_log("link %s -> %s\n", h.name, r.link_target.c_str());
  std::string dir(h.name);
  dir.erase(dir.rfind('/') + 1);
  struct stat st;
  if (device_stat(dir.c_str(), &st) != 0) {
    if (!run_utility("mkdir", {"-p"}, {}, {dir.c_str()})) {
      rootfs_log("mkdir error!\n");
      return false;
    }
  }
  const std::string fresh = std::string(h.name) + ".lum_fota_link";
  if (device_unlink(fresh.c_str()) != 0 && errno != ENOENT) {
    rootfs_log("link %s error: %s\n", fresh.c_str(), error_text());
    return false;
  }
  if (device_symlink(r.link_target.c_str(), fresh.c_str()) != 0) {
    rootfs_log("link %s error: %s\n", fresh.c_str(), error_text());
    return false;
  }
  if (device_rename(fresh.c_str(), h.name) != 0) {
    rootfs_log("link %s error: %s\n", h.name, error_text());
    (void)device_unlink(fresh.c_str());
    return false;
  }
  return true;
}

// What the record changed, for the fsyncs at the end of the run.
void note_changes(const file_head& h, durable_paths* changed) {
  switch (h.operate) {
    case FILE_OP_MODIFY:
    case FILE_OP_ADD:
      changed->file(h.name);
      break;
    case FILE_OP_MODIFY_DIR:
    case FILE_OP_ADD_DIR:
      changed->dir(h.name);
      break;
    case FILE_OP_DELETE:
    case FILE_OP_DELETE_DIR:
    case FILE_OP_LINK:
      changed->entry(h.name);
      break;
    default:
      break;
  }
}

// The trees a file-level record may never name: the device's own devices
// and kernel views, the update's state, the image files and the recovery
// system. Matched on whole components after "." and ".." are resolved, as the
// device would resolve them.
const char* const kForbiddenTrees[] = {"/dev", "/proc", "/sys", "/cache", "/mnt", "/recovery", "/etc_ro"};

bool name_confined(const char* name) {
  if (name == nullptr || name[0] != '/') return false;
  std::vector<std::string> parts;
  const std::string text(name);
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string::npos) j = text.size();
    const std::string part = text.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  if (parts.empty()) return false;  // "/" itself
  const std::string top = "/" + parts.front();
  for (const char* tree : kForbiddenTrees) {
    if (top == tree) return false;
  }
  return true;
}

// Everything the list needs is checked before the first record changes the
// tree: names inside the root file system, and the old content of every
// modify record (the old checksum, or the new one when a cut run already
// rewrote the file). A locally changed file then fails the update with the
// tree untouched, never half-way through it.
bool records_applicable(const unsigned char* payload, uint32_t count) {
  uint64_t at = 0;
  for (uint32_t i = 1; i <= count; ++i) {
    rootfs_record r;
    rootfs_record_at(payload, &at, &r);
    const file_head& h = r.head;
    if (!name_confined(h.name)) {
      kiv_log_message(kRootfsTag, "%s is outside the root file system, nothing applied\n", h.name);
      return false;
    }
    if (h.operate != FILE_OP_MODIFY || (h.old_size == 0 && h.old_check == 0)) continue;
    uint32_t sum = 0;
    if (file_checksum(h.name, &sum) < 0 || (sum != h.old_check && sum != h.new_check)) {
      kiv_log_message(kRootfsTag, "%s is not the file the update was made for, nothing applied\n", h.name);
      return false;
    }
  }
  return true;
}

// The records that only run utilities on their name, and what each runs in
// order. |mode| puts the record's permission text before the name (chmod);
// |error| is the line logged when the utility cannot be run.
struct utility_step {
  const char* utility;
  const char* options[2];
  bool mode;
  const char* error;
};

struct utility_record {
  uint32_t operate;
  const char* word;  // what the line "file_head->operate : %s" names
  utility_step steps[2];
  size_t step_count;
};

const utility_record kUtilityRecords[] = {
    {FILE_OP_DELETE, "delete", {{"rm", {"-f", nullptr}, false, "rm file error!\n"}}, 1},
    {FILE_OP_MODIFY_DIR, "modify dir", {{"chmod", {nullptr, nullptr}, true, "dir chmod error!\n"}}, 1},
    {FILE_OP_ADD_DIR,
     "add dir",
     {{"mkdir", {"-p", nullptr}, false, "mkdir error!\n"}, {"chmod", {nullptr, nullptr}, true, "dir chmod error!\n"}},
     2},
    {FILE_OP_DELETE_DIR, "delete dir", {{"rm", {"-f", "-r"}, false, "rm dir error!\n"}}, 1},
};

bool run_step(const utility_step& step, const rootfs_record& r) {
  const char* argv[8];
  size_t n = 0;
  argv[n++] = step.utility;
  for (const char* o : step.options) {
    if (o != nullptr) argv[n++] = o;
  }
  argv[n++] = "--";
  if (step.mode) argv[n++] = r.permission.c_str();
  const unsigned path_mask = 1u << n;
  argv[n++] = r.head.name;
  argv[n] = nullptr;
  if (device_run(argv, path_mask) == 0) return true;
  rootfs_log("%s", step.error);
  return false;
}

bool apply_record(const char* partition, const manifest_view& manifest, const rootfs_record& r) {
  const file_head& h = r.head;
  switch (h.operate) {
    case FILE_OP_MODIFY:
      return apply_modify(partition, manifest, r);
    case FILE_OP_ADD:
      return apply_add(partition, manifest, r, false);
    case FILE_OP_LINK:
      return apply_link(r);
    default:
      break;
  }
  for (const utility_record& u : kUtilityRecords) {
    if (u.operate != h.operate) continue;
    kiv_log_message(kRootfsTag, "file_head->operate : %s\n", u.word);
    for (size_t i = 0; i < u.step_count; ++i) {
      if (!run_step(u.steps[i], r)) return false;
    }
    return true;
  }
  // Unknown operations change nothing and count as done.
  return true;
}

}  // namespace

int lum_fota_update_rootfs(const char* i_partition_name, const char* i_package_path, uint32_t i_offset,
                           uint32_t i_size, uint32_t i_filecount, int i_mode) {
  (void)i_mode;
  payload_buffer payload;
  const payload_result read = read_payload(i_package_path, i_offset, i_size, &payload);
  if (read == PAYLOAD_OPEN_FAILED) {
    rootfs_log("open delta file error: %s\n", error_text());
    return -1;
  }
  rootfs_log("i_data_offset = %d i_data_len = %d\n", static_cast<int>(i_offset), static_cast<int>(i_size));
  if (read == PAYLOAD_SEEK_FAILED) {
    rootfs_log("offset delta file error!\n");
    return -1;
  }
  if (read != PAYLOAD_READ) {
    rootfs_log("read patch len from delta file error!\n");
    return -1;
  }

  std::string reason;
  if (!rootfs_records_fit(payload.bytes.get(), i_size, i_filecount, SHM_WORK_PATH_LEN, &reason)) {
    rootfs_log("%s", reason.c_str());
    kiv_log_message(kRootfsTag, "rootfs records do not fit the payload, nothing applied\n");
    return -1;
  }

  if (!records_applicable(payload.bytes.get(), i_filecount)) return -1;

  // The manifest that the built files are checked against, read once for the
  // whole list: the package stays as it is for the run.
  manifest_view manifest;
  manifest.loaded = lum_manifest_load_cached(KIV_DUA_DELTA_PACKAGE, &manifest.m);
  durable_paths changed;
  uint64_t at = 0;
  for (uint32_t i = 1; i <= i_filecount; ++i) {
    rootfs_record r;
    rootfs_record_at(payload.bytes.get(), &at, &r);
    rootfs_log("file_head->name : %s\n", r.head.name);
    std::printf("\nfile_head->name : %s\n", r.head.name);
    if (!apply_record(i_partition_name, manifest, r)) return -1;
    note_changes(r.head, &changed);
    kiv_log_message(kRootfsTag, "*************update %s<%uth> success!*****************\n\n", r.head.name, i);
  }

  std::printf("*************update rootfs success!*****************\n");
  std::printf("*************update rootfs success!*****************\n");
  std::printf("*************update rootfs success!*****************\n\n");
  // Removing the control file ends the rootfs handshake: from then on an
  // interruption no longer restores rootfs from its mirror, and the driver
  // marks rootfs done next. So the rewritten tree must be on storage before
  // the file goes (add, delete and directory records sync nothing on their
  // own), and the removal must be on storage before rootfs counts as done:
  // otherwise a power cut could bring back the old files of a partition marked
  // done, or bring back the request to restore it from the old mirror. The
  // files and directories that the records changed are synced one by one: a
  // global sync would write back every file system of the device.
  changed.flush();
  rootfs_handshake_end();
  (void)device_system("rm -fr /dev/shm/*");
  return 0;
}
