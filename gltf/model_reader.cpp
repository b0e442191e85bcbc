#include "gltf/model_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/pidfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/homeos.h"
#include "gltf/model_import.h"
#include "gltf/model_result.h"

extern char** environ;

namespace modelreader {

namespace {

constexpr int kResultFd = 3;      // the reader writes its outcome here
constexpr int kExecFailed = 127;  // the child's status when the exec itself failed
constexpr int kMillisPerSecond = 1000;

std::string readerName(const std::string& path) {
    return modelimport::lowerExtension(path) == ".obj" ? "the OBJ reader" : "the FBX reader";
}

uint64_t addressSpaceFor(const Options& o) {
    if (o.addressSpace) return o.addressSpace;
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    const uint64_t half =
        pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) / 2 : kMaxAddressSpace;
    return std::min(kMaxAddressSpace, half);
}

// The outcome of one reader process.
struct Run {
    bool started = false;
    bool timedOut = false;
    int status = 0;
    std::string why;  // when not started
};

// Starts `program path` with the memory file on kResultFd and waits for it, at most
// `wallSeconds`. Only async-signal-safe calls run between fork and exec.
Run runReader(const std::string& program, const std::string& path, int resultFd, const Options& o) {
    Run run;
    const std::string arg0 = program;
    char* argv[] = {const_cast<char*>(arg0.c_str()), const_cast<char*>(path.c_str()), nullptr};
    const rlim_t cpu = o.cpuSeconds;
    const struct rlimit cpuLimit = {cpu,
                                    cpu + 1};  // SIGXCPU at the soft limit, SIGKILL one second on
    const rlim_t as = rlim_t(addressSpaceFor(o));
    const struct rlimit asLimit = {as, as};
    const pid_t pid = fork();
    if (pid < 0) {
        run.why = std::strerror(errno);
        return run;
    }
    if (pid == 0) {
        if (kAddressSpaceLimited) setrlimit(RLIMIT_AS, &asLimit);
        setrlimit(RLIMIT_CPU, &cpuLimit);
        if (resultFd == kResultFd)
            fcntl(kResultFd, F_SETFD, 0);
        else
            dup2(resultFd, kResultFd);
        dup2(STDERR_FILENO, STDOUT_FILENO);  // the caller's output stays its own
        execve(argv[0], argv, environ);
        _exit(kExecFailed);
    }
    run.started = true;
    // Waits for the exit with a wall-clock bound too: a reader that sleeps uses no CPU time.
    const int pidfd = pidfd_open(pid, 0);
    if (pidfd >= 0) {
        const int64_t wallMs = int64_t(o.cpuSeconds) * 2 * kMillisPerSecond;
        struct pollfd p = {pidfd, POLLIN, 0};
        int got;
        do {
            got = poll(&p, 1, int(std::min<int64_t>(wallMs, INT32_MAX)));
        } while (got < 0 && errno == EINTR);
        if (got == 0) {
            pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
            run.timedOut = true;
        }
        close(pidfd);
    }
    while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {}
    return run;
}

// The one line for a reader that did not give an outcome.
std::string stopped(const std::string& path, const Run& run, const Options& o) {
    const std::string head = "couldn't read " + path + ": " + readerName(path);
    const std::string late = head + " took longer than " + std::to_string(o.cpuSeconds) + " s";
    if (run.timedOut) return late;
    if (WIFSIGNALED(run.status)) {
        const int sig = WTERMSIG(run.status);
        if (sig == SIGXCPU) return late;                         // the CPU limit's signal
        if (sig == SIGKILL) return head + " ran out of memory";  // the kernel's, short of memory
        return head + " stopped (signal " + std::to_string(sig) + ")";
    }
    const int code = WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
    if (code == kExitOutOfMemory) return head + " ran out of memory";
    if (code == kExecFailed) return head + " could not be started";
    return head + " stopped (exit " + std::to_string(code) + ")";
}

}  // namespace

std::string defaultProgram() {
    if (const char* p = std::getenv(kProgramVariable); p && *p) return p;
    const std::filesystem::path self = homeos::selfPath();
    return (self.parent_path() / kProgramName).string();
}

bool read(const std::string& path, const Options& options, std::vector<MeshData>& meshes,
          std::vector<std::string>& sideFiles, std::string& error) {
    // What the file system can say is said without a reader.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        error = "couldn't read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "couldn't read " + path + ": " +
                (S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
        return false;
    }
    const std::string program = options.program.empty() ? defaultProgram() : options.program;
    if (::access(program.c_str(), X_OK) != 0) {
        error = "couldn't read " + path + ": " + readerName(path) + " could not be started (" +
                program + ": " + std::strerror(errno) + ")";
        return false;
    }
    const int fd = memfd_create("model-result", MFD_CLOEXEC);
    if (fd < 0) {
        error = "couldn't read " + path + ": " + std::strerror(errno);
        return false;
    }
    const Run run = runReader(program, path, fd, options);
    bool ok = false;
    if (!run.started) {
        error = "couldn't read " + path + ": " + readerName(path) + " could not be started (" +
                run.why + ")";
    } else if (run.timedOut || !WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
        error = stopped(path, run, options);
    } else {
        struct stat rs;
        bool decoded = false, readOk = false;
        if (fstat(fd, &rs) == 0 && rs.st_size > 0) {
            // Populated at once: one pass over the pages instead of a fault for each.
            void* map =
                mmap(nullptr, size_t(rs.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
            if (map != MAP_FAILED) {
                std::string childError;
                decoded = modelresult::decode(static_cast<const uint8_t*>(map), size_t(rs.st_size),
                                              readOk, meshes, sideFiles, childError);
                munmap(map, size_t(rs.st_size));
                if (decoded && !readOk) error = childError;
            }
        }
        if (!decoded)
            error = "couldn't read " + path + ": " + readerName(path) + " gave a malformed result";
        ok = decoded && readOk;
    }
    close(fd);
    if (ok) {
        std::sort(sideFiles.begin(), sideFiles.end());
        sideFiles.erase(std::unique(sideFiles.begin(), sideFiles.end()), sideFiles.end());
    }
    return ok;
}

}  // namespace modelreader

namespace modelimport {

bool importUfbx(const std::string& path, std::vector<MeshData>& meshes,
                std::vector<std::string>& sideFiles, std::string& error) {
    return modelreader::read(path, modelreader::Options{}, meshes, sideFiles, error);
}

}  // namespace modelimport
