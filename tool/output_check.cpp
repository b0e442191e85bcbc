/*
 * Tries the output path first and then the side files in order, stopping at the first failure, so
 * `error` names one path.
 */
#include "tool/output_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/replace_file.h"

namespace oenvtool {

namespace {

// True when `path` opens for reading as a regular file; else the system's reason.
bool opensForReading(const std::string& path, std::string& reason) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    // Asking the open descriptor, not the path, judges the very file that was opened.
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    // A directory opens for reading without an error, so errno holds no reason here and one is
    // chosen.
    if (!regular) reason = std::strerror(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return regular;
}

}  // namespace

bool outputsReady(const std::string& out, const std::vector<std::string>& sideFiles,
                  std::string& error) {
    if (!replacefile::canWrite(out, error)) return false;
    for (const std::string& f : sideFiles) {
        std::string reason;
        if (f.empty() || opensForReading(f, reason)) continue;
        error = "couldn't add " + f + ": " + reason;
        return false;
    }
    return true;
}

}  // namespace oenvtool
