// A synthetic HSL home with a material, lightmaps, fallbacks and a rig loads through the
// scene-loading entry with every mesh's program, textures, lightmap and rig group bound.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "import/hsl_rigs.h"
#include "import/hsl_scene.h"
#include "import/scene_loader.h"
#include "import/tests/hsl_fixture.h"
#include "testing/env_guard.h"
#include "testing/test_files.h"

namespace {

using hslfix::Bytes;
using homeapk::bytesOf;
using homeapk::component;
using homeapk::document;
using homeapk::entity;
using homeapk::Home;
using homeapk::meshComponent;
using testing_support::TempDir;

// Accepts a payload of exactly the four bytes "SKEL" and returns false for anything else before
// `out` is touched. The result is a two-joint chain, which gives the clip reader below its joint
// count to work with.
bool skeletonOfTwo(const uint8_t* data, size_t size, RendSkel& out) {
    if (std::string(reinterpret_cast<const char*>(data), size) != "SKEL") return false;
    out.joints.resize(2);
    out.joints[0].name = "root";
    out.joints[1].name = "arm";
    // Joint 0 is the root, so this makes a chain of two. The root's own parent is left at the
    // value a new joint starts with.
    out.joints[1].parent = 0;
    return true;
}

// Accepts only the bytes "CLIP". The joint count is the caller's, not read from the payload, and
// it sizes the tracks: two joints give 32 zeros.
bool clipOfFour(const uint8_t* data, size_t size, int32_t joints, RendClip& out) {
    if (std::string(reinterpret_cast<const char*>(data), size) != "CLIP") return false;
    out.joints = joints;
    out.frames = 4;
    out.tracks.assign(size_t(16 * joints), 0);
    return true;
}

// Replaces the rig readers for one scope.
struct ScopedReaders {
    // The member initialiser runs before the constructor body, so this holds the readers that were
    // active before the new ones replace them.
    RigReaders saved = g_rigReaders;
    explicit ScopedReaders(RigReaders r) { g_rigReaders = r; }
    // A destructor restores them even when an ASSERT returns from the test early, so later tests
    // in the same process do not inherit these readers.
    ~ScopedReaders() { g_rigReaders = saved; }
};

// Builds the component that gives an entity its material: a list holding one reference. Placed
// beside a mesh component in the same entity, it ties that mesh to the material.
std::string materialsComponent(uint64_t material) {
    return component("horizon::platform_api::MaterialPlatformComponent",
                     R"({"materials":[)" + homeapk::ref(material, hslfix::kMaterialTarget) + "]}");
}

// Three meshes take three different ways through one load. Rock names a material and has an
// override lightmap, Tree names nothing and depends on its name, and Hero belongs to a rig. Each
// block of checks below covers one of them, so a failure points to one way.
TEST(HslHomeMaterials, LoadsWithProgramsTexturesLightmapsAndRig) {
    TempDir tmp("orvel-hslhome");
    Home h;
    // `add` returns the id that other records refer to, so the shader and textures have to be
    // added before the material that lists them.
    const uint64_t shader =
        h.add("s/rock.surface/shader", hslfix::shader(true, false), hslfix::kShaderTarget);
    const uint64_t base = h.add("t/rock_basecolor.png", hslfix::solidTexture(8, 8, 200, 10, 10),
                                hslfix::kTextureTarget);
    const uint64_t normal = h.add("t/rock_nrm.png", hslfix::solidTexture(8, 8, 128, 128, 255),
                                  hslfix::kTextureTarget);
    // Both textures carry sampler hash 0, so nothing but their paths, `_nrm` and `_basecolor`, can
    // tell the normal map from the base colour.
    const uint64_t mat = h.add("m/rock.material/mat",
                               hslfix::material(shader, {{0, normal}, {0, base}}),
                               hslfix::kMaterialTarget);
    // This lightmap is 8 wide and the next one 12, so the width checked after the load shows which
    // of the two a mesh received.
    const uint64_t rockLm = h.add("lm/rock_override.png", hslfix::hdrTexture(8, 8, 0x3C00),
                                  hslfix::kTextureTarget);
    // The returned id is dropped on purpose: no document refers to this texture, so the mesh named
    // Tree can reach it through the file name alone.
    h.add("lm/T_Tree_lmhdr.png", hslfix::hdrTexture(12, 4, 0x3C00), hslfix::kTextureTarget);
    const uint64_t rockMesh = h.mesh("m/rock.mesh", hslfix::litTriangle());
    const uint64_t treeMesh = h.mesh("m/tree.mesh", hslfix::litTriangle());
    // No entity mentions the skeleton or the clip. The common path stem `rigs/hero` is all that
    // links this mesh to them in the test data.
    const uint64_t heroMesh = h.mesh("rigs/hero/body.mesh", hslfix::litTriangle(1));
    h.add("rigs/hero.skel/skeleton", bytesOf("SKEL"), 5);
    h.add("rigs/hero.anim/anim", bytesOf("CLIP"), 5);
    // First half of the override chain: the template gives the id ROCKGUID the name Rock. The next
    // document gives that same id a lightmap, so the name is what leads from the override to the
    // mesh.
    h.raw("content/a.usda/template", bytesOf(R"({"entities":[{"id":"lib/ROCKGUID","name":"Rock"}]})"));
    // The `sourceId` has another prefix, `x/` instead of `lib/`, so the two documents agree only
    // in the part after the slash.
    h.raw("content/scene/space_lm.hstf",
          bytesOf(R"({"o":[{"sourceId":"x/ROCKGUID","lightMapTexture":)" +
                  homeapk::ref(rockLm, hslfix::kTextureTarget) +
                  R"(,"lightmapUvScale":{"x":0.5,"y":0.5},"lightmapUvOffset":{"x":0.25,"y":0}}]})"));
    h.top = h.doc("space.hstf",
                  document({entity("r", "Rock", {meshComponent(rockMesh), materialsComponent(mat)}),
                            entity("t", "Tree", {meshComponent(treeMesh)}),
                            entity("h", "Hero", {meshComponent(heroMesh)})}));
    const std::string apk = (tmp / "home.apk").string();
    ASSERT_TRUE(homeapk::writeApk(apk, h.sceneZip(tmp / "scene.tmp")));

    // Has to be in place before the load, since the load reads the SKEL and CLIP payloads. It
    // stays until the end of the test.
    ScopedReaders readers({skeletonOfTwo, clipOfFour});
    HslScene scene;
    std::string error;
    ASSERT_TRUE(loadHslScene({apk}, scene, error)) << error;
    ASSERT_EQ(scene.meshes.size(), 3u);
    // Returns a reference into `scene.meshes`, not a copy, which the index computed for Hero
    // relies on. With no match it returns the first mesh, so the vector must not be empty; the
    // size check above ensures that.
    auto named = [&](const std::string& name) -> const MeshData& {
        for (const MeshData& m : scene.meshes)
            if (m.name == name) return m;
        return scene.meshes.front();
    };
    const MeshData& rock = named("Rock");
    // Shows that the lookup found Rock and did not return the first mesh for want of a match.
    EXPECT_EQ(rock.name, "Rock");
    EXPECT_EQ(rock.program, "s/rock.surface/shader");
    EXPECT_EQ(rock.shaderKey, shader);
    EXPECT_EQ(rock.blend, 0);
    EXPECT_EQ(rock.hasBaseColor, 1);
    ASSERT_NE(rock.baseColorSource, nullptr);  // stays compressed
    EXPECT_EQ(rock.baseColorSource->width, 8u);
    EXPECT_TRUE(rock.baseColorPixels.empty());
    EXPECT_EQ(rock.hasNormal, 1);
    EXPECT_EQ(rock.hasLightmap, 1);
    EXPECT_EQ(rock.lightmapFromOverride, 1);
    EXPECT_EQ(rock.lightmapWidth, 8u);
    // Element 0 is the x scale and element 2 the x offset, so the four floats hold the scale pair
    // first and then the offset pair, as given in the override document.
    EXPECT_FLOAT_EQ(rock.lightmapUvScaleOffset[0], 0.5f);
    EXPECT_FLOAT_EQ(rock.lightmapUvScaleOffset[2], 0.25f);
    EXPECT_EQ(rock.paramBytes.size(), 8u);
    EXPECT_EQ(scene.programs.count("s/rock.surface/shader"), 1u);

    const MeshData& tree = named("Tree");
    // Without a material no program is bound, yet the mesh still gets a one-texel base colour and
    // a lightmap below.
    EXPECT_EQ(tree.program, "");
    EXPECT_EQ(tree.baseColorPixels, (Bytes{15, 15, 25, 255}));  // the home has materials
    EXPECT_EQ(tree.hasLightmap, 1);  // by its name stem
    EXPECT_EQ(tree.lightmapWidth, 12u);

    const MeshData& hero = named("Hero");
    // Pointer arithmetic gives the position in the vector, because `hero` refers to the element
    // itself. Animation groups list their meshes by this index.
    const int32_t heroIndex = int32_t(&hero - scene.meshes.data());
    EXPECT_EQ(hero.skinned, 1);
    EXPECT_EQ(hero.hasSkinData, 1);
    ASSERT_EQ(scene.animGroups.size(), 1u);
    // Comparing the whole list also proves that Rock and Tree were not drawn into the group.
    EXPECT_EQ(scene.animGroups[0].meshes, (std::vector<int32_t>{heroIndex}));
    // Four frames is what `clipOfFour` writes, so the clip came through the reader installed
    // above.
    EXPECT_EQ(scene.animGroups[0].clip.frames, 4u);
    EXPECT_EQ(rock.skinned, 0);
    EXPECT_EQ(rock.hasSkinData, 0);  // stray joints cleared
    EXPECT_TRUE(rock.jointIndices.empty());
}

// A home none of whose entities names a material cycles through the decoded fallback
// materials; a mesh takes the next one in turn.
TEST(HslHomeMaterials, FallbackMaterialsCycleWhenNoEntityHasOne) {
    TempDir tmp("orvel-hslfall");
    Home h;
    // The single byte "x" is no shader container, so no pass state can be read from it. The blend
    // value checked at the end must come from `glass_b` in the path.
    const uint64_t shader = h.add("s/glass_b.surface/shader", bytesOf("x"), hslfix::kShaderTarget);
    const uint64_t tex = h.add("t/a.png", hslfix::solidTexture(4, 4, 9, 9, 9),
                               hslfix::kTextureTarget);
    // The id is not kept, as no entity may refer to this material; that is the condition for the
    // fallback to apply.
    h.add("m/a.material/mat", hslfix::material(shader, {{0, tex}}), hslfix::kMaterialTarget);
    std::vector<std::string> entities;
    // Three meshes share one fallback, so the turn has to come round to the same material again
    // for the second and third mesh.
    for (int i = 0; i < 3; ++i)
        entities.push_back(entity("e" + std::to_string(i), "M" + std::to_string(i),
                                  {meshComponent(h.mesh("m/" + std::to_string(i)))}));
    h.top = h.doc("space.hstf", document(entities));
    const std::string apk = (tmp / "home.apk").string();
    ASSERT_TRUE(homeapk::writeApk(apk, h.sceneZip(tmp / "scene.tmp")));
    HslScene scene;
    std::string error;
    ASSERT_TRUE(loadHslScene({apk}, scene, error)) << error;
    ASSERT_EQ(scene.meshes.size(), 3u);
    for (const MeshData& m : scene.meshes) {
        EXPECT_EQ(m.baseColorWidth, 4u);
        // 4 x 4 texels of 4 bytes make 64, so a fallback material arrives as decoded pixels,
        // unlike Rock's base colour in the test above, which stays compressed.
        EXPECT_EQ(m.baseColorPixels.size(), 64u);
        EXPECT_EQ(m.baseColorPixels[0], 9);
        EXPECT_EQ(m.blend, 1);  // the fallback's shader path says so
    }
}

// Palm-tree foliage drawn by its own program: a mesh without normals, or with all-zero ones,
// has every triangle's winding reversed at the scene entry; one with a normal keeps it.
TEST(HslHomeMaterials, FoliageWithoutNormalsIsRewound) {
    TempDir tmp("orvel-hslpalm");
    Home h;
    const uint64_t shader = h.add("s/palmtreefoliage.surface/shader", hslfix::shader(true, false),
                                  hslfix::kShaderTarget);
    // The material has no textures. Its program is still bound to the mesh, and the program is
    // what this test needs.
    const uint64_t mat =
        h.add("m/palm.material/mat", hslfix::material(shader, {}), hslfix::kMaterialTarget);
    // Two triangles (and two stray indices that form no full triangle) with normals n.
    auto withNormals = [](float n) {
        // Each vertex is six floats: a position, then the normal (0, 0, n). With n = 0 the normals
        // are present but all zero; with n = 1 they are of unit length.
        const float v[4][6] = {
            {0, 0, 0, 0, 0, n}, {1, 0, 0, 0, 0, n}, {0, 1, 0, 0, 0, n}, {1, 1, 0, 0, 0, n}};
        Bytes data(sizeof v);
        std::memcpy(data.data(), v, sizeof v);
        return homerec::mesh({{data,
                               4,
                               {{0, 0x32, 0}, {1, 0x32, 0}},
                               homerec::indices16({0, 1, 2, 2, 1, 3, 0, 3})}});
    };
    const struct Case {
        const char* name;
        Bytes mesh;
        // Reversal swaps the second and third index of each whole triangle: 0 1 2 becomes 0 2 1,
        // and 2 1 3 becomes 2 3 1. The trailing 0 3 is no triangle and must come through unchanged
        // in every case.
        std::vector<uint32_t> indices;  // at the entry
    } cases[] = {
        {"Bare",
         homeapk::meshRecord({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}, {0, 1, 2, 2, 1, 3, 0, 3}),
         {0, 2, 1, 2, 3, 1, 0, 3}},
        {"Flat", withNormals(0), {0, 2, 1, 2, 3, 1, 0, 3}},
        {"Lit", withNormals(1), {0, 1, 2, 2, 1, 3, 0, 3}},
    };
    std::vector<std::string> entities;
    // The cases share one material and differ in their mesh alone, so a different index order can
    // only come from the normals. The case name serves as entity name and is used to find the mesh
    // again.
    for (const Case& c : cases)
        entities.push_back(
            entity(c.name, c.name,
                   {meshComponent(h.mesh(std::string("m/") + c.name + ".mesh", c.mesh)),
                    materialsComponent(mat)}));
    h.top = h.doc("space.hstf", document(entities));
    const std::string apk = (tmp / "home.apk").string();
    ASSERT_TRUE(homeapk::writeApk(apk, h.sceneZip(tmp / "scene.tmp")));
    HslScene scene;
    std::string error;
    ::testing::internal::CaptureStderr();
    const bool ok = loadHslScene({apk}, scene, error);
    // The capture ends before the first ASSERT can leave the test, because gtest allows one stderr
    // capture at a time. The text is then added to the failure messages.
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << error << log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays null when no mesh has the name, so a mesh dropped by the load fails here and is
        // not mistaken for another one.
        const MeshData* m = nullptr;
        for (const MeshData& x : scene.meshes)
            if (x.name == c.name) m = &x;
        ASSERT_NE(m, nullptr) << log;
        EXPECT_EQ(m->program, "s/palmtreefoliage.surface/shader");
        EXPECT_EQ(m->indices, c.indices);
    }
}

