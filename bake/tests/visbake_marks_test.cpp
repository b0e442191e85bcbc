// The clustered eye-spot depth test against the reference that draws and queries every
// triangle: the same triangle and mesh marks after every spot, on a table of scenes (random
// soup at several face sizes and triangle counts, a large random scene, a furnished room, a
// model seen from outside, spots on a slab over small boxes, triangles through the near plane
// and far outside the faces, a slab in empty space, slivers behind walls, needles drawn past
// their corners), and the same final marks on one and fifteen threads.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bake/tests/visbake_reference.h"
#include "bake/visbake_depth.h"

namespace {

using visbake::EyeSpotScene;
using visbake::Tri;
using Vec = std::array<float, 3>;

struct Rng {
    uint64_t state;
    uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33);
    }
    float uniform(float lo, float hi) {
        return lo + (hi - lo) * static_cast<float>(next()) / 2147483648.0f;
    }
};

void addTri(EyeSpotScene& s, Vec a, Vec b, Vec c, int32_t mesh = 0) {
    s.tris.push_back({{a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]}, mesh, 0});
}

// A triangle of three random vertices within r of c along each axis.
void addTriNear(EyeSpotScene& s, Rng& rng, const Vec& c, float r) {
    Vec v[3];
    for (Vec& p : v)
        for (size_t k = 0; k < 3; ++k) p[k] = c[k] + rng.uniform(-r, r);
    addTri(s, v[0], v[1], v[2]);
}

// An axis-aligned box as twelve triangles.
void addBox(EyeSpotScene& s, Vec lo, Vec hi) {
    Vec p[8];
    for (int k = 0; k < 8; ++k)
        p[k] = {(k & 1) ? hi[0] : lo[0], (k & 2) ? hi[1] : lo[1], (k & 4) ? hi[2] : lo[2]};
    static const int quads[6][4] = {{0, 2, 6, 4}, {1, 5, 7, 3}, {0, 4, 5, 1},
                                    {2, 3, 7, 6}, {0, 1, 3, 2}, {4, 6, 7, 5}};
    for (const auto& q : quads) {
        addTri(s, p[q[0]], p[q[1]], p[q[2]]);
        addTri(s, p[q[0]], p[q[2]], p[q[3]]);
    }
}

void addWholeBoxes(EyeSpotScene& s, Rng& rng, int count, float extent) {
    for (int i = 0; i < count; ++i) {
        const Vec c = {rng.uniform(-extent, extent), rng.uniform(-extent, extent),
                       rng.uniform(-extent, extent)};
        const float r = rng.uniform(0.02f, 0.4f);
        s.classes.push_back(visbake::kClassWhole);
        s.boxes.push_back({c[0] - r, c[1] - r, c[2] - r, c[0] + r, c[1] + r, c[2] + r});
    }
}

void solidMesh(EyeSpotScene& s) {
    s.classes.push_back(visbake::kClassSolid);
    s.boxes.push_back({});
}

// Random triangles around the origin, mostly small, some large, with spots among them.
EyeSpotScene soup(uint64_t seed, int faceSize, int count, float extent, int spots) {
    Rng rng{seed};
    EyeSpotScene s;
    s.faceSize = faceSize;
    solidMesh(s);
    for (int i = 0; i < count; ++i) {
        const Vec c = {rng.uniform(-extent, extent), rng.uniform(-extent, extent),
                       rng.uniform(-extent, extent)};
        const float r = rng.next() % 8 == 0 ? rng.uniform(1.0f, 3.0f) : rng.uniform(0.02f, 0.6f);
        addTriNear(s, rng, c, r);
    }
    addWholeBoxes(s, rng, count / 20, extent);
    for (int k = 0; k < spots; ++k)
        s.spots.push_back({rng.uniform(-extent / 2, extent / 2),
                           rng.uniform(-extent / 2, extent / 2),
                           rng.uniform(-extent / 2, extent / 2)});
    return s;
}

