#include "package_create.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "bsdiff_generator.h"
#include "firmware_dir.h"
#include "host_files.h"
#include "kiv_file_package.h"
#include "checksum.h"
#include "manifest.h"
#include "package_sign.h"
#include "progress.h"
#include "rootfs_records.h"
#include "rootfs_tree.h"
#include "partitions.h"
#include "rootfs_update.h"

namespace {

enum payload_kind {
  KIND_ROOTFS,         // file-level records
  KIND_PATCHED_IMAGE,  // BSDIFF40 patch of an image file
  KIND_WHOLE_IMAGE,    // gzip of the new image
  KIND_UBOOT,          // BSDIFF40 patch of the whole boot-loader partition
  KIND_RECOVERY,       // the agent executable as it is
};

struct entry_source {
  std::string name;
  payload_kind kind;
  const firmware_image* image;  // image kinds: the file under imagefs/
};

bool source_for(const partition_desc& row, entry_source* out) {
  out->name = row.name;
  out->image = nullptr;
  switch (row.writer) {
    case WRITER_ROOTFS:
      out->kind = KIND_ROOTFS;
      return true;
    case WRITER_BOOT_LOADER:
      out->kind = KIND_UBOOT;
      return true;
    case WRITER_RECOVERY:
      out->kind = KIND_RECOVERY;
      return true;
    case WRITER_IMAGE_PATCH:
    case WRITER_WHOLE_IMAGE:
      for (const firmware_image& image : firmware_images()) {
        if (out->name == image.partition) {
          out->kind = image.patched ? KIND_PATCHED_IMAGE : KIND_WHOLE_IMAGE;
          out->image = &image;
          return true;
        }
      }
      return false;
    case WRITER_NONE:
      break;
  }
  return false;
}

// The entries create can write, in the order in which the agent's flows reach
// them: the system flow's partitions, those of no flow ("nvrwo"), then the
// recovery flows' partitions.
std::vector<entry_source> entry_sources() {
  std::vector<const partition_desc*> order;
  for (const unsigned flows : {unsigned{FLOW_SYSTEM}, 0u, unsigned{FLOW_RECOVERYFS}, unsigned{FLOW_RECOVERY_KERNEL}}) {
    for (size_t i = 0; i < partition_count; ++i) {
      const partition_desc& row = partition_table[i];
      if (flows == 0 ? row.flows == 0 : (row.flows & flows) != 0) order.push_back(&row);
    }
  }
  std::vector<entry_source> out;
  for (const partition_desc* row : order) {
    entry_source s;
    const bool seen = std::any_of(out.begin(), out.end(), [&](const entry_source& o) { return o.name == row->name; });
    if (!seen && source_for(*row, &s)) out.push_back(s);
  }
  return out;
}

void say_error(const std::string& text) { std::fprintf(stderr, "lum_fota_pack create: %s\n", text.c_str()); }
void say_warning(const std::string& text) {
  std::fprintf(stderr, "lum_fota_pack create: warning: %s\n", text.c_str());
}
void say_entry(const std::string& name, const std::string& text) {
  std::printf("%-16s %s\n", name.c_str(), text.c_str());
}

struct planned_entry {
  entry_source src;
  std::string old_path;
  std::string new_path;
  uint32_t partition_size = 0;  // uboot
  std::vector<rootfs_change> changes;
};

struct plan_context {
  const firmware_dir& old_fw;
  const firmware_dir& new_fw;
  const create_request& req;
  bool named;  // the entry was asked for with --only
  std::vector<std::string>* errors;
};

bool is_directory(const std::string& path, std::string* o_error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) *o_error = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *o_error = path + ": not a directory";
    return false;
  }
  return true;
}

// The new firmware has nothing for this entry: no entry. That is an error when
// the entry was asked for by name, and when the old firmware has it (a
// misspelt or forgotten file would leave the device's copy as it is) unless
// removals are allowed.
bool absent(const plan_context& cx, const std::string& name, const std::string& path, const std::string& old_path) {
  struct stat st;
  if (cx.named) {
    cx.errors->push_back(name + ": the new firmware has no " + path);
  } else if (::lstat(old_path.c_str(), &st) == 0 && !cx.req.allow_removed) {
    cx.errors->push_back(name + ": " + old_path + " is in the old firmware but the new one has no " + path +
                         " (a misspelt name?); --allow-removed leaves the device's copy as it is");
  } else {
    say_entry(name, "not in the new firmware, no entry");
  }
  return false;
}

