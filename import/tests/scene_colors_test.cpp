// The colour a Clay or glTF home's meshes are drawn with, at the scene-loading entry and after
// packing: the material's factor, with a lightmap's tint multiplied in for lightmapped meshes.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "bake/scene_bake.h"
#include "clay/tests/model_writer.h"
#include "gltf/tests/gltf_fixture.h"
#include "import/hsl_scene.h"
#include "package/oenv_writer.h"
#include "testing/env_guard.h"
#include "testing/ktx_writer.h"
#include "testing/zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using Rgba = std::array<float, 4>;

constexpr float kTol = 1e-6f;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A 32 x 32 texture of 4 x 4 void-extent blocks of one colour, one level, in its container.
Bytes clayTexture(uint8_t r, uint8_t g, uint8_t b) {
    ktxw::Ktx k;
    k.internalFormat = ktxw::kAstc4x4;
    k.width = k.height = 32;
    k.levelCount = 1;
    k.levels.push_back(ktxw::repeat(ktxw::voidExtent(r, g, b, 255), 8 * 8));
    return opaaw::container(ktxw::build(k));
}

// The material-id tint of a Clay mesh without material properties.
float idTint(uint32_t id, int c) { return 0.45f + 0.5f * float((id >> (8 * c)) & 0xFF) / 255.0f; }

constexpr uint32_t kPlainId = 0x00804020;

struct Home {
    std::string path;
    std::vector<std::pair<std::string, Rgba>> colours;  // mesh name, `color` at the entry
};

class SceneColours : public ztest::TempDir {
protected:
    // A glTF home of one textured quad: a white image under a red base colour factor.
    Home gltfHome() {
        gltftest::Gltf g;
        const std::string json =
            gltftest::texturedQuadDoc(g, -1, -1, 1, 1, 0, "[1,0,0,1]", "home.bin");
        const uint8_t white[4] = {255, 255, 255, 255};
        const fs::path apk = dir / "gltf.apk";
        ztest::writeOvrsceneApk(apk, {{"home.gltf", text(json)},
                                      {"home.bin", g.bin},
                                      {"image.png", gltftest::png(4, 4, white)}});
        return {apk.string(), {{"", {1, 0, 0, 1}}}};
    }

    // A Clay home of three quads on one texture: without a lightmap, with a lightmap whose
    // power is (2, 0.5, 1), and an untextured one without material properties (its tint).
    Home clayHome() {
        const std::string wood = "Textures:\n  - Name: diffuse\n    Path: Art/Wood.png\n";
        const std::string lit =
            "Textures:\n  - Name: diffuse\n    Path: Art/Wood.png\n"
            "  - Name: lightmap\n    Id: 777\nUniforms:\n"
            "  - UniformProperty\n    Name: lightmappower\n"
            "    Value: [2, 0.5, 1]\n";
        modelw::Model m = modelw::simple();
        m.mats = {modelw::mat("M/Wood.mat.asset"), modelw::mat("M/Lit.mat.asset"),
                  modelw::mat("M/Plain.mat.asset", kPlainId)};
        m.entries = {modelw::quad(0), modelw::quad(1), modelw::quad(2)};
        m.instances = {{0, 0}, {0, 1}, {0, 2}};
        const fs::path apk = dir / "clay.apk";
        ztest::writeSceneApk(apk, {{"Art/Wood.png.opa", clayTexture(90, 60, 30)},
                                   {"Art/Light.png.opa", clayTexture(200, 200, 200)},
                                   {"Art/Light.png.asset", text("AssetId: 777\n")},
                                   {"M/Wood.mat.txt", text(wood)},
                                   {"M/Lit.mat.txt", text(lit)},
                                   {"Home.fbx.opa", modelw::build(m)}});
        return {apk.string(),
                {{"M/Wood.mat.asset", {1, 1, 1, 1}},
                 {"M/Lit.mat.asset", {2, 0.5f, 1, 1}},
                 {"M/Plain.mat.asset",
                  {idTint(kPlainId, 0), idTint(kPlainId, 1), idTint(kPlainId, 2), 1}}}};
    }

