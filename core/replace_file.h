// Replacing a file so that readers see the old file or the complete new one, never a part:
// the new bytes go to a working file beside the target, which one rename moves over it; the
// old file is never removed first. The project's one copy of this rule.
#pragma once

#include <string>

namespace replacefile {

// How the working file of `path` is named: Shared is path + ".part", for files one writer
// at a time replaces; PerWriter is path + ".part.<pid>.<n>" (n counting this process's
// parts), for files several processes may write at once.
enum class PartName { Shared, PerWriter };

// Creates the working file for replacing `path` and returns its descriptor, open for reading
// and writing (close-on-exec), with its name in `part`. A stale file of that name is removed
// first with unlink: a symbolic link planted there is removed as a link, never followed, and
// a folder is never removed (the call then fails). The file is created with
// O_CREAT | O_EXCL | O_NOFOLLOW, mode 0644 less the umask, so it is always a new file of this
// writer's. Returns -1 on failure with `error` set to "can't write " + part + ": " + the
// system's text. Thread-safe.
int createPart(const std::string& path, PartName form, std::string& part, std::string& error);

// Moves the finished working file `part` over `path` with one rename. On failure removes
// `part`, leaves `path` as it was and sets `error` to "couldn't replace " + path + ": " +
// the system's text. Thread-safe.
bool publishPart(const std::string& part, const std::string& path, std::string& error);

}  // namespace replacefile
