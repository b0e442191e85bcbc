// The governors in whole runs against the simulated SteamVR on lavapipe: a home too heavy for
// a 30 Hz display loses eye resolution check by check while stats.json is written every 2 s,
// and in system mode a fixed resolution written to settings.json remakes the compositor's
// frame images (a hello of a new generation).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/tinyjson.h"
#include "runtime/tests/grid_home.h"
#include "runtime/tests/home_run.h"
#include "runtime/tests/peer_process.h"

namespace {

using namespace homerun;
using Clock = std::chrono::steady_clock;

constexpr double kWaitSeconds = 120;
constexpr int kHeavyObjects = 207;  // 207 x 968: about 200 k triangles

// The percentages of the "auto resolution ... a% -> b%" lines, in order.
std::vector<std::pair<int, int>> scaleSteps(const std::string& log) {
    std::vector<std::pair<int, int>> steps;
    const std::string tag = "[orvel-home] auto resolution: ";
    // The search resumes one character past the last match, so each tagged line is visited once. A
    // last line without a newline still works, since substr cuts an oversized length at the end of
    // the log.
    for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) {
        const size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end - at);
        const size_t arrow = line.find("% -> ");
        if (arrow == std::string::npos) continue;
        // The number before the arrow starts after the nearest space. For "100% -> 90%", the text
        // between that space and the arrow is "100"; arrow + 5 skips "% -> ", and stoi stops at
        // the closing percent sign, giving 90.
        const size_t from = line.rfind(' ', arrow);
        steps.emplace_back(std::stoi(line.substr(from + 1, arrow - from - 1)),
                           std::stoi(line.substr(arrow + 5)));
    }
    return steps;
}

TEST(VrGovernor, SlowSceneHomeLosesResolutionCheckByCheck) {
    HomeRun r;
    // The quit event at 600 s is only a backstop: the test stops the child itself once it has seen
    // the floor.
    writeFile(r.script, R"({"out": ")" + r.out.string() +
                            R"(", "display": {"recommended": [256, 256], "hz": 30},
              "pacing": {"paced": true, "frameClock": false},
              "events": [{"t": 600, "type": 700}]})");
    writeFile(r.root / "settings.json", R"({"msaa":1})");
    r.env["XDG_CACHE_HOME"] = (r.dir / "cache").string();
    std::string error;
    ASSERT_TRUE(gridhome::writeGridPackage(r.envs / "heavy.oenv", kHeavyObjects, error)) << error;
    Child child{r.start()};
    ASSERT_TRUE(waitUntil(
        child.pid, [&] { return has(r.logText(), "[orvel-home] showing "); }, kWaitSeconds))
        << r.logText();
    // stats.json comes every 2 s and parses.
    const fs::path stats = r.root / "stats.json";
    ASSERT_TRUE(waitUntil(
        child.pid, [&] { return fs::exists(stats); }, kWaitSeconds))
        << r.logText();
    tinyjson::Value first;
    // Parsed once with no retry, so the file has to be complete as soon as it exists.
    ASSERT_TRUE(tinyjson::tryParse(readText(stats), first)) << readText(stats);
    // One frame at 30 Hz is 1000 / 30 = 33.33 ms.
    EXPECT_NEAR(first["budgetMs"].asNumber(), 33.33, 0.01);
    const auto firstWrite = fs::last_write_time(stats);
    ASSERT_TRUE(waitUntil(
        child.pid, [&] { return fs::last_write_time(stats) != firstWrite; }, kWaitSeconds));

    ASSERT_TRUE(waitUntil(
        child.pid, [&] { return has(r.logText(), "% -> 70%\n"); }, kWaitSeconds))
        << r.logText();
    tinyjson::Value last;
    // The stats can lag behind the log line by a write interval, so they get their own wait. The
    // poll that succeeds leaves its values in `last` for the checks below; 0.71 leaves room for
    // rounding around 0.7.
    ASSERT_TRUE(waitUntil(
        child.pid,
        [&] {
            return tinyjson::tryParse(readText(stats), last) && last["scale"].asNumber() < 0.71;
        },
        kWaitSeconds))
        << readText(stats);
    EXPECT_GT(last["gpuMs"].asNumber(), 0) << readText(stats);
    EXPECT_EQ(last["home"].strValue, "heavy.oenv");
    // Stopped before the log is read, so the list of steps is final.
    child.stop();
    HomeRun::expectNoValidation();
    const std::string log = r.logText();
    // Down from 100 % without a step up, each step at most a fifth, ending at the floor.
    const std::vector<std::pair<int, int>> steps = scaleSteps(log);
    ASSERT_GE(steps.size(), 2u) << log;
    EXPECT_EQ(steps.front().first, 100) << log;
    for (size_t k = 0; k < steps.size(); ++k) {
        EXPECT_LT(steps[k].second, steps[k].first) << log;
        // This is b >= 0.8a - 1, where the one point allows for rounding to whole percentages:
        // from 100 the lowest accepted value is 79 (395 >= 395).
        EXPECT_GE(steps[k].second * 5, steps[k].first * 4 - 5) << log;
        if (k) {
            // Each step must start where the one before ended, so no change of scale goes
            // unlogged.
            EXPECT_EQ(steps[k].first, steps[k - 1].second) << log;
        }
    }
    EXPECT_EQ(steps.back().second, 70) << log;
    std::printf("scale steps:");
    for (const auto& [a, b] : steps) std::printf(" %d->%d", a, b);
    std::printf("; last stats %s", readText(stats).c_str());
}

