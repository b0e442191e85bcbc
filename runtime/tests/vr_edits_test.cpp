// Object edits and sounds of the home on screen, run as a child process against the simulated
// SteamVR on lavapipe: saving the edits file moves or hides a mesh without a reload and
// removing it puts the mesh back (read from the simulator's captures of the submitted eyes);
// a volume-only change decodes nothing and a new background sound replaces the old one without
// a reload (read from what SDL's disk driver writes).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/tests/grid_home.h"
#include "runtime/tests/home_run.h"

namespace {

using namespace homerun;
using Clock = std::chrono::steady_clock;

constexpr int kHz = 30;
constexpr int kCaptureEvery = 3;
constexpr double kFarAway = 600;  // the runs end when the test is done, not by script
constexpr int kGridObjects = 40;
constexpr int kFacingObject = 10;  // the grid object straight ahead of the viewpoint
constexpr int32_t kSoundRate = 16000;

// The simulator paced at kHz in real time, capturing every kCaptureEvery-th submit; x1 MSAA.
void startRun(HomeRun& r, Child& c) {
    writeFile(r.script, R"({"out": ")" + r.out.string() +
                            R"(", "display": {"recommended": [256, 256], "hz": )" +
                            std::to_string(kHz) +
                            R"(}, "pacing": {"paced": true, "frameClock": false},
              "capture": {"submitEvery": )" +
                            std::to_string(kCaptureEvery) + R"(},
              "events": [{"t": )" +
                            std::to_string(kFarAway) + R"(, "type": 700}]})");
    writeFile(r.root / "settings.json", R"({"msaa":1})");
    r.env["XDG_CACHE_HOME"] = (r.dir / "cache").string();
    c.pid = r.start();
}

// The newest left-eye capture that is surely complete (the one before the newest): its frame
// and a hash of it; frame -1 when there are fewer than two.
struct Picture {
    long frame = -1;
    size_t hash = 0;
};

Picture latestPicture(const HomeRun& r) {
    std::vector<std::pair<long, fs::path>> shots;
    std::error_code ec;
    for (const auto& d : fs::directory_iterator(r.out, ec)) {
        if (!d.is_directory() || d.path().filename().string().rfind("orvel-home.", 0) != 0)
            continue;
        for (const auto& e : fs::directory_iterator(d.path(), ec)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("submit-", 0) == 0 && name.find("-left.png") != std::string::npos)
                shots.emplace_back(std::strtol(name.c_str() + 7, nullptr, 10), e.path());
        }
    }
    if (shots.size() < 2) return {};
    std::sort(shots.begin(), shots.end());
    const auto& [frame, path] = shots[shots.size() - 2];
    return {frame, std::hash<std::string>{}(readText(path))};
}

// Waits until the picture holds still over a few captures and `accept` takes it; its hash,
// or 0 when that did not happen in time.
size_t steadyPicture(const HomeRun& r, const Child& c, const std::function<bool(size_t)>& accept) {
    constexpr int kSteady = 3;  // captures after the first that show the same
    Picture last;
    size_t seen = 0;
    int same = 0;
    const bool ok = waitUntil(c.pid, [&] {
        const Picture p = latestPicture(r);
        if (p.frame < 0 || p.frame == last.frame) return false;
        same = p.hash == last.hash ? same + 1 : 0;
        last = p;
        if (same >= kSteady && accept(p.hash)) seen = p.hash;
        return seen != 0;
    });
    return ok ? seen : 0;
}

// A column-major placement that moves by (x, y, z).
std::string moved(float x, float y, float z) {
    return "[1,0,0,0, 0,1,0,0, 0,0,1,0, " + std::to_string(x) + "," + std::to_string(y) + "," +
           std::to_string(z) + ",1]";
}

std::string objectEdit(int index, bool deleted, const std::string& world) {
    return R"({"objects": [{"index": )" + std::to_string(index) + R"(, "name": "Grid)" +
           std::to_string(index) + R"(", "deleted": )" + (deleted ? "true" : "false") +
           R"(, "world": )" + world + "}]}";
}

TEST(VrEdits, SavingTheEditsFileMovesAndHidesAMeshWithoutAReload) {
    HomeRun r;
    std::string error;
    ASSERT_TRUE(gridhome::writeGridPackage(r.envs / "grid.oenv", kGridObjects, error)) << error;
    const std::string home = (r.envs / "grid.oenv").string(), edits = home + ".edits.json";
    Child child;
    startRun(r, child);
    ASSERT_TRUE(waitForLog(r, child.pid, "[orvel-home] showing " + home)) << r.logText();
    const size_t original = steadyPicture(r, child, [](size_t) { return true; });
    ASSERT_NE(original, 0u) << r.logText();

    // Each save replaces the edits before it: the moved mesh is not left moved once hidden.
    struct Step {
        const char* what;
        std::string text;
    };
    const Step steps[] = {
        {"moved aside", objectEdit(kFacingObject, false, moved(0.6f, 0, 0))},
        {"deleted", objectEdit(kFacingObject, true, moved(0.6f, 0, 0))},
    };
    std::vector<size_t> pictures = {original};
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(steps[i].what);
        writeFile(edits, steps[i].text);
        ASSERT_TRUE(waitForLog(r, child.pid, "[orvel-home] applied 1 of 1 object edits", i + 1))
            << r.logText();
        const size_t p = steadyPicture(r, child, [&](size_t p) {
            return std::find(pictures.begin(), pictures.end(), p) == pictures.end();
        });
        ASSERT_NE(p, 0u) << "the picture did not change";
        pictures.push_back(p);
    }

    // Without the file every mesh is back at its own place.
    fs::remove(edits);
    EXPECT_NE(steadyPicture(r, child, [&](size_t p) { return p == original; }), 0u)
        << "the original picture did not come back";
    const std::string log = r.logText();
    EXPECT_EQ(countOf(log, "[orvel-home] loading "), 1u) << log;
    EXPECT_EQ(countOf(log, "[orvel-home] showing "), 1u) << log;
    HomeRun::expectNoValidation();
}

