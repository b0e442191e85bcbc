// The visibility bake: eye spots on hand-made walk grids and at the world's points, the
// refusals, the mesh classes and the decisions on small scenes built in code.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bake/visbake_depth.h"
#include "bake/visibility_bake.h"
#include "testing/env_guard.h"

namespace {

using Spot = std::array<float, 3>;
using testing_support::EnvGuard;

constexpr float kEyes[4] = {0.35f, 0.9f, 1.45f, 2.0f};

// A walk grid built cell by cell: every cell starts empty.
struct GridBuilder {
    int w, h;
    float cell, step;
    std::vector<std::vector<WalkSpan>> cells;
    GridBuilder(int width, int height, float c, float maxStep = 0.4f)
        : w(width), h(height), cell(c), step(maxStep), cells(size_t(width * height)) {}
    void span(int x, int z, float lo, float hi, uint8_t flags) {
        WalkSpan s;
        s.lo = lo;
        s.hi = hi;
        s.flags = flags;
        cells[size_t(z * w + x)].push_back(s);
    }
    void floor(int x0, int x1, int z0, int z1, float hi = 0) {
        for (int z = z0; z <= z1; ++z)
            for (int x = x0; x <= x1; ++x) span(x, z, hi - 0.1f, hi, 0x08);
    }
    WalkGrid build(double area = 1.0) const {
        WalkGrid g;
        g.params[0] = cell;
        g.params[1] = step;
        g.width = w;
        g.height = h;
        g.area = area;
        for (const auto& c : cells) {
            g.cellStart.push_back(uint32_t(g.spans.size()));
            g.spans.insert(g.spans.end(), c.begin(), c.end());
        }
        g.cellStart.push_back(uint32_t(g.spans.size()));
        return g;
    }
};

std::vector<Spot> spotsOf(const WalkGrid& g, float spacing = 0.35f) {
    std::vector<Spot> out;
    visbake_detail::gridSpots(g, spacing, 0.4f, kEyes, out);
    return out;
}

// Cell index of a world coordinate on a grid with its origin at 0.
int cellOf(float v, float c) { return int(std::floor(v / c)); }

TEST(VisibilitySpots, PlacementTable) {
    struct Case {
        const char* name;
        std::function<WalkGrid()> grid;
        long count;  // -1: not checked
        // Checked against the spots beyond x index `beyond` (-1: none checked): their cell x
        // indices and heights.
        int beyond;
        std::vector<std::pair<int, float>> outside;
    };
    const Case cases[] = {
        // 9 x 9 at 0.1 m: step 4, half 2, reach 4. Interior: only cell (4, 4), a column of
        // four. Edge cells where x + z is even (16 of them): four spots a missing neighbour,
        // 0.4 m out, and four at the centre.
        {"0.1 m open floor",
         [] {
             GridBuilder b(9, 9, 0.1f);
             b.floor(0, 8, 0, 8);
             return b.build();
         },
         4 + 4 * 12 + 12 * 8,
         -1,
         {}},
        // 6 x 6 at 0.15 m: step 2, every edge span; interior multiples of 2: four cells.
        {"0.15 m open floor",
         [] {
             GridBuilder b(6, 6, 0.15f);
             b.floor(0, 5, 0, 5);
             return b.build();
         },
         16 + 4 * 12 + 16 * 8,
         -1,
         {}},
        // One row: floor on x 0..4, nothing beyond (a drop): spots 4 cells out at every height.
        {"floor ending at a drop",
         [] {
             GridBuilder b(10, 1, 0.1f);
             b.floor(0, 4, 0, 0);
             return b.build();
         },
         -1,
         4,
         {{8, 0.35f}, {8, 0.9f}, {8, 1.45f}, {8, 2.0f}}},
        // A wall up to 1.6 m in the next cell: nothing past it for the heights it covers; the
        // eye at 2.0 m looks over it.
        {"floor ending at a wall",
         [] {
             GridBuilder b(10, 1, 0.1f);
             b.floor(0, 4, 0, 0);
             b.span(5, 0, -0.5f, 1.6f, 0);
             return b.build();
         },
         -1,
         4,
         {{8, 2.0f}}},
        // A wall further out (cell 6, n = 2) from 0.5 to 1.5 m: the covered heights stop one
        // cell out.
        {"wall two cells out",
         [] {
             GridBuilder b(10, 1, 0.1f);
             b.floor(0, 4, 0, 0);
             b.span(6, 0, 0.5f, 1.5f, 0);
             return b.build();
         },
         -1,
         4,
         {{8, 0.35f}, {5, 0.9f}, {5, 1.45f}, {8, 2.0f}}},
        {"no walkable span",
         [] {
             GridBuilder b(4, 4, 0.1f);
             for (int x = 0; x < 4; ++x) b.span(x, 0, 0, 1, 0x01);
             return b.build();
         },
         0,
         -1,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WalkGrid g = c.grid();
        const std::vector<Spot> spots = spotsOf(g);
        if (c.count >= 0) {
            EXPECT_EQ(long(spots.size()), c.count);
        }
        if (c.beyond < 0) continue;
        std::vector<std::pair<int, float>> outside;
        for (const Spot& s : spots)
            if (cellOf(s[0], g.params[0]) > c.beyond) outside.push_back({cellOf(s[0], 0.1f), s[1]});
        EXPECT_EQ(outside, c.outside);
    }
}

TEST(VisibilitySpots, OrderAndPositions) {
    GridBuilder b(9, 9, 0.1f);
    b.floor(0, 8, 0, 8, 1.0f);
    WalkGrid g = b.build();
    g.originX = 10;
    g.originZ = -20;
    const std::vector<Spot> spots = spotsOf(g);
    ASSERT_GE(spots.size(), 12u);
    // Cell (0, 0): no neighbour at -x, then none at -z (edge spots by direction, then by
    // height), then its four centre spots.
    for (int e = 0; e < 4; ++e) {
        EXPECT_FLOAT_EQ(spots[size_t(e)][0], -3.5f * 0.1f + 10);
        EXPECT_FLOAT_EQ(spots[size_t(e)][1], 1.0f + kEyes[e]);
        EXPECT_FLOAT_EQ(spots[size_t(e)][2], 0.05f - 20);
        EXPECT_FLOAT_EQ(spots[size_t(4 + e)][0], 0.05f + 10);
        EXPECT_FLOAT_EQ(spots[size_t(4 + e)][2], -3.5f * 0.1f - 20);
        EXPECT_FLOAT_EQ(spots[size_t(8 + e)][0], 0.05f + 10);
        EXPECT_FLOAT_EQ(spots[size_t(8 + e)][1], 1.0f + kEyes[e]);
        EXPECT_FLOAT_EQ(spots[size_t(8 + e)][2], 0.05f - 20);
    }
    // The next spots belong to cell (2, 0) (x + z even): its -z edge spots.
    EXPECT_FLOAT_EQ(spots[12][0], 0.25f + 10);
    EXPECT_FLOAT_EQ(spots[12][2], -3.5f * 0.1f - 20);
}

TEST(VisibilitySpots, WorldPointsAndSwitch) {
    GridBuilder b(4, 4, 0.1f);  // no walkable span: the spots come from the world alone
    const WalkGrid g = b.build();
    HomeWorld world;
    WorldPoint seat, spawn, hot, broken;
    seat.pos[0] = 1, seat.pos[1] = 2, seat.pos[2] = 3;
    spawn.pos[0] = -1;
    hot.pos[2] = 5;
    broken.pos[1] = NAN;
    world.seats = {seat, broken};
    world.spawns = {broken, spawn};
    world.hotspots = {hot};
    broken.pos[1] = 0;
    broken.pos[0] = INFINITY;
    world.hotspots.push_back(broken);
    VisibilityOptions o;
    std::vector<Spot> want = {{1, 2 + 0.5f, 3}, {1, 2 + 0.8f, 3}, {1, 2 + 1.1f, 3}};
    for (float e : kEyes) want.push_back({-1, e, 0});
    for (float e : kEyes) want.push_back({0, e, 5});

    EnvGuard guard("OH_VIS_SPOTS");
    unsetenv("OH_VIS_SPOTS");
    int passes = -1;
    EXPECT_EQ(visbake_detail::eyeSpots(&g, world, o, &passes), want);
    EXPECT_EQ(passes, 1);

    struct Switch {
        const char* value;
        std::vector<size_t> picks;
    };
    const Switch switches[] = {
        {"1", {0}},
        {"0", {0}},
        {"x", {0}},
        {"3", {0, 3, 7}},
        {"11", {}},
        {"12", {}},
        {"99999999999999999999999", {}},
    };
    for (const Switch& s : switches) {
        SCOPED_TRACE(s.value);
        setenv("OH_VIS_SPOTS", s.value, 1);
        std::vector<Spot> expect;
        for (size_t i : s.picks) expect.push_back(want[i]);
        if (s.picks.empty()) expect = want;
        EXPECT_EQ(visbake_detail::eyeSpots(&g, world, o, nullptr), expect);
    }
}

TEST(VisibilitySpots, CapGrowsTheSpacing) {
    GridBuilder b(300, 300, 0.1f);
    b.floor(0, 299, 0, 299);
    const WalkGrid g = b.build(900);
    HomeWorld world;
    VisibilityOptions o;
    EnvGuard guard("OH_VIS_SPOTS");
    unsetenv("OH_VIS_SPOTS");

    const size_t first = spotsOf(g).size();
    ASSERT_GT(first, 9000u);
    int passes = 0;
    const std::vector<Spot> spots = visbake_detail::eyeSpots(&g, world, o, &passes);
    EXPECT_LE(spots.size(), 9000u);
    EXPECT_GT(spots.size(), 4000u);  // grown towards the cap, not far past it
    EXPECT_GE(passes, 2);
    EXPECT_LE(passes, 6);

    // A cap that cannot be met: six passes, and the spots of the sixth stay.
    o.maxSpots = 1;
    const std::vector<Spot> many = visbake_detail::eyeSpots(&g, world, o, &passes);
    EXPECT_EQ(passes, 6);
    EXPECT_GT(many.size(), 1u);

    // The bake itself, one texel a face: the same spots in milliseconds.
    HslScene scene;
    VisibilityResult r;
    VisibilityOptions fast;
    fast.faceSize = 1;
    ASSERT_TRUE(bakeVisibility(scene, world, &g, nullptr, r, fast));
    EXPECT_EQ(r.spots, spots.size());
}

// ---- Scenes in code ----

const std::vector<uint32_t> kHeader = {0x07230203u, 0x00010000u, 0, 1, 0};

std::vector<uint32_t> withOp(uint32_t opcode) {
    std::vector<uint32_t> w = kHeader;
    w.push_back((1u << 16) | opcode);
    return w;
}

void addProgram(HslScene& s, const std::string& name, bool staticVertex, bool solidFragment) {
    ShaderProgramSrc p;
    p.name = name;
    p.vertex = staticVertex ? kHeader : withOp(87);      // 87: an image sample
    p.fragment = solidFragment ? kHeader : withOp(252);  // 252: OpKill
    s.programs[name] = p;
}

using V = std::array<float, 3>;

MeshData meshOf(const std::string& name, const std::vector<std::array<V, 3>>& tris,
                const std::string& program = "solid") {
    MeshData m;
    m.name = name;
    m.program = program;
    for (const auto& t : tris)
        for (const V& v : t) {
            m.indices.push_back(uint32_t(m.positions.size() / 3));
            m.positions.insert(m.positions.end(), v.begin(), v.end());
        }
    m.indexCount = uint32_t(m.indices.size());
    return m;
}

// Two triangles of the rectangle at corner o with edges e1, e2.
std::vector<std::array<V, 3>> quad(V o, V e1, V e2) {
    const V b = {o[0] + e1[0], o[1] + e1[1], o[2] + e1[2]};
    const V c = {b[0] + e2[0], b[1] + e2[1], b[2] + e2[2]};
    const V d = {o[0] + e2[0], o[1] + e2[1], o[2] + e2[2]};
    return {{o, b, c}, {o, c, d}};
}

std::vector<std::array<V, 3>> cube(V c, float h) {
    std::vector<std::array<V, 3>> out;
    const float s = 2 * h;
    auto add = [&](const std::vector<std::array<V, 3>>& q) {
        out.insert(out.end(), q.begin(), q.end());
    };
    add(quad({c[0] + h, c[1] - h, c[2] - h}, {0, s, 0}, {0, 0, s}));
    add(quad({c[0] - h, c[1] - h, c[2] - h}, {0, s, 0}, {0, 0, s}));
    add(quad({c[0] - h, c[1] + h, c[2] - h}, {s, 0, 0}, {0, 0, s}));
    add(quad({c[0] - h, c[1] - h, c[2] - h}, {s, 0, 0}, {0, 0, s}));
    add(quad({c[0] - h, c[1] - h, c[2] + h}, {s, 0, 0}, {0, s, 0}));
    add(quad({c[0] - h, c[1] - h, c[2] - h}, {s, 0, 0}, {0, s, 0}));
    return out;
}

// A closed room (half side 3 around (0, 1.5, 0)) seen from one spawn point at the origin, a
// wall at z = -1 hiding everything behind it with x < 0.2, and meshes placed by the tests.
struct RoomScene {
    HslScene scene;
    HomeWorld world;
    WalkGrid grid;
    RoomScene() {
        addProgram(scene, "solid", true, true);
        scene.meshes.push_back(meshOf("room", cube({0, 1.5f, 0}, 3)));
        scene.meshes.push_back(meshOf("wall", quad({-3, -1.5f, -1}, {3.2f, 0, 0}, {0, 6, 0})));
        WorldPoint spawn;
        world.spawns.push_back(spawn);
        GridBuilder b(2, 2, 0.1f);  // an area, but nowhere to stand: the spawn's spots alone
        grid = b.build();
    }
    int add(MeshData m) {
        scene.meshes.push_back(std::move(m));
        return int(scene.meshes.size() - 1);
    }
    bool bake(VisibilityResult& r, const std::vector<ObjectEdit>* edits = nullptr,
              std::vector<int32_t> keep = {}) {
        VisibilityOptions o;
        o.faceSize = 64;
        o.keepMeshes = std::move(keep);
        return bakeVisibility(scene, world, &grid, edits, r, o);
    }
};

// Behind the wall (hidden) and in the open right part (seen).
MeshData hiddenQuad(const char* name = "hidden", const char* program = "solid") {
    return meshOf(name, quad({-1.5f, 0.5f, -2.5f}, {1, 0, 0}, {0, 1, 0}), program);
}
MeshData seenQuad(const char* name = "seen", const char* program = "solid") {
    return meshOf(name, quad({1.0f, 0.5f, -2.5f}, {1, 0, 0}, {0, 1, 0}), program);
}

// A seen through the gap; B hidden behind the wall, small (so that the coarse depth levels
// its test reads lie behind the wall too) and sharing A's corner P; with `offCorner`, C, hidden,
// its corner 1e-6 from P.
MeshData ringMesh(bool offCorner) {
    const V p = {-1, 1, -2};
    const V pOff = {-1, 1, -2 + 1e-6f};
    std::vector<std::array<V, 3>> tris = {{p, V{1.5f, 0.5f, -2}, V{1.5f, 1.5f, -2}},
                                          {p, V{-1.1f, 0.95f, -2}, V{-1.1f, 1.05f, -2}}};
    if (offCorner) tris.push_back({pOff, V{-1.1f, 0.9f, -2}, V{-1.05f, 0.85f, -2}});
    return meshOf("ring", tris);
}

TEST(VisibilityBake, Refusals) {
    RoomScene rs;
    rs.add(hiddenQuad());
    WalkGrid flat = rs.grid;
    flat.area = 0;
    HomeWorld gravity = rs.world;
    gravity.gravity.push_back(WorldGravity());
    HomeWorld empty;
    struct Case {
        const char* name;
        const WalkGrid* grid;
        const HomeWorld* world;
        const char* reason;
        uint64_t totalTris;
    };
    const Case cases[] = {
        {"no grid, gravity too", nullptr, &gravity, "no walkable area", 0},
        {"no area", &flat, &rs.world, "no walkable area", 0},
        {"gravity zones", &rs.grid, &gravity, "gravity zones (you can stand on walls)", 0},
        {"nowhere to stand", &rs.grid, &empty, "nowhere to stand", 12 + 2 + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VisibilityResult r;
        r.spots = 7;
        r.replaced = {1};
        VisibilityOptions o;
        o.faceSize = 1;
        EXPECT_FALSE(bakeVisibility(rs.scene, *c.world, c.grid, nullptr, r, o));
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(r.keptIndices, std::vector<std::vector<uint32_t>>(rs.scene.meshes.size()));
        EXPECT_EQ(r.replaced, std::vector<uint8_t>(rs.scene.meshes.size(), 0));
        EXPECT_EQ(r.spots, 0u);
        EXPECT_EQ(r.ms, 0.0);
        EXPECT_EQ(r.totalTris, c.totalTris);
        EXPECT_EQ(r.keptTris + r.emptied + r.thinned, 0u);
    }
}

TEST(VisibilityBake, Classes) {
    const std::vector<std::array<V, 3>> tri = {{V{0, 0, 0}, V{1, 0, 0}, V{0, 1, 0}}};
    struct Case {
        const char* name;
        std::function<void(HslScene&, MeshData&)> setup;
        uint8_t want;
    };
    using visbake::kClassKept;
    using visbake::kClassSolid;
    using visbake::kClassWhole;
    const Case cases[] = {
        {"plain", [](HslScene&, MeshData&) {}, kClassSolid},
        {"sky", [](HslScene&, MeshData& m) { m.sky = 1; }, kClassKept},
        {"overlay", [](HslScene&, MeshData& m) { m.overlay = 2; }, kClassKept},
        {"skinned", [](HslScene&, MeshData& m) { m.skinned = 1; }, kClassKept},
        {"vertex animation", [](HslScene&, MeshData& m) { m.hasVat = 1; }, kClassKept},
        {"joint matrices", [](HslScene&, MeshData& m) { m.jointMatrices.assign(16, 0); },
         kClassKept},
        {"two indices", [](HslScene&, MeshData& m) { m.indices.resize(2); }, kClassKept},
        {"no positions", [](HslScene&, MeshData& m) { m.positions.clear(); }, kClassKept},
        {"animated", [](HslScene& s, MeshData&) { s.animatedMeshes = {0}; }, kClassKept},
        {"rig group",
         [](HslScene& s, MeshData&) {
             s.animGroups.resize(2);
             s.animGroups[1].meshes = {0};
         },
         kClassKept},
        {"marks out of range",
         [](HslScene& s, MeshData&) {
             s.animatedMeshes = {-1, 1};
             s.animGroups.resize(1);
             s.animGroups[0].meshes = {7, -3};
         },
         kClassSolid},
        {"Vegetation_01",
         [](HslScene& s, MeshData& m) {
             m.program = "Vegetation_01";
             addProgram(s, m.program, true, true);
         },
         kClassKept},
        {"veg_",
         [](HslScene& s, MeshData& m) {
             m.program = "shaders/veg_leaf";
             addProgram(s, m.program, true, true);
         },
         kClassKept},
        {"billboard",
         [](HslScene& s, MeshData& m) {
             m.program = "Sprite_BillBoard";
             addProgram(s, m.program, true, true);
         },
         kClassKept},
        {"moving vertex stage",
         [](HslScene& s, MeshData& m) {
             m.program = "mv";
             addProgram(s, m.program, false, true);
         },
         kClassKept},
        {"missing program", [](HslScene&, MeshData& m) { m.program = "nowhere"; }, kClassKept},
        {"discarding fragment",
         [](HslScene& s, MeshData& m) {
             m.program = "cut";
             addProgram(s, m.program, true, false);
         },
         kClassWhole},
        {"blend", [](HslScene&, MeshData& m) { m.blend = 1; }, kClassWhole},
        {"additive", [](HslScene&, MeshData& m) { m.additive = 1; }, kClassWhole},
        {"cut-out", [](HslScene&, MeshData& m) { m.cutout = 1; }, kClassWhole},
        {"alpha mask", [](HslScene&, MeshData& m) { m.alphaMask = 1; }, kClassWhole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HslScene s;
        addProgram(s, "solid", true, true);
        MeshData m = meshOf("m", tri);
        c.setup(s, m);
        s.meshes.push_back(m);
        EXPECT_EQ(visbake_detail::meshClasses(s, nullptr, {}, nullptr),
                  std::vector<uint8_t>{c.want});
    }

    // keepMeshes and edits, -1 and out of range ignored; one test for two meshes of a program.
    HslScene s;
    addProgram(s, "solid", true, true);
    for (int k = 0; k < 4; ++k) s.meshes.push_back(meshOf("m", tri));
    std::vector<ObjectEdit> edits(3);
    edits[0].index = 2;
    edits[1].index = -1;
    edits[2].index = 4;
    int tests = 0;
    EXPECT_EQ(visbake_detail::meshClasses(s, &edits, {1, -1, 9}, &tests),
              (std::vector<uint8_t>{kClassSolid, kClassKept, kClassKept, kClassSolid}));
    EXPECT_EQ(tests, 1);
}

TEST(VisibilityBake, Decisions) {
    unsetenv("OH_VIS_SPOTS");
    RoomScene rs;
    const int hidden = rs.add(hiddenQuad());
    const int seen = rs.add(seenQuad());
    MeshData blendHidden = hiddenQuad("blend hidden");
    blendHidden.blend = 1;
    const int wholeHidden = rs.add(blendHidden);
    MeshData blendSeen = seenQuad("blend seen");
    blendSeen.blend = 1;
    const int wholeSeen = rs.add(blendSeen);
    // Outside the room altogether.
    const int outside = rs.add(meshOf("outside", quad({-1, 0, -5}, {2, 0, 0}, {0, 2, 0})));
    // A mesh with a triangle seen through the gap (A), a small hidden one that shares A's exact
    // corner position P (B, kept by the ring rule) and one whose corner lies 1e-6 from P (C).
    const int ring = rs.add(ringMesh(true));
    // A hidden mesh named in an edit and one in keepMeshes stay as they are.
    const int edited = rs.add(hiddenQuad("edited"));
    const int keep = rs.add(hiddenQuad("keep"));
    std::vector<ObjectEdit> edits(1);
    edits[0].index = edited;

    VisibilityResult r;
    ASSERT_TRUE(rs.bake(r, &edits, {keep}));
    EXPECT_EQ(r.reason, "");
    EXPECT_EQ(r.spots, 4u);
    EXPECT_GT(r.ms, 0.0);
    const std::vector<uint8_t> wantReplaced = {0, 0, 1, 0, 1, 0, 1, 1, 0, 0};
    EXPECT_EQ(r.replaced, wantReplaced);
    EXPECT_TRUE(r.keptIndices[hidden].empty());
    EXPECT_TRUE(r.keptIndices[seen].empty());
    EXPECT_TRUE(r.keptIndices[outside].empty());
    EXPECT_EQ(r.keptIndices[ring], (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(r.replaced[wholeHidden], 1);
    EXPECT_EQ(r.replaced[wholeSeen], 0);
    EXPECT_EQ(r.totalTris, 12u + 2 + 2 * 7 + 3);
    EXPECT_EQ(r.keptTris, r.totalTris - 2 * 3 - 1);
    EXPECT_EQ(r.emptied, 3u);
    EXPECT_EQ(r.thinned, 1u);
}

// The ring rule's switch is read once a process: each value runs in a child of its own.
void ringChild(bool noRing) {
    if (noRing)
        setenv("OH_VIS_NORING", "1", 1);
    else
        unsetenv("OH_VIS_NORING");
    RoomScene rs;
    const int ring = rs.add(ringMesh(false));
    VisibilityResult r;
    if (!rs.bake(r)) std::exit(2);
    const std::vector<uint32_t> want =
        noRing ? std::vector<uint32_t>{0, 1, 2} : std::vector<uint32_t>{0, 1, 2, 3, 4, 5};
    std::exit(r.replaced[size_t(ring)] && r.keptIndices[size_t(ring)] == want ? 0 : 1);
}

TEST(VisibilityBakeChild, RingSwitchReadOncePerProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ringChild(false), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(ringChild(true), testing::ExitedWithCode(0), "");
}

TEST(VisibilityBake, BrokenMeshesAreKeptAndHideNothing) {
    // Each broken mesh would hide `target` (seen through the gap) if it were drawn.
    struct Case {
        const char* name;
        std::function<void(MeshData&)> breakIt;
    };
    const Case cases[] = {
        {"index past the vertices",
         [](MeshData& m) { m.indices[4] = 0x55555556u; }},  // 3 i + 2 wraps to 4 in 32 bits
        {"NaN vertex", [](MeshData& m) { m.positions[4] = NAN; }},
        {"infinite vertex", [](MeshData& m) { m.positions[0] = -INFINITY; }},
        {"NaN placement",
         [](MeshData& m) {
             m.usePlacement = 1;
             m.placement[13] = NAN;
         }},
        {"infinite scale", [](MeshData& m) { m.scale[1] = INFINITY; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoomScene rs;
        const int target = rs.add(seenQuad("target"));
        MeshData screen = meshOf("screen", quad({0.1f, -1.5f, -1.5f}, {2.9f, 0, 0}, {0, 6, 0}));
        c.breakIt(screen);
        const int broken = rs.add(screen);
        VisibilityResult r;
        ASSERT_TRUE(rs.bake(r));
        EXPECT_EQ(r.replaced[size_t(target)], 0);
        EXPECT_EQ(r.replaced[size_t(broken)], 0);
        EXPECT_EQ(r.keptTris, r.totalTris);
    }
    // The same screen unbroken hides the target.
    RoomScene rs;
    const int target = rs.add(seenQuad("target"));
    rs.add(meshOf("screen", quad({0.1f, -1.5f, -1.5f}, {2.9f, 0, 0}, {0, 6, 0})));
    VisibilityResult r;
    ASSERT_TRUE(rs.bake(r));
    EXPECT_EQ(r.replaced[size_t(target)], 1);
}

// A room of crates with spots over its floor at two heights, as the depth test sees it: one
// solid mesh, and whole meshes (boxes) among and behind the crates.
visbake::EyeSpotScene crateRoom() {
    visbake::EyeSpotScene s;
    s.faceSize = 32;
    s.classes = {visbake::kClassSolid};
    s.boxes = {{}};
    auto addTris = [&s](const std::vector<std::array<V, 3>>& tris) {
        for (const auto& t : tris) {
            visbake::Tri rec{};
            for (int v = 0; v < 3; ++v)
                for (int a = 0; a < 3; ++a) rec.v[3 * v + a] = t[size_t(v)][size_t(a)];
            rec.first = int32_t(3 * s.tris.size());
            s.tris.push_back(rec);
        }
    };
    addTris(cube({0, 1.5f, 0}, 4));
    for (int i = 0; i < 7; ++i)
        for (int k = 0; k < 7; ++k) {
            const V c = {-3 + float(i), 0.3f + 0.1f * float((i * 3 + k) % 4), -3 + float(k)};
            if ((i + k) % 2) {
                addTris(cube(c, 0.3f));
            } else {
                s.classes.push_back(visbake::kClassWhole);
                s.boxes.push_back({c[0] - 0.1f, c[1] - 0.1f, c[2] - 0.1f, c[0] + 0.1f,
                                   c[1] + 0.1f, c[2] + 0.1f});
            }
        }
    for (int i = 0; i < 8; ++i)  // between the crates
        for (int k = 0; k < 8; ++k)
            for (const float y : {0.5f, 1.6f})
                s.spots.push_back({-3.5f + float(i), y, -3.5f + float(k)});
    return s;
}

std::vector<uint8_t> marksOf(const visbake::EyeSpotScene& s) {
    std::vector<uint8_t> out;
    for (const auto& m : s.triSeen) out.push_back(m.load());
    for (const auto& m : s.meshSeen) out.push_back(m.load());
    return out;
}

// The spots go to the pool's threads in runs along a curve over the floor, and the marks are
// those of every spot tested in turn on one thread.
TEST(VisibilityBake, SpotHandOutMarksAsInTurn) {
    visbake::EyeSpotScene inTurn = crateRoom(), pooled = crateRoom();
    const std::vector<uint64_t> order = visbake_detail::spotOrder(pooled.spots);
    std::vector<uint64_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
    // The two heights of one place stay together and in their order.
    for (size_t i = 0; i + 1 < order.size(); i += 2) {
        EXPECT_EQ(order[i] % 2, 0u) << i;
        EXPECT_EQ(order[i + 1], order[i] + 1) << i;
    }
    EXPECT_NE(order, sorted);

    visbake::clearMarks(inTurn);
    for (uint64_t i = 0; i < inTurn.spots.size(); ++i) visbake::testEyeSpot(inTurn, i);
    visbake::clearMarks(pooled);
    std::atomic<uint64_t> calls{0};
    visbake_detail::testSpots(pooled, [&calls](uint64_t, uint64_t) { ++calls; });
    EXPECT_GT(calls.load(), 1u);
    const std::vector<uint8_t> want = marksOf(inTurn);
    EXPECT_EQ(marksOf(pooled), want);
    // A scene whose spots see all or nothing would compare nothing.
    EXPECT_NE(std::count(want.begin(), want.end(), 1), 0);
    EXPECT_NE(std::count(want.begin(), want.end(), 0), 0);
}

TEST(VisibilityBake, ProgressOncePerPercent) {
    GridBuilder b(60, 60, 0.1f);
    b.floor(0, 59, 0, 59);
    const WalkGrid g = b.build(36);
    HslScene scene;
    HomeWorld world;
    VisibilityOptions o;
    o.faceSize = 1;
    std::mutex mutex;
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    o.progress = [&](uint64_t done, uint64_t total) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({done, total});
    };
    VisibilityResult r;
    ASSERT_TRUE(bakeVisibility(scene, world, &g, nullptr, r, o));
    ASSERT_GT(r.spots, 200u);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], std::make_pair(uint64_t(0), r.spots));
    EXPECT_LE(calls.size(), 101u);
    std::vector<bool> percent(101, false);
    for (size_t i = 1; i < calls.size(); ++i) {
        const uint64_t pct = calls[i].first * 100 / r.spots;
        EXPECT_FALSE(percent[pct]) << pct;
        percent[pct] = true;
    }
    EXPECT_TRUE(percent[100]);
}

}  // namespace
