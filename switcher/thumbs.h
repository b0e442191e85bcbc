// Thumbnails: the switcher's own "--thumbs" command renders a snapshot of every environment
// that has none, one by one at the lowest priority, waiting while somebody looks at the
// runtime; the panel starts that command in the background when a thumbnail is missing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The "--thumbs" command: one pass over the library, running orvel-home --snapshot (waiting,
// niceness 19) for each entry without a thumbnail. A runtime missing from the data root's
// "bin" folder is said in one line naming its path, and nothing is run. Logs the count made;
// always returns 0.
int thumbsCommand();

// The thumbnail start at panel start: scans the library and, when an entry has no thumbnail,
// starts `self` with "--thumbs" at niceness 19 without waiting. Returns the child's id for
// reapThumbnails, 0 when nothing was started.
int32_t startThumbnails(const std::string& self);

// Reaps the thumbnail command without blocking: true when it has ended (or `pid` <= 0).
bool reapThumbnails(int32_t pid);

namespace thumbs_detail {

// Test seam: how the command sleeps between looks at the runtime (empty: really sleeps).
void setSleep(std::function<void(int seconds)> sleep);
// Whether the runtime is being looked at: the data root's "stats.json" changed at most 10 s
// ago by the system clock and its "fps" is a number above 5. The file may hold anything.
bool runtimeLookedAt();
// The snapshot command for an entry of `key` made of `files` (names in the environments
// folder).
std::vector<std::string> snapshotCommand(const std::string& key,
                                         const std::vector<std::string>& files);

}  // namespace thumbs_detail
