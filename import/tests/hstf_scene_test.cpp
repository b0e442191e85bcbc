// Drawable entities of HSTF texts: order, visibility, overrides, skybox references, fog and
// failures part-way through a text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/scene_fog.h"
#include "import/hstf_scene.h"
#include "import/tests/home_apk.h"

namespace {

using homeapk::component;
using homeapk::document;
using homeapk::entity;
using homeapk::meshComponent;

// Used where a test writes the mesh properties itself. The skybox and transform components below
// go by short names without a namespace, and the parser recognises those too.
const char kMeshClass[] = "horizon::platform_api::MeshPlatformComponent";

// Returns whatever was gathered, even when the parse ends early. A parse can also change the
// process-wide fog state, which the fog test depends on.
std::vector<DrawableEntity> parse(const std::string& text, AssetKey* sky = nullptr) {
    std::vector<DrawableEntity> out;
    parseHstf(text, out, false, nullptr, sky);
    return out;
}

std::vector<std::string> names(const std::vector<DrawableEntity>& es) {
    std::vector<std::string> out;
    for (const DrawableEntity& e : es) out.push_back(e.name);
    return out;
}

TEST(HstfScene, DrawableEntitiesInIdOrderWithTheirVisibility) {
    const std::string hidden =
        component(kMeshClass, R"({"mesh":)" + homeapk::ref(5, 1) + R"(,"isVisibleSelf":false})");
    // A number is not the boolean false, so this entity stays visible.
    const std::string shownByNumber =
        component(kMeshClass, R"({"mesh":)" + homeapk::ref(5, 1) + R"(,"isVisibleSelf":1})");
    const std::string zeroId = component(kMeshClass, R"({"mesh":)" + homeapk::ref(0, 1) + "}");
    const std::string asset = component(kMeshClass, R"({"meshAsset":)" + homeapk::ref(6, 1) + "}");
    // "b" stands before "a" to show that the output follows the ids and not the text. The id "c"
    // occurs twice, and the later entity replaces the earlier one.
    const std::string text = document({
        entity("b", "B", {meshComponent(5)}),
        entity("a", "A", {meshComponent(5)}),
        entity("c", "C-first", {meshComponent(5)}),
        entity("c", "C", {meshComponent(5)}),
        entity("d", "Hidden", {hidden}),
        entity("e", "ByNumber", {shownByNumber}),
        entity("f", "ZeroId", {zeroId}),
        entity("g", "Asset", {asset}),
        R"({"name":"NoId","components":[)" + meshComponent(5) + "]}",
        R"({"id":"h","components":[)" + meshComponent(5) + "]}",
    });
    const auto es = parse(text);
    // Hidden, ZeroId and the entity without an id are missing. The last entity has no name and
    // takes its id "h" instead.
    EXPECT_EQ(names(es), (std::vector<std::string>{"A", "B", "C", "ByNumber", "Asset", "h"}));
    EXPECT_EQ(es[4].mesh.ingestionId, 6u);
}

TEST(HstfScene, TransformsOverridesAndSkyboxReferences) {
    // A transform component with none of the expected fields sets emptyTransform and leaves the
    // default scale of 1.
    const std::string unrelated = component("TransformPlatformComponent", R"({"other":1})");
    // The atlas cell is recognised inside a longer parameter name. It fills instanceParams[0] and
    // still counts as an override, so two overrides remain once the one without a value is
    // dropped.
    const std::string overrides = component(
        "MaterialPropertyOverrides",
        R"({"constantParameters":[{"data":{"parameterName":"my_atlasCellIndex_x","value":{"x":3}}},)"
        R"({"data":{"parameterName":"BaseTint","value":{"x":0.5,"y":0.25}}},{"data":{"parameterName":"noValue"}}]})");
    const std::string sky =
        component("SkyboxPlatformComponent",
                  R"({"skyboxMesh":)" + homeapk::ref(9, 1) + R"(,"colorTexture":)" +
                      homeapk::ref(10, 2) + R"(,"reflectionMap":)" + homeapk::ref(11, 3) + "}");
    // Without a skybox mesh there is nothing to draw, so this entity only supplies the reflection
    // key handed back through the sky pointer.
    const std::string reflectionOnly =
        component("SkyboxPlatformComponent", R"({"reflectionMap":)" + homeapk::ref(12, 4) + "}");
    const std::string later =
        component("SkyboxPlatformComponent", R"({"reflectionMap":)" + homeapk::ref(13, 4) + "}");
    AssetKey reflection;
    const auto es = parse(document({entity("a", "A", {unrelated, meshComponent(5), overrides}),
                                    entity("b", "Sky", {sky}), entity("c", "R", {reflectionOnly}),
                                    entity("d", "R2", {later})}),
                          &reflection);
    ASSERT_EQ(es.size(), 2u);
    EXPECT_EQ(es[0].emptyTransform, 1);
    EXPECT_EQ(es[0].transform.scale[0], 1);
    EXPECT_EQ(es[0].instanceParams[0], 3);
    // No parameter supplied the second value, so it keeps its unset mark of -1.
    EXPECT_EQ(es[0].instanceParams[1], -1);
    ASSERT_EQ(es[0].overrides.size(), 2u);
    EXPECT_EQ(es[0].overrides[1].name, "BaseTint");
    EXPECT_EQ(es[0].overrides[1].value[1], 0.25f);
    EXPECT_EQ(es[0].overrides[1].value[3], 0);
    EXPECT_EQ(es[1].isSkybox, 1);
    EXPECT_EQ(es[1].mesh.ingestionId, 9u);
    EXPECT_EQ(es[1].skyColorTexture.ingestionId, 10u);
    EXPECT_EQ(es[1].skyReflectionMap.ingestionId, 11u);
    // Key 11 comes earlier but belongs to a skybox with a mesh, and 13 comes after the key is
    // already taken.
    EXPECT_EQ(reflection.ingestionId, 12u);  // the first one without a skybox mesh
}

TEST(HstfScene, FailuresKeepWhatCameBefore) {
    // A syntax error anywhere: nothing at all.
    EXPECT_TRUE(
        parse(R"({"entities":[{"id":"a","components":[)" + meshComponent(5) + "]}, tru]}").empty());
    // A bad id in the fifth entity (id order) keeps the four before it.
    std::vector<std::string> es;
    // The ids rise with the index, so es[4] is also the fifth entity the parser reaches.
    for (int i = 0; i < 6; ++i)
        es.push_back(entity("e" + std::to_string(i), "E" + std::to_string(i), {meshComponent(5)}));
    es[4] = entity("e4", "Bad", {component(kMeshClass, R"({"mesh":{"ingestionId":"letters"}})")});
    // e5 is valid but is lost as well: the parse stops at the bad id and does not skip over it.
    EXPECT_EQ(parse(document(es)).size(), 4u);
    // No entities, or not an array.
    EXPECT_TRUE(parse(R"({"things":[]})").empty());
    EXPECT_TRUE(parse(R"({"entities":{}})").empty());
}

TEST(HstfScene, FogFromTravelCurvesWinsStartAndDensity) {
    // The start comes from the first keyframe, 7. The density curve has no keyframes and yields 0,
    // which still counts as given.
    const std::string travel =
        component("horizon::hpi::FogTravelComponent",
                  R"({"propFogDistanceCurve":{"data":{"keyframes":[{"data":{"value":7}}]}},)"
                  R"("propFogDensityCurve":{"data":{"keyframes":[]}}})");
    const std::string scene = component("horizon::platform_api::ScenePlatformComponent",
                                        R"({"fogColor":{"r":1},"fogStart":2,"fogDensity":0.3})");
    {
        // Fog values outlive a parse, so they are reset to keep other tests out of this one. The
        // braces release the lock before the parses and snapshots below.
        std::lock_guard<std::mutex> lock(g_sceneFogMutex);
        g_sceneFog = SceneFog();
    }
    parse(document({entity("a", "T", {travel})}));
    SceneFog fog = sceneFogSnapshot();
    EXPECT_EQ(fog.set, 0);  // travel curves alone supply no fog
    EXPECT_EQ(fog.start, 7);
    // This text has no travel curves. The start of 7 and density of 0 carry over from the parse
    // before it and beat the scene's 2 and 0.3, so the order of the two parses matters.
    parse(document({entity("a", "S", {scene})}));
    fog = sceneFogSnapshot();
    EXPECT_EQ(fog.set, 1);
    EXPECT_EQ(fog.color[0], 1);
    EXPECT_EQ(fog.start, 7);
    EXPECT_EQ(fog.density, 0);
}

TEST(HstfScene, TransformsComposeParentFirst) {
    Transform parent;
    parent.position[0] = 1;
    parent.rotation[1] = 0.70710678f;  // 90 degrees about Y
    parent.rotation[3] = 0.70710678f;
    parent.scale[0] = parent.scale[1] = parent.scale[2] = 2;
    Transform child;
    child.position[0] = 1;
    // The child's position is scaled, then rotated, then moved by the parent: (1,0,0) becomes
    // (2,0,0), then (0,0,-2), then (1,0,-2). Moving it before the rotation would give a different
    // point.
    const Transform t = composeTransform(parent, child);
    EXPECT_NEAR(t.position[0], 1, 1e-5);
    EXPECT_NEAR(t.position[2], -2, 1e-5);
    // Rotations are quaternions in x, y, z, w order. The child has none of its own, so the
    // parent's comes through unchanged.
    EXPECT_NEAR(t.rotation[1], 0.70710678f, 1e-6);
    EXPECT_EQ(t.scale[0], 2);
}

}  // namespace
