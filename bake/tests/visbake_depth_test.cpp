// The eye-spot depth cube: small hand-made scenes, the face frames and depths, a brute-force
// ray cast over random scenes, the same marks on one and seven threads, and no allocation
// once a thread has run a spot.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "bake/visbake_depth.h"
#include "core/par_pool.h"

namespace {

thread_local long t_allocations = 0;

}  // namespace

// Counts the allocations of the calling thread (the seam of the allocation test). GCC takes
// the replaced pair for a mismatch once both are inlined; they match (malloc and free).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    ++t_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using visbake::EyeSpotScene;
using visbake::Tri;
using Vec = std::array<float, 3>;

constexpr int kRandomScenes = 300;

Tri tri(Vec a, Vec b, Vec c, int32_t mesh = 0) {
    return {{a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]}, mesh, 0};
}

// A rectangle as two triangles: corner o, edges e1 and e2; `flip` reverses the winding.
void quad(std::vector<Tri>& out, Vec o, Vec e1, Vec e2, bool flip = false, int32_t mesh = 0) {
    const Vec a = o;
    const Vec b = {o[0] + e1[0], o[1] + e1[1], o[2] + e1[2]};
    const Vec c = {b[0] + e2[0], b[1] + e2[1], b[2] + e2[2]};
    const Vec d = {o[0] + e2[0], o[1] + e2[1], o[2] + e2[2]};
    if (flip) {
        out.push_back(tri(a, c, b, mesh));
        out.push_back(tri(a, d, c, mesh));
    } else {
        out.push_back(tri(a, b, c, mesh));
        out.push_back(tri(a, c, d, mesh));
    }
}

// A closed cube of walls, half side h, around centre c.
void room(std::vector<Tri>& out, Vec c, float h) {
    const float s = 2 * h;
    quad(out, {c[0] + h, c[1] - h, c[2] - h}, {0, s, 0}, {0, 0, s});
    quad(out, {c[0] - h, c[1] - h, c[2] - h}, {0, s, 0}, {0, 0, s});
    quad(out, {c[0] - h, c[1] + h, c[2] - h}, {s, 0, 0}, {0, 0, s});
    quad(out, {c[0] - h, c[1] - h, c[2] - h}, {s, 0, 0}, {0, 0, s});
    quad(out, {c[0] - h, c[1] - h, c[2] + h}, {s, 0, 0}, {0, s, 0});
    quad(out, {c[0] - h, c[1] - h, c[2] - h}, {s, 0, 0}, {0, s, 0});
}

// Adds a mesh of class `whole` with the given box; returns its index.
size_t wholeBox(EyeSpotScene& s, std::array<float, 6> box) {
    s.classes.push_back(visbake::kClassWhole);
    s.boxes.push_back(box);
    return s.classes.size() - 1;
}

void runAll(EyeSpotScene& s) {
    if (s.classes.empty()) {
        s.classes.push_back(visbake::kClassSolid);
        s.boxes.push_back({});
    }
    visbake::clearMarks(s);
    for (uint64_t i = 0; i < s.spots.size(); ++i) visbake::testEyeSpot(s, i);
}

// One small scene: the marks expected of some triangles and some meshes.
struct SmallScene {
    const char* name;
    std::function<void(EyeSpotScene&, std::vector<std::pair<size_t, int>>& tris,
                       std::vector<std::pair<size_t, int>>& meshes)>
        build;
};

using Marks = std::vector<std::pair<size_t, int>>;

