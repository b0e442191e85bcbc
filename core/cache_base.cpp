/*
 * Takes the first absolute path from two environment variables, else makes and verifies a per-user
 * folder in /tmp.
 */
#include "core/cache_base.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace homeos {

namespace {

bool usable(const char* v) { return v && v[0] == '/'; }

}  // namespace

std::string cacheBase() {
    if (const char* x = std::getenv("XDG_CACHE_HOME"); usable(x)) return x;
    if (const char* h = std::getenv("HOME"); usable(h)) return std::string(h) + "/.cache";
    const uid_t uid = getuid();
    std::string dir = "/tmp/orvel-cache-" + std::to_string(uid);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
    struct stat st;
    // lstat reports a symbolic link as itself, so a link fails the S_ISDIR test even when it
    // points to a directory.
    if (lstat(dir.c_str(), &st) != 0) return "";
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid) return "";
    if ((st.st_mode & 0077) != 0 && chmod(dir.c_str(), 0700) != 0) return "";
    return dir;
}

}  // namespace homeos
