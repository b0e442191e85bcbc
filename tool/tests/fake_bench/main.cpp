// A stand-in for the runtime's benchmark, started by the tune tests in its place.
//
// FAKE_BENCH_TABLE names a file of rows "FOV SCALE TEXT": for the run whose OH_BENCH_FOVSTRENGTH
// and OH_BENCH_SCALE equal FOV and SCALE as written, each matching row's TEXT is printed as
// one line, on standard error when it starts with "err:" (which is dropped). No row: nothing.
// FAKE_BENCH_LOG names a file that gets one line per run: the arguments, then a 0x1e byte,
// then the sorted "OH_*" variables, then 0x1e and the targets of descriptors above 2, all
// fields split by 0x1f bytes. FAKE_BENCH_MS makes it wait that many milliseconds first.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string var(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::vector<std::string> openDescriptors() {
    std::vector<std::string> out;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return out;
    const int own = dirfd(d);
    while (const dirent* e = readdir(d)) {
        const int fd = std::atoi(e->d_name);
        if (e->d_name[0] == '.' || fd <= 2 || fd == own) continue;
        char target[PATH_MAX] = "";
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0) out.emplace_back(target, size_t(n));
    }
    closedir(d);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (const int ms = std::atoi(var("FAKE_BENCH_MS").c_str()); ms > 0)
        usleep(useconds_t(ms) * 1000);
    const std::string log = var("FAKE_BENCH_LOG");
    if (!log.empty()) {
        std::string line;
        for (int i = 0; i < argc; ++i) line += (i ? "\x1f" : "") + std::string(argv[i]);
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "OH_", 3) == 0) vars.emplace_back(*e);
        std::sort(vars.begin(), vars.end());
        line += "\x1e";
        for (size_t i = 0; i < vars.size(); ++i) line += (i ? "\x1f" : "") + vars[i];
        line += "\x1e";
        const std::vector<std::string> fds = openDescriptors();
        for (size_t i = 0; i < fds.size(); ++i) line += (i ? "\x1f" : "") + fds[i];
        std::ofstream(log, std::ios::app) << line << "\n";
    }
    const std::string fov = var("OH_BENCH_FOVSTRENGTH"), scale = var("OH_BENCH_SCALE");
    std::ifstream table(var("FAKE_BENCH_TABLE"));
    std::string f, s, text;
    while (table >> f >> s && std::getline(table, text)) {
        if (f != fov || s != scale) continue;
        text.erase(0, text.find_first_not_of(' '));
        if (text.rfind("err:", 0) == 0)
            std::fprintf(stderr, "%s\n", text.c_str() + 4);
        else
            std::printf("%s\n", text.c_str());
    }
    return 0;
}
