/*
 * Starts programs with fork and execve, and finds running ones by reading /proc. The argument
 * array is built before the fork, so the child is left with plain system calls; the parent then
 * returns at once or reaps the child itself. The search walks the numeric directories, compares
 * the short name first and reads the command line only for those that match. The process_detail
 * helpers serve callers that fork on their own, in the same order: build the arrays, fork, close
 * descriptors, execute.
 */
#include "switcher/process.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>


extern char** environ;

namespace {

constexpr int kExecFailed = 127;
constexpr int kFirstFree = 3;
// The highest descriptor tried one by one when close_range is missing.
constexpr int kFallbackCloseLimit = 65536;

bool allDigits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// The whole of a small /proc file; empty when it cannot be read.
std::string slurp(const std::string& path) {
    std::string out;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    // Reads until end of file instead of asking for a size, since /proc files report a size of 0.
    // An error part way keeps what was read so far.
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    close(fd);
    return out;
}

}  // namespace

namespace process_detail {

// The pointers lead into the strings' own buffers, so changing or moving a string afterwards
// leaves its pointer invalid.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    p.reserve(strings.size() + 1);
    for (std::string& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

std::vector<std::string> environmentWith(const std::string& name, const std::string& value) {
    std::vector<std::string> env;
    const std::string prefix = name + "=";
    // The prefix includes the equals sign: setting HOME drops "HOME=/a" but keeps "HOMEPAGE=b".
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
    env.push_back(prefix + value);
    return env;
}

void closeFrom3() {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, kFirstFree, ~0u, 0) == 0) return;
#endif
    for (int fd = kFirstFree; fd < kFallbackCloseLimit; ++fd) close(fd);
}

}  // namespace process_detail

namespace homeos {

int32_t run(const std::vector<std::string>& argv, int32_t nice, bool wait, int32_t* childPid) {
    if (argv.empty()) return -1;
    // Everything the child uses is made here: after fork it only makes system calls.
    std::vector<std::string> args = argv;
    std::vector<char*> ptrs = process_detail::pointers(args);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (nice >= 1) setpriority(PRIO_PROCESS, 0, nice);
        // Standard input stays inherited. When /dev/null cannot be opened, the outputs stay
        // inherited too.
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        process_detail::closeFrom3();
        execve(ptrs[0], ptrs.data(), environ);
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be written twice.
        _exit(kExecFailed);
    }
    if (childPid) *childPid = pid;
    if (!wait) return 0;
    int status = 0;
    pid_t got;
    do got = waitpid(pid, &status, 0);
    while (got < 0 && errno == EINTR);
    if (got != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::vector<int32_t> runningWith(const std::string& name, const std::string& arg,
                                 const std::string& proc) {
    std::vector<int32_t> ids;
    DIR* dir = opendir(proc.c_str());
    if (!dir) return ids;
    const long self = long(getpid());
    while (const dirent* e = readdir(dir)) {
        if (!allDigits(e->d_name)) continue;
        // strtol reports overflow only through errno, so an old value must not be left in it.
        errno = 0;
        char* end = nullptr;
        const long id = std::strtol(e->d_name, &end, 10);
        if (errno || id <= 0 || id > INT_MAX || id == self) continue;
        const std::string base = proc + "/" + e->d_name;
        std::string comm = slurp(base + "/comm");
        const size_t nl = comm.find('\n');
        if (nl != std::string::npos) comm.resize(nl);
        if (comm != name) continue;
        const std::string cmd = slurp(base + "/cmdline");
        size_t at = 0;
        bool found = false;
        // Fields end in NUL bytes. For "a\0--system\0" (11 bytes) the first pass compares 1 byte
        // at 0, the second 8 bytes at 2; then at is 11 and the loop ends.
        while (at < cmd.size() && !found) {
            size_t z = cmd.find('\0', at);
            if (z == std::string::npos) z = cmd.size();
            found = cmd.compare(at, z - at, arg) == 0;
            at = z + 1;
        }
        if (found) ids.push_back(int32_t(id));
    }
    closedir(dir);
    return ids;
}

}  // namespace homeos
