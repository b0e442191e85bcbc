// World components of HSTF documents, the loader helpers and the override lightmap tables, on
// inline documents and small scene archives written by the test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "import/lightmap_tables.h"
#include "import/rendtxtr.h"
#include "import/world_components.h"
#include "import/tests/home_records.h"
#include "testing/zip_fixture.h"
#include "testing/test_files.h"

namespace {

using testing_support::TempDir;

// Absolute tolerance for values that pass through trigonometry or matrix products. Values expected
// to come through unchanged are compared exactly instead.
constexpr float kTol = 1e-4f;
// The placement used when a test gives none. Translation sits in elements 12 to 14, as the x
// offsets of 10 and 20 in PlacementsDeltasAndBadText show.
constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// A loader with an open scene archive holding `members`, and its helpers' context.
struct Home {
    TempDir dir{"import-world"};
    SceneLoader loader;
    zipio::Reader archive;
    AssetManifest manifest;
    StreamedTextures streamed;
    // Must stay declared after the four members it is built from, because members are initialised
    // in declaration order. It has to see later changes to them: the constructor body opens
    // `archive` and fills `streamed` after this is initialised, and the tests add to `manifest`
    // later still.
    SceneAssets assets{loader, archive, manifest, streamed};

    // Writes the members to a real zip in the temporary directory and opens it, so the helpers
    // read through the same zip reader as a load does. With no members the archive is empty but
    // still opened.
    explicit Home(const std::vector<ztest::Member>& members = {}) {
        const auto path = dir / "scene.zip";
        ztest::writeZip(path, members);
        std::string error;
        // EXPECT rather than ASSERT, since gtest's fatal assertions return from the enclosing
        // function, which a constructor does not allow. A failed open is reported and the test
        // goes on.
        EXPECT_TRUE(zipio::openFile(archive, path.string(), error)) << error;
        // Has to follow the open, because the table is gathered from the archive's members.
        streamed = collectStreamedTextures(archive);
    }
    // Results add up in `loader.world` over repeated calls on one Home, so a test that collects
    // twice must count both rounds.
    void collect(const std::string& text, const float* placement = kIdentity,
                 const HstfDeltas& deltas = {}) {
        collectWorldComponents(assets, text, deltas, placement);
    }
};

// Pastes its arguments in unescaped, so an id or name must hold no quote or backslash.
// `components` is the inside of the array: one or more component() results that the caller joins
// with commas.
std::string entity(const std::string& id, const std::string& name, const std::string& components) {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","components":[)" + components + "]}";
}

// The class and its fields sit one level down, giving {"data":{"class":"X","data":{...}}}. `data`
// must be a complete JSON object, as it is inserted unquoted.
std::string component(const std::string& cls, const std::string& data = "{}") {
    return R"({"data":{"class":")" + cls + R"(","data":)" + data + "}}";
}

// Puts a comma before each entity but the first, so an empty list still gives valid JSON.
std::string doc(const std::vector<std::string>& entities) {
    std::string t = R"({"entities":[)";
    for (size_t i = 0; i < entities.size(); ++i) t += (i ? "," : "") + entities[i];
    return t + "]}";
}

// Spelled with the full namespace, while other classes in these tests are bare or carry a shorter
// prefix. The collector has to recognise all of these forms.
const char kMesh[] = "horizon::platform_api::MeshPlatformComponent";
const char kBox[] = "horizon::platform_api::ColliderBoxPlatformComponent";

TEST(WorldComponents, PointsInOrderWithYawExitsAndTags) {
    Home h;
    // A yaw of a quarter turn, 1.5707963 radians about y, which is read back from the spawn below.
    // Entity "c" lists this transform before its spawn point and "d" lists its transform after the
    // seat, so the result must not depend on component order.
    const std::string turned =
        component("TransformPlatformComponent", R"({"localRotation":{"y":1.5707963}})");
    h.collect(doc({
        entity("a", "first", component("SpawnPointPlatformComponent")),
        entity("b", "local1", component("SpawnPointPlatformComponent", R"({"tags":["x","local"]})")),
        entity("c", "local2", turned + "," +
                                  component("SpawnPointPlatformComponent", R"({"tags":["local"]})")),
        entity("d", "seat", component("AvatarSittingPlatformComponent",
                                      R"({"playerExitPosition":{"x":1}})") + "," +
                                component("TransformPlatformComponent",
                                          R"({"localPosition":{"x":5,"z":2}})")),
        entity("e", "", component("LocomotionHotspotComponent")),
        entity("f", "wall", component("WallPlacementComponent", R"({"propMaxWidth":2.5})")),
        R"({"id":"g","components":[{"data":{"class":"SpawnPointPlatformComponent"}}]})",
    }));
    // Entities a, b, c and g give the four spawns. Reading them in turn yields [first], then
    // [local1, first], then [local2, local1, first], and the untagged last one is appended. A swap
    // with the front instead of an insertion would leave "first" ahead of "local1".
    const HomeWorld& w = h.loader.world;
    ASSERT_EQ(w.spawns.size(), 4u);
    // The last "local" spawn read goes to the front; ids are read in byte order.
    EXPECT_EQ(w.spawns[0].name, "local2");
    // The "local" tag counts wherever it stands in the list: here it comes second, after "x".
    EXPECT_EQ(w.spawns[1].name, "local1");
    EXPECT_EQ(w.spawns[2].name, "first");
    EXPECT_EQ(w.spawns[3].name, "");  // no "name": empty, not the id
    EXPECT_NEAR(w.spawns[0].yaw, 1.5707963f, kTol);
    ASSERT_EQ(w.seats.size(), 1u);
    // The position comes from the entity's transform, and the identity placement leaves it at (5,
    // 0, 2).
    EXPECT_EQ(w.seats[0].pos[0], 5);
    EXPECT_EQ(w.seats[0].pos[2], 2);
    // The exit is taken as it stands, not placed.
    EXPECT_EQ(w.seats[0].exit[0], 1);
    // The component gives x alone, so the missing y reads as 0.
    EXPECT_EQ(w.seats[0].exit[1], 0);
    ASSERT_EQ(w.hotspots.size(), 1u);
    ASSERT_EQ(w.wallSpots.size(), 1u);
    EXPECT_EQ(w.wallSpots[0].width, 2.5f);
    // The component sets a width but no height, so the height stays at its default of 1.
    EXPECT_EQ(w.wallSpots[0].height, 1);
    EXPECT_TRUE(w.colliders.empty());
}

// Colliders come out in entity order, so c[0] to c[6] stand for entities a to g. The roles seen
// here are 3 for a hotspot or trigger, 4 for a tall shape on an entity that draws nothing, and 0
// otherwise.
TEST(WorldComponents, ColliderShapesAndRoles) {
    Home h;
    h.collect(doc({
        // A hotspot with a box collider: role 3.
        entity("a", "hot", component("LocomotionHotspotComponent") + "," + component(kBox)),
        // A tall box on an entity that draws nothing: role 4; the same drawn: 0.
        entity("b", "tall", component(kBox, R"({"halfExtents":{"x":0.1,"y":1.2,"z":3}})")),
        entity("c", "drawn", component(kBox, R"({"halfExtents":{"x":0.1,"y":1.2,"z":3}})") + "," +
                                 component(kMesh)),
        entity("d", "caps", component("horizon::ColliderCapsulePlatformComponent",
                                      R"({"axis":"X","radius":0.3,"length":2})")),
        entity("e", "ball", component("ColliderSpherePlatformComponent", R"({"radius":2})")),
        entity("f", "trig", component("PhysicsBodyPlatformComponent", R"({"type":"TriggerBody"})") +
                                "," + component(kBox)),
        entity("g", "halfx", component(kBox, R"({"halfExtents":{"x":2}})")),
        // A mesh collider whose geometry cannot load is dropped silently.
        entity("h", "mesh", component("MeshColliderPlatformComponent",
                                      R"({"meshAsset":{"ingestionId":"4294967296"}})")),
        entity("i", "plain", component("Collider")),
    }));
    const auto& c = h.loader.world.colliders;
    // Nine entities give seven colliders: "h" has no manifest entry to load its mesh from, and the
    // bare class "Collider" on "i" names no shape.
    ASSERT_EQ(c.size(), 7u);
    EXPECT_EQ(c[0].role, 3);
    EXPECT_EQ(c[0].half[0], 0.5f);  // no halfExtents: a 1 m cube
    // Half of 1.2 in y makes the box 2.4 m tall. Entity "c" has the same box, and its mesh
    // component alone turns the role to 0.
    EXPECT_EQ(c[1].role, 4);
    EXPECT_EQ(c[2].role, 0);
    EXPECT_EQ(c[3].kind, 2);
    // Local Y lies along world X: the capsule's axis column is (-1, 0, 0) in Y's place.
    EXPECT_NEAR(c[3].world[4], -1, kTol);
    EXPECT_NEAR(c[3].world[5], 0, kTol);
    EXPECT_EQ(c[3].role, 0);  // vertical extent 0.6
    // Lying along X, the capsule is as tall as its diameter, 2 x 0.3 = 0.6. Its length of 2 is
    // wholly horizontal and must add nothing.
    EXPECT_NEAR(SceneLoader::verticalExtent(c[3]), 0.6f, kTol);
    EXPECT_EQ(c[4].kind, 1);
    EXPECT_EQ(c[4].role, 4);  // a 4 m ball on an undrawn entity
    // The box is the default 1 m cube, too short for role 4, so the role comes from the
    // TriggerBody type on the same entity.
    EXPECT_EQ(c[5].role, 3);
    // Contrast c[0]: leaving out halfExtents altogether gives 0.5 on each axis, but a partial
    // object gets no such default for its missing parts.
    EXPECT_EQ(c[6].half[1], 0);  // "x" alone: missing y and z read as 0
}

// Sets up colliders by hand to check the height measure that the role choice relies on. A fresh
// WorldCollider serves as an unrotated box, so half 1.5 in y gives 3.
TEST(WorldComponents, VerticalExtents) {
    WorldCollider box;
    box.half[0] = 1;
    box.half[1] = 1.5f;
    box.half[2] = 1;
    EXPECT_NEAR(SceneLoader::verticalExtent(box), 3, kTol);
    // Turned 90 degrees about X: its local Z is now vertical.
    const float rx[16] = {1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1};
    std::copy(rx, rx + 16, box.world);
    // The y parts of the box's three axes are elements 1, 5 and 9, here 0, 0 and -1. With halves
    // 1, 1.5 and 1 the extent is 2 x (0 x 1 + 0 x 1.5 + 1 x 1) = 2. The negative axis must count
    // by its size, or the result would be -2.
    EXPECT_NEAR(SceneLoader::verticalExtent(box), 2, kTol);

    WorldCollider mesh;
    mesh.kind = 3;
    // A mesh without vertices has no lowest or highest point, and must give 0 rather than a
    // leftover from the search.
    EXPECT_EQ(SceneLoader::verticalExtent(mesh), 0);
    // The two whole vertices have y of 1 and 3.5, hence 2.5. Reading the trailing pair as a vertex
    // would take 7 as a y and give 6.
    mesh.positions = {0, 1, 0, 0, 3.5f, 0, 7, 7};  // the last partial vertex is not read
    EXPECT_NEAR(SceneLoader::verticalExtent(mesh), 2.5f, kTol);
    // Both vertices lie at y = 1: the extent is the spread in y, not the height above the origin.
    mesh.positions = {0, 1, 0, 5, 1, 0};
    EXPECT_EQ(SceneLoader::verticalExtent(mesh), 0);
}

TEST(WorldComponents, PlacementsDeltasAndBadText) {
    Home h;
    const std::string text = doc({entity("a/0123456789ABCDEF", "s",
                                         component("SpawnPointPlatformComponent")),
                                  entity("b", "x", component("LocomotionHotspotComponent"))});
    const float p1[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 0, 0, 1};
    const float p2[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 20, 0, 0, 1};
    // The same text is collected under two placements, as for a scene placed twice. Each pass adds
    // its own spawn and hotspot, so identical entity ids must not be merged.
    h.collect(text, p1);
    h.collect(text, p2);
    ASSERT_EQ(h.loader.world.spawns.size(), 2u);
    EXPECT_EQ(h.loader.world.spawns[0].pos[0], 10);
    EXPECT_EQ(h.loader.world.spawns[1].pos[0], 20);

    HstfDeltas removal;
    tinyjson::Value d;
    ASSERT_TRUE(tinyjson::tryParse(R"({"components":null})", d));
    // The delta's key is the first 13 characters of the id's part after the slash, 0123456789ABC
    // of 0123456789ABCDEF. It still has to find the entity.
    removal.emplace_back("0123456789ABC", d);
    h.collect(text, kIdentity, removal);
    // The null components strip the spawn from this third pass, so spawns stay at 2. Entity "b"
    // has no delta and brings the hotspots from 2 to 3.
    EXPECT_EQ(h.loader.world.spawns.size(), 2u);
    EXPECT_EQ(h.loader.world.hotspots.size(), 3u);

    h.collect("{\"entities\":[1,2,", kIdentity);  // cut short: still parses leniently
    h.collect("not json", kIdentity);
    // Here "entities" is an object where a list is expected. Like the two texts before it, this
    // must add nothing and not fail.
    h.collect(R"({"entities":{}})", kIdentity);
    EXPECT_EQ(h.loader.world.hotspots.size(), 3u);
}

TEST(LoaderHelpers, AssetReadsAndPaths) {
    Home h({{"content/Meshes/Rock.bin", ztest::text("rock")},
            {"bare/thing.bin", ztest::text("bare")}});
    // Found although the member is stored as content/Meshes/Rock.bin: the content/ prefix may be
    // left out and letter case is ignored. The next read finds a member stored without the prefix.
    EXPECT_EQ(readSceneAsset(h.assets, "meshes/rock.bin"), ztest::text("rock"));
    EXPECT_EQ(readSceneAsset(h.assets, "bare/thing.bin"), ztest::text("bare"));
    EXPECT_TRUE(readSceneAsset(h.assets, "none.bin").empty());

    // The same ingestion id and target under package 7 and package 0, so the lookups below show
    // which entry is preferred.
    h.manifest[AssetKey{7, 1ull << 32, 3}] = "content/rigs/skel.bin";
    h.manifest[AssetKey{0, 1ull << 32, 3}] = "zero/skel.bin";
    EXPECT_EQ(assetPathFor(h.assets, AssetKey{7, 1ull << 32, 3}), "content/rigs/skel.bin");
    // No entry has package 9, so the one with package 0 answers. The target gets no such leniency:
    // 4 matches nothing on the next line.
    EXPECT_EQ(assetPathFor(h.assets, AssetKey{9, 1ull << 32, 3}), "zero/skel.bin");
    EXPECT_FALSE(assetPathFor(h.assets, AssetKey{7, 1ull << 32, 4}));

    MeshData mesh;
    EnvComponent anim;
    anim.shortName = "AnimatorPlatformComponent";
    // Component fields are text, so the ids must be parsed. 4294967296 is 1 << 32, the ingestion
    // id of the manifest entries above.
    anim.fields = {{"skeleton.ingestionId", "4294967296"},
                   {"skeleton.packageOrRemoteId", "7"},
                   {"skeleton.targetId", "3"}};
    mesh.components.push_back(anim);
    const char* ing = "skeleton.ingestionId";
    const char* pkg = "skeleton.packageOrRemoteId";
    const char* tgt = "skeleton.targetId";
    // The result drops the content/ prefix that the manifest entry carries, unlike assetPathFor.
    EXPECT_EQ(animatorAssetPath(h.assets, mesh, ing, pkg, tgt), "rigs/skel.bin");
    // An ingestion id of 0 or one that is not a number gives an empty path. Each case below spoils
    // one field.
    mesh.components[0].fields[0].second = "0";
    EXPECT_EQ(animatorAssetPath(h.assets, mesh, ing, pkg, tgt), "");
    mesh.components[0].fields[0].second = "abc";
    EXPECT_EQ(animatorAssetPath(h.assets, mesh, ing, pkg, tgt), "");
    mesh.components[0].fields[0].second = "4294967296";
    mesh.components[0].fields[2].second = "9";
    EXPECT_EQ(animatorAssetPath(h.assets, mesh, ing, pkg, tgt), "");
    // The ingestion id was restored above and the target is restored on the next line, so the
    // class name alone makes this lookup fail.
    mesh.components[0].shortName = "Other";
    mesh.components[0].fields[2].second = "3";
    EXPECT_EQ(animatorAssetPath(h.assets, mesh, ing, pkg, tgt), "");
}

TEST(LoaderHelpers, StreamedTextureTable) {
    Home h({{"content/tex/rock/__tex_sub_targets__/a/stream0", ztest::text("a")},
            {"tex/rock/__tex_sub_targets__/b/stream1", ztest::text("b")},
            {"content/tex/rock/__tex_sub_targets__/nostrm", ztest::text("c")}});
    // Both stream files fall under one key, the folder before /__tex_sub_targets__ with content/
    // removed. "nostrm" lies directly in the sub-target folder with no stream file, and is left
    // out.
    ASSERT_EQ(h.streamed.size(), 1u);
    EXPECT_EQ(h.streamed.at("tex/rock").size(), 2u);
}

TEST(LoaderHelpers, RolesColoursAndStems) {
    // Several rows hold two clues to fix which one wins: the unsupported marker beats Normal, and
    // emissive beats normal. Others check that case is ignored and that a folder name counts as
    // well as the file name.
    const std::pair<const char*, int32_t> roles[] = {
        {"Textures/Rock_Normal_unsupported", -1}, {"a/rock_lm/x", 4}, {"rock_LM.png", 4},
        {"rock_emissive_normal", 3}, {"rock_orm", 2}, {"rock_AO", 2}, {"rock_albedo", 0},
        {"x_nrm", 1}, {"onxrny", 1}, {"roughness", 2}, {"lightmap_sky", 4}};
    for (const auto& [path, role] : roles) EXPECT_EQ(textureRoleFromPath(path), role) << path;

    // From the lowest byte up this is 60, 255 and 169. Pinning one exact value catches a change in
    // how names map to colours, which the looser checks below would let through.
    EXPECT_EQ(fallbackColorFor(""), 60u | 255u << 8 | 169u << 16);
    for (const char* name : {"rock", "tree", "Chair_01", ""}) {
        const uint32_t c = fallbackColorFor(name);
        EXPECT_EQ(c, fallbackColorFor(name));
        // The three classes do not overlap, so a count of one each means every channel is
        // accounted for: one at 255, one at 60 and one from 100 to 199, in whatever order the name
        // gives.
        int n255 = 0, n60 = 0, mid = 0;
        for (int i = 0; i < 3; ++i) {
            const uint32_t ch = (c >> (8 * i)) & 0xFF;
            n255 += ch == 255;
            n60 += ch == 60;
            mid += ch >= 100 && ch <= 199;
        }
        EXPECT_TRUE(n255 == 1 && n60 == 1 && mid == 1) << name;
    }

    // The folder, the merged-mesh prefix, the shell number and the _lmhdr ending all go, and the
    // rest is lower-cased. The next two cases vary the prefix and add a file extension.
    EXPECT_EQ(lightmapStem("content/lm/T_SM_Merged_Rock_shell01_lmhdr"), "rock");
    EXPECT_EQ(lightmapStem("content/lm/inst_sm_tree_lmhdr"), "tree");
    EXPECT_EQ(lightmapStem("Lbg_Inst_wall_LMHDR.bin"), "wall");
    // Without the _lmhdr ending the name is not taken for a lightmap, and the stem is empty.
    EXPECT_EQ(lightmapStem("content/lm/rock"), "");
}

TEST(LoaderHelpers, RawJsonScanners) {
    // Not a whole JSON document: it ends after a colon. The scanners search the raw text, so they
    // must cope with that and with a space before the colon.
    const std::string t =
        R"({"farClippingPlane" : 250.5, "nearClippingPlane":0.05, "guid": "abc", )"
        R"("lightmapUvScale": {"x": 0.5, "y": 2}, "bad":)";
    EXPECT_FLOAT_EQ(jsonNumberAfter(t, "farClippingPlane"), 250.5f);
    EXPECT_FLOAT_EQ(jsonNumberAfter(t, "nearClippingPlane"), 0.05f);
    // A missing key and a key with no number after it both read as 0, so a caller cannot tell
    // either from a stored 0.
    EXPECT_EQ(jsonNumberAfter(t, "missing"), 0);
    EXPECT_EQ(jsonNumberAfter(t, "bad"), 0);
    // The scan starts at nearClippingPlane, past the one farClippingPlane, and must not look back.
    EXPECT_EQ(jsonNumberAfterFrom(t, t.find("near"), "farClippingPlane"), 0);

    std::string out = "keep";
    const size_t g = t.find("\"guid\"");
    // `g` is the key's opening quote and 6 is the length of "guid" with both quotes, so the scan
    // begins right after the key. The return value is the index of the closing quote.
    const long close = jsonStringAfter(t, g, 6, out);
    EXPECT_EQ(out, "abc");
    EXPECT_EQ(t[size_t(close)], '"');
    out = "keep";
    EXPECT_EQ(jsonStringAfter(t, t.size() - 3, 3, out), -1);
    EXPECT_EQ(jsonStringAfter(t, t.size(), 10, out), -1);
    EXPECT_EQ(out, "keep");

    float x = -1, y = -1;
    EXPECT_TRUE(jsonVec2After(t, 0, t.size(), "lightmapUvScale", x, y));
    EXPECT_FLOAT_EQ(x, 0.5f);
    EXPECT_FLOAT_EQ(y, 2);
    x = y = -1;
    EXPECT_FALSE(jsonVec2After(t, 0, 10, "lightmapUvScale", x, y));  // begins past the limit
    EXPECT_FALSE(jsonVec2After(t, 0, t.size(), "guid2", x, y));
    // A failed lookup leaves the outputs alone, so callers can preset their defaults.
    EXPECT_EQ(x, -1);

    // Locale-free: a comma-decimal process locale does not change what is read.
    const char* old = setlocale(LC_NUMERIC, nullptr);
    // Copied into a string because a later setlocale call may overwrite the text that the returned
    // pointer refers to.
    const std::string saved = old ? old : "C";
    // Returns null where this locale is not installed, and the check is then skipped.
    if (setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
        EXPECT_FLOAT_EQ(jsonNumberAfter(t, "farClippingPlane"), 250.5f);
        // The locale belongs to the whole process, so it must be put back for later tests. The
        // check above is an EXPECT so that a failure still reaches this line.
        setlocale(LC_NUMERIC, saved.c_str());
    }
}

TEST(LoaderHelpers, VerboseLogFollowsTheFlag) {
    SceneLoader quiet;
    testing::internal::CaptureStderr();
    quiet.log("x %d", 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    SceneLoader loud;
    loud.verbose = 1;
    testing::internal::CaptureStderr();
    loud.log("  MISSING: %s", std::string(3000, 'p').c_str());
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line.substr(0, 19), "[LOADER]   MISSING:");
    // 9 for "[LOADER] ", 11 for "  MISSING: ", 3000 for the argument and 1 for the newline. The
    // full length shows that a long path is not cut off by a fixed buffer.
    EXPECT_EQ(line.size(), 9 + 11 + 3000 + 1u);
}

TEST(LightmapTables, NamesLowerCasedLastWriterWins) {
    SceneLoader own, other;
    // "Rock" and "ROCK" fold to the same key, so k1 and k2 compete for one table entry, and k2 is
    // written last.
    own.entityNames = {{"k1", "Rock"}, {"k2", "ROCK"}, {"k3", "Tree"}};
    own.overrideLightmaps = {{"k1", {1}}, {"k2", {2}}, {"k3", {}}, {"k9", {9}}};
    own.lightmapUvTransforms = {{"k2", {2, 2, 0, 0}}};
    other.entityNames = {{"k4", "Bush"}, {"k9", "Far"}};
    other.overrideLightmaps = {{"k4", {4}}, {"k1", {5}}};

    LightmapNameTables alone;
    collectOverrideLightmaps(own, nullptr, own, alone);
    ASSERT_EQ(alone.lightmaps.size(), 1u);  // k3 empty, k9 unnamed without the other home
    EXPECT_EQ(*alone.lightmaps.at("rock"), std::vector<uint8_t>{2});
    EXPECT_EQ((*alone.transforms.at("rock"))[0], 2);

    LightmapNameTables both;
    // The first two arguments supply the names and the third the lightmaps. This pass writes rock
    // = {2} and, with k9 now named by the other home, far = {9}. The next pass names k1 through
    // `own`, replaces rock with {5} and adds bush = {4}.
    collectOverrideLightmaps(own, &other, own, both);
    collectOverrideLightmaps(own, &other, other, both);
    EXPECT_EQ(both.lightmaps.size(), 3u);  // rock, far, bush
    EXPECT_EQ(*both.lightmaps.at("rock"), std::vector<uint8_t>{5});  // the other home last
    EXPECT_EQ(*both.lightmaps.at("far"), std::vector<uint8_t>{9});
    EXPECT_EQ(*both.lightmaps.at("bush"), std::vector<uint8_t>{4});
}

}  // namespace

