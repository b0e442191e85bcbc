// Home selection in the VR scene session, run as a child process against the simulated
// SteamVR on lavapipe: the first home of the environments folder, a switch through `current`
// while frames keep being submitted, the hand-over's files, a failing home tried once per
// change of its files, edits that cause no reload, and the logging of submit errors.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "core/world_json.h"
#include "runtime/tests/grid_home.h"
#include "runtime/tests/home_run.h"

namespace {

using namespace homerun;
using Clock = std::chrono::steady_clock;

// The runs below end when the test has seen what it waits for, not at a scripted time, so a
// slow machine gives them all the time they need.
constexpr double kFarAway = 600;
// Frames that must be submitted while a home's finished load is held back.
constexpr size_t kFramesDuringLoad = 30;
// A picture request from before any session: noted, never taken.
constexpr int kOldShot = 1000;

// The left-eye submits in calls.jsonl so far.
size_t leftSubmits(const HomeRun& r) {
    size_t n = 0;
    const std::string calls = readText(r.out / "calls.jsonl");
    size_t at = 0;
    while ((at = calls.find("\"op\":\"compositor.submit\"", at)) != std::string::npos) {
        const size_t eye = calls.find("\"eye\":0", at);
        const size_t next = calls.find('\n', at);
        n += eye != std::string::npos && eye < next;
        at = next == std::string::npos ? calls.size() : next;
    }
    return n;
}

// Writes an old picture request and waits until a once-a-second check has noted it; so one
// more check has run, watching the home's files, since this was called.
bool checkPasses(const HomeRun& r, pid_t pid, int shot) {
    writeFile(r.root / "debug.json", "{\"shot\":" + std::to_string(shot) + "}");
    return waitForLog(r, pid, ",\"shot\":" + std::to_string(shot) + "}\n");
}

// The simulator paced at `hz` with the quit event at `quitAt` seconds; x1 MSAA.
void pacedRun(HomeRun& r, double quitAt, int hz = 30) {
    writeFile(r.script, R"({"out": ")" + r.out.string() +
                            R"(", "display": {"recommended": [256, 256], "hz": )" +
                            std::to_string(hz) +
                            R"(}, "pacing": {"paced": true, "frameClock": false},
              "events": [{"t": )" +
                            std::to_string(quitAt) + R"(, "type": 700}]})");
    writeFile(r.root / "settings.json", R"({"msaa":1})");
    // Package, walk and texture caches stay inside the run's folder.
    r.env["XDG_CACHE_HOME"] = (r.dir / "cache").string();
}

TEST(VrHome, ShowsTheFirstHomeAndSwitchesWhileSubmitting) {
    HomeRun r;
    pacedRun(r, kFarAway);
    std::string error;
    for (const char* name : {"a.oenv", "b.oenv", "c.oenv"})  // about 10 k triangles each
        ASSERT_TRUE(gridhome::writeGridPackage(r.envs / name, 10, error)) << error;
    const std::string a = (r.envs / "a.oenv").string(), b = (r.envs / "b.oenv").string();
    const fs::path hold = r.dir / "hold-load";
    r.env["OH_TEST_LOAD_HOLD"] = hold.string();
    Child child{r.start()};
    const pid_t pid = child.pid;
    ASSERT_TRUE(waitForLog(r, pid, "[orvel-home] showing " + a)) << r.logText();
    EXPECT_TRUE(fs::exists(r.root / "report.json"));
    EXPECT_TRUE(fs::exists(r.root / "logs" / "report.txt"));

    // The next home's finished load is held back: frames go on being submitted meanwhile.
    writeFile(hold, "");
    writeFile(r.root / "current", "b.oenv\n");
    ASSERT_TRUE(waitForLog(r, pid, "[orvel-home] loading " + b)) << r.logText();
    const size_t atLoad = leftSubmits(r);
    EXPECT_TRUE(waitUntil(pid, [&] { return leftSubmits(r) >= atLoad + kFramesDuringLoad; }))
        << leftSubmits(r) - atLoad << " submits during the load";
    EXPECT_FALSE(has(r.logText(), "[orvel-home] showing " + b)) << r.logText();
    fs::remove(hold);
    ASSERT_TRUE(waitForLog(r, pid, "[orvel-home] showing " + b)) << r.logText();

    // Touching the edits file re-applies edits without a reload; a debug picture request is
    // taken at the next check.
    writeFile(b + ".edits.json", R"({"objects":[]})");
    writeFile(r.root / "debug.json", "{\"shot\":" + std::to_string(std::time(nullptr) + 1) + "}");
    // The check that took the picture had seen the edits file: it started no load.
    ASSERT_TRUE(waitForLog(r, pid, "[orvel-home] debug: picture ")) << r.logText();
    EXPECT_EQ(countOf(r.logText(), "[orvel-home] loading "), 2u) << r.logText();

    // A world layer beside the home changes its key: the home is loaded again with it.
    HomeWorld world;
    world.spawns.resize(2);
    writeFile(b + ".world.json", worldToJson(world));
    ASSERT_TRUE(waitForLog(r, pid, "[orvel-home] showing " + b + " (2 spawns", 1)) << r.logText();
    child.stop();
    HomeRun::expectNoValidation();
    const std::string log = r.logText();
    EXPECT_EQ(countOf(log, "[orvel-home] loading "), 3u) << log;
    EXPECT_EQ(countOf(log, "[orvel-home] home uploaded in "), 3u) << log;
    EXPECT_TRUE(has(log, "[orvel-home] world layer from " + b + ".world.json\n")) << log;
    EXPECT_TRUE(has(log,
                    "[orvel-home] debug: {\"view\":0,\"world\":0,\"hideSeeThrough\":0,"
                    "\"hideCutout\":0,\"hideSky\":0,\"shot\":"))
        << log;
    bool picture = false;
    for (const auto& e : fs::directory_iterator(r.root / "logs"))
        picture = picture || e.path().filename().string().rfind("frame-", 0) == 0;
    EXPECT_TRUE(picture);
    EXPECT_TRUE(has(log, " saved\n")) << log;
    EXPECT_TRUE(has(log, "[orvel-home] loading " + a + "\n")) << log;
    EXPECT_TRUE(has(log, "[orvel-home] showing " + b + " (0 spawns, 0 seats, ")) << log;
    EXPECT_FALSE(has(log, "no home to show yet")) << log;
    EXPECT_FALSE(has(log, "cannot show")) << log;
}

TEST(VrHome, FailingHomeIsTriedOncePerChangeOfItsFiles) {
    HomeRun r;
    pacedRun(r, kFarAway);
    const fs::path broken = r.envs / "broken.apk";
    writeFile(broken, "not an archive");
    Child child{r.start()};
    const pid_t pid = child.pid;
    ASSERT_TRUE(waitForLog(r, pid, "[orvel-home] cannot show " + broken.string() + ": "))
        << r.logText();
    // Several once-a-second checks pass without a new attempt, then saving its edits file
    // starts exactly one. A picture request older than the session (each check below makes
    // one) is taken note of but takes no picture.
    for (int shot = kOldShot; shot < kOldShot + 3; ++shot)
        ASSERT_TRUE(checkPasses(r, pid, shot)) << r.logText();
    EXPECT_EQ(countOf(r.logText(), "[orvel-home] loading "), 1u) << r.logText();
    writeFile(broken.string() + ".edits.json", "{}");
    ASSERT_TRUE(waitForLog(r, pid, "[orvel-home] cannot show ", 2)) << r.logText();
    for (int shot = kOldShot + 3; shot < kOldShot + 5; ++shot)
        ASSERT_TRUE(checkPasses(r, pid, shot)) << r.logText();
    child.stop();
    HomeRun::expectNoValidation();
    const std::string log = r.logText();
    EXPECT_EQ(countOf(log, "[orvel-home] loading " + broken.string() + "\n"), 2u) << log;
    EXPECT_EQ(countOf(log, "[orvel-home] cannot show "), 2u) << log;
    EXPECT_TRUE(has(log, R"("hideSky":0,"shot":1000})"
                         "\n"))
        << log;
    EXPECT_FALSE(fs::exists(r.root / "report.json"));
    EXPECT_FALSE(has(log, "debug: picture")) << log;
}

TEST(VrHome, SubmitErrorsAreLoggedInTheFirstThreeFrames) {
    HomeRun r;
    writeFile(r.script, R"({"out": ")" + r.out.string() + R"(",
        "display": {"recommended": [256, 256]}, "pacing": {"paced": false, "frameClock": true},
        "events": [{"frame": 6, "type": 700}],
        "errors": {"submit": [{"frame": 1, "eye": 1, "error": 2}, {"frame": 2, "eye": 0, "error": 1},
                              {"frame": 3, "eye": 0, "error": 2}]}})");
    ASSERT_EQ(r.run(), 0) << r.logText();
    const std::string log = r.logText();
    EXPECT_EQ(countOf(log, "[orvel-home] Submit("), 2u) << log;
    EXPECT_TRUE(has(log, "[orvel-home] Submit(eye 1): 2\n")) << log;
    EXPECT_TRUE(has(log, "[orvel-home] Submit(eye 0): 1\n")) << log;
    EXPECT_TRUE(has(log, "[orvel-home] first frame submitted\n")) << log;
    EXPECT_TRUE(has(r.summary(), "\"submitErrors\":3")) << r.summary();
}

}  // namespace
