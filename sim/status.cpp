/*
 * Reports what a simulated device holds, as text for a reader and as JSON for a program, and
 * judges which firmware it runs. device_items gathers one row of digest and key for each
 * partition, for the packed live tree, for the images and for the agent's executable; firmware_of
 * and device_runs then look the key up in the old and new firmware digests and compare.
 * print_status and status_json start from those rows and add the state files, which they read and
 * decode separately, so a field added to one has to be added to the other. Nothing is cached
 * between calls: each report reads the device afresh.
 */
#include "status.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <set>
#include <sys/stat.h>

#include "boot.h"
#include "firmware_dir.h"
#include "flash_access.h"
#include "kiv_file_package.h"
#include "kiv_fota_dua.h"
#include "partitions.h"
#include "rootfs_archive.h"
#include "rootfs_mirror.h"
#include "signature.h"

namespace {

// The trust store's keys, as the agent reads them: without any, packages
// need no signature.
std::string describe_trust_store(const sim_device& dev) {
  DIR* d = ::opendir(dev.host(LUM_TRUST_STORE_DIR).c_str());
  if (d == nullptr) return "no trust store (unsigned packages accepted)";
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    // Leaves out "." and ".." together with any hidden file, so a directory holding nothing else
    // counts as empty below.
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  ::closedir(d);
  if (names.empty()) return "empty (unsigned packages accepted)";
  // readdir gives names in no fixed order; sorting keeps the report the same from run to run.
  std::sort(names.begin(), names.end());
  std::string text = std::to_string(names.size()) + " key(s), a signed manifest required:";
  for (const std::string& n : names) {
    std::string bytes;
    uint8_t key[LUM_ED25519_PUBLIC_LEN];
    // The parse runs only after a successful read, and key is used below only when ok is true,
    // since otherwise it may be uninitialised.
    const bool ok = read_file(dev.host((std::string(LUM_TRUST_STORE_DIR) + "/" + n).c_str()), &bytes) &&
                    lum_key_parse(LUM_PUBLIC_KEY_PREFIX, bytes.data(), bytes.size(), key);
    text += " " + n + "=" + (ok ? lum_hex(key, 8) + "..." : std::string("(not a key)"));
  }
  return text;
}

// Which firmware key a partition is compared with.
const char* key_of_partition(const char* name) {
  // Matches on the first five characters, so every partition whose name starts with "uboot" shares
  // one firmware item; all other partitions, mirrors included, are held against the rootfs image.
  return std::strncmp(name, "uboot", 5) == 0 ? "uboot" : "rootfs";
}

// A file that can't be read gives the default digest, the same value device_items uses for
// something it did not look at.
item_digest digest_path(const std::string& path) {
  std::string bytes;
  if (!read_file(path, &bytes)) return item_digest();
  return digest_of(bytes);
}

// A partition as the boot ROM reads it: bad blocks skipped; a page with a
// broken ECC makes it hold nothing known.
item_digest digest_partition(const std::string& path) { return partition_digest(path); }

// Shows at most max bytes, two digits each, and marks a cut with dots: "abc" with max 2 gives
// "6162...".
std::string hex_bytes(const std::string& s, size_t max) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < s.size() && i < max; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(s[i]));
    out += b;
  }
  if (s.size() > max) out += "...";
  return out;
}

// Keeps a value on one line of the report: a newline becomes the two characters \n, and any other
// byte outside 32 to 126 becomes \x and two digits, so 0xFF shows as \xff.
std::string printable(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) {
      // The cast matters where char is signed: without it 0xFF would be widened to a negative int
      // and print as eight digits.
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned char>(c));
      out += b;
    } else {
      out += c;
    }
  }
  return out;
}

// Reads four bytes, lowest first, whatever the host's byte order: 05 00 01 00 gives 0x00010005. It
// checks no bounds, so the caller must know that at + 4 bytes are there; both callers test for 36
// bytes before reading at 32.
uint32_t le32_at(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  return v;
}