// A closed 12 x 3 x 12 m room with furniture boxes and small items, spots at eye heights.
EyeSpotScene furnishedRoom(int faceSize) {
    Rng rng{4242};
    EyeSpotScene s;
    s.faceSize = faceSize;
    solidMesh(s);
    const float t = 0.1f;
    addBox(s, {-t, -t, -t}, {12 + t, 0, 12 + t});
    addBox(s, {-t, 3, -t}, {12 + t, 3 + t, 12 + t});
    addBox(s, {-t, 0, -t}, {0, 3, 12 + t});
    addBox(s, {12, 0, -t}, {12 + t, 3, 12 + t});
    addBox(s, {0, 0, -t}, {12, 3, 0});
    addBox(s, {0, 0, 12}, {12, 3, 12 + t});
    addBox(s, {5.9f, 0, 0}, {6.1f, 3, 8});  // a dividing wall
    for (int i = 0; i < 600; ++i) {
        const Vec size = {rng.uniform(0.05f, 1.2f), rng.uniform(0.05f, 1.0f),
                          rng.uniform(0.05f, 1.2f)};
        const Vec lo = {rng.uniform(0, 12 - size[0]), rng.uniform(0, 3 - size[1]),
                        rng.uniform(0, 12 - size[2])};
        addBox(s, lo, {lo[0] + size[0], lo[1] + size[1], lo[2] + size[2]});
    }
    addWholeBoxes(s, rng, 40, 6);
    for (float x = 0.5f; x < 12; x += 1.5f)
        for (float z = 0.5f; z < 12; z += 1.5f)
            for (const float y : {0.35f, 1.45f}) s.spots.push_back({x, y, z});
    return s;
}

// A closed, bumpy sphere of triangles seen from spots around it and one inside.
EyeSpotScene modelFromOutside(int faceSize) {
    EyeSpotScene s;
    s.faceSize = faceSize;
    solidMesh(s);
    constexpr int kRings = 40, kSegments = 80;
    auto at = [](int i, int j) {
        const float th = 3.14159265f * static_cast<float>(i) / kRings;
        const float ph = 6.2831853f * static_cast<float>(j) / kSegments;
        const float r = 2.0f + 0.3f * std::sin(5.0f * th) * std::cos(7.0f * ph);
        return Vec{r * std::sin(th) * std::cos(ph), r * std::cos(th),
                   r * std::sin(th) * std::sin(ph)};
    };
    for (int i = 0; i < kRings; ++i)
        for (int j = 0; j < kSegments; ++j) {
            addTri(s, at(i, j), at(i + 1, j), at(i + 1, j + 1));
            addTri(s, at(i, j), at(i + 1, j + 1), at(i, j + 1));
        }
    Rng rng{31};
    addWholeBoxes(s, rng, 30, 3);
    for (int k = 0; k < 24; ++k) {
        const float ph = 6.2831853f * static_cast<float>(k) / 24;
        s.spots.push_back({5 * std::cos(ph), static_cast<float>(k % 5) - 2.0f, 5 * std::sin(ph)});
    }
    s.spots.push_back({0, 0, 0});
    return s;
}

// Spots standing on a slab over small boxes: the boxes lie just behind the slab's outline in
// the side faces, where the nearest misses are, far and near.
EyeSpotScene spotsOnASlab(int faceSize) {
    Rng rng{77};
    EyeSpotScene s;
    s.faceSize = faceSize;
    solidMesh(s);
    addBox(s, {0, 3, 0}, {16, 3.1f, 16});
    for (int i = 0; i < 500; ++i) {
        const Vec size = {rng.uniform(0.05f, 0.6f), rng.uniform(0.05f, 0.6f),
                          rng.uniform(0.05f, 0.6f)};
        const Vec lo = {rng.uniform(0, 16 - size[0]), rng.uniform(0, 3 - size[1]),
                        rng.uniform(0, 16 - size[2])};
        addBox(s, lo, {lo[0] + size[0], lo[1] + size[1], lo[2] + size[2]});
    }
    for (float x = 0.5f; x < 16; x += 2.5f)
        for (float z = 0.5f; z < 16; z += 3.0f) s.spots.push_back({x, 3.45f, z});
    return s;
}

// Triangles crossing the near plane around the spot and some far outside every face.
EyeSpotScene nearAndFar(int faceSize) {
    Rng rng{55};
    EyeSpotScene s = soup(9, faceSize, 300, 1.0f, 6);
    for (int i = 0; i < 200; ++i) {
        addTriNear(s, rng, s.spots[static_cast<size_t>(i) % s.spots.size()], 0.05f);
    }
    addTri(s, {1e30f, 1, 1}, {1e30f, 2, 1}, {1e30f, 1, 2});
    addTri(s, {1, -3e38f, -1}, {1, 3e38f, -1}, {1, 0, 1e30f});
    return s;
}

