// lum_fota_pack: builds, inspects and checks delta packages on the host, with
// the agent's own code, so that what the tool accepts is what the device does.
//
// One subcommand is one add_<name> function that declares its arguments and
// the action to run, plus one row in kCommands. The action returns the exit
// status: 0 success, 1 failure (the messages on standard error say why). Usage
// errors exit with 2.
//
// Files named on the command line are host paths: the device seam is left with
// no root, which maps every path to itself.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bsdiff_generator.h"
#include "cli_support.h"
#include "device.h"
#include "firmware_dir.h"
#include "host_files.h"
#include "package_create.h"
#include "package_inspect.h"
#include "package_sign.h"
#include "patch_engine.h"
#include "progress.h"

namespace {

using cli::add_command;
using cli::kExitFailed;
using cli::kExitOk;
using cli::run_request;

// create --old OLD --new NEW -o PACKAGE: the delta package between two
// firmware directories, for devices that run OLD.
void add_create(CLI::App& app, run_request* run) {
  struct args {
    create_request req;
    std::string uboot_size;
  };
  auto a = std::make_shared<args>();
  std::string entries;
  for (const std::string& n : create_entry_names()) entries += (entries.empty() ? "" : ", ") + n;
  CLI::App* sub = app.add_subcommand("create", "Build the delta package from an old to a new firmware directory");
  sub->add_option("--old", a->req.old_dir, "firmware directory the devices run now (its version goes into the package)")
      ->required();
  sub->add_option("--new", a->req.new_dir, "firmware directory to update them to")->required();
  sub->add_option("-o,--output", a->req.output, "package file to write (replaced only when complete)")->required();
  sub->add_option("--only", a->req.only, "comma-separated entry names to consider (default: all)")->delimiter(',');
  sub->add_option("--uboot-partition-size", a->uboot_size,
                  "size of the device's uboot partition, e.g. 512k (default: the old firmware's manifest)")
      ->type_name("SIZE")
      ->check(cli::partition_size_validator());
  sub->add_option("--threads", a->req.threads, "threads for the patch generator (default: one per processor this process may use)");
  sub->add_flag("--allow-removed", a->req.allow_removed,
                "an image, boot loader, tree or agent of OLD that NEW lacks leaves no entry (else an error)");
  sub->add_flag("--allow-empty", a->req.allow_empty, "write the package even when it carries nothing (else an error)");
  sub->add_option("--sign-key", a->req.sign_key, "private key (from keygen) that signs the manifest");
  sub->add_flag("--no-manifest", [a](int64_t) { a->req.manifest = false; },
                "leave out the manifest entry (a package as agents without manifest support make it)");
  sub->footer("Entries, in package order: " + entries +
              ".\nAn entry is written only when its input differs between the firmwares.\n"
              "Every file under imagefs/ must be an image the agent knows: " + known_image_names() + ".");
  sub->callback([a, run] {
    std::string why;
    if (!a->uboot_size.empty()) (void)parse_partition_size(a->uboot_size, &a->req.uboot_partition_size, &why);
    run->status = package_create(a->req);
  });
}

// list PACKAGE: header, entries, and the records of a rootfs entry.
void add_list(CLI::App& app, run_request* run) {
  struct args {
    std::string package;
    inspect_output out;
  };
  auto a = std::make_shared<args>();
  CLI::App* sub =
      app.add_subcommand("list", "Show a delta package's header, checksum verdict, entries and rootfs records");
  sub->add_option("PACKAGE", a->package, "delta package")->required();
  sub->add_flag("--json", a->out.json, "one JSON document on standard output");
  sub->footer("Exit status 1 when the checksum is wrong or an entry does not fit the file.");
  sub->callback([a, run] { run->status = package_list(a->package, a->out); });
}

// verify PACKAGE --version V: the agent's own verification against V.
void add_verify(CLI::App& app, run_request* run) {
  struct args {
    std::string package;
    std::string version;
    inspect_output out;
    std::vector<std::string> keys;
  };
  auto a = std::make_shared<args>();
  CLI::App* sub = app.add_subcommand("verify", "Run the agent's verification of a package against an installed version");
  sub->add_option("PACKAGE", a->package, "delta package")->required();
  sub->add_option("--version", a->version, "installed firmware version of the device (its /etc_ro/lum_version)")
      ->required();
  sub->add_option("--key", a->keys, "public key of the device's trust store (repeatable; none: an empty store)");
  sub->add_flag("--json", a->out.json, "one JSON document on standard output");
  sub->add_flag("--verbose", a->out.verbose, "the agent's own console and log lines, on standard error");
  sub->footer("One verdict line per check (magic, checksum, version, entries), the manifest's, then the agent's\n"
              "verdict. Exit status 0 when the agent accepts the package, 1 when it refuses it.");
  sub->callback([a, run] { run->status = package_verify(a->package, a->version, a->keys, a->out); });
}

// keygen KEY: a signing key pair, KEY (private, mode 0600) and KEY.pub.
void add_keygen(CLI::App& app, run_request* run) {
  auto path = std::make_shared<std::string>();
  CLI::App* sub = app.add_subcommand("keygen", "Make an Ed25519 key pair: KEY (private, mode 0600) and KEY.pub");
  sub->add_option("KEY", *path, "private key file to write (KEY.pub gets the public key)")->required();
  sub->callback([path, run] { run->status = package_keygen(*path); });
}

// sign PACKAGE --key KEY: signs the package's manifest in place.
void add_sign(CLI::App& app, run_request* run) {
  struct args {
    std::string package;
    std::string key;
  };
  auto a = std::make_shared<args>();
  CLI::App* sub = app.add_subcommand("sign", "Sign the manifest of a package with a private key");
  sub->add_option("PACKAGE", a->package, "delta package with a manifest")->required();
  sub->add_option("--key", a->key, "private key file (from keygen)")->required();
  sub->callback([a, run] { run->status = package_sign(a->package, a->key); });
}

// check PACKAGE --firmware DIR: the agent's preflight against a firmware directory.
void add_check(CLI::App& app, run_request* run) {
  struct args {
    std::string package;
    std::string firmware;
    bool json = false;
  };
  auto a = std::make_shared<args>();
  CLI::App* sub = app.add_subcommand(
      "check", "Check offline that a device holding a firmware directory holds what the package was made for");
  sub->add_option("PACKAGE", a->package, "delta package with a manifest")->required();
  sub->add_option("--firmware", a->firmware, "firmware directory as the device holds it")->required();
  sub->add_flag("--json", a->json, "one JSON document on standard output");
  sub->callback([a, run] { run->status = package_check(a->package, a->firmware, a->json); });
}

// extract PACKAGE NAME OUT: one entry's payload as a file.
void add_extract(CLI::App& app, run_request* run) {
  struct args {
    std::string package;
    std::string name;
    std::string output;
  };
  auto a = std::make_shared<args>();
  CLI::App* sub = app.add_subcommand("extract", "Write the payload of a package entry to a file");
  sub->add_option("PACKAGE", a->package, "delta package")->required();
  sub->add_option("NAME", a->name, "entry name (the first entry of that name)")->required();
  sub->add_option("OUT", a->output, "file to write")->required();
  sub->callback([a, run] { run->status = package_extract(a->package, a->name, a->output); });
}

// diff OLD NEW PATCH: one BSDIFF40 patch with the package's generator.
void add_diff(CLI::App& app, run_request* run) {
  struct args {
    std::string old_path;
    std::string new_path;
    std::string patch_path;
    unsigned threads = 0;
  };
  auto a = std::make_shared<args>();
  CLI::App* sub = app.add_subcommand("diff", "Make a BSDIFF40 patch from OLD to NEW (the reverse of apply-patch)");
  sub->add_option("OLD", a->old_path, "old file")->required();
  sub->add_option("NEW", a->new_path, "new file")->required();
  sub->add_option("PATCH", a->patch_path, "patch file to write")->required();
  sub->add_option("--threads", a->threads, "threads (default: one per processor this process may use)");
  sub->callback([a, run] {
    byte_buffer old_bytes;
    byte_buffer new_bytes;
    std::string patch;
    std::string error;
    bsdiff_options opt;
    opt.threads = a->threads;
    progress_bar bar = progress_open(true);
    opt.progress = [&bar](const char* phase, double f) { progress_show(&bar, "diff", phase, f); };
    output_file out;
    bool ok = read_whole_file(a->old_path, &old_bytes, &error) && read_whole_file(a->new_path, &new_bytes, &error) &&
              bsdiff_make_patch(old_bytes.data.get(), old_bytes.size, new_bytes.data.get(), new_bytes.size, opt,
                                &patch, &error);
    progress_end(&bar);
    ok = ok && output_open(a->patch_path, &out, &error);
    if (ok && !(output_write_at(&out, patch.data(), patch.size(), 0, &error) && output_commit(&out, &error))) {
      output_discard(&out);
      ok = false;
    }
    if (!ok) std::fprintf(stderr, "lum_fota_pack diff: %s\n", error.c_str());
    run->status = ok ? kExitOk : kExitFailed;
  });
}

// apply-patch OLD NEW PATCH: applies one BSDIFF40 patch offline with the
// engine the device uses, so that a patch is checked before it ships.
void add_apply_patch(CLI::App& app, run_request* run) {
  struct args {
    std::string old_path;
    std::string new_path;
    std::string patch_path;
  };
  auto a = std::make_shared<args>();
  CLI::App* sub = app.add_subcommand("apply-patch", "Apply a BSDIFF40 patch to OLD and write the result to NEW");
  sub->add_option("OLD", a->old_path, "old file (or an image of the partition)")->required();
  sub->add_option("NEW", a->new_path, "new file to write; left as it was when the patch fails before writing")
      ->required();
  sub->add_option("PATCH", a->patch_path, "BSDIFF40 patch file")->required();
  sub->callback([a, run] {
    run->status = lum_fota_applypatch(a->old_path.c_str(), a->new_path.c_str(), a->patch_path.c_str()) == 0
                      ? kExitOk
                      : kExitFailed;
  });
}

// compact-list PACKAGE [NAME...]: the compact layout's table, or the lookup of names.
void add_compact_list(CLI::App& app, run_request* run) {
  struct args {
    std::string package;
    std::vector<std::string> names;
  };
  auto a = std::make_shared<args>();
  CLI::App* sub = app.add_subcommand(
      "compact-list", "Show a compact package's table, or look entries up by name (index, offset, size)");
  sub->add_option("PACKAGE", a->package, "compact package")->required();
  sub->add_option("NAME", a->names, "entry names to look up");
  sub->callback([a, run] { run->status = compact_list(a->package, a->names); });
}

// compact-split PACKAGE NAME OUT: one compact entry's payload as a file.
void add_compact_split(CLI::App& app, run_request* run) {
  struct args {
    std::string package;
    std::string name;
    std::string output;
  };
  auto a = std::make_shared<args>();
  CLI::App* sub = app.add_subcommand("compact-split", "Write the payload of a compact package entry to a file");
  sub->add_option("PACKAGE", a->package, "compact package")->required();
  sub->add_option("NAME", a->name, "entry name")->required();
  sub->add_option("OUT", a->output, "file to write (at most 127 characters)")->required();
  sub->callback([a, run] { run->status = compact_split(a->package, a->name, a->output); });
}

// compact-split-all PACKAGE DIR: every payload and the split_file_info listing.
void add_compact_split_all(CLI::App& app, run_request* run) {
  struct args {
    std::string package;
    std::string dir;
  };
  auto a = std::make_shared<args>();
  CLI::App* sub = app.add_subcommand(
      "compact-split-all", "Write every payload of a compact package and the listing split_file_info into DIR");
  sub->add_option("PACKAGE", a->package, "compact package")->required();
  sub->add_option("DIR", a->dir, "existing directory")->required();
  sub->callback([a, run] { run->status = compact_split_all(a->package, a->dir); });
}

constexpr add_command kCommands[] = {
    add_create,      add_list,         add_verify,        add_extract,           add_diff,
    add_apply_patch, add_compact_list, add_compact_split, add_compact_split_all,
    add_keygen,      add_sign,         add_check,
};

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): only out-of-memory can escape; abort is the right end for a host tool then
int main(int argc, char** argv) {
  (void)device_set_root(nullptr);
  return cli::run_tool("lum_fota_pack", "lum_fota_pack: delta packages and patches for lum_fota_reco", kCommands, argc,
                       argv);
}
