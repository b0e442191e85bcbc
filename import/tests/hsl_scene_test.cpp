// The HSL home loader and the scene-loading entry on synthetic home APKs written by the tests:
// fatal faults, the load report, the HSTF hierarchy walk, unclaimed meshes, spawn markers, the
// scene fog, the entry's merge, source records and failure rules, and package loading.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/scene_fog.h"
#include "core/world_json.h"
#include "import/hsl_scene.h"
#include "import/scene_loader.h"
#include "import/tests/home_apk.h"
#include "package/oenv_writer.h"
#include "testing/zip_fixture.h"
#include "testing/test_files.h"

namespace {

using homeapk::component;
using homeapk::document;
using homeapk::entity;
using homeapk::Home;
using homeapk::meshComponent;
using homeapk::placement;
using homeapk::position;
using testing_support::TempDir;
namespace fs = std::filesystem;

// Tolerance for floats that went through parsing and transforms, where exact equality is too
// strict.
constexpr float kTol = 1e-4f;

// Sets an environment variable for one scope.
struct ScopedEnv {
    // A copy of the name, since the destructor needs it after the caller's string may be gone.
    std::string name;
    ScopedEnv(const char* n, const char* value) : name(n) { setenv(n, value, 1); }
    // The variable is removed, not set back to an earlier value, so do not nest two of these for
    // the same name.
    ~ScopedEnv() { unsetenv(name.c_str()); }
};

// What one load leaves behind: its result, its stderr text and the loader itself, whose meshes and
// spawn points the tests then examine.
struct Loaded {
    bool ok = false;
    std::string log;
    SceneLoader loader;
};

// Turns a Home into an APK on disk and loads it with a fresh loader. The usual path is Home, then
// apk(), then load(), then checks on the returned Loaded.
class HslHome : public ::testing::Test {
protected:
    TempDir tmp{"orvel-hsl"};
    // Numbers the files, so that one test can keep several APKs side by side without overwriting
    // an earlier one.
    int n = 0;

