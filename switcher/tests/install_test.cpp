// orvel-switcher --install and --uninstall against the simulated SteamVR (its state file
// shared between processes) with a fake SteamVR server process running, or none.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/homeos.h"
#include "core/tinyjson.h"
#include "switcher/switcher_main.h"
#include "switcher/tests/run_program.h"
#include "switcher/tests/switcher_fixture.h"
#include "testing/process_root.h"

namespace {

using namespace switcher_test;

// A started program shows its name within 30 s (polled every 10 ms), however busy the machine.
constexpr int kNamedPolls = 3000;

// A running "vrserver" for as long as this lives.
struct FakeVrServer {
    // -1 while no child exists. The destructor must not signal then, because kill with -1 reaches
    // every process the user may signal.
    pid_t pid = -1;
    FakeVrServer() {
        pid = fork();
        if (pid == 0) {
            execl(ORVEL_FAKE_VRSERVER, ORVEL_FAKE_VRSERVER, static_cast<char*>(nullptr));
            // _exit ends the failed child at once, without running the exit handlers copied from
            // the test process.
            _exit(127);
        }
        // Only the processes this test starts are searched for (and signalled).
        if (pid > 0) testing_support::ownProcesses().add(pid);
        const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
        // The child carries another name until it has started and renamed itself; --install run
        // before that might find no vrserver. The kernel ends comm with a newline, hence the one
        // in the comparison.
        for (int i = 0; i < kNamedPolls && testing_support::readText(comm) != "vrserver\n"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~FakeVrServer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            // Reaps the child, so no zombie named vrserver is left in /proc for the next test.
            waitpid(pid, nullptr, 0);
        }
    }
};

// A data root whose path holds a backslash and a quote, with the switcher "installed" in its
// bin folder, and a simulator configuration keeping its state and call log beside it.
struct Installed {
    testing_support::TempDir dir{"switcher-install"};
    fs::path home, root, program, config, state, out;
    std::map<std::string, std::optional<std::string>> env;
    explicit Installed(const std::string& errors = "{}") {
        // The odd characters are in this folder's name alone; state, out and config lie beside it,
        // so their paths go into the simulator's JSON without escaping.
        home = dir / "h\\o \"me\"";
        root = home / "orvel-home";
        program = root / "bin" / "orvel-switcher";
        fs::create_directories(program.parent_path());
        // run() starts the build's own binary, not this copy. The manifest has to name the copy
        // under the root's bin folder, which shows that the path comes from the data root and not
        // from the running program.
        fs::copy_file(ORVEL_SWITCHER_BIN, program);
        fs::permissions(program, fs::perms::owner_all, fs::perm_options::add);
        state = dir / "state.json";
        out = dir / "out";
        config = dir / "sim.json";
        testing_support::writeFile(config, "{\"out\": \"" + out.string() + "\", \"state\": \"" +
                                               state.string() + "\", \"errors\": " + errors + "}");
        env = {{"HOME", home.string()},
               {"ORVEL_HOME_ROOT", std::nullopt},
               {"ORVEL_VR_SIM", config.string()}};
    }
    Ran run(const char* cmd) const { return runProgram(ORVEL_SWITCHER_BIN, {cmd}, env); }
    fs::path manifest() const { return root / "orvel-switcher.vrmanifest"; }
    tinyjson::Value stateJson() const {
        tinyjson::Value v;
        tinyjson::tryParse(testing_support::readText(state), v);
        return v;
    }
    // The result points into st, so a caller that reads the entry has to keep st alive; a mere
    // check for nullptr may pass a temporary.
    const tinyjson::Value* app(const tinyjson::Value& st, const std::string& key) const {
        for (const tinyjson::Value& a : st["applications"].arrayValue)
            if (a["key"].strValue == key) return &a;
        return nullptr;
    }
};

// @ marks where the escaped path goes, the same path for all three platform keys. The 14 entries
// are 14 lines, the number the manifest test counts.
const char* const kManifestLines[] = {
    "{\n",
    "  \"source\": \"builtin\",\n",
    "  \"applications\": [ {\n",
    "    \"app_key\": \"orvelhome.switcher\",\n",
    "    \"launch_type\": \"binary\",\n",
    "    \"binary_path_linux\": \"@\",\n",
    "    \"binary_path_windows\": \"@\",\n",
    "    \"binary_path_linux_arm\": \"@\",\n",
    "    \"arguments\": \"\",\n",
    "    \"is_dashboard_overlay\": true,\n",
    "    \"strings\": { \"en_us\": { \"name\": \"Environments\",\n",
    "      \"description\": \"Switch SteamVR's environment (Orvel Home)\" } }\n",
    "  } ]\n",
    "}\n",
};

std::string expectedManifest(const std::string& escapedPath) {
    std::string m;
    for (std::string line : kManifestLines) {
        const size_t at = line.find('@');
        if (at != std::string::npos) line.replace(at, 1, escapedPath);
        m += line;
    }
    return m;
}

// A path with its backslashes and quotes escaped (the paths here hold no control bytes).
std::string escaped(const fs::path& p) {
    std::string e;
    for (char ch : p.string()) {
        if (ch == '\\' || ch == '"') e += '\\';
        e += ch;
    }
    return e;
}

TEST(SwitcherInstall, ManifestTextEscapesThePath) {
    const struct {
        const char* path;
        const char* escaped;
    } cases[] = {
        {"/usr/bin/orvel-switcher", "/usr/bin/orvel-switcher"},
        {"/opt/a\\b/orvel-switcher", "/opt/a\\\\b/orvel-switcher"},
        {"/opt/say \"hi\"/sw", "/opt/say \\\"hi\\\"/sw"},
        {"/opt/t\ta\x01/sw", "/opt/t\\u0009a\\u0001/sw"},
        {"/opt/caf\xc3\xa9/sw", "/opt/caf\xc3\xa9/sw"},
    };
    for (const auto& c : cases) {
        const std::string m = switcherManifest(c.path);
        EXPECT_EQ(m, expectedManifest(c.escaped)) << c.path;
        EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), 14);
        tinyjson::Value v;
        ASSERT_TRUE(tinyjson::tryParse(m, v)) << m;
        // The project's JSON reader keeps \u escapes as written: compare paths without them.
        if (std::string(c.escaped).find("\\u") != std::string::npos) continue;
        EXPECT_EQ(v["applications"][0]["binary_path_linux"].strValue, c.path);
        EXPECT_EQ(v["applications"][0]["binary_path_linux_arm"].strValue, c.path);
    }
}