namespace {

using homerec::Bytes;

// A mesh record of one part: the given positions (3 a vertex) and one triangle.
Bytes triangleMesh(const std::vector<float>& positions) {
    // Three floats a vertex make a 12-byte stride with positions alone.
    Bytes v(positions.size() * sizeof(float));
    std::memcpy(v.data(), positions.data(), v.size());
    // The empty attribute list makes the mesh builder leave out the descriptor field. The indices
    // are fixed, so `positions` must hold at least three vertices.
    return homerec::mesh({{v, uint32_t(positions.size() / 3), {}, homerec::indices16({0, 1, 2})}});
}

// The smallest value that does not fit in 32 bits: an id cut to 32 bits anywhere on the way would
// become 0 and miss its manifest entry.
constexpr uint64_t kIng = 1ull << 32;

TEST(WorldComponents, MeshCollidersLoadOrFallBackOrDrop) {
    Home h({{"content/m/wall.mesh", triangleMesh({0, 0, 0, 1, 0, 0, 0, 3, 0})},
            {"content/m/huge.mesh", triangleMesh({0, 0, 0, 0, 0, 250, 1, 0, 0})},
            {"content/m/edge.mesh", triangleMesh({0, 0, 0, 0, 0, 199, 1, 0, 0})}});
    // The references built below give an ingestion id alone, so these entries use 0 for package
    // and target.
    h.manifest[AssetKey{0, kIng + 1, 0}] = "m/wall.mesh";
    h.manifest[AssetKey{0, kIng + 2, 0}] = "m/huge.mesh";
    h.manifest[AssetKey{0, kIng + 3, 0}] = "m/edge.mesh";
    const auto ref = [](int n) {
        return R"({"ingestionId":")" + std::to_string(kIng + n) + R"("})";
    };
    const std::string meshComp =
        R"({"data":{"class":"horizon::platform_api::MeshPlatformComponent","data":{"mesh":)" +
        ref(1) + "}}}";
    h.collect(doc({
        entity("a", "wall", component("MeshColliderPlatformComponent", R"({"meshAsset":)" + ref(1) + "}")),
        // The collider's own reference fails; the entity's mesh component supplies the shape.
        entity("b", "fallback", component("MeshColliderPlatformComponent",
                                          R"({"convexMeshAsset":{"ingestionId":"5"}})") + "," + meshComp),
        entity("c", "huge", component("MeshColliderPlatformComponent", R"({"meshAsset":)" + ref(2) + "}")),
        entity("d", "edge", component("MeshColliderPlatformComponent", R"({"meshAsset":)" + ref(3) + "}")),
    }));
    const auto& c = h.loader.world.colliders;
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].name, "wall");
    EXPECT_EQ(c[0].kind, 3);
    // Three vertices of three floats: the positions are kept flat, as verticalExtent reads them.
    EXPECT_EQ(c[0].positions.size(), 9u);
    EXPECT_EQ(c[0].indices, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(c[0].role, 4);  // 3 m tall, nothing drawn
    EXPECT_EQ(c[1].name, "fallback");
    // The same 3 m shape as c[0], but the mesh component that supplied it also makes the entity a
    // drawn one.
    EXPECT_EQ(c[1].role, 0);  // drawn
    EXPECT_EQ(c[2].name, "edge");  // 199 m stays, 250 m is dropped
}

