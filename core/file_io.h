// Whole reads and writes at a file offset through a descriptor, retried across short
// transfers and interruptions. Any thread.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace fileio {

// Reads exactly `n` bytes at `at` into `to`; false (errno set, or 0 at the file's end) when
// they are not all there.
inline bool readAt(int fd, void* to, size_t n, uint64_t at) {
    auto* p = static_cast<uint8_t*>(to);
    while (n) {
        const ssize_t got = ::pread(fd, p, n, off_t(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = 0;
            return false;
        }
        p += got;
        n -= size_t(got);
        at += uint64_t(got);
    }
    return true;
}

// Writes all `n` bytes at `at`; false with errno set when that fails.
inline bool writeAt(int fd, const void* data, size_t n, uint64_t at) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n) {
        const ssize_t put = ::pwrite(fd, p, n, off_t(at));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = EIO;
            return false;
        }
        p += put;
        n -= size_t(put);
        at += uint64_t(put);
    }
    return true;
}

}  // namespace fileio
