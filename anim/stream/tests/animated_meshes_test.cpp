// Detection of the meshes a player changes, with players written as lambdas.
#include <gtest/gtest.h>

#include <vector>

#include "anim/stream/animbake.h"
#include "anim/stream/tests/stream_fixtures.h"

namespace {

TEST(AnimatedMeshes, CallsThePlayerAtTheSampleTimes) {
    struct Case {
        float loop;
        std::vector<float> times;
    } cases[] = {
        {0, {0, 0.1f, 0.5f, 3.7f, 7.1f, 0}},
        {-1, {0, 0.1f, 0.5f, 3.7f, 7.1f, 0}},
        {2, {0, 0.1f, 0.5f, 0.74f, 1.42f, 0}},
        {10, {0, 0.1f, 0.5f, 3.7f, 7.1f, 0}},
    };
    for (const Case& c : cases) {
        std::vector<float> called;
        const animbake::Player p = [&called](float t, std::vector<MeshData>&) {
            called.push_back(t);
        };
        std::vector<MeshData> none;
        EXPECT_TRUE(animbake::findAnimatedMeshes(p, none, c.loop).empty());
        ASSERT_EQ(called.size(), c.times.size()) << c.loop;
        for (size_t i = 0; i < called.size(); ++i) EXPECT_FLOAT_EQ(called[i], c.times[i]) << i;
    }
}

TEST(AnimatedMeshes, FindsEveryKindOfChangeAndLeavesTheStartPose) {
    // Mesh k changes only its k-th kind of state, away from t = 0; mesh 6 never changes;
    // mesh 7 moves only between 0.6 s and 0.9 s, which no sample of a 10-s loop sees.
    constexpr size_t kMeshes = 8;
    const animbake::Player p = [](float t, std::vector<MeshData>& m) {
        const float v = t > 0 ? 1 + t : 0;
        m[0].positions[1] = v;
        m[1].uv0[0] = v;
        m[2].color[2] = v;
        m[3].animMatrix[13] = v;
        m[4].uvTransform[2] = v;
        m[5].jointMatrices[5] = v;
        m[7].positions[0] = t >= 0.6f && t <= 0.9f ? 5.0f : 0.0f;
    };
    std::vector<MeshData> meshes(kMeshes, streamtest::meshOf(2));
    meshes[5].jointMatrices = streamtest::identities(2);
    const std::vector<uint8_t> before = [&] {
        std::vector<MeshData> start = meshes;
        p(0, start);
        return streamtest::posedBytes(start);
    }();
    EXPECT_EQ(animbake::findAnimatedMeshes(p, meshes, 10), (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(streamtest::posedBytes(meshes), before);

    const animbake::Player still = [](float, std::vector<MeshData>&) {};
    EXPECT_TRUE(animbake::findAnimatedMeshes(still, meshes, 10).empty());
}

TEST(AnimatedMeshes, FindsWhatALoaderPlayerDrives) {
    auto L = streamtest::clayHome();
    std::vector<MeshData> meshes = std::move(L->meshes);
    L->meshes.clear();
    const float loop = float(L->animMaxFrames) / L->frameRate;
    const std::vector<int32_t> found =
        animbake::findAnimatedMeshes(animbake::player(L), meshes, loop);
    // Every record kind moves its mesh within the loop (the tint and UV tracks included).
    EXPECT_EQ(found, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6}));
}

}  // namespace
