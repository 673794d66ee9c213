// The per-partition update driver: works through an update table, protects
// each partition before its writer runs, and records progress so that an
// interrupted update is rolled back for that partition and resumed.
#ifndef LUM_FOTA_UPDATE_DRIVER_H
#define LUM_FOTA_UPDATE_DRIVER_H

struct image_entry {
  const char* name;   // partition name: package entry, record key, dispatch key
  const char* image;  // the partition name followed by ".mld"; read by nothing
  int image_kind;     // 2 file-system partitions, 1 image partitions; read by nothing
};

// Each ends with a row whose name is null.
extern const image_entry system_images[];
extern const image_entry recoveryfs_images[];
extern const image_entry recovery_kernel_images[];

// Applies the delta package to the partitions of |i_table| in order. Returns 0
// when the whole table was worked through and -1 when it stopped at an error.
//
// On an error the partition-updated record is cleared at once. On success it is
// left as it is: the calling flow clears it with kiv_dua_clear_updated_status
// right after it has recorded its success status, so that a power cut between
// the two can never make a later run apply the patches a second time.
int kiv_dua_update(const image_entry* i_table, int i_mode);

#endif
