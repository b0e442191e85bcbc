// Locomotion in the VR scene session, run as a child process against the simulated SteamVR on
// lavapipe: SteamVR's scripted actions walk the user forward, a released teleport arc moves
// them after a fade out and back in, and a trigger pulled while pointing at a seat sits them
// down. What the user sees is read from the simulator's captures of the submitted eyes.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/world_json.h"
#include "runtime/tests/grid_home.h"
#include "runtime/tests/home_run.h"

namespace {

using namespace homerun;
using Clock = std::chrono::steady_clock;

constexpr int kHz = 30;
constexpr int kCaptureEvery = 2;
constexpr double kWaitSeconds = 90;

// A flat walkable floor 80 m across at height 0, the spawn at the origin facing -z, and
// `seats` (JSON array text).
std::string worldLayer(const std::string& seats) {
    HomeWorld w;
    const float h = 40;
    w.walkablePositions = {-h, 0, -h, h, 0, -h, h, 0, h, -h, 0, h};
    w.walkableIndices = {0, 2, 1, 0, 3, 2};
    WorldPoint spawn;
    spawn.name = "spawn";
    w.spawns.push_back(spawn);
    std::string text = worldToJson(w);
    if (!seats.empty()) {
        const size_t at = text.find("\"seats\":[]");
        if (at != std::string::npos) text.replace(at, 10, "\"seats\":" + seats);
    }
    return text;
}

// One submit of the left eye: its script time and frame.
struct Submit {
    double t = 0;
    long frame = 0;
};

double field(const std::string& line, const char* key) {
    const size_t at = line.find(key);
    return at == std::string::npos ? -1 : std::strtod(line.c_str() + at + std::strlen(key), nullptr);
}

std::vector<std::string> lines(const std::string& text, const std::string& op) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.find("\"op\":\"" + op + "\"") != std::string::npos) out.push_back(line);
        at = end + 1;
    }
    return out;
}

std::vector<Submit> leftSubmits(const HomeRun& r) {
    std::vector<Submit> out;
    for (const std::string& l : lines(readText(r.out / "calls.jsonl"), "compositor.submit"))
        if (l.find("\"eye\":0") != std::string::npos)
            out.push_back({field(l, "\"t\":"), long(field(l, "\"frame\":"))});
    return out;
}

size_t fadesWithin(const HomeRun& r, double from, double to) {
    size_t n = 0;
    for (const std::string& l : lines(readText(r.out / "calls.jsonl"), "compositor.fadeToColor")) {
        const double t = field(l, "\"t\":");
        n += t >= from && t < to;
    }
    return n;
}

fs::path captureDir(const HomeRun& r) {
    for (const auto& e : fs::directory_iterator(r.out))
        if (e.is_directory() && e.path().filename().string().rfind("orvel-home.", 0) == 0)
            return e.path();
    return {};
}

// Hashes of the left-eye captures whose submits fall within [from, to) of script time.
std::vector<size_t> capturesWithin(const HomeRun& r, double from, double to) {
    std::vector<size_t> out;
    const fs::path dir = captureDir(r);
    for (const Submit& s : leftSubmits(r)) {
        if (s.t < from || s.t >= to || s.frame % kCaptureEvery != 0) continue;
        const fs::path png = dir / ("submit-" + std::to_string(s.frame) + "-left.png");
        if (fs::exists(png)) out.push_back(std::hash<std::string>{}(readText(png)));
    }
    return out;
}

bool allEqual(const std::vector<size_t>& v) {
    for (size_t s : v)
        if (s != v.front()) return false;
    return true;
}