// The six kinds of table an HSL load gathers before its meshes, one case each, seen where the
// load hands them on: fallback materials, unreferenced textures, "_lmhdr" lightmaps, the
// scene's clip planes, the id-to-name and sourceId chains, and material-override deltas.
TEST(HslHomeMaterials, EachTableKindReachesTheLoadedHome) {
    TempDir tmp("orvel-hsltabs");
    // The id is longer than in the first test, 15 characters after the slash, so that the
    // shortening of the key to 13 characters shows in the name table.
    const std::string rockTemplate = R"({"entities":[{"id":"lib/ROCKGUID0123456","name":"Rock"}]})";
    // Holds the results of two separate loads of the same package: `loader` exposes the gathered
    // tables, `scene` the finished meshes. The loader here is not the one that filled the scene,
    // and `log` has the output of both.
    struct Loaded {
        HslScene scene;
        SceneLoader loader;
        std::string log;
        // Falls back to the first mesh when the name is not found, so it needs a scene with at
        // least one mesh.
        const MeshData& mesh(const std::string& name) const {
            for (const MeshData& m : scene.meshes)
                if (m.name == name) return m;
            return scene.meshes.front();
        }
    };
    struct Case {
        const char* what;
        const char* env;  // set for the case, or null
        // Adds the assets to the home and appends the entities. The loop writes the scene document
        // from those entities afterwards, so a case must not set the top document itself.
        std::function<void(Home&, std::vector<std::string>&)> build;
        std::function<void(const Loaded&)> check;
    };
    const Case cases[] = {
        {"a fallback material when no entity has one", nullptr,
         [](Home& h, std::vector<std::string>& es) {
             const uint64_t shader =
                 h.add("s/opaque.surface/shader", bytesOf("x"), hslfix::kShaderTarget);
             // The three channels differ, so the checks on bytes 0 and 2, 9 and 7, would also
             // notice swapped red and blue.
             const uint64_t tex =
                 h.add("t/a.png", hslfix::solidTexture(8, 8, 9, 8, 7), hslfix::kTextureTarget);
             h.add("m/a.material/mat", hslfix::material(shader, {{0, tex}}),
                   hslfix::kMaterialTarget);
             es.push_back(entity("a", "A", {meshComponent(h.mesh("m/a.mesh"))}));
         },
         [](const Loaded& l) {
             const MeshData& m = l.mesh("A");
             EXPECT_EQ(m.baseColorWidth, 8u);
             // An ASSERT inside a lambda returns from the lambda only. The case is marked as
             // failed, the index below is not reached, and the loop goes on.
             ASSERT_GE(m.baseColorPixels.size(), 4u);
             EXPECT_EQ(m.baseColorPixels[0], 9);
             EXPECT_EQ(m.baseColorPixels[2], 7);
         }},
        {"an unreferenced texture for a mesh whose material does not bind", "OH_UNREF_TEX",
         [](Home& h, std::vector<std::string>& es) {
             const uint64_t shader =
                 h.add("s/opaque.surface/shader", bytesOf("x"), hslfix::kShaderTarget);
             // No asset gets this id, so the material's one texture reference leads nowhere and
             // the material does not bind.
             constexpr uint64_t kAbsentTexture = 0xDEAD;
             const uint64_t mat =
                 h.add("m/b.material/mat", hslfix::material(shader, {{0, kAbsentTexture}}),
                       hslfix::kMaterialTarget);
             // No material refers to this texture. Its size of 16 and its colour are unlike
             // anything else in the case, so the checks can recognise it.
             h.add("t/sky.png", hslfix::solidTexture(16, 16, 30, 40, 50), hslfix::kTextureTarget);
             es.push_back(
                 entity("b", "B", {meshComponent(h.mesh("m/b.mesh")), materialsComponent(mat)}));
         },
         [](const Loaded& l) {
             const MeshData& m = l.mesh("B");
             EXPECT_EQ(m.baseColorWidth, 16u);
             ASSERT_GE(m.baseColorPixels.size(), 4u);
             EXPECT_EQ(m.baseColorPixels[0], 30);
             EXPECT_EQ(m.baseColorPixels[2], 50);
         }},
        {"an _lmhdr lightmap found by the mesh's name", nullptr,
         [](Home& h, std::vector<std::string>& es) {
             h.add("lm/T_Tree_lmhdr.png", hslfix::hdrTexture(12, 4, 0x3C00),
                   hslfix::kTextureTarget);
             es.push_back(entity("t", "Tree",
                                 {meshComponent(h.mesh("m/tree.mesh", hslfix::litTriangle()))}));
         },
         [](const Loaded& l) {
             // The key is the name stem: `T_Tree_lmhdr` loses the `T_` and `_lmhdr` and is put in
             // lower case. The mesh name Tree meets it under the same key.
             EXPECT_EQ(l.loader.lightmapCache.count("tree"), 1u);
             const MeshData& m = l.mesh("Tree");
             EXPECT_EQ(m.hasLightmap, 1);
             EXPECT_EQ(m.lightmapWidth, 12u);
         }},
        {"the scene's clip planes", nullptr,
         [](Home& h, std::vector<std::string>& es) {
             h.raw("content/scene/space.hstf/doc",
                   bytesOf(R"({"farClippingPlane": 900, "nearClippingPlane": 0.2})"));
             es.push_back(entity("c", "C", {meshComponent(h.mesh("m/c.mesh"))}));
         },
         [](const Loaded& l) {
             EXPECT_FLOAT_EQ(l.loader.farClip, 900);
             // The document's 0.2 is printed with three decimals. The log covers both loads, so
             // the line may come from either.
             EXPECT_NE(l.log.find("Scene clip planes (device-faithful): near=0.200 far=900"),
                       std::string::npos);
         }},
        {"an override lightmap through the id-to-name and sourceId chains", nullptr,
         [&rockTemplate](Home& h, std::vector<std::string>& es) {
             // The lambda holds `rockTemplate` by reference, which is fine because the string
             // outlives the case table.
             const uint64_t lm = h.add("lm/rock_override.png", hslfix::hdrTexture(8, 8, 0x3C00),
                                       hslfix::kTextureTarget);
             h.raw("content/a.usda/template", bytesOf(rockTemplate));
             h.raw(
                 "content/scene/space_lm.hstf",
                 bytesOf(
                     R"({"o":[{"sourceId":"x/ROCKGUID0123456","lightMapTexture":)" +
                     homeapk::ref(lm, hslfix::kTextureTarget) +
                     R"(,"lightmapUvScale":{"x":0.5,"y":0.5},"lightmapUvOffset":{"x":0.25,"y":0}}]})"));
             es.push_back(entity("r", "Rock",
                                 {meshComponent(h.mesh("m/rock.mesh", hslfix::litTriangle()))}));
         },
         [](const Loaded& l) {
             // The key is the first 13 characters of the part after the slash: ROCKGUID0123456
             // becomes ROCKGUID01234. Both the template and the `sourceId` have to be cut the same
             // way to meet.
             EXPECT_EQ(l.loader.entityNames.at("ROCKGUID01234"), "Rock");
             const MeshData& m = l.mesh("Rock");
             EXPECT_EQ(m.lightmapFromOverride, 1);
             EXPECT_EQ(m.lightmapWidth, 8u);
             EXPECT_FLOAT_EQ(m.lightmapUvScaleOffset[0], 0.5f);
             EXPECT_FLOAT_EQ(m.lightmapUvScaleOffset[2], 0.25f);
         }},
        {"a material-override delta", nullptr,
         [&rockTemplate](Home& h, std::vector<std::string>& es) {
             h.raw("content/a.usda/template", bytesOf(rockTemplate));
             h.raw(
                 "content/scene/a.hstf/doc",
                 bytesOf(
                     R"({"entities":[{"id":"e","deltas":[{"sourceId":"a/ROCKGUID0123456","components":[)"
                     R"({"data":{"class":"horizon::MaterialPropertyOverridesComponent","data":{)"
                     R"("constantParameters":[{"data":{"parameterName":"Block.tint","value":)"
                     R"({"x":1,"y":0.5,"z":0,"w":2}}}]}}}]}]}]})"));
             es.push_back(entity("r", "Rock", {meshComponent(h.mesh("m/rock.mesh"))}));
         },
         [](const Loaded& l) {
             const MeshData& m = l.mesh("Rock");
             // The object's x, y, z and w become elements 0 to 3. The w of 2 shows that values
             // above 1 are not clamped.
             const std::array<float, 4> tint = {1, 0.5f, 0, 2};
             bool found = false;
             for (const auto& [name, value] : m.namedParams)
                 found = found || (name == "Block.tint" && value == tint);
             EXPECT_TRUE(found);
         }},
    };
    // Numbers the packages home0.apk, home1.apk and so on, so each case loads a file of its own
    // from the shared directory.
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The guard is made before `setenv`, while the variable still has its earlier value. Cases
        // without a variable pass an otherwise unused name, so the guard needs no condition.
        testing_support::EnvGuard guard(c.env ? c.env : "ORVEL_UNUSED_SETTING");
        if (c.env) setenv(c.env, "1", 1);
        Home h;
        std::vector<std::string> entities;
        c.build(h, entities);
        h.top = h.doc("space.hstf", document(entities));
        const std::string apk = (tmp / ("home" + std::to_string(made++) + ".apk")).string();
        ASSERT_TRUE(homeapk::writeApk(apk, h.sceneZip(tmp / "scene.tmp")));
        Loaded l;
        std::string error;
        // Raised before the load because one of the cases looks for a line in the log.
        l.loader.verbose = 1;
        ::testing::internal::CaptureStderr();
        // The results are kept and asserted after the capture has ended; an ASSERT between start
        // and end would leave the capture open for the next case.
        const bool loaded = l.loader.load(apk);
        const bool entered = loadHslScene({apk}, l.scene, error);
        l.log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(loaded) << l.log;
        ASSERT_TRUE(entered) << error << l.log;
        c.check(l);
    }
}

}  // namespace