// The new tree must fit the rootfs partition of the devices that run the old
// firmware: the agent applies the records to the live file system, and a tree
// larger than its partition cannot be held there nor kept whole by the mirror.
// Measured as the simulated device stores it (rootfs_tree.h: the size of the
// tar archive of the tree, counted without making it); a tree that cannot be
// packed that way is left to the checks of its records.
bool tree_fits(const plan_context& cx, const std::string& tree, std::vector<std::string>* errors) {
  uint64_t size = 0;
  std::string why;
  if (!rootfs_tree_archive_size(tree, &size, &why)) return true;
  const uint32_t part = cx.old_fw.rootfs_partition_size;
  if (size <= part) return true;
  errors->push_back("rootfs: " + tree + " takes " + std::to_string(size) +
                    " bytes as a tree, more than the rootfs partition's " + std::to_string(part) +
                    " (rootfs_partition_size of " + cx.old_fw.root + "/manifest)");
  return false;
}

// Decides whether the entry is written and with which inputs. true: write it.
bool plan_entry(const plan_context& cx, planned_entry* p) {
  const std::string& name = p->src.name;
  std::vector<std::string>& errors = *cx.errors;
  std::string error;
  int64_t old_size = 0;
  int64_t new_size = 0;
  switch (p->src.kind) {
    case KIND_ROOTFS: {
      p->new_path = cx.new_fw.rootfs_dir();
      p->old_path = cx.old_fw.rootfs_dir();
      if (!is_directory(p->new_path, &error)) {
        if (!error.empty()) {
          errors.push_back(error);
          return false;
        }
        return absent(cx, name, p->new_path, p->old_path);
      }
      if (!is_directory(p->old_path, &error)) {
        errors.push_back(error.empty() ? name + ": the old firmware has no " + p->old_path + " to compare with"
                                       : error);
        return false;
      }
      if (!rootfs_plan(p->old_path, p->new_path, &p->changes, &errors)) return false;
      if (p->changes.empty()) {
        say_entry(name, "unchanged, no entry");
        return false;
      }
      return tree_fits(cx, p->new_path, &errors);
    }
    case KIND_PATCHED_IMAGE:
    case KIND_WHOLE_IMAGE:
    case KIND_UBOOT:
    case KIND_RECOVERY:
      break;
  }

  if (p->src.kind == KIND_UBOOT) {
    p->new_path = cx.new_fw.uboot_image();
    p->old_path = cx.old_fw.uboot_image();
  } else if (p->src.kind == KIND_RECOVERY) {
    p->new_path = cx.new_fw.agent();
    p->old_path = cx.old_fw.agent();
  } else {
    p->new_path = cx.new_fw.imagefs_dir() + "/" + p->src.image->file;
    p->old_path = cx.old_fw.imagefs_dir() + "/" + p->src.image->file;
  }
  const int has_new = regular_file_at(p->new_path, &new_size, &error);
  if (has_new < 0) {
    errors.push_back(error);
    return false;
  }
  if (has_new == 0) return absent(cx, name, p->new_path, p->old_path);
  const int has_old = regular_file_at(p->old_path, &old_size, &error);
  if (has_old < 0) {
    errors.push_back(error);
    return false;
  }
  const bool patched = p->src.kind == KIND_PATCHED_IMAGE || p->src.kind == KIND_UBOOT;
  if (patched && has_old == 0) {
    errors.push_back(name + ": the old firmware has no " + p->old_path + " to patch against");
    return false;
  }
  if (new_size > HOST_FILE_MAX || old_size > HOST_FILE_MAX) {
    errors.push_back(name + ": an image of 2 GiB or more cannot go into a package");
    return false;
  }
  if (p->src.kind == KIND_PATCHED_IMAGE && old_size == 0) {
    errors.push_back(name + ": " + p->old_path + " is empty, and the agent cannot patch an empty image");
    return false;
  }
  if (p->src.kind == KIND_UBOOT) {
    p->partition_size = cx.req.uboot_partition_size != 0 ? cx.req.uboot_partition_size
                                                         : cx.old_fw.uboot_partition_size;
    const std::string part = std::to_string(p->partition_size);
    bool ok = true;
    if (new_size == 0) {
      errors.push_back(name + ": " + p->new_path + " is empty; the boot loader would be erased");
      ok = false;
    }
    if (new_size > static_cast<int64_t>(p->partition_size)) {
      errors.push_back(name + ": " + p->new_path + " has " + std::to_string(new_size) +
                       " bytes, more than the partition's " + part);
      ok = false;
    }
    if (old_size > static_cast<int64_t>(p->partition_size)) {
      errors.push_back(name + ": " + p->old_path + " has " + std::to_string(old_size) +
                       " bytes, more than the partition's " + part);
      ok = false;
    }
    if (!ok) return false;
  }
  if (has_old == 1) {
    const int same = same_content(p->old_path, p->new_path, &error);
    if (same < 0) {
      errors.push_back(error);
      return false;
    }
    if (same == 1) {
      say_entry(name, "unchanged, no entry");
      return false;
    }
  }
  const partition_desc* row = partition_named(name.c_str());
  if (row != nullptr && row->flows == 0) say_warning(name + ": no update table of the agent applies this entry");
  return true;
}

