// The partition table is the one place a partition is described: a new
// partition of a known kind is one more row, and these checks hold every row
// to what the driver, the writers and the record need of it.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "image_update.h"
#include "partitions.h"
#include "whole_image_update.h"

namespace {

bool empty(const char* s) { return s == nullptr || s[0] == '\0'; }

TEST(PartitionTableTest, EveryRowHasWhatItsKindsNeed) {
  std::set<std::string> names;
  uint32_t bits = 0;
  for (size_t i = 0; i < partition_count; ++i) {
    const partition_desc& row = partition_table[i];
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(empty(row.name));
    EXPECT_TRUE(names.insert(row.name).second) << "a second row for the name";
    EXPECT_EQ(row.record_bit & (row.record_bit - 1), 0u) << "one bit per partition";
    EXPECT_EQ(bits & row.record_bit, 0u) << "bit shared with another row";
    bits |= row.record_bit;
    // A partition that a flow updates but that cannot be recorded as done would
    // be applied again by the run after a power cut.
    if (row.flows != 0) {
      EXPECT_NE(row.record_bit, 0u);
    }
    switch (row.backup) {
      case BACKUP_FILE_COPY:
        EXPECT_FALSE(empty(row.image));
        EXPECT_FALSE(empty(row.backup_file));
        break;
      case BACKUP_MIRROR:
      case BACKUP_HANDSHAKE:
        EXPECT_FALSE(empty(row.mirror));
        break;
      case BACKUP_NONE:
      case BACKUP_UNCHANGED:
        break;
    }
    if (row.writer == WRITER_WHOLE_IMAGE) {
      EXPECT_FALSE(empty(row.image));
    }
    if (row.writer == WRITER_IMAGE_PATCH && !empty(row.image)) {
      EXPECT_FALSE(empty(row.work));
    }
  }
  EXPECT_EQ(partition_named("no-such-partition"), nullptr);
  EXPECT_EQ(partition_named(nullptr), nullptr);
}

// The bits are stored in the partition-updated record on the device: an update
// interrupted under one agent is resumed by the next, so no bit may move.
TEST(PartitionTableTest, RecordBitsAreTheStoredOnes) {
  const struct {
    const char* name;
    uint32_t bit;
  } stored[] = {
      {"rootfs", 0x001}, {"userdata", 0x002}, {"kloader", 0x004},  {"cpurpm", 0x008},
      {"nvro", 0x010},   {"nvrw", 0x020},     {"cpuphy", 0x040},   {"cpuap", 0x080},
      {"uboot", 0x100},  {"recovery", 0x200}, {"recovery-kernel", 0x400}, {"nvrwo", 0},
  };
  for (const auto& s : stored) {
    const partition_desc* row = partition_named(s.name);
    ASSERT_NE(row, nullptr) << s.name;
    EXPECT_EQ(row->record_bit, s.bit) << s.name;
  }
}

// The writers find their files in the rows, and only in the rows of their kind.
TEST(PartitionTableTest, WritersTakeTheirFilesFromTheRows) {
  for (size_t i = 0; i < partition_count; ++i) {
    const partition_desc& row = partition_table[i];
    SCOPED_TRACE(row.name);
    const image_files files = image_files_of(row.name);
    const char* whole = whole_image_file(row.name);
    if (row.writer == WRITER_IMAGE_PATCH) {
      EXPECT_STREQ(files.image, row.image);
      EXPECT_STREQ(files.fresh, row.work);
      EXPECT_STREQ(files.backup, row.backup_file);
    } else {
      EXPECT_STREQ(files.image, "");
    }
    if (row.writer == WRITER_WHOLE_IMAGE) {
      EXPECT_STREQ(whole, row.image);
    } else {
      EXPECT_EQ(whole, nullptr);
    }
  }
}

}  // namespace
