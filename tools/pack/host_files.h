// Host file helpers of lum_fota_pack: whole-file reads with a checked
// allocation, content comparison, and output files that appear only complete
// (written under a temporary name in the target directory, then renamed).
#ifndef LUM_FOTA_PACK_HOST_FILES_H
#define LUM_FOTA_PACK_HOST_FILES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// A file's bytes.
struct byte_buffer {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
};

// Files that the package formats can carry are shorter than 2 GiB.
constexpr int64_t HOST_FILE_MAX = 0x7FFFFFFF;

// Reads the whole regular file at |path|. false with "<path>: <reason>" in *o_error.
bool read_whole_file(const std::string& path, byte_buffer* o_buf, std::string* o_error);

// What stat says about |path|: 1 a regular file (its size in *o_size), 0 nothing
// there, -1 something else or an error ("<path>: <reason>" in *o_error).
int regular_file_at(const std::string& path, int64_t* o_size, std::string* o_error);

// Whether the regular files |a| and |b| hold the same bytes. 1 same, 0 different,
// -1 when either cannot be read (reason in *o_error).
int same_content(const std::string& a, const std::string& b, std::string* o_error);

// An output file being written: a temporary file beside its final path.
struct output_file {
  int fd = -1;
  std::string final_path;
  std::string temp_path;
};

// Creates the temporary file for |final_path| in the same directory.
bool output_open(const std::string& final_path, output_file* o_out, std::string* o_error);
// Writes |len| bytes at |offset| of the temporary file.
bool output_write_at(output_file* out, const void* data, size_t len, int64_t offset, std::string* o_error);
// Syncs the temporary file, gives it the mode a new file gets, renames it over
// the final path and syncs the directory.
bool output_commit(output_file* out, std::string* o_error);
// Removes the temporary file (after a failure); nothing when committed.
void output_discard(output_file* out);

#endif