// Presence comes in separately because an empty file and a missing one both arrive as an empty
// string. An empty file ends up in the last line as "0 bytes".
std::string describe_flag_file(const std::string& bytes, bool present) {
  if (!present) return "missing";
  // Built from counts because the value ends in a NUL, which a plain C string literal would drop
  // from the comparison. All 32 bytes must match, and so must the length.
  const std::string cleared = std::string(31, '\xFF') + std::string(1, '\0');
  if (bytes == cleared) return "cleared (31 x 0xFF, 0x00): no recovery entry requested";
  // Only the start has to match, so whatever follows the mark is ignored; a file shorter than the
  // mark never matches.
  if (bytes.compare(0, KIV_FOTA_RECOVERY_MARK_LEN, KIV_FOTA_RECOVERY_MARK) == 0) {
    return "\"FOTA-RECOVERY\": the next boot enters the recovery system";
  }
  return std::to_string(bytes.size()) + " bytes " + hex_bytes(bytes, 32);
}

std::string describe_boot_flag(int b) {
  switch (b) {
    case NORMAL_SYSTEM:
      return "0 NORMAL_SYSTEM";
    case RECOVERY_SYSTEM:
      return "1 RECOVERY_SYSTEM";
    case BACKUP_SYSTEM:
      return "2 BACKUP_SYSTEM";
    default:
      return std::to_string(b) + " (no meaning)";
  }
}

}  // namespace

