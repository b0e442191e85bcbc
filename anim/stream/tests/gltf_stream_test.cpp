// The glTF body of the animation stream: kept nodes, skins, channels and samplers, the node
// mapping, what a rebuilt loader plays, and the checks that refuse a damaged body.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "anim/stream/tests/stream_fixtures.h"

namespace {

using streamtest::gltfHome;
using streamtest::kGltfMeshes;
using streamtest::saved;

// Written for an index that names no kept node. It differs from -1, which passes through unchanged
// and marks a root when it is a parent.
constexpr int32_t kNoNode = 0x7FFFFFFF;

// Null means either that the reader refused the bytes or that they rebuilt a loader of the other
// kind. The returned pointer keeps the loader alive after the local Animator is gone.
std::shared_ptr<GltfLoader> rebuilt(const std::vector<uint8_t>& s, uint64_t meshes) {
    animbake::Animator a;
    if (!animbake::rebuild(s, meshes, a)) return nullptr;
    return a.gltf;
}

TEST(GltfStream, SavedRebuiltSavedIsByteIdentical) {
    const auto L = gltfHome();
    const std::vector<uint8_t> s = saved(*L);
    ASSERT_EQ(s[0], animbake::kGltfStream);
    const auto R = rebuilt(s, kGltfMeshes);
    ASSERT_TRUE(R);
    // Equal bytes also show that dropping and renumbering settle after one pass: a rebuilt loader
    // has nothing left to drop, and its indices already are the new ones.
    EXPECT_EQ(saved(*R), s);
    EXPECT_EQ(R->duration, 2);
    EXPECT_EQ(R->reanchor[1], 0.25f);
}

TEST(GltfStream, KeptNodesChannelsAndSamplers) {
    const auto R = rebuilt(saved(*gltfHome()), kGltfMeshes);
    ASSERT_TRUE(R);
    // Kept: 0 root, 1 hip, 2 knee (skin 0's joints and ancestors, and mesh 2's node), 3 door.
    ASSERT_EQ(R->nodes.size(), 4u);
    EXPECT_EQ(R->nodes[0].parent, -1);
    EXPECT_EQ(R->nodes[1].parent, 0);
    EXPECT_EQ(R->nodes[2].parent, 1);
    // Names are not written, so a node is recognized by its translation; 3 marks the door.
    EXPECT_EQ(R->nodes[3].translation[0], 3);
    for (const GltfLoader::GNode& n : R->nodes) EXPECT_TRUE(n.name.empty());
    // Every skin is written; the unused one's joint is not kept.
    ASSERT_EQ(R->skins.size(), 2u);
    EXPECT_EQ(R->skins[0].joints, (std::vector<int32_t>{1, 2}));
    // The lost joint keeps its slot instead of being removed. Vertex influences and inverse binds
    // address joints by position in this list, so closing the gap would shift the later ones; the
    // 16 floats checked next are the matrix of this one slot.
    EXPECT_EQ(R->skins[1].joints, (std::vector<int32_t>{kNoNode}));
    EXPECT_EQ(R->skins[1].inverseBind.size(), 16u);
    // The channel on the unused node and the one of an unknown sampler are dropped, and the
    // sampler only the first used goes with it.
    ASSERT_EQ(R->channels.size(), 2u);
    EXPECT_EQ(R->channels[0].node, 2);
    // Samplers are renumbered as well, so channels must be remapped along with them: the two kept
    // channels end up at 0 and 1.
    EXPECT_EQ(R->channels[0].sampler, 0);
    EXPECT_EQ(R->channels[1].node, 3);
    EXPECT_EQ(R->channels[1].path, 1);
    EXPECT_EQ(R->channels[1].sampler, 1);
    EXPECT_EQ(R->samplers.size(), 2u);
    ASSERT_EQ(R->nodeAnims.size(), 2u);
    EXPECT_EQ(R->nodeAnims[0].node, 3);
    // The knee is kept once although both skin 0 and this record use it, and both refer to it by
    // the same new number.
    EXPECT_EQ(R->nodeAnims[1].node, 2);
}

TEST(GltfStream, OnlySkinnedMeshesKeepTheirJointsAndAncestors) {
    auto L = gltfHome();
    // With these records gone, only the skinned record can keep nodes.
    L->nodeAnims.clear();
    const auto R = rebuilt(saved(*L), kGltfMeshes);
    ASSERT_TRUE(R);
    // root, hip, knee; the door's node and its channel and sampler go.
    ASSERT_EQ(R->nodes.size(), 3u);
    EXPECT_EQ(R->nodes[2].translation[0], 1);
    EXPECT_EQ(R->nodes[2].parent, 1);
    ASSERT_EQ(R->channels.size(), 1u);
    EXPECT_EQ(R->channels[0].node, 2);
    EXPECT_EQ(R->samplers.size(), 1u);
    EXPECT_EQ(R->samplers[0].components, 3);
    // A skin no record uses does not keep its joints.
    L->skinned[0].skin = 1;
    // The same loader is saved again with its record moved to skin 1. The kept set is worked out
    // afresh from that skin's joint and its ancestor, and skin 0 is still written but with both
    // slots empty.
    const auto S = rebuilt(saved(*L), kGltfMeshes);
    ASSERT_TRUE(S);
    ASSERT_EQ(S->nodes.size(), 2u);  // spare, orphan
    EXPECT_EQ(S->skins[0].joints, (std::vector<int32_t>{kNoNode, kNoNode}));
    EXPECT_EQ(S->skins[1].joints, (std::vector<int32_t>{1}));
    // The orphan hangs from the spare node, so following its ancestors brings in the spare one,
    // which is numbered first.
    EXPECT_EQ(S->nodes[1].parent, 0);
}

TEST(GltfStream, RebuiltLoaderPosesTheSameBytes) {
    auto L = gltfHome();
    std::vector<MeshData> own = std::move(L->meshes);
    // A moved-from vector has no guaranteed contents, so clearing makes sure the loader holds no
    // meshes and the player works on the list passed to it.
    L->meshes.clear();
    // Copied before the first play, so both lists start equal and then go through the same times;
    // a difference can only come from the loaders.
    std::vector<MeshData> copy = own;
    const auto R = rebuilt(saved(*L), kGltfMeshes);
    ASSERT_TRUE(R);
    // The last time lies beyond the duration of 2, so the handling of times past the end is
    // compared too.
    for (const float t : {0.0f, 0.4f, 1.0f, 1.9f, 5.5f}) {
        animbake::player(L)(t, own);
        animbake::player(R)(t, copy);
        EXPECT_EQ(streamtest::posedBytes(own), streamtest::posedBytes(copy)) << t;
    }
    EXPECT_EQ(saved(*R), saved(*L));
}

TEST(GltfStream, EdgeCases) {
    struct Case {
        const char* what;
        std::function<void(GltfLoader&)> change;
        // Whether the saved stream must rebuild. The check below it runs only on a rebuilt loader
        // and may be null.
        bool reads;
        std::function<void(const GltfLoader&)> check;
    };
    const Case cases[] = {
        {"parent -1 stays -1", [](GltfLoader&) {}, true,
         [](const GltfLoader& r) { EXPECT_EQ(r.nodes[0].parent, -1); }},
        {"parent 1000 of 10 nodes",
         [](GltfLoader& l) {
             // Growing the list to 10 leaves 1000 outside it still. Node 0 stays kept as an
             // ancestor of the skin's joints, and its unusable parent becomes kNoNode, not -1, so
             // it remains distinct from a real root.
             l.nodes.resize(10);
             l.nodes[0].parent = 1000;
         },
         true, [](const GltfLoader& r) { EXPECT_EQ(r.nodes[0].parent, kNoNode); }},
        {"record node outside the list",
         [](GltfLoader& l) { l.nodeAnims[0].node = 77; }, true,
         [](const GltfLoader& r) { EXPECT_EQ(r.nodeAnims[0].node, kNoNode); }},
        {"record node -1 stays -1", [](GltfLoader& l) { l.nodeAnims[0].node = -1; }, true,
         [](const GltfLoader& r) { EXPECT_EQ(r.nodeAnims[0].node, -1); }},
        {"sampler of 5 components", [](GltfLoader& l) { l.samplers[0].components = 5; }, false,
         nullptr},
        {"sampler of -1 components", [](GltfLoader& l) { l.samplers[0].components = -1; }, false,
         nullptr},
        {"sampler of 0 components, any times",
         [](GltfLoader& l) {
             l.samplers[0].components = 0;
             l.samplers[0].values.clear();
         },
         true, nullptr},
        {"sampler short of values", [](GltfLoader& l) { l.samplers[0].values.resize(8); }, false,
         nullptr},
        {"no times, 2 values, 3 components",
         [](GltfLoader& l) {
             // Having no times does not excuse the values: two cannot fill one key of 3
             // components. The next case, with no values either, reads.
             l.samplers[0].times.clear();
             l.samplers[0].values = {1, 2};
         },
         false, nullptr},
        {"no times, no values",
         [](GltfLoader& l) {
             l.samplers[0].times.clear();
             l.samplers[0].values.clear();
         },
         true, nullptr},
        {"skinned mesh 0xFFFFFFFF", [](GltfLoader& l) { l.skinned[0].mesh = -1; }, false,
         nullptr},
        {"skinned record short of weights", [](GltfLoader& l) { l.skinned[0].weights.resize(11); },
         false, nullptr},
        {"skinned record short of joints", [](GltfLoader& l) { l.skinned[0].joints.resize(11); },
         false, nullptr},
        {"skinned record short of bind positions",
         [](GltfLoader& l) { l.skinned[0].bindPositions.resize(8); }, false, nullptr},
        {"node-animated mesh equal to the count",
         [](GltfLoader& l) { l.nodeAnims[1].mesh = int32_t(kGltfMeshes); }, false, nullptr},
        {"node-animated mesh -1", [](GltfLoader& l) { l.nodeAnims[1].mesh = -1; }, false,
         nullptr},
    };
    for (const Case& c : cases) {
        auto L = gltfHome();
        // The change is made to the loader and not to the bytes, so a false case shows that saving
        // writes the bad record and reading is what refuses it.
        c.change(*L);
        const auto R = rebuilt(saved(*L), kGltfMeshes);
        EXPECT_EQ(bool(R), c.reads) << c.what;
        if (R && c.check) c.check(*R);
    }
    // The largest mesh count still refuses a negative mesh index.
    auto L = gltfHome();
    L->skinned[0].mesh = -1;
    EXPECT_FALSE(rebuilt(saved(*L), animbake::kAnyMeshCount));
}

TEST(GltfStream, CountsBeyondTheBytesFail) {
    // Header, then a node count that 44-byte nodes could not fill.
    std::vector<uint8_t> s;
    bakeio::Writer w(s);
    w.u8(animbake::kGltfStream);
    const float header[4] = {1, 0, 0, 0};
    w.fa(header, 4);
    w.u32(2);
    // One node of 44 bytes and five zero counts leave 64 bytes after the node count, while two
    // nodes need 88, so the count is refused.
    s.resize(s.size() + 44 + 5 * 4, 0);
    EXPECT_FALSE(rebuilt(s, animbake::kAnyMeshCount));
    // Now 108 bytes follow the count: 88 for the two nodes and 20 for the five empty lists after
    // them, which is exactly enough.
    s.resize(s.size() + 44, 0);
    EXPECT_TRUE(rebuilt(s, animbake::kAnyMeshCount));
    const std::vector<uint8_t> whole = saved(*gltfHome());
    // The bound leaves out the whole stream, which does read. A cut at the very end must fail as
    // well, so no trailing section may be treated as optional.
    for (size_t n = 0; n < whole.size(); ++n)
        EXPECT_FALSE(rebuilt(std::vector<uint8_t>(whole.begin(), whole.begin() + long(n)),
                             animbake::kAnyMeshCount))
            << n;
}

}  // namespace