// zlib's best: the fallback when the stronger encoder's member does not
// inflate to the image (which no release of libdeflate is known to do).
bool zlib_gzip_bytes(const uint8_t* data, size_t len, std::string* out, std::string* o_error) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  // windowBits 15 + 16: a gzip member, as the agent's decoder and minigzip expect.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    *o_error = "gzip compression cannot start";
    return false;
  }
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(len);
  constexpr size_t kPiece = 1 << 20;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kPiece]);
  int rc = Z_OK;
  while (buf && rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf.get());
    z.avail_out = static_cast<uInt>(kPiece);
    rc = deflate(&z, Z_FINISH);
    out->append(buf.get(), kPiece - z.avail_out);
  }
  deflateEnd(&z);
  if (rc != Z_STREAM_END) {
    *o_error = "gzip compression failed";
    return false;
  }
  return true;
}

// True when |member| is one gzip member that zlib, as the agent uses it,
// inflates to exactly |data|, with nothing after it.
bool inflates_to(const std::string& member, const uint8_t* data, size_t len) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  z.avail_in = static_cast<uInt>(member.size());
  constexpr size_t kPiece = 1 << 16;
  unsigned char buf[kPiece];
  size_t done = 0;
  bool same = true;
  int rc = Z_OK;
  while (same && rc == Z_OK) {
    z.next_out = buf;
    z.avail_out = kPiece;
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = kPiece - z.avail_out;
    if (done + got > len || std::memcmp(buf, data + done, got) != 0) same = false;
    done += got;
    if (rc == Z_OK && got == 0 && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  return same && rc == Z_STREAM_END && done == len && z.avail_in == 0;
}

// The whole images go as gzip made by the strongest deflate encoder Debian
// packages for C: libdeflate at its highest level (12) gives plain gzip
// members several per cent smaller than zlib's level 9, which every inflater
// reads. Each member is inflated again with zlib and must give the image back
// byte for byte before it is shipped.
bool gzip_bytes(const uint8_t* data, size_t len, std::string* out, std::string* o_error) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(12);
  if (c != nullptr) {
    std::string member(libdeflate_gzip_compress_bound(c, len), '\0');
    const size_t n = libdeflate_gzip_compress(c, data, len, &member[0], member.size());
    libdeflate_free_compressor(c);
    member.resize(n);
    if (n > 0 && inflates_to(member, data, len)) {
      out->append(member);
      return true;
    }
  }
  return zlib_gzip_bytes(data, len, out, o_error);
}

