// orvel-home --install and --uninstall as a program against the simulated SteamVR (its state
// file shared between runs), with a fake SteamVR server process running or none, and a
// stand-in "orvel-home" started without arguments for the installer to stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/homeos.h"
#include "core/tinyjson.h"
#include "runtime/install.h"
#include "runtime/tests/home_run.h"
#include "testing/process_root.h"

namespace {

namespace fs = std::filesystem;
using homerun::HomeRun;
using testing_support::readText;
using testing_support::writeFile;

constexpr const char* kCopyVariable = "ORVEL_TEST_BE_A_COPY";
constexpr unsigned kCopySeconds = 600;

// Run with kCopyVariable set, this program becomes an idle "orvel-home" copy at start-up,
// before the test framework looks at its (absent) arguments.
[[maybe_unused]] const bool kBecameCopy = [] {
    if (!std::getenv(kCopyVariable)) return false;
    prctl(PR_SET_NAME, "orvel-home", 0, 0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    unsigned left = kCopySeconds;
    while (left > 0 && getppid() != 1) left = sleep(left);
    _exit(0);
    return true;
}();

// A started program shows its name within 30 s (polled every 10 ms), however busy the machine.
constexpr int kNamedPolls = 3000;

std::string comm(pid_t pid) { return readText("/proc/" + std::to_string(pid) + "/comm"); }

// A child process, ended when this goes. The copy runs under a small keeper process that
// reaps it at once, so a stopped copy leaves no zombie behind for /proc listings to find.
struct Child {
    pid_t pid = -1;     // the program
    pid_t keeper = -1;  // its parent, for the copy
    Child(const char* program, bool copy) {
        int link[2];
        if (pipe(link) != 0) return;
        const pid_t first = fork();
        if (first == 0) {
            close(link[0]);
            const pid_t p = copy ? fork() : 0;
            if (p == 0) {
                close(link[1]);
                if (copy) setenv(kCopyVariable, "1", 1);
                execl(program, copy ? "orvel-home" : program, static_cast<char*>(nullptr));
                _exit(127);
            }
            if (write(link[1], &p, sizeof p) != sizeof p) _exit(1);
            waitpid(p, nullptr, 0);
            _exit(0);
        }
        close(link[1]);
        if (copy) {
            keeper = first;
            if (read(link[0], &pid, sizeof pid) != sizeof pid) pid = -1;
        } else {
            pid = first;
        }
        close(link[0]);
        // Only the processes this test starts are searched for (and signalled).
        if (pid > 0) testing_support::ownProcesses().add(pid);
        const std::string want = copy ? "orvel-home\n" : "vrserver\n";
        for (int i = 0; i < kNamedPolls && comm(pid) != want; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // True once the program has ended.
    bool ended() const { return !fs::exists("/proc/" + std::to_string(pid)); }
    ~Child() {
        for (pid_t p : {pid, keeper}) {
            if (p <= 0) continue;
            kill(p, SIGKILL);
        }
        waitpid(keeper > 0 ? keeper : pid, nullptr, 0);
    }
};

std::string selfExe() { return fs::read_symlink("/proc/self/exe").string(); }

// One install set-up: a data root, a simulator keeping its state and call log beside it.
struct Install {
    HomeRun run;
    fs::path state = run.dir / "state.json";
    explicit Install(const std::string& extra = "") {
        writeFile(run.script, R"({"out": ")" + run.out.string() + R"(", "state": ")" +
                                  state.string() + "\"" + extra + "}");
    }
    fs::path manifest() const { return run.root / "orvel-home.vrmanifest"; }
    int go(const char* mode) { return run.run({mode}); }
    std::string err() const { return readText(run.dir / "stderr.txt"); }
    std::string calls() const { return readText(run.out / "calls.jsonl"); }
    tinyjson::Value stateJson() const {
        tinyjson::Value v;
        tinyjson::tryParse(readText(state), v);
        return v;
    }
    bool homeApp() const { return stateJson()["settings"]["steamvr"]["enableHomeApp"].boolValue; }
    size_t launches() const {
        const std::string c = calls();
        size_t n = 0;
        for (size_t at = c.find("\"op\":\"applications.launch\""); at != std::string::npos;
             at = c.find("\"op\":\"applications.launch\"", at + 1))
            ++n;
        return n;
    }
};

const char* const kLines[] = {
    "{\n",
    "  \"source\": \"builtin\",\n",
    "  \"applications\": [ {\n",
    "    \"app_key\": \"openvr.tool.steamvr_environments\",\n",
    "    \"launch_type\": \"binary\",\n",
    "    \"binary_path_linux\": \"@\",\n",
    "    \"binary_path_linux_arm\": \"@\",\n",
    "    \"binary_path_windows\": \"@\",\n",
    "    \"arguments\": \"\",\n",
    "    \"is_dashboard_overlay\": false,\n",
    "    \"is_hidden\": true,\n",
    "    \"is_internal\": true,\n",
    "    \"strings\": { \"en_us\": { \"name\": \"Orvel Home\",\n",
    "      \"description\": \"Meta homes as SteamVR's environment\" } }\n",
    "  } ]\n",
    "}\n",
};

std::string expected(const std::string& escapedPath) {
    std::string m;
    for (std::string line : kLines) {
        const size_t at = line.find('@');
        if (at != std::string::npos) line.replace(at, 1, escapedPath);
        m += line;
    }
    return m;
}

TEST(HomeInstall, ManifestTextEscapesThePath) {
    const struct {
        const char* path;
        const char* escaped;
    } cases[] = {
        {"/usr/bin/orvel-home", "/usr/bin/orvel-home"},
        {"C:\\Orvel\\orvel-home", "C:\\\\Orvel\\\\orvel-home"},
        // A quote must not end the string and add members of its own.
        {"/opt/x\", \"is_hidden\": false, \"y", "/opt/x\\\", \\\"is_hidden\\\": false, \\\"y"},
        {"/opt/t\ta\n/oh", "/opt/t\\u0009a\\u000a/oh"},
    };
    for (const auto& c : cases) {
        const std::string m = homeManifest(c.path);
        EXPECT_EQ(m, expected(c.escaped)) << c.path;
        EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), 16);
        tinyjson::Value v;
        ASSERT_TRUE(tinyjson::tryParse(m, v)) << m;
        const tinyjson::Value& app = v["applications"][0];
        EXPECT_TRUE(app["is_hidden"].boolValue) << c.path;
        EXPECT_EQ(app.objectValue.size(), 10u) << c.path;
    }
}

TEST(HomeInstall, WithoutSteamVrTheManifestIsWrittenAndNothingElse) {
    if (homeos::steamVrRunning()) GTEST_SKIP() << "a vrserver process runs on this machine";
    Install in;
    EXPECT_EQ(in.go("--install"), 3);
    EXPECT_EQ(in.err(),
              "[orvel-home] SteamVR isn't running: the installer registers Orvel Home in its "
              "config files\n");
    EXPECT_EQ(readText(in.manifest()), expected(ORVEL_HOME_EXE));
    EXPECT_FALSE(fs::exists(in.manifest().string() + ".part"));
    EXPECT_TRUE(fs::is_directory(in.run.envs));
    EXPECT_FALSE(fs::exists(in.state)) << "SteamVR's settings were touched";

    EXPECT_EQ(in.go("--uninstall"), 3);
    EXPECT_EQ(in.err(),
              "[orvel-home] SteamVR isn't running: the installer registers Orvel Home in its "
              "config files\n");
    EXPECT_TRUE(fs::exists(in.manifest()));
}

// The first install replaces another environment app, stops a running copy and relaunches;
// the second finds itself installed (no replacement line) and relaunches only while no scene
// application runs.
TEST(HomeInstall, InstallsStopsCopiesAndRelaunches) {
    // The relaunch depends on what runs machine-wide: another copy would change it.
    if (!homeos::runningCopies("orvel-home").empty())
        GTEST_SKIP() << "another orvel-home without arguments runs on this machine";
    Child server(ORVEL_FAKE_VRSERVER, false);
    Install in(R"(, "settings": {"steamvr": {"enableHomeApp": false}},
                  "applications": [{"key": "openvr.tool.steamvr_environments",
                                    "binaryPath": "/old/env"}])");
    Child copy(selfExe().c_str(), true);
    ASSERT_EQ(comm(copy.pid), "orvel-home\n");

    EXPECT_EQ(in.go("--install"), 0) << in.err();
    const std::string m = in.manifest().string();
    EXPECT_EQ(in.err(),
              "[orvel-home] replacing the existing environment app (/old/env)\n"
              "[orvel-home] AddApplicationManifest(" + m + "): None\n"
              "[orvel-home] start: None\n"
              "[orvel-home] Orvel Home is now the environment\n");
    EXPECT_TRUE(copy.ended()) << "the running copy was not stopped";
    EXPECT_EQ(readText(in.manifest()), expected(ORVEL_HOME_EXE));
    EXPECT_TRUE(in.homeApp());
    EXPECT_EQ(in.launches(), 1u);

    // Again, the setting on now: same path, so no replacement line; launched again.
    EXPECT_EQ(in.go("--install"), 0) << in.err();
    EXPECT_EQ(in.err(),
              "[orvel-home] AddApplicationManifest(" + m + "): None\n"
              "[orvel-home] start: None\n"
              "[orvel-home] Orvel Home is now the environment\n");
    EXPECT_EQ(in.launches(), 2u);

    // With a scene application running, nothing is launched.
    Install busy(R"(, "sceneApplicationState": 1)");
    EXPECT_EQ(busy.go("--install"), 0) << busy.err();
    EXPECT_EQ(busy.launches(), 0u);
    EXPECT_EQ(busy.err().find("start:"), std::string::npos) << busy.err();

    // Nothing ran and the setting was off: no launch either.
    Install quiet(R"(, "settings": {"steamvr": {"enableHomeApp": false}})");
    EXPECT_EQ(quiet.go("--install"), 0) << quiet.err();
    EXPECT_EQ(quiet.launches(), 0u);
    EXPECT_TRUE(quiet.homeApp());
}

TEST(HomeInstall, TheKeptCopyUnderBinIsRegistered) {
    Child server(ORVEL_FAKE_VRSERVER, false);
    Install in(R"(, "settings": {"steamvr": {"enableHomeApp": false}})");
    const fs::path kept = in.run.root / "bin" / "orvel-home";
    fs::create_directories(kept.parent_path());
    writeFile(kept, "kept");
    EXPECT_EQ(in.go("--install"), 0) << in.err();
    EXPECT_EQ(readText(in.manifest()), expected(kept.string()));
    const tinyjson::Value st = in.stateJson();
    for (const tinyjson::Value& a : st["applications"].arrayValue) {
        if (a["key"].strValue == "openvr.tool.steamvr_environments") {
            EXPECT_EQ(a["binaryPath"].strValue, kept.string());
        }
    }
}

TEST(HomeInstall, FailuresGiveOne) {
    Child server(ORVEL_FAKE_VRSERVER, false);
    const struct {
        const char* script;
        const char* mode;
        const char* lastLines;
    } cases[] = {
        {R"(, "errors": {"refuseSettings": ["steamvr/enableHomeApp"]})", "--install",
         "[orvel-home] settings error 1\n[orvel-home] failed\n"},
        {R"(, "errors": {"refuseSettings": ["steamvr/enableHomeApp"]})", "--uninstall",
         "[orvel-home] settings error 1\n[orvel-home] failed\n"},
        {R"(, "errors": {"addManifest": 5})", "--install", "[orvel-home] failed\n"},
    };
    for (const auto& c : cases) {
        Install in(c.script);
        EXPECT_EQ(in.go(c.mode), 1) << c.mode << c.script;
        const std::string err = in.err();
        const std::string last = c.lastLines;
        ASSERT_GE(err.size(), last.size()) << err;
        EXPECT_EQ(err.substr(err.size() - last.size()), last) << c.mode << c.script;
    }
}

TEST(HomeInstall, UninstallSwitchesOffWithOrWithoutAManifest) {
    Child server(ORVEL_FAKE_VRSERVER, false);
    Install in;
    // No manifest: still switched off and copies stopped.
    {
        Child copy(selfExe().c_str(), true);
        EXPECT_EQ(in.go("--uninstall"), 0) << in.err();
        EXPECT_EQ(in.err(), "[orvel-home] SteamVR's environment restored\n");
        EXPECT_FALSE(in.homeApp());
        EXPECT_TRUE(copy.ended());
    }
    ASSERT_EQ(in.go("--install"), 0) << in.err();
    ASSERT_TRUE(in.homeApp());
    EXPECT_EQ(in.go("--uninstall"), 0) << in.err();
    EXPECT_EQ(in.err(),
              "[orvel-home] RemoveApplicationManifest: None\n"
              "[orvel-home] SteamVR's environment restored\n");
    EXPECT_FALSE(fs::exists(in.manifest()));
    EXPECT_FALSE(in.homeApp());
    const tinyjson::Value st = in.stateJson();
    for (const tinyjson::Value& a : st["applications"].arrayValue) {
        EXPECT_NE(a["key"].strValue, "openvr.tool.steamvr_environments");
    }
}

TEST(HomeInstall, InitFailureGivesThree) {
    Child server(ORVEL_FAKE_VRSERVER, false);
    Install in(R"(, "init": {"error": 7, "text": "no headset"})");
    for (const char* mode : {"--install", "--uninstall"}) {
        EXPECT_EQ(in.go(mode), 3) << mode;
        EXPECT_EQ(in.err(), "[orvel-home] VR_Init: no headset (SteamVR not running)\n") << mode;
    }
}

}  // namespace
