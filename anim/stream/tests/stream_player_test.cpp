// The scene's player and saver: adopting a loader, loading a stream into a scene, the stream's
// own saver, and the meshes a stream drives.
#include <gtest/gtest.h>

#include <vector>

#include "anim/stream/tests/stream_fixtures.h"

namespace {

using streamtest::clayHome;
using streamtest::gltfHome;
using streamtest::saved;

TEST(StreamPlayer, AdoptedSaverWritesWhatSaveWrites) {
    HslScene scene;
    auto clay = clayHome();
    scene.meshes = std::move(clay->meshes);
    // The explicit clear makes the moved-from list certainly empty, which the check after the play
    // relies on.
    clay->meshes.clear();
    animbake::adopt(scene, clay);
    ASSERT_TRUE(scene.player && scene.saver);
    // Leftover bytes show that the saver replaces the buffer's content instead of appending to it.
    std::vector<uint8_t> out = {9, 9, 9};
    scene.saver(out);
    EXPECT_EQ(out, saved(*clay));
    // The player prepares the shared loader; the saver writes the prepared records.
    scene.player(0.5f, scene.meshes);
    EXPECT_TRUE(clay->meshes.empty());
    EXPECT_EQ(clay->animRecs[0].mode, 1);
    scene.saver(out);
    // The expectation is saved afresh because the play changed the records; bytes taken before it
    // would no longer match.
    EXPECT_EQ(out, saved(*clay));
    // A copy of the scene shares the loader.
    HslScene copy = scene;
    copy.saver(out);
    EXPECT_EQ(out, saved(*clay));

    auto gltf = gltfHome();
    animbake::adopt(scene, gltf);
    scene.saver(out);
    EXPECT_EQ(out, saved(*gltf));
}

TEST(StreamPlayer, LoadedSceneWritesBackItsStream) {
    for (const std::vector<uint8_t>& stream : {saved(*clayHome()), saved(*gltfHome())}) {
        HslScene scene;
        // Seven meshes are enough for both streams: the Clay one reaches index 6, the glTF one
        // index 2.
        scene.meshes.resize(streamtest::kClayMeshes);
        ASSERT_TRUE(animbake::load(stream, scene.meshes.size(), scene));
        ASSERT_TRUE(scene.player && scene.saver);
        scene.player(0.3f, scene.meshes);  // prepares the rebuilt loader
        std::vector<uint8_t> out(100, 7);
        scene.saver(out);
        // The rebuilt loader now holds prepared records, yet the loaded bytes come back unchanged,
        // so this saver does not save that loader again.
        EXPECT_EQ(out, stream);
    }
}

TEST(StreamPlayer, LoadFailuresKeepThePreviousAnimation) {
    const std::vector<uint8_t> good = saved(*clayHome());
    std::vector<uint8_t> trailing = good;
    trailing.push_back(0);
    std::vector<uint8_t> kind3 = good;
    kind3[0] = 3;
    // Mesh indices end one below the count: with six meshes, the record for mesh 6 is out of
    // range.
    struct Case {
        const char* what;
        std::vector<uint8_t> stream;
        uint64_t meshes;
    } cases[] = {
        {"one byte appended", trailing, streamtest::kClayMeshes},
        {"mesh count below the highest mesh", good, streamtest::kClayMeshes - 1},
        {"kind 3", kind3, streamtest::kClayMeshes},
        {"empty", {}, streamtest::kClayMeshes},
        {"kind byte alone", {1}, streamtest::kClayMeshes},
    };
    for (const Case& c : cases) {
        HslScene scene;
        // The flag and the byte 42 mark the earlier player and saver, to tell whether both survive
        // the failed load.
        bool played = false;
        scene.player = [&played](float, std::vector<MeshData>&) { played = true; };
        scene.saver = [](std::vector<uint8_t>& out) { out = {42}; };
        EXPECT_FALSE(animbake::load(c.stream, c.meshes, scene)) << c.what;
        ASSERT_TRUE(scene.player && scene.saver) << c.what;
        std::vector<MeshData> none;
        scene.player(0, none);
        EXPECT_TRUE(played) << c.what;
        std::vector<uint8_t> out;
        scene.saver(out);
        EXPECT_EQ(out, std::vector<uint8_t>{42}) << c.what;
        animbake::Animator a;
        a.clay = clayHome();
        EXPECT_FALSE(animbake::rebuild(c.stream, c.meshes, a)) << c.what;
        // Only the empty stream and the unknown kind are checked for dropping the loader already
        // in the animator; testing for empty first keeps the index valid.
        if (c.stream.empty() || c.stream[0] == 3) {
            EXPECT_FALSE(a.clay || a.gltf) << c.what;
        }
    }
}

TEST(StreamPlayer, Targets) {
    // Mesh 3 has two UV records but is listed once.
    EXPECT_EQ(animbake::targets(saved(*clayHome())), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(animbake::targets(saved(*gltfHome())), (std::vector<int32_t>{0, 1, 2}));

    // A skin and a UV record on mesh 4 list it once; far meshes need no scene.
    auto L = clayHome();
    L->animRecs.clear();
    L->vatRecs.clear();
    L->tintRecs.clear();
    L->skinRecs.resize(1);
    L->skinRecs[0].mesh = 4;
    L->uvAnimRecs.resize(1);
    L->uvAnimRecs[0].mesh = 4;
    EXPECT_EQ(animbake::targets(saved(*L)), (std::vector<int32_t>{4}));
    // No mesh count is passed to targets, so an index of a million is listed without a range
    // check.
    L->uvAnimRecs[0].mesh = 1000000;
    EXPECT_EQ(animbake::targets(saved(*L)), (std::vector<int32_t>{4, 1000000}));

    std::vector<uint8_t> damaged = saved(*L);
    // Losing one byte voids the whole list; the records before the damage give no partial result.
    damaged.pop_back();
    EXPECT_TRUE(animbake::targets(damaged).empty());
    EXPECT_TRUE(animbake::targets({}).empty());
}

TEST(StreamPlayer, PlayerLendsTheListWithoutCopying) {
    auto L = gltfHome();
    std::vector<MeshData> meshes = std::move(L->meshes);
    L->meshes.clear();
    // The address of the vertex buffer of mesh 1: moving or swapping the list keeps it, while
    // handing back copied meshes would change it.
    const float* before = meshes[1].positions.data();
    const animbake::Player p = animbake::player(L);
    p(0.5f, meshes);
    EXPECT_EQ(meshes[1].positions.data(), before);
    // After the play the list is back with the caller and the playing flag is cleared, so the
    // loader holds none of the caller's meshes.
    EXPECT_TRUE(L->meshes.empty());
    EXPECT_EQ(L->playing, 0);
    // Played with the flag set: the rigid node-animated mesh moves through its matrix.
    EXPECT_EQ(L->nodeAnims[0].state, 1);
}

}  // namespace
