// The lock that keeps filling and removing the cached versions of one package apart, in
// every program of the system: an exclusive flock on "<stem>-<tag>.lock" in the cache root.
// The lock file may be removed by whoever holds it (a package's cache is removed with it),
// so a lock taken on a file that was unlinked meanwhile guards nothing: the taker checks
// after flock that the path still names the locked file and tries again when it does not.
#pragma once

#include <string>

namespace oenv_detail {

// A held package lock, released (and its descriptor closed) when this goes.
struct CacheLock {
    int fd = -1;
    CacheLock() = default;
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;
    ~CacheLock();
    // Releases the lock and closes the descriptor now; nothing when not held.
    void release();
};

// Opens `file` (created with mode 0600 when missing, read and write, close-on-exec, never
// through a symbolic link) and takes an exclusive flock on it, waiting as long as needed;
// after the flock, when the path no longer names the locked file (fstat of the descriptor
// against lstat of the path: device and inode), starts again. False with errno set when the
// file cannot be opened or locked. Thread-safe; each call opens its own descriptor.
bool takeCacheLock(CacheLock& lock, const std::string& file);

}  // namespace oenv_detail