// A wall at x = 1 in front of the spot at the origin, a triangle and a whole box behind it;
// `flip` reverses the wall's winding, `second` adds a spot beyond the wall.
void wallScene(EyeSpotScene& s, Marks& t, Marks& m, bool flip, bool second) {
    s.spots = {{0, 0, 0}};
    if (second) s.spots.push_back({6, 0, 0});
    quad(s.tris, {1, -5, -5}, {0, 10, 0}, {0, 0, 10}, flip);
    s.tris.push_back(tri({3, 0, 0}, {3, 0.5f, 0}, {3, 0, 0.5f}));
    t.push_back({0, 1});
    t.push_back({1, 1});
    t.push_back({2, second ? 1 : 0});
    s.classes.push_back(visbake::kClassSolid);
    s.boxes.push_back({});
    m.push_back({wholeBox(s, {3, 1, 1, 3.2f, 1.2f, 1.2f}), second ? 1 : 0});
}

TEST(EyeSpotDepth, SmallScenes) {
    const SmallScene cases[] = {
        {"empty faces see everything",
         [](EyeSpotScene& s, Marks&, Marks& m) {
             s.spots = {{0, 0, 0}};
             s.classes.push_back(visbake::kClassSolid);
             s.boxes.push_back({});
             const float r = 0.2f;
             for (int a = 0; a < 3; ++a) {
                 for (float sign : {1.0f, -1.0f}) {
                     std::array<float, 6> b = {-r, -r, -r, r, r, r};
                     b[static_cast<size_t>(a)] += 3 * sign;
                     b[static_cast<size_t>(a) + 3] += 3 * sign;
                     m.push_back({wholeBox(s, b), 1});
                 }
             }
         }},
        {"a wall hides what lies behind it",
         [](EyeSpotScene& s, Marks& t, Marks& m) { wallScene(s, t, m, false, false); }},
        {"a wall drawn in the other winding hides it too",
         [](EyeSpotScene& s, Marks& t, Marks& m) { wallScene(s, t, m, true, false); }},
        {"a second spot that sees it marks it",
         [](EyeSpotScene& s, Marks& t, Marks& m) { wallScene(s, t, m, false, true); }},
        {"a wall crossing the near plane still hides",
         [](EyeSpotScene& s, Marks& t, Marks&) {
             s.spots = {{0, 0, 0}};
             // The plane x = z + 0.5, from behind the spot (x = -0.5) to x = 1.5.
             quad(s.tris, {-0.5f, -3, -1}, {0, 6, 0}, {2, 0, 2});
             s.tris.push_back(tri({3, -0.1f, -0.1f}, {3, 0.1f, -0.1f}, {3, 0, 0.1f}));
             t.push_back({s.tris.size() - 1, 0});
             s.tris.push_back(tri({3, -0.1f, 2.4f}, {3, 0.1f, 2.4f}, {3, 0, 2.6f}));
             t.push_back({s.tris.size() - 1, 1});
             t.push_back({0, 1});
             t.push_back({1, 1});
         }},
        {"a triangle crossing the near plane is seen",
         [](EyeSpotScene& s, Marks& t, Marks&) {
             s.spots = {{0, 0, 0}};
             room(s.tris, {0, 0, 0}, 1);
             s.tris.push_back(
                 tri({-0.3f, 0.05f, -0.05f}, {0.6f, 0.05f, -0.05f}, {0.6f, 0.05f, 0.05f}));
             t.push_back({s.tris.size() - 1, 1});
         }},
        {"an edge-on triangle is queried",
         [](EyeSpotScene& s, Marks& t, Marks&) {
             s.spots = {{0, 0, 0}};
             quad(s.tris, {5, -5, -5}, {0, 10, 0}, {0, 0, 10});  // far wall
             s.tris.push_back(tri({2, 0, -0.2f}, {3, 0, -0.2f}, {2.5f, 0, 0.3f}));
             t.push_back({s.tris.size() - 1, 1});
             quad(s.tris, {-1, -5, -5}, {0, 10, 0}, {0, 0, 10});  // near wall on -x
             s.tris.push_back(tri({-2, 0, -0.2f}, {-3, 0, -0.2f}, {-2.5f, 0, 0.3f}));
             t.push_back({s.tris.size() - 1, 0});
         }},
        {"a sliver peeking past an occluder within one texel is seen",
         [](EyeSpotScene& s, Marks& t, Marks&) {
             // Face +x at 64 texels: texel column c spans world y/x in [c/32 - 1, ...].
             s.spots = {{0, 0, 0}};
             s.faceSize = 64;
             auto colY = [](float col, float d) { return d * (col / 32.0f - 1.0f); };
             quad(s.tris, {10, -20, -20}, {0, 40, 0}, {0, 0, 40});  // back wall
             // The occluder ends at column 31.52: it covers the centre of column 31.
             const float edge = colY(31.52f, 1);
             quad(s.tris, {1, -3, -3}, {0, edge + 3, 0}, {0, 0, 6});
             // The sliver lies in columns 31.6 to 31.9 and rows 31.2 to 32.8, at x = 3.
             const float y0 = colY(31.6f, 3), y1 = colY(31.9f, 3);
             const float z0 = colY(31.2f, 3), z1 = colY(32.8f, 3);
             s.tris.push_back(tri({3, y0, z0}, {3, y1, z0}, {3, y0, z1}));
             t.push_back({s.tris.size() - 1, 1});
             // The same sliver well behind the occluder stays hidden.
             const float y2 = colY(20.6f, 3), y3 = colY(20.9f, 3);
             s.tris.push_back(tri({3, y2, z0}, {3, y3, z0}, {3, y2, z1}));
             t.push_back({s.tris.size() - 1, 0});
         }},
        {"an odd face size keeps its last columns in the pyramid",
         [](EyeSpotScene& s, Marks& t, Marks&) {
             // 11 texels: levels of 11, 5, 2 and 1. The target's rectangle spans all
             // columns and is read at level 2; it shows only in columns 9 and 10.
             s.spots = {{0, 0, 0}};
             s.faceSize = 11;
             auto at = [](float texel, float d) { return d * (texel / 5.5f - 1.0f); };
             quad(s.tris, {1, -3, -3}, {0, at(9, 1) + 3, 0}, {0, 0, 6});
             s.tris.push_back(tri({3, at(0.5f, 3), at(5.2f, 3)}, {3, at(10.5f, 3), at(5.2f, 3)},
                                  {3, at(10.5f, 3), at(5.8f, 3)}));
             t.push_back({s.tris.size() - 1, 1});
         }},
        {"a spot inside a whole box sees it",
         [](EyeSpotScene& s, Marks&, Marks& m) {
             s.spots = {{0, 0, 0}};
             room(s.tris, {0, 0, 0}, 0.5f);
             s.classes.push_back(visbake::kClassSolid);
             s.boxes.push_back({});
             m.push_back({wholeBox(s, {-2, -2, -2, 2, 2, 2}), 1});
             m.push_back({wholeBox(s, {0, 0, 0, 0.3f, 0.3f, 0.3f}), 1});  // spot on a corner
             m.push_back({wholeBox(s, {1, -0.2f, -0.2f, 1.4f, 0.2f, 0.2f}), 0});
             m.push_back({wholeBox(s, {-0.2f, -0.2f, 3, 0.2f, 0.2f, 3.4f}), 0});
         }},
        {"a box straddling a near plane is seen without a depth test",
         [](EyeSpotScene& s, Marks&, Marks& m) {
             s.spots = {{0, 0, 0}};
             room(s.tris, {0, 0, 0}, 0.4f);
             s.classes.push_back(visbake::kClassSolid);
             s.boxes.push_back({});
             m.push_back({wholeBox(s, {-1, 0.5f, -0.1f, 1, 0.7f, 0.1f}), 1});
             m.push_back({wholeBox(s, {-0.1f, 0.5f, -0.1f, 0.1f, 0.7f, 0.1f}), 0});
         }},
        {"face size 1",
         [](EyeSpotScene& s, Marks& t, Marks& m) {
             s.spots = {{0, 0, 0}};
             s.faceSize = 1;
             quad(s.tris, {1, -5, -5}, {0, 10, 0}, {0, 0, 10});
             s.tris.push_back(tri({3, 0, 0}, {3, 0.5f, 0}, {3, 0, 0.5f}));
             t.push_back({s.tris.size() - 1, 0});
             s.tris.push_back(tri({0, 3, 0}, {0.5f, 3, 0}, {0, 3, 0.5f}));
             t.push_back({s.tris.size() - 1, 1});
             s.classes.push_back(visbake::kClassSolid);
             s.boxes.push_back({});
             m.push_back({wholeBox(s, {3, -0.2f, -0.2f, 3.4f, 0.2f, 0.2f}), 0});
             m.push_back({wholeBox(s, {-0.2f, -0.2f, 3, 0.2f, 0.2f, 3.4f}), 1});
         }},
    };
    for (const SmallScene& c : cases) {
        SCOPED_TRACE(c.name);
        EyeSpotScene s;
        std::vector<std::pair<size_t, int>> tris, meshes;
        c.build(s, tris, meshes);
        runAll(s);
        for (const auto& [i, seen] : tris) EXPECT_EQ(s.triSeen[i].load(), seen) << "triangle " << i;
        for (const auto& [i, seen] : meshes) EXPECT_EQ(s.meshSeen[i].load(), seen) << "mesh " << i;
        if (s.faceSize == 1) {
            for (const visbake::FaceDepth& f : visbake::threadFaces()) {
                EXPECT_EQ(f.levels, 1);
                EXPECT_EQ(f.pyramid.size(), 1u);
            }
        }
    }
}