    // Pass false for `manifest` or `shell` to leave out the generated file, either to test its
    // absence or to supply another through Home::raw.
    std::string apk(const Home& h, const std::string& package = "", bool manifest = true,
                    bool shell = true) {
        const fs::path path = tmp / ("home" + std::to_string(n++) + ".apk");
        // EXPECT, because ASSERT macros need a function returning void and this one returns the
        // path.
        EXPECT_TRUE(
            homeapk::writeApk(path, h.sceneZip(tmp / "scene.tmp", manifest, shell), package));
        return path.string();
    }
    // Puts the bytes in as the scene archive unchanged, for archives that a Home would not
    // produce.
    std::string apkWithScene(const homeapk::Bytes& scene) {
        const fs::path path = tmp / ("raw" + std::to_string(n++) + ".apk");
        EXPECT_TRUE(homeapk::writeApk(path, scene));
        return path.string();
    }
    // One verbose load of the APK by a loader of its own.
    std::unique_ptr<Loaded> load(const std::string& path) {
        auto r = std::make_unique<Loaded>();
        r->loader.verbose = 1;
        ::testing::internal::CaptureStderr();
        r->ok = r->loader.load(path);
        r->log = ::testing::internal::GetCapturedStderr();
        return r;
    }
};

// A home whose top document holds the given entities.
Home homeWith(const std::vector<std::string>& entities) {
    Home h;
    h.top = h.doc("space.hstf", document(entities));
    return h;
}

// Each case takes a home that loads and changes one thing, so the logged line can be tied to that
// change. The unchanged home is loaded at the end to show that the base is not itself at fault.
TEST_F(HslHome, EachFatalFaultLogsItsLineAndFails) {
    Home good;
    const uint64_t mesh = good.mesh("m/a.mesh");
    good.top = good.doc("space.hstf", document({entity("e", "A", {meshComponent(mesh)})}));

    Home badShell = good;
    Home numberId = good;
    Home missingTop = good;
    // Its only entity has a position and no mesh, so the documents are read properly and still
    // give nothing to draw.
    Home noEntities;
    noEntities.top =
        noEntities.doc("space.hstf", document({entity("g", "group", {position(1, 2, 3)})}));

    // The archive is written with a plain name, and then the name is changed to one that climbs
    // out of the folder. Both have eight characters, so the lengths and offsets stored in the zip
    // stay right.
    const fs::path unsafe = tmp / "unsafe.zip";
    ztest::writeZip(unsafe, {{"aa/x.bin", homeapk::bytesOf("x")}});
    ztest::renameMember(unsafe, "aa/x.bin", "../x.bin");

    const std::string noScene = (tmp / "plain.apk").string();
    ztest::writeZip(noScene, {{"classes.dex", homeapk::bytesOf("dex")}});

    // The generated shell configuration is switched off, which leaves the given text as the only
    // one in the archive.
    auto shellApk = [&](const std::string& text) {
        Home h = good;
        h.raw("content/configs/shellconfig.jsonc", homeapk::bytesOf(text));
        return apk(h, "", true, false);
    };
    auto missingKey = [&]() {
        Home h = good;
        // 999 is 0x3E7, the value the expected line shows as ing=00000000000003E7. No entry of
        // this home has that id.
        h.top = 999;
        return apk(h);
    };
    Home emptyManifest = good;
    // Starts with the right four letters, so the manifest is found, but holds no entry that can be
    // parsed.
    emptyManifest.raw("content/assets.manifest", homeapk::bytesOf("ASMHnothing-here"));

    struct Case {
        const char* what;
        std::string path;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"no scene archive", noScene, "FATAL: no readable assets/scene.zip in " + noScene},
        {"not a zip", apkWithScene(homeapk::bytesOf("this is no zip at all")),
         "FATAL: Cannot open scene.zip in memory"},
        {"unsafe names", apkWithScene(homeapk::fileBytes(unsafe)),
         "FATAL: Unsafe or oversized scene.zip: "},
        {"no manifest", apk(good, "", false), "FATAL: ASMH manifest not found"},
        {"manifest without entries", apk(emptyManifest, "", false),
         "FATAL: ASMH parse returned no entries"},
        {"no shell configuration", apk(good, "", true, false),
         "FATAL: shellconfig.jsonc not found"},
        {"shell syntax error", shellApk(R"({"firstWorldAssetId": tru})"),
         "FATAL: shellconfig missing firstWorldAssetId"},
        {"package id as a number",
         shellApk(
             R"({"firstWorldAssetId":{"packageOrRemoteId":7,"ingestionId":"1","targetId":1}})"),
         "FATAL: Failed to parse firstWorldAssetId values"},
        {"top document not in manifest", missingKey(),
         "FATAL: firstWorldAssetId not in manifest: pkg=0000000000000007 ing=00000000000003E7 "
         "tgt=00000022"},
        {"no drawable entities", apk(noEntities),
         "FATAL: No drawable entities found in HSTF hierarchy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = load(c.path);
        EXPECT_FALSE(r->ok);
        EXPECT_NE(r->log.find("[LOADER] " + c.line), std::string::npos) << r->log;
        // A fatal fault ends the load before the report is printed.
        EXPECT_EQ(r->log.find("[LOAD REPORT]"), std::string::npos);
    }
    // Without verbose the same fault is silent.
    SceneLoader quiet;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(quiet.load(noScene));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The good home loads.
    EXPECT_TRUE(load(apk(good))->ok);
}

TEST_F(HslHome, TheEntryPrintsFatalLinesOnlyWithVerbose) {
    const std::string plain = (tmp / "plain.apk").string();
    ztest::writeZip(plain, {{"classes.dex", homeapk::bytesOf("dex")}});
    for (bool verbose : {false, true}) {
        // A pointer keeps the variable set until the end of the loop pass. An object declared
        // inside the `if` would be gone before the load.
        std::unique_ptr<ScopedEnv> env;
        if (verbose) env = std::make_unique<ScopedEnv>("OH_VERBOSE", "1");
        HslScene scene;
        std::string error;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(loadHslScene({plain}, scene, error));
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("FATAL: no readable") != std::string::npos, verbose) << log;
        // The returned message is the same in both passes; verbose changes only what is written to
        // stderr.
        EXPECT_EQ(error,
                  "not a loadable home (HSL v203+, Clay .opa, glTF .ovrscene) or model "
                  "(glTF, GLB, FBX, OBJ): " +
                      plain);
    }
}

// Six entities lead to one mesh and three texts: b and c share a text, d and f have one each, and
// the physics mesh of e is dropped without a line.
TEST_F(HslHome, TheLoadReportFoldsRepeatedTexts) {
    Home h;
    const uint64_t mesh = h.mesh("m/a.mesh");
    std::vector<std::string> es = {entity("a", "A", {meshComponent(mesh)})};
    // Two entities naming the same missing mesh, one hotspot gizmo, one physics duplicate.
    es.push_back(entity("b", "B", {meshComponent(12345)}));
    es.push_back(entity("c", "C", {meshComponent(12345)}));
    const uint64_t gizmo = h.mesh("m/hot.mesh");
    es.push_back(entity("d", "MyHotspotIcon", {meshComponent(gizmo)}));
    const uint64_t phys = h.mesh("m/x__phys_navmesh.mesh");
    es.push_back(entity("e", "navmesh", {meshComponent(phys)}));
    const uint64_t broken = h.mesh("m/broken.mesh", homeapk::bytesOf("not a mesh"));
    es.push_back(entity("f", "F", {meshComponent(broken)}));
    h.top = h.doc("space.hstf", document(es));
    const auto r = load(apk(h));
    EXPECT_TRUE(r->ok);
    ASSERT_EQ(r->loader.meshes.size(), 1u);
    // 12345 is 0x3039, shown once although two entities name it. The texts are expected in byte
    // order, capitals first, and not in the order of the entities.
    EXPECT_NE(
        r->log.find("[LOAD REPORT] 1 meshes loaded; 3 distinct skipped/undecoded element(s):\n"
                    "   - NOT RENDERED — classified UI/gizmo: MyHotspotIcon\n"
                    "   - RENDMESH parse failed: m/broken.mesh\n"
                    "   - mesh not in manifest: ing=0000000000003039 tgt=00000011\n"),
        std::string::npos)
        << r->log;
    EXPECT_NE(r->log.find("LOAD COMPLETE: 1 meshes loaded, 3 failed"), std::string::npos);

    // More than 50 distinct texts: the first 50 and a count of the rest.
    Home many;
    std::vector<std::string> missing = {entity("a", "A", {meshComponent(many.mesh("m/a.mesh"))})};
    // The ids 1000 to 1052 give 53 different texts: 50 are printed and 53 - 50 = 3 are counted.
    for (int i = 0; i < 53; ++i)
        missing.push_back(entity("x" + std::to_string(i), "X", {meshComponent(1000 + i)}));
    many.top = many.doc("space.hstf", document(missing));
    const auto m = load(apk(many));
    EXPECT_NE(m->log.find("53 distinct skipped/undecoded element(s):"), std::string::npos);
    EXPECT_NE(m->log.find("   ... (3 more)\n"), std::string::npos);

    // A clean home reports that all decoded, also without verbose.
    SceneLoader quiet;
    ::testing::internal::CaptureStderr();
    // The entity names a mesh that this home never adds, so the load fails. Its output is fetched
    // only to close the capture before the next one opens.
    EXPECT_TRUE(quiet.load(apk(homeWith({entity("a", "A", {meshComponent(2)})}))) == false);
    ::testing::internal::GetCapturedStderr();
    Home clean;
    clean.top = clean.doc("space.hstf",
                          document({entity("a", "A", {meshComponent(clean.mesh("m/a.mesh"))})}));
    ::testing::internal::CaptureStderr();
    SceneLoader quiet2;
    EXPECT_TRUE(quiet2.load(apk(clean)));
    // Compares the whole of stderr, so a load without verbose may print this line and nothing
    // else.
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "[LOAD REPORT] 1 meshes loaded; 0 distinct skipped/undecoded element(s)  (all decoded)\n");
}

