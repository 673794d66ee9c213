// The "rootfs" entry: the file-level records that turn the old root file
// system tree into the new one, in the agent's own record format (file_head of
// src/package/rootfs_record.h).
//
// What the records say:
//   - a new directory is "add dir" with its mode, a directory whose mode changed
//     is "modify dir" (the tree's top, "/", included);
//   - a new file is "add" with the whole file;
//   - a changed file is "modify" with a BSDIFF40 patch and the checksums of the
//     old and the new file. A file whose only change is its mode is a modify
//     record too, whose patch rebuilds the same bytes: the agent still checks
//     the installed file against the old checksum before it changes the mode.
//     A changed file whose old version is empty is a modify record without old
//     size and checksum, which the agent takes as a whole new file (it cannot
//     patch an empty file);
//   - a new or retargeted symbolic link is "link" (code 6), which carries its
//     target, as it stands in the tree, in the name field after the name's
//     terminator, and no data: an agent that knows only codes 0 to 5 skips it
//     and applies the other records as before. Name and target share the
//     256 bytes with both terminators (a target of up to 127 bytes always
//     fits); a longer target is refused;
//   - a removed file or link is "delete", a removed directory is "delete dir"
//     (which removes its whole tree, so nothing inside it gets a record of its
//     own); an entry that changes kind (a file becomes a directory or a link, a
//     link becomes a file) is removed and added again.
// Order: every removal first, children before parents (that also frees room on
// a small flash before anything is added), then additions and changes in path
// order, parents before children.
//
// What the records cannot say is refused, with a message naming it, never
// left out: creating or changing a device file, a FIFO or a socket, and hard
// links (regular files that share an inode with another name in the same
// tree). Such entries may stay exactly as they are (the same device number and
// mode; the same names sharing one file with unchanged bytes and mode), which
// needs no record, or be removed. Owners and
// times are not part of the format and are not compared. Names must be shorter
// than 128 bytes, which is what the agent accepts.
#ifndef LUM_FOTA_PACK_ROOTFS_RECORDS_H
#define LUM_FOTA_PACK_ROOTFS_RECORDS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bsdiff_generator.h"

// The agent's record names are shorter than this (its work paths are 128-byte buffers).
constexpr size_t ROOTFS_NAME_LIMIT = 128;

// One record to write, before its data is made.
struct rootfs_change {
  uint32_t operate = 0;  // FILE_OP_* of src/package/rootfs_record.h
  std::string name;      // device path
  std::string old_host;  // the old file on the host (modify)
  std::string new_host;  // the new file on the host (add, modify)
  unsigned mode = 0;     // permission bits (add, modify, add dir, modify dir)
  std::string target;    // of a link, as it stands in the new tree
};

// Compares the trees at host directories |old_root| and |new_root| and puts the
// records into *o_changes in the order they apply. false when something cannot
// be expressed or read; every reason is appended to *o_errors as one line.
bool rootfs_plan(const std::string& old_root, const std::string& new_root, std::vector<rootfs_change>* o_changes,
                 std::vector<std::string>* o_errors);

// Makes the payload of the entry: each record's 288-byte header and its data.
// |on_record| is told how many records are done. false with the reason in
// *o_error.
bool rootfs_payload(const std::vector<rootfs_change>& changes, const bsdiff_options& options,
                    const std::function<void(size_t done, size_t total)>& on_record, std::string* o_payload,
                    std::string* o_error);

// The agent's word for an operation code, as its log shows it ("modify",
// "add dir", ...), or an empty string for a code it does not know.
const char* rootfs_operation_word(uint32_t operate);

#endif
