// lum_fota_pack's read-only subcommands: list, extract and verify a delta
// package, and the compact-layout split tools. Each returns the exit status
// (0 success, 1 failure); results go to standard output, errors to standard
// error, one line each.
#ifndef LUM_FOTA_PACK_PACKAGE_INSPECT_H
#define LUM_FOTA_PACK_PACKAGE_INSPECT_H

#include <string>
#include <vector>

// How a read-only subcommand prints its result: the human lines, or one JSON
// document on standard output (keys in the README).
struct inspect_output {
  bool json = false;
  bool verbose = false;  // the agent's own console and log lines, on standard error
};

// The header, the checksum verdict and every entry; for a "rootfs" entry
// also its records. 1 when something does not fit or the checksum is wrong.
int package_list(const std::string& package, const inspect_output& out = inspect_output());

// The payload of the first entry named |name| into the file |output| (written
// under a temporary name beside it and renamed when complete).
int package_extract(const std::string& package, const std::string& name, const std::string& output);

// The agent's own verification (lum_package_size_verify) of |package| on a
// scratch device root whose installed version is |version|, with a verdict.
// One verdict line per check (magic, checksum, version, entries), each saying
// what to do when it fails, then the agent's verdict. |key_paths| are the
// public keys of the scratch device's trust store (none: an empty store).
int package_verify(const std::string& package, const std::string& version,
                   const std::vector<std::string>& key_paths = {}, const inspect_output& out = inspect_output());

// Compact layout: without names the header and the table; with names the
// library's lookup (get_infile_info) of each.
// A package of the ordinary layout is refused: its header reads as a compact
// table of nonsense.
int compact_list(const std::string& package, const std::vector<std::string>& names);
// package_split_file and package_split_all of the library.
int compact_split(const std::string& package, const std::string& name, const std::string& output);
int compact_split_all(const std::string& package, const std::string& dir);

#endif
