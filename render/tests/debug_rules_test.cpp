// The debug views' pure rules: which view a request gives, the mesh-identity and cost
// colours, and which meshes the verbose-log switch chooses. No GPU.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/cost_doubling.h"
#include "render/debug_colours.h"
#include "render/renderer.h"

namespace {

TEST(DebugRules, RequestedViewToViewInForce) {
    struct Case {
        int32_t asked;
        bool wireframe;
        int32_t got;
    };
    const Case cases[] = {{1, true, 1},  {1, false, 2},   {2, false, 2}, {3, true, 3},
                          {4, true, 4},  {5, true, 4},    {9, false, 4}, {0, true, 0},
                          {-1, true, 0}, {-100, false, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(render::wantedDebugView(c.asked, c.wireframe), c.got)
            << c.asked << " wireframe " << c.wireframe;
}

TEST(DebugRules, IdentityColourIsAStableBrightHue) {
    float c[4];
    render::meshIdColour(0, 0.5f, c);
    EXPECT_NEAR(c[0], 0.9f, 1e-6f);
    EXPECT_NEAR(c[1], 0.495f, 1e-6f);
    EXPECT_NEAR(c[2], 0.495f, 1e-6f);
    EXPECT_EQ(c[3], 0.5f);
    // Every id gives value 0.9 (the largest channel) and a channel at least 0.9 x 0.15 apart.
    for (uint32_t id : {1u, 2u, 7u, 1000u, 0xFFFFFFFFu}) {
        render::meshIdColour(id, 1.0f, c);
        const float hi = std::max({c[0], c[1], c[2]}), lo = std::min({c[0], c[1], c[2]});
        EXPECT_NEAR(hi, 0.9f, 1e-5f) << id;
        EXPECT_GE(hi - lo, 0.9f * 0.45f - 1e-5f) << id;
        EXPECT_LE(hi - lo, 0.9f * 0.85f + 1e-5f) << id;
    }
    float a[4], b[4];
    render::meshIdColour(1, 1, a);
    render::meshIdColour(2, 1, b);
    EXPECT_FALSE(a[0] == b[0] && a[1] == b[1] && a[2] == b[2]);
}

TEST(DebugRules, CostColourRamp) {
    const float scale = 0.25f, lo = scale / 50;
    struct Case {
        float cost;
        bool known;
        float rgb[3];
    };
    const Case cases[] = {
        {0.1f, false, {0.5f, 0.5f, 0.5f}},                 // no entry
        {-1.0f, true, {0.5f, 0.5f, 0.5f}},                 // not measured yet
        {lo, true, {0, 0.95f, 0.12f}},                     // green
        {lo / 10, true, {0, 0.95f, 0.12f}},                // cheaper is still green
        {lo * std::sqrt(50.0f), true, {1, 0.95f, 0.12f}},  // yellow half way
        {scale, true, {1, 0.1f, 0.12f}},                   // red
        {scale * 100, true, {1, 0.1f, 0.12f}},
    };
    for (const Case& c : cases) {
        float out[4];
        render::costColour(c.cost, c.known, scale, out);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], c.rgb[k], 1e-4f) << c.cost << " " << k;
        EXPECT_EQ(out[3], 0.75f);
    }
}

TEST(DebugRules, VerboseLogSwitch) {
    struct Case {
        const char* value;
        const char* name;
        bool chosen;
    };
    const Case cases[] = {
        {nullptr, "anything", false}, {"", "anything", false},      {"01", "floor01", true},
        {"01", "floor1", false},      {"1,2", "m2", true},          {"1,2", "m1", true},
        {"1,2", "m3", false},         {",,wall,,", "a wall", true}, {",,", "x", false},
        {"Wall", "wall", false},
    };
    for (const Case& c : cases) {
        uint32_t ones = 0;
        EXPECT_EQ(HslRenderer::debugMeshRule(c.value, c.name, ones), c.chosen)
            << (c.value ? c.value : "(unset)") << " / " << c.name;
    }
    // "1" answers yes to the first six questions, whatever the mesh, then no.
    uint32_t ones = 0;
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(HslRenderer::debugMeshRule("1", "", ones)) << i;
    EXPECT_FALSE(HslRenderer::debugMeshRule("1", "1", ones));
}

// Tile-based GPUs: two frames of three double one eligible mesh, round robin.
TEST(CostDoubling, ChoosesEligibleMeshesOnTwoFramesOfThree) {
    render::CostDoubling d;
    const bool eligible[4] = {true, false, true, true};  // mesh 1 is sky or out of view
    std::vector<int32_t> got;
    for (int f = 0; f < 9; ++f) got.push_back(d.choose(4, [&](size_t i) { return eligible[i]; }));
    const std::vector<int32_t> want = {-1, 2, 3, -1, 0, 2, -1, 3, 0};
    EXPECT_EQ(got, want);
    render::CostDoubling none;
    EXPECT_EQ(none.choose(3, [](size_t) { return false; }), -1);
    EXPECT_EQ(none.choose(3, [](size_t) { return false; }), -1);
    EXPECT_EQ(none.choose(0, [](size_t) { return true; }), -1);
}

// A cost appears only after three doubled frames and a baseline: the smallest doubled time
// less the smallest baseline, never below 0.
TEST(CostDoubling, CostAfterThreeSamplesOverTheBaseline) {
    render::CostDoubling d;
    std::vector<float> cost;
    d.record(1, 9.0f, 2, cost);  // doubled before any baseline
    d.record(1, 8.0f, 2, cost);
    d.record(1, 7.5f, 2, cost);
    ASSERT_EQ(cost.size(), 2u);
    EXPECT_EQ(cost[1], -1.0f);  // three samples, but nothing to compare with
    d.record(-1, 6.0f, 2, cost);
    d.record(-1, 5.0f, 2, cost);
    EXPECT_EQ(cost[1], -1.0f);
    d.record(1, 8.5f, 2, cost);
    EXPECT_FLOAT_EQ(cost[1], 2.5f);  // 7.5 - 5.0
    d.record(0, 4.0f, 2, cost);
    d.record(0, 4.5f, 2, cost);
    EXPECT_EQ(cost[0], -1.0f);
    d.record(0, 4.2f, 2, cost);
    EXPECT_EQ(cost[0], 0.0f);  // faster than the baseline: no cost
    // A mesh number past the list is ignored; a new mesh count starts afresh.
    d.record(7, 1.0f, 2, cost);
    d.record(0, 9.0f, 3, cost);
    EXPECT_EQ(cost, std::vector<float>({-1.0f, -1.0f, -1.0f}));
    d.reset();
    for (int i = 0; i < 3; ++i) d.record(2, 9.0f, 3, cost);
    EXPECT_EQ(cost[2], -1.0f);  // the baseline went with the reset
}

}  // namespace
