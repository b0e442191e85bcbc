// Loaders rebuilt from streams that read but whose records name what is not there: posing
// treats an index outside its list as absent and skips a record short of its values.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "anim/stream/tests/stream_fixtures.h"

namespace {

using streamtest::saved;

// The Clay fixture holds 4 frames at 10 per second, a loop of 0.4 s, so 0.37 lies near its end and
// 1.3 well past it; in the glTF fixture, of duration 2, the four times fall inside the clip.
constexpr float kTimes[] = {0.0f, 0.05f, 0.37f, 1.3f};

// Plays the loader rebuilt from `loader`'s stream at every sample time on a fresh mesh list;
// returns the list after the last play.
template <class Loader>
std::vector<MeshData> playRebuilt(const Loader& loader, size_t meshes) {
    animbake::Animator a;
    // The damage passes through saving and reading before it is played, so a case here must be one
    // the reader accepts. A refused stream fails this check; refusals belong to the stream tests.
    EXPECT_TRUE(animbake::rebuild(saved(loader), meshes, a));
    // The list must have the length given to rebuild, because the records index meshes by number
    // and were checked against that count.
    std::vector<MeshData> list(meshes, streamtest::meshOf(3));
    const animbake::Player p = a.clay ? animbake::player(a.clay) : animbake::player(a.gltf);
    // The same list is posed at each time in turn, so what one play leaves behind is the input of
    // the next.
    for (const float t : kTimes) p(t, list);
    return list;
}

TEST(DamagedPlay, ClayRecordsOutsideTheirListsAreAbsent) {
    struct Case {
        const char* what;
        std::function<void(OpaLoader&)> change;
        size_t untouched;  // a mesh the damaged record must leave as it was, or kNone
    };
    // The largest size_t cannot index the list. Such a case compares no mesh and only asks that
    // rebuilding and playing finish.
    constexpr size_t kNone = ~size_t(0);
    // Saving already normalizes some of this damage: a node of 1 << 24 is written as 0x7FFFFFFF
    // with no nodes kept, so the player meets that value instead of the original one.
    const Case cases[] = {
        {"skin of a huge joint count", [](OpaLoader& l) { l.skinRecs[0].jointCount = 1 << 30; },
         1},
        {"gpu skin of a huge joint count",
         [](OpaLoader& l) {
             // The reader wants 6 bounds a joint, so 4096 joints get 24576 values and the stream
             // still reads. The inverse binds stay at the fixture's 32 floats, enough for 2
             // joints, and it is this shortage that playing has to notice.
             l.skinRecs[1].jointBounds.resize(size_t(6) << 12);
             l.skinRecs[1].jointCount = 1 << 12;
         },
         2},
        {"skin short of bones", [](OpaLoader& l) { l.skinRecs[0].jointBones.resize(1); }, 1},
        {"skin short of inverse binds", [](OpaLoader& l) { l.skinRecs[0].inverseBind.resize(17); },
         1},
        {"skin bones past the clip", [](OpaLoader& l) { l.skinRecs[0].jointBones = {7, -9}; },
         kNone},
        {"skin joint indices past the joints",
         [](OpaLoader& l) { l.skinRecs[0].jointIndices.assign(12, 1 << 20); }, kNone},
        {"clip parents past the bones", [](OpaLoader& l) { l.clips[1].parents = {5, 9}; }, kNone},
        {"clip parents short", [](OpaLoader& l) { l.clips[1].parents.resize(1); }, kNone},
        {"node past the list", [](OpaLoader& l) { l.animRecs[0].node = 1 << 24; }, kNone},
        {"node parent above itself", [](OpaLoader& l) { l.animNodes[2].parent = 40; }, kNone},
        {"vat columns past the block", [](OpaLoader& l) { l.vatRecs[0].columns = {-4, 3, 1 << 30}; },
         kNone},
        {"uv record of many vertices", [](OpaLoader& l) { l.uvAnimRecs[0].baseUv.resize(64); },
         kNone},
        {"uv track of no frames",
         [](OpaLoader& l) {
             // No frames need no values, so the emptied track is not short and reads. Mesh 3 must
             // then keep its UVs.
             l.uvTracks["water"].frames = 0;
             l.uvTracks["water"].values.clear();
         },
         3},
        {"odd track strides",
         [](OpaLoader& l) {
             // The translation has the 20 values that 4 frames of stride 5 take, while the
             // rotation claims 3 frames of a negative stride with no values at all. Both read, so
             // the player has to cope with the strides itself.
             l.nodeTracks["arm"].translation = {5, 4, 4, std::vector<float>(20, 1)};
             l.nodeTracks["arm"].rotation = {-1, 3, 3, {}};
         },
         kNone},
    };
    for (const Case& c : cases) {
        // A new fixture for each case keeps one change from adding to the next.
        auto L = streamtest::clayHome();
        c.change(*L);
        const std::vector<MeshData> list = playRebuilt(*L, streamtest::kClayMeshes);
        if (c.untouched != kNone) {
            // This is the mesh playRebuilt starts from, so equality after the last play means the
            // damaged record left no trace.
            const MeshData fresh = streamtest::meshOf(3);
            EXPECT_EQ(list[c.untouched].positions, fresh.positions) << c.what;
            EXPECT_EQ(list[c.untouched].uv0, fresh.uv0) << c.what;
            // A GPU-skinned record has no bind positions to pose, so wrongly playing it would show
            // in the joint matrices and not in the positions compared above.
            EXPECT_TRUE(list[c.untouched].jointMatrices.empty()) << c.what;
        }
    }
}

TEST(DamagedPlay, GltfRecordsOutsideTheirListsAreAbsent) {
    struct Case {
        const char* what;
        std::function<void(GltfLoader&)> change;
        // False demands that mesh 0 still has its starting positions after the last play. True
        // demands nothing of the mesh, only that playing finishes.
        bool skinnedMeshMoves;
    };
    const Case cases[] = {
        {"skin past the list", [](GltfLoader& l) { l.skinned[0].skin = 9; }, false},
        {"skin index negative", [](GltfLoader& l) { l.skinned[0].skin = -1; }, false},
        // No usable influence: each vertex stays at its bind position (no re-anchor here).
        {"joints past the skin",
         [](GltfLoader& l) {
             // Twelve entries are 4 influences for each of 3 vertices, and 200 is past the skin's
             // 2 joints. This record is still posed, so the fixture's offset of 0.25 would shift
             // it; the two cases above can leave the offset alone because their records are
             // skipped whole.
             l.skinned[0].joints.assign(12, 200);
             l.reanchor[1] = 0;
         },
         false},
        {"skin joints past the nodes", [](GltfLoader& l) { l.skins[0].joints = {1 << 30, -5}; },
         true},
        {"skin short of inverse binds", [](GltfLoader& l) { l.skins[0].inverseBind.resize(20); },
         true},
        {"channel node and sampler past the lists",
         [](GltfLoader& l) {
             l.channels.push_back({2, 0, 1 << 30});
             l.channels[0].sampler = 0;
         },
         true},
        {"sampler of no components",
         [](GltfLoader& l) {
             // Zero components need zero values whatever the number of times, so the stream reads
             // and the player meets a sampler with nothing to give.
             l.samplers[0].components = 0;
             l.samplers[0].values.clear();
         },
         true},
        {"rotation sampler of 3 components",
         [](GltfLoader& l) {
             // A rotation is a quaternion of 4 components. The sampler agrees with its own 6
             // values and reads, so the mismatch with the channel's path appears only when it is
             // played.
             l.samplers[1].components = 3;
             l.samplers[1].values.resize(6);
         },
         true},
        {"node parents in a cycle",
         [](GltfLoader& l) {
             // Node 1 hangs from 0 and node 2 from 1, so this closes the ring 0, 2, 1, 0. Saving
             // walks ancestors too, so both it and playing have to end.
             l.nodes[0].parent = 2;
         },
         true},
        {"node-animated record of a node past the list",
         [](GltfLoader& l) { l.nodeAnims[0].node = 1 << 30; }, true},
    };
    for (const Case& c : cases) {
        auto L = streamtest::gltfHome();
        c.change(*L);
        const std::vector<MeshData> list = playRebuilt(*L, streamtest::kGltfMeshes);
        if (!c.skinnedMeshMoves) {
            EXPECT_EQ(list[0].positions, streamtest::meshOf(3).positions) << c.what;
        }
    }
}

}  // namespace
