// The panorama's sizes, its cube-face resampling over synthetic faces, and the dome radius
// over meshes placed in a renderer that never starts a device.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "render/panorama.h"
#include "render/renderer.h"

namespace {

using Faces = std::vector<uint8_t>[kPanoramaFaces];

const uint8_t kFaceColours[kPanoramaFaces][3] = {{200, 10, 10}, {10, 200, 10}, {10, 10, 200},
                                                 {200, 200, 10}, {200, 10, 200}, {10, 200, 200}};

void solidFaces(uint32_t F, Faces& faces) {
    for (int f = 0; f < kPanoramaFaces; ++f) {
        faces[f].assign(size_t(F) * F * 4, 255);
        for (size_t i = 0; i < size_t(F) * F; ++i)
            for (int c = 0; c < 3; ++c) faces[f][i * 4 + c] = kFaceColours[f][c];
    }
}

TEST(Panorama, PictureAndFaceSizes) {
    const struct {
        uint32_t requested, width, face;
    } cases[] = {
        {4096, 4096, 1280}, {4097, 4096, 1280}, {8192, 8192, 2560}, {1024, 1024, 320},
        {63, 64, 20},       {0, 64, 20},        {65, 64, 20},       {66, 66, 20},
        {16384, 16384, 4096}, {20000, 20000, 4096},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(panoramaWidth(c.requested), c.width) << c.requested;
        EXPECT_EQ(panoramaFaceSize(panoramaWidth(c.requested)), c.face) << c.requested;
    }
}

// Each face looks along minus its third column, and the columns are exact and orthonormal.
TEST(Panorama, FaceRotations) {
    const float looks[kPanoramaFaces][3] = {{0, 0, -1}, {-1, 0, 0}, {0, 0, 1},
                                            {1, 0, 0},  {0, 1, 0},  {0, -1, 0}};
    for (int f = 0; f < kPanoramaFaces; ++f) {
        float c[9];
        panoramaFaceRotation(f, c);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(-c[6 + i], looks[f][i]) << "face " << f;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) {
                const float dot = c[a * 3] * c[b * 3] + c[a * 3 + 1] * c[b * 3 + 1] +
                                  c[a * 3 + 2] * c[b * 3 + 2];
                EXPECT_EQ(dot, a == b ? 1.0f : 0.0f) << "face " << f;
            }
        EXPECT_EQ(panoramaFace(looks[f]), f);
    }
}

