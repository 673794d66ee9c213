/*
 * Compares an old and a new root filesystem tree and encodes the differences as the records of a
 * package. rootfs_plan reads both trees into maps sorted by device path and lists the changes so
 * that they can be applied front to back: removals first, then additions and changes with parents
 * ahead of their contents. rootfs_payload turns that list, in the same order, into headers and
 * data. The plan holds host paths, not file contents, so the trees must stay unchanged between the
 * two calls. What the records cannot express is collected as errors, and then no plan is handed
 * out.
 */
#include "rootfs_records.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "host_files.h"
#include "checksum.h"
#include "rootfs_record.h"

namespace {

// One entry of a tree, as lstat sees it (links are not followed).
struct tree_node {
  char kind = '?';  // 'd' directory, 'f' regular file, 'l' symbolic link, 'c' 'b' device, 'p' FIFO, 's' socket
  // The permission bits with setuid, setgid and sticky, without the file type.
  unsigned mode = 0;
  int64_t size = 0;
  // Device and inode together identify a file; hard_links groups names by the pair.
  dev_t dev = 0;
  ino_t ino = 0;
  // Counts the names of the file anywhere on its filesystem, also outside the tree.
  nlink_t nlink = 0;
  // The device number a 'c' or 'b' node stands for, not the filesystem it lies on.
  dev_t rdev = 0;
  std::string target;  // of a symbolic link
  // Where the entry lies on the machine running the tool; the map key is its path on the device.
  std::string host;
};

// Device path -> entry. The map's order puts a directory before everything in it.
using tree = std::map<std::string, tree_node>;

const char* kind_word(char kind) {
  switch (kind) {
    case 'd':
      return "directory";
    case 'f':
      return "file";
    case 'l':
      return "symbolic link";
    case 'c':
      return "character device";
    case 'b':
      return "block device";
    case 'p':
      return "FIFO";
    case 's':
      return "socket";
    default:
      return "special file";
  }
}

char kind_of(mode_t m) {
  if (S_ISDIR(m)) return 'd';
  if (S_ISREG(m)) return 'f';
  if (S_ISLNK(m)) return 'l';
  if (S_ISCHR(m)) return 'c';
  if (S_ISBLK(m)) return 'b';
  if (S_ISFIFO(m)) return 'p';
  if (S_ISSOCK(m)) return 's';
  return '?';
}

// A failure is added to |errors| and returned as false, so walk can skip the entry and go on.
bool node_at(const std::string& host, tree_node* n, std::vector<std::string>* errors) {
  struct stat st;
  if (::lstat(host.c_str(), &st) != 0) {
    errors->push_back(host + ": " + std::strerror(errno));
    return false;
  }
  n->kind = kind_of(st.st_mode);
  // 07777 keeps the three special bits above 0777: an st_mode of 0104755 gives 04755.
  n->mode = static_cast<unsigned>(st.st_mode & 07777);
  n->size = st.st_size;
  n->dev = st.st_dev;
  n->ino = st.st_ino;
  n->nlink = st.st_nlink;
  n->rdev = st.st_rdev;
  n->host = host;
  if (n->kind == 'l') {
    char buf[4096];
    const ssize_t len = ::readlink(host.c_str(), buf, sizeof buf);
    if (len < 0) {
      errors->push_back(host + ": " + std::strerror(errno));
      return false;
    }
    // readlink writes no terminator, so the length it returns is needed here.
    n->target.assign(buf, static_cast<size_t>(len));
  }
  return true;
}

// Reads the names and closes the directory before going down, so a deep tree does not hold one
// descriptor open per level. Errors do not stop it, and one run can report several.
void walk(const std::string& host_dir, const std::string& dev_dir, tree* t, std::vector<std::string>* errors) {
  DIR* d = ::opendir(host_dir.c_str());
  if (d == nullptr) {
    errors->push_back(host_dir + ": " + std::strerror(errno));
    return;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error. Only errno tells them apart, so it is
  // cleared first.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  if (errno != 0) errors->push_back(host_dir + ": " + std::strerror(errno));
  ::closedir(d);
  for (const std::string& name : names) {
    const std::string host = host_dir + "/" + name;
    // The top is a special case to avoid a double slash: "/" and "etc" give "/etc", "/etc" and
    // "fstab" give "/etc/fstab".
    const std::string dev = (dev_dir == "/" ? "/" : dev_dir + "/") + name;
    tree_node n;
    if (!node_at(host, &n, errors)) continue;
    const bool is_dir = n.kind == 'd';
    (*t)[dev] = n;
    // The kind comes from lstat, so a symbolic link to a directory is not entered and cannot cause
    // a loop.
    if (is_dir) walk(host, dev, t, errors);
  }
}

bool read_tree(const std::string& root, tree* t, std::vector<std::string>* errors) {
  const size_t before = errors->size();
  tree_node top;
  if (!node_at(root, &top, errors)) return false;
  if (top.kind != 'd') {
    errors->push_back(root + ": not a directory");
    return false;
  }
  (*t)["/"] = top;
  walk(root, "/", t, errors);
  // walk returns nothing, so success is judged by the error count. It is compared with the count
  // at the start because the list may already hold errors, such as those of the other tree.
  return errors->size() == before;
}

// Names that share one regular file with another name of the same tree, with
// the whole group of each.
using link_groups = std::map<std::string, std::vector<std::string>>;

// Because the tree is sorted, the names in each group are sorted too. rootfs_plan relies on this
// when it compares groups with != and uses the first name as a group's key.
link_groups hard_links(const tree& t) {
  std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> by_inode;
  for (const auto& [name, n] : t) {
    if (n.kind == 'f' && n.nlink > 1) by_inode[{n.dev, n.ino}].push_back(name);
  }
  link_groups groups;
  for (const auto& [inode, names] : by_inode) {
    if (names.size() < 2) continue;  // the other names lie outside the tree
    for (const std::string& name : names) groups[name] = names;
  }
  return groups;
}

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

// The parent directory of a device path ("/" for a name at the top).
std::string parent_of(const std::string& name) {
  // "/etc/fstab" gives "/etc", and "/etc" has its slash at 0 and gives "/". The name must begin
  // with a slash.
  const size_t slash = name.rfind('/');
  return slash == 0 ? "/" : name.substr(0, slash);
}

// Devices must agree in kind, mode and device number; for a FIFO or socket, kind and mode are
// enough.
bool same_special(const tree_node& a, const tree_node& b) {
  if (a.kind != b.kind) return false;
  // A link has no mode of its own (Linux shows 0777 for every one).
  if (a.kind == 'l') return a.target == b.target;
  if (a.mode != b.mode) return false;
  if (a.kind == 'c' || a.kind == 'b') return a.rdev == b.rdev;
  return true;
}

// Stores the mode as octal text, so 0755 becomes "755"; snprintf bounds and terminates it.
void put_permission(file_head* h, unsigned mode) {
  std::snprintf(h->permission, sizeof h->permission, "%o", mode & 07777u);
}

}  // namespace

// An unknown operation gives an empty string, not null, so the result can be printed without a
// test.
const char* rootfs_operation_word(uint32_t operate) {
  switch (operate) {
    case FILE_OP_MODIFY:
      return "modify";
    case FILE_OP_ADD:
      return "add";
    case FILE_OP_DELETE:
      return "delete";
    case FILE_OP_MODIFY_DIR:
      return "modify dir";
    case FILE_OP_ADD_DIR:
      return "add dir";
    case FILE_OP_DELETE_DIR:
      return "delete dir";
    case FILE_OP_LINK:
      return "link";
    default:
      return "";
  }
}

// NOLINTNEXTLINE(readability-function-size): one pass over the old and new trees; its deepest branch is the hard-link case
bool rootfs_plan(const std::string& old_root, const std::string& new_root, std::vector<rootfs_change>* o_changes,
                 std::vector<std::string>* o_errors) {
  const size_t errors_before = o_errors->size();
  auto refuse = [&](const std::string& why) { o_errors->push_back("rootfs: " + why); };
  tree o;
  tree n;
  const bool read_old = read_tree(old_root, &o, o_errors);
  const bool read_new = read_tree(new_root, &n, o_errors);
  // Both trees are read before this test, so the errors of both are reported. Going on with a
  // partly read new tree would turn its unread entries into removals.
  if (!read_old || !read_new) return false;
  const link_groups old_links = hard_links(o);
  const link_groups new_links = hard_links(n);

  std::vector<rootfs_change> changes;

  // Removals. An old entry goes when the new tree has nothing of its kind at
  // its name; a directory that goes takes everything inside it along.
  std::set<std::string> gone_dirs;
  std::vector<rootfs_change> removals;
  for (const auto& [name, on] : o) {
    if (name == "/") continue;
    const auto it = n.find(name);
    // An entry whose kind changed falls through: a file that becomes a directory is deleted here
    // and added again below.
    if (it != n.end() && it->second.kind == on.kind) continue;
    bool inside_gone = false;
    // Looks at each ancestor, not just the parent, because a directory inside a removed one is not
    // entered in |gone_dirs|. With /a removed, /a/b is skipped, and /a/b/c finds /a on the second
    // step up. The map's order has put /a in the set before either is reached.
    for (std::string up = parent_of(name); up != "/"; up = parent_of(up)) {
      if (gone_dirs.count(up) != 0) {
        inside_gone = true;
        break;
      }
    }
    if (inside_gone) continue;
    rootfs_change c;
    c.name = name;
    if (on.kind == 'd') {
      c.operate = FILE_OP_DELETE_DIR;
      gone_dirs.insert(name);
    } else {
      c.operate = FILE_OP_DELETE;
    }
    removals.push_back(c);
  }
  // Removals come ahead of additions because a name whose kind changed has a record in both parts,
  // and the old entry must go first.
  changes.insert(changes.end(), removals.rbegin(), removals.rend());

  // Additions and changes, parents first.
  std::set<std::string> reported_groups;
  for (const auto& [name, nn] : n) {
    const auto it = o.find(name);
    // Null for a new name and also for one whose kind changed, since the old entry has been
    // removed above and the new one is an addition.
    const tree_node* on = it != o.end() && it->second.kind == nn.kind ? &it->second : nullptr;
    rootfs_change c;
    c.name = name;
    c.mode = nn.mode;
    // A case that ends in break reaches the push_back below the switch; one that ends in continue
    // leaves no record.
    switch (nn.kind) {
      case 'd':
        if (on == nullptr) {
          c.operate = FILE_OP_ADD_DIR;
        } else if (on->mode != nn.mode) {
          // "/" is not skipped in this loop, so a changed mode of the root itself gives a record
          // too.
          c.operate = FILE_OP_MODIFY_DIR;
        } else {
          continue;
        }
        break;
      case 'f': {
        const auto new_group = new_links.find(name);
        const auto old_group = on != nullptr ? old_links.find(name) : old_links.end();
        // Membership in either tree counts, so that links made anew and links broken up are both
        // examined.
        const bool linked = new_group != new_links.end() || old_group != old_links.end();
        if (on == nullptr) {
          if (new_group != new_links.end()) {
            // A group of three names is met three times; its first name serves as the key, so it
            // is reported once.
            if (reported_groups.insert(new_group->second.front()).second) {
              refuse("hard links cannot be expressed by the records (one file under the names " +
                     joined(new_group->second) + ")");
            }
            continue;
          }
          int64_t size = 0;
          std::string error;
          // Tested while planning, so that an unreadable file is listed with the other problems
          // and does not first stop rootfs_payload halfway.
          if (regular_file_at(nn.host, &size, &error) != 1 || ::access(nn.host.c_str(), R_OK) != 0) {
            refuse(error.empty() ? nn.host + ": " + std::strerror(errno) : error);
            continue;
          }
          c.operate = FILE_OP_ADD;
          c.new_host = nn.host;
          break;
        }
        std::string error;
        const int same = same_content(on->host, nn.host, &error);
        if (same < 0) {
          refuse(error);
          continue;
        }
        // A file whose mode alone differs is sent as a modify record too.
        const bool changed = same == 0 || on->mode != nn.mode;
        if (linked) {
          // Hard-linked names may only stay as they are: the same names
          // sharing one file, bytes and mode unchanged.
          std::vector<std::string> now = new_group != new_links.end() ? new_group->second
                                                                        : std::vector<std::string>{name};
          // The old names that are still regular files. If /a, /b and /c shared a file and /c is
          // deleted, both lists are {/a, /b} and the group may stay. If /b becomes a file of its
          // own, /a has {/a} now against {/a, /b} before and is refused.
          std::vector<std::string> before;
          for (const std::string& other :
               old_group != old_links.end() ? old_group->second : std::vector<std::string>{name}) {
            const auto still = n.find(other);
            if (still != n.end() && still->second.kind == 'f') before.push_back(other);
          }
          if (changed || now != before) {
            // A single name in |now| means the group fell apart, so the old names are reported.
            // Neither list is empty, because |name| is a regular file in both trees and belongs to
            // both lists.
            const std::string key = (now.size() > 1 ? now : before).front();
            if (reported_groups.insert(key).second) {
              refuse("hard links cannot be expressed by the records (one file under the names " +
                     joined(now.size() > 1 ? now : before) + (changed ? ", whose bytes or mode change)" : ")"));
            }
          }
          continue;
        }
        if (!changed) continue;
        c.operate = FILE_OP_MODIFY;
        c.old_host = on->host;
        c.new_host = nn.host;
        break;
      }
      case 'l':
        // A new or retargeted link; a link that was something else is
        // removed above first. Its target is stored as it stands in the tree.
        if (on != nullptr && on->target == nn.target) continue;
        // A retargeted link has no removal record, since its kind did not change; this one record
        // covers both cases.
        c.operate = FILE_OP_LINK;
        c.target = nn.target;
        c.mode = 0;
        // Name and target share one field, so the room for the target depends on the length of the
        // name.
        if (nn.target.size() > file_head_link_target_limit(name.size())) {
          refuse("symbolic link " + name + ": its target of " + std::to_string(nn.target.size()) +
                 " bytes is longer than the " + std::to_string(file_head_link_target_limit(name.size())) +
                 " that fit beside its name in the record");
          continue;
        }
        break;
      default:
        // Special files can stay as they are, but no record can create or
        // change one.
        if (on == nullptr || !same_special(*on, nn)) {
          refuse(std::string(kind_word(nn.kind)) + " " + name + " cannot be expressed by the records" +
                 (on == nullptr ? "" : " (it changes)"));
        }
        continue;
    }
    changes.push_back(c);
  }

  for (const rootfs_change& c : changes) {
    // The limit includes the terminator: ROOTFS_NAME_LIMIT - 1 bytes pass, one more is refused.
    // Only names that get a record are tested, so a long name that does not change is no obstacle.
    if (c.name.size() >= ROOTFS_NAME_LIMIT) {
      refuse("name of " + std::to_string(c.name.size()) + " bytes, longer than the " +
             std::to_string(ROOTFS_NAME_LIMIT - 1) + " the agent accepts: " + c.name);
    }
  }
  // |o_changes| is left untouched on failure; the caller has the full list of refusals instead.
  if (o_errors->size() != errors_before) return false;
  *o_changes = std::move(changes);
  return true;
}

// Each record is a file_head followed by |data_len| bytes. The payload grows in a local string and
// is swapped out at the end, so |o_payload| keeps its old contents on failure.
bool rootfs_payload(const std::vector<rootfs_change>& changes, const bsdiff_options& options,
                    const std::function<void(size_t done, size_t total)>& on_record, std::string* o_payload,
                    std::string* o_error) {
  std::string payload;
  size_t done = 0;
  for (const rootfs_change& c : changes) {
    file_head h;
    // The zeroes terminate the name and the link target, and leave the old size and checksum at 0
    // for records that do not set them.
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.name, c.name.data(), std::min(c.name.size(), sizeof h.name - 1));
    h.operate = c.operate;
    std::string patch;
    // Declared outside the switch because |data| points into one of these buffers or |patch| until
    // the append below.
    byte_buffer old_bytes;
    byte_buffer new_bytes;
    const uint8_t* data = nullptr;
    size_t data_len = 0;
    switch (c.operate) {
      case FILE_OP_ADD:
        if (!read_whole_file(c.new_host, &new_bytes, o_error)) return false;
        data = new_bytes.data.get();
        data_len = new_bytes.size;
        h.new_check = buffer_checksum(data, data_len);
        put_permission(&h, c.mode);
        break;
      case FILE_OP_MODIFY:
        if (!read_whole_file(c.old_host, &old_bytes, o_error) || !read_whole_file(c.new_host, &new_bytes, o_error)) {
          return false;
        }
        // The checksum is that of the complete new file, also when the record carries a patch.
        h.new_check = buffer_checksum(new_bytes.data.get(), new_bytes.size);
        put_permission(&h, c.mode);
        if (old_bytes.size == 0) {
          // No old size and no old checksum: the agent writes the data whole.
          data = new_bytes.data.get();
          data_len = new_bytes.size;
          break;
        }
        if (!bsdiff_make_patch(old_bytes.data.get(), old_bytes.size, new_bytes.data.get(), new_bytes.size, options,
                               &patch, o_error)) {
          *o_error = c.name + ": " + *o_error;
          return false;
        }
        // Set only when the data is a patch; together they describe the old file it was made from.
        h.old_size = static_cast<uint32_t>(old_bytes.size);
        h.old_check = buffer_checksum(old_bytes.data.get(), old_bytes.size);
        data = reinterpret_cast<const uint8_t*>(patch.data());
        data_len = patch.size();
        break;
      // Directory records carry the mode in the header and no data.
      case FILE_OP_ADD_DIR:
      case FILE_OP_MODIFY_DIR:
        put_permission(&h, c.mode);
        break;
      case FILE_OP_LINK:
        // The planner keeps name and target inside the field with both terminators.
        if (c.name.size() >= ROOTFS_NAME_LIMIT || c.target.empty() ||
            c.target.size() > file_head_link_target_limit(c.name.size())) {
          *o_error = "symbolic link " + c.name + ": its target does not fit the record";
          return false;
        }
        // The target starts one byte after the name's terminator: for "/bin/sh", 7 bytes long, at
        // h.name + 8. The bytes between and behind are already zero.
        std::memcpy(h.name + c.name.size() + 1, c.target.data(), c.target.size());
        break;
      // The delete records need nothing beyond name and operation.
      default:
        break;
    }
    // Tested before the length is narrowed to 32 bits and before the payload grows.
    if (static_cast<int64_t>(payload.size() + sizeof h + data_len) > HOST_FILE_MAX) {
      *o_error = "the records reach 2 GiB, more than a package can hold";
      return false;
    }
    h.data_len = static_cast<uint32_t>(data_len);
    payload.append(reinterpret_cast<const char*>(&h), sizeof h);
    if (data_len > 0) payload.append(reinterpret_cast<const char*>(data), data_len);
    // The callback may be empty. It runs after the record is appended, counting from 1 to
    // changes.size(), and not at all for an empty list.
    if (on_record) on_record(++done, changes.size());
  }
  o_payload->swap(payload);
  return true;
}