// A floating 8 x 8 m slab, finely cut just under its top, with crates on it, seen from spots
// above it: its outline leaves drawn and undrawn texels in the same tiles, and the many small
// triangles under the top are hidden by it unless seen past an edge.
EyeSpotScene slabInEmptySpace(int faceSize) {
    Rng rng{77};
    EyeSpotScene s;
    s.faceSize = faceSize;
    solidMesh(s);
    addBox(s, {-4, -0.3f, -4}, {4, 0, 4});
    for (int i = 0; i < 3000; ++i) {
        const Vec c = {rng.uniform(-4, 4), rng.uniform(-0.3f, -0.01f), rng.uniform(-4, 4)};
        addTriNear(s, rng, c, rng.uniform(0.005f, 0.2f));
    }
    for (int i = 0; i < 60; ++i) {
        const float w = rng.uniform(0.1f, 0.6f), h = rng.uniform(0.1f, 0.8f);
        const Vec lo = {rng.uniform(-4, 4 - w), 0, rng.uniform(-4, 4 - w)};
        addBox(s, lo, {lo[0] + w, h, lo[2] + w});
    }
    addWholeBoxes(s, rng, 20, 4);
    for (float x = -3.5f; x <= 3.5f; x += 1.75f)
        for (float z = -3.5f; z <= 3.5f; z += 3.5f) s.spots.push_back({x, 1.6f, z});
    return s;
}

// Two walls before the spot and, behind them, slivers lying all but in planes through the
// spot: the float planes of their projections, whose areas are close to nothing, draw nearer
// than the walls (the reference draws them so), although every vertex lies behind them. Small
// ordinary triangles around each sliver make its cluster one that the walls hide.
EyeSpotScene sliversBehindWalls(int faceSize) {
    EyeSpotScene s;
    s.faceSize = faceSize;
    solidMesh(s);
    s.spots.push_back({0, 0, 0});
    for (const auto& [depth, cells] : {std::pair{1.0f, 16}, std::pair{1.5f, 32}}) {
        const float step = 8.0f / static_cast<float>(cells);
        for (int i = 0; i < cells; ++i)
            for (int j = 0; j < cells; ++j) {
                const float x = -4 + step * static_cast<float>(i);
                const float y = -4 + step * static_cast<float>(j);
                addTri(s, {x, y, depth}, {x + step, y, depth}, {x, y + step, depth});
                addTri(s, {x + step, y, depth}, {x + step, y + step, depth}, {x, y + step, depth});
            }
    }
    // Found by drawing such slivers one at a time: each draws a depth under 0.6.
    const Vec slivers[][3] = {
        {{0x1.0b678cp+0f, -0x1.a7dad4p-1f, 0x1.86ff9ap+1f},
         {0x1.527914p+0f, -0x1.792bap-1f, 0x1.73606cp+1f},
         {0x1.646fd8p+0f, -0x1.97b9fap-1f, 0x1.8f41fep+1f}},
        {{0x1.f44aep-3f, -0x1.9ce198p+0f, 0x1.88c7e4p+1f},
         {0x1.2dcf28p-2f, -0x1.5c185cp+0f, 0x1.ae92dcp+1f},
         {0x1.1c84dcp-2f, -0x1.55abbp+0f, 0x1.99cf5p+1f}},
        {{0x1.6858ap-3f, 0x1.251d74p+0f, 0x1.c732d8p+1f},
         {0x1.365b8p-6f, 0x1.6329e8p+0f, 0x1.dcd3b4p+1f},
         {0x1.0387e6p-3f, 0x1.5c47eep+0f, 0x1.fd312ep+1f}},
        {{0x1.1e7ed4p+0f, 0x1.569ep-3f, 0x1.b6126ep+1f},
         {0x1.570224p+0f, 0x1.a27608p-5f, 0x1.a220cp+1f},
         {0x1.4f662ap+0f, 0x1.9ef67ep-4f, 0x1.bd7628p+1f}},
    };
    Rng rng{99};
    for (const auto& v : slivers) {
        addTri(s, v[0], v[1], v[2]);
        for (int i = 0; i < 120; ++i) addTriNear(s, rng, v[0], 0.1f);
    }
    return s;
}

// Needles along a texel row, each ending a little short of a texel centre that its float
// weights still pass, although the centre lies outside the range of its vertices (found by
// drawing such needles one at a time), with a wall hiding one small triangle. The vertices
// lie at depth 1 in face 0 of a 256-texel cube, where (x - 128) / 128 gives texel x exactly.
EyeSpotScene needlesPastTheirCorners() {
    EyeSpotScene s;
    s.faceSize = 256;
    solidMesh(s);
    s.spots.push_back({0, 0, 0});
    const float needles[][3][2] = {
        {{132.493469f, 109.500008f}, {131.9646f, 109.500175f}, {131.965118f, 109.500771f}},
        {{138.498001f, 143.5f}, {137.933273f, 143.500259f}, {137.93364f, 143.500504f}},
        {{149.493759f, 118.5f}, {148.623322f, 118.500145f}, {148.623978f, 118.500191f}},
    };
    auto atDepthOne = [](const float (&t)[2]) {
        return Vec{1.0f, (t[0] - 128.0f) / 128.0f, (t[1] - 128.0f) / 128.0f};
    };
    for (const auto& n : needles) addTri(s, atDepthOne(n[0]), atDepthOne(n[1]), atDepthOne(n[2]));
    addTri(s, {2, -1, -1}, {2, 0, -1}, {2, -1, 0});
    addTri(s, {2, 0, -1}, {2, 0, 0}, {2, -1, 0});
    addTri(s, {3, -1.2f, -1.2f}, {3, -0.3f, -1.2f}, {3, -1.2f, -0.3f});
    return s;
}

