// Locomotion in the VR scene session, run as a child process against the simulated SteamVR on
// lavapipe: SteamVR's scripted actions walk the user forward, a released teleport arc moves
// them after a fade out and back in, and a trigger pulled while pointing at a seat sits them
// down. What the user sees is read from the simulator's captures of the submitted eyes. The
// test moves the simulator's script time itself, each step once it has seen what the step
// before it waits for, so a slow machine changes nothing but how long the run takes.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/world_json.h"
#include "runtime/tests/grid_home.h"
#include "runtime/tests/home_run.h"

namespace {

using namespace homerun;

constexpr int kHz = 30;
constexpr int kCaptureEvery = 2;
constexpr double kWaitSeconds = 90;
constexpr int kSteady = 3;           // captures in a row that show the same picture
constexpr size_t kAimingFrames = 4;  // frames the arc is held before the stick lets go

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

double field(const std::string& line, const char* key, size_t from = 0) {
    const size_t at = line.find(key, from);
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

// The left-eye submits, oldest first; the frame is the submit's own (its arguments).
std::vector<Submit> leftSubmits(const HomeRun& r) {
    std::vector<Submit> out;
    for (const std::string& l : lines(readText(r.out / "calls.jsonl"), "compositor.submit")) {
        const size_t args = l.find("\"args\":{\"eye\":0,");
        if (args != std::string::npos)
            out.push_back({field(l, "\"t\":"), long(field(l, "\"frame\":", args))});
    }
    return out;
}

size_t submitsAt(const HomeRun& r, double t) {
    size_t n = 0;
    for (const Submit& s : leftSubmits(r)) n += s.t == t;
    return n;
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
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(r.out, ec))
        if (e.is_directory() && e.path().filename().string().rfind("orvel-home.", 0) == 0)
            return e.path();
    return {};
}

// Hashes of the left-eye captures of the submits at script time `t`, oldest first. The newest
// submit is left out: its capture may still be being written.
std::vector<size_t> capturesAt(const HomeRun& r, double t) {
    std::vector<size_t> out;
    const fs::path dir = captureDir(r);
    std::vector<Submit> submits = leftSubmits(r);
    if (!submits.empty()) submits.pop_back();
    for (const Submit& s : submits) {
        if (s.t != t || s.frame % kCaptureEvery != 0) continue;
        const fs::path png = dir / ("submit-" + std::to_string(s.frame) + "-left.png");
        if (fs::exists(png)) out.push_back(std::hash<std::string>{}(readText(png)));
    }
    return out;
}

// Waits until the captures at script time `t` show one picture kSteady times in a row that
// `accept` takes; its hash, or 0 when that did not come in time.
size_t steadyAt(const HomeRun& r, pid_t pid, double t, const std::function<bool(size_t)>& accept) {
    size_t seen = 0;
    waitUntil(
        pid,
        [&] {
            const std::vector<size_t> c = capturesAt(r, t);
            int same = 0;
            for (size_t i = 1; i < c.size() && seen == 0; ++i) {
                same = c[i] == c[i - 1] ? same + 1 : 0;
                if (same + 1 >= kSteady && accept(c[i])) seen = c[i];
            }
            return seen != 0;
        },
        kWaitSeconds);
    return seen;
}

// What the captures at `t` showed, for a failure's message.
std::string describeCaptures(const HomeRun& r, double t) {
    const std::vector<size_t> c = capturesAt(r, t);
    std::string text = std::to_string(c.size()) + " captures at " + std::to_string(t) + ":";
    for (size_t h : c) text += " " + std::to_string(h % 1000);
    return text;
}

// Starts orvel-home on a grid home with the world layer and the simulator members `extra`
// (paced at kHz, script time held at 0 until the test moves it, the quit event at `quitAt`);
// its process id.
pid_t startWalk(HomeRun& r, const std::string& seats, const std::string& extra, double quitAt) {
    std::string error;
    EXPECT_TRUE(gridhome::writeGridPackage(r.envs / "grid.oenv", 40, error)) << error;
    writeFile(r.envs / "grid.oenv.world.json", worldLayer(seats));
    // A fixed resolution: the pictures compared below must not change with the governor's scale.
    writeFile(r.root / "settings.json", R"({"msaa":1,"autoResolution":false})");
    r.setClock(0);
    writeFile(r.script, R"({"out": ")" + r.out.string() +
                            R"(", "display": {"recommended": [256, 256], "hz": )" +
                            std::to_string(kHz) +
                            R"(}, "pacing": {"paced": true, "clockFile": ")" +
                            r.clock.string() + R"("},
              "capture": {"submitEvery": )" + std::to_string(kCaptureEvery) + R"(},
              "events": [{"t": )" + std::to_string(quitAt) +
                            R"(, "type": 700}])" + extra + "}");
    r.env["XDG_CACHE_HOME"] = (r.dir / "cache").string();
    return r.start();
}

