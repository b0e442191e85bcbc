// Deleting one environment of the library: its files with their ".world.json" and
// ".edits.json" side files, its lines in "pairs.txt", its thumbnails and, for packages, the
// versions the shared extraction cache holds for it. `current` is moved off the entry first,
// so the runtime is never left pointing at what goes. Names that could reach outside the
// environments folder are refused before anything is touched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "switcher/env_library.h"

struct DeleteResult {
    bool ok = false;
    std::string error;                 // why not; empty when ok
    std::vector<std::string> removed;  // what went, in order, one line each
    bool currentChanged = false;       // `current` was rewritten
    std::string nowShowing;            // name of the entry `current` now names; "" when emptied
};

// The extraction cache folders of one package.
struct CacheDoomed {
    std::string dir;     // the cache root (oenvCacheRoot); "" when there is none
    std::string prefix;  // the package's stem, "-" and its 8-digit path tag
};

// Deletes `env` (its names are hostile input: each must pass safeEnvName and exist in the
// environments folder, else nothing changes); `all` is the library as last scanned, the
// candidates for a new `current`. With `background` the cache folders are removed on a
// detached thread and not listed in `removed`. Never throws; the outcome is in the result.
DeleteResult deleteEnv(const Env& env, const std::vector<Env>& all, bool background);

// The cache folders of the package at `package` (its path as it was extracted from).
CacheDoomed cacheEntriesOf(const std::string& package);

// Removes the package's version folders in the cache root under the package's lock (each
// loses its ".complete" marker first, so a removal cut short leaves no version that looks
// whole), then the lock file. Returns how many folders went; 0 and nothing touched when the
// prefix has 9 bytes or fewer or there is no cache root.
unsigned removeCacheEntries(const CacheDoomed& doomed);

// Waits until every cache removal that deleteEnv started in the background has ended.
void waitForCacheRemovals();

namespace switcher_detail {
// Test seam: called by removeCacheEntries for each doomed folder once its ".complete" marker
// has gone and before the rest of it goes; null (the default) calls nothing. Process-wide;
// set it only while no removal runs.
void setBeforeFolderRemoval(void (*hook)(const std::string& folder));
}  // namespace switcher_detail