struct made_payload {
  std::string bytes;
  uint32_t imagesize = 0;
  uint32_t filecount = 0;
  std::string what;  // for the report line
  lum_digest source;  // what the entry's writer expects to find
  lum_digest target;  // what it must produce
  std::vector<lum_manifest_file> files;
};

lum_digest digest_of(const uint8_t* data, size_t len) {
  lum_digest d;
  d.present = true;
  d.len = static_cast<uint32_t>(len);
  lum_sha256(data, len, d.sha256);
  return d;
}

bool digest_of_file(const std::string& path, lum_digest* o_digest, std::string* o_error) {
  byte_buffer b;
  if (!read_whole_file(path, &b, o_error)) return false;
  *o_digest = digest_of(b.data.get(), b.size);
  return true;
}

// The rootfs files' digests: the old file of a modify record that patches
// one (its source), the new file of every add or modify record (its target).
bool rootfs_file_digests(const std::vector<rootfs_change>& changes, std::vector<lum_manifest_file>* o_files,
                         std::string* o_error) {
  for (const rootfs_change& c : changes) {
    if (c.operate != FILE_OP_MODIFY && c.operate != FILE_OP_ADD) continue;
    lum_manifest_file f;
    f.name = c.name;
    if (!digest_of_file(c.new_host, &f.target, o_error)) return false;
    if (c.operate == FILE_OP_MODIFY) {
      lum_digest old;
      if (!digest_of_file(c.old_host, &old, o_error)) return false;
      // An empty old file is sent whole, and the agent does not read it.
      if (old.len != 0) f.source = old;
    }
    o_files->push_back(std::move(f));
  }
  return true;
}

bool make_payload(const planned_entry& p, const create_request& req, progress_bar* bar, made_payload* out,
                  std::string* o_error) {
  bsdiff_options opt;
  opt.threads = req.threads;
  opt.progress = [&](const char* phase, double f) { progress_show(bar, p.src.name, phase, f); };
  byte_buffer old_bytes;
  byte_buffer new_bytes;
  switch (p.src.kind) {
    case KIND_ROOTFS: {
      bsdiff_options quiet = opt;
      quiet.progress = nullptr;
      auto on_record = [&](size_t done, size_t total) {
        progress_show(bar, p.src.name, "records", static_cast<double>(done) / static_cast<double>(total));
      };
      if (!rootfs_payload(p.changes, quiet, on_record, &out->bytes, o_error)) return false;
      if (!rootfs_file_digests(p.changes, &out->files, o_error)) return false;
      out->filecount = static_cast<uint32_t>(p.changes.size());
      out->what = std::to_string(p.changes.size()) + " file-level records";
      return true;
    }
    case KIND_RECOVERY:
      if (!read_whole_file(p.new_path, &new_bytes, o_error)) return false;
      out->bytes.assign(reinterpret_cast<const char*>(new_bytes.data.get()), new_bytes.size);
      out->imagesize = static_cast<uint32_t>(new_bytes.size);
      out->target = digest_of(new_bytes.data.get(), new_bytes.size);
      out->what = "agent executable";
      return true;
    case KIND_WHOLE_IMAGE:
      if (!read_whole_file(p.new_path, &new_bytes, o_error)) return false;
      progress_show(bar, p.src.name, "compressing", 0);
      if (!gzip_bytes(new_bytes.data.get(), new_bytes.size, &out->bytes, o_error)) return false;
      out->imagesize = static_cast<uint32_t>(new_bytes.size);
      out->target = digest_of(new_bytes.data.get(), new_bytes.size);
      out->what = "gzip image of " + std::to_string(new_bytes.size) + " bytes";
      return true;
    case KIND_PATCHED_IMAGE:
    case KIND_UBOOT:
      break;
  }
  if (!read_whole_file(p.old_path, &old_bytes, o_error) || !read_whole_file(p.new_path, &new_bytes, o_error)) {
    return false;
  }
  if (p.src.kind == KIND_UBOOT) {
    // The device reads the whole partition: the image, then erased flash.
    byte_buffer part;
    part.data.reset(new (std::nothrow) uint8_t[p.partition_size]);
    if (!part.data) {
      *o_error = "no memory for the boot loader partition";
      return false;
    }
    part.size = p.partition_size;
    std::memset(part.data.get(), 0xFF, part.size);
    std::memcpy(part.data.get(), old_bytes.data.get(), old_bytes.size);
    old_bytes = std::move(part);
  }
  if (!bsdiff_make_patch(old_bytes.data.get(), old_bytes.size, new_bytes.data.get(), new_bytes.size, opt,
                         &out->bytes, o_error)) {
    return false;
  }
  out->imagesize = static_cast<uint32_t>(new_bytes.size);
  out->source = digest_of(old_bytes.data.get(), old_bytes.size);
  out->target = digest_of(new_bytes.data.get(), new_bytes.size);
  out->what = std::string("BSDIFF40 patch from ") + (p.src.kind == KIND_UBOOT ? "the partition" : "the old image") +
              " (" + std::to_string(old_bytes.size) + " bytes) to the new image (" + std::to_string(new_bytes.size) +
              " bytes)";
  return true;
}

}  // namespace

