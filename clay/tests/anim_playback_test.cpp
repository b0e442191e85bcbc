// Clay animation playback: node hierarchies, the CPU and GPU forms, UV, tint and vertex
// animation, on loaders whose records the tests build.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "clay/loader_record.h"
#include "clay/tests/anim_writer.h"

namespace {

using Track = OpaLoader::Track;

Track track(int32_t stride, const std::vector<float>& v) {
    Track t;
    t.stride = stride;
    t.frames = int32_t(v.size() / size_t(stride));
    t.lastDistinct = t.frames;
    t.values = v;
    return t;
}

// Translation frames (f, 0, 0) for f = 0 .. n - 1.
std::vector<float> xRamp(int n) {
    std::vector<float> v;
    for (int f = 0; f < n; ++f) v.insert(v.end(), {float(f), 0, 0});
    return v;
}

OpaLoader::Node node(const std::string& name, int32_t parent = -1) {
    OpaLoader::Node n;
    n.name = name;
    n.parent = parent;
    return n;
}

// A mesh of `base` positions moved by node `nodeIndex`; returns its index.
size_t addNodeMesh(OpaLoader& l, int32_t nodeIndex, const std::vector<float>& base) {
    MeshData m;
    m.positions = base;
    m.vertexCount = uint32_t(base.size() / 3);
    l.meshes.push_back(m);
    OpaLoader::AnimRec r;
    r.mesh = l.meshes.size() - 1;
    r.node = nodeIndex;
    r.basePositions = base;
    l.animRecs.push_back(r);
    return r.mesh;
}

// One node "Door" with a 10-frame translation track (x = frame) and one mesh at the origin.
OpaLoader doorLoader() {
    OpaLoader l;
    l.verbose = 0;
    l.animNodes = {node("Door")};
    l.nodeTracks["Door"].translation = track(3, xRamp(10));
    l.animMaxFrames = 10;
    addNodeMesh(l, 0, {0, 0, 0, 0, 1, 0});
    return l;
}

void expectNear3(const float* p, float x, float y, float z, float tol = 1e-4f) {
    EXPECT_NEAR(p[0], x, tol);
    EXPECT_NEAR(p[1], y, tol);
    EXPECT_NEAR(p[2], z, tol);
}

bool isIdentity(const float* m) {
    for (int i = 0; i < 16; ++i)
        if (m[i] != (i % 5 == 0 ? 1.0f : 0.0f)) return false;
    return true;
}

TEST(ClayPlayback, FrameSampling) {
    const struct {
        float t;
        float x;
    } cases[] = {
        {0.3f + 1.0f / 60, 4.5f},  // frames 9 and 0, half each
        {-1e-9f, 9},               // -3e-8 frames wraps to exactly 10: frame 9 unblended
        {0.1f, 3},
        {1.0f / 3 + 0.05f, 1.5f},  // past the loop: 11.5 frames
        {-0.05f, 8.5f},            // -1.5 frames: between 8 and 9
        {NAN, 0},
        {INFINITY, 0},
        {3e38f, 0},  // the frame position overflows: frame 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        OpaLoader l = doorLoader();
        l.animate(c.t);
        expectNear3(l.meshes[0].positions.data(), c.x, 0, 0, 1e-3f);
        expectNear3(l.meshes[0].positions.data() + 3, c.x, 1, 0, 1e-3f);
    }
}

TEST(ClayPlayback, NodeHierarchy) {
    OpaLoader l;
    l.verbose = 0;
    // 0 "Arm" rotates from identity to -90 degrees about z stored on the far hemisphere; 1 is
    // its child one unit along x; 2 lists the later node 3 as parent and is posed as a root;
    // 4 blends to a zero quaternion and scales by 2.
    const float s = std::sqrt(0.5f);
    l.animNodes = {node("Arm"), node("Hand", 0), node("Orphan", 3), node("Late"), node("Zero")};
    l.animNodes[1].translation[0] = 1;
    l.animNodes[2].translation[1] = 2;
    l.animNodes[3].translation[0] = 50;
    l.animNodes[4].scale[0] = l.animNodes[4].scale[1] = l.animNodes[4].scale[2] = 2;
    // 90 degrees about z is (0, 0, s, s); stored negated, the short way still turns +90.
    l.nodeTracks["Arm"].rotation = track(4, {0, 0, 0, 1, 0, 0, -s, -s});
    l.nodeTracks["Zero"].rotation = track(4, {0, 0, 0, 0, 0, 0, 0, 0});
    l.frameRate = 1;  // frame position = t
    l.evalAnimNodes(0.5f);
    ASSERT_EQ(l.animWorlds.size(), 5u);
    // Half way: 45 degrees about z.
    const auto& arm = l.animWorlds[0];
    EXPECT_NEAR(arm[0], s, 1e-5f);
    EXPECT_NEAR(arm[1], s, 1e-5f);
    // The child's origin turned with its parent.
    const auto& hand = l.animWorlds[1];
    EXPECT_NEAR(hand[12], s, 1e-5f);
    EXPECT_NEAR(hand[13], s, 1e-5f);
    EXPECT_EQ(l.animWorlds[2][12], 0);
    EXPECT_EQ(l.animWorlds[2][13], 2);
    const auto& zero = l.animWorlds[4];
    EXPECT_EQ(zero[0], 2);
    EXPECT_EQ(zero[5], 2);
    EXPECT_EQ(zero[1], 0);
    // A node with tracks normalises its quaternion; without tracks it is taken as stored.
    OpaLoader n;
    n.animNodes = {node("Tracked"), node("Plain")};
    for (auto* nd : {&n.animNodes[0], &n.animNodes[1]}) {
        nd->rotation[0] = 0, nd->rotation[1] = 0, nd->rotation[2] = 2, nd->rotation[3] = 2;
    }
    n.nodeTracks["Tracked"].scale = track(3, {1, 1, 1});
    n.evalAnimNodes(0);
    EXPECT_NEAR(n.animWorlds[0][0], 0, 1e-6f);   // 90 degrees about z
    EXPECT_NEAR(n.animWorlds[0][1], 1, 1e-6f);
    EXPECT_NEAR(n.animWorlds[1][0], -7, 1e-6f);  // 1 - 2 (z z) with z = 2
}

TEST(ClayPlayback, ModeDecision) {
    const struct {
        const char* name;
        float restScale;
        bool vat;
        bool skin;
        int32_t node;
        int32_t mode;
    } cases[] = {
        {"rigid", 1, false, false, 0, 1},
        {"zero scale", 0, false, false, 0, 0},
        {"tiny scale", 9e-4f, false, false, 0, 0},  // det below 1e-9
        {"vertex-animated", 1, true, false, 0, 0},
        {"skinned", 1, false, true, 0, 0},
        {"node out of range", 1, false, false, 7, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpaLoader l = doorLoader();
        l.animNodes[0].scale[0] = l.animNodes[0].scale[1] = l.animNodes[0].scale[2] = c.restScale;
        l.animRecs[0].node = c.node;
        if (c.vat) l.vatRecs.push_back({0, {}, {}, {}, nullptr});
        if (c.skin) {
            OpaLoader::SkinRec r;
            r.mesh = 0;
            l.skinRecs.push_back(r);
        }
        MeshData& m = l.meshes[0];
        l.playing = 1;
        l.animate(0.1f);  // frame 3
        EXPECT_EQ(l.animRecs[0].mode, c.mode);
        const uint32_t rev = m.positionsRevision;
        l.animate(0.2f);  // frame 6
        if (c.mode == 1) {
            // Positions stay at the t = 0 world pose; the matrix carries the motion since then.
            expectNear3(m.positions.data() + 3, 0, c.node == 0 ? c.restScale : 1, 0);
            EXPECT_EQ(m.positionsRevision, rev);
            EXPECT_NEAR(m.animMatrix[12], c.node == 0 ? 6 : 0, 1e-4f);
            EXPECT_EQ(l.animRecs[0].baked, 1);
        } else {
            EXPECT_TRUE(isIdentity(m.animMatrix));
            EXPECT_NEAR(m.positions[0], c.node == 0 ? 6 : 0, 1e-4f);
            EXPECT_EQ(m.positionsRevision, rev + 1);
        }
        // Posing without the player rewrites the vertices and drops the matrix.
        l.playing = 0;
        l.animate(0.3f);
        EXPECT_TRUE(isIdentity(m.animMatrix));
        EXPECT_NEAR(m.positions[0], c.node == 0 ? 9 : 0, 1e-4f);
        EXPECT_EQ(l.animRecs[0].baked, 0);
        // The decision is kept.
        EXPECT_EQ(l.animRecs[0].mode, c.mode);
    }
}

TEST(ClayPlayback, RevisionsMoveOnlyOnChange) {
    OpaLoader l = doorLoader();
    MeshData& m = l.meshes[0];
    l.animate(0.1f);
    const uint32_t rev = m.positionsRevision;
    EXPECT_EQ(rev, 1u);
    l.animate(0.1f);
    EXPECT_EQ(m.positionsRevision, rev);
    l.playing = 1;
    l.animate(0.1f);  // the GPU form writes the t = 0 pose once
    EXPECT_EQ(m.positionsRevision, rev + 1);
    l.animate(0.2f);
    l.animate(0.25f);
    EXPECT_EQ(m.positionsRevision, rev + 1);
    // Shorter streams are grown, never shrunk.
    m.positions.resize(2);
    l.playing = 0;
    l.animate(0.2f);
    EXPECT_EQ(m.positions.size(), 6u);
}

TEST(ClayPlayback, EntryTest) {
    // A node track below 2 frames without vertex animation: nothing moves.
    OpaLoader l = doorLoader();
    l.animMaxFrames = 1;
    l.animate(0.1f);
    EXPECT_EQ(l.meshes[0].positionsRevision, 0u);
    // Only tint records: nothing changes either.
    OpaLoader t;
    t.animMaxFrames = 10;
    t.meshes.resize(1);
    t.tintTracks["Glow"].frames = 2;
    t.tintTracks["Glow"].values = {0, 0, 0, 0, 1, 1, 1, 1};
    t.tintRecs.push_back({0, "Glow"});
    t.animate(0.5f);
    EXPECT_EQ(t.meshes[0].color[0], 1);
    EXPECT_EQ(t.meshes[0].color[3], 1);
}


// Steady scroll: identity linear part, offsets step by `du`, `dv` (wrapping into [0, 1)).
std::vector<float> scroll(int n, float du, float dv, float start = 0) {
    std::vector<float> v;
    for (int f = 0; f < n; ++f) {
        const float u = std::fmod(start + du * float(f), 1.0f), w = std::fmod(dv * float(f), 1.0f);
        v.insert(v.end(), {1, 0, u, 0, 1, w});
    }
    return v;
}

TEST(ClayPlayback, UvClipForms) {
    // A steady scroll blends between frames; an atlas steps through its cells.
    OpaLoader s = animw::uvLoader(scroll(10, 0.01f, 0));
    s.playing = 1;
    s.animate(2.5f / 30);  // phase 2.5
    EXPECT_EQ(s.uvTracks["Water"].scrollState, 1);
    EXPECT_NEAR(s.uvTracks["Water"].scrollRate[0], 0.3f, 1e-5f);
    const MeshData& sm = s.meshes[0];
    EXPECT_NEAR(sm.uvTransform[2], 0.025f, 1e-5f);
    EXPECT_EQ(sm.uv0, (std::vector<float>{0, 0, 1, 1}));
    // Without the player the transform goes into the coordinates.
    s.playing = 0;
    s.animate(2.5f / 30);
    EXPECT_EQ(sm.uvTransform[0], 1);
    EXPECT_EQ(sm.uvTransform[2], 0);
    EXPECT_NEAR(sm.uv0[2], 1.025f, 1e-5f);
    EXPECT_EQ(s.uvAnimRecs[0].baked, 0);

    std::vector<float> cells;
    for (int f = 0; f < 4; ++f)
        cells.insert(cells.end(), {0.5f, 0, 0.5f * float(f % 2), 0, 0.5f, 0.5f * float(f / 2)});
    OpaLoader a = animw::uvLoader(cells);
    a.playing = 1;
    a.animate(2.5f / 30);
    EXPECT_EQ(a.uvTracks["Water"].scrollState, 0);
    const MeshData& am = a.meshes[0];
    EXPECT_EQ(am.uvTransform[0], 0.5f);
    EXPECT_EQ(am.uvTransform[2], 0);     // frame 2 unblended
    EXPECT_EQ(am.uvTransform[5], 0.5f);
    const uint32_t rev = am.uvRevision;
    a.animate(3.5f / 30);
    EXPECT_EQ(am.uvRevision, rev);  // the GPU form leaves the coordinates
    EXPECT_EQ(am.uvTransform[2], 0.5f);

    // A lightmap without its coordinates: posed on the CPU while playing.
    OpaLoader lm = animw::uvLoader(cells);
    lm.meshes[0].hasLightmap = 1;
    lm.playing = 1;
    lm.animate(2.5f / 30);
    EXPECT_EQ(lm.meshes[0].uvTransform[0], 1);
    EXPECT_EQ(lm.meshes[0].uv0, (std::vector<float>{0, 0.5f, 0.5f, 1}));
    // With them it is not.
    lm.meshes[0].lightmapUv = {0, 0, 0, 0};
    lm.animate(2.5f / 30);
    EXPECT_EQ(lm.meshes[0].uvTransform[0], 0.5f);
    EXPECT_EQ(lm.meshes[0].uv0, (std::vector<float>{0, 0, 1, 1}));
}

TEST(ClayPlayback, SteadyScrollTest) {
    auto alternate = [] {
        std::vector<float> v;
        for (int f = 0; f < 12; ++f) v.insert(v.end(), {1, 0, f % 2 ? 0.01f : 0.0f, 0, 1, 0});
        return v;
    };
    std::vector<float> tilted = scroll(10, 0.01f, 0);
    tilted[1] = 0.1f;
    std::vector<float> drifting = scroll(100, 0.01f, 0);
    drifting[64 * 6 + 0] = 1.05f;  // a sampled frame's linear part strays
    const struct {
        const char* name;
        std::vector<float> frames;
        float clipSeconds;
        bool steady;
        float u, v;
    } cases[] = {
        {"0.3 units a second", scroll(10, 0.01f, 0), 0, true, 0.3f, 0},
        {"wrap from 0.99 to 0", scroll(10, 0.01f, 0, 0.96f), 0, true, 0.3f, 0},
        {"both axes", scroll(10, 0.01f, -0.02f), 0, true, 0.3f, -0.6f},
        {"back and forth", alternate(), 0, false, 0, 0},
        {"clip shorter than the track", scroll(30, 0.01f, 0), 0.5f, true, 0.6f, 0},
        {"clip longer than the track", scroll(30, 0.01f, 0), 2, true, 0.3f, 0},
        {"too fast", scroll(10, 0.05f, 0), 0, false, 0, 0},
        {"too slow", scroll(10, 1e-7f, 0), 0, false, 3e-6f, 0},
        {"one frame", scroll(1, 0.01f, 0), 0, false, 0, 0},
        {"linear part not identity", tilted, 0, false, 0, 0},
        {"linear part strays", drifting, 0, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpaLoader l;
        l.clipSeconds = c.clipSeconds;
        OpaLoader::UVTrack t;
        t.frames = int32_t(c.frames.size() / 6);
        t.values = c.frames;
        float u = 9, v = 9;
        EXPECT_EQ(l.uvScrollRate(t, u, v), c.steady);
        EXPECT_NEAR(u, c.u, 1e-4f);
        EXPECT_NEAR(v, c.v, 1e-4f);
    }
}

TEST(ClayPlayback, Tints) {
    OpaLoader many = animw::tintedLoader(300, 0.5f);
    many.animate(2.5f);  // 300 frames at 30 a second loop every 10 s
    EXPECT_NEAR(many.meshes[0].color[0], 75, 1e-3f);
    EXPECT_EQ(many.meshes[0].color[3], 0.5f);
    OpaLoader one = animw::tintedLoader(1, 0.5f);
    one.animate(2.5f);
    EXPECT_EQ(one.meshes[0].color[0], 0);
    EXPECT_EQ(one.meshes[0].color[3], 0.5f);
}

TEST(ClayPlayback, VertexAnimation) {
    // 3 columns, 4 frames; texel (r, c) = (r, c, 0). Base vertices at x = 10 and 20, the second
    // with column -1 (read as 0), the third past the columns.
    OpaLoader::VatData d;
    d.width = 3;
    d.height = 4;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c) d.positions.insert(d.positions.end(), {float(r), float(c), 0});
    OpaLoader l;
    l.meshes.resize(1);
    OpaLoader::VatRec r;
    r.mesh = 0;
    r.basePositions = {10, 0, 0, 20, 0, 0, 30, 0, 0};
    r.columns = {2, -1, 3};
    r.world[13] = 100;  // world lifts everything by 100 in y
    r.data = &d;
    l.vatRecs.push_back(r);
    const struct {
        float t;
        float frame;
    } cases[] = {
        {1.5f / 24, 1.5f},  // between frames 1 and 2
        {3.5f / 24, 1.5f},  // the last frame blends towards the first: 3 * 0.5 + 0 * 0.5
        {10, 3},            // past the last frame it holds
        {-1, 0},            // before the first, the first
        {NAN, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        l.animate(c.t);
        const std::vector<float>& p = l.meshes[0].positions;
        ASSERT_EQ(p.size(), 9u);
        expectNear3(&p[0], 10 + c.frame, 102, 0);
        expectNear3(&p[3], 20 + c.frame, 100, 0);
        expectNear3(&p[6], 30 + c.frame, 100, 0);
    }
    // Unchanged: no revision.
    const uint32_t rev = l.meshes[0].positionsRevision;
    l.animate(-1);
    EXPECT_EQ(l.meshes[0].positionsRevision, rev);
    // Data too short for its size: the record is skipped.
    d.positions.resize(9 * 3);
    l.animate(1.5f / 24);
    EXPECT_EQ(l.meshes[0].positionsRevision, rev);
}

}  // namespace
