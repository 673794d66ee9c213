/*
 * Applies lists of file records to a sandboxed root tree through lum_fota_update_rootfs and checks
 * the resulting files, the printed text and the log. The fixture's builders make records, apply
 * joins them into a payload, and apply_payload packs that, runs the updater and hands back its
 * return code and output. The tests expect two stages: the whole list is checked before anything
 * changes, then the records are applied in order up to the first failure. The file at kRootfsInfo
 * ties in with this, since a completed list removes it and a failed one leaves it.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include "kiv_fota_dua.h"
#include "kiv_log_message.h"
#include "package_writer.h"
#include "patch_writer.h"
#include "payloads.h"
#include "rootfs_update.h"
#include "sandbox.h"
#include "work_files.h"

using lumtest::content_checksum;
using lumtest::file_record;
using lumtest::FileRecord;
using lumtest::PackageBuilder;
using lumtest::pseudo_random_bytes;
using lumtest::SandboxTest;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

const char* kPackage = "/cache/lum_fota/delta.package";
const char* kRootfsInfo = "/cache/lum_fota/rootfs-info";

class RootfsUpdateTest : public SandboxTest {
 protected:
  void SetUp() override {
    sb.mkdirs("/cache/lum_fota");
    // Scratch directory for run_bsdiff, which modify calls to make its patches.
    sb.mkdirs("/tmp_work");
    // The file must exist before the run, or the checks that a completed list removes it would
    // prove nothing.
    sb.write(kRootfsInfo, "recovery rootfs\n");
    ASSERT_EQ(kiv_open_message_file(&g_log_handle, KIV_LOG_FILE, 0), 0);
  }

  // Packs |records| as the rootfs entry and applies them.
  int apply(const std::vector<FileRecord>& records, std::string* out = nullptr, int64_t filecount = -1) {
    std::string payload;
    for (const FileRecord& r : records) payload += file_record(r);
    // A negative filecount stands for the number of records, which leaves 0 usable as an explicit
    // count.
    return apply_payload(payload, filecount >= 0 ? static_cast<uint32_t>(filecount)
                                                 : static_cast<uint32_t>(records.size()),
                         out);
  }
  // Takes the payload bytes and the record count separately, so that a test can make them
  // disagree. The output is handed back on failure too, because the failing cases are told apart
  // by their messages.
  int apply_payload(const std::string& payload, uint32_t filecount, std::string* out = nullptr) {
    PackageBuilder pb;
    pb.add_entry("cpuap", "leading entry");
    const size_t i = pb.add_entry("rootfs", payload, 0, filecount);
    sb.write(kPackage, pb.bytes());
    CaptureStdout();
    const int rc = lum_fota_update_rootfs("rootfs", kPackage, pb.payload_offset(i),
                                          static_cast<uint32_t>(payload.size()), filecount, 0);
    const std::string printed = GetCapturedStdout();
    if (out != nullptr) *out = printed;
    return rc;
  }

  // The data is a bsdiff patch, while both checksums cover whole files: old_check the content the
  // patch applies to, new_check the content it must produce. The old size and checksum come from
  // old_bytes, not from the sandbox, so the file on disk may differ from what the record expects.
  FileRecord modify(const std::string& name, const std::string& old_bytes, const std::string& new_bytes,
                    const std::string& perm = "644") {
    FileRecord r;
    r.name = name;
    r.operate = 0;
    r.data = lumtest::run_bsdiff(old_bytes, new_bytes, sb.host("/tmp_work"));
    r.old_size = static_cast<uint32_t>(old_bytes.size());
    r.old_check = content_checksum(old_bytes);
    r.new_check = content_checksum(new_bytes);
    r.permission = perm;
    return r;
  }
  // Here the data is the new file itself, so there is no old size or old checksum to fill in.
  static FileRecord add(const std::string& name, const std::string& bytes, const std::string& perm = "644") {
    FileRecord r;
    r.name = name;
    r.operate = 1;
    r.data = bytes;
    r.new_check = content_checksum(bytes);
    r.permission = perm;
    return r;
  }
  // Builds records that carry no data. The tests use code 2 to delete a file, 3 to change a mode,
  // 4 to make a directory, 5 to remove a directory with its contents, and 7 as a code the updater
  // does not know.
  static FileRecord op(const std::string& name, uint32_t code, const std::string& perm = "755") {
    FileRecord r;
    r.name = name;
    r.operate = code;
    r.permission = perm;
    return r;
  }
  // A link record: the target follows the name's terminator in the name field.
  static FileRecord link(const std::string& name, const std::string& target) {
    FileRecord r;
    // The terminator is added as a one-character string because a "\0" literal would append
    // nothing. A link from /bin/sh to busybox gives 7 + 1 + 7 = 15 bytes.
    r.name = name + std::string(1, '\0') + target;
    r.operate = FILE_OP_LINK;
    r.permission = "";
    return r;
  }
  // The target of the link at |path|, or "(not a link)".
  std::string link_target(const std::string& path) const {
    char buf[512];
    const ssize_t n = ::readlink(sb.host(path).c_str(), buf, sizeof buf);
    // readlink adds no terminator, so the string takes its length from the return value.
    return n < 0 ? "(not a link)" : std::string(buf, static_cast<size_t>(n));
  }
  bool shm_empty() const {
    DIR* d = opendir(sb.host("/dev/shm").c_str());
    bool empty = true;
    for (dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
      // Skips "." and "..", and with them any other name that starts with a dot.
      if (e->d_name[0] != '.') empty = false;
    }
    closedir(d);
    return empty;
  }
  std::string log() const { return sb.read(KIV_LOG_FILE); }
};

TEST_F(RootfsUpdateTest, EmptyListEndsTheHandshake) {
  // Something must be there to clear, so that the empty directory afterwards shows a cleanup even
  // for a list without records.
  sb.write("/dev/shm/leftover", "x");
  std::string out;
  ASSERT_EQ(apply({}, &out), 0);
  EXPECT_FALSE(sb.exists(kRootfsInfo));
  EXPECT_TRUE(shm_empty());
  EXPECT_NE(out.find("*************update rootfs success!*****************\n"
                     "*************update rootfs success!*****************\n"
                     "*************update rootfs success!*****************\n\n"),
            std::string::npos);
}

TEST_F(RootfsUpdateTest, EveryOperationOnALiveTree) {
  const std::string old_busybox = pseudo_random_bytes(30000, 1);
  std::string new_busybox = old_busybox;
  // The replacement is exactly 20 bytes long, so this changes content in place; the tail below
  // then makes the file grow from 30000 to 30004 bytes. The patch has to handle both.
  new_busybox.replace(500, 20, "new code goes here..");
  new_busybox += "tail";
  sb.write("/bin/busybox", old_busybox, 0755);
  sb.write("/etc/obsolete.conf", "old");
  sb.write("/etc/init.d/S99old", "#!/bin/sh\n");
  sb.mkdirs("/usr/share/olddir/sub");
  sb.write("/usr/share/olddir/sub/file", "gone");
  sb.mkdirs("/var/lib");
  sb.write("/etc/hosts", "127.0.0.1 localhost\n");

  FileRecord no_old = add("/etc/hostname", "router\n", "600");
  // The data stays the plain file content rather than a patch, and must be written as it is.
  no_old.operate = 0;  // modify of a file that had no old contents
  FileRecord unknown = op("/etc/hosts", 7);
  // If this length were used to skip data, the reader would land far past the next record;
  // /etc/after_unknown being applied shows that it is ignored.
  unknown.data_len = 12345;  // not used by codes without data
  const std::vector<FileRecord> records = {
      modify("/bin/busybox", old_busybox, new_busybox, "755"),
      no_old,
      add("/opt/new/deep/tool", "tool body", "750"),
      add("/etc/empty", ""),
      op("/etc/obsolete.conf", 2),
      op("/usr/share/newdir", 4, "700"),
      op("/var/lib", 3, "711"),
      op("/usr/share/olddir", 5),
      unknown,
      add("/etc/after_unknown", "still applied"),
  };
  std::string out;
  ASSERT_EQ(apply(records, &out), 0) << out;

  EXPECT_EQ(sb.read("/bin/busybox"), new_busybox);
  EXPECT_EQ(sb.mode("/bin/busybox"), 0755u);
  EXPECT_EQ(sb.read("/etc/hostname"), "router\n");
  EXPECT_EQ(sb.mode("/etc/hostname"), 0600u);
  EXPECT_EQ(sb.read("/opt/new/deep/tool"), "tool body");
  EXPECT_EQ(sb.mode("/opt/new/deep/tool"), 0750u);
  EXPECT_TRUE(sb.exists("/etc/empty"));
  EXPECT_EQ(sb.read("/etc/empty"), "");
  EXPECT_FALSE(sb.exists("/etc/obsolete.conf"));
  EXPECT_EQ(sb.mode("/usr/share/newdir"), 0700u);
  EXPECT_EQ(sb.mode("/var/lib"), 0711u);
  EXPECT_FALSE(sb.exists("/usr/share/olddir"));
  // The record with the unknown code names this file, which must come through unchanged.
  EXPECT_EQ(sb.read("/etc/hosts"), "127.0.0.1 localhost\n");
  EXPECT_EQ(sb.read("/etc/after_unknown"), "still applied");

  EXPECT_FALSE(sb.exists(kRootfsInfo));
  EXPECT_TRUE(shm_empty());
  EXPECT_NE(out.find("add_flow handle this time\n"), std::string::npos);
  EXPECT_NE(out.find("new file /etc/empty size is 0\n"), std::string::npos);
  // Positions count from 1 and include the skipped record: the unknown one is the 9th, so this is
  // the 10th.
  EXPECT_NE(out.find("*************update /etc/after_unknown<10th> success!*****************\n\n"),
            std::string::npos);
  const std::string l = log();
  EXPECT_NE(l.find("lum_fota_update_rootfs : file_head->operate : modify\n"), std::string::npos);
  EXPECT_NE(l.find("lum_fota_update_rootfs : file dir /opt/new/deep/\n"), std::string::npos);
  EXPECT_NE(l.find("lum_fota_update_rootfs : chmod sys_cmd chmod 750 /opt/new/deep/tool\n"), std::string::npos);
}

TEST_F(RootfsUpdateTest, LinkRecordsMakeOrReplaceALinkInOneStep) {
  sb.write("/bin/busybox", "busybox", 0755);
  ASSERT_EQ(::symlink("busybox.old", sb.host("/bin/sh").c_str()), 0);  // retargeted
  sb.write("/etc/localtime", "a file that becomes a link");
  sb.mkdirs("/etc/ssl/certs");
  // What a run cut between making the new link and renaming it leaves.
  ASSERT_EQ(::symlink("stale", sb.host("/etc/ssl/certs/3513523f.0.lum_fota_link").c_str()), 0);
  // The target has 6 + 200 = 206 bytes. With "/l" and two terminators the field needs 2 + 1 + 206
  // + 1 = 210 bytes, so the limit on the length of names must not be applied to targets.
  const std::string long_target = "../../" + std::string(200, 't');  // longer than 127, fits beside a short name
  const std::vector<FileRecord> records = {
      link("/bin/sh", "busybox"),
      link("/sbin/ifconfig", "/bin/busybox"),  // absolute, in a directory not there yet
      link("/etc/localtime", "/usr/share/zoneinfo/Europe/Berlin"),
      link("/etc/ssl/certs/3513523f.0", "DigiCert_Global_Root_CA.pem"),
      link("/l", long_target),
      add("/etc/after", "applied after the links"),
  };
  // The second run is a list applied again after a cut: the same links result.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    // The first run removed this file, so it is put back to start the second run from the same
    // state.
    sb.write(kRootfsInfo, "recovery rootfs\n");
    std::string out;
    ASSERT_EQ(apply(records, &out), 0) << out;
    EXPECT_EQ(link_target("/bin/sh"), "busybox");
    // The target is stored as given: the device resolves it, not the host.
    EXPECT_EQ(link_target("/sbin/ifconfig"), "/bin/busybox");
    EXPECT_EQ(link_target("/etc/localtime"), "/usr/share/zoneinfo/Europe/Berlin");
    EXPECT_EQ(link_target("/etc/ssl/certs/3513523f.0"), "DigiCert_Global_Root_CA.pem");
    EXPECT_EQ(link_target("/l"), long_target);
    EXPECT_FALSE(sb.exists("/etc/ssl/certs/3513523f.0.lum_fota_link"));
    // By the second run /bin/sh already points at busybox, so writing through the link instead of
    // replacing it would damage this file.
    EXPECT_EQ(sb.read("/bin/busybox"), "busybox");
    EXPECT_EQ(sb.read("/etc/after"), "applied after the links");
    EXPECT_NE(out.find("file_head->operate : link\n"), std::string::npos);
    // The printed name ends at its terminator; the target behind it in the same field is not
    // shown.
    EXPECT_NE(out.find("*************update /bin/sh<1th> success!*****************\n"), std::string::npos);
  }
  EXPECT_NE(log().find("lum_fota_update_rootfs : link /sbin/ifconfig -> /bin/busybox\n"), std::string::npos);

  // A directory is not replaced by a link (the package removes it first): the
  // list stops there and the directory stays.
  sb.mkdirs("/opt/dir/sub");
  std::string out;
  EXPECT_EQ(apply({link("/opt/dir", "elsewhere"), add("/etc/later", "x")}, &out), -1);
  EXPECT_TRUE(sb.exists("/opt/dir/sub"));
  EXPECT_FALSE(sb.exists("/etc/later"));
  // The temporary link must not stay behind when the final step fails.
  EXPECT_FALSE(sb.exists("/opt/dir.lum_fota_link"));
}

TEST_F(RootfsUpdateTest, WrongChecksumsStopTheListAndLeaveTheFile) {
  const std::string old_bytes = pseudo_random_bytes(5000, 2);
  const std::string new_bytes = old_bytes + "more";
  // The two checksums fail at different stages. A wrong old one is found while the list is
  // checked; a wrong new one only shows once the patched result is in the work file, which is
  // still before /bin/app is replaced.
  const struct {
    const char* what;
    bool bad_old;
    const char* message;
  } cases[] = {
      // Checked for the whole list before the first record is applied.
      {"old checksum", true, "/bin/app is not the file the update was made for, nothing applied\n"},
      {"new checksum", false, "/dev/shm/new_rootfs.bin checks are not equal\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sb.write("/bin/app", old_bytes);
    sb.write(kRootfsInfo, "recovery rootfs\n");
    // The patch is right and only one checksum is then shifted by 1, so nothing else can cause the
    // failure.
    FileRecord r = modify("/bin/app", old_bytes, new_bytes);
    (c.bad_old ? r.old_check : r.new_check) += 1;
    std::string out;
    EXPECT_EQ(apply({r, add("/etc/later", "x")}, &out), -1);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(sb.read("/bin/app"), old_bytes);
    EXPECT_FALSE(sb.exists("/etc/later"));
    // The handshake stays, so an interrupted or failed list is rolled back.
    EXPECT_TRUE(sb.exists(kRootfsInfo));
  }
}

TEST_F(RootfsUpdateTest, ModifyOfAMissingFileFailsAtItsChecksum) {
  const std::string old_bytes = pseudo_random_bytes(2000, 8);
  std::string out;
  // A missing file gives the same message as a changed one, and the patch must not create it.
  EXPECT_EQ(apply({modify("/bin/missing", old_bytes, old_bytes + "x")}, &out), -1);
  EXPECT_NE(out.find("/bin/missing is not the file the update was made for, nothing applied\n"), std::string::npos);
  EXPECT_FALSE(sb.exists("/bin/missing"));
}

TEST_F(RootfsUpdateTest, ARecordAlreadyAppliedCountsAsDone) {
  // A run cut short after the rewrite applies the list again over the new tree.
  const std::string old_bytes = pseudo_random_bytes(4000, 6);
  const std::string new_bytes = old_bytes + "v2";
  const FileRecord r = modify("/bin/app", old_bytes, new_bytes, "755");
  // The content is already new but the mode is still 0644, so the record has to set 0755 even
  // though there is nothing left to patch.
  sb.write("/bin/app", new_bytes, 0644);
  std::string out;
  ASSERT_EQ(apply({r}, &out), 0) << out;
  EXPECT_EQ(sb.read("/bin/app"), new_bytes);
  EXPECT_EQ(sb.mode("/bin/app"), 0755u);
}

TEST_F(RootfsUpdateTest, NamesFromThePackageReachTheUtilitiesWhole) {
  const std::vector<std::string> names = {
      "/data/with blank", "/data/semi;colon", "/data/quo'te\"d", "/data/$HOME", "/data/back`tick`", "/data/-rf",
  };
  // Decoys that a shell splitting or expanding these names would touch.
  sb.write("/data/with", "decoy");
  sb.write("/data/blank", "decoy");
  sb.write("/data/semi", "decoy");
  sb.write("/data/colon", "decoy");
  sb.write("/data/keep", "decoy");
  std::vector<FileRecord> adds;
  // Each content includes its own name, so a file written under the wrong name would be noticed.
  for (const std::string& n : names) adds.push_back(add(n, "content of " + n, "640"));
  ASSERT_EQ(apply(adds), 0);
  for (const std::string& n : names) {
    EXPECT_EQ(sb.read(n), "content of " + n) << n;
    EXPECT_EQ(sb.mode(n), 0640u) << n;
  }
  std::vector<FileRecord> deletes;
  // Deleting is the riskier half: a name split at its blank or semicolon would remove decoys such
  // as /data/with or /data/semi.
  for (const std::string& n : names) deletes.push_back(op(n, 2));
  ASSERT_EQ(apply(deletes), 0);
  for (const std::string& n : names) EXPECT_FALSE(sb.exists(n)) << n;
  for (const char* decoy : {"/data/with", "/data/blank", "/data/semi", "/data/colon", "/data/keep"}) {
    EXPECT_EQ(sb.read(decoy), "decoy") << decoy;
  }
}

TEST_F(RootfsUpdateTest, AListThatDoesNotFitItsPayloadChangesNothing) {
  sb.write("/etc/a", "old a");
  // A valid record that opens each list below. If /etc/a still holds "old a" afterwards, the fault
  // behind it was found before anything was applied.
  const std::string first = file_record(add("/etc/a", "new a"));
  FileRecord long_data = add("/etc/b", "bbbb");
  long_data.data_len = 400;  // more data than the payload holds
  FileRecord unterminated = add(std::string(256, 'n'), "x");
  // The name has 256 bytes and fills its field, leaving no room for a terminator. The leading
  // slash makes it absolute, so that it is not refused for being relative.
  unterminated.name[0] = '/';
  // Each case announces two records, and the second is absent or malformed. The overlong name is a
  // slash plus 127 letters, 128 bytes in all. The cut header keeps 100 bytes, less than the name
  // field alone.
  const struct {
    const char* what;
    std::string payload;
    uint32_t filecount;
  } cases[] = {
      {"more records than present", first, 2},
      {"data past the payload", first + file_record(long_data), 2},
      {"header cut short", first + file_record(add("/etc/c", "c")).substr(0, 100), 2},
      {"name without terminator", first + file_record(unterminated), 2},
      {"relative name", first + file_record(add("etc/rel", "r")), 2},
      {"name too long for the work paths", first + file_record(add("/" + std::string(127, 'l'), "l")), 2},
      {"link without a target", first + file_record(link("/bin/sh", "")), 2},
      // 2 + 1 + 253 bytes fill the field: the target has no terminator.
      {"link target that does not fit", first + file_record(link("/a", std::string(253, 't'))), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    EXPECT_EQ(apply_payload(c.payload, c.filecount, &out), -1);
    EXPECT_NE(out.find("rootfs records do not fit the payload, nothing applied\n"), std::string::npos);
    EXPECT_EQ(sb.read("/etc/a"), "old a");
    EXPECT_TRUE(sb.exists(kRootfsInfo));
  }
}

TEST_F(RootfsUpdateTest, ShmWorkFileNamesAndCreatesEmptyFiles) {
  char path[SHM_WORK_PATH_LEN];
  // Old content under the same name must be gone after the call, since work files start out empty.
  sb.write("/dev/shm/new_uboot.bin", "stale");
  shm_work_file("uboot", SHM_WORK_NEW, path);
  EXPECT_STREQ(path, "/dev/shm/new_uboot.bin");
  EXPECT_EQ(sb.read("/dev/shm/new_uboot.bin"), "");
  shm_work_file("rootfs", SHM_WORK_OLD, path);
  EXPECT_STREQ(path, "/dev/shm/old_rootfs.bin");
  // The patch file puts the entry name first and its kind last, unlike the new_ and old_ files.
  shm_work_file("uboot", SHM_WORK_PATCH, path);
  EXPECT_STREQ(path, "/dev/shm/uboot.patch");
  EXPECT_TRUE(sb.exists("/dev/shm/uboot.patch"));
}

}  // namespace

namespace {

// A locally changed file late in the list fails the update before the first
// record changes anything: the earlier records are not applied either.
TEST_F(RootfsUpdateTest, ALocallyChangedFileFailsTheListBeforeAnythingChanges) {
  const std::string old_bytes = pseudo_random_bytes(3000, 4);
  sb.write("/bin/first", "first old");
  // This content matches neither the old nor the new version, so it can pass neither as the file
  // to patch nor as a record already applied.
  sb.write("/bin/app", old_bytes + "local change");
  std::string out;
  EXPECT_EQ(apply({add("/bin/first", "first new"), op("/etc/gone", FILE_OP_DELETE), modify("/bin/app", old_bytes, old_bytes + "x")},
                  &out),
            -1);
  EXPECT_NE(out.find("/bin/app is not the file the update was made for, nothing applied\n"), std::string::npos)
      << out;
  EXPECT_EQ(sb.read("/bin/first"), "first old");
  EXPECT_EQ(sb.read("/bin/app"), old_bytes + "local change");
}

// Names outside the root file system are refused for the whole list, however
// they are spelt; names that only begin like one of those trees are not.
TEST_F(RootfsUpdateTest, NamesOutsideTheRootFileSystemAreRefused) {
  // The last four spellings reach a refused tree only once the path is resolved: /etc/../dev/mtd0
  // becomes /dev/mtd0, and ".." at the root stays there, so /../../cache/x becomes /cache/x.
  // Comparing the raw text would let them through.
  const char* refused[] = {"/",          "/.",          "/dev/mtd0",       "/proc/mtd",  "/sys/kernel/x",
                           "/cache/lum_fota/update_status", "/mnt/imagefs/ap_cpuap.bin", "/recovery/bin/lum_fota_reco",
                           "/etc_ro/lum_version", "/etc/../dev/mtd0", "//dev/mtd0", "/./sys/x", "/../../cache/x"};
  for (const char* name : refused) {
    SCOPED_TRACE(name);
    sb.write("/etc/early", "early old");
    std::string out;
    // Adding, deleting and removing a directory are tried separately, each behind a valid record
    // that must not take effect either.
    for (const FileRecord& r : {add(name, "x"), op(name, FILE_OP_DELETE), op(name, FILE_OP_DELETE_DIR)}) {
      EXPECT_EQ(apply({add("/etc/early", "early new"), r}, &out), -1);
      EXPECT_NE(out.find("is outside the root file system, nothing applied\n"), std::string::npos) << out;
      EXPECT_EQ(sb.read("/etc/early"), "early old");
    }
  }
  // Had the removal of "/" been carried out, this directory would be gone.
  EXPECT_TRUE(sb.exists("/dev"));
  std::string out;
  // /devices and /etc_rox share only their first letters with /dev and /etc_ro, so whole path
  // components have to be compared. /usr/../etc/z resolves to /etc/z, which is inside the root
  // file system.
  EXPECT_EQ(apply({add("/devices/x", "x"), add("/etc_rox/y", "y"), add("/usr/../etc/z", "z")}, &out), 0) << out;
  EXPECT_EQ(sb.read("/devices/x"), "x");
  EXPECT_EQ(sb.read("/etc/z"), "z");
}

// The installed copy is what counts: a destination that cp cannot turn into
// the new file (here a directory stands at the name) fails the record.
TEST_F(RootfsUpdateTest, AnInstalledCopyThatIsNotTheNewFileFails) {
  // cp puts a file inside an existing directory and reports success, so its exit status is not
  // enough; the failure has to come from checking what is at /etc/conf itself.
  sb.mkdirs("/etc/conf");
  std::string out;
  EXPECT_EQ(apply({add("/etc/conf", "new content")}, &out), -1);
  EXPECT_NE(out.find("check /etc/conf error\n"), std::string::npos) << out;
}

}  // namespace
