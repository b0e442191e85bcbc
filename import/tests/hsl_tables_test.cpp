// What an HSL load gathers before its meshes: fallback materials and unreferenced textures,
// the lightmap cache, entity names, override lightmaps with their UV transforms, scene clip
// planes and the material-override deltas.
#include "import/hsl_tables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "import/tests/hsl_fixture.h"
#include "testing/env_guard.h"
#include "testing/test_files.h"

namespace {

using hslfix::Assets;
using hslfix::Bytes;
using homeapk::bytesOf;
using homeapk::Home;
using testing_support::TempDir;

// The tests share one pattern: fill a Home with entries and raw texts, turn it into a loader with
// open(), run one gather function and compare the filled tables. Part of each result is visible
// only as log text, so stderr is captured around the gather call and kept in log.
class HslTables : public ::testing::Test {
protected:
    TempDir tmp{"orvel-hsltables"};
    std::string log;
    // Verbose is raised before any gather runs, because the tests match the summary lines as well
    // as the tables.
    std::unique_ptr<Assets> open(const Home& h) {
        auto a = std::make_unique<Assets>(h, tmp / "scene.zip");
        a->loader.verbose = 1;
        return a;
    }
    // A material registered under `path` with its shader and one texture of `side`.
    uint64_t addMaterial(Home& h, const std::string& path, const std::string& shaderPath,
                         uint32_t side) {
        // The shader and the texture go in first, since the material's own bytes carry the ids
        // these two calls return.
        const uint64_t shader = h.add(shaderPath, bytesOf("shader"), hslfix::kShaderTarget);
        const uint64_t tex = h.add(path + "_tex.png", hslfix::solidTexture(side, side, 9, 8, 7),
                                   hslfix::kTextureTarget);
        return h.add(path, hslfix::material(shader, {{0, tex}}), hslfix::kMaterialTarget);
    }
};

TEST_F(HslTables, FallbackMaterialsDecodeOnlyWithoutEntityMaterials) {
    Home h;
    // The sides 8 and 4 differ so that a decoded width tells which material's texture was read.
    // Only the first shader path contains "_b.surface", which is what makes a material blended.
    addMaterial(h, "m/a.material/mat", "s/glass_b.surface/shader", 8);
    addMaterial(h, "m/b.material/mat", "s/opaque.surface/shader", 4);
    // No material refers to these two. The smaller one is added first, so finding the larger one
    // in front later proves a sort and not mere insertion order.
    h.add("m/unused.png", hslfix::solidTexture(16, 16, 1, 1, 1), hslfix::kTextureTarget);
    h.add("m/big.png", hslfix::solidTexture(32, 16, 1, 1, 1), hslfix::kTextureTarget);
    // Registered only under package 0: never a fallback material or unreferenced texture.
    h.entries.push_back({0, 99ull << 32, hslfix::kMaterialTarget, "m/zero.material/mat"});
    // The bytes are supplied as well, so the entry is left out because of its package and not
    // because its content cannot be read.
    h.raw("content/m/zero.material/mat", hslfix::material(0, {}));
    h.entries.push_back({0, 98ull << 32, hslfix::kTextureTarget, "m/zero.png"});
    // At 64 x 64 this would head the area-sorted list if package 0 were visited, so a mistake
    // would show up at once.
    h.raw("content/m/zero.png", hslfix::solidTexture(64, 64, 1, 1, 1));

    // Both modes list the same two materials with the same blend flags; only the decoding of
    // pixels depends on noMat. Each pass opens its own loader, so nothing decoded in one can show
    // up in the other.
    for (const bool noMat : {false, true}) {
        SCOPED_TRACE(noMat);
        const auto a = open(h);
        std::vector<MatEntry> mats;
        std::vector<UnrefTex> unref;
        ::testing::internal::CaptureStderr();
        gatherFallbacks(**a, noMat, mats, unref);
        log = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(mats.size(), 2u);
        EXPECT_TRUE(unref.empty());  // not asked for
        // The order of the list is not assumed: each entry is identified by looking its id up in
        // the manifest.
        for (const MatEntry& m : mats) {
            const std::string& path = a->manifest.at(m.material);
            EXPECT_EQ(m.decoded, noMat ? 1 : 0) << path;
            EXPECT_EQ(m.blend, path == "m/a.material/mat" ? 1 : 0) << path;  // "_b.surface"
            // An undecoded entry keeps width 1 and no pixels. A decoded one holds four bytes per
            // pixel, so the 8 x 8 texture gives 256 bytes and the 4 x 4 one 64.
            EXPECT_EQ(m.width, noMat ? (m.blend ? 8u : 4u) : 1u);
            EXPECT_EQ(m.pixels.size(), noMat ? size_t(m.width) * m.height * 4 : 0u);
        }
        EXPECT_NE(log.find("Pre-loaded 2 fallback materials from ASMH"), std::string::npos);
        EXPECT_NE(log.find(noMat ? "allEntitiesNoMat=1 — ENABLING fallback cycling"
                                 : "allEntitiesNoMat=0 — disabling fallback cycling"),
                  std::string::npos);
    }

    // The guard is constructed before setenv, while the variable still has its earlier state.
    testing_support::EnvGuard env("OH_UNREF_TEX");
    setenv("OH_UNREF_TEX", "1", 1);
    const auto a = open(h);
    std::vector<MatEntry> mats;
    std::vector<UnrefTex> unref;
    ::testing::internal::CaptureStderr();
    // noMat is false here, so unreferenced textures are gathered even when the fallback materials
    // stay undecoded.
    gatherFallbacks(**a, false, mats, unref);
    log = ::testing::internal::GetCapturedStderr();
    // The two materials' own textures are referenced; the package-0 texture is not visited.
    ASSERT_EQ(unref.size(), 2u);
    // The areas are 32 * 16 = 512 and 16 * 16 = 256.
    EXPECT_EQ(unref[0].width, 32u);  // largest first
    EXPECT_EQ(unref[1].width, 16u);
    EXPECT_NE(log.find("Pre-loaded 2 unreferenced textures (sorted by area desc)"),
              std::string::npos);
}

TEST_F(HslTables, LightmapCacheNamesAndOverrideLightmaps) {
    Home h;
    // The cache key is the file name without its "T_SM_" or "Merged_" prefix and "_lmhdr" suffix,
    // in lower case: this one becomes "rock".
    const uint64_t lmA = h.add("lm/T_SM_Rock_lmhdr.png", hslfix::hdrTexture(8, 8, 0x3C00),
                               hslfix::kTextureTarget);
    h.entries.push_back({0, 97ull << 32, hslfix::kTextureTarget, "lm/Merged_Tree_lmhdr.png"});
    h.raw("content/lm/Merged_Tree_lmhdr.png", hslfix::hdrTexture(4, 4, 0x3C00));
    // This name has no "_lmhdr", so the texture stays out of the cache and is reached only through
    // a reference. Its side of 16 against 8 lets the size checks tell the two override lightmaps
    // apart.
    const uint64_t lmB = h.add("lm/b.png", hslfix::hdrTexture(16, 16, 0x4000),
                               hslfix::kTextureTarget);
    // The blanks around the target id are part of the test: the reference must be read with them
    // in place.
    const auto ref = [](uint64_t ing) {
        return R"({"packageOrRemoteId":"7","ingestionId":")" + std::to_string(ing) +
               R"(","targetId": 1850524962 })";
    };
    // Template names: an id with no name before the next id adds nothing.
    h.raw("content/a.usda/template",
          bytesOf(R"({"entities":[{"id":"x/y/ROCKGUID123456789","name":"Rock_01"},)"
                  R"({"id":"x/NONAME"},{"id":"TREE","name":"Tree"},{"id":"EMPTY","name":""}]})"));
    // Lightmap texts: the first occurrence of a key wins, uv offset alone keeps scale 1.
    h.raw("content/scene/space_lm.hstf",
          bytesOf(R"({"a":[{"sourceId":"p/ROCKGUID123456789","lightMapTexture":)" + ref(lmA) +
                  R"(,"lightmapUvOffset":{"x":0.25,"y":0.5}},)" +
                  R"({"sourceId":"TREE","lightMapTexture":)" + ref(lmB) +
                  R"(,"lightmapUvScale":{"x":2,"y":3}},)" +
                  R"({"sourceId":"q/ROCKGUID123456789X","lightMapTexture":)" + ref(lmB) +
                  R"(,"lightmapUvScale":{"x":9,"y":9}},)" +
                  R"({"sourceId":"NOLM","lightmapUvScale":{"x":5,"y":5}}]})"));
    h.raw("content/scene/space.hstf/doc",
          bytesOf(R"({"farClippingPlane": 900, "nearClippingPlane": 0.2})"));
    // The name fits the lightmap texts but the content is no JSON object. The exact counts below
    // show that it adds nothing and does not stop the other texts from being read.
    h.raw("content/scene/notjson_lm.hstf", bytesOf("[not an object"));
    const auto a = open(h);
    ::testing::internal::CaptureStderr();
    gatherLightmapTables(**a);
    log = ::testing::internal::GetCapturedStderr();
    const SceneLoader& l = a->loader;

    ASSERT_EQ(l.lightmapCache.size(), 2u);  // package-0 entries count here
    EXPECT_TRUE(l.lightmapCache.count("rock"));
    EXPECT_TRUE(l.lightmapCache.count("tree"));
    // NONAME must not borrow "Tree" from the entity after it, and an empty name is dropped, which
    // leaves two of the four ids.
    EXPECT_EQ(l.entityNames.size(), 2u);
    // Keys are the part after the last slash, cut to 13 characters: "x/y/ROCKGUID123456789"
    // becomes "ROCKGUID12345". Shorter ids such as TREE stay whole. Names and lightmaps must
    // shorten ids alike, or the two tables would not meet.
    EXPECT_EQ(l.entityNames.at("ROCKGUID12345"), "Rock_01");
    EXPECT_EQ(l.entityNames.at("TREE"), "Tree");
    ASSERT_EQ(l.overrideLightmaps.size(), 2u);
    // "q/ROCKGUID123456789X" shortens to the same key and refers to the 16 x 16 texture, so the 8
    // x 8 size proves that the first entry was kept.
    EXPECT_EQ(l.overrideLightmaps.at("ROCKGUID12345").size(),
              hslfix::hdrTexture(8, 8, 0x3C00).size());
    EXPECT_EQ(l.overrideLightmaps.at("TREE").size(), hslfix::hdrTexture(16, 16, 0x4000).size());
    // The order is scale x, scale y, offset x, offset y. A missing scale reads as 1 and a missing
    // offset as 0.
    const std::array<float, 4> rock = {1, 1, 0.25f, 0.5f}, tree = {2, 3, 0, 0};
    EXPECT_EQ(l.lightmapUvTransforms.at("ROCKGUID12345"), rock);  // the later 9, 9 is passed over
    EXPECT_EQ(l.lightmapUvTransforms.at("TREE"), tree);
    // A scale without a lightmap texture leaves no transform behind.
    EXPECT_FALSE(l.lightmapUvTransforms.count("NOLM"));
    EXPECT_FLOAT_EQ(l.farClip, 900);
    EXPECT_NE(log.find("Scene clip planes (device-faithful): near=0.200 far=900"),
              std::string::npos);
    EXPECT_NE(log.find("Lightmap GUID chain: 2 mesh-names, 2 override lightmaps"),
              std::string::npos);
}

