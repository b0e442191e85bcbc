// The Clay home load: APKs whose assets/scene.zip holds model files, textures and metadata.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clay/loader_record.h"
#include "clay/tests/clay_fixture.h"
#include "clay/tests/model_writer.h"
#include "testing/test_files.h"

namespace {

using claytest::Bytes;
using claytest::Members;

// Filled by loadApk(): ok is the return value of load(), and log is what the loader wrote to
// stderr meanwhile, which tells one refusal from another.
struct Loaded {
    bool ok = false;
    std::string log;
};

// Writes an APK holding `scene` as assets/scene.zip and loads it into `l`.
Loaded loadApk(OpaLoader& l, const Members& scene) {
    testing_support::TempDir dir("clay-load");
    const std::string apk = (dir / "home.apk").string();
    // The scene is zipped on its own first, then stored as one member of the outer archive, so
    // each test goes through both levels of unpacking.
    testing_support::writeFile(apk, claytest::zipOf({{"assets/scene.zip", claytest::zipOf(scene)},
                                                     {"classes.dex", Bytes(16, 0)}}));
    // Capture starts after the archive is written, so the log covers the load alone. GoogleTest
    // allows one stderr capture at a time, so it must end before the next begins.
    testing::internal::CaptureStderr();
    Loaded r;
    r.ok = l.load(apk);
    r.log = testing::internal::GetCapturedStderr();
    return r;
}

Bytes model() { return modelw::build(modelw::simple()); }

bool has(const std::string& log, const std::string& what) {
    return log.find(what) != std::string::npos;
}

TEST(ClayLoad, RefusedArchives) {
    // A null message leaves the log unchecked. The "no model" scene holds two valid models under
    // names that must not match: the suffix ".fbx.opa" is case-sensitive and needs its leading
    // dot.
    const struct {
        const char* name;
        Members scene;
        const char* message;
    } cases[] = {
        {"no model",
         {{"Textures/a.png.opa", Bytes(60, 1)},
          {"M/a.mat.txt", Bytes(4, 'x')},
          {"Model.FBX.OPA", model()},
          {"fbx.opa", model()}},
         nullptr},
        {"unsafe name", {{"../up.fbx.opa", model()}}, "rejected unsafe or oversized scene.zip: "},
        {"only model damaged", {{"Tree.fbx.opa", Bytes(40, 7)}}, "not an OPAA container"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpaLoader l;
        const Loaded r = loadApk(l, c.scene);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(l.meshes.empty());
        if (c.message) {
            EXPECT_TRUE(has(r.log, c.message)) << r.log;
        }
    }
    OpaLoader none;
    // This capture only keeps the loader's output off the test's own stderr; the text is dropped.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(none.load("/nonexistent/home.apk"));
    testing::internal::GetCapturedStderr();
}

// "Geo/SM_Tree.fbx.opa" must become the key "tree": folder and suffix removed, the SM_ prefix
// dropped and the rest in lower case. The data has to be in vatData before the load, since records
// are made while the model is read.
TEST(ClayLoad, SingleModelFile) {
    OpaLoader l;
    // The stem of the only file selects its vertex-animation data.
    l.vatData["tree"].width = 4;
    l.vatData["tree"].height = 9;
    const Loaded r =
        loadApk(l, {{"Textures/x.txt", Bytes(3, 1)}, {"Geo/SM_Tree.fbx.opa", model()}});
    ASSERT_TRUE(r.ok) << r.log;
    EXPECT_TRUE(has(r.log, "geometry asset: Geo/SM_Tree.fbx.opa ("));
    EXPECT_EQ(l.meshes.size(), 1u);
    EXPECT_EQ(l.currentAsset, "tree");
    EXPECT_EQ(l.vatRecs.size(), 1u);
    EXPECT_TRUE(l.hasAnimation());
}

// The file of 50 zero bytes fails but does not stop the merge, so it counts in the 3 and not in
// the 2. The meshes are 1 from the tree and 2 from the two rock instances.
TEST(ClayLoad, ComposedScenes) {
    OpaLoader l;
    l.vatData["tree"].height = 5;
    l.vatData["rock"].height = 7;
    modelw::Model rock = modelw::simple();
    rock.instances = {{0, 0}, {0, 0}};
    const Loaded r = loadApk(l, {{"A/SM_Tree.fbx.opa", model()},
                                 {"Rock.fbx.opa", modelw::build(rock)},
                                 {"sm_.fbx.opa", Bytes(50, 0)}});
    ASSERT_TRUE(r.ok) << r.log;
    EXPECT_TRUE(has(r.log, "composed scene: merging 3 .fbx.opa"));
    EXPECT_TRUE(has(r.log, "composed scene: merged 2/3 .fbx.opa -> 3 meshes")) << r.log;
    ASSERT_EQ(l.vatRecs.size(), 3u);
    // Addresses are compared because a record points into vatData instead of holding a copy.
    EXPECT_EQ(l.vatRecs[0].data, &l.vatData["tree"]);
    EXPECT_EQ(l.vatRecs[1].data, &l.vatData["rock"]);
    EXPECT_EQ(l.vatRecs[2].mesh, 2u);
    // The larger of the two heights, 5 and 7.
    EXPECT_EQ(l.animMaxFrames, 7);
    EXPECT_EQ(l.animNodes.size(), 2u);
    EXPECT_EQ(l.currentAsset, "sm_");  // the stem of the last file read ("sm_" is kept)

    OpaLoader broken;
    const Loaded b = loadApk(broken, {{"a.fbx.opa", Bytes(50, 0)}, {"b.fbx.opa", Bytes(9, 1)}});
    EXPECT_FALSE(b.ok);
    EXPECT_TRUE(has(b.log, "composed scene: merged 0/2 .fbx.opa -> 0 meshes"));
}

TEST(ClayLoad, TexturedMeshesShareTheirBaseColour) {
    const Bytes tex = opaaw::container(ktxw::build(claytest::solidChain(32, 32, 0, 6, 6)));
    // The lookups cross suffixes: the model says Wood.mat.asset while the archive has
    // Wood.mat.txt, and this text says Wood.png while the archive has Wood.png.opa.
    const std::string woodMat = "Textures:\n  - Name: diffuse\n    Path: Art/Wood.png\n";
    modelw::Model m = modelw::simple();
    m.mats = {modelw::mat("M/Wood.mat.asset"), modelw::mat("M/Glass.mat.asset")};
    m.instances = {{0, 0}, {0, 0}};
    // Two submeshes in two instances give 4 meshes, instance by instance: wood, glass, wood,
    // glass.
    m.entries[0].submeshes.push_back({0, 0, 3, 1});
    OpaLoader l;
    const Loaded r =
        loadApk(l, {{"Art/Wood.png.opa", tex},
                    {"M/Wood.mat.txt", claytest::textBytes(woodMat)},
                    {"M/Glass.mat.txt", claytest::textBytes("Transparent: true\n" + woodMat)},
                    {"Home.fbx.opa", modelw::build(m)}});
    ASSERT_TRUE(r.ok) << r.log;
    ASSERT_EQ(l.textures.size(), 1u);
    ASSERT_EQ(l.meshes.size(), 4u);
    // Instance 1 submesh 0 shares instance 0 submesh 0's colour; the blended ones never.
    EXPECT_EQ(l.meshes[0].baseColorOwner, -1);
    EXPECT_EQ(l.meshes[1].baseColorOwner, -1);
    EXPECT_EQ(l.meshes[2].baseColorOwner, 0);
    EXPECT_EQ(l.meshes[3].baseColorOwner, -1);
    // The source pointer is common to wood and glass, as both name one texture; only
    // baseColorOwner sets the blended meshes apart.
    EXPECT_NE(l.meshes[0].baseColorSource, nullptr);
    EXPECT_EQ(l.meshes[0].baseColorSource, l.meshes[3].baseColorSource);
}

}  // namespace
