// Playback's once-per-process switches (QMB_LEGACYANIM, QMB_FLIPSLOW, QMB_MATDBG,
// QMB_BIRDDBG). They are
// read on first use and kept, so these tests run in a process started with them set (see
// clay_tests.cmake); without them the tests skip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "clay/loader_record.h"
#include "clay/tests/anim_writer.h"

namespace {

bool legacySet() { return std::getenv("QMB_LEGACYANIM") && std::getenv("QMB_FLIPSLOW"); }


TEST(ProcessEnv, LegacyScrollAndFlip) {
    if (!legacySet()) GTEST_SKIP() << "needs QMB_LEGACYANIM and QMB_FLIPSLOW=2 (clay_tests.cmake)";
    // A steady scroll of 0.3 units a second: the offset is fmod(t * rate, 1), not a frame.
    std::vector<float> scroll;
    for (int f = 0; f < 10; ++f) scroll.insert(scroll.end(), {1, 0, 0.01f * float(f), 0, 1, 0});
    OpaLoader s = animw::uvLoader(scroll);
    s.playing = 1;
    s.animate(4.0f);
    EXPECT_EQ(s.uvTracks["Water"].scrollState, 1);
    EXPECT_NEAR(s.meshes[0].uvTransform[2], 0.2f, 1e-4f);  // 1.2 wraps to 0.2
    // An atlas of 4 cells flips through them over 4 / 30 s stretched by QMB_FLIPSLOW = 2.
    std::vector<float> cells;
    for (int f = 0; f < 4; ++f) cells.insert(cells.end(), {0.5f, 0, float(f), 0, 0.5f, 0});
    const struct {
        float t;
        float clipSeconds;
        float frame;
    } cases[] = {
        {2.5f / 30, 0, 1},       // phase 0.3125 of 8/30 s: frame 1
        {6.5f / 30, 0, 3},
        {2.5f / 30, 4.0f / 30, 2},  // a shorter clip length wins: 4/30 s
        {-1.0f / 30, 0, 3},      // negative times wrap
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        OpaLoader a = animw::uvLoader(cells);
        a.clipSeconds = c.clipSeconds;
        a.animate(c.t);
        EXPECT_EQ(a.meshes[0].uvTransform[0], 1);  // the CPU form
        EXPECT_EQ(a.meshes[0].uv0[0], c.frame);
    }
}

TEST(ProcessEnv, LegacyTintLoops) {
    if (!legacySet()) GTEST_SKIP() << "needs QMB_LEGACYANIM (clay_tests.cmake)";
    // 300 frames at 30 a second loop every 5 s instead of 10.
    OpaLoader many = animw::tintedLoader(300, 1);
    many.animate(2.5f);
    EXPECT_NEAR(many.meshes[0].color[0], 150, 1e-3f);
    many.animate(6.0f);
    EXPECT_NEAR(many.meshes[0].color[0], 60, 1e-3f);
    OpaLoader one = animw::tintedLoader(1, 1);
    one.animate(3.3f);
    EXPECT_EQ(one.meshes[0].color[0], 0);
    EXPECT_EQ(one.meshes[0].color[3], 1);
}

TEST(ProcessEnv, DebugLines) {
    if (!std::getenv("QMB_MATDBG") || !std::getenv("QMB_BIRDDBG"))
        GTEST_SKIP() << "needs QMB_MATDBG and QMB_BIRDDBG (clay_tests.cmake)";
    std::vector<float> cells;
    for (int f = 0; f < 4; ++f) cells.insert(cells.end(), {0.5f, 0, float(f), 0, 0.5f, 0});
    OpaLoader a = animw::uvLoader(cells);
    OpaLoader::Node n;
    n.name = "Bird";
    n.translation[0] = 2;
    a.animNodes.push_back(n);
    a.nodeTracks["Bird"].scale = {3, 1, 1, {1, 1, 1}};
    a.meshes.emplace_back();
    a.animRecs.push_back({1, 0, {0, 0, 0, 3, 4, 0}});
    testing::internal::CaptureStderr();
    a.animate(2.5f / 30);
    const std::string log = testing::internal::GetCapturedStderr();
    // Under the legacy switch the atlas flips; its line names frame 1 of 4.
    EXPECT_NE(log.find("[MATDBG] t=0.08 mesh#0 'Water' FLIP fr=1/4 M=[1.000 0.000] "
                       "uv0=(1.0000,0.0000)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[BIRDDBG] mesh#1 node=0  nodeWt=(2.00,0.00,0.00)  "
                       "baseAABB=(0.00,0.00,0.00)..(3.00,4.00,0.00)  diag=5.00\n"),
              std::string::npos)
        << log;
}

}  // namespace