// One template is placed twice. The entity positions add to those of the placement: rock (1, 0, 0)
// under (10, 0, 0) lands at x = 11, and under (0, 5, 0) at (1, 5, 0).
TEST_F(HslHome, TemplatesArePlacedUnderTheirPlacementWithDeltas) {
    Home h;
    const uint64_t rock = h.mesh("m/rock.mesh");
    const uint64_t tree = h.mesh("m/tree.mesh");
    // The template: a rock at (1, 0, 0) and a tree that the outer delta removes in one instance.
    const uint64_t tpl = h.doc(
        "t/rock.hstf",
        document(
            {entity("tpl/rockEntity0001XYZ", "Rock", {position(1, 0, 0), meshComponent(rock)}),
             entity("tpl/treeEntity0001XYZ", "Tree", {position(0, 0, 1), meshComponent(tree)})}));
    // The delta's id has another prefix and another ending than the tree's. They share
    // "treeEntity0001", so the match cannot need equal ids. Null components remove the entity from
    // that instance.
    const std::string removeTree = R"([{"sourceId":"x/treeEntity0001ABCD","components":null}])";
    h.top = h.doc(
        "space.hstf",
        document(
            {entity("props", "Props", {}), placement("p1", "", tpl, {position(10, 0, 0)}),
             placement("p2", "Second", tpl, {position(0, 5, 0)}, removeTree)},
            R"([{"relationshipType":"RelationChildOf","source":"p1","destination":"props"}])"));
    const auto r = load(apk(h));
    ASSERT_TRUE(r->ok) << r->log;
    const auto& ms = r->loader.meshes;
    ASSERT_EQ(ms.size(), 3u);
    // First instance: both records, named under "Props/rock.hstf".
    EXPECT_EQ(ms[0].name, "Rock");
    // A placement without a name takes its parent's name and the template's file name. The second
    // one has a name and uses it alone.
    EXPECT_EQ(ms[0].sourceId, "Props/rock.hstf");
    EXPECT_NEAR(ms[0].translation[0], 11, kTol);
    // Element 12 of the placement matrix is the x translation and has to agree with
    // translation[0].
    EXPECT_NEAR(ms[0].placement[12], 11, kTol);
    EXPECT_TRUE(ms[0].usePlacement);
    EXPECT_EQ(ms[1].name, "Tree");
    EXPECT_NEAR(ms[1].translation[0], 10, kTol);
    EXPECT_NEAR(ms[1].translation[2], 1, kTol);
    // Second instance: the tree removed by its delta, the rock at (1, 5, 0).
    EXPECT_EQ(ms[2].name, "Rock");
    EXPECT_EQ(ms[2].sourceId, "Second");
    EXPECT_NEAR(ms[2].translation[1], 5, kTol);
    EXPECT_NE(r->log.find("RE-INSTANCE template (was previously deduped → gap): t/rock.hstf"),
              std::string::npos);
    EXPECT_EQ(ms[0].assetPath, "m/rock.mesh");
}

