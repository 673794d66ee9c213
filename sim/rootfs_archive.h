// The root file system model of the simulated device.
//
// On the device the root file system is a file system on the "rootfs" MTD
// partition, and the agent rewrites its files in place while it runs. The
// simulator keeps the same two levels: the partition file holds a tar archive
// of the tree followed by erased flash (0xFF), and during a boot the tree lives
// unpacked in the device root, where the agent's file-level records name its
// files ("/bin/busybox" is $ROOT/bin/busybox). Each boot unpacks the tree from
// the partition and packs it back at its end, so a copy of the partition (the
// rootfs-mirror) is a copy of the tree, and copying the mirror back restores it.
//
// The archive is deterministic: entries sorted by path, modes kept, owner 0,
// every time stamp 0. Equal trees therefore give equal partitions byte for
// byte, and a partition can be compared with a firmware's. Names and link
// targets are bytes in whatever encoding the tree uses, never translated
// (entries that are not plain ASCII carry the pax "hdrcharset=BINARY").
//
// The live tree is every top-level name of the device root except the file
// systems the device keeps elsewhere (rootfs_reserved_names). A firmware tree
// may hold those names as empty mount-point directories (/dev, /proc, /sys,
// /mnt ...): the archive keeps them with their modes, but on the device its
// own directories stay there, and the firmware's modes wait in
// /sim/rootfs_mount_points until the tree is packed again.
#ifndef LUM_FOTA_SIM_ROOTFS_ARCHIVE_H
#define LUM_FOTA_SIM_ROOTFS_ARCHIVE_H

#include <cstdint>
#include <string>
#include <vector>

// rootfs_reserved_names and is_rootfs_name: the top-level names of the device
// root that are not part of the root file system.
#include "rootfs_tree.h"

// Packs the tree below |dir| into a tar archive. With |device_root| set only
// the root file system's top-level names are taken (the device root also holds
// the reserved ones), with the mount points that unpack_tree set aside.
// Without it a reserved top-level name must be an empty directory (a mount
// point). Regular files, directories and symbolic links (absolute or relative,
// never followed) are kept; anything else (device nodes, fifos, sockets) is
// refused with a message naming it. A firmware without a tree (|dir| missing,
// not |device_root|) packs as the empty tree.
bool pack_tree(const std::string& dir, bool device_root, std::string* archive, std::string* error);

// Unpacks an archive (a partition image: erased flash after the archive is
// ignored) below |dir|, which must not yet hold the tree's names. Entries that
// would leave |dir|, lie below a link, or land below a reserved name are
// refused; a reserved name itself (a mount point) is not created but noted in
// |dir|/sim/rootfs_mount_points.
bool unpack_tree(const std::string& image, const std::string& dir, std::string* error);

// Whether the live tree of the device root |root| is already what unpacking
// the partition image |image| into an emptied root would give: it packs to the
// image's archive byte for byte (the same names, types, modes, contents and
// link targets), and it holds nothing the archive cannot tell apart (a file
// with a second hard link, or owned by anyone but this process's user).
// Power-on then keeps it instead of removing and unpacking it again.
bool live_tree_is(const std::string& root, const std::string& image, uint32_t partition_size);

// Removes the root file system's top-level names from a device root.
bool clear_live_tree(const std::string& root, std::string* error);

// The archive padded with 0xFF to |partition_size| bytes: what the partition
// holds. Empty when the archive does not fit.
std::string rootfs_partition_image(const std::string& archive, uint32_t partition_size);

// Whether |image| is rootfs_partition_image(archive, partition_size), without
// making that image.
bool partition_image_is(const std::string& image, const std::string& archive, uint32_t partition_size);

// Files and directories of an archive, for messages ("12 files, 5 directories").
std::string describe_archive(const std::string& archive);

#endif
