// The simulated SteamVR's application registry from manifests, and the fake SteamVR server
// process that makes SteamVR look running.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/homeos.h"
#include "core/tinyjson.h"
#include "platform/vr.h"
#include "platform/vr_sim.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readText;
using testing_support::TempDir;
using testing_support::writeFile;

struct SimApps : ::testing::Test {
    void SetUp() override {
        unsetenv("ORVEL_VR_SIM");
        vr::sim::reset();
    }
    void TearDown() override { vr::sim::reset(); }
};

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
    int n = 0;
    for (const Row& r : rows) {
        const fs::path p = dir / ("m" + std::to_string(n++) + ".vrmanifest");
        if (r.text) {
            ASSERT_TRUE(writeFile(p, testing_support::text(r.text)));
        }
        EXPECT_EQ(apps->addManifest(p.c_str(), false), r.want) << r.what;
    }
    EXPECT_TRUE(apps->isInstalled("orvelhome.environment"));
    EXPECT_EQ(vr::queryString([&](char* b, uint32_t s) {
                  return apps->propertyString("orvelhome.environment",
                                              vr::AppProperty::BinaryPath, b, s, nullptr);
              }),
              "/opt/x/orvel-home");
    tinyjson::Value state;
    ASSERT_TRUE(tinyjson::tryParse(readText(dir / "state.json"), state));
    const auto& list = state["applications"].arrayValue;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["key"].strValue, "orvelhome.switcher");
    EXPECT_TRUE(list[0]["is_dashboard_overlay"].boolValue);
    EXPECT_FALSE(list[0]["is_hidden"].boolValue);
    EXPECT_EQ(list[1]["arguments"].strValue, "--system");
    EXPECT_TRUE(list[1]["is_hidden"].boolValue);
}

TEST(FakeVrServer, LooksLikeSteamVrUntilTerminated) {
    const pid_t pid = fork();
    if (pid == 0) {
        execl(ORVEL_FAKE_VRSERVER, ORVEL_FAKE_VRSERVER, static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    const fs::path comm = "/proc/" + std::to_string(pid) + "/comm";
    bool named = false;
    for (int i = 0; i < 200 && !named; ++i) {
        named = readText(comm) == "vrserver\n";
        if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(named);
    EXPECT_TRUE(homeos::steamVrRunning());
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

}  // namespace
