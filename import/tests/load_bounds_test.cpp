// Small homes that would cost minutes or gigabytes: template chains parsed once per document,
// placements patched without touching the shared tree, and the bytes and counts a load keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
