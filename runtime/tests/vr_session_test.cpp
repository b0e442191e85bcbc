// The VR scene session of orvel-home, run as a child process against the simulated SteamVR on
// lavapipe: the log file, eye sizes, display rate, settings and debug files, the failure rows
// injected through the simulator's configuration, the quit event and the device-loss restart.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/perf_settings.h"
#include "core/tinyjson.h"
#include "runtime/tests/home_run.h"
#include "runtime/tests/peer_process.h"
#include "testing/test_files.h"

namespace {

using namespace homerun;

constexpr double kDeviceLossDelaySeconds = 2.0;

TEST(VrSession, SceneRunSubmitsFramesAndQuits) {
    HomeRun r;
    r.simulate();
    ASSERT_EQ(r.run(), 0) << r.logText();
    HomeRun::expectNoValidation();
    const std::string log = r.logText();
    EXPECT_TRUE(readText(r.dir / "stderr.txt").empty());
    EXPECT_TRUE(has(log,
                    "[orvel-home] settings: resolution auto (256x256 per eye), 4x MSAA, 8x "
                    "filtering, foveation "))
        << log;
    EXPECT_TRUE(has(log, ", 90 Hz display\n")) << log;
    EXPECT_TRUE(has(log, "[orvel-home] no home to show yet: put one in " + r.envs.string()));
    // A missing settings.json is written with the defaults.
    EXPECT_EQ(readText(r.root / "settings.json"), PerfSettings().toJson());
    const std::string s = r.summary();
    EXPECT_TRUE(has(s, "\"appType\":\"Scene\"")) << s;
    EXPECT_TRUE(has(s, "\"frames\":3")) << s;
    EXPECT_TRUE(has(s, "\"submits\":{\"left\":3,\"right\":3}")) << s;
    EXPECT_TRUE(has(s, "\"submitErrors\":0")) << s;
    EXPECT_TRUE(has(s, "\"quitAcknowledged\":true")) << s;
    EXPECT_TRUE(has(s, "\"trackingSpaceSet\":true")) << s;
    EXPECT_TRUE(has(s, "\"counts\":{\"compositor.setTrackingSpace\":1")) << s;
    EXPECT_TRUE(has(s, "\"shutdown\":1")) << s;
}

TEST(VrSession, EyeSizeAndDisplayRate) {
    struct Case {
        const char* recommended;
        const char* settings;  // settings.json, or null for none
        const char* hz;
        const char* want;
    };
    const Case cases[] = {
        {"[300, 260]", nullptr, "90", "resolution auto (304x264 per eye)"},
        {"[400, 420]", R"({"autoResolution":false,"resolution":0.7})", "90",
         "resolution fixed (280x296 per eye)"},
        {"[200, 100]", nullptr, "90", "(256x256 per eye)"},
        {"[256, 256]", nullptr, "29.9", ", 90 Hz display"},
        {"[256, 256]", nullptr, "0", ", 90 Hz display"},
        {"[256, 256]", nullptr, "501", ", 90 Hz display"},
        {"[256, 256]", nullptr, "30", ", 30 Hz display"},
        {"[256, 256]", nullptr, "500", ", 500 Hz display"},
    };
    for (const Case& c : cases) {
        HomeRun r;
        r.simulate(std::string(R"(, "programs": {"orvel-home": {"display": {"recommended": )") +
                       c.recommended + R"(, "hz": )" + c.hz + "}}}",
                   "[512, 512]");  // the per-program keys win
        if (c.settings) writeFile(r.root / "settings.json", c.settings);
        ASSERT_EQ(r.run(), 0) << c.recommended << " " << c.hz << "\n" << r.logText();
        EXPECT_TRUE(has(r.logText(), c.want)) << c.want << "\n" << r.logText();
        if (c.settings) {
            EXPECT_EQ(readText(r.root / "settings.json"), c.settings);
        }
    }
    HomeRun::expectNoValidation();
}

TEST(VrSession, SettingsAndDebugFiles) {
    // An unparsable settings.json is reported and left as it is.
    HomeRun r;
    r.simulate();
    writeFile(r.root / "settings.json", "{not json");
    writeFile(r.root / "debug.json", R"({"view":1,"hideSky":1})");
    ASSERT_EQ(r.run(), 0) << r.logText();
    EXPECT_TRUE(has(r.logText(),
                    "[orvel-home] settings.json unreadable: defaults for now (the "
                    "file is left as it is)\n"));
    EXPECT_EQ(readText(r.root / "settings.json"), "{not json");
    // A fresh start deletes debug.json; a restarted process keeps it.
    EXPECT_FALSE(fs::exists(r.root / "debug.json"));
    writeFile(r.root / "debug.json", R"({"view":1,"hideSky":1})");
    r.env["OH_RESTARTED"] = "1";
    ASSERT_EQ(r.run(), 0);
    EXPECT_TRUE(fs::exists(r.root / "debug.json"));
    HomeRun::expectNoValidation();
}

TEST(VrSession, StartUpFailuresEndWithOne) {
    struct Case {
        const char* what;
        std::string script;
        std::string line;
        bool shutDown;  // a summary shows that OpenVR was shut down
    };
    const Case cases[] = {
        {"VR_Init", R"(, "init": {"error": 108})",
         "[orvel-home] VR_Init: simulated SteamVR refused the connection (error 108)\n", false},
        {"instance", R"(, "vulkan": {"instanceExtensions": "VK_KHR_surface VK_ORVEL_no_such"})",
         "[orvel-home] no Vulkan instance\n", true},
        {"device", R"(, "vulkan": {"deviceExtensions": "VK_ORVEL_no_such_device_extension"})",
         "[render] ", true},
    };
    for (const Case& c : cases) {
        HomeRun r;
        r.simulate(c.script);
        EXPECT_EQ(r.run(), 1) << c.what;
        EXPECT_TRUE(has(r.logText(), c.line)) << c.what << "\n" << r.logText();
        EXPECT_FALSE(has(r.logText(), "[orvel-home] settings: ")) << c.what;
        const std::string s = fs::exists(r.out) ? r.summary() : "";
        EXPECT_EQ(has(s, "\"shutdown\":1"), c.shutDown) << c.what << " " << s;
    }
    // A bad simulator file fails the connection with its path.
    HomeRun r;
    writeFile(r.script, "[]");
    EXPECT_EQ(r.run(), 1);
    EXPECT_TRUE(has(r.logText(), "[orvel-home] VR_Init: simulated SteamVR: " + r.script.string()))
        << r.logText();
}

// The simulator script of a system-mode run: 256x256 eyes at 60 Hz, a quit after `quitAt` s;
// `extra` is more members (with a leading comma).
void simulateSystem(HomeRun& r, double quitAt, const std::string& extra = "") {
    writeFile(r.script, R"({"out": ")" + r.out.string() +
                            R"(", "display": {"recommended": [256, 256], "hz": 60},
              "vulkan": {"deviceExtensions": "VK_KHR_external_memory_fd"},
              "events": [{"t": )" + std::to_string(quitAt) + R"(, "type": 700}])" + extra +
                            "}");
}