// Each face's axis, direction and coordinates, and the perspective-correct depth of a
// slanted plane.
TEST(EyeSpotDepth, FaceFramesAndDepths) {
    constexpr int kSize = 32;
    constexpr float kHalf = kSize / 2.0f;
    for (int face = 0; face < 6; ++face) {
        SCOPED_TRACE(face);
        const int a = face / 2;
        const float sign = (face & 1) ? -1.0f : 1.0f;
        // A small triangle at depth 2 + face around the face coordinates (0.5, -0.25) * d.
        const float d = 2.0f + static_cast<float>(face);
        auto world = [&](float u, float v) {
            Vec p{};
            p[static_cast<size_t>(a)] = sign * d;
            p[static_cast<size_t>((a + 1) % 3)] = u * d;
            p[static_cast<size_t>((a + 2) % 3)] = v * d;
            return p;
        };
        EyeSpotScene s;
        s.spots = {{0, 0, 0}};
        s.faceSize = kSize;
        s.tris.push_back(tri(world(0.4f, -0.35f), world(0.6f, -0.35f), world(0.5f, -0.15f)));
        runAll(s);
        const visbake::FaceDepth& f = visbake::threadFaces()[static_cast<size_t>(face)];
        auto at = [&](float u, float v) {
            const int x = static_cast<int>((u + 1) * kHalf);
            const int y = static_cast<int>((v + 1) * kHalf);
            return f.depth[static_cast<size_t>(y * kSize + x)];
        };
        EXPECT_NEAR(at(0.5f, -0.3f), d, 1e-4f * d);
        EXPECT_TRUE(std::isinf(at(-0.5f, -0.3f)));  // mirrored in u
        EXPECT_TRUE(std::isinf(at(0.5f, 0.3f)));    // mirrored in v
        EXPECT_TRUE(std::isinf(at(-0.3f, 0.5f)));   // u and v swapped
        for (int other = 0; other < 6; ++other) {
            if (other == face) continue;
            for (float z : visbake::threadFaces()[static_cast<size_t>(other)].depth)
                ASSERT_TRUE(std::isinf(z)) << "face " << other;
        }
    }

    // The plane x + 0.5 y = 2 in front of face +x: depth 2 / (1 + 0.5 y/x) at each texel
    // centre.
    EyeSpotScene s;
    s.spots = {{0, 0, 0}};
    s.faceSize = kSize;
    auto onPlane = [](float y, float z) { return Vec{2.0f - 0.5f * y, y, z}; };
    s.tris.push_back(tri(onPlane(-10, -10), onPlane(10, -10), onPlane(10, 10)));
    s.tris.push_back(tri(onPlane(-10, -10), onPlane(10, 10), onPlane(-10, 10)));
    runAll(s);
    const visbake::FaceDepth& f = visbake::threadFaces()[0];
    for (int y = 0; y < kSize; y += 5) {
        for (int x = 0; x < kSize; x += 3) {
            const float u = (static_cast<float>(x) + 0.5f) / kHalf - 1.0f;
            const float want = 2.0f / (1.0f + 0.5f * u);
            EXPECT_NEAR(f.depth[static_cast<size_t>(y * kSize + x)], want, 1e-4f * want)
                << x << "," << y;
        }
    }
}

