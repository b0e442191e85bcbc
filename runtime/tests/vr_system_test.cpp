// System mode's failure paths, each a whole orvel-home process against the test compositor on
// lavapipe: a compositor that takes the connection and never answers, the dashboard's half
// rate, a compositor that quits and comes back, the refused create flags ending in the plain
// restart, and the dynamic widening of a head turn.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/tinyjson.h"
#include "runtime/tests/home_run.h"
#include "runtime/tests/peer_process.h"
#include "testing/test_files.h"

namespace {

using namespace homerun;

constexpr const char* kConnected =
    "[orvel-home] connected to the compositor: Orvel Home is the environment (256x256 per eye)";
constexpr const char* kWentAway = "[orvel-home] the compositor went away: reconnecting";

// A system-mode run: 256x256 eyes at 60 Hz, a quit after `quitAt` s, `extra` more members of
// the simulator script (with a leading comma), and a private socket folder. `testClock`: script
// time stays at 0 until the test moves it (HomeRun::setClock), and the frames are logged.
struct SystemRun {
    HomeRun r;
    fs::path runDir = r.dir / "run";
    fs::path socket = runDir / "orvelhome-env.sock";
    std::string report = (r.dir / "report.json").string();

    explicit SystemRun(double quitAt, const std::string& extra = "", bool testClock = false) {
        const std::string clock =
            testClock ? R"(, "logQueries": true, "pacing": {"clockFile": ")" + r.clock.string() +
                            R"("})"
                      : "";
        if (testClock) r.setClock(0);
        writeFile(r.script, R"({"out": ")" + r.out.string() +
                                R"(", "display": {"recommended": [256, 256], "hz": 60},
              "vulkan": {"deviceExtensions": "VK_KHR_external_memory_fd"},
              "events": [{"t": )" + std::to_string(quitAt) +
                                R"(, "type": 700}])" + extra + clock + "}");
        fs::create_directories(runDir);
        chmod(runDir.c_str(), 0700);
        r.env["XDG_RUNTIME_DIR"] = runDir.string();
    }
    std::vector<std::string> peerArgs(std::vector<std::string> more) const {
        std::vector<std::string> a{"--dir", runDir.string(), "--report", report};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    // Waits until the peer listens (it makes the socket before it accepts).
    bool listening() const {
        return waitUntil(-1, [&] { return fs::exists(socket); });
    }
    tinyjson::Value peerReport() const {
        tinyjson::Value v;
        EXPECT_TRUE(tinyjson::tryParse(readText(report), v)) << readText(report);
        return v;
    }
    // How often the simulator saw `op` in the runtime's last process.
    int64_t calls(const std::string& op) const {
        tinyjson::Value v;
        if (!tinyjson::tryParse(r.summary(), v)) return -1;
        return v["counts"][op].asInt();
    }
};

TEST(SystemMode, CompositorThatNeverAnswersKeepsOneConnectionAndQuits) {
    // The compositor takes the connection and then neither reads nor samples: every frame is
    // stale, so the runtime waits up to a second for a sample before each one, stays on the
    // one connection and still ends at the quit.
    constexpr double kQuitAt = 4;
    SystemRun s(kQuitAt);
    PeerProcess peer(s.peerArgs({"--seconds", "7", "--no-answer"}));
    ASSERT_TRUE(s.listening());
    ASSERT_EQ(s.r.run({"--system"}), 0) << s.r.logText();
    const std::string log = s.r.logText();
    EXPECT_EQ(countOf(log, kConnected), 1u) << log;
    EXPECT_FALSE(has(log, kWentAway)) << log;
    // About one frame a second while stale (a sampled compositor gets dozens in this time).
    const int64_t frames = s.calls("system.deviceToAbsoluteTrackingPose");
    EXPECT_GE(frames, 1) << s.r.summary();
    EXPECT_LE(frames, int64_t(kQuitAt) + 3) << s.r.summary();
    HomeRun::expectNoValidation();
    EXPECT_EQ(peer.wait(), 0) << readText(s.report);
    EXPECT_EQ(s.peerReport()["connections"].asInt(), 1);
}

TEST(SystemMode, DashboardRunsAtHalfRate) {
    // With the dashboard shown and menuRate 0, every other pass sleeps a period and draws
    // nothing: about two event polls per drawn frame, against one without the dashboard.
    struct Case {
        const char* dashboard;
        double lowest, highest;  // polls per drawn frame
    };
    const Case cases[] = {
        {R"(, "dashboard": [{"from": 0, "to": 100}])", 1.8, 2.3},
        {"", 0.9, 1.2},
    };
    // The quit comes once kFrames frames were drawn, however long they took.
    constexpr size_t kFrames = 40;
    constexpr double kQuitAt = 3;
    for (const Case& c : cases) {
        SystemRun s(kQuitAt, c.dashboard, true);
        writeFile(s.r.root / "settings.json", R"({"menuRate":0})");
        PeerProcess peer(s.peerArgs({"--seconds", "120", "--sample-hz", "60"}));
        ASSERT_TRUE(s.listening());
        Child child{s.r.start({"--system"})};
        ASSERT_TRUE(waitUntil(child.pid, [&] { return posedFrames(s.r) >= kFrames; }))
            << posedFrames(s.r) << " frames\n"
            << s.r.logText();
        s.r.setClock(kQuitAt);
        const int status = exitWithin(child.pid);
        child.pid = -1;  // ended and waited for
        ASSERT_EQ(status, 0) << s.r.logText();
        EXPECT_EQ(peer.wait(), 0) << readText(s.report);
        const double passes = double(s.calls("system.pollNextEvent"));
        const double frames = double(s.calls("system.deviceToAbsoluteTrackingPose"));
        ASSERT_GT(frames, 10) << s.r.summary();
        EXPECT_GE(passes / frames, c.lowest) << c.dashboard << "\n" << s.r.summary();
        EXPECT_LE(passes / frames, c.highest) << c.dashboard << "\n" << s.r.summary();
    }
    HomeRun::expectNoValidation();
}