TEST(LoaderHelpers, SkyboxCubeAndStreamedTextures) {
    // A 64 x 64 cube of 4 x 4 blocks with three levels stored.
    Bytes cube(6 * (4096 + 1024 + 256), 0x11);
    // A 128 x 128 single face: not a cube.
    Bytes flat(32 * 32 * 16, 0x22);
    // Each cube face holds 16 x 16, 8 x 8 and 4 x 4 blocks of 16 bytes, the 4096 + 1024 + 256
    // above, for sides of 64, 32 and 16.
    Home h({{"content/sky/cube.tex", homerec::texture(64, 64, 3, 6, &cube)},
            {"content/sky/flat.tex", homerec::texture(128, 128, 1, 1, &flat)}});
    h.manifest[AssetKey{0, kIng, 1}] = "sky/cube.tex";
    h.manifest[AssetKey{0, kIng, 2}] = "sky/flat.tex";
    MeshData m;
    // The rejection of the flat texture is checked through its log line, which is written only
    // when verbose is on.
    h.loader.verbose = 1;
    testing::internal::CaptureStderr();
    loadSkyboxReflection(h.assets, AssetKey{0, kIng, 1}, m);
    // Loads into the same MeshData on purpose: the rejected texture must leave the cube from the
    // line before in place.
    loadSkyboxReflection(h.assets, AssetKey{0, kIng, 2}, m);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(m.skyReflectionSource);
    EXPECT_EQ(m.skyReflectionMips, 3u);
    EXPECT_EQ(m.skyReflectionSize, 64u);
    EXPECT_EQ(m.skyReflectionSource->layers, 6u);
    EXPECT_EQ(m.skyReflectionSource->data.size(), cube.size());
    EXPECT_TRUE(m.skyReflectionSource->hdr);
    EXPECT_NE(log.find("reflectionMap cube 64x64, 3 mips"), std::string::npos) << log;
    EXPECT_NE(log.find("sky/flat.tex is not a cube (1 faces, 128x128)"), std::string::npos) << log;
}

