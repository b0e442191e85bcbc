// The simulated SteamVR's application registry from manifests, and the fake SteamVR server
// process that makes SteamVR look running.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "core/homeos.h"
#include "core/tinyjson.h"
#include "platform/vr.h"
#include "platform/vr_sim.h"
#include "testing/process_root.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readText;
using testing_support::TempDir;
using testing_support::writeFile;

// The simulator is reached through free functions and keeps its state for the whole process. It is
// reset on both sides of a test so that neither an earlier test nor the environment variable can
// influence the next one.
struct SimApps : ::testing::Test {
    void SetUp() override {
        unsetenv("ORVEL_VR_SIM");
        vr::sim::reset();
    }
    void TearDown() override { vr::sim::reset(); }
};

// Feeds manifests through addManifest, four bad and one good, then checks the entries through the
// API and through the state file in the output directory.
TEST_F(SimApps, ManifestsRegisterTheirEntries) {
    TempDir dir("sim-apps");
    ASSERT_TRUE(vr::sim::configure(R"({"out": ")" + dir.path.string() + R"("})"));
    vr::InitError err = 0;
    ASSERT_TRUE(vr::init(vr::AppType::Utility, &err));
    const vr::Applications* apps = vr::applications();
    struct Row {
        const char* what;
        const char* text;  // null: no file
        vr::AppError want;
    };
    // The first four rows leave the registry empty. The last is the only one that registers
    // something, so the count of two checked below also shows that the refused manifests left no
    // entries behind.
    const Row rows[] = {
        {"missing", nullptr, vr::ManifestNotFound},
        {"not JSON", "[[[", vr::AppManifestInvalid},
        {"no applications", R"({"applications": []})", vr::AppManifestInvalid},
        {"applications not a list", R"({"applications": {}})", vr::AppManifestInvalid},
        {"two entries", R"({"source": "builtin", "applications": [
            {"app_key": "orvelhome.switcher", "binary_path_linux": "/opt/x/orvel-switcher",
             "is_dashboard_overlay": true},
            {"app_key": "orvelhome.environment", "binary_path_linux": "/opt/x/orvel-home",
             "arguments": "--system", "is_hidden": true}]})",
         vr::AppNone},
    };
    // Each row gets its own file name, m0 to m4. The path of the "missing" row therefore cannot
    // hit a file written for another row.
    int n = 0;
    for (const Row& r : rows) {
        const fs::path p = dir / ("m" + std::to_string(n++) + ".vrmanifest");
        if (r.text) {
            ASSERT_TRUE(writeFile(p, testing_support::text(r.text)));
        }
        // The path is passed even when no file was written, which is what makes the first row a
        // test of a missing manifest.
        EXPECT_EQ(apps->addManifest(p.c_str(), false), r.want) << r.what;
    }
    EXPECT_TRUE(apps->isInstalled("orvelhome.environment"));
    EXPECT_EQ(vr::queryString([&](char* b, uint32_t s) {
                  return apps->propertyString("orvelhome.environment", vr::AppProperty::BinaryPath,
                                              b, s, nullptr);
              }),
              "/opt/x/orvel-home");
    tinyjson::Value state;
    // A fatal assertion, because the lookups below mean nothing if the file did not parse. The
    // same holds for the list size, which guards the indexing.
    ASSERT_TRUE(tinyjson::tryParse(readText(dir / "state.json"), state));
    const auto& list = state["applications"].arrayValue;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["key"].strValue, "orvelhome.switcher");
    EXPECT_TRUE(list[0]["is_dashboard_overlay"].boolValue);
    // The first manifest entry has no is_hidden member, so this checks that an absent flag is
    // written out as false.
    EXPECT_FALSE(list[0]["is_hidden"].boolValue);
    EXPECT_EQ(list[1]["arguments"].strValue, "--system");
    EXPECT_TRUE(list[1]["is_hidden"].boolValue);
}

