// Verification of the delta package as a whole and the installed-version reader.
#ifndef LUM_FOTA_PACKAGE_VERIFY_H
#define LUM_FOTA_PACKAGE_VERIFY_H

#include <cstddef>
#include <cstdint>

// The installed firmware version: the value of the key "lum_version".
constexpr const char* LUM_VERSION_FILE = "/etc_ro/lum_version";
constexpr const char* LUM_VERSION_KEY = "lum_version";

// Lines of the version file are read in pieces of at most this many characters
// (the buffer holds one more for the terminator).
constexpr size_t LUM_KEY_VALUE_LINE_LEN = 1024;

// Checks the package at device path |i_package_path|: magic, checksum of every
// byte after the header, version against the installed one, and every entry's
// payload inside the file. 0 when all passed, -1 at the first failure. Prints
// and logs each step. A null path stops the program.
int lum_package_size_verify(const char* i_package_path);

// Runs lum_package_size_verify on the delta package and records update status 0
// (passed) or 1 (failed). 0 only when it passed and status 0 was recorded.
int lum_dua_verify_delta();

// Looks up |i_key| in the text file at device path |i_path|: the first line
// that holds "=" and the key anywhere is taken, its value runs from after the
// first "=" (leading spaces skipped) to the next space, line feed or the line's
// end. On a match *o_value receives a malloc'ed copy of the value (terminated
// for convenience; free it) and *o_value_len, when not null, its length.
// Results: 1 matched or no matching line (outputs then untouched), -1 null path,
// key or value destination (or no memory for the copy), -2 the file cannot be
// opened, -3 the matching line's value is empty.
int read_key_value(const char* i_path, const char* i_key, char** o_value, int* o_value_len);

#endif
