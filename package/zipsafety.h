// Archive read limits: a whole-archive check of the central directory of a zip that comes
// from outside (a home APK, the scene archive inside it, a scene package) before anything
// is read from it.
#pragma once

#include <cstdint>
#include <string>

#include "package/zip_io.h"

namespace hslcook::zipsafety {

// Limits one archive must keep. Sizes are the declared uncompressed sizes of the central
// directory.
struct ArchiveReadLimits {
    uint64_t maxEntries = 0;     // largest number of central-directory entries
    uint64_t maxEntryBytes = 0;  // largest declared size of one entry
    uint64_t maxTotalBytes = 0;  // largest sum of the declared sizes of all entries
};

// A home APK.
inline constexpr ArchiveReadLimits kApkReadLimits{65535, 2147483648ull, 4294967295ull};
// A scene archive (a home's assets/scene.zip, a scene package).
inline constexpr ArchiveReadLimits kSceneReadLimits{32768, 1073741824ull, 4294967295ull};

}  // namespace hslcook::zipsafety

namespace zipread {

// Checks every central-directory entry of the open archive `r` (hostile input allowed)
// against `limits`: the entry count, each declared size, the declared total, names that
// could leave a folder or confuse a reader (empty, absolute, drive letters, ".." components,
// colons or control bytes in a component, a trailing slash or backslash on an entry the zip
// layer does not report as a directory, nothing left once normalised) and names equal once
// empty and "." components are dropped, then where the entries lie (zipio::checkLayout:
// inside the archive, no two sharing a byte). Reads the directory and the local headers,
// never entry data. Names in messages are written with zipio::printable.
// Returns true when the archive passes. On failure, when `error` is not null, it receives
// one message ("too many entries", "entry is too large at entry 3 ('name')", ...). The
// archive is not changed and stays open. A closed reader passes as an empty archive.
// Thread-safe for distinct readers.
bool validateArchive(const zipio::Reader& r, const hslcook::zipsafety::ArchiveReadLimits& limits,
                     std::string* error);

}  // namespace zipread