// A 16-bit mono WAV at kSoundRate of `frames` frames, every sample `value`.
std::string wav(uint32_t frames, int16_t value) {
    std::string b(44 + size_t(frames) * 2, '\0');
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); };
    std::memcpy(&b[0], "RIFFxxxxWAVEfmt ", 16);
    put32(4, uint32_t(b.size() - 8));
    put32(16, 16);
    put16(20, 1);  // PCM
    put16(22, 1);  // mono
    put32(24, uint32_t(kSoundRate));
    put32(28, uint32_t(kSoundRate) * 2);
    put16(32, 2);
    put16(34, 16);
    std::memcpy(&b[36], "data", 4);
    put32(40, frames * 2);
    for (uint32_t i = 0; i < frames; ++i) put16(44 + size_t(i) * 2, uint16_t(value));
    return b;
}

std::string soundEdits(const char* file, double volume) {
    return std::string(R"({"objects": [], "sound": {"file": ")") + file +
           R"(", "name": "Bed", "volume": )" + std::to_string(volume) + "}}";
}

// The last `n` samples the disk driver wrote, when it wrote that many; all equal to `value`
// within one step of rounding.
bool tailIs(const fs::path& audio, size_t n, int value) {
    const std::string bytes = readText(audio);
    const size_t samples = bytes.size() / 2;
    if (samples < n) return false;
    for (size_t i = samples - n; i < samples; ++i) {
        int16_t s;
        std::memcpy(&s, bytes.data() + i * 2, 2);
        if (std::abs(int(s) - value) > 1) return false;
    }
    return true;
}

TEST(VrEdits, VolumeChangesDecodeNothingAndANewSoundReplacesTheOld) {
    HomeRun r;
    std::string error;
    ASSERT_TRUE(gridhome::writeGridPackage(r.envs / "grid.oenv", kGridObjects, error)) << error;
    const std::string home = (r.envs / "grid.oenv").string(), edits = home + ".edits.json";
    const std::string a = (r.envs / "a.wav").string(), b = (r.envs / "b.wav").string();
    constexpr int16_t kA = 8000, kB = -6000;
    writeFile(a, wav(uint32_t(kSoundRate), kA));
    writeFile(b, wav(uint32_t(kSoundRate) / 2, kB));
    writeFile(edits, soundEdits("a.wav", 0.5));
    // Only the background player plays (the package has no ambience of its own), so the one
    // file holds what it plays.
    const fs::path audio = r.dir / "audio.raw";
    r.env["SDL_AUDIODRIVER"] = "disk";
    r.env["SDL_DISKAUDIOFILE"] = audio.string();
    constexpr size_t kTail = 1600;  // 0.1 s
    Child child;
    startRun(r, child);
    ASSERT_TRUE(waitForLog(r, child.pid, "[orvel-home] background sound " + a + " at 50%"))
        << r.logText();
    ASSERT_TRUE(waitForLog(r, child.pid, "[orvel-home] showing " + home)) << r.logText();
    ASSERT_TRUE(waitUntil(child.pid, [&] { return tailIs(audio, kTail, kA / 2); }))
        << "a.wav at half volume not heard\n"
        << r.logText();

    // A volume alone: the same player carries on at the new gain, nothing is decoded again.
    writeFile(edits, soundEdits("a.wav", 0.25));
    ASSERT_TRUE(waitForLog(r, child.pid, "[orvel-home] applied 0 of 0 object edits", 2))
        << r.logText();
    EXPECT_TRUE(waitUntil(child.pid, [&] { return tailIs(audio, kTail, kA / 4); }))
        << "a.wav at a quarter not heard";
    std::string log = r.logText();
    EXPECT_EQ(countOf(log, "[orvel-home] background sound "), 1u) << log;
    EXPECT_EQ(countOf(log, "[AUDIO] looping ambient"), 1u) << log;

    // Another file: decoded while frames go on, then it plays in place of the old one.
    const size_t submitsBefore = countOf(readText(r.out / "calls.jsonl"), "compositor.submit");
    writeFile(edits, soundEdits("b.wav", 0.25));
    ASSERT_TRUE(waitForLog(r, child.pid, "[orvel-home] background sound " + b + " at 25%"))
        << r.logText();
    EXPECT_TRUE(waitUntil(child.pid, [&] { return tailIs(audio, kTail, kB / 4); }))
        << "b.wav at a quarter not heard";
    EXPECT_GT(countOf(readText(r.out / "calls.jsonl"), "compositor.submit"), submitsBefore);
    log = r.logText();
    EXPECT_EQ(countOf(log, "[orvel-home] loading "), 1u) << log;
    EXPECT_EQ(countOf(log, "[orvel-home] applied 0 of 0 object edits"), 3u) << log;
    EXPECT_EQ(countOf(log, "doesn't decode"), 0u) << log;
    HomeRun::expectNoValidation();
}

}  // namespace
