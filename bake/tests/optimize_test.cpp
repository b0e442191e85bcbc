// The bake optimisation entry: its switches, the animation rules, the walk grid it hands on and
// the summary line, with the walk world and the animation targets replaced by counting seams.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bake/optimize.h"
#include "testing/env_guard.h"
#include "walk/walk_grid.h"

namespace {

using testing_support::EnvGuard;
using V = std::array<float, 3>;

// A SPIR-V header alone: magic, version 1.0, no generator, an id bound of 1 and the reserved 0. No
// instruction follows, yet a program with these words in both stages is listed as solid in
// DebugListing.
const std::vector<uint32_t> kHeader = {0x07230203u, 0x00010000u, 0, 1, 0};

// Builds the corners o, o + e1, o + e1 + e2 and o + e2 in that order, then two triangles that
// share the diagonal from o. The quad named "seen" thus runs from (1, 0.5, -2.5) to (2, 1.5,
// -2.5).
MeshData quadMesh(const char* name, V o, V e1, V e2) {
    MeshData m;
    m.name = name;
    m.program = "solid";
    const V b = {o[0] + e1[0], o[1] + e1[1], o[2] + e1[2]};
    const V c = {b[0] + e2[0], b[1] + e2[1], b[2] + e2[2]};
    const V d = {o[0] + e2[0], o[1] + e2[1], o[2] + e2[2]};
    for (const V& v : {o, b, c, d}) m.positions.insert(m.positions.end(), v.begin(), v.end());
    m.indices = {0, 1, 2, 0, 2, 3};
    m.indexCount = 6;
    return m;
}

// A wall at z = -1 in front of the spawn at the origin, a quad hidden behind it and one seen
// beside it; the walk grid has an area but nowhere to stand, so the spawn's four spots alone.
struct Fixture {
    HslScene scene;
    HomeWorld world;
    // Both counters go up inside the seams, so a test can tell how far a run got before it
    // refused.
    int walkCalls = 0;
    int targetCalls = 0;
    std::vector<uint8_t> targetStream;
    std::vector<int32_t> targets;