// Runs orvel-home on a grid home with the world layer and the simulator members `extra`
// (paced at kHz in real time, the quit event at `quitAt` seconds); false when it did not end
// in time or failed.
bool walkRun(HomeRun& r, const std::string& seats, const std::string& extra, double quitAt) {
    std::string error;
    EXPECT_TRUE(gridhome::writeGridPackage(r.envs / "grid.oenv", 40, error)) << error;
    writeFile(r.envs / "grid.oenv.world.json", worldLayer(seats));
    // A fixed resolution: the pictures compared below must not change with the governor's scale.
    writeFile(r.root / "settings.json", R"({"msaa":1,"autoResolution":false})");
    writeFile(r.script, R"({"out": ")" + r.out.string() +
                            R"(", "display": {"recommended": [256, 256], "hz": )" +
                            std::to_string(kHz) +
                            R"(}, "pacing": {"paced": true, "frameClock": false},
              "capture": {"submitEvery": )" + std::to_string(kCaptureEvery) + R"(},
              "events": [{"t": )" + std::to_string(quitAt) +
                            R"(, "type": 700}])" + extra + "}");
    r.env["XDG_CACHE_HOME"] = (r.dir / "cache").string();
    const pid_t pid = r.start();
    const auto end = Clock::now() + std::chrono::duration<double>(kWaitSeconds);
    int status = 0;
    while (Clock::now() < end) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGTERM);
    HomeRun::waitFor(pid);
    return false;
}

TEST(VrWalk, WalksAndTeleportsByScript) {
    HomeRun r;
    // The home shows within the first seconds (a loaded machine may need several); from 7 s the
    // user walks for a second, from 10 s aims a teleport arc with the hand raised 30 degrees and
    // lets go at 10.3 s.
    const std::string extra = R"(,
      "hands": {"right": {"keys": [{"t": 0, "pos": [0.2, 1.2, -0.3], "ypr": [0, 30, 0]}]}},
      "actions": [
        {"action": "/actions/main/in/left_stick", "from": 7, "to": 8, "y": 1},
        {"action": "/actions/main/in/right_stick", "from": 10, "to": 10.3, "y": 1}])";
    ASSERT_TRUE(walkRun(r, "", extra, 13)) << r.logText();
    HomeRun::expectNoValidation();
    const std::string log = r.logText();
    ASSERT_TRUE(has(log, "[orvel-home] showing ")) << log;

    const std::vector<size_t> before = capturesWithin(r, 5.5, 6.9);
    const std::vector<size_t> walked = capturesWithin(r, 9.0, 9.9);
    const std::vector<size_t> landed = capturesWithin(r, 11.5, 12.8);
    const size_t submits = leftSubmits(r).size();
    ASSERT_FALSE(before.empty()) << submits << " submits";
    ASSERT_FALSE(walked.empty()) << submits << " submits";
    ASSERT_FALSE(landed.empty()) << submits << " submits";
    // Standing still the picture holds; each move changes it, and it holds again after.
    EXPECT_TRUE(allEqual(before));
    EXPECT_TRUE(allEqual(walked));
    EXPECT_TRUE(allEqual(landed));
    EXPECT_NE(before.front(), walked.front());
    EXPECT_NE(walked.front(), landed.front());
    // The teleport fades out and back in; walking fades nothing.
    EXPECT_EQ(fadesWithin(r, 10.0, 11.5), 2u);
    EXPECT_EQ(fadesWithin(r, 5.5, 10.0), 0u);
}

TEST(VrWalk, SitsByScript) {
    HomeRun r;
    // The hand points 9 degrees down at a chair 5 m ahead; the trigger is pulled at 7 s.
    const std::string seats = R"([{"name":"reading chair","pos":[0,0.45,-5],"yaw":0}])";
    const std::string extra = R"(,
      "hands": {"right": {"keys": [{"t": 0, "pos": [0.2, 1.2, -0.3], "ypr": [0, -9, 0]}]}},
      "actions": [
        {"action": "/actions/main/in/right_trigger", "from": 7, "to": 7.2, "state": true}])";
    ASSERT_TRUE(walkRun(r, seats, extra, 9.5)) << r.logText();
    HomeRun::expectNoValidation();
    const std::string log = r.logText();
    EXPECT_TRUE(has(log, "orvel-home: sitting in reading chair")) << log;
    EXPECT_TRUE(has(log, "(1 spawns, 1 seats")) << log;
    const std::vector<size_t> standing = capturesWithin(r, 5.5, 6.9);
    const std::vector<size_t> seated = capturesWithin(r, 8.0, 9.4);
    ASSERT_FALSE(standing.empty());
    ASSERT_FALSE(seated.empty());
    EXPECT_NE(standing.front(), seated.front());
}

}  // namespace