// Directions on an edge or corner between faces go to the earliest of them.
TEST(Panorama, EdgesTakeTheEarlierFace) {
    const struct {
        float d[3];
        int face;
    } cases[] = {
        {{-1, 0, -1}, 0}, {{1, 0, -1}, 0}, {{0, 1, -1}, 0},  {{0, -1, -1}, 0},
        {{-1, 0, 1}, 1},  {{1, 0, 1}, 2},  {{1, 1, 0}, 3},   {{0, -1, 1}, 2},
        {{-1, 1, -1}, 0}, {{1, -1, 1}, 2}, {{-2, 1, 1}, 1},  {{0.5f, 3, 0}, 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(panoramaFace(c.d), c.face) << c.d[0] << "," << c.d[1] << "," << c.d[2];
}

// Face 0 of 4 x 4 texels, each of its own value: a direction through a texel's centre gives
// that texel, between two the rounded mean, and past the face's border the border texel.
TEST(Panorama, BilinearSamplingWithClamping) {
    constexpr uint32_t F = 4;
    Faces faces;
    solidFaces(F, faces);
    for (uint32_t y = 0; y < F; ++y)
        for (uint32_t x = 0; x < F; ++x) {
            uint8_t* p = &faces[0][(y * F + x) * 4];
            p[0] = uint8_t(10 + 40 * x);  // red grows to the right
            p[1] = uint8_t(10 + 40 * y);  // green grows downwards
            p[2] = 7;
        }
    // Face 0: a = d.x / depth to the right, b = d.y / depth upwards, depth = -d.z.
    auto at = [](float px, float py) {
        return std::vector<float>{2 * (px + 0.5f) / F - 1, 1 - 2 * (py + 0.5f) / F, -1};
    };
    const struct {
        float px, py;
        uint8_t r, g;
    } cases[] = {
        {0, 0, 10, 10},     {3, 0, 130, 10},   {2, 1, 90, 50},  {0.5f, 0, 30, 10},
        {1, 2.5f, 50, 110}, {1.25f, 0, 60, 10}, {-0.5f, 3, 10, 130}, {3.5f, 3.5f, 130, 130},
    };
    for (const auto& c : cases) {
        const std::vector<float> d = at(c.px, c.py);
        uint8_t rgb[3];
        panoramaSample(faces, F, d.data(), rgb);
        EXPECT_EQ(rgb[0], c.r) << c.px << "," << c.py;
        EXPECT_EQ(rgb[1], c.g) << c.px << "," << c.py;
        EXPECT_EQ(rgb[2], 7);
    }
}

// Solid faces: the centre column shows the face the heading turns to, the quarter columns
// the side faces, the top and bottom rows up and down; every row is filled.
TEST(Panorama, ResamplingPutsTheFacesWhereTheyBelong) {
    constexpr uint32_t F = 8, W = 256, H = W / 2;
    Faces faces;
    solidFaces(F, faces);
    const struct {
        float heading;
        uint32_t x, y;
        int face;
    } cases[] = {
        {0, W / 2, H / 2, 0},      {0, 3 * W / 4, H / 2, 3},  {0, W / 4, H / 2, 1},
        {0, 0, H / 2, 2},          {0, W - 1, H / 2, 2},      {0, W / 2, 0, 4},
        {0, 17, H - 1, 5},         {90, W / 2, H / 2, 1},     {90, 3 * W / 4, H / 2, 0},
        {-90, W / 2, H / 2, 3},    {180, W / 2, H / 2, 2},    {90, W / 2, 2, 4},
    };
    std::vector<uint8_t> picture;
    for (const auto& c : cases) {
        resamplePanorama(faces, F, W, c.heading, picture);
        ASSERT_EQ(picture.size(), size_t(W) * H * 3);
        const uint8_t* p = &picture[(size_t(c.y) * W + c.x) * 3];
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_EQ(p[ch], kFaceColours[c.face][ch])
                << "heading " << c.heading << " at " << c.x << "," << c.y;
    }
    for (size_t i = 0; i < picture.size(); i += 3)
        ASSERT_GT(picture[i] + picture[i + 1] + picture[i + 2], 0) << "pixel " << i / 3;
}

// ---- Dome radius.

struct Room {
    HslScene scene;
    HslRenderer renderer;
    // A square room of walls at +-half around (cx, cz), floor y0 to y1, as one mesh.
    MeshData& walls(float half, float cx = 0, float cz = 0, float y0 = 0, float y1 = 3) {
        MeshData m;
        const float xs[4] = {cx - half, cx + half, cx + half, cx - half};
        const float zs[4] = {cz - half, cz - half, cz + half, cz + half};
        for (int k = 0; k < 4; ++k) {
            const int n = (k + 1) % 4;
            const uint32_t base = uint32_t(m.positions.size() / 3);
            for (float y : {y0, y1}) {
                m.positions.insert(m.positions.end(), {xs[k], y, zs[k]});
                m.positions.insert(m.positions.end(), {xs[n], y, zs[n]});
            }
            m.indices.insert(m.indices.end(), {base, base + 1, base + 3, base, base + 3, base + 2});
        }
        m.vertexCount = uint32_t(m.positions.size() / 3);
        return add(std::move(m));
    }
    // One wall at x = 5 from z = z0 to z1.
    MeshData& wall(float z0, float z1) {
        MeshData m;
        m.positions = {5, 0, z0, 5, 0, z1, 5, 3, z0, 5, 3, z1};
        m.indices = {0, 1, 3, 0, 3, 2};
        m.vertexCount = 4;
        return add(std::move(m));
    }
    MeshData& add(MeshData m) {
        scene.meshes.push_back(std::move(m));
        HslRenderer::GpuMesh g;
        g.meshIndex = int32_t(scene.meshes.size() - 1);
        renderer.gpuMeshes.push_back(std::move(g));
        return scene.meshes.back();
    }
    float radius(float x = 0, float z = 0) const {
        const float view[3] = {x, 1.6f, z};
        return panoramaDomeRadius(renderer, scene, view, 10.0f);
    }
};

constexpr float kDeg = 3.14159265f / 180;
// A square room of half-size h seen from its centre: 72 rays at 5 degrees; the median (rank
// 36 of 72) is the first ray 25 degrees off a wall's normal.
float squareMedian(float h) { return h / std::cos(25 * kDeg); }

TEST(PanoramaDome, MedianOfTheRaysThatHit) {
    Room plain;
    plain.walls(5);
    EXPECT_NEAR(plain.radius(), squareMedian(5), 1e-4);

    // Placed by the renderer's world transform: built around x = 100, moved to the origin.
    Room moved;
    moved.walls(5, 100);
    moved.renderer.gpuMeshes[0].world[12] = -100;
    EXPECT_NEAR(moved.radius(), squareMedian(5), 1e-4);

    // A wall from -42 to +47 degrees catches the 18 rays from -40 to 45: rank 9 is 25
    // degrees off; from -42 to +42 it catches 17, too few.
    Room eighteen;
    eighteen.wall(5 * std::tan(-42 * kDeg), 5 * std::tan(47 * kDeg));
    EXPECT_NEAR(eighteen.radius(), squareMedian(5), 1e-4);
    Room seventeen;
    seventeen.wall(5 * std::tan(-42 * kDeg), 5 * std::tan(42 * kDeg));
    EXPECT_EQ(seventeen.radius(), 10.0f);

    // A nearer room inside hides the outer one.
    Room nested;
    nested.walls(5);
    nested.walls(2);
    EXPECT_NEAR(nested.radius(), squareMedian(2), 1e-4);
}

TEST(PanoramaDome, WhatNeverStopsARay) {
    struct Case {
        const char* what;
        void (*make)(Room&);
        float want;
    };
    const Case cases[] = {
        {"nothing", [](Room&) {}, 10.0f},
        {"walls beyond 500 m", [](Room& r) { r.walls(600); }, 10.0f},
        {"walls above the eyes", [](Room& r) { r.walls(5, 0, 0, 2, 4); }, 10.0f},
        {"walls below the eyes", [](Room& r) { r.walls(5, 0, 0, -1, 1.5f); }, 10.0f},
        {"a sky mesh", [](Room& r) { r.walls(5).sky = 1; }, 10.0f},
        {"a hidden mesh", [](Room& r) { r.walls(5); r.renderer.gpuMeshes[0].shown = 0; }, 10.0f},
        {"hits nearer than 5 cm",
         [](Room& r) {
             r.walls(0.03f);
             r.walls(5);
         },
         squareMedian(5)},
        {"a hidden mesh before walls",
         [](Room& r) {
             r.walls(2);
             r.renderer.gpuMeshes[0].shown = 0;
             r.walls(5);
         },
         squareMedian(5)},
        {"a sky mesh before walls",
         [](Room& r) {
             r.walls(2).sky = 1;
             r.walls(5);
         },
         squareMedian(5)},
        {"a record of no scene mesh",
         [](Room& r) {
             r.walls(5);
             r.renderer.gpuMeshes[0].meshIndex = 7;
         },
         10.0f},
    };
    for (const Case& c : cases) {
        Room r;
        c.make(r);
        EXPECT_NEAR(r.radius(), c.want, 1e-4) << c.what;
    }
}

// Indices at or past the whole positions (a vertex count that claims more, a cut-off last
// position) are skipped, never read.
TEST(PanoramaDome, TrianglesWithBadIndicesAreSkipped) {
    const struct {
        const char* what;
        uint32_t badIndex;  // replaces the first index of every triangle
        size_t dropFloats;  // cut from the end of the positions
    } cases[] = {
        {"index equal to the positions", 16, 0},
        {"huge index", 0xFFFFFFFFu, 0},
        {"vertex count above the positions", 16, 0},
        {"a partial last position", 15, 2},
    };
    for (const auto& c : cases) {
        Room r;
        MeshData& m = r.walls(5);
        m.vertexCount = 100;
        m.positions.resize(m.positions.size() - c.dropFloats);
        for (size_t i = 0; i < m.indices.size(); i += 3) m.indices[i] = c.badIndex;
        EXPECT_EQ(r.radius(), 10.0f) << c.what;
    }
    // A trailing partial triangle is ignored, the whole ones still count.
    Room r;
    MeshData& m = r.walls(5);
    m.indices.push_back(0);
    EXPECT_NEAR(r.radius(), squareMedian(5), 1e-4);
}

}  // namespace
