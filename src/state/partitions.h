// The partitions the agent updates, one row each: everything that differs from
// one partition to the next (its bit in the partition-updated record, the flows
// that update it, how it is protected, which writer rewrites it, its files).
// The update driver, the writers, lum_fota_pack and lum_fota_sim all read these
// rows, so a new partition of a known kind is one more row here.
#ifndef LUM_FOTA_PARTITIONS_H
#define LUM_FOTA_PARTITIONS_H

#include <cstddef>
#include <cstdint>

// The update flows; a row names the flows that update it.
enum update_flow : unsigned {
  FLOW_SYSTEM = 1u << 0,           // update_system
  FLOW_RECOVERYFS = 1u << 1,       // update_recoveryfs
  FLOW_RECOVERY_KERNEL = 1u << 2,  // update_recovery_kernel
};

// How a partition is protected before its writer runs, and put back when a
// run finds its update unfinished.
enum backup_kind {
  BACKUP_UNCHANGED,  // no backup step; the backup record is written back as read
  BACKUP_MIRROR,     // a mirror partition holds the copy; the driver copies it back
  BACKUP_HANDSHAKE,  // a mirror partition holds the copy; the start-up handler
                     // (rootfs_mirror) makes it and puts it back
  BACKUP_NONE,       // written whole from the package, nothing to keep (255)
  BACKUP_FILE_COPY,  // the image file is copied to |backup| under "/cache/lum_fota/"
};

// The writer that rewrites a partition (its payload format).
enum writer_kind {
  WRITER_NONE,          // nothing is written; the entry only counts as done
  WRITER_ROOTFS,        // file-level records over the running root file system
  WRITER_RECOVERY,      // the new agent executable as it is
  WRITER_WHOLE_IMAGE,   // a gzip of the new image, copied over |image|
  WRITER_IMAGE_PATCH,   // a BSDIFF40 patch of |image|, built at |work|
  WRITER_BOOT_LOADER,   // a BSDIFF40 patch of the whole MTD partition, rewritten in place
};

struct partition_desc {
  const char* name;      // package entry, record key, MTD partition name
  uint32_t record_bit;   // its bit in the partition-updated word; 0: never recorded
  unsigned flows;        // update_flow bits; 0: no flow updates it
  backup_kind backup;
  writer_kind writer;
  const char* image;     // installed image file (image patch, whole image); else ""
  const char* work;      // where the new image is built (image patch); else ""
  const char* backup_file;  // the driver's copy of |image| (file copy); else ""
  const char* mirror;    // the mirror partition (mirror, handshake); else ""
};

// In update order: a flow updates its partitions in the order of this table.
extern const partition_desc partition_table[];
extern const size_t partition_count;

// The row of |i_name|, or null for a name without one (and for null).
const partition_desc* partition_named(const char* i_name);

#endif
