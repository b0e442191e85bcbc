/*
 * Opens a file, learns its type and size from the descriptor, and only then allocates and reads.
 * Both readers share openRegular and readInto and differ in the size test they make in between. A
 * descriptor returned by openRegular belongs to the reader, which closes it whether or not the
 * read worked.
 */
#include "core/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "core/file_io.h"

namespace fileio {

namespace {

// Opens `path` for reading when it is a regular file: the descriptor and its size, or -1 with
// `why`. O_NONBLOCK keeps a FIFO named as a file from blocking the open; it does not change
// reads of a regular file.
int openRegular(const std::string& path, uint64_t& size, std::string& why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    struct stat st;
    // Asks the open descriptor, not the path, so the file that was checked is the one read even if
    // the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        why = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        ::close(fd);
        return -1;
    }
    size = uint64_t(st.st_size);
    return fd;
}

bool readInto(int fd, uint64_t n, std::vector<uint8_t>& out, std::string& why) {
    try {
        out.resize(size_t(n));
    } catch (const std::bad_alloc&) {
        out = {};
        why = std::strerror(ENOMEM);
        return false;
    }
    // An empty file needs no read and succeeds with an empty buffer.
    if (n && !readAt(fd, out.data(), out.size(), 0)) {
        // An errno of zero is taken to mean that the data ended early, not that the system
        // reported an error.
        why = errno ? std::strerror(errno) : "the file got shorter while it was read";
        out = {};
        return false;
    }
    return true;
}

}  // namespace

bool readRegularFile(const std::string& path, std::vector<uint8_t>& out, std::string& why,
                     uint64_t cap) {
    out.clear();
    uint64_t size = 0;
    const int fd = openRegular(path, size, why);
    if (fd < 0) return false;
    bool ok = false;
    // A vector asked for more than PTRDIFF_MAX bytes throws std::length_error, which readInto does
    // not catch.
    if (size > cap || size > uint64_t(PTRDIFF_MAX))
        why = "larger than " + std::to_string(cap) + " bytes";
    else
        ok = readInto(fd, size, out, why);
    ::close(fd);
    return ok;
}

bool readRegularPrefix(const std::string& path, uint64_t n, std::vector<uint8_t>& out,
                       std::string& why) {
    out.clear();
    uint64_t size = 0;
    const int fd = openRegular(path, size, why);
    if (fd < 0) return false;
    bool ok = false;
    if (size < n)
        why = "holds " + std::to_string(size) + " of the " + std::to_string(n) + " bytes needed";
    else
        ok = readInto(fd, n, out, why);
    ::close(fd);
    return ok;
}

}  // namespace fileio
