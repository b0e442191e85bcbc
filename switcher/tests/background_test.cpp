// SteamVR's background picture in home-app mode with the fake runtime: the panorama command,
// the four settings from the side file, the cleaned folder, switches during a render, and a
// failed render that is collected without being applied.
#include <gtest/gtest.h>

#include "core/tinyjson.h"
#include "platform/vr_sim.h"
#include "switcher/background.h"
#include "switcher/current_env.h"
#include "switcher/tests/fake_home.h"

namespace {

using namespace switcher_test;

// A scratch home with three packages, a connected simulator and the picture state that one panel
// would keep. Tests drive it by hand: a step starts a render, finished() waits for it, and a
// further step collects it.
struct HomeApp : FakeHome {
    BackgroundPicture b;
    explicit HomeApp(const std::string& sim = "{}") {
        startSim(sim);
        for (const char* f : {"a.apk", "b.apk", "c.apk"}) file(envs / f);
    }
    // Resets first, so a test can call it again to replace the constructor's simulator with one
    // configured differently.
    void startSim(const std::string& sim) {
        vr::sim::reset();
        EXPECT_TRUE(vr::sim::configure(sim));
        vr::InitError e = 0;
        EXPECT_TRUE(vr::init(vr::AppType::Overlay, &e));
    }
    // The render thread is joined before the simulator is reset and before the base class goes, so
    // it can't outlive the home it works in.
    ~HomeApp() {
        joinBackgroundPicture(b);
        vr::sim::reset();
    }
    // One step, its log.
    std::string step() {
        testing::internal::CaptureStderr();
        // True stands for home-app mode; the call returns without waiting for the render, which is
        // why starting and applying appear in different steps.
        updateBackgroundPicture(b, true);
        return testing::internal::GetCapturedStderr();
    }
    bool finished() {
        // Waits for either flag, so a failed render ends the wait as well; a test that cares which
        // one it was must look at the flags.
        return eventually([&] { return b.done.load() || b.failed.load(); });
    }
    // Writes the choice with its closing newline, the form of a one-file key.
    void choose(const char* f) { file(root / "current", std::string(f) + "\n"); }
};

// The settings calls the simulator answered, as "op args" lines.
std::vector<std::string> settingsCalls() {
    std::vector<std::string> out;
    for (const vr::sim::CallRecord& c : vr::sim::calls())
        if (c.op.rfind("settings.set", 0) == 0) out.push_back(c.op + " " + c.args);
    return out;
}

TEST(SwitcherBackground, RendersTheChoiceAndPointsSteamVrAtIt) {
    HomeApp h;
    // Restarted with a state file, so that the stored values can be read back and not just the
    // calls.
    h.startSim(R"({"state": ")" + (h.dir / "state.json").string() + R"("})");
    h.choose("b.apk");
    const fs::path folder = h.root / "background";
    // A picture and side file from an earlier run, which must be gone once the new picture is
    // applied.
    h.file(folder / "home-1-1.png");
    h.file(folder / "home-1-1.png.json", "{}");
    EXPECT_EQ(h.step(), "[orvel-switcher] making SteamVR's background from B\n");
    ASSERT_TRUE(h.finished());
    // Copied before the next step, because the later expectations need the name of this render.
    const std::string picture = h.b.picture;
    EXPECT_EQ(fs::path(picture).parent_path(), folder);
    EXPECT_EQ(h.step(), "[orvel-switcher] SteamVR's background: " +
                            fs::path(picture).filename().string() +
                            " (eyes 1.70 m, dome 30.0 m)\n");
    // The earlier pair has gone and only the new picture with its side file is left.
    EXPECT_EQ(testing_support::filesIn(folder),
              (std::vector<fs::path>{picture, picture + ".json"}));
    // One run although two steps were made: the second only collected the result.
    const std::vector<FakeRun> runs = h.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["argv"], "--panorama|" + picture + "|--size|4096|--spawn|" +
                                   (h.envs / "b.apk").string());
    EXPECT_EQ(runs[0]["nice"], "15");
    const std::vector<std::string> calls = settingsCalls();
    // One call per setting, in a fixed order: picture path, dome switch, camera height, dome
    // radius.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_NE(calls[0].find("settings.setString"), std::string::npos);
    // The values as SteamVR keeps them.
    tinyjson::Value state;
    ASSERT_TRUE(tinyjson::tryParse(testing_support::readText(h.dir / "state.json"), state));
    const tinyjson::Value& steamvr = state["settings"]["steamvr"];
    EXPECT_EQ(steamvr["background"].strValue, picture);
    EXPECT_TRUE(steamvr["backgroundUseDomeProjection"].boolValue);
    // Compared with a tolerance because a height kept as a float reads back as about 1.70000005.
    EXPECT_NEAR(steamvr["backgroundCameraHeight"].asNumber(), 1.7, 1e-6);
    EXPECT_NEAR(steamvr["backgroundDomeRadius"].asNumber(), 30.0, 1e-6);
    EXPECT_NE(calls[1].find("backgroundUseDomeProjection"), std::string::npos);
    EXPECT_NE(calls[2].find("backgroundCameraHeight"), std::string::npos);
    EXPECT_NE(calls[3].find("backgroundDomeRadius"), std::string::npos);
    // Nothing changed: no new render.
    EXPECT_EQ(h.step(), "");
    // Another choice renders within the next step, named in the log.
    h.choose("c.apk");
    EXPECT_EQ(h.step(), "[orvel-switcher] making SteamVR's background from C\n");
}