TEST_F(HslHome, CyclesAreSkippedAndDepthIsBounded) {
    // A -> B -> A: B expanded once, the way back skipped silently.
    Home cyc;
    const uint64_t m = cyc.mesh("m/a.mesh");
    // The documents refer to each other, so their ids are worked out before they exist. This holds
    // only while a.hstf and then b.hstf are the next two things registered; adding anything in
    // between shifts the ids.
    const uint64_t a = cyc.next;  // the top document's id, registered next
    const uint64_t b = cyc.next + 1;
    cyc.top = cyc.doc(
        "a.hstf", document({entity("e", "InA", {meshComponent(m)}), placement("r", "toB", b, {})}));
    cyc.doc("b.hstf",
            document({entity("e", "InB", {meshComponent(m)}), placement("r", "toA", a, {})}));
    const auto r = load(apk(cyc));
    ASSERT_TRUE(r->ok) << r->log;
    ASSERT_EQ(r->loader.meshes.size(), 2u);
    EXPECT_EQ(r->loader.meshes[1].name, "InB");

    // A chain of seven documents: the seventh is never read.
    Home chain;
    const uint64_t mm = chain.mesh("m/a.mesh");
    const uint64_t first = chain.next;
    // Document i points to first + i + 1, the id the next pass will register. The last one points
    // to an id that no document has, which does no harm because d6 is not read.
    for (int i = 0; i < 7; ++i)
        chain.doc("d" + std::to_string(i) + ".hstf",
                  document({entity("e", "L" + std::to_string(i), {meshComponent(mm)}),
                            placement("r", "next", first + i + 1, {})}));
    chain.top = first;
    const auto c = load(apk(chain));
    ASSERT_TRUE(c->ok);
    // One mesh from each of d0 to d5. The log shows d5 as the last document read.
    EXPECT_EQ(c->loader.meshes.size(), 6u);
    EXPECT_NE(c->log.find("[d=1] scenes/d5.hstf"), std::string::npos);
    EXPECT_EQ(c->log.find("] scenes/d6.hstf"), std::string::npos);
}

// Five of the six meshes with a real position stand at (3, 0, 2), which makes it the offset of the
// level. The two with an empty transform are moved there.
TEST_F(HslHome, EmptyTransformMeshesJoinTheirLevelGroup) {
    Home h;
    const uint64_t m = h.mesh("m/a.mesh");
    // The component is present but has no position. That differs from Origin, whose explicit (0,
    // 0, 0) counts as a sibling and is not among the 2 fixed.
    const std::string empty = component("horizon::platform_api::TransformPlatformComponent", "{}");
    std::vector<std::string> es;
    for (int i = 0; i < 5; ++i)
        es.push_back(entity("g" + std::to_string(i), "G" + std::to_string(i),
                            {position(3, 0, 2), meshComponent(m)}));
    es.push_back(entity("o", "Origin", {position(0, 0, 0), meshComponent(m)}));
    es.push_back(entity("z1", "Lost1", {empty, meshComponent(m)}));
    es.push_back(entity("z2", "Lost2", {empty, meshComponent(m)}));
    h.top = h.doc("space.hstf", document(es));
    const auto r = load(apk(h));
    ASSERT_TRUE(r->ok);
    EXPECT_NE(r->log.find("inherited level group offset (3.00,0.00,2.00) [5/6 siblings]: 2 fixed"),
              std::string::npos);
    for (const MeshData& mesh : r->loader.meshes)
        if (mesh.name.rfind("Lost", 0) == 0) {
            EXPECT_NEAR(mesh.translation[0], 3, kTol);
        }
}

// The four meshes are, in order, the claimed one, the orphan and a cone for each spawn point. The
// second raw mesh is missing from the count: with __phys_ in its name it is not loaded as an
// orphan.
TEST_F(HslHome, UnclaimedMeshesLoadAtTheOriginAndSpawnPointsBecomeMarkers) {
    Home h;
    const uint64_t m = h.mesh("m/a.mesh");
    h.top = h.doc("space.hstf", document({entity("a", "A", {meshComponent(m)})}));
    h.raw("content/x/__mesh_sub_targets__/orphan", homeapk::triangle());
    h.raw("content/x/__mesh_sub_targets__/y__phys_mesh", homeapk::triangle());
    h.raw(
        "content/home_spawn_points.json",
        homeapk::bytesOf(
            R"({"name":"Spawn Points","children":[)"
            R"({"name":"Spawn Point A","tags":["main"],"localPosition":{"x":1,"y":0,"z":2},"localRotation":{"x":0,"y":1.5,"z":0}},)"
            R"({"name":"Spawn Point B","localPosition":{"x":-3,"y":1,"z":0}}]})"));
    const auto r = load(apk(h));
    ASSERT_TRUE(r->ok);
    const auto& ms = r->loader.meshes;
    ASSERT_EQ(ms.size(), 4u);
    // With no entity to supply them, the name comes from the last part of the path and the source
    // from its folder.
    EXPECT_EQ(ms[1].name, "orphan");
    EXPECT_EQ(ms[1].sourceId, "content/x/__mesh_sub_targets__");
    EXPECT_EQ(ms[1].vertexCount, 3u);
    EXPECT_TRUE(ms[1].hasBaseColor);
    EXPECT_NE(
        r->log.find(
            "UNCLAIMED mesh — loaded at ORIGIN (no entity transform → gap at real spot): orphan"),
        std::string::npos);
    ASSERT_EQ(r->loader.spawnPoints.size(), 2u);
    const auto& sp = r->loader.spawnPoints[0];
    EXPECT_EQ(sp.name, "Spawn Point A");
    EXPECT_EQ(sp.tag, "main");
    EXPECT_NEAR(sp.position[2], 2, kTol);
    EXPECT_NEAR(sp.rotation[1], 1.5f, kTol);
    // Index of this point's cone in the loader's meshes. Whatever reorders or removes meshes has
    // to keep it in step.
    EXPECT_EQ(sp.marker, 2);
    const MeshData& cone = ms[2];
    EXPECT_EQ(cone.overlay, 4);
    EXPECT_EQ(cone.vertexCount, 7u);
    EXPECT_EQ(cone.indexCount, 30u);
    // The vertices already contain the spawn position (1, 0, 2): y is 0 + 0.12 and z is 2 + 0.55
    // for the first vertex, and x is 1 + 0.16 for the second.
    EXPECT_NEAR(cone.positions[1], 0.12f, kTol);
    EXPECT_NEAR(cone.positions[2], 2.55f, kTol);
    EXPECT_NEAR(cone.positions[3], 1.16f, kTol);
    EXPECT_FALSE(cone.hasBaseColor);
    EXPECT_EQ(ms[3].name, "Spawn Point B");

    // Markers alone do not make a load.
    Home only;
    only.top = only.doc("space.hstf", document({entity("a", "A", {meshComponent(4242)})}));
    only.raw("content/home_spawn_points.json", homeapk::bytesOf(R"({"name":"Spawn Point A"})"));
    const auto o = load(apk(only));
    EXPECT_FALSE(o->ok);
    // The cone is still in the list after the failed load, so callers have to go by the return
    // value and not by the number of meshes.
    EXPECT_EQ(o->loader.meshes.size(), 1u);
}

