/*
 * Exercises the files that carry update state from one run to the next: the partition-updated
 * record with its status word at offset 32, the update status number, the hand-over flag, the
 * backup record and the owner of the updated record. A test seeds a file through the sandbox,
 * calls an operation, then compares the return value, the bytes on disk and the log lines.
 * StateStoreTest and RecordOwnerTest open g_log_handle before the test body, while PrepareWorkTest
 * leaves that to prepare_work.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "file_util.h"
#include "kiv_fota_dua.h"
#include "kiv_log_message.h"
#include "sandbox.h"

using lumtest::le32;
using lumtest::SandboxTest;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

const char* kRecord = "/cache/lum_fota/updateflag";

// A record with the given status word; |len| bytes long, the bytes other than
// the word holding a recognisable pattern.
std::string record_with(uint32_t word, size_t len = 36) {
  std::string r(len, '\0');
  // Bytes before the word stay zero and those from 32 on get 0x40 + i % 64: byte 36 becomes 0x64,
  // byte 64 is 0x40 again. None of these is zero, so a write that strays past the word shows in a
  // whole-file comparison.
  for (size_t i = 0; i < len; ++i) r[i] = static_cast<char>(i < 32 ? 0 : 0x40 + i % 64);
  if (len >= 36) r.replace(32, 4, le32(word));
  return r;
}

uint32_t word_of(const std::string& rec) {
  uint32_t w = 0;
  std::memcpy(&w, rec.data() + 32, 4);
  return w;
}

// Opening with 0 empties the log, so a search finds only lines of the running test. The assertion
// in SetUp keeps the test body from running without a log.
class StateStoreTest : public SandboxTest {
 protected:
  void SetUp() override {
    sb.mkdirs("/cache/lum_fota");
    // Every test looks at the log lines of the operation.
    ASSERT_EQ(kiv_open_message_file(&g_log_handle, KIV_LOG_FILE, 0), 0);
  }
  std::string log() const { return sb.read(KIV_LOG_FILE); }
};

// ---- partition-updated record ---------------------------------------------

TEST_F(StateStoreTest, CheckUpdatedAnswersTheBitOfTheAskedPartition) {
  // 0xC0 is 0x40 | 0x80, so both partitions are marked. The answer is the masked bit itself, not
  // 1.
  sb.write(kRecord, record_with(0xC0));
  EXPECT_EQ(kiv_dua_check_updated("cpuphy"), 0x40);
  EXPECT_EQ(kiv_dua_check_updated("cpuap"), 0x80);

  sb.write(kRecord, record_with(0x80));
  CaptureStdout();
  EXPECT_EQ(kiv_dua_check_updated("cpuphy"), 0);
  EXPECT_EQ(GetCapturedStdout(), "cpuphy need to update\n");
  EXPECT_NE(log().find("kiv_dua_check_updated : cpuphy need to update\n"), std::string::npos);
}

TEST_F(StateStoreTest, EveryPartitionOfTheTableHasItsOwnBit) {
  const struct {
    const char* name;
    uint32_t bit;
  } rows[] = {{"rootfs", 0x001}, {"userdata", 0x002}, {"kloader", 0x004},  {"cpurpm", 0x008},
              {"nvro", 0x010},   {"nvrw", 0x020},     {"cpuphy", 0x040},   {"cpuap", 0x080},
              {"uboot", 0x100},  {"recovery", 0x200}, {"recovery-kernel", 0x400}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The word goes back to 0 for each row; otherwise the bits would add up, giving 0x003 after
    // userdata, and the comparison with a single bit would fail.
    sb.write(kRecord, record_with(0));
    kiv_dua_set_partition_updated(row.name);
    EXPECT_EQ(word_of(sb.read(kRecord)), row.bit);
    EXPECT_EQ(kiv_dua_check_updated(row.name), static_cast<int>(row.bit));
  }
}

TEST_F(StateStoreTest, NamesOutsideTheTableHaveNoBit) {
  // 0x7FF holds all eleven table bits, so a 0 can only mean that the name was not found. Three of
  // the names start with a table name and one differs in case: neither is enough for a match.
  sb.write(kRecord, record_with(0x7FF));
  for (const char* name : {"nvrwo", "rootfs-mirror", "ROOTFS", "uboot-mirr"}) {
    EXPECT_EQ(kiv_dua_check_updated(name), 0) << name;
  }
  const std::string before = sb.read(kRecord);
  kiv_dua_set_partition_updated("nvrwo");
  EXPECT_EQ(sb.read(kRecord), before);
  EXPECT_NE(log().find("kiv_dua_set_partition_updated : set status failed!!!\n"), std::string::npos);
}

TEST_F(StateStoreTest, SetPartitionUpdatedAddsItsBitKeepingTheRest) {
  std::string rec = record_with(0x1, 200);
  sb.write(kRecord, rec);
  kiv_dua_set_partition_updated("uboot");
  // 0x1 | 0x100 is 0x101, stored low byte first. The explicit length 4 keeps the zero bytes, at
  // which the string would otherwise end.
  rec.replace(32, 4, std::string("\x01\x01\x00\x00", 4));
  EXPECT_EQ(sb.read(kRecord), rec);
}

TEST_F(StateStoreTest, RecoveryBitIsSetAndClearedAlone) {
  sb.write(kRecord, record_with(5));
  kiv_dua_set_reco_status(1);
  EXPECT_EQ(word_of(sb.read(kRecord)), 5u | RECO_STATUS_BIT);
  kiv_dua_set_reco_status(0);
  EXPECT_EQ(word_of(sb.read(kRecord)), 5u);

  // 2 means neither set nor clear and is refused without touching the word. Cutting off the
  // earlier log leaves just the two lines of this call.
  const std::string before_log = log();
  kiv_dua_set_reco_status(2);
  EXPECT_EQ(word_of(sb.read(kRecord)), 5u);
  EXPECT_EQ(log().substr(before_log.size()),
            "kiv_dua_set_reco_status : kiv_dua_set_reco_status start\n"
            "kiv_dua_set_reco_status : kiv_dua_set_reco_status param error!\n");
}

TEST_F(StateStoreTest, AnInvalidWordIsNeverUsedButClearOverwritesIt) {
  const std::string invalid = record_with(0xFFFFFFFF, 70);
  sb.write(kRecord, invalid);
  // Taken at face value, 0xFFFFFFFF would mark every partition as done and the update would be
  // skipped. It is treated as no state at all: the check answers 0 and both setters leave the file
  // alone.
  EXPECT_EQ(kiv_dua_check_updated("cpuap"), 0);
  kiv_dua_set_partition_updated("cpuap");
  kiv_dua_set_reco_status(1);
  EXPECT_EQ(sb.read(kRecord), invalid);
  const std::string l = log();
  EXPECT_NE(l.find("kiv_dua_check_updated : kiv_dua_check_updated, status value error!\n"), std::string::npos);
  EXPECT_NE(l.find("kiv_dua_set_partition_updated : kiv_dua_set_partition_updated, status value error!\n"),
            std::string::npos);
  EXPECT_NE(l.find("kiv_dua_set_reco_status : status value error!\n"), std::string::npos);

  // Clearing is the way out of this state, since it replaces the word even when it is invalid. The
  // other 66 bytes stay as they were.
  kiv_dua_clear_updated_status();
  std::string cleared = invalid;
  cleared.replace(32, 4, std::string(4, '\0'));
  EXPECT_EQ(sb.read(kRecord), cleared);
}

TEST_F(StateStoreTest, ClearChangesOnlyTheWord) {
  std::string rec = record_with(0x100 | RECO_STATUS_BIT, 200);
  rec[68] = 2;
  rec.replace(160, 5, "uboot");
  sb.write(kRecord, rec);
  kiv_dua_clear_updated_status();
  rec.replace(32, 4, std::string(4, '\0'));
  EXPECT_EQ(sb.read(kRecord), rec);
}

TEST_F(StateStoreTest, MissingOrShortRecordMeansUpdateEverythingAndIsNeverCreated) {
  EXPECT_EQ(kiv_dua_check_updated("cpuap"), 0);
  kiv_dua_set_partition_updated("cpuap");
  kiv_dua_set_reco_status(1);
  kiv_dua_clear_updated_status();
  EXPECT_FALSE(sb.exists(kRecord));
  EXPECT_NE(log().find("kiv_dua_clear_updated_status : open KIV_DUA_PART_UPDATED_FLAG failed! strerror is No such "
                       "file or directory\n"),
            std::string::npos);

  // Twenty bytes end before offset 32, so there is no word to read or change. The setters do not
  // extend the file; completing a short record is the work of prepare_work.
  const std::string short_rec(20, '\x11');
  sb.write(kRecord, short_rec);
  EXPECT_EQ(kiv_dua_check_updated("cpuap"), 0);
  kiv_dua_set_partition_updated("cpuap");
  kiv_dua_set_reco_status(1);
  EXPECT_EQ(sb.read(kRecord), short_rec);
}

TEST_F(StateStoreTest, EmptyPathSettingStopsEveryOperation) {
  char saved[KIV_DUA_PATH_SETTING_LEN];
  // The path is a global that later tests need, so it is saved whole and put back before the
  // captured output is checked. No ASSERT stands in between, as an early return would leave the
  // path empty.
  std::memcpy(saved, part_updated_flag_path, sizeof saved);
  part_updated_flag_path[0] = '\0';
  CaptureStdout();
  EXPECT_EQ(kiv_dua_check_updated("cpuap"), -1);
  kiv_dua_set_partition_updated("cpuap");
  kiv_dua_clear_updated_status();
  kiv_dua_set_reco_status(1);
  const std::string out = GetCapturedStdout();
  std::memcpy(part_updated_flag_path, saved, sizeof saved);
  EXPECT_NE(out.find("[src/kiv_fota_dua:kiv_dua_check_updated]fota_openfota_flag_partition_name  error\n"),
            std::string::npos);
  EXPECT_NE(out.find("[src/kiv_fota_dua:kiv_dua_set_reco_status]fota_openfota_flag_partition_name  error\n"),
            std::string::npos);
  EXPECT_NE(log().find("kiv_dua_clear_updated_status : fota_openfota_flag_partition_name error\r\n"),
            std::string::npos);
  EXPECT_FALSE(sb.exists(kRecord));
}

// ---- update status --------------------------------------------------------

TEST_F(StateStoreTest, UpdateStatusIsOneDecimalNumber) {
  const char* kStatus = "/cache/lum_fota/update_status";
  EXPECT_EQ(kiv_dua_get_update_status(), -1);  // no file
  ASSERT_EQ(kiv_dua_set_update_status(-1), 0);
  EXPECT_EQ(sb.read(kStatus), "-1");
  EXPECT_EQ(kiv_dua_get_update_status(), -1);
  ASSERT_EQ(kiv_dua_set_update_status(4), 0);
  EXPECT_EQ(sb.read(kStatus), "4");
  EXPECT_FALSE(sb.exists("/cache/lum_fota/update_status.tmp"));

  // Leading blanks and newlines are skipped and text after the digits is ignored, so "12x" gives
  // 12. Content without digits gives -1, and so does 99999999999, which is beyond the largest
  // 32-bit int, 2147483647.
  const struct {
    const char* content;
    int value;
  } reads[] = {{" 7\n", 7},  {"2", 2},     {"", -1},         {"abc", -1},
               {"-", -1},    {"12x", 12},  {"99999999999", -1}, {"\n\n 5", 5}};
  for (const auto& r : reads) {
    sb.write(kStatus, r.content);
    EXPECT_EQ(kiv_dua_get_update_status(), r.value) << '"' << r.content << '"';
  }
  sb.write(kStatus, "");
  kiv_dua_get_update_status();
  EXPECT_NE(log().find("kiv_dua_get_update_status : get info from file error:"), std::string::npos);
}

// ---- hand-over flag file --------------------------------------------------

TEST_F(StateStoreTest, FlagFilePatterns) {
  const char* kFlag = "/mnt/imagefs/fotaflag";
  CaptureStdout();
  ASSERT_EQ(kiv_set_fota_update_flag(0), 0);
  EXPECT_EQ(GetCapturedStdout(), "write_size = 32, write fota_flag_file success!\n");
  EXPECT_EQ(sb.read(kFlag), std::string("FOTA-RECOVERY") + std::string(19, '\0'));

  char buf[20];
  // The 'z' fill proves that all 20 bytes come from the file: 13 characters and the first 7 of its
  // 19 zeros.
  std::memset(buf, 'z', sizeof buf);
  ASSERT_EQ(kiv_get_fota_update_flag(buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf, sizeof buf), std::string("FOTA-RECOVERY") + std::string(7, '\0'));

  ASSERT_EQ(kiv_set_fota_update_flag(1), 0);
  EXPECT_EQ(sb.read(kFlag), std::string(31, '\xFF') + std::string(1, '\0'));
  std::memset(buf, 'z', sizeof buf);
  ASSERT_EQ(kiv_get_fota_update_flag(buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf, sizeof buf), std::string(20, '\xFF'));
}

TEST_F(StateStoreTest, FlagFileReadFailures) {
  const char* kFlag = "/mnt/imagefs/fotaflag";
  char buf[20];
  // The file is missing here as well, so -3 shows that a null buffer is reported ahead of a
  // missing file.
  EXPECT_EQ(kiv_get_fota_update_flag(nullptr, 20), -3);
  EXPECT_EQ(kiv_get_fota_update_flag(buf, sizeof buf), -1);  // missing
  sb.write(kFlag, "");
  EXPECT_EQ(kiv_get_fota_update_flag(buf, sizeof buf), -2);  // empty

  // A short file gives what it holds and nothing beyond it.
  sb.write(kFlag, "FOTA-");
  // Only five bytes are stored, so the sixth keeps its 'z'. A short read still counts as success
  // and adds no terminator.
  std::memset(buf, 'z', sizeof buf);
  ASSERT_EQ(kiv_get_fota_update_flag(buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf, 6), "FOTA-z");

  // A longer file is read only up to the 32 bytes of the format.
  sb.write(kFlag, std::string(40, 'A'));
  char big[40];
  std::memset(big, 'z', sizeof big);
  ASSERT_EQ(kiv_get_fota_update_flag(big, sizeof big), 0);
  EXPECT_EQ(std::string(big, 40), std::string(32, 'A') + std::string(8, 'z'));
}

TEST_F(StateStoreTest, FlagFileThatCannotBeWritten) {
  // The image file system is missing: the replacement cannot be created.
  ASSERT_EQ(::rmdir(sb.host("/mnt/imagefs").c_str()), 0);
  EXPECT_EQ(kiv_set_fota_update_flag(1), -1);
  EXPECT_NE(log().find("kiv_set_fota_update_flag : ERROR!Fota flag file does not exist!\n"), std::string::npos);
}

// ---- backup record ----------------------------------------------------------

TEST_F(StateStoreTest, BackupRecordRoundTripAndMissingFile) {
  backup_info rec;
  // The fill makes sure that the zeros found afterwards come from the call: a missing backup
  // record is a success and reads as an all-zero one.
  std::memset(&rec, 0x5A, sizeof rec);
  CaptureStdout();
  EXPECT_EQ(lum_get_backup_status(&rec), 0);
  GetCapturedStdout();
  const backup_info zero{};
  EXPECT_EQ(std::memcmp(&rec, &zero, sizeof rec), 0);

  std::memset(&rec, 0xFF, sizeof rec);
  std::strcpy(rec.name, "cpuap");
  rec.size = 1234;
  rec.status = BACKUP_STATUS_IN_PROGRESS;
  EXPECT_EQ(lum_set_backup_status(&rec), 0);
  const std::string stored = sb.read("/cache/lum_fota/backup_info");
  // The file holds the struct as it lies in memory, with the size at 132 and the status at 140.
  // The in-progress status is 0, the same as in the zero record for a missing file; the name tells
  // the two apart.
  ASSERT_EQ(stored.size(), 144u);
  EXPECT_EQ(stored.substr(0, 6), std::string("cpuap\0", 6));
  EXPECT_EQ(stored.substr(132, 4), le32(1234));
  EXPECT_EQ(stored.substr(136, 4), std::string(4, '\xFF'));
  EXPECT_EQ(stored.substr(140, 4), le32(0));

  backup_info back;
  EXPECT_EQ(lum_get_backup_status(&back), 0);
  EXPECT_EQ(std::memcmp(&back, &rec, sizeof rec), 0);
}

TEST_F(StateStoreTest, ShortBackupRecordGivesWhatWasThere) {
  sb.write("/cache/lum_fota/backup_info", std::string(100, 'n'));
  backup_info rec;
  // 100 bytes end inside the name. The call reports -1 but still hands over what it read and
  // zeroes the rest, although |rec| was never initialised.
  EXPECT_EQ(lum_get_backup_status(&rec), -1);
  EXPECT_EQ(std::string(rec.name, 100), std::string(100, 'n'));
  EXPECT_EQ(std::string(rec.name + 100, 32), std::string(32, '\0'));
  EXPECT_EQ(rec.status, 0);
}

// ---- atomic replacement under a power cut -------------------------------------

// Runs |write| in a child whose power fails right before the rename of the
// replacement; returns whether the cut point was reached.
bool cut_power_before_rename(void (*write)()) {
  // fork copies unwritten stdio buffers into the child; emptying them first keeps the same text
  // from being written twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Set in the child alone, so the parent's later writes are not cut. _exit runs no destructors
    // or exit handlers and leaves the temporary file as a power loss would; 42 says that the hook
    // was reached.
    g_replace_file_hook = [](const char*) { _exit(42); };
    write();
    _exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 42;
}

TEST_F(StateStoreTest, PowerCutDuringAStateWriteLeavesTheOldContent) {
  const struct {
    const char* path;
    void (*write_new)();
    void (*write_old)();
  } files[] = {
      {"/cache/lum_fota/update_status", [] { kiv_dua_set_update_status(3); },
       [] { kiv_dua_set_update_status(7); }},
      {"/mnt/imagefs/fotaflag", [] { kiv_set_fota_update_flag(1); }, [] { kiv_set_fota_update_flag(0); }},
      {"/cache/lum_fota/backup_info",
       [] {
         backup_info r;
         std::memset(&r, 0xFF, sizeof r);
         std::strcpy(r.name, "cpuphy");
         r.status = 1;
         lum_set_backup_status(&r);
       },
       [] {
         backup_info r;
         std::memset(&r, 0xFF, sizeof r);
         std::strcpy(r.name, "cpuap");
         r.status = 0;
         lum_set_backup_status(&r);
       }},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    CaptureStdout();
    f.write_old();
    const std::string old_content = sb.read(f.path);
    ASSERT_FALSE(old_content.empty());
    ASSERT_TRUE(cut_power_before_rename(f.write_new));
    EXPECT_EQ(sb.read(f.path), old_content);
    // The next write goes through whatever the cut left behind.
    f.write_new();
    GetCapturedStdout();
    EXPECT_NE(sb.read(f.path), old_content);
    EXPECT_FALSE(sb.exists(std::string(f.path) + ".tmp"));
  }
}

// ---- work preparation -------------------------------------------------------

class PrepareWorkTest : public SandboxTest {};

// A record too short to hold its word could never mark a partition done: it
// is completed with a word that says nothing is done, so that progress is
// recorded from here on (and no later write at 160 fills the gap with zeros
// that read as marks).
TEST_F(PrepareWorkTest, ShortRecordIsCompletedWithNothingDone) {
  // 34 and 35 bytes end inside the word, 20 and 0 before it. Of the 34 bytes, the first 32 are
  // kept and the two 0xFF of the partial word become zeros; completing them instead would leave
  // false marks.
  const struct {
    std::string record;
  } cases[] = {{std::string(20, '\x22')}, {std::string(34, '\xFF')}, {std::string(35, '\xFF')}, {""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.size());
    sb.write(kRecord, c.record);
    sb.write("/cache/lum_fota/update_status", "3");
    EXPECT_EQ(prepare_work(0, 0), 0);
    const std::string rec = sb.read(kRecord);
    ASSERT_EQ(rec.size(), 36u);
    EXPECT_EQ(rec.substr(0, std::min<size_t>(c.record.size(), 32)), c.record.substr(0, 32));
    EXPECT_EQ(rec.substr(32), std::string(4, '\0'));
    EXPECT_TRUE(kiv_dua_record_usable());
    EXPECT_EQ(sb.read("/cache/lum_fota/update_status"), "3");
    EXPECT_NE(sb.read(KIV_LOG_FILE).find("kiv_dua_check_part_flag : KIV_DUA_PART_UPDATED_FLAG too short!reset it\n"),
              std::string::npos);
    kiv_release_log_handle();
  }
}

TEST_F(PrepareWorkTest, ValidRecordAndStatusAreOnlyRead) {
  const std::string rec = record_with(0x81, 80);
  sb.write(kRecord, rec);
  sb.write("/cache/lum_fota/update_status", "garbage");
  // The second argument selects the log: 1 writes to KIV_RECO_LOG_FILE, while 0 in the test before
  // wrote to KIV_LOG_FILE.
  EXPECT_EQ(prepare_work(1, 1), 0);
  EXPECT_EQ(sb.read(kRecord), rec);
  EXPECT_EQ(sb.read("/cache/lum_fota/update_status"), "garbage");
  const std::string log = sb.read(KIV_RECO_LOG_FILE);
  EXPECT_NE(log.find("prepare_work : check partition flag!!\n"
                     "kiv_dua_check_part_flag : check status value if correct\n"
                     "kiv_dua_check_part_flag : open KIV_DUA_PART_UPDATED_FLAG rb+ success!\n"
                     "kiv_dua_check_part_flag : read success!status=0x81\n"
                     "prepare_work : prepare success!\n"),
            std::string::npos)
      << log;
}

TEST_F(PrepareWorkTest, UnopenableLogSendsEveryLineToStandardError) {
  sb.mkdirs("/cache/lum_fota/log_kiv_reco");  // a directory cannot be opened as the log
  CaptureStdout();
  CaptureStderr();
  EXPECT_EQ(prepare_work(0, 1), -1);
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(GetCapturedStdout(), "create reco message file error\nprepare error 2!\n");
  EXPECT_NE(err.find("prepare_work : create reco message file error\n"), std::string::npos) << err;
  EXPECT_EQ(g_log_handle, nullptr);
}

}  // namespace

namespace {

class RecordOwnerTest : public SandboxTest {
 protected:
  void SetUp() override {
    sb.mkdirs("/cache/lum_fota");
    ASSERT_EQ(kiv_open_message_file(&g_log_handle, KIV_LOG_FILE, 0), 0);
  }
  uint32_t word() const {
    const std::string rec = sb.read(kRecord);
    // A missing or short record keeps this value, which no test expects, so it cannot pass for a
    // cleared word.
    uint32_t w = 0xDEADBEEF;
    if (rec.size() >= 36) std::memcpy(&w, rec.data() + 32, 4);
    return w;
  }
  void set_word(uint32_t w) const {
    std::string rec(36, '\0');
    std::memcpy(&rec[32], &w, 4);
    sb.write(kRecord, rec);
  }
};

// The marks of a failed run belong to its package: kept for the same package,
// cleared for another (the recovery bit stays), kept when an older agent left
// no owner.
TEST_F(RecordOwnerTest, MarksAreKeptOnlyForTheirOwnPackage) {
  const char* pkg = "/cache/lum_fota/delta.package";
  // 0x001000C0 is the marks 0x40 and 0x80 plus the recovery bit 0x00100000, which is all that is
  // left after clearing. Packages A and C are equally long, so a comparison of sizes alone would
  // not tell them apart.
  const struct {
    const char* what;
    bool owned;             // an owner file exists before the claim
    std::string owner_of;   // the package the owner file was made for
    std::string package;    // the package placed now
    uint32_t after;
  } cases[] = {
      {"the same package", true, "package A", "package A", 0x001000C0u},
      {"another package", true, "package A", "package B", 0x00100000u},
      {"another package of the same length", true, "package A", "package C", 0x00100000u},
      {"no owner yet", false, "", "package B", 0x001000C0u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)sb;
    set_word(0x001000C0u);
    // All rows share one sandbox; an owner file from the row before would spoil the case that has
    // none.
    std::remove(sb.host(KIV_DUA_RECORD_OWNER_FILE).c_str());
    if (c.owned) {
      sb.write(pkg, c.owner_of);
      set_word(0);
      ASSERT_EQ(kiv_dua_claim_updated_record(pkg), 0);
      set_word(0x001000C0u);
    }
    sb.write(pkg, c.package);
    EXPECT_EQ(kiv_dua_claim_updated_record(pkg), 0);
    EXPECT_EQ(word(), c.after);
    // Claimed now: the same package again changes nothing.
    set_word(0x40);
    // Had the claim above not recorded the new package as owner, the mark 0x40 would be cleared
    // here in the rows with another package.
    EXPECT_EQ(kiv_dua_claim_updated_record(pkg), 0);
    EXPECT_EQ(word(), 0x40u);
  }
}

}  // namespace