struct SceneCase {
    const char* name;
    std::function<EyeSpotScene()> make;
};

const std::vector<SceneCase>& sceneTable() {
    static const std::vector<SceneCase> table = {
        {"soup 64", [] { return soup(1, 64, 200, 2, 8); }},
        {"soup 256", [] { return soup(2, 256, 200, 2, 4); }},
        {"soup 5", [] { return soup(3, 5, 200, 2, 8); }},
        {"soup 7", [] { return soup(4, 7, 150, 2, 8); }},
        {"soup 1", [] { return soup(5, 1, 100, 2, 4); }},
        // A triangle count that leaves the last group of lanes part empty, and rows whose
        // last texels are past the last whole group of four.
        {"soup 30, odd count", [] { return soup(8, 30, 203, 2, 8); }},
        {"soup 0", [] { return soup(6, 0, 100, 2, 4); }},
        {"large random", [] { return soup(7, 64, 30000, 8, 24); }},
        {"furnished room", [] { return furnishedRoom(128); }},
        {"model from outside", [] { return modelFromOutside(96); }},
        {"near and far", [] { return nearAndFar(32); }},
        {"spots on a slab", [] { return spotsOnASlab(256); }},
        // Face sides of whole tiles and of part ones.
        {"slab in empty space", [] { return slabInEmptySpace(128); }},
        {"slab in empty space, 60", [] { return slabInEmptySpace(60); }},
        {"slivers behind two walls", [] { return sliversBehindWalls(128); }},
        {"needles past their corners", needlesPastTheirCorners},
    };
    return table;
}

std::vector<uint8_t> marks(const EyeSpotScene& s) {
    std::vector<uint8_t> out;
    for (const auto& m : s.triSeen) out.push_back(m.load());
    for (const auto& m : s.meshSeen) out.push_back(m.load());
    return out;
}

TEST(EyeSpotMarks, SameAsTheReferenceAfterEverySpot) {
    for (const SceneCase& c : sceneTable()) {
        EyeSpotScene fast = c.make(), ref = c.make();
        visbake::clearMarks(fast);
        visbake::clearMarks(ref);
        size_t seen = 0;
        for (uint64_t i = 0; i < fast.spots.size(); ++i) {
            visbake::testEyeSpot(fast, i);
            visbake_reference::testEyeSpot(ref, i);
            const std::vector<uint8_t> a = marks(fast), b = marks(ref);
            ASSERT_EQ(a, b) << c.name << ", spot " << i;
            // The depth cubes too, bit for bit: culling may only skip draws that change nothing.
            for (size_t face = 0; face < 6; ++face) {
                const visbake::FaceDepth& x = visbake::threadFaces()[face];
                const visbake::FaceDepth& y = visbake_reference::threadFaces()[face];
                ASSERT_EQ(x.depth.size(), y.depth.size());
                ASSERT_TRUE(x.depth.empty() || std::memcmp(x.depth.data(), y.depth.data(),
                                                           x.depth.size() * sizeof(float)) == 0)
                    << c.name << ", spot " << i << ", face " << face;
            }
            seen = 0;
            for (uint8_t m : a) seen += m;
        }
        // A table scene that marks all or nothing would compare nothing.
        if (fast.faceSize >= 8) {
            EXPECT_GT(seen, 0u) << c.name;
            EXPECT_LT(seen, fast.triSeen.size() + fast.meshSeen.size()) << c.name;
        }
    }
}

TEST(EyeSpotMarks, SameAsTheReferenceOnOneAndFifteenThreads) {
    EyeSpotScene ref = furnishedRoom(128);
    visbake::clearMarks(ref);
    for (uint64_t i = 0; i < ref.spots.size(); ++i) visbake_reference::testEyeSpot(ref, i);
    const std::vector<uint8_t> expected = marks(ref);
    for (const unsigned threads : {1u, 15u}) {
        EyeSpotScene s = furnishedRoom(128);
        visbake::clearMarks(s);
        std::atomic<uint64_t> next{0};
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&s, &next] {
                for (uint64_t i; (i = next.fetch_add(1)) < s.spots.size();)
                    visbake::testEyeSpot(s, i);
            });
        for (std::thread& t : pool) t.join();
        EXPECT_EQ(marks(s), expected) << threads << " threads";
    }
}

}  // namespace