TEST_F(HslHome, SceneFogFromTheDocumentsAndResetByTheNextLoad) {
    const std::string scene =
        component("horizon::platform_api::ScenePlatformComponent",
                  R"({"fogColor":{"r":0.5,"g":0.25,"b":1},"fogStart":3,"fogDensity":0.5})");
    const std::string travel = component(
        "horizon::hpi::FogTravelComponent",
        R"({"propFogDistanceCurve":{"data":{"keyframes":[{"data":{"value":1}},{"data":{"value":40}}]}}})");
    Home h;
    const uint64_t m = h.mesh("m/a.mesh");
    // The travel curve is met first (id order): its start wins, the density comes from the scene.
    h.top = h.doc("space.hstf", document({entity("a", "Fog", {travel}), entity("b", "Sky", {scene}),
                                          entity("c", "A", {meshComponent(m)})}));
    HslScene s;
    std::string error;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(loadHslScene({apk(h)}, s, error)) << error;
    // The fog is not part of HslScene but is read from shared state, so take the snapshot before
    // the next load changes it. Here the color is Sky's, the start is the curve's second value of
    // 40 and not Sky's 3, and the density is 0.
    SceneFog fog = sceneFogSnapshot();
    EXPECT_EQ(fog.set, 1);
    EXPECT_EQ(fog.fromTravelCurves, 1);
    EXPECT_NEAR(fog.color[0], 0.5f, kTol);
    EXPECT_NEAR(fog.color[3], 0, kTol);
    EXPECT_NEAR(fog.start, 40, kTol);
    EXPECT_NEAR(fog.density, 0, kTol);

    Home plain = homeWith({});
    plain.top =
        plain.doc("s2.hstf", document({entity("c", "A", {meshComponent(plain.mesh("m/a.mesh"))})}));
    ASSERT_TRUE(loadHslScene({apk(plain)}, s, error)) << error;
    ::testing::internal::GetCapturedStderr();
    fog = sceneFogSnapshot();
    // A home without fog has to clear what the previous load set, or its scene would be drawn in
    // the other home's fog.
    EXPECT_EQ(fog.set, 0);
    EXPECT_EQ(fog.start, 0);
}

// ---- the entry ----

class Entry : public HslHome {
protected:
    // Makes a home of `meshes` entities named prefix plus index, such as H0 and H1, so that a
    // merged list shows which input each mesh came from.
    std::string homeApk(const std::string& package, int meshes, const std::string& prefix = "M") {
        Home h;
        std::vector<std::string> es;
        for (int i = 0; i < meshes; ++i)
            es.push_back(entity("e" + std::to_string(i), prefix + std::to_string(i),
                                {meshComponent(h.mesh("m/" + std::to_string(i) + ".mesh"))}));
        h.top = h.doc("space.hstf", document(es));
        return apk(h, package);
    }
    // Calls the public entry while keeping stderr in `log`. Each call overwrites the log of the
    // one before.
    bool run(const std::vector<std::string>& paths, HslScene& scene, std::string& error) {
        ::testing::internal::CaptureStderr();
        const bool ok = loadHslScene(paths, scene, error);
        log = ::testing::internal::GetCapturedStderr();
        return ok;
    }
    std::string log;
};