// Deterministic numbers for the random scenes.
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

EyeSpotScene randomScene(Rng& rng, int faceSize) {
    EyeSpotScene s;
    s.faceSize = faceSize;
    const int count = 20 + static_cast<int>(rng.next() % 181);
    for (int i = 0; i < count; ++i) {
        const Vec c = {rng.uniform(-2, 2), rng.uniform(-2, 2), rng.uniform(-2, 2)};
        // Mostly small triangles, some large ones that hide them.
        const float r = rng.next() % 8 == 0 ? rng.uniform(1.0f, 3.0f) : rng.uniform(0.05f, 0.6f);
        Vec v[3];
        for (Vec& p : v)
            for (int k = 0; k < 3; ++k)
                p[static_cast<size_t>(k)] = c[static_cast<size_t>(k)] + rng.uniform(-r, r);
        s.tris.push_back(tri(v[0], v[1], v[2]));
    }
    for (int k = 0; k < 2; ++k)
        s.spots.push_back({rng.uniform(-1, 1), rng.uniform(-1, 1), rng.uniform(-1, 1)});
    s.classes = {visbake::kClassSolid};
    s.boxes = {{}};
    return s;
}

// A lone triangle covers exactly the texel centres inside its projection, in either winding
// (centres within a rounding margin of an edge may go either way).
TEST(EyeSpotDepth, CoversTheTexelCentresInsideTheTriangle) {
    constexpr int kSize = 32;
    constexpr double kHalf = kSize / 2.0, kMargin = 1e-3;
    Rng rng{99};
    for (int n = 0; n < 200; ++n) {
        EyeSpotScene s;
        s.spots = {{0, 0, 0}};
        s.faceSize = kSize;
        Vec v[3];
        double tx[3], ty[3];
        const float spread = n % 4 == 0 ? 3.0f : 0.6f;  // some reach past the face's sides
        for (int k = 0; k < 3; ++k) {
            v[k] = {rng.uniform(1, 3), rng.uniform(-spread, spread), rng.uniform(-spread, spread)};
            tx[k] = (double(v[k][1]) / v[k][0] + 1) * kHalf;
            ty[k] = (double(v[k][2]) / v[k][0] + 1) * kHalf;
        }
        s.tris.push_back(tri(v[0], v[1], v[2]));
        runAll(s);
        const visbake::FaceDepth& f = visbake::threadFaces()[0];
        const double area = (tx[1] - tx[0]) * (ty[2] - ty[0]) - (tx[2] - tx[0]) * (ty[1] - ty[0]);
        if (std::fabs(area) < 0.01) continue;
        for (int y = 0; y < kSize; ++y) {
            for (int x = 0; x < kSize; ++x) {
                const double px = x + 0.5, py = y + 0.5;
                double w[3];
                for (int k = 0; k < 3; ++k) {
                    const int a = (k + 1) % 3, b = (k + 2) % 3;
                    w[k] = ((tx[b] - tx[a]) * (py - ty[a]) - (ty[b] - ty[a]) * (px - tx[a])) / area;
                }
                const double least = std::min({w[0], w[1], w[2]});
                const float z = f.depth[static_cast<size_t>(y * kSize + x)];
                if (least > kMargin) {
                    ASSERT_FALSE(std::isinf(z)) << n << ": " << x << "," << y;
                }
                if (least < -kMargin) {
                    ASSERT_TRUE(std::isinf(z)) << n << ": " << x << "," << y;
                }
            }
        }
    }
}

