// The lightmap binding cascade on synthetic loaders: the override chain by entity names,
// material-override deltas, name stems, ORM merge groups, ground and boulder areas, the
// content-hash cache and which meshes take part.
#include "import/lightmap_tables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/hash_mat.h"
#include "import/hsl_textures.h"
#include "import/tests/hsl_fixture.h"
#include "testing/env_guard.h"

namespace {

using hslfix::Bytes;

// A lightmap record whose width tells which one was bound.
Bytes lightmapOfWidth(uint32_t w) { return hslfix::hdrTexture(w, 4, 0x3C00); }

MeshData litMesh(const std::string& name) {
    MeshData m;
    m.name = name;
    m.lightmapUv = {0, 0, 1, 1};
    return m;
}

std::string runCascade(SceneLoader& t, std::vector<MeshData>& meshes,
                       const SceneLoader* other = nullptr) {
    t.verbose = 1;
    ::testing::internal::CaptureStderr();
    t.applyLightmapOverrides(meshes, other);
    return ::testing::internal::GetCapturedStderr();
}

TEST(LightmapCascade, ContentKeySamplesAtAFixedStep) {
    Bytes big(20000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 31 + 7);
    uint64_t h = 0x14650fb0739d0383ull;
    for (size_t i = 0; i < big.size(); i += 2) {  // 20000 >> 13 = 2
        h ^= big[i];
        h *= 0x100000001b3ull;
    }
    EXPECT_EQ(lightmapContentKey(big), std::make_pair(uint64_t(20000), h));
    Bytes odd = big;
    odd[1] ^= 0xFF;  // not sampled
    EXPECT_EQ(lightmapContentKey(odd), lightmapContentKey(big));
    odd[2] ^= 0xFF;
    EXPECT_NE(lightmapContentKey(odd), lightmapContentKey(big));
    const Bytes small = {1, 2, 3};
    EXPECT_EQ(lightmapContentKey(small).second, fnv1a64(small.data(), small.size()));
    EXPECT_EQ(lightmapContentKey({}).first, 0u);
}

TEST(LightmapCascade, NameStemsAndCacheKeys) {
    struct Case {
        std::string name;
        std::vector<std::string> keys;  // the cache, entry i of width 4 (i + 1)
        uint32_t boundWidth;            // 0: none
    } cases[] = {
        {"Root_Xform_SM_Merged_Rock_LOD0", {"arock", "rock"}, 8},
        {"Root_Xform_SM_Merged_Rock_LOD0", {"bigrockpile", "rockx"}, 4},  // holds the stem
        {"SM_Inst_LBG_Cliff", {"cli", "cliffside"}, 8},
        {"abc", {"abcdef"}, 0},     // stem below 4: no containment
        {"abcdefgh", {"abc"}, 0},   // key not longer than 3
        {"abcdefgh", {"bcde"}, 4},  // key in the stem
        {"Plain_LOD1", {"zzzz"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SceneLoader t;
        for (size_t i = 0; i < c.keys.size(); ++i)
            t.lightmapCache[c.keys[i]] = lightmapOfWidth(4 * uint32_t(i + 1));
        std::vector<MeshData> meshes = {litMesh(c.name)};
        runCascade(t, meshes);
        EXPECT_EQ(meshes[0].hasLightmap, c.boundWidth ? 1 : 0);
        if (c.boundWidth) {
            EXPECT_EQ(meshes[0].lightmapWidth, c.boundWidth);
            EXPECT_EQ(meshes[0].lightmapFromOverride, 1);
            ASSERT_NE(meshes[0].lightmapSource, nullptr);
            EXPECT_EQ(meshes[0].lightmapSource->hdr, 1);
        }
    }
}

TEST(LightmapCascade, OrmGroupsAndGroundAreas) {
    struct Case {
        std::string name, ormPath;
        std::vector<std::string> keys;
        uint32_t boundWidth;
    } cases[] = {
        {"x1", "t/T_SM_Cliff_ORM.png/texture", {"cliff"}, 4},
        {"x2", "t/T_Big_Stone_RBAoDir.hdr", {"zz", "big_stone"}, 8},
        {"x3", "t/T_ab_ORM.png", {"ab"}, 0},  // group below 4 characters
        {"x4", "t/T_Cliff_ORM.jpg", {"cliff"}, 0},
        // Keys that no stem stage matches, so the area decides.
        {"GroundGrassy01", "", {"x_groundgrassy", "y_bouldergrassy"}, 4},
        {"GroundGrassy01", "", {"a_bouldergrassy", "b_groundgrassy"}, 4},
        {"GroundGrassy01", "", {"a_groundmossy", "b_groundgrassy"}, 8},
        {"Ground_Grassy_02", "", {"x_groundgrassy"}, 0},  // empty area
        {"Big_groundAB", "", {"x_groundab"}, 0},          // two letters
        {"SmallBoulderMossy", "", {"groundmossy"}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.ormPath);
        SceneLoader t;
        for (size_t i = 0; i < c.keys.size(); ++i)
            t.lightmapCache[c.keys[i]] = lightmapOfWidth(4 * uint32_t(i + 1));
        std::vector<MeshData> meshes = {litMesh(c.name)};
        meshes[0].ormPath = c.ormPath;
        runCascade(t, meshes);
        EXPECT_EQ(meshes[0].hasLightmap, c.boundWidth ? 1 : 0);
        if (c.boundWidth) {
            EXPECT_EQ(meshes[0].lightmapWidth, c.boundWidth);
        }
    }
    SceneLoader t;
    t.lightmapCache["x_groundgrassy"] = lightmapOfWidth(4);
    std::vector<MeshData> meshes = {litMesh("GroundGrassy01")};
    testing_support::EnvGuard env("QMB_NOLMSIB");
    setenv("QMB_NOLMSIB", "1", 1);
    runCascade(t, meshes);
    EXPECT_EQ(meshes[0].hasLightmap, 0);
}

TEST(LightmapCascade, OverrideChainAcrossLoadersAndDeltas) {
    SceneLoader own, other;
    own.entityNames["GUIDROCK"] = "Rock";
    other.entityNames["GUIDTREE"] = "Tree";
    own.overrideLightmaps["GUIDROCK"] = lightmapOfWidth(8);
    own.lightmapUvTransforms["GUIDROCK"] = {2, 2, 0.5f, 0.25f};
    other.overrideLightmaps["GUIDTREE"] = lightmapOfWidth(12);
    other.lightmapUvTransforms["GUIDTREE"] = {3, 3, 0, 0};
    other.overrideLightmaps["NONAME"] = lightmapOfWidth(16);
    own.constantOverrides["GUIDROCK"] = {{"Block.tint", {1, 2, 3, 4}}};
    auto detail = std::make_shared<const TexSource>();
    own.textureOverrides["GUIDROCK"] = {{7, detail}, {9, detail}};
    own.lightmapOverrides["GUIDTREE"] = lightmapOfWidth(20);

    std::vector<MeshData> meshes = {litMesh("rock"), litMesh("ROCK"), litMesh("Tree"),
                                    litMesh("Unlit")};
    meshes[0].namedTextures = {{7, nullptr}};
    meshes[3].lightmapUv.clear();  // no lightmap coordinates: never a candidate
    meshes[3].name = "Tree";
    const std::string log = runCascade(own, meshes, &other);

    // Both rocks through the chain, with the transform; decoded once, shared.
    for (int i : {0, 1}) {
        EXPECT_EQ(meshes[i].hasLightmap, 1);
        EXPECT_EQ(meshes[i].lightmapWidth, 8u);
        EXPECT_FLOAT_EQ(meshes[i].lightmapUvScaleOffset[2], 0.5f);
        ASSERT_EQ(meshes[i].namedParams.size(), 1u);
        EXPECT_EQ(meshes[i].namedParams[0].first, "Block.tint");
    }
    EXPECT_EQ(meshes[0].lightmapSource, meshes[1].lightmapSource);
    // The delta texture replaces the entry of its hash and adds the other.
    ASSERT_EQ(meshes[0].namedTextures.size(), 2u);
    EXPECT_EQ(meshes[0].namedTextures[0].second, detail);
    EXPECT_EQ(meshes[0].namedTextures[1].first, 9u);
    // The tree: lit by the other loader's chain, then replaced by the delta lightmap; the UV
    // transform of the first bind stays.
    EXPECT_EQ(meshes[2].lightmapWidth, 20u);
    EXPECT_EQ(meshes[2].hasLightmap, 1);
    EXPECT_FLOAT_EQ(meshes[2].lightmapUvScaleOffset[0], 3);
    // Deltas match meshes by name whether or not they take part in the lightmap stages.
    EXPECT_EQ(meshes[3].hasLightmap, 1);
    EXPECT_EQ(meshes[3].lightmapWidth, 20u);
    EXPECT_NE(log.find("[LM-faithful] bound 3 baked lightmaps via override GUID chain"),
              std::string::npos);
    EXPECT_NE(log.find("[deltas] material overrides: 2 constant sets, 2 texture sets, 2 lightmaps"),
              std::string::npos)
        << log;
}

TEST(LightmapCascade, UndecodableDeltaLeavesTheMeshACandidate) {
    SceneLoader t;
    t.entityNames["G"] = "Stone_LOD0";
    t.lightmapOverrides["G"] = homeapk::bytesOf("not a texture record");
    t.lightmapCache["stone"] = lightmapOfWidth(8);
    std::vector<MeshData> meshes = {litMesh("Stone_LOD0")};
    meshes[0].hasLightmap = 1;  // lit by its material: not a candidate for the chain
    meshes[0].lightmapWidth = 99;
    runCascade(t, meshes);
    // The failed delta cleared the flag, so the stem stage bound the cache entry.
    EXPECT_EQ(meshes[0].hasLightmap, 1);
    EXPECT_EQ(meshes[0].lightmapWidth, 8u);
}

TEST(LightmapCascade, ApplyLightmapKeepsOrDecodes) {
    LightmapDecodeCache cache;
    Bytes halves;
    for (int i = 0; i < 4 * 4 * 4; ++i) bytes::put16(halves, 0x3C00);
    const Bytes raw = homerec::texture(4, 4, 1, -1, &halves);  // raw halves: decoded
    MeshData m;
    const float uv[4] = {3, 4, 5, 6};
    ASSERT_TRUE(applyLightmap(m, raw, uv, cache));
    ASSERT_NE(m.lightmapHalf, nullptr);
    EXPECT_EQ(m.lightmapHalf->size(), 64u);
    EXPECT_EQ(m.lightmapSource, nullptr);
    EXPECT_FLOAT_EQ(m.lightmapUvScaleOffset[3], 6);
    MeshData n;
    EXPECT_FALSE(applyLightmap(n, homeapk::bytesOf("junk"), nullptr, cache));
    EXPECT_EQ(n.hasLightmap, 0);
    EXPECT_EQ(cache.size(), 2u);  // the failure is cached too
}

}  // namespace
