// A run of orvel-home as a child process against the simulated SteamVR: a fresh data root,
// environments folder and simulator script, the log, the validation log and the summary.
#pragma once

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_files.h"

namespace homerun {

namespace fs = std::filesystem;
using testing_support::readText;
using testing_support::TempDir;
using testing_support::writeFile;

// A fresh data root, environments folder and simulator script for one run.
struct HomeRun {
    TempDir dir{"orvel-vr"};
    fs::path root = dir / "root";
    fs::path envs = dir / "envs";
    fs::path out = dir / "out";
    fs::path script = dir / "sim.json";
    fs::path clock = dir / "clock";  // the simulator's script time, when a script names it
    std::map<std::string, std::string> env;

    HomeRun() {
        fs::create_directories(root);
        fs::create_directories(envs);
    }
    // `extra` is more members of the script object (with a leading comma).
    void simulate(const std::string& extra = "", const char* recommended = "[256, 256]") {
        writeFile(script, R"({"out": ")" + out.string() + R"(", "display": {"recommended": )" +
                              recommended + R"(}, "pacing": {"paced": false, "frameClock": true},
              "events": [{"frame": 3, "type": 700}])" +
                              extra + "}");
    }
    // Moves the simulator's script time to `t` seconds, for a script whose pacing.clockFile
    // is `clock` (written whole: the simulator never reads half of it).
    void setClock(double t) const {
        const fs::path part = dir / "clock.part";
        writeFile(part, std::to_string(t));
        fs::rename(part, clock);
    }
    fs::path log() const { return root / "logs" / "orvel-home.log"; }
    std::string logText() const { return readText(log()); }

    void childEnv() const {
        setenv("ORVEL_HOME_ROOT", root.c_str(), 1);
        setenv("ORVEL_HOME_ENVS", envs.c_str(), 1);
        setenv("ORVEL_VR_SIM", script.c_str(), 1);
        unsetenv("OH_RESTARTED");
        // The loader unloads the driver before the program exits, so what the driver keeps
        // cannot be told from the program's own leaks; address checks stay on.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        unsetenv("OH_SYSTEM");
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    }

    // Starts orvel-home with standard error on a file (never a terminal); its process id.
    pid_t start(const std::vector<std::string>& args = {}) {
        clearValidation();
        const pid_t pid = fork();
        if (pid == 0) {
            childEnv();
            const std::string err = (dir / "stderr.txt").string();
            if (!freopen(err.c_str(), "w", stderr) || !freopen("/dev/null", "r", stdin)) _exit(126);
            execv(ORVEL_HOME_EXE, argv(args).data());
            _exit(127);
        }
        return pid;
    }
    // Runs orvel-home as start does and waits; the exit status.
    int run(const std::vector<std::string>& args = {}) { return waitFor(start(args)); }

    // Runs it on a pseudo-terminal; `terminal` gets what it printed.
    int runOnTerminal(std::string& terminal) {
        clearValidation();
        int master = -1;
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            childEnv();
            execv(ORVEL_HOME_EXE, argv({}).data());
            _exit(127);
        }
        char buf[4096];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0) terminal.append(buf, size_t(n));
        close(master);
        return waitFor(pid);
    }

    static std::vector<char*> argv(const std::vector<std::string>& args) {
        static std::vector<std::string> keep;
        keep = args;
        keep.insert(keep.begin(), "orvel-home");
        std::vector<char*> v;
        for (std::string& a : keep) v.push_back(a.data());
        v.push_back(nullptr);
        return v;
    }
    static int waitFor(pid_t pid) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    static fs::path validationLog() {
        const char* dir = std::getenv("VK_LAYER_SETTINGS_PATH");
        return dir ? fs::path(dir) / "validation.log" : fs::path();
    }
    static void clearValidation() {
        std::error_code ec;
        if (!validationLog().empty()) fs::remove(validationLog(), ec);
    }
    static void expectNoValidation() {
        if (validationLog().empty()) return;
        const std::string text = readText(validationLog());
        EXPECT_TRUE(text.empty()) << "validation layer:\n" << text;
    }
    std::string summary() const {
        for (const auto& e : fs::directory_iterator(out))
            if (e.is_directory() && fs::exists(e.path() / "summary.json"))
                return readText(e.path() / "summary.json");
        return "";
    }
};

inline bool has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

// How many times `what` stands in `text` (overlapping ones too).
inline size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A running orvel-home that the simulator would not end soon, ended by a termination signal
// when the test is done with it (also when a check fails on the way).
struct Child {
    pid_t pid = -1;
    ~Child() { stop(); }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        HomeRun::waitFor(pid);
        pid = -1;
    }
};

inline constexpr double kLogWaitSeconds = 60;

// Polls `ready` every 20 ms: true once it holds; false after `seconds`, or when process `pid`
// has ended first and `ready` still does not hold.
template <class Ready>
bool waitUntil(pid_t pid, Ready ready, double seconds = kLogWaitSeconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) return ready();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Polls the log until it holds `what` `times` times (as waitUntil).
inline bool waitForLog(const HomeRun& r, pid_t pid, const std::string& what, size_t times = 1,
                       double seconds = kLogWaitSeconds) {
    return waitUntil(
        pid, [&] { return countOf(r.logText(), what) >= times; }, seconds);
}

// How many frames the runtime has drawn so far: its pose queries in the call log (logged only
// with the script's logQueries).
inline size_t posedFrames(const HomeRun& r) {
    const std::string calls = readText(r.out / "calls.jsonl");
    size_t n = 0;
    for (size_t at = calls.find("\"op\":\"system.deviceToAbsoluteTrackingPose\"");
         at != std::string::npos;
         at = calls.find("\"op\":\"system.deviceToAbsoluteTrackingPose\"", at + 1))
        ++n;
    return n;
}

// The exit status of process `pid` once it ends (as HomeRun::waitFor), or -1 when it is still
// running after `seconds`: it is then killed.
inline int exitWithin(pid_t pid, double seconds = kLogWaitSeconds) {
    int status = 0;
    bool ended = false;
    waitUntil(-1, [&] { return ended = waitpid(pid, &status, WNOHANG) == pid; }, seconds);
    if (!ended) {
        kill(pid, SIGKILL);
        HomeRun::waitFor(pid);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace homerun