TEST(SwitcherInstall, WithoutSteamVrTheManifestIsStillWritten) {
    // Status 3 depends on no vrserver being found, so a real SteamVR on the machine would change
    // the outcome.
    if (homeos::steamVrRunning()) GTEST_SKIP() << "a vrserver process runs on this machine";
    Installed in;
    const Ran r = in.run("--install");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err,
              "[orvel-switcher] SteamVR isn't running: the installer registers the panel "
              "in its config files\n");
    // Status 3 still leaves a complete manifest for the installer to register, with no .part file
    // beside it.
    EXPECT_EQ(testing_support::readText(in.manifest()), expectedManifest(escaped(in.program)));
    EXPECT_FALSE(fs::exists(in.manifest().string() + ".part"));
    const Ran u = in.run("--uninstall");
    EXPECT_EQ(u.status, 3);
    EXPECT_EQ(u.err, "");
    // With SteamVR away, --uninstall prints nothing, gives 3 and keeps the manifest; the next test
    // shows it deleted once SteamVR is reached.
    EXPECT_TRUE(fs::exists(in.manifest()));
}

TEST(SwitcherInstall, RegistersAutoLaunchesAndStarts) {
    // Has to be up before run(), or --install would stop at status 3 as in the test above.
    FakeVrServer server;
    Installed in;
    const Ran r = in.run("--install");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testing_support::readText(in.manifest()), expectedManifest(escaped(in.program)));
    EXPECT_EQ(r.err,
              "[orvel-switcher] AddApplicationManifest: None\n"
              "[orvel-switcher] auto-launch with SteamVR: None\n"
              "[orvel-switcher] start: None\n");
    // The simulator ran inside the program's process; the state file is the way to see the outcome
    // here, and the way --uninstall later finds the registration.
    const tinyjson::Value st = in.stateJson();
    const tinyjson::Value* app = in.app(st, "orvelhome.switcher");
    ASSERT_NE(app, nullptr) << testing_support::readText(in.state);
    EXPECT_EQ((*app)["binaryPath"].strValue, in.program.string());
    EXPECT_EQ((*app)["manifest"].strValue, in.manifest().string());
    EXPECT_TRUE((*app)["autoLaunch"].boolValue);
    const std::string calls = testing_support::readText(in.out / "calls.jsonl");
    EXPECT_NE(calls.find("\"op\":\"applications.launch\""), std::string::npos) << calls;
    EXPECT_NE(calls.find("\"key\":\"orvelhome.switcher\""), std::string::npos) << calls;

    const Ran u = in.run("--uninstall");
    EXPECT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(u.err, "[orvel-switcher] the Environments panel is off SteamVR\n");
    EXPECT_FALSE(fs::exists(in.manifest()));
    EXPECT_EQ(in.app(in.stateJson(), "orvelhome.switcher"), nullptr);
}

TEST(SwitcherInstall, RefusedRegistrationGivesOne) {
    FakeVrServer server;
    Installed in("{\"addManifest\": 5}");
    const Ran r = in.run("--install");
    EXPECT_EQ(r.status, 1);
    // rfind from position 0 tests for a prefix, so lines that may follow from later steps are not
    // checked.
    EXPECT_EQ(r.err.rfind("[orvel-switcher] AddApplicationManifest: Refused\n", 0), 0u) << r.err;
    // A refusal leaves the manifest on disk, and status 1 sets it apart from the 3 of a SteamVR
    // that can't be reached.
    EXPECT_TRUE(fs::exists(in.manifest()));
}

TEST(SwitcherInstall, InitFailureGivesThree) {
    FakeVrServer server;
    Installed in;
    // Replaces the whole configuration, so state and out are gone too; the server process is there
    // but the connection fails.
    testing_support::writeFile(in.config, "{\"init\": {\"error\": 7, \"text\": \"no headset\"}}");
    for (const char* cmd : {"--install", "--uninstall"}) {
        const Ran r = in.run(cmd);
        EXPECT_EQ(r.status, 3) << cmd;
        // Compares from the VR_Init line to the end and ignores anything before it. If the line is
        // missing, find gives npos and substr throws, which also fails the test.
        EXPECT_EQ(r.err.substr(r.err.find("[orvel-switcher] VR_Init")),
                  "[orvel-switcher] VR_Init: no headset (SteamVR not running)\n")
            << cmd;
    }
}

}  // namespace
