// Packages with a manifest, end to end: lum_fota_pack makes and signs them, the
// agent's verify refuses what was not made for the device or not signed by a
// trusted key, before anything is written, and the writers refuse a result
// that is not what the manifest says.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "firmware.h"
#include "kiv_file_package.h"
#include "manifest.h"
#include "sandbox.h"

using lumtest::Firmware;
using lumtest::read_host_file;
using lumtest::RunResult;
using lumtest::Sandbox;

namespace {

const std::string kPack = std::string(LUM_FOTA_BIN_DIR) + "/lum_fota_pack";
const char* kPackage = "/cache/lum_fota/delta.package";
const char* kSetAside = "/cache/lum_fota/delta.package.verifyFailed";
const char* kTrustedKey = "/etc_ro/lum_fota/keys/release.pub";

RunResult pack(const std::vector<std::string>& args) { return lumtest::run_program(kPack, args); }

uint32_t get32(const std::string& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void put32(std::string* b, size_t at, uint32_t v) { std::memcpy(&(*b)[at], &v, 4); }

// The header's checksum made right again after an edit, as a forger would.
void fix_crc(std::string* b) {
  uint32_t sum = 0;
  for (size_t i = LUM_PACKAGE_HEAD_SIZE; i < b->size(); ++i) sum += static_cast<unsigned char>((*b)[i]);
  put32(b, 60, 0u - sum);
}

struct table_entry {
  std::string name;
  uint32_t size;
  uint32_t offset;
  size_t at;  // of the entry in the table
};
std::vector<table_entry> table_of(const std::string& b) {
  std::vector<table_entry> t;
  const int32_t n = static_cast<int32_t>(get32(b, 4));
  for (int32_t i = 0; i < n; ++i) {
    const size_t at = LUM_PACKAGE_HEAD_SIZE + LUM_PACKAGE_ENTRY_SIZE * static_cast<size_t>(i);
    t.push_back({std::string(b.c_str() + at), get32(b, at + 256), get32(b, at + 260), at});
  }
  return t;
}

// The firmwares and packages, made once: building them takes seconds.
struct release {
  std::string dir;
  Firmware old_fw;
  Firmware new_fw;
  std::string signed_pkg;     // signed with release.key
  std::string unsigned_pkg;   // a manifest, no signature
  std::string other_pkg;      // signed with another key
  std::string legacy_pkg;     // no manifest
  std::string public_key;     // release.key.pub's text
};

const release& the_release() {
  static release* r = [] {
    auto* rel = new release;
    static Sandbox scratch;
    rel->dir = scratch.root() + "/release";
    rel->old_fw = lumtest::old_firmware();
    rel->new_fw = lumtest::new_firmware(rel->old_fw);
    lumtest::write_firmware_dir(rel->old_fw, rel->dir + "/old");
    lumtest::write_firmware_dir(rel->new_fw, rel->dir + "/new");
    const std::string key = rel->dir + "/release.key";
    const std::string other = rel->dir + "/other.key";
    EXPECT_EQ(pack({"keygen", key}).status, 0);
    EXPECT_EQ(pack({"keygen", other}).status, 0);
    auto make = [&](const std::string& name, std::vector<std::string> extra) {
      std::vector<std::string> args = {"create", "--old", rel->dir + "/old", "--new", rel->dir + "/new", "-o",
                                       rel->dir + "/" + name};
      args.insert(args.end(), extra.begin(), extra.end());
      const RunResult c = pack(args);
      EXPECT_EQ(c.status, 0) << c.out << c.err;
      return read_host_file(rel->dir + "/" + name);
    };
    rel->unsigned_pkg = make("unsigned", {});
    rel->legacy_pkg = make("legacy", {"--no-manifest"});
    rel->signed_pkg = make("signed", {"--sign-key", key});
    rel->other_pkg = make("other", {"--sign-key", other});
    rel->public_key = read_host_file(key + ".pub");
    return rel;
  }();
  return *r;
}

// Verify on a device holding |fw|, with the release key installed or not.
RunResult verify_on(Sandbox& sb, const Firmware& fw, const std::string& package, bool key) {
  lumtest::install_firmware(sb, fw);
  if (key) sb.write(kTrustedKey, the_release().public_key);
  sb.write(kPackage, package);
  return lumtest::run_agent(sb, {"verify"});
}

// The refusal a user sees: status 1, the package set aside, the reason on the
// console, and the device exactly as it was.
void expect_refused(const Sandbox& sb, const RunResult& v, const Firmware& held, const std::string& reason) {
  EXPECT_EQ(sb.read("/cache/lum_fota/update_status"), "1") << v.out;
  EXPECT_TRUE(sb.exists(kSetAside)) << v.out;
  EXPECT_FALSE(sb.exists(kPackage));
  EXPECT_NE(v.out.find(reason), std::string::npos) << "wanted: " << reason << "\n" << v.out;
  EXPECT_EQ(lumtest::differences(sb, held), "");
}

// The new firmware as the update leaves it: no update table applies nvrwo.
void expect_installs(Sandbox& sb, const RunResult& v, Firmware to) {
  const char* nvrwo = "/mnt/imagefs/nvrwoall.bin";
  to.images[nvrwo] = the_release().old_fw.images.at(nvrwo);
  ASSERT_EQ(sb.read("/cache/lum_fota/update_status"), "0") << v.out;
  const RunResult s = lumtest::run_agent_to_end(sb, "update_system");
  EXPECT_NE(s.out.find("system update success!"), std::string::npos) << s.out;
  EXPECT_EQ(lumtest::differences(sb, to), "");
}

TEST(Manifest, WhoSignedDecidesWhenTheTrustStoreHoldsAKey) {
  const release& rel = the_release();
  std::string bad_sig = rel.signed_pkg;
  bad_sig[bad_sig.size() - 10] ^= 0x01;  // inside the signature
  fix_crc(&bad_sig);
  std::string cut_sig = rel.signed_pkg;
  cut_sig.resize(cut_sig.size() - 20);
  put32(&cut_sig, table_of(cut_sig).back().at + 256, table_of(cut_sig).back().size - 20);
  fix_crc(&cut_sig);
  std::string bad_manifest = rel.signed_pkg;
  bad_manifest[table_of(bad_manifest).back().offset] = 'X';  // its magic
  fix_crc(&bad_manifest);
  struct row {
    const char* what;
    std::string package;
    bool key;
    const char* refusal;  // null: installs
  };
  const row rows[] = {
      {"signed, key installed", rel.signed_pkg, true, nullptr},
      {"unsigned", rel.unsigned_pkg, true, "manifest signature refused: not signed"},
      {"no manifest", rel.legacy_pkg, true, "package carries no manifest, and the trust store holds 1 key(s)"},
      {"another key", rel.other_pkg, true, "manifest signature refused: signed by a key that is not trusted"},
      {"bad signature", bad_sig, true, "manifest signature refused: bad signature"},
      {"truncated signature", cut_sig, true, "manifest malformed: truncated signature"},
      {"malformed manifest", bad_manifest, true, "manifest malformed: wrong magic"},
      // Without a key nothing that works today stops working, and a manifest
      // that is there is still checked.
      {"no manifest, no key", rel.legacy_pkg, false, nullptr},
      {"unsigned, no key", rel.unsigned_pkg, false, nullptr},
      {"another key, no key", rel.other_pkg, false, nullptr},
      {"malformed manifest, no key", bad_manifest, false, "manifest malformed: wrong magic"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    Sandbox sb;
    const RunResult v = verify_on(sb, rel.old_fw, r.package, r.key);
    if (r.refusal != nullptr) {
      expect_refused(sb, v, rel.old_fw, r.refusal);
    } else {
      expect_installs(sb, v, rel.new_fw);
    }
  }
}

// One changed byte in any payload, with the byte sum fixed up: the container
// cannot see it, the manifest's digest does.
TEST(Manifest, AChangedPayloadByteIsRefusedEvenWithTheByteSumFixed) {
  const release& rel = the_release();
  for (const table_entry& e : table_of(rel.unsigned_pkg)) {
    if (e.name == LUM_MANIFEST_ENTRY_NAME) continue;
    SCOPED_TRACE(e.name);
    std::string forged = rel.unsigned_pkg;
    forged[e.offset + e.size / 2] ^= 0x40;
    fix_crc(&forged);
    Sandbox sb;
    const RunResult v = verify_on(sb, rel.old_fw, forged, false);
    expect_refused(sb, v, rel.old_fw, "payload digest mismatch in " + e.name);
  }
}

// A device that holds the package's version but not what it was made for.
TEST(Manifest, ADeviceOfAnotherVariantIsRefusedBeforeAnythingIsWritten) {
  const release& rel = the_release();
  struct row {
    const char* what;
    void (*change)(Firmware*);
    const char* message;
  };
  const row rows[] = {
      {"another cpuap image",
       [](Firmware* fw) { fw->images["/mnt/imagefs/ap_cpuap.bin"][100] ^= 0x5A; },
       "cpuap (/mnt/imagefs/ap_cpuap.bin) does not hold what the package was made for: installed "},
      {"another boot loader", [](Firmware* fw) { fw->uboot[7] ^= 1; },
       "uboot (partition uboot) does not hold what the package was made for"},
      {"a rootfs file that differs", [](Firmware* fw) { fw->files["/bin/busybox"].content[10] ^= 1; },
       "rootfs file /bin/busybox does not hold what the package was made for: installed "},
      {"a rootfs file that is missing", [](Firmware* fw) { fw->files.erase("/etc/version"); },
       "rootfs file /etc/version does not hold what the package was made for: installed missing"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    Firmware variant = rel.old_fw;
    r.change(&variant);
    Sandbox sb;
    const RunResult v = verify_on(sb, variant, rel.signed_pkg, true);
    expect_refused(sb, v, variant, r.message);
    EXPECT_NE(v.out.find(", package expects "), std::string::npos) << v.out;
  }
}

// The writers' own check: a manifest whose target differs from what the patch
// builds (a manifest made for other images) fails that partition with the
// installed image kept.
TEST(Manifest, AWriterRefusesToInstallWhatTheManifestDoesNotName) {
  const release& rel = the_release();
  std::string pkg = rel.unsigned_pkg;
  const table_entry me = table_of(pkg).back();
  const std::string bytes = pkg.substr(me.offset, me.size);
  lum_manifest m;
  const char* reason = nullptr;
  ASSERT_TRUE(lum_manifest_parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &m, &reason));
  for (lum_manifest_entry& e : m.entries) {
    if (std::strcmp(e.head.name, "cpuphy") == 0) e.target.sha256[0] ^= 1;
  }
  const std::vector<uint8_t> edited = lum_manifest_serialize(&m);
  ASSERT_EQ(edited.size(), bytes.size());
  pkg.replace(me.offset, me.size, std::string(edited.begin(), edited.end()));
  fix_crc(&pkg);

  Sandbox sb;
  const RunResult v = verify_on(sb, rel.old_fw, pkg, false);
  ASSERT_EQ(sb.read("/cache/lum_fota/update_status"), "0") << v.out;
  const RunResult s = lumtest::run_agent_to_end(sb, "update_system");
  EXPECT_NE(s.out.find("cpuphy: target digest mismatch, built "), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("image cpuphy update error"), std::string::npos) << s.out;
  EXPECT_EQ(sb.read("/mnt/imagefs/evb_cpuphy.bin"), rel.old_fw.images.at("/mnt/imagefs/evb_cpuphy.bin"));
}

TEST(Manifest, ThePackToolShowsAndChecksTheManifest) {
  const release& rel = the_release();
  const std::string pkg = rel.dir + "/signed";
  const RunResult l = pack({"list", pkg});
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_NE(l.out.find("manifest: format 1, from LUM_V1.0.0 to LUM_V1.1.0"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("signature by key "), std::string::npos) << l.out;

  const RunResult trusted = pack({"verify", pkg, "--version", "LUM_V1.0.0", "--key", rel.dir + "/release.key.pub"});
  EXPECT_EQ(trusted.status, 0) << trusted.out << trusted.err;
  EXPECT_NE(trusted.out.find("\nmanifest: signed by a trusted key\n"), std::string::npos) << trusted.out;
  const RunResult other = pack({"verify", pkg, "--version", "LUM_V1.0.0", "--key", rel.dir + "/other.key.pub"});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.out.find("\nmanifest: signed by a key that is not trusted\n"), std::string::npos) << other.out;
  // The agent's own line, with --verbose.
  const RunResult verbose =
      pack({"verify", pkg, "--version", "LUM_V1.0.0", "--key", rel.dir + "/other.key.pub", "--verbose"});
  EXPECT_NE(verbose.err.find("manifest signature refused: signed by a key that is not trusted"), std::string::npos)
      << verbose.err;

  EXPECT_EQ(pack({"check", pkg, "--firmware", rel.dir + "/old"}).status, 0);
  Firmware variant = rel.old_fw;
  variant.images["/mnt/imagefs/evb_cpuphy.bin"][3] ^= 1;
  lumtest::write_firmware_dir(variant, rel.dir + "/variant");
  const RunResult c = pack({"check", pkg, "--firmware", rel.dir + "/variant"});
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.out.find("check: cpuphy (" + rel.dir + "/variant/imagefs/evb_cpuphy.bin) does not hold"),
            std::string::npos)
      << c.out;
  // The same verdicts for CI, as one JSON document.
  const RunResult cj = pack({"check", pkg, "--firmware", rel.dir + "/old", "--json"});
  EXPECT_EQ(cj.status, 0);
  EXPECT_NE(cj.out.find("\"verdict\": \"PASSED\""), std::string::npos) << cj.out;
  EXPECT_NE(cj.out.find("\"problems\": []"), std::string::npos) << cj.out;
  const RunResult vj = pack({"check", pkg, "--firmware", rel.dir + "/variant", "--json"});
  EXPECT_EQ(vj.status, 1);
  EXPECT_NE(vj.out.find("\"verdict\": \"FAILED\""), std::string::npos) << vj.out;
  EXPECT_NE(vj.out.find("\"cpuphy (" + rel.dir + "/variant/imagefs/evb_cpuphy.bin) does not hold"), std::string::npos)
      << vj.out;
  EXPECT_EQ(vj.out.find("check: "), std::string::npos) << vj.out;

  // Signing again: an unsigned package becomes one that the key's devices take.
  const std::string resigned = rel.dir + "/resigned";
  lumtest::write_host_file(resigned, rel.unsigned_pkg);
  EXPECT_EQ(pack({"sign", resigned, "--key", rel.dir + "/release.key"}).status, 0);
  Sandbox sb;
  const RunResult v = verify_on(sb, rel.old_fw, read_host_file(resigned), true);
  expect_installs(sb, v, rel.new_fw);

  // The private key is the owner's alone.
  struct stat st;
  ASSERT_EQ(::stat((rel.dir + "/release.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(pack({"keygen", rel.dir + "/release.key"}).status, 1);  // never replaced
}

}  // namespace
