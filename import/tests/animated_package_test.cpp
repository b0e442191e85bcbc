// Animated Clay and glTF homes keep moving once packed: a scene with an adopted loader, put in
// its start pose and written as a baked scene with its animation stream, loads through the
// package loader and poses the same mesh bytes as the home's own loader, and its saver gives
// back the stored stream.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "anim/stream/animbake.h"
#include "anim/stream/tests/stream_fixtures.h"
#include "import/hsl_scene.h"
#include "package/oenv_writer.h"
#include "testing/baked_scene_writer.h"
#include "testing/env_guard.h"
#include "testing/test_files.h"

namespace {

constexpr float kTimes[] = {0.2f, 0.9f, 1.7f};

// The home's scene: its loader's meshes handed over, the loader adopted, animated meshes found.
template <class Loader>
HslScene homeScene(std::shared_ptr<Loader> loader, float loop) {
    HslScene s;
    s.sources = {"homes/animated.apk"};
    s.meshes = std::move(loader->meshes);
    loader->meshes.clear();
    for (MeshData& m : s.meshes) {
        m.indices = {0, 1, 2};
        m.indexCount = 3;
    }
    s.meshSource.assign(s.meshes.size(), 0);
    s.loopSeconds = loop;
    animbake::adopt(s, std::move(loader));
    s.animatedMeshes = animbake::findAnimatedMeshes(s.player, s.meshes, loop);
    return s;
}

// What the bake stores: the driven meshes in their start pose and the prepared stream.
std::vector<uint8_t> bakedBytes(const HslScene& home, std::vector<uint8_t>& stream) {
    HslScene copy = home;
    home.saver(stream);
    std::vector<std::pair<int32_t, MeshData>> posed;
    EXPECT_TRUE(animbake::startPose(stream, copy.meshes, posed));
    for (auto& [i, m] : posed) copy.meshes[size_t(i)] = std::move(m);
    bakedtest::Extras x;
    x.animStream = stream;
    copy.player = nullptr;
    copy.saver = nullptr;
    return bakedtest::writeScene(copy, x);
}

void packAndCompare(HslScene home, const char* what) {
    testing_support::TempDir tmp("orvel-animated");
    testing_support::EnvGuard guard("ORVEL_OENV_CACHE");
    setenv("ORVEL_OENV_CACHE", (tmp / "cache").c_str(), 1);

    std::vector<uint8_t> stream;
    const std::vector<uint8_t> bytes = bakedBytes(home, stream);
    OenvManifest m;
    m.name = "Animated home";
    m.scene = "scene.bin";
    const std::string pkg = (tmp / "animated.oenv").string();
    std::string error;
    ASSERT_TRUE(oenvWrite(pkg, m, {{"scene.bin", "", bytes, 1}}, error, {})) << error;

    HslScene loaded;
    ::testing::internal::CaptureStderr();
    const bool ok = loadOenv(pkg, loaded, error);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << what << ": " << error;
    ASSERT_TRUE(loaded.player && loaded.saver) << what;
    ASSERT_EQ(loaded.meshes.size(), home.meshes.size()) << what;
    EXPECT_EQ(loaded.animatedMeshes, home.animatedMeshes) << what;
    EXPECT_FALSE(home.animatedMeshes.empty()) << what;

    for (const float t : kTimes) {
        home.player(t, home.meshes);
        loaded.player(t, loaded.meshes);
        EXPECT_EQ(streamtest::posedBytes(loaded.meshes), streamtest::posedBytes(home.meshes))
            << what << " at " << t;
    }
    std::vector<uint8_t> out = {1, 2, 3};
    loaded.saver(out);
    EXPECT_EQ(out, stream) << what;
}

TEST(AnimatedPackage, ClayHomePosesAsBeforeOncePacked) {
    auto L = streamtest::clayHome();
    const float loop = float(L->animMaxFrames) / L->frameRate;
    packAndCompare(homeScene(L, loop), "Clay");
}

TEST(AnimatedPackage, GltfHomePosesAsBeforeOncePacked) {
    auto L = streamtest::gltfHome();
    const float loop = L->duration;
    packAndCompare(homeScene(L, loop), "glTF");
}

}  // namespace