TEST_F(HslTables, MaterialOverrideDeltas) {
    Home h;
    const uint64_t tex = h.add("t/Detail.png", hslfix::solidTexture(8, 8, 1, 2, 3),
                               hslfix::kTextureTarget);
    const uint64_t lm = h.add("t/Room_LightMap.png", hslfix::hdrTexture(8, 8, 0x3C00),
                              hslfix::kTextureTarget);
    const auto texRef = [](uint64_t ing) {
        return R"({"packageOrRemoteId":"7","ingestionId":")" + std::to_string(ing) +
               R"(","targetId":1850524962})";
    };
    // One constant is complete and one has no value. Of the three textures, one is ordinary, one
    // is a lightmap by its name, and the last refers to an id that is registered nowhere.
    const std::string overrides =
        R"({"data":{"class":"horizon::MaterialPropertyOverridesComponent","data":{)"
        R"("constantParameters":[{"data":{"parameterName":"Block.tint","value":{"x":1,"y":0.5,"z":"no","w":2}}},)"
        R"({"data":{"parameterName":"Block.noValue"}}],)"
        R"("textureParameters":[{"data":{"parameterName":"Detail_Tx","texture":)" +
        texRef(tex) + R"(}},{"data":{"parameterName":"LightMap_Tx","texture":)" + texRef(lm) +
        R"(}},{"data":{"parameterName":"Gone","texture":)" + texRef(12345ull << 32) + "}}]}}}";
    // This has the same parameter layout under another class, so only the class name can keep it
    // out. It appears next to the real overrides and also alone under OTHER, which must then get
    // no entry.
    const std::string other =
        R"({"data":{"class":"horizon::OtherComponent","data":{"constantParameters":[)"
        R"({"data":{"parameterName":"x","value":{"x":1}}}]}}})";
    h.raw("content/scene/a.hstf/doc",
          bytesOf(R"({"entities":[{"id":"e","deltas":[{"sourceId":"a/b/OBJECTGUID0123456","components":[)" +
                  overrides + "," + other + R"(]},{"sourceId":"OTHER","components":[)" + other +
                  "]}]}]}"));
    // The text holds the words of a real delta but cannot be parsed; it must neither add entries
    // nor end the gathering.
    h.raw("content/scene/broken.hstf/doc",
          bytesOf(R"({"sourceId" MaterialPropertyOverrides [[[[ 1.2.3 )"));
    const auto a = open(h);
    HslTextures t(**a);
    ::testing::internal::CaptureStderr();
    gatherOverrideDeltas(**a, t);
    log = ::testing::internal::GetCapturedStderr();
    const SceneLoader& l = a->loader;

    ASSERT_EQ(l.constantOverrides.size(), 1u);
    const auto& c = l.constantOverrides.at("OBJECTGUID012");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].name, "Block.tint");
    EXPECT_FLOAT_EQ(c[0].value[0], 1);
    EXPECT_FLOAT_EQ(c[0].value[1], 0.5f);
    // The z value is the string "no", which reads as 0 without disturbing the w after it.
    EXPECT_FLOAT_EQ(c[0].value[2], 0);
    EXPECT_FLOAT_EQ(c[0].value[3], 2);
    ASSERT_EQ(l.textureOverrides.at("OBJECTGUID012").size(), 1u);
    // Textures are keyed by the hash of the parameter name, while constants keep the name itself.
    // The list has one element because "Gone" is dropped and "LightMap_Tx" goes to its own table.
    EXPECT_EQ(l.textureOverrides.at("OBJECTGUID012")[0].first, nameHash("Detail_Tx"));
    EXPECT_NE(l.textureOverrides.at("OBJECTGUID012")[0].second, nullptr);
    ASSERT_EQ(l.lightmapOverrides.size(), 1u);  // "lightmap" in any case
    EXPECT_FALSE(l.lightmapOverrides.at("OBJECTGUID012").empty());
    // The texture count covers both the ordinary texture and the lightmap.
    EXPECT_NE(log.find("Material-override deltas: 1 constants, 2 textures over 3 objects"),
              std::string::npos);
}

}  // namespace