TEST(VrSession, SystemModePublishesFramesToTheCompositor) {
    // Script time stays at 0 until the runtime has drawn kFrames frames; then the quit is due.
    constexpr size_t kFrames = 60;
    constexpr double kQuitAt = 3;
    HomeRun r;
    simulateSystem(r, kQuitAt,
                   R"(, "logQueries": true, "pacing": {"clockFile": ")" + r.clock.string() + R"("})");
    r.setClock(0);
    const fs::path runDir = r.dir / "run";
    fs::create_directories(runDir);
    chmod(runDir.c_str(), 0700);
    r.env["XDG_RUNTIME_DIR"] = runDir.string();
    const std::string report = (r.dir / "report.json").string();
    // The compositor also refuses a create flag the images do not use: nothing may change.
    // It ends 5 s after the runtime closed.
    PeerProcess peer({"--dir", runDir.string(), "--seconds", "120", "--sample-hz", "60",
                      "--import", "--reject", "0x4000@1", "--report", report});
    ASSERT_TRUE(waitUntil(-1, [&] { return fs::exists(runDir / "orvelhome-env.sock"); }));
    Child child{r.start({"--system"})};
    ASSERT_TRUE(waitUntil(child.pid, [&] { return posedFrames(r) >= kFrames; }))
        << posedFrames(r) << " frames\n"
        << r.logText();
    r.setClock(kQuitAt);
    const int status = exitWithin(child.pid);
    child.pid = -1;  // ended and waited for
    ASSERT_EQ(status, 0) << r.logText();
    const std::string log = r.logText();
    EXPECT_TRUE(has(log, "[orvel-home] connected to the compositor: Orvel Home is the "
                         "environment (256x256 per eye)"))
        << log;
    EXPECT_FALSE(has(log, "restarting")) << log;
    EXPECT_TRUE(has(r.summary(), "\"appType\":\"Overlay\""));
    EXPECT_FALSE(has(r.summary(), "\"trackingSpaceSet\":true"));
    HomeRun::expectNoValidation();

    EXPECT_EQ(peer.wait(), 0) << readText(report);
    const std::string text = readText(report);
    tinyjson::Value v;
    ASSERT_TRUE(tinyjson::tryParse(text, v)) << text;
    EXPECT_EQ(v["connections"].asInt(), 1) << text;
    ASSERT_EQ(v["hellos"].arrayValue.size(), 1u) << text;
    EXPECT_EQ(v["hellos"][0]["generation"].asInt(), 1) << text;
    EXPECT_EQ(v["hellos"][0]["width"].asInt(), 256) << text;
    EXPECT_EQ(v["hellos"][0]["usage"].asInt(), 23) << text;
    // Sequences rise from 1 with every publish, none overwritten while it was read.
    EXPECT_GT(v["frames"]["count"].asInt(), 20) << text;
    // The peer samples at 60 Hz, so on a busy machine the first publish it sees may be the
    // second or third; never a later one, and never one below 1.
    EXPECT_GE(v["frames"]["first"].asInt(), 1) << text;
    EXPECT_LE(v["frames"]["first"].asInt(), 3) << text;
    EXPECT_GE(v["frames"]["last"].asInt(), v["frames"]["count"].asInt()) << text;
    EXPECT_EQ(v["frames"]["overruns"].asInt(), 0) << text;
    EXPECT_EQ(v["fade"]["last"].asInt(), 1000) << text;
    EXPECT_TRUE(v["fade"]["risingFirst300ms"].boolValue) << text;
    // The compositor imported the images in its own device and read opaque pixels.
    EXPECT_TRUE(v["imported"]["uuidMatch"].boolValue) << text;
    ASSERT_FALSE(v["imported"]["frames"].arrayValue.empty()) << text;
    for (const auto& frame : v["imported"]["frames"].arrayValue)
        for (const auto& layer : frame["layers"].arrayValue)
            EXPECT_EQ(layer["mean"][size_t(3)].asNumber(), 255) << text;
}