TEST(SystemMode, CompositorThatQuitsIsFoundAgainWithTheSameImages) {
    // The first compositor ends after 2 s; the runtime logs it, keeps drawing, and connects
    // to the next one with the same image generation.
    constexpr double kQuitAt = 7;  // moved to once the second compositor is connected
    SystemRun s(kQuitAt, "", true);
    PeerProcess first(s.peerArgs({"--seconds", "2", "--sample-hz", "60"}));
    ASSERT_TRUE(s.listening());
    Child child{s.r.start({"--system"})};
    const pid_t home = child.pid;
    ASSERT_TRUE(waitForLog(s.r, home, kConnected)) << s.r.logText();
    EXPECT_EQ(first.wait(), 0) << readText(s.report);
    ASSERT_TRUE(waitForLog(s.r, home, kWentAway)) << s.r.logText();
    const std::string secondReport = (s.r.dir / "second.json").string();
    PeerProcess second({"--dir", s.runDir.string(), "--seconds", "30", "--sample-hz", "60",
                        "--report", secondReport});
    ASSERT_TRUE(waitForLog(s.r, home, kConnected, 2)) << s.r.logText();
    s.r.setClock(kQuitAt);
    const int status = exitWithin(home);
    child.pid = -1;  // ended and waited for
    EXPECT_EQ(status, 0) << s.r.logText();
    // The second compositor saw the runtime close at its quit, and ends on its own.
    EXPECT_EQ(second.wait(), 0) << readText(secondReport);
    tinyjson::Value v;
    ASSERT_TRUE(tinyjson::tryParse(readText(secondReport), v)) << readText(secondReport);
    EXPECT_EQ(v["connections"].asInt(), 1);
    ASSERT_EQ(v["hellos"].arrayValue.size(), 1u);
    EXPECT_EQ(v["hellos"][0]["generation"].asInt(), 1);
    EXPECT_GT(v["frames"]["count"].asInt(), 0);
    HomeRun::expectNoValidation();
}

TEST(SystemMode, RefusedCreateFlagsRestartWithPlainImages) {
    // The images claim the subsampled flag (a seam: the software driver has none); the
    // compositor refuses it, so the runtime restarts itself with plain images and connects
    // again with generation 1 and no create flags.
    SystemRun s(3);
    s.r.env["OH_TEST_EXPORT_FLAGS"] = "0x4000";
    PeerProcess peer(s.peerArgs({"--seconds", "40", "--sample-hz", "60", "--reject", "0x4000@1"}));
    ASSERT_TRUE(s.listening());
    ASSERT_EQ(s.r.run({"--system"}), 0) << s.r.logText();
    const std::string log = s.r.logText();
    const size_t refused = log.find(
        "[orvel-home] the compositor can't read the frames with flags 0x4000: restarting with "
        "plain ones");
    ASSERT_NE(refused, std::string::npos) << log;
    EXPECT_EQ(countOf(log, kConnected), 2u) << log;
    EXPECT_NE(log.find(kConnected, refused), std::string::npos) << log;
    EXPECT_EQ(peer.wait(), 0) << readText(s.report);
    const tinyjson::Value v = s.peerReport();
    EXPECT_EQ(v["connections"].asInt(), 2);
    ASSERT_EQ(v["hellos"].arrayValue.size(), 2u);
    EXPECT_EQ(v["hellos"][0]["createFlags"].asInt(), 0x4000);
    EXPECT_EQ(v["hellos"][1]["createFlags"].asInt(), 0);
    EXPECT_EQ(v["hellos"][1]["generation"].asInt(), 1);
    EXPECT_GT(v["frames"]["count"].asInt(), 0);
    HomeRun::expectNoValidation();
}

TEST(SystemMode, HeadTurnWidensTheViewAndItNarrowsAgain) {
    // A half turn in one second from 1.5 s on: the projection widens to its limit while the
    // head turns and narrows back to the resting widening after it.
    constexpr double kResting = 1.03, kMost = 1.18, kSlack = 0.005;
    SystemRun s(5, R"(, "head": {"keys": [{"t": 0, "pos": [0, 1.6, 0], "ypr": [0, 0, 0]},
                                          {"t": 1.5, "pos": [0, 1.6, 0], "ypr": [0, 0, 0]},
                                          {"t": 2.5, "pos": [0, 1.6, 0], "ypr": [180, 0, 0]}]})");
    PeerProcess peer(s.peerArgs({"--seconds", "30", "--sample-hz", "60"}));
    ASSERT_TRUE(s.listening());
    ASSERT_EQ(s.r.run({"--system"}), 0) << s.r.logText();
    EXPECT_EQ(peer.wait(), 0) << readText(s.report);
    const tinyjson::Value v = s.peerReport();
    const tinyjson::Value& w = v["widen"];
    EXPECT_NEAR(w["min"].asNumber(), kResting, kSlack) << readText(s.report);
    EXPECT_NEAR(w["last"].asNumber(), kResting, kSlack) << readText(s.report);
    EXPECT_NEAR(w["max"].asNumber(), kMost, kSlack) << readText(s.report);
    HomeRun::expectNoValidation();
}

}  // namespace