std::vector<std::string> create_entry_names() {
  std::vector<std::string> names;
  for (const entry_source& s : entry_sources()) names.push_back(s.name);
  return names;
}

int package_create(const create_request& req) {
  std::vector<std::string> errors;
  const std::vector<entry_source> sources = entry_sources();
  for (const std::string& name : req.only) {
    if (std::none_of(sources.begin(), sources.end(), [&](const entry_source& s) { return s.name == name; })) {
      std::string known;
      for (const entry_source& s : sources) known += (known.empty() ? "" : ", ") + s.name;
      errors.push_back("--only: no entry named " + name + " (the entries are " + known + ")");
    }
  }
  firmware_dir old_fw;
  firmware_dir new_fw;
  std::string error;
  if (!read_firmware_dir(req.old_dir, &old_fw, &error)) errors.push_back(error);
  if (!read_firmware_dir(req.new_dir, &new_fw, &error)) errors.push_back(error);
  if (errors.empty()) {
    lint_firmware_dir(old_fw, &errors);
    lint_firmware_dir(new_fw, &errors);
  }
  if (!errors.empty()) {
    for (const std::string& e : errors) say_error(e);
    return 1;
  }

  std::vector<planned_entry> plan;
  for (const entry_source& s : sources) {
    const bool named = std::find(req.only.begin(), req.only.end(), s.name) != req.only.end();
    if (!req.only.empty() && !named) continue;
    planned_entry p;
    p.src = s;
    const plan_context cx{old_fw, new_fw, req, named, &errors};
    if (plan_entry(cx, &p)) plan.push_back(std::move(p));
  }
  if (!errors.empty()) {
    for (const std::string& e : errors) say_error(e);
    say_error("no package written");
    return 1;
  }
  if (plan.empty()) {
    if (!req.allow_empty) {
      say_error("no entry differs between the firmwares: the package would carry nothing (--allow-empty writes it)");
      say_error("no package written");
      return 1;
    }
    say_warning("no entry differs between the firmwares; the package carries nothing");
  }

  output_file out;
  if (!output_open(req.output, &out, &error)) {
    say_error(error);
    return 1;
  }
  auto fail = [&](const std::string& why) {
    output_discard(&out);
    say_error(why);
    say_error("no package written");
    return 1;
  };
  progress_bar bar = progress_open(req.progress);
  const size_t entry_count = plan.size() + (req.manifest ? 1 : 0);
  std::vector<part_head> table(entry_count);
  lum_manifest manifest;
  int64_t at = LUM_PACKAGE_HEAD_SIZE + static_cast<int64_t>(LUM_PACKAGE_ENTRY_SIZE) * static_cast<int64_t>(entry_count);
  // The crc is the checksum of everything after the header; the checksum of a
  // whole is the sum of its parts' checksums.
  uint32_t crc = 0;
  for (size_t i = 0; i < plan.size(); ++i) {
    const planned_entry& p = plan[i];
    made_payload m;
    if (!make_payload(p, req, &bar, &m, &error)) {
      progress_end(&bar);
      return fail(p.src.name + ": " + error);
    }
    progress_end(&bar);
    if (at + static_cast<int64_t>(m.bytes.size()) > HOST_FILE_MAX) {
      return fail(p.src.name + ": the package would reach 2 GiB, more than the agent's 32-bit positions reach");
    }
    if (!output_write_at(&out, m.bytes.data(), m.bytes.size(), at, &error)) return fail(error);
    crc += buffer_checksum(m.bytes.data(), m.bytes.size());
    part_head& h = table[i];
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.name, p.src.name.data(), p.src.name.size());
    h.size = static_cast<uint32_t>(m.bytes.size());
    h.offset = static_cast<uint32_t>(at);
    h.imagesize = m.imagesize;
    h.filecount = m.filecount;
    lum_manifest_entry me;
    me.head = h;
    lum_sha256(m.bytes.data(), m.bytes.size(), me.payload_sha256);
    me.source = m.source;
    me.target = m.target;
    manifest.entries.push_back(me);
    for (lum_manifest_file& f : m.files) manifest.files.push_back(std::move(f));
    at += static_cast<int64_t>(m.bytes.size());
    say_entry(p.src.name, std::to_string(m.bytes.size()) + " bytes: " + m.what);
    std::fflush(stdout);
  }

  head_info head;
  std::memset(&head, 0, sizeof head);
  head.magic = LUM_PACKAGE_MAGIC;
  head.filetotal = static_cast<int32_t>(entry_count);
  std::memcpy(head.version, old_fw.version.data(), std::min(old_fw.version.size(), sizeof head.version - 1));
  if (req.manifest) {
    // Last in the table, so that it can describe every entry before it, and
    // at the end of the file, so that signing again rewrites only the tail.
    if (manifest.files.size() > LUM_MANIFEST_MAX_FILES) {
      return fail("the rootfs entry has more files than a manifest may describe");
    }
    manifest.package_magic = head.magic;
    manifest.filetotal = head.filetotal;
    std::memcpy(manifest.from_version, head.version, sizeof head.version);
    std::memcpy(manifest.to_version, new_fw.version.data(),
                std::min(new_fw.version.size(), sizeof manifest.to_version - 1));
    if (!req.sign_key.empty()) {
      if (!sign_manifest(&manifest, req.sign_key, &error)) return fail(error);
    }
    const std::vector<uint8_t> bytes = lum_manifest_serialize(&manifest);
    if (at + static_cast<int64_t>(bytes.size()) > HOST_FILE_MAX) return fail("the package would reach 2 GiB");
    if (!output_write_at(&out, bytes.data(), bytes.size(), at, &error)) return fail(error);
    crc += buffer_checksum(bytes.data(), bytes.size());
    part_head& h = table.back();
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.name, LUM_MANIFEST_ENTRY_NAME, std::strlen(LUM_MANIFEST_ENTRY_NAME));
    h.size = static_cast<uint32_t>(bytes.size());
    h.offset = static_cast<uint32_t>(at);
    at += static_cast<int64_t>(bytes.size());
    say_entry(LUM_MANIFEST_ENTRY_NAME, std::to_string(bytes.size()) + " bytes: " +
                                           (manifest.signatures.empty() ? "unsigned" : "signed") + " manifest of " +
                                           std::to_string(manifest.entries.size()) + " entries and " +
                                           std::to_string(manifest.files.size()) + " files");
  }
  const size_t table_bytes = table.size() * sizeof(part_head);
  crc += buffer_checksum(table.data(), table_bytes);
  head.crc = crc;
  if (!output_write_at(&out, &head, sizeof head, 0, &error) ||
      !output_write_at(&out, table.data(), table_bytes, LUM_PACKAGE_HEAD_SIZE, &error) ||
      !output_commit(&out, &error)) {
    return fail(error);
  }
  std::printf("wrote %s: %zu entr%s, %lld bytes, for devices running %s\n", req.output.c_str(), entry_count,
              entry_count == 1 ? "y" : "ies",
              static_cast<long long>(at), old_fw.version.c_str());
  return 0;
}
