// tune against the runtime's own benchmark on lavapipe: a tiny model, a headset at foveation
// 3 and a display rate no software renderer keeps up with, so the search lowers the scale.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/tinyjson.h"
#include "testing/env_guard.h"
#include "testing/test_files.h"
#include "tool/tune.h"

namespace {

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::TempDir;

// Runs `args` with standard output and error on one pipe; what it printed.
std::string output(const std::vector<std::string>& args) {
    // execv takes mutable char pointers, so the arguments are copied into `a`, and argv points
    // into those strings. `a` must stay unchanged once the pointers are taken.
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (std::string& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    int p[2];
    if (pipe(p) != 0) return "";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        execv(argv[0], argv.data());
        // Reached only when execv failed. _exit ends the forked copy without running the test
        // program's exit handlers or flushing its copied stdio buffers a second time.
        _exit(127);
    }
    // The parent gives up its write end, or the read loop below would never see the end of the
    // pipe after the child has gone.
    close(p[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(p[0]);
    int status = 0;
    // Waiting comes after the pipe is drained: a child that prints more than a pipe holds would
    // block on its write and never exit. The exit status is dropped; callers judge by the text.
    waitpid(pid, &status, 0);
    return text;
}

// A final newline adds no empty line: "a\nb" and "a\nb\n" both give two entries. Empty lines in
// between are kept.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// An unset variable gives the same empty text as an empty log, so the check that ends the test
// also holds in runs without a settings directory.
std::string validationLog() {
    const char* dir = std::getenv("VK_LAYER_SETTINGS_PATH");
    return dir ? testing_support::readText(fs::path(dir) / "validation.log") : "";
}

TEST(TuneHome, ThreeTrialsOfTheRuntimesBenchmark) {
    const std::string home = ORVEL_HOME_BIN;
    if (home.empty()) GTEST_SKIP() << "orvel-home is not in this build";
    TempDir tmp{"orvel-tune-home"};
    const fs::path world = tmp / "quad.obj";
    ASSERT_TRUE(
        testing_support::writeFile(world,
                                   "v -1 0.8 -2\nv 1 0.8 -2\nv 1 2.4 -2\nv -1 2.4 -2\nvn 0 0 1\n"
                                   "o Quad\nf 1//1 2//1 3//1\nf 1//1 3//1 4//1\n"));
    // Level 3 is the top of the foveation range, so a first try that is too much leaves only the
    // scale to lower.
    fs::create_directories(tmp / "home/orvel-home");
    ASSERT_TRUE(testing_support::writeFile(tmp / "home/orvel-home/settings.json",
                                           "{\"foveationLevel\": 3}\n"));
    // One guard for each variable changed below, taken before the first change.
    EnvGuard homeVar{"HOME"}, frames{"OH_BENCH_FRAMES"}, cache{"XDG_CACHE_HOME"},
        asan{"ASAN_OPTIONS"}, root{"ORVEL_HOME_ROOT"}, envs{"ORVEL_HOME_ENVS"}, system{"OH_SYSTEM"},
        restarted{"OH_RESTARTED"};
    setenv("HOME", (tmp / "home").c_str(), 1);
    setenv("OH_BENCH_FRAMES", "30", 1);
    setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
    // What the driver keeps cannot be told from the runtime's own leaks; address checks stay.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    unsetenv("ORVEL_HOME_ROOT");
    unsetenv("ORVEL_HOME_ENVS");
    unsetenv("OH_SYSTEM");
    unsetenv("OH_RESTARTED");

    // The benchmark is run once by itself: its output decides whether the test can run here, and
    // explains a failure of tune further down.
    const std::string probe = output({home, "--bench", "--seconds", "30", world.string()});
    if (probe.find("[orvel-home] the benchmark is not built yet") != std::string::npos)
        GTEST_SKIP() << "orvel-home --bench is not built";

    oenvtool::TuneHost host;
    // The thermal directory is never created and the sleep does nothing, so cooling cannot delay
    // the test. The lock lies in the temporary directory, away from the one real benchmarks share.
    host.thermalRoot = (tmp / "thermal").string();
    host.sleepStep = [] {};
    host.lockPath = (tmp / "gpu.lock").string();
    std::vector<std::string> args = {"--cool",    "0",       "--hz", "240",
                                     "--dry-run", "--bench", home,   world.string()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    testing::internal::CaptureStdout();
    const int status = oenvtool::tuneCommand(int(argv.size()), argv.data(), host);
    // Text still in stdio's buffer would miss the capture, so it is flushed before the capture
    // ends.
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, 0) << out << "\nthe benchmark alone printed:\n" << probe;
    const std::vector<std::string> l = lines(out);
    // The headline, three tries, the best line and the JSON line. A dry run has no "stored in"
    // line.
    ASSERT_EQ(l.size(), 6u) << out;
    EXPECT_EQ(l[0].rfind("tune: quad.obj: the headset's resolution 100%, 4x MSAA, foveation 3; "
                         "walking it 30 s at each try (240 fps, at most 1.0% late)",
                         0),
              0u)
        << out;
    const char* trials[] = {
        "tune: foveation 3.00, resolution 100%: ", "tune: foveation 3.00, resolution 90%: ",
        "tune: foveation 3.00, resolution 80%: "};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(l[1 + k].rfind(trials[k], 0), 0u) << l[1 + k];
        EXPECT_NE(l[1 + k].find(" frames late, GPU "), std::string::npos) << l[1 + k];
        EXPECT_NE(l[1 + k].find("(too much)"), std::string::npos) << l[1 + k];
    }
    // Foveation is missing here because it stayed at the headset's own 3; only changed values are
    // named.
    EXPECT_EQ(l[4].rfind("tune: best: resolution 80%, half frame rate (tuned ", 0), 0u) << l[4];
    tinyjson::Value v;
    ASSERT_TRUE(tinyjson::tryParse(l[5], v)) << l[5];
    ASSERT_EQ(v.type, tinyjson::kObject);
    EXPECT_EQ(v["settings"].type, tinyjson::kObject);
    EXPECT_EQ(v["settings"]["frameRate"].intValue, 1);
    EXPECT_EQ(v["fps"].type, tinyjson::kReal);
    EXPECT_EQ(v["lateShare"].type, tinyjson::kReal);
    EXPECT_FALSE(fs::exists(world.string() + ".settings.json"));
    EXPECT_EQ(validationLog(), "");
}

}  // namespace
