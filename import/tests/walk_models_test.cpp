// Collider simplification on real models: every sample model, imported and placed in world
// space as one mesh collider, thins inside its original box with valid triangles.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>

#include "core/home_world.h"
#include "gltf/model_import.h"
#include "testing/test_files.h"
#include "walk/simplify.h"
#include "walk/walk_sources.h"

namespace {

namespace fs = std::filesystem;

using Box = std::array<float, 6>;

// Lowest corner in elements 0 to 2, highest in 3 to 5. Without vertices the box stays inside out,
// with its low side above its high side.
Box boxOf(const std::vector<float>& pos) {
    Box b = {1e30f, 1e30f, 1e30f, -1e30f, -1e30f, -1e30f};
    for (size_t v = 0; v + 3 <= pos.size(); v += 3)
        for (int a = 0; a < 3; ++a) {
            b[size_t(a)] = std::min(b[size_t(a)], pos[v + size_t(a)]);
            b[size_t(a) + 3] = std::max(b[size_t(a) + 3], pos[v + size_t(a)]);
        }
    return b;
}

// All meshes of the model as one world-space collider.
WorldCollider modelCollider(const std::vector<MeshData>& meshes) {
    // The vertices are already placed, so the collider's own matrix is left as it is.
    WorldCollider c;
    c.kind = WorldCollider::kTriangleMesh;
    for (const MeshData& m : meshes) {
        float w[16];
        meshMatrix(m, w);
        // Taken before this mesh's vertices are added, since its indices count from its own first
        // vertex. If the earlier meshes gave 100 vertices, index 0 here becomes 100.
        const auto base = uint32_t(c.positions.size() / 3);
        for (size_t v = 0; v + 3 <= m.positions.size(); v += 3) {
            const float* p = &m.positions[v];
            for (int a = 0; a < 3; ++a) c.positions.push_back(w[a] * p[0] + w[4 + a] * p[1] + w[8 + a] * p[2] + w[12 + a]);
        }
        for (uint32_t i : m.indices) c.indices.push_back(base + i);
    }
    return c;
}

// Both colliders are compared in their own space and without their matrices, so the check serves
// the direct call and the world pass alike.
void expectThinnedInside(const WorldCollider& before, const WorldCollider& after) {
    ASSERT_FALSE(after.indices.empty());
    EXPECT_LT(after.indices.size(), before.indices.size());
    const Box outer = boxOf(before.positions), inner = boxOf(after.positions);
    for (int a = 0; a < 3; ++a) {
        // No tolerance is allowed: even a rounding step outside the original box fails.
        EXPECT_GE(inner[size_t(a)], outer[size_t(a)]) << a;
        EXPECT_LE(inner[size_t(a) + 3], outer[size_t(a) + 3]) << a;
    }
    const size_t n = after.positions.size() / 3;
    std::vector<uint8_t> used(n, 0);
    for (size_t i = 0; i < after.indices.size(); i += 3) {
        const uint32_t a = after.indices[i], b = after.indices[i + 1], c = after.indices[i + 2];
        // Has to stop the helper here, because the next lines use these values as indices into
        // `used`. The check after it rejects triangles that collapsed onto a shared vertex.
        ASSERT_TRUE(a < n && b < n && c < n);
        EXPECT_TRUE(a != b && b != c && a != c);
        used[a] = used[b] = used[c] = 1;
    }
    EXPECT_EQ(std::count(used.begin(), used.end(), 0), 0) << "unused vertices are compacted away";
}

TEST(WalkModels, SampleModelsThinInsideTheirBox) {
    const fs::path shared = testing_support::sharedDir();
    const fs::path files[] = {shared / "testdata/assimp/test/models/OBJ/spider.obj",
                              shared / "testdata/ufbx/data/blender_279_sausage_7400_binary.fbx"};
    for (const fs::path& f : files) {
        SCOPED_TRACE(f.filename().string());
        // Skipping returns from the whole test, so one absent file also ends the loop for the
        // files after it.
        if (shared.empty() || !fs::exists(f)) GTEST_SKIP() << "no shared test file " << f;
        std::vector<MeshData> meshes;
        std::vector<std::string> sides;
        std::string error;
        ASSERT_TRUE(importModel(f.string(), meshes, sides, error)) << error;
        const WorldCollider model = modelCollider(meshes);
        // More than 100 triangles, so that there is something to thin.
        ASSERT_GT(model.indices.size(), 300u);

        // A tolerance of a fifteenth of the model's size.
        const Box b = boxOf(model.positions);
        const float size = std::max({b[3] - b[0], b[4] - b[1], b[5] - b[2]});
        // Simplification rewrites the vectors it is given, so it works on a copy and `model` stays
        // as the reference.
        WorldCollider direct = model;
        simplifySurfaceMesh(direct.positions, direct.indices, size / 15);
        expectThinnedInside(model, direct);

        // The world pass works in 2.5 cm cells of world space; the collider's matrix scales
        // the model to 4 m.
        HomeWorld world;
        world.colliders.push_back(model);
        // For a model 200 units long the scale is 0.02, so a 2.5 cm cell covers 1.25 model units,
        // or 1/160 of its size. That is much finer than the fifteenth used above.
        const float scale = 4.0f / size;
        // Elements 0, 5 and 10 are the diagonal of the 3x3 part, which gives a uniform scale.
        for (int k = 0; k < 3; ++k) world.colliders[0].world[5 * k] = scale;
        testing::internal::CaptureStderr();
        simplifyWorldMeshes(world);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(world.colliders[0].simplified);
        // 3000 indices are 1000 triangles. Up to that size the flag is set, but the geometry must
        // stay identical and nothing is logged.
        if (model.indices.size() <= 3000) {  // small colliders are only marked
            EXPECT_EQ(world.colliders[0].indices, model.indices);
            EXPECT_EQ(log, "");
            continue;
        }
        EXPECT_NE(log.find("[world] mesh colliders simplified: "), std::string::npos);
        expectThinnedInside(model, world.colliders[0]);
    }
}

}  // namespace
