#include "core/homeos.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/pidfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace homeos {

namespace {

// Whole content of a file; false when it cannot be opened or read. /proc files report no
// size, so this reads until the end.
bool readAll(const std::string& path, std::string& out) {
    out.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    for (;;) {
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return false;
        }
        if (got == 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    close(fd);
    return true;
}

// First line of a file without its line end; false when the file cannot be read.
bool firstLine(const std::string& path, std::string& line) {
    if (!readAll(path, line)) return false;
    if (const size_t nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
    return true;
}

bool allDigits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// Names of the entries of a directory, in listing order; false when it cannot be listed.
bool listDir(const std::string& dir, std::vector<std::string>& names) {
    names.clear();
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    while (const dirent* e = readdir(d)) names.emplace_back(e->d_name);
    closedir(d);
    return true;
}

// A process directory of /proc is a copy of `name` when its comm line is exactly the name
// and its argument file shows no argument beyond the program name. An empty argument file
// says nothing of how the process was started: an ending process shows one, and so does one
// in the middle of its exec, whose new name is in place before its arguments are. Not a copy.
bool isCopy(const std::string& procDir, const std::string& name) {
    std::string comm;
    if (!firstLine(procDir + "/comm", comm) || comm != name) return false;
    std::string args;
    if (!readAll(procDir + "/cmdline", args) || args.empty()) return false;
    return args.size() == 1 || std::count(args.begin(), args.end(), '\0') < 2;
}

// A process being stopped: pinned by a pidfd, or (kernels without pidfds) by its id only.
struct Target {
    pid_t pid;
    int fd;  // -1: signal by id
};

int sendTo(const Target& t, int sig) {
    if (t.fd >= 0) return pidfd_send_signal(t.fd, sig, nullptr, 0);
    return kill(t.pid, sig);
}

}  // namespace

std::string processRoot() {
    const char* r = std::getenv("ORVEL_PROC_ROOT");
    return r && *r ? std::string(r) : std::string(kProcRoot);
}

std::filesystem::path root() {
    if (const char* r = std::getenv("ORVEL_HOME_ROOT")) return std::filesystem::path(r);
    const char* home = std::getenv("HOME");
    if (!home || !*home) home = "/home/steamos";
    return std::filesystem::path(home) / "orvel-home";
}

std::filesystem::path envs() {
    if (const char* e = std::getenv("ORVEL_HOME_ENVS")) return std::filesystem::path(e);
    return root() / "envs";
}

std::filesystem::path selfPath(const std::string& proc) {
    char buf[4096];
    const ssize_t n = readlink((proc + "/self/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::filesystem::path(std::string(buf, static_cast<size_t>(n)));
}

double ramMB(const std::string& proc) {
    std::FILE* f = std::fopen((proc + "/self/statm").c_str(), "r");
    if (!f) return 0;
    unsigned long long total = 0, resident = 0;
    const int got = std::fscanf(f, "%llu %llu", &total, &resident);
    std::fclose(f);
    if (got != 2) return 0;
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return 0;
    return static_cast<double>(resident) * static_cast<double>(page) / (1024.0 * 1024.0);
}

std::vector<int32_t> runningCopies(const std::string& name, const std::string& proc) {
    std::vector<int32_t> ids;
    std::vector<std::string> names;
    if (!listDir(proc, names)) return ids;
    const pid_t self = getpid();
    for (const std::string& entry : names) {
        if (!allDigits(entry.c_str()) || entry.size() > 10) continue;
        const long long id = std::strtoll(entry.c_str(), nullptr, 10);
        if (id > INT32_MAX || id == self) continue;
        if (isCopy(proc + "/" + entry, name)) ids.push_back(static_cast<int32_t>(id));
    }
    return ids;
}

void stopCopies(const std::string& name, const std::string& proc) {
    const std::vector<int32_t> ids = runningCopies(name, proc);
    if (ids.empty()) return;

    // Pin each candidate before touching it. Reading comm and cmdline again after the pidfd
    // is open, and finding the pinned process still alive afterwards, proves the reads were
    // of that process and not of a later one that reused the id.
    std::vector<Target> targets;
    for (const int32_t id : ids) {
        const int fd = pidfd_open(id, 0);
        if (fd < 0) {
            if (errno == ENOSYS) targets.push_back({id, -1});
            continue;  // gone already, or cannot be pinned: never signal a bare id then
        }
        if (!isCopy(proc + "/" + std::to_string(id), name) ||
            pidfd_send_signal(fd, 0, nullptr, 0) != 0) {
            close(fd);
            continue;
        }
        targets.push_back({id, fd});
    }

    if (!targets.empty()) {
        for (const Target& t : targets) sendTo(t, SIGTERM);
        bool alive = true;
        for (int check = 0; check < 50 && alive; ++check) {
            alive = std::any_of(targets.begin(), targets.end(),
                                [](const Target& t) { return sendTo(t, 0) == 0; });
            if (alive) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (alive)
            for (const Target& t : targets) sendTo(t, SIGKILL);
    }
    for (const Target& t : targets)
        if (t.fd >= 0) close(t.fd);
}

bool steamVrRunning(const std::string& proc) {
    std::vector<std::string> names;
    if (!listDir(proc, names)) return false;
    std::string comm;
    for (const std::string& entry : names)
        if (firstLine(proc + "/" + entry + "/comm", comm) && comm == "vrserver") return true;
    return false;
}

void restartSelf(const std::string& proc) {
    const std::string exe = selfPath(proc).string();
    std::vector<std::string> args;
    std::string raw;
    if (readAll(proc + "/self/cmdline", raw)) {
        size_t start = 0;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '\0') continue;
            args.emplace_back(raw, start, i - start);
            start = i + 1;
        }
        if (start < raw.size()) args.emplace_back(raw, start);
    }
    if (args.empty()) args.push_back(exe);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    execv(exe.c_str(), argv.data());
    std::exit(1);
}

}  // namespace homeos