TEST(VrGovernor, FixedResolutionRemakesTheCompositorImages) {
    HomeRun r;
    writeFile(r.script, R"({"out": ")" + r.out.string() +
                            R"(", "display": {"recommended": [256, 256], "hz": 60},
              "vulkan": {"deviceExtensions": "VK_KHR_external_memory_fd"},
              "events": [{"t": 8, "type": 700}]})");
    const fs::path runDir = r.dir / "run";
    fs::create_directories(runDir);
    // The XDG base directory rules want the runtime directory open to its owner alone, whatever
    // the umask left.
    chmod(runDir.c_str(), 0700);
    r.env["XDG_RUNTIME_DIR"] = runDir.string();
    const std::string report = (r.dir / "report.json").string();
    PeerProcess peer(
        {"--dir", runDir.string(), "--seconds", "10", "--sample-hz", "60", "--report", report});
    // No child runs yet, hence -1. The socket must exist before the runtime starts, so that it
    // finds a compositor to connect to.
    ASSERT_TRUE(waitUntil(-1, [&] { return fs::exists(runDir / "orvelhome-env.sock"); }));
    Child child{r.start({"--system"})};
    ASSERT_TRUE(waitUntil(
        child.pid, [&] { return has(r.logText(), "[orvel-home] connected to the compositor"); },
        kWaitSeconds))
        << r.logText();
    // Written only after the connection, so the first hello carries the automatic size and the
    // second can only come from this change.
    writeFile(r.root / "settings.json", R"({"autoResolution":false,"resolution":1.5})");
    ASSERT_TRUE(waitUntil(
        child.pid, [&] { return has(r.logText(), "settings now: "); }, kWaitSeconds))
        << r.logText();
    EXPECT_EQ(HomeRun::waitFor(child.pid), 0);
    // Already waited for, so the number must not be used as a process again.
    child.pid = -1;
    HomeRun::expectNoValidation();
    const std::string log = r.logText();
    // Without a restart, both hellos come from the same process.
    EXPECT_FALSE(has(log, "restarting")) << log;
    EXPECT_EQ(peer.wait(), 0) << readText(report);
    const std::string text = readText(report);
    tinyjson::Value v;
    ASSERT_TRUE(tinyjson::tryParse(text, v)) << text;
    // Stops the test here if either of the two entries indexed below is absent.
    ASSERT_GE(v["hellos"].arrayValue.size(), 2u) << text << log;
    EXPECT_EQ(v["hellos"][0]["generation"].asInt(), 1) << text;
    EXPECT_EQ(v["hellos"][0]["width"].asInt(), 256) << text;
    EXPECT_EQ(v["hellos"][1]["generation"].asInt(), 2) << text;
    // 256 x 1.5 = 384.
    EXPECT_EQ(v["hellos"][1]["width"].asInt(), 384) << text;
}

}  // namespace