// With mirrors false the mirror partitions are not read, which saves time, but their rows stay in
// the list with an empty digest. Such rows suit device_runs, which passes over mirrors;
// firmware_of would take them for missing contents.
std::vector<item_row> device_items(const sim_device& dev, bool mirrors) {
  std::vector<item_row> rows;
  for (const sim_partition& p : sim_partitions) {
    const std::string path = mtd_device_path(p.name);
    const bool skip = !mirrors && std::strstr(p.name, "-mirr") != nullptr;
    rows.push_back({path + " " + p.name, key_of_partition(p.name), skip ? item_digest() : digest_partition(dev.host(path))});
  }
  std::string archive;
  std::string error;
  item_row tree{"rootfs tree", "tree", item_digest()};
  // A tree that can't be packed keeps the empty digest, so its row is still listed. The digest is
  // taken over the archive, which is deterministic, so equal trees compare equal.
  if (pack_tree(dev.root, true, &archive, &error)) tree.now = digest_of(archive);
  rows.push_back(tree);

  // The union of the images either firmware names and those found on the device. An image the
  // device lacks thus still gets a row, one in several places gets a single row, and the set keeps
  // them sorted.
  std::set<std::string> images;
  for (const firmware_digest* fw : {dev.has_old ? &dev.old_fw : nullptr, dev.has_new ? &dev.new_fw : nullptr}) {
    if (fw == nullptr) continue;
    for (const auto& [key, item] : fw->items) {
      if (key.compare(0, 6, "image:") == 0) images.insert(key.substr(6));
    }
  }
  DIR* d = ::opendir(dev.host("/mnt/imagefs").c_str());
  if (d != nullptr) {
    while (const dirent* de = ::readdir(d)) {
      const std::string n = de->d_name;
      struct stat st;
      // The flag file is reported under the state instead, and names containing ".tmp" are not
      // taken from the directory.
      if (n == "fotaflag" || n.find(".tmp") != std::string::npos) continue;
      // The regular-file test also drops "." and "..". stat follows links, so a link to a regular
      // file counts as an image.
      if (::stat(dev.host("/mnt/imagefs/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) images.insert(n);
    }
    ::closedir(d);
  }
  for (const std::string& n : images) {
    rows.push_back({"/mnt/imagefs/" + n, "image:" + n, digest_path(dev.host("/mnt/imagefs/" + n))});
  }
  rows.push_back({"/recovery/bin/lum_fota_reco", "agent", digest_path(dev.host("/recovery/bin/lum_fota_reco"))});
  return rows;
}

// True when every row that counts equals the firmware's item; the first difference ends the
// search. Mirrors don't count, so a device whose mirror still holds the other firmware can pass.
bool device_runs(const std::vector<item_row>& rows, const firmware_digest& fw) {
  for (const item_row& r : rows) {
    const bool mirror = r.label.find("-mirr") != std::string::npos;
    if (mirror) continue;
    // The row exists because the other firmware names this image. Being absent here agrees with a
    // firmware that doesn't have it. If the file is present, the row goes on to the comparison
    // below.
    if (r.key.compare(0, 6, "image:") == 0 && !fw.has(r.key) && !r.now.present) continue;
    if (fw.get(r.key) != r.now) return false;
  }
  return true;
}

// Names the firmware whose item equals the row's. A firmware that has not been placed never
// matches, and contents matching neither give "-", as a half-written partition would.
std::string firmware_of(const sim_device& dev, const item_row& row) {
  const bool old_eq = dev.has_old && dev.old_fw.get(row.key) == row.now;
  const bool new_eq = dev.has_new && dev.new_fw.get(row.key) == row.now;
  // Absence can be a match too: an image only the new firmware has is "absent (old)" on a device
  // still running the old one.
  if (!row.now.present) {
    if (old_eq && new_eq) return "absent in both";
    if (old_eq) return "absent (old)";
    if (new_eq) return "absent (new)";
    return "missing";
  }
  if (old_eq && new_eq) return "old=new";
  if (new_eq) return "new";
  if (old_eq) return "old";
  return "-";
}

// Takes the text between the first marker and the next NUL: "LUM_FOTA_VERSION=1.4" followed by a
// NUL gives "1.4". The search runs over the whole binary, as std::string::find doesn't stop at NUL
// bytes.
std::string agent_version_of(const std::string& executable) {
  static const std::string kMarker = "LUM_FOTA_VERSION=";
  const size_t at = executable.find(kMarker);
  if (at == std::string::npos) return std::string();
  const size_t from = at + kMarker.size();
  const size_t end = executable.find('\0', from);
  // Without a terminator, or with more than 200 bytes before it, the match is not taken as a
  // version, and the result is empty as if there were no marker.
  if (end == std::string::npos || end - from > 200) return std::string();
  return executable.substr(from, end - from);
}

// Each value is printed as it is read, so the order of the code is the order of the report.
// Missing or short files get a line of their own and don't stop it.
void print_status(const sim_device& dev, FILE* out) {
  std::fprintf(out, "device %s\n", dev.root.c_str());
  std::fprintf(out, "  old firmware: %s\n",
               dev.has_old ? (dev.old_fw.version + " (" + dev.old_fw.source + ")").c_str() : "-");
  std::fprintf(out, "  new firmware: %s\n\n",
               dev.has_new ? (dev.new_fw.version + " (" + dev.new_fw.source + ")").c_str() : "- (place a package with --firmware)");
  std::fprintf(out, "  %-38s %10s  %-8s  %s\n", "partition / image", "size", "crc32", "firmware");
  for (const item_row& r : device_items(dev)) {
    char crc[16] = "-";
    char size[24] = "-";
    if (r.now.present) {
      std::snprintf(crc, sizeof crc, "%08x", r.now.crc);
      std::snprintf(size, sizeof size, "%llu", static_cast<unsigned long long>(r.now.size));
    }
    std::string label = r.label;
    // The row carries only a digest, so the tree is packed a second time to count its files and
    // directories for the label.
    if (r.key == "tree") {
      std::string archive;
      std::string error;
      label += pack_tree(dev.root, true, &archive, &error) ? " (" + describe_archive(archive) + ")" : " (unreadable)";
    }
    std::fprintf(out, "  %-38s %10s  %-8s  %s\n", label.c_str(), size, crc, firmware_of(dev, r).c_str());
  }

  std::fprintf(out, "\n  state\n");
  const std::string lum_version = read_file_or_empty(dev.host("/etc_ro/lum_version"));
  std::fprintf(out, "  %-34s %s\n", "/etc_ro/lum_version", printable(lum_version).c_str());
  const std::string agent_version = agent_version_of(read_file_or_empty(dev.host("/recovery/bin/lum_fota_reco")));
  std::fprintf(out, "  %-34s %s\n", "agent version", agent_version.empty() ? "- (no version marker)" : agent_version.c_str());
  std::fprintf(out, "  %-34s %s\n", LUM_TRUST_STORE_DIR, describe_trust_store(dev).c_str());
  const int status = read_update_status(dev);
  std::fprintf(out, "  %-34s %s (%s)\n", KIV_DUA_UPDATE_STATUS_FILE,
               status == kNoStatus ? "-" : std::to_string(status).c_str(), describe_update_status(status).c_str());

  const std::string flag_path = dev.host("/mnt/imagefs/fotaflag");
  std::fprintf(out, "  %-34s %s\n", "/mnt/imagefs/fotaflag",
               describe_flag_file(read_file_or_empty(flag_path), file_exists(flag_path)).c_str());

  const std::string rec = read_file_or_empty(dev.host(FOTAFLAG_STORE_FILE));
  if (!file_exists(dev.host(FOTAFLAG_STORE_FILE))) {
    std::fprintf(out, "  %-34s missing\n", FOTAFLAG_STORE_FILE);
  } else {
    std::string marks;
    // The status word takes bytes 32 to 35, hence at least 36 bytes.
    if (rec.size() >= 36) {
      const uint32_t word = le32_at(rec, 32);
      char w[16];
      std::snprintf(w, sizeof w, "0x%x", word);
      marks = std::string("partition-updated word ") + w;
      std::string names;
      for (size_t i = 0; i < partition_count; ++i) {
        const partition_desc& b = partition_table[i];
        // A word can have several bits set, and each known one adds its name. Bits that no table
        // entry covers show only in the hexadecimal word.
        if ((word & b.record_bit) != 0) names += std::string(names.empty() ? "" : " ") + b.name;
      }
      if ((word & RECO_STATUS_BIT) != 0) names += std::string(names.empty() ? "" : " ") + "RECO_STATUS_BIT";
      if (!names.empty()) marks += " (" + names + ")";
    } else {
      marks = std::to_string(rec.size()) + " bytes, no status word";
    }
    std::fprintf(out, "  %-34s %s\n", FOTAFLAG_STORE_FILE, marks.c_str());
    // The offset counts from 0, so the record must be longer than it: a flag at byte 68 needs 69
    // bytes. The cast keeps values above 127 from turning negative.
    std::fprintf(out, "  %-34s %s\n", "  boot flag byte (68)",
                 rec.size() > BOOT_FLAG_OFFSET
                     ? describe_boot_flag(static_cast<unsigned char>(rec[BOOT_FLAG_OFFSET])).c_str()
                     : "not written (the boot loader takes the normal system)");
    if (rec.size() > BOOT_LOADER_NAME_OFFSET) {
      std::fprintf(out, "  %-34s \"%s\"\n", "  boot loader written (160)",
                   printable(rec.substr(BOOT_LOADER_NAME_OFFSET)).c_str());
    }
  }

  const std::string backup = read_file_or_empty(dev.host(KIV_DUA_BACKUP_INFO_FILE));
  // Only a file of exactly the structure's size is decoded; any other length is reported as a byte
  // count. memcpy avoids reading a structure through an unaligned char pointer.
  if (backup.size() == sizeof(backup_info)) {
    backup_info b;
    std::memcpy(&b, backup.data(), sizeof b);
    // The name may fill its field with no NUL, so the length is bounded by the field.
    const std::string name(b.name, strnlen(b.name, sizeof b.name));
    const char* meaning = b.status == BACKUP_STATUS_IN_PROGRESS ? "backup in place, update not finished"
                          : b.status == BACKUP_STATUS_DONE      ? "updated"
                          : b.status == BACKUP_STATUS_NO_BACKUP ? "needs no backup"
                                                                : "no meaning";
    std::fprintf(out, "  %-34s %s, size %d, status %d (%s)\n", KIV_DUA_BACKUP_INFO_FILE, name.c_str(), b.size,
                 b.status, meaning);
  } else {
    std::fprintf(out, "  %-34s %s\n", KIV_DUA_BACKUP_INFO_FILE,
                 backup.empty() ? "missing" : (std::to_string(backup.size()) + " bytes").c_str());
  }
  const std::string info_path = dev.host(ROOTFS_INFO_FILE);
  std::fprintf(out, "  %-34s %s\n", ROOTFS_INFO_FILE,
               file_exists(info_path) ? ("\"" + printable(read_file_or_empty(info_path)) + "\"").c_str() : "missing");

  const std::string pkg = read_file_or_empty(dev.host(KIV_DUA_DELTA_PACKAGE));
  if (!file_exists(dev.host(KIV_DUA_DELTA_PACKAGE))) {
    std::fprintf(out, "  %-34s missing\n", KIV_DUA_DELTA_PACKAGE);
  } else if (pkg.size() >= sizeof(head_info)) {
    head_info h;
    std::memcpy(&h, pkg.data(), sizeof h);
    // The entry count and version are what the header says; the entries themselves are not read. A
    // count of 1 prints "1 entry", 0 prints "0 entries".
    std::fprintf(out, "  %-34s %zu bytes, %d entr%s, for version %s\n", KIV_DUA_DELTA_PACKAGE, pkg.size(),
                 h.filetotal, h.filetotal == 1 ? "y" : "ies",
                 std::string(h.version, strnlen(h.version, sizeof h.version)).c_str());
  } else {
    std::fprintf(out, "  %-34s %zu bytes (no header)\n", KIV_DUA_DELTA_PACKAGE, pkg.size());
  }
  for (const char* aside : {".verifyFailed", ".recoFailed", ".systemFailed"}) {
    const std::string p = std::string(KIV_DUA_DELTA_PACKAGE) + aside;
    if (file_exists(dev.host(p))) std::fprintf(out, "  %-34s set aside\n", p.c_str());
  }
  std::fprintf(out, "  %-34s %s\n", "next power-on", next_system(dev).c_str());
}

// Returns the suffixes alone, not full paths. judge_device only asks whether there are any.
std::vector<std::string> set_aside_packages(const sim_device& dev) {
  std::vector<std::string> names;
  for (const char* aside : {".verifyFailed", ".recoFailed", ".systemFailed"}) {
    if (file_exists(dev.host(std::string(KIV_DUA_DELTA_PACKAGE) + aside))) names.push_back(aside);
  }
  return names;
}

// A device not at rest is mixed without being read. Otherwise new is tried first, then old, and
// what matches neither is mixed.
device_verdict judge_device(const sim_device& dev, bool rested) {
  if (!rested) return device_verdict::mixed;
  const std::vector<item_row> rows = device_items(dev, false);
  // A package set aside rules out the verdict new even when the contents match the new firmware;
  // the device must then pass as old or it is mixed.
  const bool aside = !set_aside_packages(dev).empty();
  // With no new firmware to compare against, the agent's update status decides: 2 counts as new.
  const bool is_new = dev.has_new ? device_runs(rows, dev.new_fw) : read_update_status(dev) == 2;
  if (is_new && !aside) return device_verdict::new_firmware;
  // With no old firmware placed there is nothing to check, so a device that isn't new is called
  // old. Mixed can therefore come out here only when an old firmware is known.
  if (!dev.has_old || device_runs(rows, dev.old_fw)) return device_verdict::old_firmware;
  return device_verdict::mixed;
}

const char* verdict_name(device_verdict v) {
  switch (v) {
    case device_verdict::new_firmware:
      return "new";
    case device_verdict::old_firmware:
      return "old";
    default:
      return "mixed";
  }
}

namespace {

// The nullptr becomes a JSON null, so a reader finds the key in either case.
nlohmann::json firmware_json(bool has, const firmware_digest& fw) {
  if (!has) return nullptr;
  return {{"version", fw.version}, {"source", fw.source}};
}

// Always eight digits with leading zeros, matching the text report: 0x1a2b gives "00001a2b".
std::string hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08x", v);
  return b;
}

}  // namespace

// Carries much the same facts as print_status, with null where the text shows a dash or "missing".
// The keys stay present either way, so a reader can tell "not there" from "not reported".
nlohmann::json status_json(const sim_device& dev) {
  using nlohmann::json;
  json doc;
  doc["device"] = dev.root;
  doc["firmware"] = {{"old", firmware_json(dev.has_old, dev.old_fw)}, {"new", firmware_json(dev.has_new, dev.new_fw)}};
  json items = json::array();
  for (const item_row& r : device_items(dev)) {
    json it = {{"label", r.label}, {"key", r.key}, {"present", r.now.present}, {"firmware", firmware_of(dev, r)}};
    it["size"] = r.now.present ? json(r.now.size) : json(nullptr);
    it["crc32"] = r.now.present ? json(hex32(r.now.crc)) : json(nullptr);
    items.push_back(it);
  }
  doc["items"] = items;
  // Passes rested as true, so the verdict assumes that no boot is under way. judge_device gathers
  // its own rows, without the mirrors.
  doc["holds"] = verdict_name(judge_device(dev, true));

  json st;
  const std::string lum_version = read_file_or_empty(dev.host("/etc_ro/lum_version"));
  st["lum_version"] = file_exists(dev.host("/etc_ro/lum_version")) ? json(lum_version) : json(nullptr);
  const std::string agent_version = agent_version_of(read_file_or_empty(dev.host("/recovery/bin/lum_fota_reco")));
  st["agent_version"] = agent_version.empty() ? json(nullptr) : json(agent_version);
  const int status = read_update_status(dev);
  // The value kNoStatus is turned into null so that it can't be mistaken for a real status; the
  // meaning is given in both cases.
  st["update_status"] = {{"value", status == kNoStatus ? json(nullptr) : json(status)},
                         {"meaning", describe_update_status(status)}};
  const std::string flag_path = dev.host("/mnt/imagefs/fotaflag");
  const std::string flag = read_file_or_empty(flag_path);
  const std::string cleared = std::string(31, '\xFF') + std::string(1, '\0');
  st["handover_flag"] = !file_exists(flag_path) ? "missing"
                        : flag == cleared     ? "cleared"
                        : flag.compare(0, KIV_FOTA_RECOVERY_MARK_LEN, KIV_FOTA_RECOVERY_MARK) == 0 ? "FOTA-RECOVERY"
                                                                                               : "other";
  const std::string rec = read_file_or_empty(dev.host(FOTAFLAG_STORE_FILE));
  // A missing record and one too short for the status word both give null here; the text report
  // tells them apart.
  if (!file_exists(dev.host(FOTAFLAG_STORE_FILE)) || rec.size() < 36) {
    st["partition_updated"] = nullptr;
  } else {
    const uint32_t word = le32_at(rec, 32);
    json names = json::array();
    for (size_t i = 0; i < partition_count; ++i) {
      if ((word & partition_table[i].record_bit) != 0) names.push_back(partition_table[i].name);
    }
    if ((word & RECO_STATUS_BIT) != 0) names.push_back("RECO_STATUS_BIT");
    st["partition_updated"] = {{"word", word}, {"partitions", names}};
  }
  st["boot_flag"] = rec.size() > BOOT_FLAG_OFFSET ? json(static_cast<unsigned char>(rec[BOOT_FLAG_OFFSET])) : json(nullptr);
  // The name ends at the first NUL or at the end of the record, whichever comes first; strnlen is
  // given only the bytes left after the offset.
  st["boot_loader_written"] =
      rec.size() > BOOT_LOADER_NAME_OFFSET
          ? json(printable(std::string(rec.c_str() + BOOT_LOADER_NAME_OFFSET,
                                       strnlen(rec.c_str() + BOOT_LOADER_NAME_OFFSET, rec.size() - BOOT_LOADER_NAME_OFFSET))))
          : json(nullptr);
  const std::string backup = read_file_or_empty(dev.host(KIV_DUA_BACKUP_INFO_FILE));
  if (backup.size() == sizeof(backup_info)) {
    backup_info b;
    std::memcpy(&b, backup.data(), sizeof b);
    st["backup_info"] = {{"name", std::string(b.name, strnlen(b.name, sizeof b.name))},
                         {"size", b.size},
                         {"status", b.status}};
  } else {
    st["backup_info"] = nullptr;
  }
  const std::string info_path = dev.host(ROOTFS_INFO_FILE);
  st["rootfs_info"] = file_exists(info_path) ? json(printable(read_file_or_empty(info_path))) : json(nullptr);
  const std::string pkg = read_file_or_empty(dev.host(KIV_DUA_DELTA_PACKAGE));
  if (!file_exists(dev.host(KIV_DUA_DELTA_PACKAGE))) {
    st["package"] = nullptr;
  } else if (pkg.size() >= sizeof(head_info)) {
    head_info h;
    std::memcpy(&h, pkg.data(), sizeof h);
    st["package"] = {{"size", pkg.size()},
                     {"entries", h.filetotal},
                     {"version", std::string(h.version, strnlen(h.version, sizeof h.version))}};
  } else {
    // Too short for a header: the size is still given, with the fields that would come from the
    // header null.
    st["package"] = {{"size", pkg.size()}, {"entries", nullptr}, {"version", nullptr}};
  }
  st["set_aside"] = set_aside_packages(dev);
  st["next_power_on"] = next_system(dev);
  doc["state"] = st;
  return doc;
}