TEST_F(Entry, PackagePathRulesAndTheFailureMessage) {
    const std::string prefix =
        "not a loadable home (HSL v203+, Clay .opa, glTF .ovrscene) or model "
        "(glTF, GLB, FBX, OBJ): ";
    ScopedEnv cache("ORVEL_OENV_CACHE", (tmp / "cache").c_str());
    struct Case {
        std::vector<std::string> paths;
        std::string error;
    };
    const std::string ok = homeApk("com.example.home", 1);
    // A package is a single path with something before an extension in one letter case. A bare
    // ".oenv", the mixed "x.Oenv" and a list of two are treated as homes, and the message names
    // the first path that fails to load.
    const std::vector<Case> cases = {
        {{".oenv"}, prefix + ".oenv"},
        {{"x.Oenv"}, prefix + "x.Oenv"},
        {{"a.oenv", "b.oenv"}, prefix + "a.oenv"},
        {{ok, "missing.oenv"}, prefix + "missing.oenv"},
        {{}, "home has no meshes"},
    };
    for (const Case& c : cases) {
        HslScene scene;
        std::string error;
        EXPECT_FALSE(run(c.paths, scene, error));
        EXPECT_EQ(error, c.error);
    }
    // A path ending in .OENV is a package: the extraction's message.
    HslScene scene;
    std::string error;
    EXPECT_FALSE(run({"nowhere.OENV"}, scene, error));
    EXPECT_NE(error.find("nowhere.OENV"), std::string::npos);
    EXPECT_EQ(error.find("not a loadable home"), std::string::npos);
    // A model that fails to import fails the call with the importer's message.
    EXPECT_FALSE(run({ok, (tmp / "none.glb").string()}, scene, error));
    EXPECT_NE(error.find("none.glb"), std::string::npos);
    EXPECT_EQ(error.find("not a loadable home"), std::string::npos);
}

// Meshes follow the order of the paths, and the source lists run parallel to the paths.
TEST_F(Entry, MergesInInputOrderWithSourceRecords) {
    const std::string home = homeApk("com.example.home", 2, "H");
    const std::string footprint = homeApk("com.example.footprint.a", 1, "F");
    // "footprints" only begins with the word, while the package above has "footprint" as a full
    // part between dots. This one therefore keeps the role Home.
    const std::string notFootprint = homeApk("com.example.footprints", 1, "N");
    HslScene scene;
    std::string error;
    ASSERT_TRUE(run({home, footprint, notFootprint}, scene, error)) << error;
    ASSERT_EQ(scene.meshes.size(), 4u);
    EXPECT_EQ(scene.meshes[0].name, "H0");
    EXPECT_EQ(scene.meshes[1].name, "H1");
    EXPECT_EQ(scene.meshes[2].name, "F0");
    EXPECT_EQ(scene.meshes[3].name, "N0");
    // For each mesh, the index of the input it came from: two from the first APK, then one from
    // each of the others.
    EXPECT_EQ(scene.meshSource, (std::vector<int32_t>{0, 0, 1, 2}));
    EXPECT_EQ(scene.sources, (std::vector<std::string>{home, footprint, notFootprint}));
    ASSERT_EQ(scene.sourceInfos.size(), 3u);
    EXPECT_EQ(scene.sourceInfos[0].package, "com.example.home");
    EXPECT_EQ(scene.sourceInfos[0].version, "1.0");
    EXPECT_EQ(scene.sourceInfos[0].format, "HSL");
    EXPECT_EQ(scene.sourceInfos[0].role, "Home");
    EXPECT_EQ(scene.sourceInfos[1].role, "Footprint");
    EXPECT_EQ(scene.sourceInfos[2].role, "Home");
    EXPECT_EQ(scene.sourceFiles.size(), 3u);
    EXPECT_NE(
        log.find(
            "[scene] 3 APK(s), 4 meshes (0 lightmapped), 0 shader programs, ambient synthesized"),
        std::string::npos)
        << log;

    // Without a manifest the role comes from the file name, in any letter case.
    Home h;
    h.top = h.doc("space.hstf", document({entity("a", "A", {meshComponent(h.mesh("m/a.mesh"))})}));
    const fs::path named = tmp / "My-FootPrint.apk";
    ASSERT_TRUE(homeapk::writeApk(named, h.sceneZip(tmp / "s.tmp")));
    const fs::path vista = tmp / "big_VISTA.apk";
    ASSERT_TRUE(homeapk::writeApk(vista, h.sceneZip(tmp / "s.tmp")));
    ASSERT_TRUE(run({named.string(), vista.string()}, scene, error)) << error;
    // `scene` still held the three earlier sources. The empty package at index 0 shows that a load
    // replaces them and does not append.
    EXPECT_EQ(scene.sourceInfos[0].package, "");
    EXPECT_EQ(scene.sourceInfos[0].role, "Footprint");
    EXPECT_EQ(scene.sourceInfos[1].role, "Vista");
}

TEST_F(Entry, AmbienceOfTheLastInputThatHasOne) {
    // The tag is a fifth byte that tells the sound files apart. The data is compared and not
    // played, so the header letters are enough.
    auto withOgg = [&](uint8_t tag, bool ogg) {
        Home h;
        h.top =
            h.doc("space.hstf", document({entity("a", "A", {meshComponent(h.mesh("m/a.mesh"))})}));
        if (ogg) h.raw("content/sounds/ambience_loop.ogg", {'O', 'g', 'g', 'S', tag});
        return apk(h);
    };
    HslScene scene;
    std::string error;
    ASSERT_TRUE(run({withOgg(1, true), withOgg(2, true), withOgg(3, false)}, scene, error))
        << error;
    // The second input replaces the first, and the third, having no sound, does not clear it.
    EXPECT_EQ(scene.ambientOgg, (std::vector<uint8_t>{'O', 'g', 'g', 'S', 2}));
    EXPECT_EQ(scene.ambientKind, "Ogg loop");
}