TEST(VrSession, SystemModeWithoutACompositorRunsUntilQuit) {
    // OH_SYSTEM selects system mode whatever the arguments; nobody listens on the socket.
    HomeRun e;
    simulateSystem(e, 2);
    const fs::path runDir = e.dir / "run";
    fs::create_directories(runDir);
    chmod(runDir.c_str(), 0700);
    e.env["XDG_RUNTIME_DIR"] = runDir.string();
    e.env["OH_SYSTEM"] = "";
    EXPECT_EQ(e.run({"home.oenv"}), 0) << e.logText();
    EXPECT_TRUE(has(e.summary(), "\"appType\":\"Overlay\""));
    EXPECT_FALSE(has(e.logText(), "connected to the compositor")) << e.logText();
    HomeRun::expectNoValidation();
}

TEST(VrSession, DeviceLossRestartsOnce) {
    HomeRun r;
    r.simulate();
    r.env["OH_TEST_DEVICE_LOSS_FRAME"] = "1";
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(exitWithin(r.start({"a.oenv", "b.oenv"})), 0) << r.logText();
    // The restart waits 2 s. The run holds that wait, so this bound from below holds however
    // busy the machine is; the run's end is waited for as an event.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(seconds, kDeviceLossDelaySeconds);
    const std::string log = r.logText();
    const size_t lost = log.find(
        "[orvel-home] the GPU was reset and this process lost its "
        "device: restarting\n");
    const size_t restart = log.find("[orvel-home] restarting with a new GPU device\n");
    ASSERT_NE(lost, std::string::npos) << log;
    ASSERT_NE(restart, std::string::npos) << log;
    EXPECT_LT(lost, restart);
    // The restarted process appended to the log and ran to the scripted quit without a loss.
    EXPECT_NE(log.find("[orvel-home] settings: ", restart), std::string::npos) << log;
    EXPECT_EQ(log.find("the GPU was reset", restart), std::string::npos);
    const std::string calls = readText(r.out / "calls.jsonl");
    size_t inits = 0;
    for (size_t at = calls.find("\"op\":\"init\""); at != std::string::npos;
         at = calls.find("\"op\":\"init\"", at + 1))
        ++inits;
    EXPECT_EQ(inits, 2u);
    EXPECT_TRUE(has(r.summary(), "\"quitAcknowledged\":true"));
    HomeRun::expectNoValidation();
}

TEST(VrSession, TerminalKeepsStandardError) {
    HomeRun r;
    r.simulate();
    std::string terminal;
    EXPECT_EQ(r.runOnTerminal(terminal), 0) << terminal;
    EXPECT_TRUE(has(terminal, "[orvel-home] settings: resolution auto")) << terminal;
    EXPECT_FALSE(fs::exists(r.log()));
    HomeRun::expectNoValidation();
}

}  // namespace
