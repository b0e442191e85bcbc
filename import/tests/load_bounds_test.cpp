// Small homes that would cost minutes or gigabytes: template chains parsed once per document,
// placements patched without touching the shared tree, and the bytes and counts a load keeps.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/scene_fog.h"
#include "import/hstf_scene.h"
#include "import/tests/home_apk.h"
#include "testing/test_files.h"

namespace {

using testing_support::TempDir;

constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
constexpr int kChainLevels = 6;
constexpr int kPlacementsPerLevel = 10;
constexpr size_t kPadding = size_t(1) << 20;

// The scene archive of a home under construction, opened for the helpers of one load.
struct OpenHome {
    TempDir dir{"import-load-bounds"};
    SceneLoader loader;
    zipio::Reader archive;
    AssetManifest manifest;
    StreamedTextures streamed;
    SceneAssets assets{loader, archive, manifest, streamed};

    explicit OpenHome(const homeapk::Home& h) {
        const auto path = dir / "scene.zip";
        const homeapk::Bytes zip = h.sceneZip(dir / "scratch.zip");
        EXPECT_TRUE(testing_support::writeFile(path, zip));
        std::string error;
        EXPECT_TRUE(zipio::openFile(archive, path.string(), error)) << error;
        const homeapk::Bytes m = homerec::manifest(h.entries);
        EXPECT_TRUE(parseAsmh(m.data(), m.size(), manifest));
    }
};

std::string padded(std::vector<std::string> entities) {
    std::string t = homeapk::document(entities);
    t.pop_back();
    return t + R"(,"padding":")" + std::string(kPadding, 'x') + "\"}";
}

// Six documents, each placing the next ten times (every placement with a delta for the next
// document's entity), each padded with 1 MiB; the top one also draws one mesh.
homeapk::Home paddedChain() {
    homeapk::Home h;
    const uint64_t mesh = h.mesh("m/tri.mesh");
    // Ingestion ids are given in order: document k gets first + 1 + k (after the mesh).
    const uint64_t firstDoc = h.next;
    for (int level = 0; level < kChainLevels; ++level) {
        std::vector<std::string> entities;
        entities.push_back(
            homeapk::entity("own" + std::to_string(level), "Own", {homeapk::position(1, 0, 0)}));
        if (level == 0)
            entities.push_back(homeapk::entity("drawn", "Drawn", {homeapk::meshComponent(mesh)}));
        if (level + 1 < kChainLevels)
            for (int i = 0; i < kPlacementsPerLevel; ++i)
                entities.push_back(homeapk::placement(
                    "p" + std::to_string(i), "P" + std::to_string(i), firstDoc + level + 1,
                    {homeapk::position(float(i), 0, 0)},
                    R"([{"sourceId":"own)" + std::to_string(level + 1) + R"(","components":[]}])"));
        h.doc("d" + std::to_string(level) + ".hstf", padded(entities));
    }
    h.top = firstDoc;
    return h;
}

TEST(LoadBounds, TemplateChainParsesEachDocumentOnce) {
    const homeapk::Home h = paddedChain();
    OpenHome open(h);
    HstfWalk walk(open.assets);
    walk.walk("scenes/d0.hstf", kHstfTopDepth, Transform(), kIdentity, HstfDeltas(), "");
    EXPECT_EQ(walk.parses, size_t(kChainLevels));
    EXPECT_LE(walk.bytesParsed, size_t(kChainLevels) * (kPadding + 4096));
    EXPECT_GE(walk.instances, kHstfInstanceCap);  // 111,111 placements asked for
    EXPECT_NE(walk.problem.find("template expansion capped"), std::string::npos) << walk.problem;
    ASSERT_EQ(walk.entities.size(), 1u);
    EXPECT_EQ(walk.entities[0].name, "Drawn");
}