TEST_F(Entry, ModelInputsMergeAfterTheHome) {
    const fs::path glb =
        testing_support::sharedDir() /
        "testdata/assimp/test/models/glTF2/BoxTextured-glTF-Binary/BoxTextured.glb";
    // The model is not made by the test, so without the shared folder the test is skipped and not
    // failed.
    if (testing_support::sharedDir().empty() || !fs::exists(glb)) GTEST_SKIP() << "no shared test file " << glb;
    HslScene scene;
    std::string error;
    ASSERT_TRUE(run({homeApk("com.example.home", 1), glb.string()}, scene, error)) << error;
    ASSERT_EQ(scene.meshes.size(), 2u);
    EXPECT_EQ(scene.meshSource[1], 1);
    EXPECT_EQ(scene.meshes[1].program, "builtin/clay.surface/0/shader");
    // A model has no package name; the field carries its file name instead.
    EXPECT_EQ(scene.sourceInfos[1].package, "BoxTextured.glb");
    EXPECT_EQ(scene.sourceInfos[1].format, "Model (GLB)");
    EXPECT_EQ(scene.sourceInfos[1].role, "Model");
    EXPECT_NE(log.find("[scene] model " + glb.string() + ": 1 parts"), std::string::npos);
}

TEST_F(Entry, PackagesLoadThroughTheExtractionCache) {
    ScopedEnv cache("ORVEL_OENV_CACHE", (tmp / "cache").c_str());
    const std::string home = homeApk("com.example.home", 2);
    // Writes a package into the test's folder and returns its path. A failed write is reported
    // here with the writer's message, before the load can fail for a less clear reason.
    auto package = [&](const std::string& name, OenvManifest m, std::vector<OenvMember> members) {
        const std::string path = (tmp / name).string();
        std::string error;
        EXPECT_TRUE(oenvWrite(path, m, members, error, {})) << error;
        return path;
    };
    OenvManifest m;
    m.name = "Test home";
    // The path has to equal the name of the archive member below, because that is how a listed
    // source is matched to its file. The hollow package further down shows the result when no
    // member fits.
    m.sources.push_back({"homes/home.apk", "Home", "HSL", "com.example.home", "1.0"});
    m.world = "world.json";
    OenvMember apkMember{"homes/home.apk", home, {}, 1};
    // This member takes its content from memory and leaves the file path empty, while the APK
    // member names a file on disk. The text is not JSON: the load has to succeed all the same,
    // with the world taken from the homes.
    OenvMember world{"world.json", "", homeapk::bytesOf("not json"), 1};
    const std::string pkg = package("home.oenv", m, {apkMember, world});
    HslScene scene;
    std::string error;
    ASSERT_TRUE(run({pkg}, scene, error)) << error;
    EXPECT_EQ(scene.meshes.size(), 2u);
    // The path the caller gave, not the one of the APK unpacked from it.
    EXPECT_EQ(scene.packagePath, pkg);
    EXPECT_EQ(scene.packageEdits, "");
    EXPECT_NE(log.find("[scene] environment Test home (from its homes): 2 meshes"),
              std::string::npos);

    // A world file that parses replaces the world the homes gave.
    HomeWorld packed;
    packed.spawns.push_back({});
    packed.spawns[0].name = "packed spawn";
    OenvMember goodWorld{"world.json", "", homeapk::bytesOf(worldToJson(packed)), 1};
    const std::string withWorld = package("world.oenv", m, {apkMember, goodWorld});
    ASSERT_TRUE(run({withWorld}, scene, error)) << error;
    ASSERT_EQ(scene.world.spawns.size(), 1u);
    EXPECT_EQ(scene.world.spawns[0].name, "packed spawn");

    // A baked scene member missing from the package.
    OenvManifest baked;
    baked.name = "Baked";
    // Names a baked scene, but the package is written without members. The error has to show the
    // package path, which the user knows.
    baked.scene = "scene.bin";
    const std::string bakedPkg = package("baked.oenv", baked, {});
    EXPECT_FALSE(run({bakedPkg}, scene, error));
    EXPECT_EQ(error, "not a baked scene: " + bakedPkg);

    // Sources named but missing from the archive.
    OenvManifest hollow;
    hollow.sources.push_back({"homes/gone.apk", "Home", "HSL", "", ""});
    const std::string hollowPkg = package("hollow.oenv", hollow, {});
    EXPECT_FALSE(run({hollowPkg}, scene, error));
    EXPECT_EQ(error, "empty environment: " + hollowPkg);
}

TEST_F(Entry, PackagesNeedACacheFolder) {
    // An empty cache variable names no folder: the package is refused, nothing is unpacked
    // under the working directory.
    ScopedEnv cache("ORVEL_OENV_CACHE", "");
    HslScene scene;
    std::string error;
    // The package does not exist either, so this message also shows that the cache folder is
    // checked before the file is opened.
    EXPECT_FALSE(run({"some.oenv"}, scene, error));
    EXPECT_EQ(error, "no cache folder for packages: some.oenv");
}

}  // namespace

