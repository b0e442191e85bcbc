// A Clay home through the scene-loading entry: its source record, programs by cut-out, and one
// texture source for the meshes that share a base colour.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clay/tests/model_writer.h"
#include "import/hsl_scene.h"
#include "testing/ktx_writer.h"
#include "testing/test_files.h"
#include "testing/zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A 32 x 32 texture of 4 x 4 void-extent blocks with its full chain, in its container.
Bytes texture() {
    ktxw::Ktx k;
    k.internalFormat = ktxw::kAstc4x4;
    k.width = k.height = 32;
    k.levelCount = 6;
    for (uint32_t i = 0, side = 32; i<6; ++i, side = side> 1 ? side / 2 : 1) {
        const size_t blocks = size_t((side + 3) / 4) * ((side + 3) / 4);
        k.levels.push_back(ktxw::repeat(ktxw::voidExtent(90, 60, 30, 255), blocks));
    }
    return opaaw::container(ktxw::build(k));
}

class ClayHome : public ztest::TempDir {
protected:
    // An APK of the synthetic home: one quad drawn by three instances with an opaque, an
    // opaque and a cut-out material on one texture.
    fs::path writeHome() {
        const std::string wood = "Textures:\n  - Name: diffuse\n    Path: Art/Wood.png\n";
        modelw::Model m = modelw::simple();
        m.mats = {modelw::mat("M/Wood.mat.asset"), modelw::mat("M/Leaf.mat.asset")};
        m.entries.push_back(modelw::quad(1));
        m.instances = {{0, 0}, {0, 0}, {0, 1}};
        const fs::path scene = dir / "scene.zip";
        ztest::writeZip(scene, {{"Art/Wood.png.opa", texture()},
                                {"M/Wood.mat.txt", text(wood)},
                                {"M/Leaf.mat.txt", text("AlphaTest: true\n" + wood)},
                                {"Home.fbx.opa", modelw::build(m)}});
        const fs::path apk = dir / "clay.apk";
        ztest::writeZip(apk, {{"assets/scene.zip", testing_support::readFile(scene)}});
        return apk;
    }
};

TEST_F(ClayHome, LoadsThroughTheEntry) {
    const fs::path apk = writeHome();
    HslScene scene;
    std::string error;
    ::testing::internal::CaptureStderr();
    const bool ok = loadHslScene({apk.string()}, scene, error);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << error << log;
    ASSERT_EQ(scene.sourceInfos.size(), 1u);
    EXPECT_EQ(scene.sourceInfos[0].format, "Clay (.opa)");
    EXPECT_EQ(scene.sourceInfos[0].role, "Home");
    ASSERT_EQ(scene.meshes.size(), 3u);
    EXPECT_EQ(scene.meshes[0].program, "builtin/clay.surface/0/shader");
    EXPECT_EQ(scene.meshes[1].program, "builtin/clay.surface/0/shader");
    EXPECT_EQ(scene.meshes[2].program, "builtin/clay_cutout.surface/0/shader");
    ASSERT_NE(scene.meshes[0].baseColorSource, nullptr);
    EXPECT_EQ(scene.meshes[0].baseColorSource, scene.meshes[1].baseColorSource);
    EXPECT_NE(log.find("[scene] Clay home "), std::string::npos) << log;
}

}  // namespace