// A delta hides the template's mesh in its first placement only: the shared tree stays as read,
// so the second placement still draws, and a third document over the byte cap is left out.
TEST(LoadBounds, PlacementDeltasPatchAViewNotTheSharedTree) {
    homeapk::Home h;
    const uint64_t mesh = h.mesh("m/tri.mesh");
    const uint64_t shown =
        h.doc("t.hstf", homeapk::document({homeapk::entity("0123456789ABCDEF", "Inner",
                                                           {homeapk::meshComponent(mesh)})}));
    const std::string hide = R"([{"sourceId":"0123456789ABC","components":[{"data":{"class":")"
                             "horizon::platform_api::MeshPlatformComponent"
                             R"(","data":{"isVisibleSelf":false}}}]}])";
    h.top = h.doc("top.hstf", homeapk::document({homeapk::placement("a", "A", shown, {}, hide),
                                                 homeapk::placement("b", "B", shown, {})}));
    OpenHome open(h);
    HstfWalk walk(open.assets);
    walk.walk("scenes/top.hstf", kHstfTopDepth, Transform(), kIdentity, HstfDeltas(), "");
    EXPECT_EQ(walk.parses, 2u);
    ASSERT_EQ(walk.entities.size(), 1u);
    EXPECT_EQ(walk.entities[0].parentPath, "B");

    HstfWalk full(open.assets);
    full.bytesParsed = kHstfParsedBytesCap - 1;
    full.walk("scenes/top.hstf", kHstfTopDepth, Transform(), kIdentity, HstfDeltas(), "");
    EXPECT_EQ(full.parses, 0u);
    EXPECT_TRUE(full.entities.empty());
    EXPECT_NE(full.problem.find("MiB"), std::string::npos) << full.problem;
}

// Most placed meshes of a document at an infinite position do not make a group: an empty
// transform mesh stays where it is instead of moving to infinity.
TEST(LoadBounds, NonFinitePositionsAreNoGroupForEmptyTransforms) {
    homeapk::Home h;
    const uint64_t mesh = h.mesh("m/tri.mesh");
    const std::string far = homeapk::component("horizon::platform_api::TransformPlatformComponent",
                                               R"({"localPosition":{"x":1e999,"y":0,"z":0}})");
    const std::string empty =
        homeapk::component("horizon::platform_api::TransformPlatformComponent", "{}");
    h.top = h.doc(
        "top.hstf",
        homeapk::document(
            {homeapk::entity("a", "A", {far, homeapk::meshComponent(mesh)}),
             homeapk::entity("b", "B", {far, homeapk::meshComponent(mesh)}),
             homeapk::entity("c", "C", {far, homeapk::meshComponent(mesh)}),
             homeapk::entity("d", "D", {homeapk::position(1, 0, 0), homeapk::meshComponent(mesh)}),
             homeapk::entity("e", "Empty", {empty, homeapk::meshComponent(mesh)})}));
    OpenHome open(h);
    HstfWalk walk(open.assets);
    walk.walk("scenes/top.hstf", kHstfTopDepth, Transform(), kIdentity, HstfDeltas(), "");
    ASSERT_EQ(walk.entities.size(), 5u);
    EXPECT_EQ(walk.entities[4].name, "Empty");
    EXPECT_EQ(walk.entities[4].transform.position[0], 0.0f);
}

// Positions within a millimetre of each other across a cell edge count as one spot: the
// empty-transform mesh takes the first of them, as the pairwise count picks it.
TEST(LoadBounds, NearPositionsFormTheEmptyTransformGroup) {
    homeapk::Home h;
    const uint64_t mesh = h.mesh("m/tri.mesh");
    const std::string empty =
        homeapk::component("horizon::platform_api::TransformPlatformComponent", "{}");
    std::vector<std::string> es;
    const float xs[] = {5.0f, 5.0004f, 5.0008f, 9.0f};
    for (int i = 0; i < 4; ++i)
        es.push_back(homeapk::entity("m" + std::to_string(i), "M" + std::to_string(i),
                                     {homeapk::position(xs[i], 0, 0), homeapk::meshComponent(mesh)}));
    es.push_back(homeapk::entity("z", "Empty", {empty, homeapk::meshComponent(mesh)}));
    h.top = h.doc("top.hstf", homeapk::document(es));
    OpenHome open(h);
    HstfWalk walk(open.assets);
    walk.walk("scenes/top.hstf", kHstfTopDepth, Transform(), kIdentity, HstfDeltas(), "");
    ASSERT_EQ(walk.entities.size(), 5u);
    EXPECT_EQ(walk.entities[4].name, "Empty");
    EXPECT_EQ(walk.entities[4].transform.position[0], 5.0f);
}

