/*
 * Pins down how the scene records behave as plain data: their default values, what counts as an
 * empty world, and what copying, moving and self-assignment do. Ownership is observed through
 * shared_ptr use counts, so the exact number of live handles at each check matters. Copies share
 * textures, grids and animation clips but duplicate collider meshes. Moves hand over containers
 * and handles while plain numbers stay readable in the source.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/hsl_scene.h"

// The walk grid is opaque to the records; give the tests a body to share.
struct WalkGrid {
    int cells = 0;
};

namespace {

// The conditions are evaluated while the table is built, so m must stay untouched until then. The
// loop only reports them, with the label naming the group of defaults that failed.
TEST(Records, DefaultsNamedByTheRecords) {
    MeshData m;
    struct Row {
        const char* what;
        bool ok;
    } rows[] = {
        {"images 1x1 and not loaded",
         m.baseColorWidth == 1 && m.baseColorHeight == 1 && !m.hasBaseColor && m.normalWidth == 1 &&
             m.normalHeight == 1 && !m.hasNormal && m.ormWidth == 1 && m.ormHeight == 1 && !m.hasOrm &&
             m.emissiveWidth == 1 && m.emissiveHeight == 1 && !m.hasEmissive && m.lightmapWidth == 1 &&
             m.lightmapHeight == 1 && !m.hasLightmap},
        {"baseColorOwner -1", m.baseColorOwner == -1},
        {"instanceParams -1", m.instanceParams[0] == -1 && m.instanceParams[1] == -1 &&
                                  m.instanceParams[2] == -1 && m.instanceParams[3] == -1},
        {"alphaCutoff 0.5", m.alphaCutoff == 0.5f},
        {"alphaMode -1", m.alphaMode == -1},
        {"opacity 1", m.opacity == 1},
        {"doubleSided", m.doubleSided == 1},
        {"skinRecord -1", m.skinRecord == -1},
        {"rotation 0,0,0,1", m.rotation[0] == 0 && m.rotation[1] == 0 && m.rotation[2] == 0 && m.rotation[3] == 1},
        {"scale 1", m.scale[0] == 1 && m.scale[1] == 1 && m.scale[2] == 1},
        {"uvTransform", m.uvTransform[0] == 1 && m.uvTransform[1] == 0 && m.uvTransform[2] == 0 &&
                            m.uvTransform[3] == 0 && m.uvTransform[4] == 1 && m.uvTransform[5] == 0},
        {"lightmapUvScaleOffset", m.lightmapUvScaleOffset[0] == 1 && m.lightmapUvScaleOffset[1] == 1 &&
                                      m.lightmapUvScaleOffset[2] == 0 && m.lightmapUvScaleOffset[3] == 0},
        {"skyReflectionMips 1", m.skyReflectionMips == 1},
        {"lightmapTint and iblScales 1", m.lightmapTint[0] == 1 && m.lightmapTint[1] == 1 && m.lightmapTint[2] == 1 &&
                                             m.iblScales[0] == 1 && m.iblScales[1] == 1 && m.iblScales[2] == 1},
        {"iblParams 0,1,1,1", m.iblParams[0] == 0 && m.iblParams[1] == 1 && m.iblParams[2] == 1 && m.iblParams[3] == 1},
        {"color and colorFactor 1", m.color[0] == 1 && m.color[3] == 1 && m.colorFactor[0] == 1 && m.colorFactor[3] == 1},
        {"no sources", !m.baseColorSource && !m.lightmapSource && !m.lightmapHalf && !m.skyReflectionSource},
    };
    for (const Row& r : rows) EXPECT_TRUE(r.ok) << r.what;
    for (int i = 0; i < 16; ++i) {
        // Indices 0, 5, 10 and 15 are the diagonal of a 4x4 matrix, so both matrices are expected
        // to start as the identity.
        const float id = (i % 5 == 0) ? 1.0f : 0.0f;
        EXPECT_EQ(m.placement[i], id) << "placement " << i;
        EXPECT_EQ(m.animMatrix[i], id) << "animMatrix " << i;
    }

    HslScene s;
    EXPECT_TRUE(s.meshes.empty());
    EXPECT_FLOAT_EQ(s.ambient[0], 0.95f);
    EXPECT_FLOAT_EQ(s.ambient[1], 0.9f);
    EXPECT_FLOAT_EQ(s.ambient[2], 0.83f);
    EXPECT_EQ(s.ambientFromProbes, 0);
    EXPECT_EQ(s.loopSeconds, 0);
    EXPECT_FALSE(s.player);
    EXPECT_FALSE(s.saver);
    EXPECT_EQ(s.world.fallLimit, 30);
    EXPECT_TRUE(s.world.empty());

    RendClip clip;
    EXPECT_EQ(clip.rate, 24);
    EXPECT_EQ(clip.acl, nullptr);

    WorldCollider c;
    EXPECT_EQ(c.half[0], 0.5f);
    EXPECT_EQ(c.radius, 0.5f);
    // Elements 0 and 15, and 10 for the wall spot below, are samples from the diagonal of the
    // default matrix.
    EXPECT_EQ(c.world[0], 1);
    EXPECT_EQ(c.world[15], 1);
    WorldGravity g;
    EXPECT_EQ(g.half[1], 5);
    EXPECT_EQ(g.radius, 30);
    WorldWallSpot w;
    EXPECT_EQ(w.world[10], 1);
}

// Emptiness depends on content that can be used, not on settings. Walkable positions count for
// nothing until there are indices, and the origin, the fall limit and a built grid do not count
// either, whereas walk grid text does.
TEST(Records, WorldEmptyLooksOnlyAtContent) {
    struct Case {
        const char* what;
        // The lambdas capture nothing, so they convert to plain function pointers and each row can
        // fill a fresh world.
        void (*fill)(HomeWorld&);
        bool empty;
    } cases[] = {
        {"default", [](HomeWorld&) {}, true},
        {"walkable positions without indices", [](HomeWorld& w) { w.walkablePositions = {0, 0, 0, 1, 0, 0, 0, 0, 1}; }, true},
        {"origin only", [](HomeWorld& w) { w.origin = "meta"; }, true},
        {"fall limit only", [](HomeWorld& w) { w.fallLimit = 4; }, true},
        {"grid only", [](HomeWorld& w) { w.grid = std::make_shared<const WalkGrid>(); }, true},
        {"walk grid text", [](HomeWorld& w) { w.walkGrid = "x"; }, false},
        {"spawn", [](HomeWorld& w) { w.spawns.emplace_back(); }, false},
        {"seat", [](HomeWorld& w) { w.seats.emplace_back(); }, false},
        {"hotspot", [](HomeWorld& w) { w.hotspots.emplace_back(); }, false},
        {"collider", [](HomeWorld& w) { w.colliders.emplace_back(); }, false},
        {"walkable indices", [](HomeWorld& w) { w.walkableIndices = {0, 1, 2}; }, false},
        {"wall spot", [](HomeWorld& w) { w.wallSpots.emplace_back(); }, false},
        {"gravity", [](HomeWorld& w) { w.gravity.emplace_back(); }, false},
    };
    for (const Case& c : cases) {
        HomeWorld w;
        c.fill(w);
        EXPECT_EQ(w.empty(), c.empty) << c.what;
    }
}

// Builds a texture with a given number of data bytes and returns it as a handle to const, which
// lets several records share it without one changing it for the others.
std::shared_ptr<const TexSource> tex(size_t bytes) {
    auto t = std::make_shared<TexSource>();
    t->data.assign(bytes, 7);
    t->width = t->height = 4;
    t->blockWidth = t->blockHeight = 4;
    return t;
}

TEST(Records, CopiesShareTexturesGridsAndClips) {
    auto base = tex(16), lm = tex(32), named = tex(48);
    auto half = std::make_shared<const std::vector<uint16_t>>(16, 0x3c00);
    auto grid = std::make_shared<const WalkGrid>();
    // A stand-in address with a deleter that does nothing: only the sharing is under test.
    const std::shared_ptr<HzAclClip> clipHandle(reinterpret_cast<HzAclClip*>(static_cast<uintptr_t>(0x1000)),
                                                [](HzAclClip*) {});

    HslScene a;
    {
        // The block ends the lives of m and h before the counts are taken. h is copied into the
        // list, so a surviving h would add one more owner to both lm and half.
        MeshData m;
        m.positions = {0, 0, 0};
        m.baseColorSource = base;
        m.lightmapSource = lm;
        m.lightmapHalf = half;
        m.namedTextures.push_back({1u, named});
        MeshData::HdrTex h;
        h.half = half;
        h.source = lm;
        m.namedHdrTextures.push_back({2u, h});
        a.meshes.push_back(std::move(m));
    }
    a.world.grid = grid;
    a.world.colliders.emplace_back();
    a.world.colliders[0].positions = {1, 2, 3};
    HslAnimGroup g;
    g.clip.acl = clipHandle;
    a.animGroups.push_back(g);

    // The two owners are the local handle and the mesh inside the scene; moving m into the list
    // added none.
    EXPECT_EQ(base.use_count(), 2);
    EXPECT_EQ(lm.use_count(), 3);   // lightmapSource + HdrTex::source + ours
    // The owners are the local handle, the mesh's lightmapHalf and the half of its HDR entry.
    EXPECT_EQ(half.use_count(), 3);
    EXPECT_EQ(grid.use_count(), 2);
    EXPECT_EQ(clipHandle.use_count(), 3);  // ours, g and a's group
    {
        // Copying adds one owner for each handle stored in the scene. lm and half sit in the mesh
        // twice and go from 3 to 5, while base goes from 2 to 3.
        HslScene b = a;
        EXPECT_EQ(clipHandle.use_count(), 4);
        EXPECT_EQ(base.use_count(), 3);
        EXPECT_EQ(lm.use_count(), 5);
        EXPECT_EQ(half.use_count(), 5);
        EXPECT_EQ(named.use_count(), 3);
        EXPECT_EQ(grid.use_count(), 3);
        EXPECT_EQ(b.meshes[0].baseColorSource.get(), base.get());
        EXPECT_EQ(b.animGroups[0].clip.acl, clipHandle);
        // Collider meshes are deep copies.
        b.world.colliders[0].positions[0] = 9;
        EXPECT_EQ(a.world.colliders[0].positions[0], 1);
    }
    // Destroying the copy released its owners and left the original whole.
    EXPECT_EQ(base.use_count(), 2);
    EXPECT_EQ(grid.use_count(), 2);
    EXPECT_EQ(clipHandle.use_count(), 3);
    EXPECT_EQ(a.animGroups[0].clip.acl, clipHandle);
    EXPECT_EQ(base->data.size(), 16u);
}

TEST(Records, MovesEmptyTheSourceAndKeepPlainValues) {
    auto base = tex(16);
    auto grid = std::make_shared<const WalkGrid>();
    HslScene a;
    a.meshes.resize(2);
    a.meshes[0].baseColorSource = base;
    a.programs["p"].vertex = {1, 2, 3};
    a.player = [](float, std::vector<MeshData>&) {};
    a.saver = [](std::vector<uint8_t>&) {};
    a.sources = {"home.apk"};
    a.world.grid = grid;
    a.world.fallLimit = 12;
    a.loopSeconds = 3;

    HslScene b;
    // The target already holds five meshes, so the assignment has to replace them; the size of 2
    // below rules out appending.
    b.meshes.resize(5);
    b = std::move(a);
    EXPECT_EQ(b.meshes.size(), 2u);
    EXPECT_TRUE(b.player);
    // Still two owners, the local handle and the mesh now in b, which shows that the handle was
    // moved and not copied.
    EXPECT_EQ(base.use_count(), 2);
    EXPECT_TRUE(a.meshes.empty());
    EXPECT_TRUE(a.programs.empty());
    EXPECT_TRUE(a.sources.empty());
    // The standard leaves a moved-from std::function in an unspecified state, so this emptiness is
    // a stronger promise than the language makes for the two callbacks.
    EXPECT_FALSE(a.player);
    EXPECT_FALSE(a.saver);
    EXPECT_FALSE(a.world.grid);
    EXPECT_EQ(grid.use_count(), 2);
    EXPECT_EQ(a.world.fallLimit, 12);  // plain values are copied
    EXPECT_EQ(a.loopSeconds, 3);

    MeshData m;
    m.positions = {1, 2, 3};
    m.name = "rock";
    m.baseColorSource = base;
    m.vertexCount = 1;
    // Construction by move follows the same rule as the assignment above: vertexCount stays 1
    // although the positions are gone. A moved-from mesh must not be judged by its count.
    MeshData n = std::move(m);
    EXPECT_TRUE(m.positions.empty());
    EXPECT_TRUE(m.name.empty());
    EXPECT_FALSE(m.baseColorSource);
    EXPECT_EQ(m.vertexCount, 1u);
    EXPECT_EQ(n.baseColorSource.get(), base.get());

    HomeWorld w;
    w.spawns.emplace_back();
    w.grid = grid;
    w.fallLimit = 7;
    HomeWorld w2 = std::move(w);
    EXPECT_TRUE(w.spawns.empty());
    EXPECT_FALSE(w.grid);
    EXPECT_EQ(w.fallLimit, 7);
    EXPECT_EQ(w2.grid.get(), grid.get());
}

TEST(Records, ProgramSelfAssignmentKeepsStages) {
    ShaderProgramSrc p;
    p.name = "x";
    p.vertex = {1, 2};
    p.fragment = {3};
    // The second member of a variant is its fragment stage, as the final check reads {5, 6} from
    // there. The order matters for this kind of initialisation, since both stages have the same
    // type.
    p.variants.push_back({42, {5, 6}, {7}});
    ShaderProgramSrc& same = p;
    // The assignment goes through a reference to the same object. An operator that cleared its
    // target before copying would lose the stages and the variants here.
    p = same;
    EXPECT_EQ(p.vertex, (std::vector<uint32_t>{1, 2}));
    ASSERT_EQ(p.variants.size(), 1u);
    EXPECT_EQ(p.variants[0].key, 42u);
    EXPECT_EQ(p.variants[0].fragment, (std::vector<uint32_t>{5, 6}));
}

}  // namespace
