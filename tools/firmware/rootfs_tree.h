// The root file system tree of a firmware (FW/rootfs) as the simulated device
// stores it in its rootfs partition: a tar archive of the tree (pax headers
// over ustar, 512-byte blocks), written by sim/rootfs_archive.h's pack_tree.
//
// lum_fota_pack only needs the archive's size, to tell whether a new tree
// fits the old firmware's partition. That size follows from the tree alone,
// so it is counted here without building the archive: the host tool then
// needs neither the archive library (and the dozen libraries behind it) nor
// memory for a copy of the whole tree.
#ifndef LUM_FOTA_ROOTFS_TREE_H
#define LUM_FOTA_ROOTFS_TREE_H

#include <cstdint>
#include <string>
#include <vector>

// Top-level names of the device root that are not part of the root file
// system: /cache, /dev (MTD devices and /dev/shm), /etc_ro, /mnt (imagefs),
// /proc, /recovery, /sim (the simulator's own files), /sys.
extern const std::vector<std::string> rootfs_reserved_names;
bool is_rootfs_name(const std::string& top_level_name);

// The names in directory |path| but "." and "..", in the order it lists them
// (the order both the archive and its count walk the tree in). False, with
// |error| set to the path and the system's reason, when it cannot be opened.
bool rootfs_dir_names(const std::string& path, std::vector<std::string>* names, std::string* error);

// Whether |path| is a directory with nothing in it (a mount point may stand
// where the root file system keeps no files).
bool rootfs_is_empty_dir(const std::string& path);

// The size in bytes of the archive pack_tree(dir, false, ...) writes for the
// tree below |dir|, without writing it. False, with |error| set, exactly where
// pack_tree fails: an entry that cannot be read, one that is not a regular
// file, directory or symbolic link, or a reserved top-level name that is not
// an empty directory. A missing |dir| is the empty tree.
bool rootfs_tree_archive_size(const std::string& dir, uint64_t* size, std::string* error);

#endif
