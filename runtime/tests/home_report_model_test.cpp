// The home report of a public model loaded through the model importer, with its walk world.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/tinyjson.h"
#include "import/hsl_scene.h"
#include "runtime/home_report/home_report.h"
#include "testing/env_guard.h"
#include "testing/test_files.h"
#include "walk/walk_world.h"

namespace {

namespace fs = std::filesystem;

TEST(HomeReportModel, BoxTexturedThroughTheImporter) {
    const fs::path glb = testing_support::sharedDir() /
                         "testdata/assimp/test/models/glTF2/BoxTextured-glTF-Binary/"
                         "BoxTextured.glb";
    if (testing_support::sharedDir().empty() || !fs::exists(glb)) GTEST_SKIP() << "no shared test file " << glb;
    testing_support::TempDir cache{"orvel-report-cache"};
    testing_support::EnvGuard keep("XDG_CACHE_HOME");
    setenv("XDG_CACHE_HOME", cache.path.c_str(), 1);
    HslScene scene;
    std::string error;
    testing::internal::CaptureStderr();
    const bool loaded = loadHslScene({glb.string()}, scene, error);
    const HomeWorld world = walkWorld(scene);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded) << error;

    const HomeReport r = makeHomeReport(scene, &world);
    EXPECT_EQ(r.name, "BoxTextured.glb");
    EXPECT_EQ(r.format, "Model (GLB) Model");
    EXPECT_EQ(r.meshes, 1u);
    EXPECT_EQ(r.triangles, 12u);  // a cube: six faces of two triangles
    EXPECT_EQ(r.vertices, 24u);   // four corners a face
    EXPECT_EQ(r.textures, 1u);    // its one base colour image
    ASSERT_EQ(r.biggestMeshes.size(), 1u);
    EXPECT_EQ(r.biggestMeshes[0].tris, 12u);
    ASSERT_EQ(r.biggestTextures.size(), 1u);
    EXPECT_GT(r.biggestTextures[0].mb, 0);
    // The walk grid finds only the cube's top to stand on: under 2 m², the first problem.
    EXPECT_GT(r.walkArea, 0);
    EXPECT_LT(r.walkArea, 2);
    ASSERT_FALSE(r.problems.empty());
    EXPECT_EQ(r.problems[0].level, 2);
    EXPECT_EQ(r.problems[0].what, "Almost nowhere to walk (" + HomeReport::num(r.walkArea, 1) +
                                      " m\xC2\xB2): the floor wasn't found");

    tinyjson::Value v;
    ASSERT_TRUE(tinyjson::tryParse(r.json(), v)) << r.json();
    EXPECT_EQ(v["triangles"].asInt(), 12);
    EXPECT_EQ(v["biggestMeshes"][size_t(0)]["tris"].asInt(), 12);
    const std::string text = r.text();
    EXPECT_EQ(text.rfind("BoxTextured.glb  \xC2\xB7  Model (GLB) Model\n1 meshes, 0.00 M triangles", 0),
              0u)
        << text;
}

}  // namespace
