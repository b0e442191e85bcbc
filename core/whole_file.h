// Whole-file reads that size their buffer from the file itself: only regular files are read,
// sized by fstat before anything is allocated, so a folder, a device or a pipe named as a file
// is refused with the system's reason instead of an allocation the size of a bogus length.
// Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fileio {

// No cap on the bytes read.
constexpr uint64_t kNoCap = UINT64_MAX;

// Reads the regular file at `path` whole into `out` (replaced). False with `why` set to the
// system's reason ("No such file or directory", "Is a directory", "not a regular file",
// "larger than N bytes" past `cap`, "Cannot allocate memory") and `out` emptied; nothing is
// allocated before the file is known to be regular and within `cap`.
bool readRegularFile(const std::string& path, std::vector<uint8_t>& out, std::string& why,
                     uint64_t cap = kNoCap);

// Reads the first `n` bytes of the regular file at `path` into `out` (replaced). False, with
// `why`, as readRegularFile does, and when the file holds fewer than `n` bytes ("holds N of
// the M bytes needed").
bool readRegularPrefix(const std::string& path, uint64_t n, std::vector<uint8_t>& out, std::string& why);

}  // namespace fileio