// Distance along `dir` from `o` to triangle `t`, or a negative value on a miss.
double rayHit(const double o[3], const double dir[3], const Tri& t) {
    double e1[3], e2[3], p[3], q[3], s[3];
    for (int k = 0; k < 3; ++k) {
        e1[k] = double(t.v[3 + k]) - t.v[k];
        e2[k] = double(t.v[6 + k]) - t.v[k];
        s[k] = o[k] - t.v[k];
    }
    auto cross = [](const double* a, const double* b, double* r) {
        r[0] = a[1] * b[2] - a[2] * b[1];
        r[1] = a[2] * b[0] - a[0] * b[2];
        r[2] = a[0] * b[1] - a[1] * b[0];
    };
    auto dot = [](const double* a, const double* b) {
        return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    };
    cross(dir, e2, p);
    const double det = dot(e1, p);
    if (std::fabs(det) < 1e-14) return -1;
    const double u = dot(s, p) / det;
    if (u < 0 || u > 1) return -1;
    cross(s, e1, q);
    const double v = dot(dir, q) / det;
    if (v < 0 || u + v > 1) return -1;
    return dot(e2, q) / det;
}

// Every triangle that the ray through the centre of the texel holding its centroid hits
// first (at a face depth of at least the near distance) is marked seen.
TEST(EyeSpotDepth, MarksWhatARayCastSees) {
    constexpr double kNear = 0.02;
    Rng rng{12345};
    size_t checked = 0, unseen = 0, total = 0;
    for (int scene = 0; scene < kRandomScenes; ++scene) {
        EyeSpotScene s = randomScene(rng, scene == 0 ? 256 : 64);
        runAll(s);
        const double half = s.faceSize / 2.0;
        for (size_t i = 0; i < s.tris.size(); ++i) {
            ++total;
            if (!s.triSeen[i].load()) ++unseen;
        }
        for (const Vec& spot : s.spots) {
            const double o[3] = {spot[0], spot[1], spot[2]};
            for (size_t i = 0; i < s.tris.size(); ++i) {
                const float* v = s.tris[i].v;
                double c[3];
                for (int k = 0; k < 3; ++k) c[k] = (double(v[k]) + v[3 + k] + v[6 + k]) / 3 - o[k];
                for (int face = 0; face < 6; ++face) {
                    const int a = face / 2;
                    const double sign = (face & 1) ? -1.0 : 1.0;
                    const double d = sign * c[a], u = c[(a + 1) % 3], w = c[(a + 2) % 3];
                    if (d < kNear || std::fabs(u) > d || std::fabs(w) > d) continue;
                    const int x = std::min(int((u / d + 1) * half), s.faceSize - 1);
                    const int y = std::min(int((w / d + 1) * half), s.faceSize - 1);
                    double dir[3];
                    dir[a] = sign;
                    dir[(a + 1) % 3] = (x + 0.5) / half - 1;
                    dir[(a + 2) % 3] = (y + 0.5) / half - 1;
                    double best = INFINITY;
                    size_t first = SIZE_MAX;
                    for (size_t j = 0; j < s.tris.size(); ++j) {
                        const double t = rayHit(o, dir, s.tris[j]);
                        if (t >= kNear && t < best) {
                            best = t;
                            first = j;
                        }
                    }
                    if (first != i) continue;
                    ++checked;
                    ASSERT_EQ(s.triSeen[i].load(), 1)
                        << "scene " << scene << " spot " << o[0] << "," << o[1] << "," << o[2]
                        << " triangle " << i << " face " << face << " texel " << x << "," << y;
                }
            }
        }
    }
    // The scenes must exercise both outcomes for the check to mean anything.
    std::printf("%zu of %zu triangles checked, %zu unseen\n", checked, total, unseen);
    EXPECT_GT(checked, total / 4);
    EXPECT_GT(unseen, total / 20);
}

