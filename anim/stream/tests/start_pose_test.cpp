// The start pose: driven meshes played once at time 0 by a loader rebuilt from the stream,
// and the stream rewritten with the records that play prepared.
#include <gtest/gtest.h>

#include <vector>

#include "anim/stream/tests/stream_fixtures.h"

namespace {

using streamtest::saved;

// A Clay home with one rigid record: node lift, whose y track holds 4 and then 6, drives mesh 1.
// At time 0 the first key applies, so the base points (1, 0, 0) and (0, 0, 1) land on (1, 4, 0)
// and (0, 4, 1).
std::shared_ptr<OpaLoader> rigidHome() {
    auto L = std::make_shared<OpaLoader>();
    L->verbose = 0;
    L->frameRate = 10;
    L->animMaxFrames = 2;
    OpaLoader::Node n;
    n.name = "lift";
    n.translation[1] = 4;
    L->animNodes.push_back(n);
    OpaLoader::NodeTracks t;
    t.translation = {3, 2, 2, {0, 4, 0, 0, 6, 0}};
    L->nodeTracks["lift"] = t;
    OpaLoader::AnimRec r;
    r.mesh = 1;
    r.node = 0;
    r.basePositions = {1, 0, 0, 0, 0, 1};
    L->animRecs.push_back(r);
    return L;
}

TEST(StartPose, RigidNodeTrackPosesItsMeshAndPreparesTheStream) {
    std::vector<uint8_t> stream = saved(*rigidHome());
    // The record drives mesh 1, so the list needs at least two meshes; two vertices a mesh match
    // the six base floats.
    std::vector<MeshData> meshes(3, streamtest::meshOf(2));
    std::vector<std::pair<int32_t, MeshData>> posed;
    ASSERT_TRUE(animbake::startPose(stream, meshes, posed));
    ASSERT_EQ(posed.size(), 1u);
    EXPECT_EQ(posed[0].first, 1);
    // The result starts from the record's base positions, not from the mesh's own (0, 0, 1) and
    // (1, 0.5, 1).
    EXPECT_EQ(posed[0].second.positions, (std::vector<float>{1, 4, 0, 0, 4, 1}));
    // The scene's meshes are read only.
    EXPECT_EQ(meshes[1].positions, streamtest::meshOf(2).positions);

    animbake::Animator a;
    // Rebuilding from the rewritten bytes shows that the prepared state reached the stream, not
    // just the loader that played.
    ASSERT_TRUE(animbake::rebuild(stream, meshes.size(), a));
    ASSERT_TRUE(a.clay);
    const OpaLoader::AnimRec& r = a.clay->animRecs[0];
    EXPECT_EQ(r.mode, 1);
    EXPECT_EQ(r.baked, 1);
    // Translation sits in elements 12 to 14 of the matrix, so 13 is the y offset of 4, and the
    // inverse undoes it with -4.
    EXPECT_EQ(r.bindWorld[13], 4);
    EXPECT_EQ(r.bindWorld[0], 1);
    EXPECT_EQ(r.invBindWorld[13], -4);
    // Already prepared: the same stream again.
    const std::vector<uint8_t> once = stream;
    ASSERT_TRUE(animbake::startPose(stream, meshes, posed));
    EXPECT_EQ(stream, once);
}

TEST(StartPose, PairsInAscendingOrder) {
    auto L = rigidHome();
    // The rigid record drives the higher mesh and the tint the lower, so a list that put rigid
    // records first would give 7 before 2 and fail.
    L->animRecs[0].mesh = 7;
    L->tintTracks["glow"] = {2, {1, 0, 0, 1, 0, 1, 0, 1}};
    L->tintRecs.push_back({2, "glow"});
    std::vector<uint8_t> stream = saved(*L);
    std::vector<MeshData> meshes(8, streamtest::meshOf(2));
    meshes[2].name = "two";
    std::vector<std::pair<int32_t, MeshData>> posed;
    ASSERT_TRUE(animbake::startPose(stream, meshes, posed));
    ASSERT_EQ(posed.size(), 2u);
    EXPECT_EQ(posed[0].first, 2);
    EXPECT_EQ(posed[0].second.name, "two");  // copied whole before the play
    // The first tint frame is 1, 0, 0, 1 and the second has red 0, so a red of 1 shows that time 0
    // was played.
    EXPECT_EQ(posed[0].second.color[0], 1);
    EXPECT_EQ(posed[1].first, 7);
}

TEST(StartPose, GltfStreamIsPrepared) {
    std::vector<uint8_t> stream = saved(*streamtest::gltfHome());
    std::vector<MeshData> meshes(streamtest::kGltfMeshes, streamtest::meshOf(3));
    std::vector<std::pair<int32_t, MeshData>> posed;
    ASSERT_TRUE(animbake::startPose(stream, meshes, posed));
    EXPECT_EQ(posed.size(), 3u);
    EXPECT_EQ(stream[0], animbake::kGltfStream);
    animbake::Animator a;
    ASSERT_TRUE(animbake::rebuild(stream, meshes.size(), a));
    ASSERT_TRUE(a.gltf);
    EXPECT_EQ(a.gltf->nodeAnims[0].state, 1);
    EXPECT_EQ(a.gltf->nodeAnims[0].prepared, 1);
}

TEST(StartPose, Failures) {
    std::vector<uint8_t> tooFar = saved(*rigidHome());
    std::vector<uint8_t> kind3 = tooFar;
    kind3[0] = 3;
    // The rigid home drives mesh 1: a list of one mesh is too short.
    struct Case {
        const char* what;
        std::vector<uint8_t> stream;
        size_t meshes;
    } cases[] = {{"mesh index equal to the count", tooFar, 1}, {"kind 3", kind3, 3}, {"empty", {}, 3}};
    for (Case& c : cases) {
        // A successful call rewrites the stream it is given, so a copy is needed to show that a
        // failed one leaves the bytes alone.
        const std::vector<uint8_t> before = c.stream;
        // Two leftover pairs show that a failure clears the list instead of keeping old results.
        std::vector<std::pair<int32_t, MeshData>> posed(2);
        EXPECT_FALSE(animbake::startPose(c.stream, std::vector<MeshData>(c.meshes), posed))
            << c.what;
        EXPECT_TRUE(posed.empty()) << c.what;
        EXPECT_EQ(c.stream, before) << c.what;
    }
}

TEST(StartPose, InPlace) {
    HslScene scene;
    scene.meshes.assign(3, streamtest::meshOf(2));
    // No saver is set yet, so there is no stream to play and the call reports failure.
    EXPECT_FALSE(animbake::toStart(scene));
    EXPECT_EQ(scene.meshes[1].positions, streamtest::meshOf(2).positions);

    // A saver whose stream does not rebuild changes nothing.
    std::vector<uint8_t> bad = saved(*rigidHome());
    bad.push_back(0);
    scene.saver = [bad](std::vector<uint8_t>& out) { out = bad; };
    EXPECT_FALSE(animbake::toStart(scene));
    EXPECT_EQ(scene.meshes[1].positions, streamtest::meshOf(2).positions);

    // The scene's own loader is left unprepared; its meshes are posed.
    auto L = rigidHome();
    animbake::adopt(scene, L);
    ASSERT_TRUE(animbake::toStart(scene));
    EXPECT_EQ(scene.meshes[1].positions, (std::vector<float>{1, 4, 0, 0, 4, 1}));
    // The play ran on a loader rebuilt from the saver's stream, so this record keeps the -1 it had
    // before.
    EXPECT_EQ(L->animRecs[0].mode, -1);
    EXPECT_TRUE(scene.player && scene.saver);
}

}  // namespace
