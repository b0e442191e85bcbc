/*
 * Creates a working file next to the target, fills it and renames it into place. replaceWith runs
 * the whole path: createPart picks and opens the name, the bytes are written, the descriptor is
 * closed and publishPart renames. canWrite stops after the creation and removes its file. The one
 * shared state is an atomic counter used in names, and a failure after the creation unlinks the
 * working file.
 */
#include "core/replace_file.h"

#include "core/file_io.h"
#include "core/gcc_string_warning.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace replacefile {
namespace {

// Keeps names apart between threads of one process, where the pid is the same: the first two parts
// of process 41 end in .41.1 and .41.2.
std::atomic<unsigned long long> g_parts{0};

constexpr mode_t kPartMode = 0644;

}  // namespace

int createPart(const std::string& path, PartName form, std::string& part, std::string& error) {
    part = path + ".part";
    ORVEL_STRING_COPY_BEGIN
    if (form == PartName::PerWriter)
        part += "." + std::to_string(::getpid()) + "." + std::to_string(g_parts.fetch_add(1) + 1);
    ORVEL_STRING_COPY_END
    // unlink removes a link itself and refuses a folder (EISDIR), which then fails the create.
    if (::unlink(part.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) {
        error = "can't write " + part + ": " + std::strerror(errno);
        return -1;
    }
    int fd;
    do {
        // O_EXCL makes the open fail with EEXIST if another writer creates the name between the
        // unlink and this call.
        fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPartMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) error = "can't write " + part + ": " + std::strerror(errno);
    return fd;
}

std::string partFailureReason(const std::string& part, const std::string& error) {
    const std::string lead = "can't write " + part + ": ";
    return error.rfind(lead, 0) == 0 ? error.substr(lead.size()) : error;
}

bool canWrite(const std::string& path, std::string& error) {
    std::string part, err;
    const int fd = createPart(path, PartName::PerWriter, part, err);
    if (fd < 0) {
        error = "can't write " + path + ": " + partFailureReason(part, err);
        return false;
    }
    ::close(fd);
    ::unlink(part.c_str());
    return true;
}

bool publishPart(const std::string& part, const std::string& path, std::string& error) {
    if (std::rename(part.c_str(), path.c_str()) == 0) return true;
    // Taken before the unlink, which can overwrite errno.
    const std::string why = std::strerror(errno);
    ::unlink(part.c_str());
    error = "couldn't replace " + path + ": " + why;
    return false;
}

bool replaceWith(const std::string& path, const void* data, size_t size, PartName form,
                 std::string& error) {
    std::string part;
    const int fd = createPart(path, form, part, error);
    if (fd < 0) return false;
    const bool written = fileio::writeAt(fd, data, size, 0);
    // close may change errno, so the write's own error is kept for the message.
    const int writeErrno = errno;
    // A failed close can be the write's own failure (a full disk on a network file system).
    if (::close(fd) != 0 || !written) {
        error = "can't write " + part + ": " + std::strerror(written ? errno : writeErrno);
        ::unlink(part.c_str());
        return false;
    }
    return publishPart(part, path, error);
}

}  // namespace replacefile
