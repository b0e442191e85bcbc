// glTF homes through the scene-loading entry: an animated home alone becomes the scene's player
// with its timeline as the loop; a home whose animation moves no primitive, or that another
// home joins, is not adopted.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "gltf/gltf_home.h"
#include "gltf/tests/gltf_fixture.h"
#include "import/hsl_scene.h"
#include "testing/zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;

// A home of a triangle under node 0, moved along x over 2 s, and a static triangle under
// node 1; `animatedMesh` false puts the moving node's triangle away (only node 1 is drawn).
std::string homeDoc(gltftest::Gltf& g, bool animatedMesh) {
    const int pos = g.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3");
    const int t = g.floats({0, 2}, "SCALAR");
    const int o = g.floats({0, 0, 0, 4, 0, 0}, "VEC3");
    const std::string mesh0 = animatedMesh ? ",\"mesh\":0" : "";
    g.extra = "\"scenes\":[{\"nodes\":[0,1]}],\"nodes\":[{\"name\":\"door\"" + mesh0 +
              "},{\"name\":\"wall\",\"mesh\":0,\"translation\":[0,0,-3]}],"
              "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":" +
              std::to_string(pos) + "}}]}],\"animations\":[{\"samplers\":[{\"input\":" +
              std::to_string(t) + ",\"output\":" + std::to_string(o) +
              "}],\"channels\":[{\"sampler\":0,\"target\":{\"node\":0,\"path\":\"translation\"}}]}],";
    return g.json("home.bin");
}

struct GltfHomeEntry : ztest::TempDir {
    int made = 0;
    std::string apk(bool animatedMesh) {
        gltftest::Gltf g;
        const std::string json = homeDoc(g, animatedMesh);
        const fs::path p = dir / ("home" + std::to_string(made++) + ".apk");
        ztest::writeOvrsceneApk(
            p, {{"home.gltf", Bytes(json.begin(), json.end())}, {"home.bin", g.bin}});
        return p.string();
    }
};

TEST_F(GltfHomeEntry, AnimatedHomesBecomeThePlayer) {
    const std::string moving = apk(true), still = apk(false);
    // The same home loaded on its own, posed as the player poses it.
    GltfLoader ref;
    ref.verbose = 0;
    ASSERT_TRUE(ref.load(moving));
    ASSERT_EQ(ref.meshes.size(), 2u);
    ASSERT_EQ(ref.nodeAnims.size(), 1u);

    const struct Case {
        std::vector<std::string> paths;
        bool adopted;
        size_t first;  // index of the moving home's first mesh in the scene
    } cases[] = {
        {{moving}, true, 0},
        {{still}, false, 0},
        // Only input 0 animates, and only beside models.
        {{still, moving}, false, 1},
        {{moving, still}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.paths.size());
        HslScene scene;
        std::string error;
        ASSERT_TRUE(loadHslScene(c.paths, scene, error)) << error;
        EXPECT_EQ(bool(scene.player), c.adopted);
        EXPECT_EQ(bool(scene.saver), c.adopted);
        // The moving home's two meshes are found animated (its first is the door).
        if (c.adopted) {
            EXPECT_EQ(scene.animatedMeshes.size(), 1u);
            EXPECT_EQ(scene.animatedMeshes.front(), int32_t(c.first));
        }
        EXPECT_FLOAT_EQ(scene.loopSeconds, c.adopted ? 2.0f : 0.0f);
        if (!c.adopted) continue;
        ASSERT_EQ(scene.meshes.size(), c.first + 2);
        const std::vector<float> before = c.first ? scene.meshes[0].positions : std::vector<float>();
        for (float t : {0.5f, 1.5f, 2.75f}) {
            SCOPED_TRACE(t);
            scene.player(t, scene.meshes);
            ref.playing = 1;
            ref.animate(t);
            ref.playing = 0;
            for (size_t i = 0; i < 2; ++i) {
                const MeshData& got = scene.meshes[c.first + i];
                EXPECT_EQ(got.positions, ref.meshes[i].positions);
                for (int k = 0; k < 16; ++k) EXPECT_EQ(got.animMatrix[k], ref.meshes[i].animMatrix[k]);
            }
            // The moving triangle's vertex 1 sits at x 1 + 2t on screen.
            const MeshData& door = scene.meshes[c.first];
            const float x = door.animMatrix[0] * door.positions[3] + door.animMatrix[12];
            EXPECT_NEAR(x, 1 + 2 * std::fmod(t, 2.0f), 1e-5f);
            if (c.first) {
                EXPECT_EQ(scene.meshes[0].positions, before);
            }
        }
    }
}

}  // namespace
