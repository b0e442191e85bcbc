// A skinned Clay home through the scene-loading entry: with only models beside it, its skin
// moves to GPU skinning and takes the skinned program, its vertices posed at the first frame;
// beside another home, or after a model, it neither skins on the GPU nor animates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clay/tests/anim_writer.h"
#include "clay/tests/model_writer.h"
#include "clay/tests/skin_writer.h"
#include "import/hsl_scene.h"
#include "testing/test_files.h"
#include "testing/zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;

constexpr char kSkinnedProgram[] = "builtin/clay_skinned.surface/0/shader";
constexpr char kPlainProgram[] = "builtin/clay.surface/0/shader";

class ClaySkinHome : public ztest::TempDir {
protected:
    // An APK of a static quad and a two-joint skin ("Hip", "Leg") whose clip moves the leg by
    // one unit along x at frame 0; vertex 2 follows the leg.
    fs::path writeHome(const std::string& name, bool skinned) {
        std::vector<ztest::Member> members = {
            {"Home.fbx.opa", modelw::build(modelw::simple())}};
        if (skinned) {
            skinw::Skin s = skinw::strip(4, 1);
            s.joints = {"Hip", "Leg"};
            s.vertices[2].j[0] = 1;
            members.push_back({"Anim/walk.skel.opa", animw::skeleton(1031, {-1, 0})});
            members.push_back({"Anim/walk.anim.opa", animw::clip({"Hip", "Leg"}, 6)});
            members.push_back({"Chars/Fox.fbx.Body.skin.opa", skinw::build(s)});
        }
        const fs::path scene = dir / (name + ".zip");
        ztest::writeZip(scene, members);
        const fs::path apk = dir / (name + ".apk");
        ztest::writeZip(apk, {{"assets/scene.zip", testing_support::readFile(scene)}});
        return apk;
    }

    fs::path writeModel() {
        const fs::path obj = dir / "rock.obj";
        testing_support::writeFile(obj, "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
        return obj;
    }

    static const MeshData* skinMesh(const HslScene& scene) {
        for (const MeshData& m : scene.meshes)
            if (m.name == "Chars/Fox.fbx.Body.skin.opa") return &m;
        return nullptr;
    }
};

TEST_F(ClaySkinHome, BesideModelsTheSkinMovesToTheGpu) {
    HslScene scene;
    std::string error;
    ::testing::internal::CaptureStderr();
    const bool ok = loadHslScene({writeHome("fox", true).string(), writeModel().string()}, scene,
                                 error);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << error << log;
    EXPECT_NE(log.find("GPU skinning: 1 of 1 skinned meshes"), std::string::npos) << log;
    const MeshData* m = skinMesh(scene);
    ASSERT_NE(m, nullptr) << log;
    EXPECT_EQ(m->program, kSkinnedProgram);
    ASSERT_EQ(m->vertexCount, 4u);
    ASSERT_EQ(m->bindPositions.size(), 12u);
    ASSERT_EQ(m->jointWeights.size(), 16u);
    EXPECT_EQ(m->jointWeights[0], 255);
    EXPECT_EQ(m->jointIndices[8], 1);
    // At load the vertices show frame 0: the leg's vertex one unit along x, the rest in place.
    EXPECT_EQ(m->bindPositions[6], 2.0f);
    EXPECT_EQ(m->positions[6], 3.0f);
    EXPECT_EQ(m->positions[3], m->bindPositions[3]);
    // The home keeps moving: its loader is the scene's player and saver, the skin is found.
    EXPECT_TRUE(scene.player && scene.saver);
    EXPECT_EQ(scene.animatedMeshes, std::vector<int32_t>{int32_t(m - scene.meshes.data())});
    EXPECT_NE(log.find("[scene] animation: "), std::string::npos) << log;
    EXPECT_NE(log.find(", 1 animated meshes"), std::string::npos) << log;
}

TEST_F(ClaySkinHome, BesideAnotherHomeItStaysOnTheCpu) {
    HslScene scene;
    std::string error;
    ::testing::internal::CaptureStderr();
    const bool ok = loadHslScene(
        {writeHome("fox", true).string(), writeHome("plain", false).string()}, scene, error);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << error << log;
    EXPECT_EQ(log.find("GPU skinning"), std::string::npos) << log;
    const MeshData* m = skinMesh(scene);
    ASSERT_NE(m, nullptr) << log;
    EXPECT_EQ(m->program, kPlainProgram);
    EXPECT_TRUE(m->bindPositions.empty());
    ASSERT_EQ(m->positions.size(), 12u);
    EXPECT_EQ(m->positions[6], 3.0f);
}

// The loader animation belongs to input 0 only, and only when every other input is a model:
// a home after a model, or a home joined by another home, keeps its start pose and no player.
TEST_F(ClaySkinHome, OnlyAHomeFirstAmongModelsAnimates) {
    const std::string fox = writeHome("fox", true).string();
    const std::string wolf = writeHome("wolf", true).string();
    const std::string rock = writeModel().string();
    const fs::path pebblePath = dir / "pebble.obj";
    testing_support::writeFile(pebblePath, "v 0 0 0\nv 1 0 0\nv 0 0 1\nf 1 2 3\n");
    const std::string pebble = pebblePath.string();
    const struct Case {
        const char* what;
        std::vector<std::string> paths;
        bool adopted;
    } cases[] = {
        {"a home before two models", {fox, rock, pebble}, true},
        {"a home after a model", {rock, fox}, false},
        {"two animated homes", {fox, wolf}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HslScene scene;
        std::string error;
        ::testing::internal::CaptureStderr();
        const bool ok = loadHslScene(c.paths, scene, error);
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ok) << error << log;
        EXPECT_EQ(bool(scene.player), c.adopted);
        EXPECT_EQ(bool(scene.saver), c.adopted);
        EXPECT_EQ(log.find("[scene] animation: ") != std::string::npos, c.adopted) << log;
        EXPECT_EQ(log.find("GPU skinning") != std::string::npos, c.adopted) << log;
        EXPECT_EQ(scene.animatedMeshes.empty(), !c.adopted);
        EXPECT_EQ(scene.loopSeconds > 0, c.adopted) << scene.loopSeconds;
        const MeshData* m = skinMesh(scene);
        ASSERT_NE(m, nullptr) << log;
        EXPECT_EQ(m->program, c.adopted ? kSkinnedProgram : kPlainProgram);
        // The skin shows frame 0 either way.
        ASSERT_EQ(m->positions.size(), 12u);
        EXPECT_EQ(m->positions[6], 3.0f);
    }
}

}  // namespace