// Larger random scene with whole meshes, for the thread test.
EyeSpotScene busyScene() {
    Rng rng{777};
    EyeSpotScene s;
    s.faceSize = 64;
    s.classes.push_back(visbake::kClassSolid);
    s.boxes.push_back({});
    for (int i = 0; i < 1500; ++i) {
        const Vec c = {rng.uniform(-6, 6), rng.uniform(-6, 6), rng.uniform(-6, 6)};
        const float r = rng.uniform(0.05f, 1.0f);
        Vec v[3];
        for (Vec& p : v)
            for (int k = 0; k < 3; ++k)
                p[static_cast<size_t>(k)] = c[static_cast<size_t>(k)] + rng.uniform(-r, r);
        s.tris.push_back(tri(v[0], v[1], v[2]));
    }
    for (int i = 0; i < 300; ++i) {
        const Vec c = {rng.uniform(-6, 6), rng.uniform(-6, 6), rng.uniform(-6, 6)};
        const float r = rng.uniform(0.02f, 0.3f);
        wholeBox(s, {c[0] - r, c[1] - r, c[2] - r, c[0] + r, c[1] + r, c[2] + r});
    }
    for (int i = 0; i < 40; ++i)
        s.spots.push_back({rng.uniform(-5, 5), rng.uniform(-5, 5), rng.uniform(-5, 5)});
    return s;
}

