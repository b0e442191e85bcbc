/*
 * Takes and drops an exclusive flock, handing the descriptor to the CacheLock only once the path
 * check has passed.
 */
#include "package/cache_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace oenv_detail {

CacheLock::~CacheLock() { release(); }

void CacheLock::release() {
    if (fd < 0) return;
    flock(fd, LOCK_UN);
    ::close(fd);
    // Makes a later release, such as the destructor's, do nothing.
    fd = -1;
}

bool takeCacheLock(CacheLock& lock, const std::string& file) {
    // flock counts separate opens of one file as separate holders, so keeping a lock on this same
    // file would block the wait below forever.
    lock.release();
    for (;;) {
        int fd;
        do {
            fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return false;
        int rc;
        do {
            rc = flock(fd, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            // close may overwrite the errno that the caller reads.
            const int e = errno;
            ::close(fd);
            errno = e;
            return false;
        }
        struct stat held, named;
        // A removed path fails lstat, and the next round's O_CREAT makes the file anew.
        if (fstat(fd, &held) == 0 && lstat(file.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            lock.fd = fd;
            return true;
        }
        // The file was removed (or replaced) while we waited: that lock guards nothing.
        flock(fd, LOCK_UN);
        ::close(fd);
    }
}

}  // namespace oenv_detail
