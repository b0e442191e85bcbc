// Settings changed while running: what changes in place, what restarts, what the governors
// are told.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/live_settings.h"

namespace {

// Checks applyLiveSettings without a headset session: Fake holds the state the call works on and
// hooks that only record. A test copies f.applied, edits the copy and passes it to apply, which
// runs the call at a fixed time of 100 * kS and can return its log. The new settings end up in
// f.applied, so a later apply in the same test is compared with the previous one.
constexpr int64_t kS = 1000000000;

struct Fake {
    PerfSettings applied;
    GovernorState g{0};
    int64_t hold = 0;
    bool restart = false;
    int foveationCalls = 0;
    std::vector<float> scales;
    int locomotionCalls = 0;
    std::vector<float> volumes;
    // The hooks set in the constructor capture this, so a Fake has to stay where it was built; a
    // copy's hooks would still record into the original.
    LiveSettingsHooks hooks;

    Fake() {
        hooks.applyFoveation = [this] {
            ++foveationCalls;
            return 2.0f;
        };
        hooks.setEyeScale = [this](float s) { scales.push_back(s); };
        hooks.locomotion = [this](const PerfSettings&) { ++locomotionCalls; };
        hooks.volume = [this](float v) { volumes.push_back(v); };
    }
    bool apply(const PerfSettings& next, std::string* log = nullptr) {
        // gtest allows one stderr capture at a time, so it is closed below on every call, even
        // when the caller wants no log.
        testing::internal::CaptureStderr();
        const bool done = applyLiveSettings(applied, next, baseFoveationOf(applied), g, hold,
                                            100 * kS, restart, hooks);
        const std::string out = testing::internal::GetCapturedStderr();
        if (log) *log = out;
        return done;
    }
};

TEST(LiveSettings, VolumeOnlyChangesInPlace) {
    Fake f;
    f.g.governorFoveation = 1;
    PerfSettings next = f.applied;
    next.volume = 0.4f;
    std::string log;
    EXPECT_TRUE(f.apply(next, &log));
    std::string json = next.toJson();
    // The expected line holds toJson() without its last character, then a single newline.
    json.pop_back();
    EXPECT_EQ(log, "[orvel-home] settings now: " + json + "\n");
    EXPECT_EQ(f.volumes, std::vector<float>{0.4f});
    EXPECT_FALSE(f.restart);
    EXPECT_TRUE(f.scales.empty());
    EXPECT_EQ(f.g.governorFoveation, 1.0f);  // the governors keep what they added
    EXPECT_EQ(f.foveationCalls, 0);
    EXPECT_EQ(f.applied.volume, 0.4f);
    // The same again (within 0.001) does nothing and logs nothing.
    next.volume = 0.4005f;
    EXPECT_FALSE(f.apply(next, &log));
    EXPECT_EQ(log, "");
    // The one call came from the first apply: the locomotion hook runs even for a volume-only
    // change, and the ignored 0.4005 adds none.
    EXPECT_EQ(f.locomotionCalls, 1);
}

TEST(LiveSettings, WhatNeedsARestart) {
    struct Case {
        const char* label;
        std::function<void(PerfSettings&)> change;
        bool restart;
    };
    const std::vector<Case> cases = {
        {"msaa", [](PerfSettings& s) { s.msaa = 2; }, true},
        {"anisotropy", [](PerfSettings& s) { s.anisotropy = 16; }, true},
        {"foveation off", [](PerfSettings& s) { s.foveation = 0; }, true},
        {"fixed to eye-tracked foveation: still on", [](PerfSettings& s) { s.foveation = 1; },
         false},
        {"walk speed", [](PerfSettings& s) { s.moveSpeed = 3; }, false},
        {"resolution", [](PerfSettings& s) { s.autoResolution = false; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Fake f;
        PerfSettings next = f.applied;
        c.change(next);
        // True means something changed, so every case has to pick a value that differs from the
        // PerfSettings default.
        EXPECT_TRUE(f.apply(next));
        EXPECT_EQ(f.restart, c.restart);
        EXPECT_EQ(f.locomotionCalls, 1);
    }
}

TEST(LiveSettings, NewBaseOrAutomaticResolutionResetsTheGovernorsFoveation) {
    struct Case {
        const char* label;
        std::function<void(PerfSettings&)> change;
        bool reset;
    };
    const std::vector<Case> cases = {
        {"new base", [](PerfSettings& s) { s.foveationLevel = 3; }, true},
        {"automatic resolution off", [](PerfSettings& s) { s.autoResolution = false; }, true},
        {"volume", [](PerfSettings& s) { s.volume = 0.5f; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Fake f;
        f.g.governorFoveation = 1.5f;
        PerfSettings next = f.applied;
        c.change(next);
        f.apply(next);
        // The hook returns 2.0, yet a reset leaves 0 here: its return value is not what the
        // governor's share becomes.
        EXPECT_EQ(f.g.governorFoveation, c.reset ? 0.0f : 1.5f);
        EXPECT_EQ(f.foveationCalls, c.reset ? 1 : 0);
    }
}

TEST(LiveSettings, FixedResolutionSetsTheScaleAndHolds) {
    Fake f;
    PerfSettings next = f.applied;
    next.autoResolution = false;
    next.resolution = 1.25f;
    f.apply(next);
    EXPECT_EQ(f.scales, std::vector<float>{1.25f});
    // The hold ends three seconds after the time apply passes in: 100 * kS + 3 * kS.
    EXPECT_EQ(f.hold, 103 * kS);
    // A new fixed resolution sets it again; turning automatic back on changes nothing at once.
    next.resolution = 0.8f;
    // Time stands still in Fake, so a second hold would again be 103 * kS; zeroing it first shows
    // that it was written anew.
    f.hold = 0;
    f.apply(next);
    EXPECT_EQ(f.scales, (std::vector<float>{1.25f, 0.8f}));
    EXPECT_EQ(f.hold, 103 * kS);
    next.autoResolution = true;
    f.hold = 0;
    f.apply(next);
    EXPECT_EQ(f.scales.size(), 2u);
    EXPECT_EQ(f.hold, 0);
    // With automatic resolution on a changed resolution value is only kept.
    next.resolution = 1.5f;
    f.apply(next);
    EXPECT_EQ(f.scales.size(), 2u);
    EXPECT_EQ(f.applied.resolution, 1.5f);
}

}  // namespace