// A document read streamed (each entity parsed again when walked) gives what the whole tree
// gives: the same drawn records, names, paths, placements, world records and refusals, over
// duplicate ids, an entity without id, parent links, a template placed with deltas (one patch,
// one removal), members in an odd order without commas, and a template that does not parse.
TEST(LoadBounds, StreamedDocumentsWalkAsWholeTrees) {
    homeapk::Home h;
    const uint64_t mesh = h.mesh("m/tri.mesh");
    const uint64_t other = h.mesh("m/other.mesh");
    const std::string spawn = homeapk::component(
        "horizon::platform_api::SpawnPointPlatformComponent", R"({"tags":["local"]})");
    const std::string box =
        homeapk::component("horizon::platform_api::ColliderBoxPlatformComponent",
                           R"({"halfExtents":{"x":0.1,"y":1.2,"z":3}})");
    const std::string inner = homeapk::document(
        {homeapk::entity("t/0123456789ABCDEF", "Kept",
                         {homeapk::position(0, 1, 0), homeapk::meshComponent(mesh)}),
         homeapk::entity("t/FEDCBA9876543210", "Gone", {homeapk::meshComponent(mesh)}),
         homeapk::entity("t/seat", "Post", {homeapk::position(0, 0, 2), box})});
    const uint64_t templ = h.doc("inner.hstf", inner);
    const uint64_t broken = h.doc("broken.hstf", R"({"entities":[{"id":"x","n":tru}]})");
    const std::string deltas =
        R"([{"sourceId":"0123456789ABC","components":[{"data":{"class":")"
        "horizon::platform_api::TransformPlatformComponent"
        R"(","data":{"localPosition":{"x":7}}}}]},{"sourceId":"FEDCBA9876543","components":null}])";
    const std::vector<std::string> entities = {
        homeapk::entity("b", "Child", {homeapk::position(1, 0, 0), homeapk::meshComponent(mesh)}),
        homeapk::entity("a", "Root", {homeapk::position(0, 0, 5), spawn}),
        homeapk::entity("c", "First", {homeapk::meshComponent(other)}),
        homeapk::entity("c", "Second", {homeapk::position(3, 0, 0), homeapk::meshComponent(mesh)}),
        R"({"name":"NoId","components":[)" + homeapk::meshComponent(mesh) + "]}",
        homeapk::placement("p", "", templ, {homeapk::position(0, 2, 0)}, deltas),
        homeapk::placement("q", "Bad", broken, {}),
    };
    std::string list;
    for (const std::string& e : entities) list += (list.empty() ? "" : ",") + e;
    const std::string links =
        R"([{"relationshipType":"RelationChildOf","source":"b","destination":"a"},)"
        R"({"relationshipType":"RelationChildOf","source":"p","destination":"b"}])";
    // A first "entities" member, replaced by the second, whose entity nobody draws.
    const std::string stale = homeapk::entity("s", "Stale", {homeapk::meshComponent(mesh)});
    h.top = h.doc("top.hstf", "  \n{\"relationships\":" + links + R"( "entities":[)" + stale +
                                  R"(] "skipped":{"x":[1,2]},"entities":[)" + list + "]}");
    struct Result {
        std::vector<DrawableEntity> drawn;
        HomeWorld world;
        std::string problem;
        size_t parses = 0;
    };
    const auto walkWith = [&](size_t residentBytes) {
        OpenHome open(h);
        HstfWalk walk(open.assets);
        walk.residentBytes = residentBytes;
        walk.walk("scenes/top.hstf", kHstfTopDepth, Transform(), kIdentity, HstfDeltas(), "");
        return Result{std::move(walk.entities), std::move(open.loader.world), walk.problem,
                      walk.parses};
    };
    const Result whole = walkWith(SIZE_MAX), streamed = walkWith(0);
    ASSERT_EQ(whole.drawn.size(), 3u);  // Child, Second, the patched Kept; no NoId, no Gone
    EXPECT_EQ(whole.drawn[1].name, "Second");
    EXPECT_EQ(whole.drawn[2].name, "Kept");
    EXPECT_EQ(whole.drawn[2].parentPath, "Root/Child/inner.hstf");
    EXPECT_FLOAT_EQ(whole.drawn[2].transform.position[0], 7);  // the delta's position
    EXPECT_NE(whole.problem.find("broken.hstf does not parse"), std::string::npos);
    ASSERT_EQ(whole.world.spawns.size(), 1u);
    ASSERT_EQ(whole.world.colliders.size(), 1u);

    EXPECT_EQ(streamed.problem, whole.problem);
    EXPECT_EQ(streamed.parses, whole.parses);
    ASSERT_EQ(streamed.drawn.size(), whole.drawn.size());
    for (size_t i = 0; i < whole.drawn.size(); ++i) {
        const DrawableEntity &a = whole.drawn[i], &b = streamed.drawn[i];
        SCOPED_TRACE(a.name);
        EXPECT_EQ(b.name, a.name);
        EXPECT_EQ(b.parentPath, a.parentPath);
        EXPECT_EQ(b.mesh.ingestionId, a.mesh.ingestionId);
        for (int k = 0; k < 16; ++k) EXPECT_EQ(b.worldMatrix[k], a.worldMatrix[k]);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(b.transform.position[k], a.transform.position[k]);
        ASSERT_EQ(b.components.size(), a.components.size());
        for (size_t c = 0; c < a.components.size(); ++c) {
            EXPECT_EQ(b.components[c].className, a.components[c].className);
            EXPECT_EQ(b.components[c].fields, a.components[c].fields);
        }
    }
    ASSERT_EQ(streamed.world.spawns.size(), 1u);
    EXPECT_EQ(streamed.world.spawns[0].name, whole.world.spawns[0].name);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(streamed.world.spawns[0].pos[k], whole.world.spawns[0].pos[k]);
    ASSERT_EQ(streamed.world.colliders.size(), 1u);
    EXPECT_EQ(streamed.world.colliders[0].role, whole.world.colliders[0].role);
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(streamed.world.colliders[0].world[k], whole.world.colliders[0].world[k]);
}