TEST(EyeSpotDepth, SameMarksOnOneAndSevenThreads) {
    std::vector<uint8_t> marks[2];
    const unsigned hardware[2] = {1, 8};  // no workers; six workers and the caller
    for (int k = 0; k < 2; ++k) {
        par::Pool pool(hardware[k]);
        EyeSpotScene s = busyScene();
        visbake::clearMarks(s);
        pool.forEach(s.spots.size(), [&s](uint64_t i) { visbake::testEyeSpot(s, i); });
        for (const auto& m : s.triSeen) marks[k].push_back(m.load());
        for (const auto& m : s.meshSeen) marks[k].push_back(m.load());
    }
    EXPECT_EQ(marks[0], marks[1]);
    size_t seen = 0;
    for (uint8_t m : marks[0]) seen += m;
    EXPECT_GT(seen, 0u);
    EXPECT_LT(seen, marks[0].size());
}

TEST(EyeSpotDepth, ASpotAllocatesNothingOnceItsThreadHasRunOne) {
    EyeSpotScene s = busyScene();
    visbake::clearMarks(s);
    visbake::testEyeSpot(s, 0);
    const long before = t_allocations;
    for (uint64_t i = 1; i < 4; ++i) visbake::testEyeSpot(s, i);
    EXPECT_EQ(t_allocations - before, 0);
}

// Vertices far outside any face convert to texel bounds without overflow.
// The extent of a triangle's query rectangle, from its vertices projected as the test projects
// them (before the rectangle is cut at the face's sides, which only shrinks it).
int queryExtent(const Tri& t, const Vec& spot, int face, int faceSize) {
    const int a = face / 2;
    const float half = static_cast<float>(faceSize) * 0.5f;
    float minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
    for (int k = 0; k < 3; ++k) {
        float p[3];
        for (int c = 0; c < 3; ++c) p[c] = t.v[3 * k + c] - spot[size_t(c)];
        const float d = (face & 1) ? -p[a] : p[a];
        const float sd = half / d;
        const float x = p[(a + 1) % 3] * sd + half, y = p[(a + 2) % 3] * sd + half;
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
    }
    return static_cast<int>(
               std::max(std::floor(maxX) - std::floor(minX), std::floor(maxY) - std::floor(minY))) +
           2;
}

