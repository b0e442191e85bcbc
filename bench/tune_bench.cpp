// Two costs of the packer's settings and tune commands, each beside a reference in the same
// run:
// - one tune trial (tuneRun: cooling check off, lock, start, result line read, wait) with a
//   benchmark that answers at once (this program started again as the benchmark), beside
//   /bin/true started the same way (posix_spawn, output on a pipe read to its end, wait);
// - setWorldSettings of a 1 GiB package (its manifest rewritten, every member copied) beside
//   `cp --reflink=never` of the package.
// Usage: bench_tune [WORK_FOLDER] (default: a fresh folder under the system's temp folder;
// about 3.5 GB of free space is needed).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/homeos.h"
#include "package/oenv_writer.h"
#include "tool/settings_cmd.h"
#include "tool/tune.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTrialReps = 200;
constexpr int kCopyReps = 3;
constexpr double kGoalRatio = 1.5;  // setWorldSettings against cp and the removal
constexpr size_t kPackageData = size_t(1) << 30;

std::vector<uint8_t> noise(size_t n, uint64_t seed) {
    std::vector<uint8_t> b(n);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i + 8 <= n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&b[i], &x, 8);
    }
    return b;
}

std::string quoteShell(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// /bin/true started as tune starts its benchmark.
bool spawnTrue() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    pid_t pid = -1;
    const bool started = posix_spawn(&pid, "/bin/true", &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char buf[4096];
    while (started && ::read(fds[0], buf, sizeof buf) > 0) {}
    ::close(fds[0]);
    int status = 0;
    return started && ::waitpid(pid, &status, 0) == pid;
}

template <class Reset, class Step>
double medianSeconds(int reps, const Reset& reset, const Step& step) {
    std::vector<double> t;
    for (int r = 0; r < reps; ++r) {
        reset();
        const auto t0 = Clock::now();
        if (!step()) {
            std::fprintf(stderr, "bench_tune: a step failed\n");
            std::exit(1);
        }
        t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Started again as the benchmark: answer at once.
    if (argc > 1 && std::string(argv[1]) == "--bench") {
        std::printf(
            "[orvel-home] bench\n{\"home\": \"w\", \"fps\": 120.0, \"frames\": 3600, "
            "\"overBudget\": 3, \"hitches\": 0, \"gpuAvg\": 5.0, \"gpuP95\": 6.0}\n");
        return 0;
    }
    const fs::path work =
        argc > 1 ? fs::path(argv[1])
                 : fs::temp_directory_path() / ("orvel_tune_bench." + std::to_string(::getpid()));
    fs::create_directories(work);
    const std::string self = homeos::selfPath().string();

    oenvtool::TuneHost host;
    host.lockPath = (work / "gpu.lock").string();
    host.sleepStep = [] {};
    const auto none = [] {};
    const auto trial = [&] {
        return oenvtool::tuneRun(self, "w.apk", 2.0f, 1.0f, 30, 0, host, "").ran;
    };
    trial();
    spawnTrue();
    const double true1 = medianSeconds(kTrialReps, none, spawnTrue);
    const double ours = medianSeconds(kTrialReps, none, trial);
    const double true2 = medianSeconds(kTrialReps, none, spawnTrue);
    const double reference = std::min(true1, true2);
    std::printf("one tune trial (median of %d)\n", kTrialReps);
    std::printf("  /bin/true started the same way  %8.3f ms\n", reference * 1e3);
    std::printf("  tuneRun, benchmark answering     %8.3f ms   ours - reference %.3f ms\n",
                ours * 1e3, (ours - reference) * 1e3);

    const std::string pkg = (work / "big.oenv").string();
    {
        OenvManifest m;
        m.name = "Big";
        m.models = {"models/m/data.bin"};
        std::vector<OenvMember> members(1);
        members[0].name = "models/m/data.bin";
        members[0].data = noise(kPackageData, 1);
        members[0].store = 1;
        std::string err;
        if (!oenvWrite(pkg, m, members, err, {})) {
            std::fprintf(stderr, "bench_tune: %s\n", err.c_str());
            return 1;
        }
    }
    const std::string copy = (work / "copy.oenv").string();
    const std::string cpCmd = "cp --reflink=never " + quoteShell(pkg) + " " + quoteShell(copy);
    const auto resetCopy = [&] {
        fs::remove(copy);
        ::sync();
    };
    const auto runCp = [&] { return std::system(cpCmd.c_str()) == 0; };
    int flip = 0;
    std::string err;
    const auto runSettings = [&] {
        WorldSettings s;
        s.msaa = (flip++ % 2) ? 2 : 4;
        s.tuned = "bench";
        return oenvtool::setWorldSettings(pkg, s, err);
    };
    const auto syncOnly = [] { ::sync(); };
    resetCopy();
    runCp();  // warms the page cache with the package
    const double cp1 = medianSeconds(kCopyReps, resetCopy, runCp);
    const double settings = medianSeconds(kCopyReps, syncOnly, runSettings);
    const double cp2 = medianSeconds(kCopyReps, resetCopy, runCp);
    const double cp = std::min(cp1, cp2);
    // The rename that publishes the new package frees the old one (synced: its blocks too).
    const std::string doomed = (work / "doomed.oenv").string();
    const double removal = medianSeconds(
        kCopyReps,
        [&] {
            fs::copy_file(pkg, doomed, fs::copy_options::overwrite_existing);
            ::sync();
        },
        [&] { return fs::remove(doomed); });
    if (!err.empty()) std::fprintf(stderr, "bench_tune: %s\n", err.c_str());
    const double mb = double(fs::file_size(pkg)) / 1e6;
    std::printf("settings of a %.1f MB package (median of %d, page cache warm)\n", mb, kCopyReps);
    std::printf("  cp --reflink=never   %8.3f s\n", cp);
    std::printf("  setWorldSettings     %8.3f s   time ours/cp %.2f\n", settings, settings / cp);
    std::printf("  old package removed  %8.3f s   (part of ours: the rename frees it)\n", removal);
    // The reference that does what ours does: a copy, then the old file removed.
    const double ratio = settings / (cp + removal);
    std::printf("  ours / (cp + removal) %.2f   goal within %.1f: %s\n", ratio, kGoalRatio,
                ratio <= kGoalRatio ? "met" : "missed");
    fs::remove_all(work);
    return 0;
}
