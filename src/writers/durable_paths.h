// What a file-level run changed, to be made durable at its end with fsync of
// exactly those files and directories, instead of a global sync that writes
// back every file system of the device (on flash, all of it).
#ifndef LUM_FOTA_DURABLE_PATHS_H
#define LUM_FOTA_DURABLE_PATHS_H

#include <set>
#include <string>

class durable_paths {
 public:
  // The contents or mode of the file |path| changed, or it was made.
  void file(const char* path);
  // A name came or went at |path| (a removal, a rename, a link).
  void entry(const char* path);
  // The directory |path| was made or its mode changed.
  void dir(const char* path);
  // fsync of every noted file, then of every noted directory, the deepest
  // first; for a large set, one syncfs per file system that holds them. A
  // path that is gone or cannot be opened is passed over, as a global sync
  // would pass over it.
  void flush();

 private:
  void chain(std::string path);
  std::set<std::string> files_;
  std::set<std::string> dirs_;
};

#endif