    static bool load(const std::vector<std::string>& paths, HslScene& scene, std::string& log) {
        std::string error;
        ::testing::internal::CaptureStderr();
        const bool ok = loadHslScene(paths, scene, error);
        log = ::testing::internal::GetCapturedStderr() + error;
        return ok;
    }

    static void expectColours(const HslScene& scene, const Home& home, const char* where) {
        for (const auto& [name, want] : home.colours) {
            const MeshData* found = nullptr;
            for (const MeshData& m : scene.meshes)
                if (name.empty() || m.name == name) found = found ? found : &m;
            ASSERT_NE(found, nullptr) << where << ": " << name;
            for (int c = 0; c < 4; ++c)
                EXPECT_NEAR(found->color[c], want[c], kTol) << where << ": " << name << " " << c;
        }
    }
};

TEST_F(SceneColours, FactorAndLightmapTintAtTheEntryAndAfterPacking) {
    testing_support::EnvGuard cache("ORVEL_OENV_CACHE"), texCache("ORVEL_TEX_CACHE");
    setenv("ORVEL_OENV_CACHE", (dir / "cache").c_str(), 1);
    setenv("ORVEL_TEX_CACHE", (dir / "texcache").c_str(), 1);
    const Home homes[] = {gltfHome(), clayHome()};
    int packed = 0;
    for (const Home& home : homes) {
        SCOPED_TRACE(home.path);
        HslScene scene;
        std::string log;
        ASSERT_TRUE(load({home.path}, scene, log)) << log;
        ASSERT_EQ(scene.meshes.size(), home.colours.size()) << log;
        expectColours(scene, home, "entry");
        // The lightmapped Clay mesh is the one with a lightmap; its factor stays the material's.
        for (const MeshData& m : scene.meshes) {
            EXPECT_EQ(m.hasLightmap != 0, m.name == "M/Lit.mat.asset") << m.name;
            if (m.hasLightmap) {
                EXPECT_FLOAT_EQ(m.colorFactor[0], 1.0f);
            }
        }

        // Packed as the packer packs it: the baked scene alone.
        std::vector<uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(bakeScene(scene, bytes, error, nullptr)) << error;
        OenvManifest manifest;
        manifest.name = "Colours";
        manifest.scene = "scene.bin";
        const std::string pkg = (dir / ("colours" + std::to_string(packed++) + ".oenv")).string();
        ASSERT_TRUE(oenvWrite(pkg, manifest, {{"scene.bin", "", bytes, 1}}, error, {})) << error;
        HslScene unpacked;
        ASSERT_TRUE(load({pkg}, unpacked, log)) << log;
        ASSERT_EQ(unpacked.meshes.size(), scene.meshes.size());
        expectColours(unpacked, home, "package");
    }
}

// With OH_CLAYDBG a mesh without lightmap logs its average colour; the lightmapped one does not.
TEST_F(SceneColours, UnlitMeshesLogTheirAverageColourWhenAsked) {
    testing_support::EnvGuard debug("OH_CLAYDBG");
    setenv("OH_CLAYDBG", "1", 1);
    const Home home = clayHome();
    HslScene scene;
    std::string log;
    ASSERT_TRUE(load({home.path}, scene, log)) << log;
    EXPECT_NE(log.find("[clay] no lightmap: 'M/Wood.mat.asset' tex 32x32 avg 90,60,30 blend 0 "
                       "iblLit 0\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("[clay] no lightmap: 'M/Lit.mat.asset'"), std::string::npos) << log;
    EXPECT_NE(log.find("[clay] no lightmap: 'M/Plain.mat.asset' tex 1x1"), std::string::npos)
        << log;
}

}  // namespace