// A template placed again without deltas gives the records its first placement gave (its
// records are copied, not read again), while a document that writes the scene's fog is read
// at every placement, so the fog of the last placement wins.
TEST(LoadBounds, TemplatesPlacedAgainGiveTheSameRecords) {
    homeapk::Home h;
    const uint64_t mesh = h.mesh("m/tri.mesh");
    const std::string empty =
        homeapk::component("horizon::platform_api::TransformPlatformComponent", "{}");
    const uint64_t templ =
        h.doc("t.hstf",
              homeapk::document(
                  {homeapk::entity("a", "Lamp",
                                   {homeapk::position(2, 0, 0), homeapk::meshComponent(mesh)}),
                   homeapk::entity("b", "Shade",
                                   {homeapk::position(2, 0, 0), homeapk::meshComponent(mesh)}),
                   homeapk::entity("c", "Bulb", {empty, homeapk::meshComponent(mesh)})},
                  R"([{"relationshipType":"RelationChildOf","source":"b","destination":"a"}])"));
    const auto fog = [&](const char* name, float red) {
        return h.doc(name, homeapk::document({homeapk::entity(
                               "f", "Fog",
                               {homeapk::component("horizon::platform_api::ScenePlatformComponent",
                                                   R"({"fogColor":{"r":)" + std::to_string(red) +
                                                       R"(,"g":0,"b":0,"a":1}})")})}));
    };
    const uint64_t red = fog("red.hstf", 1), blue = fog("blue.hstf", 0.5f);
    std::vector<std::string> placements;
    for (int i = 0; i < 3; ++i)
        placements.push_back(homeapk::placement("p" + std::to_string(i), "P" + std::to_string(i),
                                                templ, {homeapk::position(0, 0, 4)}));
    for (int i = 0; i < 5; ++i)  // red, blue, red, blue, red
        placements.push_back(homeapk::placement("q" + std::to_string(i), "Q" + std::to_string(i),
                                                i % 2 ? blue : red, {}));
    h.top = h.doc("top.hstf", homeapk::document(placements));
    {
        std::lock_guard<std::mutex> lock(g_sceneFogMutex);
        g_sceneFog = SceneFog();
    }
    OpenHome open(h);
    HstfWalk walk(open.assets);
    walk.walk("scenes/top.hstf", kHstfTopDepth, Transform(), kIdentity, HstfDeltas(), "");
    ASSERT_EQ(walk.entities.size(), 9u);
    for (size_t k = 0; k < 3; ++k) {
        const DrawableEntity& a = walk.entities[k];
        SCOPED_TRACE(a.name);
        EXPECT_EQ(a.parentPath.rfind("P0", 0), 0u) << a.parentPath;
        EXPECT_FLOAT_EQ(a.transform.position[0], 2);  // the Bulb too: its siblings' spot
        EXPECT_FLOAT_EQ(a.transform.position[2], 4);
        for (size_t again = 1; again < 3; ++again) {
            const DrawableEntity& b = walk.entities[k + 3 * again];
            EXPECT_EQ(b.name, a.name);
            EXPECT_EQ(b.parentPath.substr(2), a.parentPath.substr(2));
            for (int i = 0; i < 16; ++i) EXPECT_EQ(b.worldMatrix[i], a.worldMatrix[i]);
            ASSERT_EQ(b.components.size(), a.components.size());
            for (size_t c = 0; c < a.components.size(); ++c)
                EXPECT_EQ(b.components[c].fields, a.components[c].fields);
        }
    }
    EXPECT_EQ(walk.entities[1].parentPath, "P0/Lamp");
    std::lock_guard<std::mutex> lock(g_sceneFogMutex);
    EXPECT_EQ(g_sceneFog.color[0], 1.0f);
}

}  // namespace
