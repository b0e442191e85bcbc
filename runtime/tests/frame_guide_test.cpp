// The frame's guide: seat markers filtered by the setting, and the comfort vignette shown
// for smooth motion but not for teleports.
#include <gtest/gtest.h>

#include <vector>

#include "locomotion/guide.h"
#include "runtime/frame_guide.h"

namespace {

// Runs frameGuide with fixed poses and checks its output by vertex count alone. The marker test
// takes its expected counts from buildGuide, called directly on the full and the filtered seat
// lists. The vignette test passes an empty guide, so any vertices left are the vignette's.
constexpr size_t kVignette = 48 * 6;
const float kHead[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 1.6f, 0, 1};

std::vector<GuideVertex> guideOf(const LocoGuide& g, const PerfSettings& s) {
    VignetteState v;
    // The seven stale vertices would upset the size checks if frameGuide appended instead of
    // replacing.
    std::vector<GuideVertex> out(7);  // cleared first
    const float rig[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    frameGuide(g, kHead, rig, 0.3f, 1.0f / 90, s, v, out);
    return out;
}

TEST(FrameGuide, SeatMarkersSettingKeepsOnlyPointedOnes) {
    LocoGuide g;
    g.seats = {{{0, 0, -1}, false, 0, 1}, {{1, 0, -1}, true, 0, 1}, {{2, 0, -1}, false, 0, 1}};
    LocoGuide pointedOnly;
    pointedOnly.seats = {g.seats[1]};
    PerfSettings on, off;
    on.seatMarkers = 1;
    off.seatMarkers = 0;
    on.vignette = off.vignette = 0;
    std::vector<GuideVertex> all;
    // Matches kHead's translation under the identity rig, so both paths build from the same head
    // position.
    const float head[3] = {0, 1.6f, 0};
    buildGuide(g, head, 0.3f, all);
    EXPECT_EQ(guideOf(g, on).size(), all.size());
    std::vector<GuideVertex> one;
    buildGuide(pointedOnly, head, 0.3f, one);
    EXPECT_EQ(guideOf(g, off).size(), one.size());
    // Without this, equal or empty outputs could pass both checks above.
    EXPECT_LT(one.size(), all.size());
}

TEST(FrameGuide, VignetteForSmoothMotionOnly) {
    struct Case {
        const char* what;
        float step;  // rig movement along x per frame
        int setting;
        bool shown;
    };
    // Steps are per frame at 90 Hz: 0.02 x 90 = 1.8 m/s, while 0.5 means 45 m/s.
    const Case cases[] = {
        {"walking at 1.8 m/s", 0.02f, 1, true},
        {"walking, vignette off", 0.02f, 0, false},
        {"a teleport every frame", 0.5f, 2, false},
        {"standing still", 0, 2, false},
    };
    for (const Case& c : cases) {
        PerfSettings s;
        s.vignette = c.setting;
        // Kept across all ten frames, since motion shows only between successive rig poses.
        VignetteState v;
        std::vector<GuideVertex> out;
        float rig[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        for (int f = 0; f < 10; ++f) {
            rig[12] += c.step;
            frameGuide(LocoGuide{}, kHead, rig, 0, 1.0f / 90, s, v, out);
        }
        EXPECT_EQ(out.size(), c.shown ? kVignette : 0u) << c.what;
    }
}

}  // namespace
