// A stand-in for orvel-home that the switcher's tests copy into a scratch data root's bin
// folder (so its command name is "orvel-home"). It logs how it was started and then:
//   --system: runs until SIGTERM; FAKE_HOME_SYSTEM=ignore ignores SIGTERM, =exit:N exits N;
//   --snapshot OUT / --panorama OUT: writes a small P6 / PNG at OUT (the panorama also the
//   side file OUT.json: FAKE_HOME_SIDE's text, "none" for no file, else a default).
// FAKE_HOME_LOG names the log file (one line a run, appended); FAKE_HOME_FAIL makes a run
// whose arguments contain that text exit 1; FAKE_HOME_HOLD makes it wait while that file
// exists. It dies with its parent and ends by itself after 60 s.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "stb_image_write.h"

namespace {

constexpr unsigned kLifetimeSeconds = 60;
constexpr int kPictureSide = 2;
constexpr useconds_t kPollUs = 10000;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string openDescriptors() {
    std::string fds;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return "?";
    const int own = dirfd(d);
    while (const dirent* e = readdir(d)) {
        const int fd = std::atoi(e->d_name);
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || fd <= 2 || fd == own) continue;
        fds += (fds.empty() ? "" : ",") + std::to_string(fd);
    }
    closedir(d);
    return fds.empty() ? "-" : fds;
}

void logRun(int argc, char** argv) {
    const std::string path = env("FAKE_HOME_LOG");
    if (path.empty()) return;
    const char* key = std::getenv("STEAMVR_APPKEY");
    std::string line = "pid=" + std::to_string(getpid()) +
                       " nice=" + std::to_string(getpriority(PRIO_PROCESS, 0)) +
                       " sid=" + std::to_string(getsid(0)) + " appkey=" + (key ? key : "-") +
                       " fds=" + openDescriptors() + " argv=";
    for (int i = 1; i < argc; ++i) line += (i > 1 ? "|" : "") + std::string(argv[i]);
    line += "\n";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (write(fd, line.data(), line.size()) < 0) {
    }
    close(fd);
}

bool writeText(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    alarm(kLifetimeSeconds);
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::string how = env("FAKE_HOME_SYSTEM");
    // Before the log line, which tests wait for.
    if (mode == "--system" && how == "ignore") std::signal(SIGTERM, SIG_IGN);
    logRun(argc, argv);
    const std::string fail = env("FAKE_HOME_FAIL");
    for (int i = 1; i < argc && !fail.empty(); ++i)
        if (std::strstr(argv[i], fail.c_str())) return 1;
    const std::string hold = env("FAKE_HOME_HOLD");
    struct stat st {};
    while (!hold.empty() && stat(hold.c_str(), &st) == 0) usleep(kPollUs);

    if (mode == "--system") {
        if (how.rfind("exit:", 0) == 0) return std::atoi(how.c_str() + 5);
        for (;;) pause();
    }
    if ((mode == "--snapshot" || mode == "--panorama") && argc > 2) {
        const std::string out = argv[2];
        if (mode == "--snapshot") {
            std::string p6 = "P6\n2 2\n255\n";
            p6.append(kPictureSide * kPictureSide * 3, char(0x40));
            return writeText(out, p6) ? 0 : 1;
        }
        const unsigned char rgb[kPictureSide * kPictureSide * 3] = {};
        if (!stbi_write_png(out.c_str(), kPictureSide, kPictureSide, 3, rgb, kPictureSide * 3))
            return 1;
        std::string side = env("FAKE_HOME_SIDE");
        if (side == "none") return 0;
        if (side.empty()) side = "{\"width\": 4096, \"eyeHeight\": 1.7, \"domeRadius\": 30}";
        return writeText(out + ".json", side) ? 0 : 1;
    }
    return 2;
}