namespace {

// Mesh dumps are named after the entity (outside input): separators and control bytes are
// replaced so the dump stays in the working directory.
TEST_F(HslHome, MeshDumpsStayInTheWorkingDirectory) {
    Home h;
    // The name holds a slash, a backslash, a colon and a control byte. The four backslashes are
    // two in the document, which JSON reads as one.
    h.top =
        h.doc("space.hstf",
              document({entity("a", "../evil\\\\x:y\x01z", {meshComponent(h.mesh("m/a.mesh"))})}));
    const std::string path = apk(h);
    const fs::path work = tmp / "work";
    fs::create_directories(work / "sub");
    const fs::path before = fs::current_path();
    // Working one level below `work` makes an escape visible: a file written to "../" would land
    // in `work` itself.
    fs::current_path(work / "sub");
    {
        ScopedEnv dump("QMB_DUMPMESH", "evil");
        const auto r = load(path);
        // EXPECT and not ASSERT, so that a failure still reaches the line that sets the working
        // directory back. That directory is shared by the whole process, and later tests would
        // otherwise run in this one.
        EXPECT_TRUE(r->ok);
        EXPECT_NE(r->log.find("DUMPMESH wrote"), std::string::npos) << r->log;
    }
    fs::current_path(before);
    // Each of the four characters became an underscore. The two dots remain, but without a
    // separator after them they are just part of a file name.
    EXPECT_TRUE(fs::exists(work / "sub" / "_.._evil_x_y_z.rendmesh"));
    // One entry, the folder "sub", means nothing was written above the working directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 1);
    EXPECT_EQ(testing_support::readFile(work / "sub" / "_.._evil_x_y_z.rendmesh"),
              homeapk::triangle());
}

}  // namespace

namespace {

// World records of every HSL input join the scene's world in input order.
TEST_F(Entry, WorldsMergeInInputOrder) {
    // The spawn component is empty, so the record can be told apart only by the name of its
    // entity.
    auto withSpawn = [&](const std::string& name) {
        Home h;
        h.top =
            h.doc("space.hstf",
                  document({entity("a", "A", {meshComponent(h.mesh("m/a.mesh"))}),
                            entity("s", name, {component("SpawnPointPlatformComponent", "{}")})}));
        return apk(h);
    };
    HslScene scene;
    std::string error;
    ASSERT_TRUE(run({withSpawn("first"), withSpawn("second")}, scene, error)) << error;
    ASSERT_EQ(scene.world.spawns.size(), 2u);
    EXPECT_EQ(scene.world.spawns[0].name, "first");
    EXPECT_EQ(scene.world.spawns[1].name, "second");
    EXPECT_EQ(scene.world.origin, "meta");
    // A home without world records leaves the origin empty.
    ASSERT_TRUE(run({homeApk("", 1)}, scene, error)) << error;
    // The scene still had the origin "meta" from the call before, so this also checks that the
    // world is cleared.
    EXPECT_EQ(scene.world.origin, "");
}

}  // namespace

namespace {

// Expansions count even when their document is missing; past 100,000 nothing more is expanded
// and the cap is logged once.
TEST_F(HslHome, TemplateExpansionIsCapped) {
    Home h;
    const uint64_t m = h.mesh("m/a.mesh");
    // Takes an id and lists it in the manifest by hand without storing a document. The reference
    // resolves to a path, but there is nothing to read, which keeps 99,999 expansions cheap.
    const uint64_t missing = h.next++;
    h.entries.push_back({homeapk::kPackage, missing, homeapk::kDocTarget, "t/missing.hstf"});
    const uint64_t real = h.doc("t/real.hstf", document({entity("r", "Late", {meshComponent(m)})}));
    std::string text = R"({"entities":[)" + entity("a", "Top", {meshComponent(m)});
    // Begins with a comma so that it can be appended after the first entity any number of times.
    const std::string missingRef =
        R"(,{"id":"x","type":)" + homeapk::ref(missing, homeapk::kDocTarget) + "}";
    // The top document is expansion 1; 99,999 missing ones make 100,000.
    for (int i = 0; i < 99999; ++i) text += missingRef;
    // This would be expansion 100,001, so the readable document is refused and "Late" does not
    // appear. The missing reference after it goes past the limit a second time, to show that the
    // message is not repeated.
    text += R"(,{"id":"y","type":)" + homeapk::ref(real, homeapk::kDocTarget) + "}";
    text += missingRef + "]}";
    h.top = h.doc("space.hstf", text);
    const auto r = load(apk(h));
    ASSERT_TRUE(r->ok);
    ASSERT_EQ(r->loader.meshes.size(), 1u);
    // The count includes the refused expansion: 1 + 99,999 + 1 = 100,001. The single entity is
    // "Top".
    const std::string cap = "HSTF template expansion capped (1 entities, 100001 instances)";
    const size_t at = r->log.find(cap);
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(r->log.find(cap, at + 1), std::string::npos);
}

}  // namespace