TEST(LoaderHelpers, LargestStreamedTextureWins) {
    // Sized as 8 x 8 texel blocks of 16 bytes: 32 / 8 = 4 blocks a side for the small textures and
    // 64 / 8 = 8 for the big one. `same` differs from `small` in content alone, so a wrong pick
    // between equal sizes shows up when the bytes are compared.
    Bytes small(4 * 4 * 16, 0), big(8 * 8 * 16, 0), same(4 * 4 * 16, 1);
    Home h({{"content/t/rock.tex", homerec::texture(32, 32, 1, 1, &small)},
            {"content/t/__tex_sub_targets__/a/stream0", homerec::texture(32, 32, 1, 1, &same)},
            {"content/t/__tex_sub_targets__/b/stream1", homerec::texture(64, 64, 1, 1, &big)},
            {"content/u/leaf.tex", homerec::texture(32, 32, 1, 1, &small)},
            {"content/u/__tex_sub_targets__/a/stream0", homerec::texture(32, 32, 1, 1, &same)}});
    const Bytes base = readSceneAsset(h.assets, "t/rock.tex");
    const Bytes best = textureBytes(h.assets, "t/rock.tex");
    RendtxtrInfo info;
    ASSERT_TRUE(parseRendtxtrHeader(best.data(), best.size(), info));
    // The base and stream0 are 32 wide, so 64 can come only from stream1.
    EXPECT_EQ(info.width, 64u);
    // Equal size keeps the base; no folder or OH_BASE_TEXTURES keeps the base too.
    EXPECT_EQ(textureBytes(h.assets, "u/leaf.tex"), readSceneAsset(h.assets, "u/leaf.tex"));
    // The variable has to take effect at once, after textureBytes has already run without it. It
    // is process-wide and is unset below so that later tests see the default.
    setenv("OH_BASE_TEXTURES", "1", 1);
    EXPECT_EQ(textureBytes(h.assets, "t/rock.tex"), base);
    unsetenv("OH_BASE_TEXTURES");
}

}  // namespace
