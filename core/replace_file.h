// Replacing a file so that readers see the old file or the complete new one, never a part:
// the new bytes go to a working file beside the target, which one rename moves over it; the
// old file is never removed first. The project's one copy of this rule.
#pragma once

#include <cstddef>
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

// The system's text in createPart's failure message `error` for `part` ("Permission denied"),
// or `error` itself when it has another form.
std::string partFailureReason(const std::string& part, const std::string& error);

// True when a working file for `path` can be made (createPart, then closed and removed), so
// that a long job can learn before it starts that its result can be written; else false with
// `error` set to "can't write " + path + ": " + the system's text. Thread-safe.
bool canWrite(const std::string& path, std::string& error);

// Moves the finished working file `part` over `path` with one rename. On failure removes
// `part`, leaves `path` as it was and sets `error` to "couldn't replace " + path + ": " +
// the system's text. Thread-safe.
bool publishPart(const std::string& part, const std::string& path, std::string& error);

// Replaces `path` with the `size` bytes at `data`: createPart, one whole write, close, then
// publishPart. On any failure the working file is removed, `path` stays as it was and `error`
// holds createPart's or publishPart's message, or "can't write " + part + ": " + the system's
// text. Thread-safe.
bool replaceWith(const std::string& path, const void* data, size_t size, PartName form,
                 std::string& error);

}  // namespace replacefile