TEST(EyeSpotDepth, ClusterBoundsEveryQueryRectangleInside) {
    // The bound on the query rectangles inside a cluster lets a cluster's test read a finer
    // level: one rectangle larger than it would let a hidden cluster pass over a triangle its
    // own query sees. A triangle facing the spot comes close to the bound, so a bound made a
    // fifth smaller fails here.
    struct Case {
        const char* name;
        bool tight;  // some rectangle comes within two texels of its bound
        std::function<EyeSpotScene()> make;
    };
    const Case cases[] = {
        {"a facing triangle", true,
         [] {
             EyeSpotScene s;
             s.faceSize = 256;
             s.tris.push_back(tri({-0.4f, -0.4f, 1}, {0.4f, -0.4f, 1}, {0, 0.4f, 1}));
             s.spots = {{0, 0, 0}, {0.1f, -0.2f, 0.05f}, {-0.3f, 0.2f, -0.1f}};
             return s;
         }},
        {"random soup", false,
         [] {
             EyeSpotScene s;
             s.faceSize = 128;
             uint32_t r = 12345;
             auto uniform = [&r](float lo, float hi) {
                 r = r * 1664525u + 1013904223u;
                 return lo + (hi - lo) * static_cast<float>(r >> 8) / 16777216.0f;
             };
             for (int i = 0; i < 2000; ++i) {
                 const Vec c = {uniform(-6, 6), uniform(-6, 6), uniform(-6, 6)};
                 const float e = uniform(0.01f, 1.5f);
                 Vec v[3];
                 for (Vec& p : v)
                     p = {c[0] + uniform(-e, e), c[1] + uniform(-e, e), c[2] + uniform(-e, e)};
                 s.tris.push_back(tri(v[0], v[1], v[2]));
             }
             for (int i = 0; i < 40; ++i)
                 s.spots.push_back({uniform(-5, 5), uniform(-5, 5), uniform(-5, 5)});
             return s;
         }},
    };
    for (const Case& c : cases) {
        EyeSpotScene s = c.make();
        s.classes = {visbake::kClassSolid};
        s.boxes = {{}};
        visbake::clearMarks(s);
        int tight = 0;  // rectangles within two texels of their bound
        for (const Vec& spot : s.spots) {
            for (const visbake::TriCluster& cl : s.clusters) {
                for (int face = 0; face < 6; ++face) {
                    const int bound = visbake::clusterQueryExtentBound(cl, spot, face, s.faceSize);
                    if (bound < 0) continue;
                    for (uint32_t k = cl.first; k < cl.first + cl.count; ++k) {
                        const int extent = queryExtent(s.clusterCopy[k], spot, face, s.faceSize);
                        ASSERT_LE(extent, bound) << c.name << ", face " << face << ", tri " << k;
                        tight += extent + 2 >= bound;
                    }
                }
            }
        }
        if (c.tight) {
            EXPECT_GT(tight, 0) << c.name;
        }
    }
}

TEST(EyeSpotDepth, HugeCoordinates) {
    EyeSpotScene s;
    s.spots = {{0, 0, 0}};
    s.faceSize = 16;
    s.tris.push_back(tri({1, -3e38f, -1}, {1, 3e38f, -1}, {1, 0, 1e30f}));
    s.tris.push_back(tri({3e38f, 1, 1}, {0.03f, 2e37f, -3e37f}, {0.5f, -1e36f, 0}));
    runAll(s);
    EXPECT_EQ(s.triSeen[0].load(), 1);
    EXPECT_EQ(s.triSeen[1].load(), 1);
}

}  // namespace