    Fixture() {
        ShaderProgramSrc p;
        p.vertex = kHeader;
        p.fragment = kHeader;
        scene.programs["solid"] = p;
        // The wall covers x from -3 to 0.2. From x = 0, z = 0 a line to the hidden quad's near
        // edge at x = -0.5 crosses the wall's plane at x = -0.2, inside it; a line to the seen
        // quad's edge at x = 1 crosses at 0.4, past the wall's end.
        scene.meshes.push_back(quadMesh("wall", {-3, -1, -1}, {3.2f, 0, 0}, {0, 5, 0}));
        scene.meshes.push_back(quadMesh("hidden", {-1.5f, 0.5f, -2.5f}, {1, 0, 0}, {0, 1, 0}));
        scene.meshes.push_back(quadMesh("seen", {1.0f, 0.5f, -2.5f}, {1, 0, 0}, {0, 1, 0}));
        auto grid = std::make_shared<WalkGrid>();
        grid->params[0] = 0.1f;
        grid->params[1] = 0.4f;
        grid->width = 1;
        grid->height = 1;
        // One cell needs two entries, and equal ones mean that the cell holds no span.
        grid->cellStart = {0, 0};
        grid->area = 2;
        world.grid = grid;
        world.spawns.push_back(WorldPoint());
    }
    // The lambdas hold this fixture's address and read world and targets when called. Tests can
    // therefore change both up to the run, and the fixture has to outlive the seams.
    optimize_detail::Seams seams() {
        optimize_detail::Seams s;
        s.walkWorld = [this](const HslScene&) {
            ++walkCalls;
            return world;
        };
        s.targets = [this](const std::vector<uint8_t>& stream) {
            ++targetCalls;
            targetStream = stream;
            return targets;
        };
        return s;
    }
    // Builds new seams for the run and returns what it printed on stderr through err, whether it
    // succeeded or not.
    bool run(VisibilityResult& r, BakeOptions& o, std::string& err) {
        testing::internal::CaptureStderr();
        const bool ok = optimize_detail::optimizeForBake(scene, nullptr, r, o, {}, seams());
        err = testing::internal::GetCapturedStderr();
        return ok;
    }
};

// The guards are members, so they are built before the constructor body clears the variables.
// Declare this ahead of the fixture in a test; a switch left in the caller's environment would
// otherwise change the result.
struct Switches {
    EnvGuard a{"OH_NO_VIS_CULL"}, b{"OH_VIS_DRYRUN"}, c{"OH_VIS_SPOTS"}, d{"OH_VIS_DEBUG"};
    Switches() {
        for (const char* n : {"OH_NO_VIS_CULL", "OH_VIS_DRYRUN", "OH_VIS_SPOTS", "OH_VIS_DEBUG"})
            unsetenv(n);
    }
};

TEST(OptimizeForBake, BakesAndHandsOnTheGridTheSpotsUsed) {
    Switches sw;
    Fixture f;
    VisibilityResult r;
    BakeOptions o;
    // Old text in the options has to be replaced by the grid of this run.
    o.walkGrid = "stale";
    std::string err;
    ASSERT_TRUE(f.run(r, o, err));
    EXPECT_EQ(f.walkCalls, 1);
    EXPECT_EQ(f.targetCalls, 0);  // no saver
    EXPECT_EQ(o.vis, &r);
    EXPECT_EQ(o.walkGrid, encodeWalkGrid(*f.world.grid));
    EXPECT_FALSE(o.walkGrid.empty());
    // One flag a mesh: only the quad behind the wall is replaced, two of the six triangles, hence
    // 33.3% in the summary.
    EXPECT_EQ(r.replaced, (std::vector<uint8_t>{0, 1, 0}));
    EXPECT_EQ(r.spots, 4u);
    const std::string head =
        "[optimize] from 4 eye spots: 2 of 6 triangles left out (33.3%), 1 meshes emptied, 0 "
        "thinned, ";
    // The time at the end of the line varies, so the fixed start is compared as text and the rest
    // by its shape.
    ASSERT_EQ(err.rfind(head, 0), 0u) << err;
    const std::string secs = err.substr(head.size());  // "N.N s\n"
    // The shortest ending, "0.0 s" and a newline, has six characters: the point is the fifth from
    // the end, and the space is the first character that is neither digit nor point.
    ASSERT_GE(secs.size(), 6u) << err;
    EXPECT_EQ(secs.substr(secs.size() - 3), " s\n") << err;
    EXPECT_EQ(secs[secs.size() - 5], '.') << err;
    EXPECT_EQ(secs.find_first_not_of("0123456789."), secs.size() - 3) << err;
}

TEST(OptimizeForBake, Refusals) {
    Switches sw;
    struct Case {
        const char* name;
        std::function<void(Fixture&)> setup;
        const char* reason;
        int walkCalls;
        const char* printed;
    };
    // The first two cases refuse before the walk world is asked for and print nothing; the last
    // two need it and print their reason. An empty value is enough to switch the step off.
    const Case cases[] = {
        {"switched off", [](Fixture&) { setenv("OH_NO_VIS_CULL", "", 1); },
         "turned off (OH_NO_VIS_CULL)", 0, ""},
        {"player without saver",
         [](Fixture& f) { f.scene.player = [](float, std::vector<MeshData>&) {}; },
         "the home's animation can't be stored (it isn't baked)", 0, ""},
        {"no walkable area", [](Fixture& f) { f.world.grid = nullptr; }, "no walkable area", 1,
         "[optimize] nothing left out: no walkable area\n"},
        {"nowhere to stand", [](Fixture& f) { f.world.spawns.clear(); }, "nowhere to stand", 1,
         "[optimize] nothing left out: nowhere to stand\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.setup(f);
        VisibilityResult r;
        // The result and the options carry leftovers of an earlier run, so the checks below show
        // that a refusal clears the options.
        r.spots = 3;
        BakeOptions o;
        o.vis = &r;
        o.walkGrid = "stale";
        std::string err;
        EXPECT_FALSE(f.run(r, o, err));
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(f.walkCalls, c.walkCalls);
        EXPECT_EQ(o.vis, nullptr);
        EXPECT_EQ(o.walkGrid, "");
        EXPECT_EQ(err, c.printed);
        // Switches lives for the whole loop, so the variable must go here or every later case
        // would be refused as switched off.
        unsetenv("OH_NO_VIS_CULL");
    }
}

TEST(OptimizeForBake, SaverTargetsStayWhateverIsSeen) {
    Switches sw;
    Fixture f;
    f.scene.player = [](float, std::vector<MeshData>&) {};
    // With a saver the player no longer causes a refusal, and the saver's bytes must reach the
    // targets seam unchanged.
    f.scene.saver = [](std::vector<uint8_t>& out) { out = {9, 8, 7}; };
    f.targets = {1};  // the hidden quad
    VisibilityResult r;
    BakeOptions o;
    std::string err;
    ASSERT_TRUE(f.run(r, o, err));
    EXPECT_EQ(f.targetCalls, 1);
    EXPECT_EQ(f.targetStream, (std::vector<uint8_t>{9, 8, 7}));
    // Mesh 1 would be emptied, as in the first test, but as an animation target it keeps all its
    // triangles.
    EXPECT_EQ(r.replaced, (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(r.keptTris, r.totalTris);
}

TEST(OptimizeForBake, DryRunAndEmptyScene) {
    Switches sw;
    {
        Fixture f;
        setenv("OH_VIS_DRYRUN", "1", 1);
        VisibilityResult r;
        BakeOptions o;
        std::string err;
        ASSERT_TRUE(f.run(r, o, err));
        EXPECT_EQ(o.vis, &r);
        EXPECT_EQ(o.walkGrid, encodeWalkGrid(*f.world.grid));
        // A dry run still counts the mesh it would have emptied, but replaces nothing and keeps
        // every triangle.
        EXPECT_EQ(r.replaced, (std::vector<uint8_t>{0, 0, 0}));
        EXPECT_EQ(r.keptTris, r.totalTris);
        EXPECT_EQ(r.emptied, 1u);
        EXPECT_EQ(err.rfind("[optimize] from 4 eye spots: 0 of 6 triangles left out (0.0%), 1 "
                            "meshes emptied, 0 thinned, ",
                            0),
                  0u)
            << err;
        // Cleared before the second half, which would otherwise be a dry run as well.
        unsetenv("OH_VIS_DRYRUN");
    }
    Fixture f;
    f.scene.meshes.clear();
    VisibilityResult r;
    BakeOptions o;
    std::string err;
    // With no triangles at all the share must read 0.0% rather than come from a division by zero.
    ASSERT_TRUE(f.run(r, o, err));
    EXPECT_EQ(err.rfind("[optimize] from 4 eye spots: 0 of 0 triangles left out (0.0%), 0 meshes "
                        "emptied, 0 thinned, ",
                        0),
              0u)
        << err;
}

TEST(OptimizeForBake, DebugListing) {
    Switches sw;
    Fixture f;
    // No program of this name is in the scene, so the listing must call the mesh kept instead of
    // solid.
    f.scene.meshes[2].program = "missing";
    setenv("OH_VIS_DEBUG", "1", 1);
    VisibilityResult r;
    BakeOptions o;
    std::string err;
    ASSERT_TRUE(f.run(r, o, err));
    std::string want;
    const struct {
        const char *name, *label;
        size_t kept;
        const char* program;
    } lines[] = {{"wall", "solid", 2, "solid"},
                 {"hidden", "solid", 0, "solid"},
                 {"seen", "kept ", 2, "missing"}};
    for (const auto& l : lines) {
        char line[256];
        // The label "kept " has a trailing space to be as wide as "solid", which keeps the columns
        // in line.
        std::snprintf(line, sizeof line, "[optimize] %-50s %s %6zu -> %6zu tris  [%s]\n", l.name,
                      l.label, size_t(2), l.kept, l.program);
        want += line;
    }
    // Only the start is compared, as the summary with its varying time comes after the listing.
    EXPECT_EQ(err.rfind(want, 0), 0u) << err;
}

}  // namespace

namespace {

// The spots stand on the walk grid as it is stored, heights in 5 mm steps: a neighbour 0.402 m
// up is stored 0.400 m up, one step (0.4 m) away, which joins the two cells and takes the edge
// spots between them away. A bake of the baked scene reads the stored grid back, so it must
// find the same spots and decide the same.
TEST(OptimizeForBake, SpotsStandOnTheGridAsStored) {
    Switches sw;
    Fixture f;
    auto grid = std::make_shared<WalkGrid>(*f.world.grid);
    grid->width = 2;
    // Two cells with one span each: cell 0 holds span 0 and cell 1 holds span 1.
    grid->cellStart = {0, 1, 2};
    WalkSpan low, high;
    low.lo = high.lo = -0.1f;
    low.hi = 0;
    // 0.402 / 0.005 is 80.4, stored as 80 steps or 0.400 m. Unrounded, the cell would be more than
    // one step up and the edge spots would stay.
    high.hi = 0.402f;
    low.flags = high.flags = 0x08;  // walkable
    grid->spans = {low, high};
    f.world.grid = grid;
    VisibilityResult r;
    BakeOptions o;
    std::string err;
    ASSERT_TRUE(f.run(r, o, err)) << err;
    const std::shared_ptr<const WalkGrid> stored = decodeWalkGrid(o.walkGrid);
    ASSERT_TRUE(stored);
    VisibilityOptions v;
    VisibilityResult again;
    testing::internal::CaptureStderr();
    // The second run stands on the decoded grid, as a bake of the baked scene would, and must give
    // the same spots and kept indices.
    ASSERT_TRUE(bakeVisibility(f.scene, f.world, stored.get(), nullptr, again, v));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.spots, again.spots);
    EXPECT_EQ(r.replaced, again.replaced);
    EXPECT_EQ(r.keptIndices, again.keptIndices);
}

}  // namespace
