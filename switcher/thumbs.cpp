/*
 * Makes missing thumbnails by running the runtime once per library entry, and can start that pass
 * as a background process. The pass scans the library, skips entries that already have pixels,
 * waits until the runtime's stats go stale or slow, then runs the snapshot command and waits for
 * it. The panel's side does the same scan first, so no child is started when nothing is missing. A
 * child id it returns has to be polled with reapThumbnails until that gives true, or the ended
 * child stays a zombie.
 */
#include "switcher/thumbs.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "core/homeos.h"
#include "core/tinyjson.h"
#include "switcher/current_env.h"
#include "switcher/env_library.h"
#include "switcher/process.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kThumbNice = 19;
constexpr int kWaitSeconds = 10;
// Compared in whole seconds with the limit included: an age of 10 still counts as fresh, 11 does
// not.
constexpr int64_t kFreshSeconds = 10;
constexpr double kLookedAtFps = 5;
constexpr const char* kThumbSize = "384";
constexpr const char* kThumbCamera = "0,1.6,0,0,-5";

// Guards g_sleep.
std::mutex g_sleepLock;
std::function<void(int)> g_sleep;

// Sleeps the whole time, resuming after interruptions.
void sleepFor(int seconds) {
    {
        // The lock is held while the hook runs, so a hook must not call setSleep: the mutex is not
        // recursive. The real sleep below runs after the lock is released.
        std::lock_guard<std::mutex> g(g_sleepLock);
        if (g_sleep) {
            g_sleep(seconds);
            return;
        }
    }
    // nanosleep writes the time still left back into the same variable, so each retry sleeps only
    // the rest.
    timespec left{seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// The runtime the thumbnails are made with: the data root's own copy.
fs::path runtimePath() { return homeos::root() / "bin" / "orvel-home"; }

}  // namespace

namespace thumbs_detail {

void setSleep(std::function<void(int seconds)> sleep) {
    std::lock_guard<std::mutex> g(g_sleepLock);
    g_sleep = std::move(sleep);
}

// A file that is missing, stale, unparsable or without a numeric "fps" counts as not looked at, so
// bad stats never hold the thumbnails up.
bool runtimeLookedAt() {
    const fs::path stats = homeos::root() / "stats.json";
    struct stat st {};
    if (stat(stats.c_str(), &st) != 0) return false;
    const int64_t age = int64_t(time(nullptr)) - int64_t(st.st_mtime);
    if (age > kFreshSeconds) return false;
    tinyjson::Value v;
    if (!tinyjson::tryParse(readText(stats), v)) return false;
    const tinyjson::Value& fps = v["fps"];
    if (fps.type != tinyjson::kInt && fps.type != tinyjson::kReal) return false;
    return fps.asNumber() > kLookedAtFps;
}

std::vector<std::string> snapshotCommand(const std::string& key,
                                         const std::vector<std::string>& files) {
    std::vector<std::string> cmd{runtimePath().string(),
                                 "--snapshot", thumbPath(key).string(), "--size", kThumbSize,
                                 "--spawn", "--cam", kThumbCamera};
    const fs::path envs = homeos::envs();
    for (const std::string& f : files) cmd.push_back((envs / f).string());
    return cmd;
}

}  // namespace thumbs_detail

int thumbsCommand() {
    std::error_code ec;
    fs::create_directories(homeos::thumbs(), ec);
    int made = 0;
    // Checked inside the loop and not here, so a library with all its thumbnails says nothing
    // about a missing runtime.
    const fs::path runtime = runtimePath();
    for (const Env& e : scanEnvs()) {
        if (!e.pixels.empty()) continue;
        // One line instead of a failed run per environment.
        if (access(runtime.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "[orvel-switcher] no thumbnails: the runtime %s is missing\n",
                         runtime.c_str());
            break;
        }
        // Starts anew for each entry, so a long wait gives one line and not one every ten seconds.
        bool logged = false;
        while (thumbs_detail::runtimeLookedAt()) {
            if (!logged)
                std::fprintf(stderr,
                             "[orvel-switcher] thumbnails wait while Orvel Home is being looked at\n");
            logged = true;
            sleepFor(kWaitSeconds);
        }
        std::fprintf(stderr, "[orvel-switcher] thumbnail: %s\n", e.name.c_str());
        // Only an exit status of 0 is counted; after a failed run the pass goes on with the next
        // entry.
        if (homeos::run(thumbs_detail::snapshotCommand(e.key, e.files), kThumbNice, true) == 0)
            ++made;
    }
    std::fprintf(stderr, "[orvel-switcher] %d thumbnails made\n", made);
    return 0;
}

int32_t startThumbnails(const std::string& self) {
    bool missing = false;
    for (const Env& e : scanEnvs()) missing = missing || e.pixels.empty();
    if (!missing || self.empty()) return 0;
    int32_t pid = 0;
    // A failed start also gives 0, which reapThumbnails takes as already ended.
    if (homeos::run({self, "--thumbs"}, kThumbNice, false, &pid) != 0) return 0;
    return pid;
}

bool reapThumbnails(int32_t pid) {
    // waitpid reads 0 and negative ids as groups of children, so they must not reach it.
    if (pid <= 0) return true;
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    // While the child runs, waitpid gives 0 and the result is false. ECHILD means there is no such
    // child left to wait for, so polling ends then too.
    return got == pid || (got < 0 && errno == ECHILD);
}
