// A package carrying a baked scene loads through the package loader without its homes: the
// stream the test writer made comes back as the scene.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/scene_fog.h"
#include "import/hsl_scene.h"
#include "package/oenv_writer.h"
#include "testing/baked_scene_writer.h"
#include "testing/env_guard.h"
#include "testing/test_files.h"

namespace {

// A unit square in the z = 0 plane with its left edge at x. Its two triangles share the edge
// between vertices 1 and 2. The counts are set by hand and must match the arrays: 12 floats are 4
// vertices.
MeshData quad(const std::string& name, float x) {
    MeshData m;
    m.name = name;
    m.positions = {x, 0, 0, x + 1, 0, 0, x, 1, 0, x + 1, 1, 0};
    m.indices = {0, 1, 2, 2, 1, 3};
    m.vertexCount = 4;
    m.indexCount = 6;
    return m;
}

TEST(BakedPackage, LoadsThroughThePackageLoader) {
    testing_support::TempDir tmp("orvel-baked");
    testing_support::EnvGuard guard("ORVEL_OENV_CACHE");
    // Points the cache into the temporary directory, so packages cached by earlier runs cannot
    // affect the result.
    setenv("ORVEL_OENV_CACHE", (tmp / "cache").c_str(), 1);

    HslScene s;
    // This path is only recorded in the stream; the test never creates the file, so loading must
    // work without it.
    s.sources = {"homes/home.apk"};
    s.meshes = {quad("Wall", 0), quad("Floor", 2)};
    // Both meshes refer to sources[0].
    s.meshSource = {0, 0};
    s.world.spawns.push_back({});
    s.world.spawns[0].name = "start";
    bakedtest::Extras x;
    // Fog travels beside the scene in the writer's extras and is read back below through
    // sceneFogSnapshot(), not through the loaded scene. 0.25 is exact in binary, so it can be
    // compared with equality.
    x.fog.set = 1;
    x.fog.density = 0.25f;

    OenvManifest m;
    m.name = "Baked home";
    m.scene = "scene.bin";
    const std::string pkg = (tmp / "baked.oenv").string();
    std::string error;
    ASSERT_TRUE(oenvWrite(pkg, m, {{"scene.bin", "", bakedtest::writeScene(s, x), 1}}, error, {}))
        << error;

    HslScene scene;
    ::testing::internal::CaptureStderr();
    const bool ok = loadOenv(pkg, scene, error);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << error;
    // An assertion that stops the test, because the next lines index meshes[1].
    ASSERT_EQ(scene.meshes.size(), 2u);
    EXPECT_EQ(scene.meshes[1].name, "Floor");
    EXPECT_EQ(scene.meshes[1].positions, s.meshes[1].positions);
    EXPECT_EQ(scene.sources, s.sources);
    EXPECT_EQ(scene.sourceFiles.size(), 1u);
    EXPECT_EQ(scene.packagePath, pkg);
    ASSERT_EQ(scene.world.spawns.size(), 1u);
    EXPECT_EQ(scene.world.spawns[0].name, "start");
    EXPECT_EQ(sceneFogSnapshot().density, 0.25f);
    EXPECT_NE(log.find("[scene] environment Baked home (baked): 2 meshes"), std::string::npos)
        << log;

    // A damaged stream names the package.
    std::vector<uint8_t> cut = bakedtest::writeScene(s, x);
    // One missing byte at the end must be enough for the stream to be refused. The package around
    // it is written normally, so the error concerns the scene inside.
    cut.pop_back();
    const std::string bad = (tmp / "bad.oenv").string();
    ASSERT_TRUE(oenvWrite(bad, m, {{"scene.bin", "", cut, 1}}, error, {})) << error;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(loadOenv(bad, scene, error));
    ::testing::internal::GetCapturedStderr();
    // The whole text is compared, so rewording the loader's message means changing this line too.
    EXPECT_EQ(error, "baked scene is truncated or damaged: " + bad);
}

}  // namespace