TEST(VrWalk, WalksAndTeleportsByScript) {
    // Script times the test steps through: standing; walking (7 to 8 s); stopped; aiming a
    // teleport arc with the hand raised 30 degrees (10 to 10.3 s); let go; landed; the quit.
    constexpr double kStanding = 5, kWalking = 7.5, kStopped = 9, kAiming = 10.1,
                     kLetGo = 10.5, kLanded = 11.5, kQuit = 13;
    const std::string extra = R"(,
      "hands": {"right": {"keys": [{"t": 0, "pos": [0.2, 1.2, -0.3], "ypr": [0, 30, 0]}]}},
      "actions": [
        {"action": "/actions/main/in/left_stick", "from": 7, "to": 8, "y": 1},
        {"action": "/actions/main/in/right_stick", "from": 10, "to": 10.3, "y": 1}])";
    HomeRun r;
    Child child{startWalk(r, "", extra, kQuit)};
    const pid_t pid = child.pid;
    ASSERT_TRUE(waitForLog(r, pid, "[orvel-home] showing ", 1, kWaitSeconds)) << r.logText();

    // Standing still the picture holds; each move changes it, and it holds again after.
    r.setClock(kStanding);
    const size_t before = steadyAt(r, pid, kStanding, [](size_t) { return true; });
    ASSERT_NE(before, 0u) << describeCaptures(r, kStanding);
    r.setClock(kWalking);
    ASSERT_TRUE(waitUntil(
        pid,
        [&] {
            for (size_t c : capturesAt(r, kWalking))
                if (c != before) return true;
            return false;
        },
        kWaitSeconds))
        << "the picture did not change while walking";
    r.setClock(kStopped);
    const size_t walked = steadyAt(r, pid, kStopped, [&](size_t p) { return p != before; });
    ASSERT_NE(walked, 0u) << describeCaptures(r, kStopped);

    // The teleport fades out and back in; walking fades nothing.
    r.setClock(kAiming);
    ASSERT_TRUE(waitUntil(pid, [&] { return submitsAt(r, kAiming) >= kAimingFrames; },
                          kWaitSeconds));
    r.setClock(kLetGo);
    ASSERT_TRUE(waitUntil(pid, [&] { return fadesWithin(r, kLetGo, kLanded) >= 2; },
                          kWaitSeconds))
        << "no fade out and in";
    r.setClock(kLanded);
    const size_t landed = steadyAt(r, pid, kLanded, [&](size_t p) { return p != walked; });
    EXPECT_NE(landed, 0u) << describeCaptures(r, kLanded);
    EXPECT_NE(landed, before);
    r.setClock(kQuit);
    const int status = exitWithin(pid, kWaitSeconds);
    child.pid = -1;  // ended and waited for
    ASSERT_EQ(status, 0) << r.logText();
    HomeRun::expectNoValidation();
    EXPECT_EQ(fadesWithin(r, kLetGo, kLanded), 2u);
    EXPECT_EQ(fadesWithin(r, kStanding, kLetGo), 0u);
    EXPECT_EQ(fadesWithin(r, kLanded, kQuit + 1), 0u);
}

TEST(VrWalk, SitsByScript) {
    // The hand points 9 degrees down at a chair 5 m ahead; the trigger is pulled from 7 s.
    constexpr double kStanding = 5, kPulled = 7.1, kSeated = 8, kQuit = 9.5;
    const std::string seats = R"([{"name":"reading chair","pos":[0,0.45,-5],"yaw":0}])";
    const std::string extra = R"(,
      "hands": {"right": {"keys": [{"t": 0, "pos": [0.2, 1.2, -0.3], "ypr": [0, -9, 0]}]}},
      "actions": [
        {"action": "/actions/main/in/right_trigger", "from": 7, "to": 7.2, "state": true}])";
    HomeRun r;
    Child child{startWalk(r, seats, extra, kQuit)};
    const pid_t pid = child.pid;
    ASSERT_TRUE(waitForLog(r, pid, "[orvel-home] showing ", 1, kWaitSeconds)) << r.logText();
    // Pointing at a seat marks it, and the mark moves: standing, no two pictures need agree.
    r.setClock(kStanding);
    std::vector<size_t> standing;
    ASSERT_TRUE(waitUntil(
        pid, [&] { return (standing = capturesAt(r, kStanding)).size() >= kSteady; },
        kWaitSeconds))
        << describeCaptures(r, kStanding);
    r.setClock(kPulled);
    ASSERT_TRUE(waitForLog(r, pid, "orvel-home: sitting in reading chair", 1, kWaitSeconds))
        << r.logText();
    r.setClock(kSeated);
    EXPECT_NE(steadyAt(r, pid, kSeated,
                       [&](size_t p) {
                           return std::find(standing.begin(), standing.end(), p) ==
                                  standing.end();
                       }),
              0u)
        << describeCaptures(r, kSeated);
    r.setClock(kQuit);
    const int status = exitWithin(pid, kWaitSeconds);
    child.pid = -1;  // ended and waited for
    ASSERT_EQ(status, 0) << r.logText();
    HomeRun::expectNoValidation();
    EXPECT_TRUE(has(r.logText(), "(1 spawns, 1 seats")) << r.logText();
}

}  // namespace