// The 1.60 m default applies only when the side file as a whole gives no JSON. Once it parses, a
// missing eyeHeight reads as 0.00, and a radius given as the string "9" counts as 0.0 since it
// isn't a number.
TEST(SwitcherBackground, SideFileGivesHeightAndDome) {
    const struct {
        const char* side;
        const char* shown;
    } cases[] = {
        {"none", "(eyes 1.60 m, dome 0.0 m)"},
        {"not json", "(eyes 1.60 m, dome 0.0 m)"},
        {R"({"domeRadius": 12})", "(eyes 0.00 m, dome 12.0 m)"},
        {R"({"eyeHeight": 2, "domeRadius": "9"})", "(eyes 2.00 m, dome 0.0 m)"},
    };
    for (const auto& c : cases) {
        // A new home for each case, so that no picture or choice carries over and the first step
        // does render.
        HomeApp h;
        setenv("FAKE_HOME_SIDE", c.side, 1);
        h.step();
        ASSERT_TRUE(h.finished());
        const std::string log = h.step();
        EXPECT_NE(log.find(c.shown), std::string::npos) << c.side << ": " << log;
        // Zero values are still written as ordinary settings, so none of the cases may report a
        // refusal.
        EXPECT_EQ(log.find("refused"), std::string::npos) << log;
    }
}

// Height is the third of the four settings, so a count of four shows that the radius after it was
// still attempted. The refused call is in the record as well.
TEST(SwitcherBackground, ARefusedSettingIsNotedAndTheRestWritten) {
    HomeApp h(R"({"errors": {"refuseSettings": ["steamvr/backgroundCameraHeight"]}})");
    h.step();
    ASSERT_TRUE(h.finished());
    const std::string log = h.step();
    EXPECT_NE(log.find("(eyes 1.70 m, dome 30.0 m) (a setting was refused)\n"), std::string::npos)
        << log;
    EXPECT_EQ(settingsCalls().size(), 4u);
}

TEST(SwitcherBackground, SwitchesDuringARenderRenderTheLastChoiceNext) {
    HomeApp h;
    // The fake runtime keeps running while this file exists, which holds the first render open for
    // as long as the test needs.
    const fs::path hold = h.dir / "hold";
    h.file(hold);
    setenv("FAKE_HOME_HOLD", hold.c_str(), 1);
    h.choose("a.apk");
    EXPECT_EQ(h.step(), "[orvel-switcher] making SteamVR's background from A\n");
    h.choose("b.apk");
    // A render is under way, so the new choice is neither started nor logged.
    EXPECT_EQ(h.step(), "");
    h.choose("c.apk");
    EXPECT_EQ(h.step(), "");
    // With the file gone, the render of C started further down isn't held either, and the
    // fixture's join can finish.
    fs::remove(hold);
    ASSERT_TRUE(h.finished());
    // One step does both: it applies the finished picture of A, then compares with the choice of
    // that moment and starts C. B was replaced before a step could act on it.
    const std::string log = h.step();
    EXPECT_NE(log.find("SteamVR's background: "), std::string::npos) << log;
    EXPECT_NE(log.find("[orvel-switcher] making SteamVR's background from C\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("from B"), std::string::npos) << log;
}

TEST(SwitcherBackground, AFailedRenderAppliesNothingAndTheNextChoiceRenders) {
    HomeApp h;
    // Only a.apk is made to fail, so the later choice of b.apk can succeed under the same setting.
    setenv("FAKE_HOME_FAIL", "a.apk", 1);
    h.choose("a.apk");
    h.step();
    ASSERT_TRUE(h.finished());
    // Shows that the wait ended through the failure flag.
    EXPECT_FALSE(h.b.done.load());
    EXPECT_EQ(h.step(), "");  // collected: nothing applied, the same choice not rendered again
    // The step joined the thread; without that the next render could not be started in its place.
    EXPECT_FALSE(h.b.thread.joinable());
    EXPECT_TRUE(settingsCalls().empty());
    EXPECT_TRUE(testing_support::filesIn(h.root / "background").empty());
    h.choose("b.apk");
    EXPECT_EQ(h.step(), "[orvel-switcher] making SteamVR's background from B\n");
    ASSERT_TRUE(h.finished());
    EXPECT_NE(h.step().find("SteamVR's background: "), std::string::npos);
}

// In both cases no thread may start: first the mode is off although there are packages to show,
// then the mode is on but nothing is left to render.
TEST(SwitcherBackground, NothingOutsideHomeAppModeOrWithAnEmptyLibrary) {
    {
        HomeApp h;
        testing::internal::CaptureStderr();
        updateBackgroundPicture(h.b, false);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(h.b.thread.joinable());
    }
    HomeApp h;
    for (const char* f : {"a.apk", "b.apk", "c.apk"}) fs::remove(h.envs / f);
    EXPECT_EQ(h.step(), "");
    EXPECT_FALSE(h.b.thread.joinable());
    EXPECT_TRUE(h.runs().empty());
}

}  // namespace
