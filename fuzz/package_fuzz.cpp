// Fuzz target for everything that reads a delta package: the entry lookup, the
// verification (with the installed-version reader) and the three compact-layout
// tools.
//
// Input: one byte L, then L bytes of the installed-version file, then the
// package. Both are written into a scratch device root made once per process;
// the tools write their output below /out in it. Besides the sanitizers, every
// run checks what must hold whatever the input: the package is never changed,
// a passed verification means sound bounds and checksum, a found entry has a
// terminated name, and no file appears outside the split tools' target
// directories. Everything created in a run is removed at its end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "device.h"
#include "kiv_file_package.h"
#include "kiv_log_message.h"
#include "package_verify.h"

namespace {

const char* kPackage = "/cache/lum_fota/delta.package";
const char* kSplitOne = "/out/one";
const char* kSplitAllDir = "/out/all";

std::string g_root;
int g_devnull = -1;
int g_stdout = -1;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "package_fuzz: %s\n", what);
  std::abort();
}

std::set<std::string> entries_of(const std::string& device_dir) {
  std::set<std::string> out;
  DIR* d = opendir((g_root + device_dir).c_str());
  if (d == nullptr) return out;
  for (dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.insert(e->d_name);
  }
  closedir(d);
  return out;
}

void remove_scratch() {
  if (g_root.empty()) return;
  for (const std::string& name : entries_of(kSplitAllDir)) ::unlink((g_root + kSplitAllDir + "/" + name).c_str());
  for (const char* p : {kSplitOne, kPackage, "/etc_ro/lum_version"}) ::unlink((g_root + p).c_str());
  for (const char* d : {kSplitAllDir, "/out", "/cache/lum_fota", "/cache", "/etc_ro", ""}) {
    ::rmdir((g_root + d).c_str());
  }
}

void set_up_once() {
  if (!g_root.empty()) return;
  // A memory file system where there is one: the lookup fsyncs the package.
  char shm_tmpl[] = "/dev/shm/lum_fota_fuzz.XXXXXX";
  char tmp_tmpl[] = "/tmp/lum_fota_fuzz.XXXXXX";
  const char* root = mkdtemp(shm_tmpl);
  if (root == nullptr) root = mkdtemp(tmp_tmpl);
  if (root == nullptr) broken("mkdtemp failed");
  g_root = root;
  for (const char* d : {"/etc_ro", "/cache", "/cache/lum_fota", "/out", kSplitAllDir}) {
    if (::mkdir((g_root + d).c_str(), 0755) != 0) broken("mkdir failed");
  }
  if (device_set_root(g_root.c_str()) != 0) broken("device_set_root refused the scratch root");
  std::atexit(remove_scratch);

  // Log lines go to a log that discards them, and console lines are swallowed
  // during each run, so that the fuzzer's own output stays readable.
  static log_info sink;
  std::memset(&sink, 0, sizeof sink);
  sink.stream = std::fopen("/dev/null", "w");
  std::strcpy(sink.log_file_name, "/dev/null");
  g_log_handle = &sink;
  g_devnull = ::open("/dev/null", O_WRONLY);
  g_stdout = ::dup(1);
}

void write_device_file(const char* path, const uint8_t* data, size_t size) {
  FILE* f = device_fopen(path, "wb");
  if (f == nullptr) broken("cannot write a scratch file");
  if (size > 0 && std::fwrite(data, 1, size, f) != size) broken("short write of a scratch file");
  std::fclose(f);
}

std::string read_device_file(const char* path) {
  std::string out;
  FILE* f = device_fopen(path, "rb");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// What a passed verification promises, checked on the raw bytes.
void check_verified(const uint8_t* pkg, size_t size) {
  if (size < 68 || le32(pkg) != LUM_PACKAGE_MAGIC) broken("verified a package without a header or magic");
  uint32_t sum = 0;
  for (size_t i = 68; i < size; ++i) sum += pkg[i];
  if (sum + le32(pkg + 60) != 0) broken("verified a package with a wrong checksum");
  const int32_t total = static_cast<int32_t>(le32(pkg + 4));
  if (total < 0 || 68 + 272 * static_cast<uint64_t>(total) > size) broken("verified a table outside the file");
  for (int32_t i = 0; i < total; ++i) {
    const uint8_t* e = pkg + 68 + 272 * static_cast<size_t>(i);
    if (static_cast<uint64_t>(le32(e + 256)) + le32(e + 260) > size) broken("verified an entry outside the file");
  }
}

void check_nothing_strayed() {
  if (entries_of("") != std::set<std::string>{"cache", "etc_ro", "out"} ||
      entries_of("/cache") != std::set<std::string>{"lum_fota"} ||
      entries_of("/cache/lum_fota") != std::set<std::string>{"delta.package"} ||
      entries_of("/etc_ro") != std::set<std::string>{"lum_version"}) {
    broken("a file appeared outside the split tools' output");
  }
  const std::set<std::string> out = entries_of("/out");
  for (const std::string& name : out) {
    if (name != "all" && name != "one") broken("a file appeared in /out beside the tools' outputs");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  set_up_once();
  const size_t version_len = data[0] < size - 1 ? data[0] : size - 1;
  const uint8_t* version = data + 1;
  const uint8_t* pkg = version + version_len;
  const size_t pkg_size = size - 1 - version_len;
  write_device_file("/etc_ro/lum_version", version, version_len);
  write_device_file(kPackage, pkg, pkg_size);

  std::fflush(stdout);
  ::dup2(g_devnull, 1);

  file_info fi;
  for (const char* name : {"rootfs", "cpuap"}) {
    if (lum_get_partfile_info(kPackage, name, &fi) > 0 &&
        (strnlen(fi.name, sizeof fi.name) == sizeof fi.name || std::strcmp(fi.name, name) != 0)) {
      broken("the lookup returned an entry of another name");
    }
  }
  const int verified = lum_package_size_verify(kPackage);

  compact_file_info cfi;
  if (get_infile_info(kPackage, "a", &cfi) > 0 && std::strncmp(cfi.name, "a", sizeof cfi.name) != 0) {
    broken("get_infile_info returned an entry of another name");
  }
  (void)package_split_file(kPackage, "a", kSplitOne);
  (void)package_split_all(kPackage, kSplitAllDir);

  std::fflush(stdout);
  ::dup2(g_stdout, 1);

  if (verified == 0) check_verified(pkg, pkg_size);
  if (read_device_file(kPackage) != std::string(reinterpret_cast<const char*>(pkg), pkg_size)) {
    broken("the package was changed");
  }
  check_nothing_strayed();

  for (const std::string& name : entries_of(kSplitAllDir)) ::unlink((g_root + kSplitAllDir + "/" + name).c_str());
  ::unlink((g_root + kSplitOne).c_str());
  return 0;
}