// Each scripted error row makes its call fail with the number given, named "Error<N>" when
// the number has no name; the other calls go on working.
TEST_F(SimApps, ScriptedErrorsComeBackAsGiven) {
    TempDir dir("sim-errors");
    const fs::path manifest = dir / "a.vrmanifest";
    ASSERT_TRUE(
        writeFile(manifest, testing_support::text(R"({"applications": [{"app_key": "a.b"}]})")));
    // The calls are stored as functions and not as results because each must run after its own
    // init, once with the scripted error and once without.
    struct Row {
        const char* key;
        std::function<uint32_t()> call;
    };
    auto overlayCall = [] {
        uint64_t h = 0;
        return uint32_t(vr::overlay()->createOverlay("orvelhome.teleport", "Teleport", &h));
    };
    auto dashboardCall = [] {
        uint64_t m = 0, t = 0;
        return uint32_t(
            vr::overlay()->createDashboardOverlay("orvelhome.switcher", "Environments", &m, &t));
    };
    // The lambdas below capture this string by reference, so it is declared before the rows and
    // lives as long as they do.
    const std::string path = manifest.string();
    const Row rows[] = {
        {"createOverlay", overlayCall},
        {"createDashboardOverlay", dashboardCall},
        {"addManifest",
         [&] { return uint32_t(vr::applications()->addManifest(path.c_str(), false)); }},
        {"removeManifest",
         [&] { return uint32_t(vr::applications()->removeManifest(path.c_str())); }},
        {"launch", [] { return uint32_t(vr::applications()->launch("a.b")); }},
        {"autoLaunch", [] { return uint32_t(vr::applications()->setAutoLaunch("a.b", true)); }},
    };
    for (const Row& r : rows) {
        // Each row starts from a fresh simulator, so the error scripted for the row before cannot
        // leak into this one.
        vr::sim::reset();
        // The registry already holds the manifest's entry, so only the scripted row fails.
        ASSERT_TRUE(vr::sim::configure(R"({"applications": [{"key": "a.b", "manifest": ")" + path +
                                       R"("}], "errors": {")" + r.key + R"(": 57}})"));
        vr::InitError err = 0;
        ASSERT_TRUE(vr::init(vr::AppType::Utility, &err));
        // 57 has to come back unchanged through each call. It has no name in either error type,
        // which the two errorName checks below use to get "Error57".
        EXPECT_EQ(r.call(), 57u) << r.key;
        EXPECT_STREQ(vr::overlay()->errorName(vr::OverlayError(57)), "Error57");
        EXPECT_STREQ(vr::applications()->errorName(vr::AppError(57)), "Error57");
        // Without the row the same call succeeds.
        vr::sim::reset();
        ASSERT_TRUE(vr::sim::configure(R"({"applications": [{"key": "a.b", "manifest": ")" + path +
                                       R"("}]})"));
        ASSERT_TRUE(vr::init(vr::AppType::Utility, &err));
        // The counterpart to the scripted failure: same registry, same call, result 0. It shows
        // that the 57 came from the script and not from a bad argument. For addManifest it also
        // means that adding a manifest that is already registered succeeds.
        EXPECT_EQ(r.call(), 0u) << r.key;
    }
    // A refused setting is kept out of the store; the others are written.
    vr::sim::reset();
    ASSERT_TRUE(vr::sim::configure(R"({"errors": {"refuseSettings": ["steamvr/background"]}})"));
    vr::InitError err = 0;
    ASSERT_TRUE(vr::init(vr::AppType::Utility, &err));
    EXPECT_EQ(vr::settings()->setString("steamvr", "background", "/x.png"), vr::SettingsRefused);
    // Same section, different key. It is accepted, so the refusal applies to the full section and
    // key name and not to the whole section.
    EXPECT_EQ(vr::settings()->setFloat("steamvr", "backgroundDomeRadius", 2.5f), vr::SettingsNone);
    vr::SettingsError se = vr::SettingsNone;
    // False alone would prove little, since it could be a stored value. The error Unset is what
    // shows that the refused write left nothing in the store.
    EXPECT_FALSE(vr::settings()->getBool("steamvr", "background", &se));
    EXPECT_EQ(se, vr::Unset);
}

// Starts the fake server as a real child process, waits until the system shows it under the
// expected name, checks that the search finds it, then ends it with a signal.
TEST(FakeVrServer, LooksLikeSteamVrUntilTerminated) {
    constexpr int kNamedPolls = 3000;  // its name shows within 30 s, polled every 10 ms
    const pid_t pid = fork();
    if (pid == 0) {
        execl(ORVEL_FAKE_VRSERVER, ORVEL_FAKE_VRSERVER, static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and buffered output that the
        // child copied from the test process, and the polling below then fails because the name
        // never appears.
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    testing_support::ownProcesses().add(pid);  // the search sees this server alone
    // The kernel gives the process name here followed by a newline, hence the newline in the
    // comparison below.
    const fs::path comm = "/proc/" + std::to_string(pid) + "/comm";
    bool named = false;
    for (int i = 0; i < kNamedPolls && !named; ++i) {
        // fork returns before the child has run execl, and until then the child still carries the
        // test's own name, so a single read could come too early.
        named = readText(comm) == "vrserver\n";
        if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // This check and the next are not fatal, so a failure still reaches the kill and waitpid below
    // and leaves no server running.
    EXPECT_TRUE(named);
    EXPECT_TRUE(homeos::steamVrRunning());
    kill(pid, SIGTERM);
    int status = 0;
    // Also collects the child, which would otherwise stay as a zombie entry in /proc.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The server must die from the signal itself. A handler that caught SIGTERM and exited
    // normally would fail here, even with exit code 0.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

}  // namespace
