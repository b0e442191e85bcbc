// The Clay body of the animation stream: what is kept and renumbered, what a rebuilt loader
// holds and plays, and the checks that refuse a damaged body.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "anim/stream/tests/stream_fixtures.h"

namespace {

using streamtest::clayHome;
using streamtest::kClayMeshes;
using streamtest::saved;

std::shared_ptr<OpaLoader> rebuilt(const std::vector<uint8_t>& s, uint64_t meshes) {
    animbake::Animator a;
    if (!animbake::rebuild(s, meshes, a)) return nullptr;
    return a.clay;
}

TEST(ClayStream, SavedRebuiltSavedIsByteIdentical) {
    const auto L = clayHome();
    const std::vector<uint8_t> s = saved(*L);
    ASSERT_EQ(s[0], animbake::kClayStream);
    const auto R = rebuilt(s, kClayMeshes);
    ASSERT_TRUE(R);
    EXPECT_EQ(saved(*R), s);
    EXPECT_TRUE(R->meshes.empty());
    // Saving does not decide the loader's own undecided scroll.
    EXPECT_EQ(L->uvTracks.at("water").scrollState, -1);
}

TEST(ClayStream, KeepsOnlyWhatTheRecordsUseAndRenumbersIt) {
    const auto L = clayHome();
    const auto R = rebuilt(saved(*L), kClayMeshes);
    ASSERT_TRUE(R);
    EXPECT_EQ(R->frameRate, 10);
    EXPECT_EQ(R->animMaxFrames, 4);
    EXPECT_EQ(R->vatFrameRate, 8);

    // The walk from "hand" keeps root, arm, hand, numbered in their old order.
    ASSERT_EQ(R->animNodes.size(), 3u);
    EXPECT_EQ(R->animNodes[0].name, "root");
    EXPECT_EQ(R->animNodes[0].parent, -1);
    EXPECT_EQ(R->animNodes[1].name, "arm");
    EXPECT_EQ(R->animNodes[1].parent, 0);
    EXPECT_EQ(R->animNodes[2].name, "hand");
    EXPECT_EQ(R->animNodes[2].parent, 1);
    EXPECT_EQ(R->animNodes[2].translation[0], 0.5f);
    ASSERT_EQ(R->animRecs.size(), 1u);
    EXPECT_EQ(R->animRecs[0].node, 2);
    // Tracks of the kept nodes only; "spare" has one but is not kept.
    EXPECT_EQ(R->nodeTracks.size(), 1u);
    EXPECT_EQ(R->nodeTracks.at("arm").translation.values, L->nodeTracks.at("arm").translation.values);

    // The unused clip is dropped; the skins point at the kept clip as 0.
    ASSERT_EQ(R->clips.size(), 1u);
    EXPECT_EQ(R->clips[0].bones, 2);
    EXPECT_TRUE(R->clips[0].boneNames.empty());
    ASSERT_EQ(R->skinRecs.size(), 2u);
    EXPECT_EQ(R->skinRecs[0].clip, 0);
    EXPECT_EQ(R->skinRecs[0].bindPositions, L->skinRecs[0].bindPositions);
    // The GPU-skinned record carries no CPU data, only its joints and bounds.
    const OpaLoader::SkinRec& g = R->skinRecs[1];
    EXPECT_TRUE(g.gpu);
    EXPECT_TRUE(g.bindPositions.empty() && g.jointIndices.empty() && g.weights.empty());
    EXPECT_EQ(g.jointBounds, L->skinRecs[1].jointBounds);
    EXPECT_EQ(g.inverseBind.size(), 32u);
    EXPECT_EQ(g.staticBounds[3], 0.5f);

    // The undecided scroll is written as the loader's own test answers it.
    float u = 0, v = 0;
    const bool scroll = L->uvScrollRate(L->uvTracks.at("water"), u, v);
    ASSERT_TRUE(scroll);
    ASSERT_EQ(R->uvTracks.size(), 1u);
    const OpaLoader::UVTrack& w = R->uvTracks.at("water");
    EXPECT_EQ(w.scrollState, 1);
    EXPECT_EQ(w.scrollRate[0], u);
    EXPECT_EQ(w.scrollRate[1], v);
    // The record whose track is missing is kept.
    ASSERT_EQ(R->uvAnimRecs.size(), 2u);
    EXPECT_EQ(R->uvAnimRecs[1].node, "nowhere");

    EXPECT_EQ(R->tintTracks.size(), 1u);  // "dim" has no record
    ASSERT_EQ(R->tintRecs.size(), 1u);
    EXPECT_EQ(R->tintRecs[0].node, "glow");

    // One shared block, written once and keyed "0".
    ASSERT_EQ(R->vatData.size(), 1u);
    ASSERT_EQ(R->vatRecs.size(), 2u);
    const OpaLoader::VatData* block = &R->vatData.at("0");
    EXPECT_EQ(R->vatRecs[0].data, block);
    EXPECT_EQ(R->vatRecs[1].data, block);
    EXPECT_EQ(block->positions, L->vatData.at("waves").positions);
}

// Plays `loader` through its player on `meshes`, at `t`.
template <class Loader>
void play(std::shared_ptr<Loader> loader, std::vector<MeshData>& meshes, float t) {
    animbake::player(std::move(loader))(t, meshes);
}

TEST(ClayStream, RebuiltLoaderPosesTheSameBytes) {
    auto L = clayHome();
    std::vector<MeshData> own = std::move(L->meshes);
    L->meshes.clear();
    std::vector<MeshData> copy = own;
    const auto R = rebuilt(saved(*L), kClayMeshes);
    ASSERT_TRUE(R);
    for (const float t : {0.0f, 0.13f, 0.25f, 0.71f, 3.3f}) {
        play(L, own, t);
        play(R, copy, t);
        EXPECT_EQ(streamtest::posedBytes(own), streamtest::posedBytes(copy)) << t;
    }
    // Both loaders prepared themselves on their first play; their streams agree again.
    EXPECT_EQ(saved(*R), saved(*L));
    EXPECT_EQ(R->animRecs[0].mode, 1);
}

TEST(ClayStream, WalkEdgeCases) {
    // No node-animated record: no nodes and no tracks are written, whatever the loader holds.
    auto L = clayHome();
    L->animRecs.clear();
    std::vector<uint8_t> s = saved(*L);
    uint32_t counts[2];
    std::memcpy(counts, s.data() + 1 + 16, sizeof counts);
    EXPECT_EQ(counts[0], 0u);
    EXPECT_EQ(counts[1], 0u);

    // A parent above its child is not followed; the parent stays out.
    L = clayHome();
    L->animNodes[3].parent = 4;
    L->animNodes.push_back(L->animNodes[0]);
    auto R = rebuilt(saved(*L), kClayMeshes);
    ASSERT_TRUE(R);
    ASSERT_EQ(R->animNodes.size(), 1u);
    EXPECT_EQ(R->animNodes[0].name, "hand");
    EXPECT_EQ(R->animNodes[0].parent, -1);
    EXPECT_EQ(R->animRecs[0].node, 0);

    // Two kept nodes of one name give one track entry.
    L = clayHome();
    L->animNodes[1].name = "arm";
    R = rebuilt(saved(*L), kClayMeshes);
    ASSERT_TRUE(R);
    EXPECT_EQ(R->animNodes.size(), 3u);
    EXPECT_EQ(R->nodeTracks.size(), 1u);

    // A record's node outside the list (negative included) is written as "no node".
    for (const int32_t node : {-1, 4, 1000}) {
        L = clayHome();
        L->animRecs[0].node = node;
        R = rebuilt(saved(*L), kClayMeshes);
        ASSERT_TRUE(R) << node;
        EXPECT_EQ(R->animRecs[0].node, 0x7FFFFFFF) << node;
        EXPECT_TRUE(R->animNodes.empty()) << node;
    }

    // A skin's clip outside the list is written as -1.
    L = clayHome();
    L->skinRecs[0].clip = 5;
    R = rebuilt(saved(*L), kClayMeshes);
    ASSERT_TRUE(R);
    EXPECT_EQ(R->skinRecs[0].clip, -1);
    EXPECT_EQ(R->skinRecs[1].clip, 0);
}

TEST(ClayStream, MeshIndexEqualToTheCountFails) {
    const std::vector<std::function<void(OpaLoader&)>> drive = {
        [](OpaLoader& l) { l.animRecs[0].mesh = kClayMeshes; },
        [](OpaLoader& l) { l.skinRecs[0].mesh = kClayMeshes; },
        [](OpaLoader& l) { l.uvAnimRecs[0].mesh = kClayMeshes; },
        [](OpaLoader& l) { l.tintRecs[0].mesh = kClayMeshes; },
        [](OpaLoader& l) { l.vatRecs[0].mesh = kClayMeshes; },
    };
    for (size_t k = 0; k < drive.size(); ++k) {
        auto L = clayHome();
        drive[k](*L);
        const std::vector<uint8_t> s = saved(*L);
        EXPECT_FALSE(rebuilt(s, kClayMeshes)) << k;
        EXPECT_TRUE(rebuilt(s, kClayMeshes + 1)) << k;
        EXPECT_TRUE(rebuilt(s, animbake::kAnyMeshCount)) << k;
    }
}

TEST(ClayStream, ValueChecks) {
    struct Case {
        const char* what;
        std::function<void(OpaLoader&)> change;
        bool reads;
    };
    const Case cases[] = {
        {"translation 10 frames stride 3, 29 values",
         [](OpaLoader& l) { l.nodeTracks["arm"].translation = {3, 10, 10, std::vector<float>(29)}; },
         false},
        {"translation 10 frames stride 5, 29 values",
         [](OpaLoader& l) { l.nodeTracks["arm"].translation = {5, 10, 10, std::vector<float>(29)}; },
         true},
        {"rotation 2 frames, 7 values",
         [](OpaLoader& l) { l.nodeTracks["arm"].rotation.values.resize(7); }, false},
        {"clip short of its matrices", [](OpaLoader& l) { l.clips[1].matrices.resize(63); }, false},
        {"clip of negative bones", [](OpaLoader& l) { l.clips[1].bones = -1; }, false},
        {"cpu skin short of weights", [](OpaLoader& l) { l.skinRecs[0].weights.resize(11); },
         false},
        {"cpu skin short of joint indices",
         [](OpaLoader& l) { l.skinRecs[0].jointIndices.resize(11); }, false},
        {"gpu skin short of joint bounds",
         [](OpaLoader& l) { l.skinRecs[1].jointBounds.resize(11); }, false},
        {"gpu skin of negative joints with no bounds",
         [](OpaLoader& l) {
             l.skinRecs[1].jointCount = -3;
             l.skinRecs[1].jointBounds.clear();
         },
         true},
        {"uv track short", [](OpaLoader& l) { l.uvTracks["water"].values.resize(23); }, false},
        {"tint track short", [](OpaLoader& l) { l.tintTracks["glow"].values.resize(7); }, false},
        {"vat block short", [](OpaLoader& l) { l.vatData["waves"].positions.resize(17); }, false},
        {"vat record short of columns", [](OpaLoader& l) { l.vatRecs[0].columns.resize(2); },
         false},
        {"vat record without data short of columns",
         [](OpaLoader& l) {
             l.vatRecs[0].columns.clear();
             l.vatRecs[0].data = nullptr;
         },
         true},
    };
    for (const Case& c : cases) {
        auto L = clayHome();
        c.change(*L);
        EXPECT_EQ(bool(rebuilt(saved(*L), kClayMeshes)), c.reads) << c.what;
    }
}

// A Clay stream whose sections are all empty except `section` (2 to 12), which holds `count`
// as its count and then `entries` entries of `bytes` zero bytes each.
std::vector<uint8_t> sectionStream(int section, uint32_t count, uint32_t entries, size_t bytes) {
    std::vector<uint8_t> s;
    bakeio::Writer w(s);
    w.u8(animbake::kClayStream);
    w.f32(30);
    w.i32(2);
    w.f32(24);
    w.f32(0);
    for (int k = 2; k <= 12; ++k) {
        if (k != section) {
            w.u32(0);
            continue;
        }
        w.u32(count);
        s.resize(s.size() + size_t(entries) * bytes, 0);
    }
    return s;
}

TEST(ClayStream, CountAllowances) {
    struct Case {
        int section;
        size_t allowance;
        bool minimalReads;  // entries of exactly the allowance read
    };
    const Case cases[] = {{2, 44, false}, {3, 40, false}, {4, 145, true}, {5, 16, true},
                          {6, 57, false}, {7, 24, true},  {8, 13, true},  {9, 12, true},
                          {10, 8, true},  {11, 12, true}, {12, 80, true}};
    constexpr uint32_t kEntries = 3;
    for (const Case& c : cases) {
        const std::vector<uint8_t> at = sectionStream(c.section, kEntries, kEntries, c.allowance);
        EXPECT_EQ(bool(rebuilt(at, animbake::kAnyMeshCount)), c.minimalReads) << c.section;
        // One entry more than the bytes left allow fails at the count.
        const size_t left = size_t(kEntries) * c.allowance + 4 * size_t(12 - c.section);
        const uint32_t over = uint32_t(left / c.allowance + 1);
        EXPECT_FALSE(rebuilt(sectionStream(c.section, over, kEntries, c.allowance),
                             animbake::kAnyMeshCount))
            << c.section;
        EXPECT_FALSE(rebuilt(sectionStream(c.section, 0xFFFFFFFFu, kEntries, c.allowance),
                             animbake::kAnyMeshCount))
            << c.section;
    }
}

TEST(ClayStream, EveryTruncationFails) {
    const std::vector<uint8_t> s = saved(*clayHome());
    for (size_t n = 0; n < s.size(); ++n) {
        const std::vector<uint8_t> cut(s.begin(), s.begin() + long(n));
        EXPECT_FALSE(rebuilt(cut, animbake::kAnyMeshCount)) << n;
    }
}

}  // namespace
