// The walk sources of a scene and world: which drawn meshes count, mesh references, merged
// scenes and rig meshes, the cut-out exemption, shape meshes, invisible walls, duplicate mesh
// colliders and the walk sites.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "walk/tests/soup.h"
#include "walk/tests/scene_fixture.h"
#include "walk/walk_sources.h"

namespace {

using scenetest::quadMesh;
using scenetest::wallMesh;
using souptest::walkableAt;
using walksrc_detail::invisibleWalls;
using walksrc_detail::referencedMesh;
using walksrc_detail::walkShapeMesh;
using walksrc_detail::walkSites;

// Builds small scenes and worlds by hand and checks what the walk code takes from them, step by
// step and then through a whole bake. drawnWalkSources turns the drawn meshes into WalkSource
// records, which invisibleWalls compares with the world's colliders; walkShapeMesh gives a
// collider its triangles and walkSites gives the points to start from. bakeWalkGrid runs on the
// complete scene, where the tests look at walkable cells and at the triangle count in the report.
// boxCollider and point set only positions, sizes and yaw, so the tests rely on the defaults for
// the other fields.
WorldCollider boxCollider(float cx, float cy, float cz, float hx, float hy, float hz) {
    WorldCollider c;
    c.world[12] = cx;
    c.world[13] = cy;
    c.world[14] = cz;
    c.half[0] = hx;
    c.half[1] = hy;
    c.half[2] = hz;
    return c;
}

// Yaw is in radians. The exit offset stays at its default, which walkSites treats as no offset.
WorldPoint point(float x, float y, float z, float yaw = 0) {
    WorldPoint p;
    p.pos[0] = x;
    p.pos[1] = y;
    p.pos[2] = z;
    p.yaw = yaw;
    return p;
}

TEST(WalkSources, WhichMeshesCount) {
    struct Case {
        const char* what;
        // Lambdas without captures convert to a plain function pointer, so each row can carry its
        // own change to the mesh.
        void (*set)(MeshData&);
        // 0 leaves the mesh out, 1 takes it as opaque and 2 takes it as see-through.
        int use;
    };
    const Case cases[] = {
        {"opaque", [](MeshData&) {}, 1},
        {"opaque with an effect word in its name", [](MeshData& m) { m.name = "FogWall"; }, 1},
        {"sky", [](MeshData& m) { m.sky = 1; }, 0},
        {"additive", [](MeshData& m) { m.additive = 1; }, 0},
        {"overlay", [](MeshData& m) { m.overlay = 2; }, 0},
        {"no indices", [](MeshData& m) { m.indices.clear(); }, 0},
        {"no positions", [](MeshData& m) { m.positions.clear(); }, 0},
        {"see-through glass", [](MeshData& m) { m.blend = 1, m.name = "Window_Glass"; }, 2},
        {"see-through god ray", [](MeshData& m) { m.blend = 1, m.name = "GodRay_01"; }, 0},
        {"see-through sky card", [](MeshData& m) { m.blend = 1, m.name = "SkyLightCard"; }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new quad for each case, so one case's change cannot reach the next.
        MeshData m = quadMesh(0, 0, 1, 1, 0);
        c.set(m);
        EXPECT_EQ(walkMeshUse(m), c.use);
    }
    // Each of the 25 words, in any letter case, inside a see-through mesh's name.
    for (const char* w : {"FOG", "Cloud", "mist", "haze", "smoke", "ray", "shaft", "beam", "glow", "light",
                          "splash", "waterfall", "particle", "dust", "flare", "halo", "volum", "spray",
                          "steam", "fx", "card", "decal", "shadow", "water", "sky"}) {
        MeshData m = quadMesh(0, 0, 1, 1, 0);
        // Names count only for see-through meshes: the opaque FogWall above is still used.
        m.blend = 1;
        // The word sits in the middle of the name, so a test of only the start or the end would
        // miss it.
        m.name = std::string("big_") + w + "_01";
        EXPECT_EQ(walkMeshUse(m), 0) << m.name;
    }
}

// A reference is plain digits followed by a colon, and the text after the colon is ignored. The
// number must be below the mesh count, so "12:" fails with 12 meshes and gives 12 with 13. Signs,
// spaces and overlong digit runs give -1, even when the run is mostly leading zeros.
TEST(WalkSources, MeshReferences) {
    struct Case {
        const char* ref;
        size_t meshes;
        int64_t want;
    };
    const Case cases[] = {
        {"3:chair", 4, 3},   {"3:", 4, 3},       {"0:x", 1, 0},        {"3", 4, -1},
        {"3#floor", 4, -1},  {"3:#floor", 4, -1}, {"a3:chair", 4, -1}, {" 3:", 4, -1},
        {"-1:", 4, -1},      {"+3:", 4, -1},     {"12:", 12, -1},      {"12:", 13, 12},
        {":", 4, -1},        {"", 4, -1},        {"3x:", 4, -1},       {"00000000000000000000003:", 4, -1},
        {"99999999999999999999999:", 4, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(referencedMesh(c.ref, c.meshes), c.want) << c.ref << " / " << c.meshes;

    // A referenced mesh is left to its collider only when the references are used.
    HslScene scene;
    for (int i = 0; i < 4; ++i) scene.meshes.push_back(quadMesh(float(i), 0, float(i) + 1, 1, 0));
    WorldCollider c;
    c.mesh = "3:chair";
    // A trigger's reference takes its mesh out of the drawn sources just as another collider's
    // would.
    c.role = WorldCollider::kTrigger;
    scene.world.colliders.push_back(c);
    EXPECT_EQ(drawnWalkSources(scene, scene.world, true).size(), 3u);
    EXPECT_EQ(drawnWalkSources(scene, scene.world, false).size(), 4u);
}

TEST(WalkSources, DrawnMeshRecords) {
    HslScene scene;
    scene.meshes.push_back(quadMesh(0, 0, 1, 1, 0));
    scene.meshes.push_back(quadMesh(0, 0, 1, 1, 0, "Glass"));
    scene.meshes[1].blend = 1;
    scene.meshes[1].translation[1] = 2;
    scene.meshes[1].scale[0] = 3;
    // Rotation is a quaternion in x, y, z, w order; a quarter turn has the sine and cosine of 45
    // degrees, both sqrt(0.5).
    scene.meshes[1].rotation[1] = std::sqrt(0.5f);  // a quarter turn about +Y
    scene.meshes[1].rotation[3] = std::sqrt(0.5f);
    scene.meshes.push_back(quadMesh(0, 0, 1, 1, 0, "rigged"));
    scene.meshes.push_back(quadMesh(0, 0, 1, 1, 0, "placed"));
    scene.meshes[3].usePlacement = 1;
    scene.meshes[3].placement[13] = 5;
    scene.meshes[3].translation[1] = 99;  // ignored with a placement
    scene.animGroups.resize(1);
    // Mesh 2 is left out because an animation group lists it. 17 and -1 name no mesh of this scene
    // and must be passed over without an access out of range.
    scene.animGroups[0].meshes = {2, 17, -1};
    const auto s = drawnWalkSources(scene, scene.world, true);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].id, 0);
    EXPECT_EQ(s[1].id, 1);
    // The id is the mesh's index in the scene and not its place in the result, so it jumps from 1
    // to 3 over the rigged mesh.
    EXPECT_EQ(s[2].id, 3);
    EXPECT_EQ(s[0].seeThrough, 0);
    EXPECT_EQ(s[1].seeThrough, 1);
    for (const WalkSource& w : s) {
        EXPECT_EQ(w.role, 0);
        EXPECT_EQ(w.maxExtent, 200.0f);
        EXPECT_EQ(w.bounds, 1);
        EXPECT_EQ(w.vertexCount, 4u);
        EXPECT_EQ(w.indexCount, 6u);
    }
    // Scale, then rotation, then translation: local (1, 0, 0) goes to x 3, then to -z.
    const float* m = s[1].transform;
    // The matrix is stored by columns: entries 0 to 2 are the image of the local x axis and 12 to
    // 14 the translation.
    EXPECT_NEAR(m[0] * 1 + m[12], 0, 1e-6);
    EXPECT_NEAR(m[2] * 1 + m[14], -3, 1e-6);
    EXPECT_NEAR(m[13], 2, 1e-6);
    EXPECT_EQ(s[2].transform[13], 5.0f);

    // A merged scene walks only on its first input's meshes (meshes past meshSource count as
    // the first input's); a single input walks on all of them.
    HslScene merged;
    for (int i = 0; i < 4; ++i) merged.meshes.push_back(quadMesh(0, 0, 1, 1, 0));
    // Mesh 1 belongs to the second input, and mesh 3 has no entry.
    merged.meshSource = {0, 1, 0};
    merged.sources = {"home.apk"};
    // With a single input meshSource is not consulted, so mesh 1 counts as well.
    EXPECT_EQ(drawnWalkSources(merged, merged.world, true).size(), 4u);
    merged.sources.push_back("chair.glb");
    const auto ms = drawnWalkSources(merged, merged.world, true);
    ASSERT_EQ(ms.size(), 3u);
    EXPECT_EQ(ms[1].id, 2);
    EXPECT_EQ(ms[2].id, 3);
}

// A cut-out mesh loses its cut-out mark when it has at least 4 m2 of horizontal surface and that
// is more than half of its area. Floor and wall of 4 m2 each make exactly half, which is not
// enough, and 1.99 x 2 m gives only 3.98 m2.
TEST(WalkSources, CutoutExemptionForHorizontalSurfaces) {
    struct Case {
        const char* what;
        MeshData mesh;
        float scale;  // placement scale
        uint8_t cutout;
    };
    MeshData wall = wallMesh(0, 0, 2, 0, 2);
    MeshData floorAndWall = quadMesh(0, 0, 2, 2, 0);
    floorAndWall.positions.insert(floorAndWall.positions.end(), wall.positions.begin(), wall.positions.end());
    // The wall's vertices now follow the floor's four, so its indices move up by 4.
    for (uint32_t i : wall.indices) floorAndWall.indices.push_back(i + 4);
    MeshData tiny = quadMesh(0, 0, 2, 2, 0);
    // Two indices make no whole triangle, so there is no area to measure and the mark stays.
    tiny.indices.resize(2);
    const Case cases[] = {
        {"a horizontal 2 x 2 m plane (4 m2)", quadMesh(0, 0, 2, 2, 0), 1, 0},
        {"1.99 x 2 m: below 4 m2", quadMesh(0, 0, 1.99f, 2, 0), 1, 1},
        {"1 x 1 m placed at scale 2: 4 m2 in world space", quadMesh(0, 0, 1, 1, 0), 2, 0},
        {"4 m2 of floor beside 4 m2 of wall: half horizontal", floorAndWall, 1, 1},
        {"an upright plane", wallMesh(0, 0, 3, 0, 3), 1, 1},
        {"fewer than three indices", tiny, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HslScene scene;
        scene.meshes.push_back(c.mesh);
        scene.meshes[0].cutout = 1;
        scene.meshes[0].usePlacement = 1;
        // Entries 0, 5 and 10 are the matrix diagonal. A scale of 2 turns the 1 x 1 m quad into 4
        // m2, which shows that the area is measured after placement.
        for (int k = 0; k < 3; ++k) scene.meshes[0].placement[5 * k] = c.scale;
        const auto s = drawnWalkSources(scene, scene.world, true);
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].cutout, c.cutout);
        // The same shapes without the mark must not gain one.
        scene.meshes[0].cutout = 0;
        EXPECT_EQ(drawnWalkSources(scene, scene.world, true)[0].cutout, 0);
    }
}

TEST(WalkSources, ShapeMeshes) {
    std::vector<float> pos;
    std::vector<uint32_t> idx;
    WorldCollider sphere;
    sphere.kind = WorldCollider::kSphere;
    sphere.radius = 2;
    sphere.world[12] = 10;
    walkShapeMesh(sphere, pos, idx);
    // Nine rings of 12 vertices make 108, and the eight bands between them hold 12 quads of two
    // triangles each, 192 in total.
    ASSERT_EQ(pos.size(), 108u * 3);
    ASSERT_EQ(idx.size(), 192u * 3);
    int flat = 0;
    for (size_t i = 0; i < idx.size(); i += 3) {
        // Checked before the index is used to reach into pos.
        ASSERT_LT(idx[i], 108u);
        const float* a = &pos[3 * idx[i]];
        const float* b = &pos[3 * idx[i + 1]];
        const float* c = &pos[3 * idx[i + 2]];
        const float ux = b[0] - a[0], uy = b[1] - a[1], uz = b[2] - a[2];
        const float vx = c[0] - a[0], vy = c[1] - a[1], vz = c[2] - a[2];
        // The length of the cross product is twice the triangle's area, so a value near zero marks
        // a collapsed triangle.
        const float n = std::hypot(uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx);
        if (n < 1e-5f) ++flat;
    }
    // The 12 vertices of a pole ring share one point, so one triangle of each quad beside it
    // collapses: 12 at each pole.
    EXPECT_EQ(flat, 24) << "the fans at the poles";
    EXPECT_FLOAT_EQ(pos[0], 10);
    EXPECT_FLOAT_EQ(pos[1], 2);  // ring 0 is the top pole
    EXPECT_FLOAT_EQ(pos[107 * 3 + 1], -2);

    // A capsule's upper rings (0..4) rise by half its length, the lower ones sink.
    WorldCollider capsule = sphere;
    capsule.kind = WorldCollider::kCapsule;
    capsule.length = 3;
    // The vectors still hold the sphere. The sizes match only if the call replaces their contents
    // instead of appending.
    walkShapeMesh(capsule, pos, idx);
    ASSERT_EQ(pos.size(), 108u * 3);
    // Radius 2 plus half of length 3.
    EXPECT_FLOAT_EQ(pos[1], 3.5f);
    EXPECT_FLOAT_EQ(pos[(4 * 12) * 3 + 1], 1.5f);   // the equator ring of the upper cap
    // Ring 5 is the first of the lower cap, at 5/8 of the way from pole to pole: -1.5 + 2 *
    // cos(112.5 degrees) is about -2.27.
    EXPECT_FLOAT_EQ(pos[(5 * 12) * 3 + 1], -1.5f + 2 * std::cos(5 * 3.14159265f / 8));
    EXPECT_FLOAT_EQ(pos[107 * 3 + 1], -3.5f);

    // A box: corner c has +half where its bit is set, through the world matrix.
    WorldCollider box = boxCollider(1, 2, 3, 0.5f, 1, 2);
    walkShapeMesh(box, pos, idx);
    ASSERT_EQ(pos.size(), 24u);
    ASSERT_EQ(idx.size(), 36u);
    // Bit 0 of the corner number stands for x, bit 1 for y and bit 2 for z. Corner 0 is the centre
    // minus the halves, (0.5, 1, 1), and corner 7 is the centre plus them, (1.5, 3, 5).
    EXPECT_EQ((std::vector<float>(pos.begin(), pos.begin() + 6)), (std::vector<float>{0.5f, 1, 1, 1.5f, 1, 1}));
    EXPECT_EQ((std::vector<float>(pos.end() - 3, pos.end())), (std::vector<float>{1.5f, 3, 5}));
    EXPECT_EQ((std::vector<uint32_t>(idx.begin(), idx.begin() + 6)), (std::vector<uint32_t>{0, 1, 3, 0, 3, 2}));

    WorldCollider mesh;
    mesh.kind = WorldCollider::kTriangleMesh;
    // Gives no shape for a triangle mesh, and must also clear the box left in the vectors.
    walkShapeMesh(mesh, pos, idx);
    EXPECT_TRUE(pos.empty());
    EXPECT_TRUE(idx.empty());
}

TEST(WalkSources, InvisibleWalls) {
    // A 3 m high box at x 1.5 .. 2.5; a drawn wall on its -x face covers 30 of its 120 samples.
    struct Case {
        const char* what;
        void (*set)(WorldCollider&);
        float wallZ1;   // the drawn wall spans z -0.5 .. wallZ1 at x 1.5 + wallGap (none when 0)
        float wallGap;
        uint8_t want;
    };
    // The matrix case is 2 * 0.25 * 3 = 1.5 m high, so height is measured in world space; by its
    // half size alone the box would be 0.5 m and too low. A drawn wall still backs the box from
    // 0.1 m away but no longer from 0.2 m.
    const Case cases[] = {
        {"nothing drawn near", [](WorldCollider&) {}, 0, 0, 1},
        {"a drawn wall on one face (a quarter of the samples)", [](WorldCollider&) {}, 0.5f, 0, 0},
        {"a drawn wall 0.1 m off the face", [](WorldCollider&) {}, 0.5f, 0.1f, 0},
        {"a drawn wall 0.2 m off the face", [](WorldCollider&) {}, 0.5f, 0.2f, 1},
        {"a drawn wall over half a face (an eighth)", [](WorldCollider&) {}, 0.0f, 0, 1},
        {"1.2 m high", [](WorldCollider& c) { c.half[1] = 0.6f; }, 0, 0, 0},
        {"1.5 m high through its matrix", [](WorldCollider& c) { c.half[1] = 0.25f, c.world[5] = 3; }, 0, 0, 1},
        {"role 2", [](WorldCollider& c) { c.role = 2; }, 0, 0, 0},
        {"role 4", [](WorldCollider& c) { c.role = 4; }, 0, 0, 0},
        {"with a mesh reference", [](WorldCollider& c) { c.mesh = "0:floor"; }, 0, 0, 0},
        {"a sphere", [](WorldCollider& c) { c.kind = WorldCollider::kSphere; }, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HslScene scene;
        scene.meshes.push_back(quadMesh(-5, -5, 5, 5, 0));
        if (c.wallZ1 != 0 || c.wallGap != 0) scene.meshes.push_back(wallMesh(1.5f - c.wallGap, -0.5f, c.wallZ1, 0, 3));
        HomeWorld world;
        world.colliders.push_back(boxCollider(2, 1.5f, 0, 0.5f, 1.5f, 0.5f));
        c.set(world.colliders[0]);
        world.colliders.push_back(boxCollider(-3, 1.5f, 0, 0.5f, 1.5f, 0.5f));  // always a wall
        // The result has one entry per collider in the world's order, 1 for an invisible wall.
        // References are switched off here, so the case that names mesh 0 still has the floor
        // among its sources.
        const auto flags = invisibleWalls(world, drawnWalkSources(scene, world, false));
        ASSERT_EQ(flags.size(), 2u);
        EXPECT_EQ(flags[0], c.want);
        // The second box is changed by no case and stands far from the drawn walls, so a change in
        // its flag would mean that one collider's result leaks into another's.
        EXPECT_EQ(flags[1], 1);
    }
    HomeWorld none;
    EXPECT_TRUE(invisibleWalls(none, {}).empty());
}

// An invisible wall is left out of the bake unless noInvisibleWalls is set, while a box backed by
// a drawn wall blocks either way. Of the four combinations, only the box alone with the parameter
// at 0 leaves the floor under it walkable.
TEST(WalkSources, InvisibleWallsInTheBake) {
    for (bool backed : {false, true}) {
        for (float noWalls : {0.0f, 1.0f}) {
            SCOPED_TRACE(std::string(backed ? "backed" : "alone") + " noInvisibleWalls " + std::to_string(noWalls));
            HslScene scene;
            scene.meshes.push_back(quadMesh(-5, -5, 5, 5, 0));
            if (backed) scene.meshes.push_back(wallMesh(1.5f, -0.5f, 0.5f, 0, 3));
            scene.world.spawns.push_back(point(0, 0, 0));
            scene.world.colliders.push_back(boxCollider(2, 1.5f, 0, 0.5f, 1.5f, 0.5f));
            WalkParams params;
            params.noInvisibleWalls = noWalls;
            const auto g = bakeWalkGrid(scene, scene.world, params, nullptr);
            ASSERT_NE(g, nullptr);
            // Open floor away from the box: shows that the bake worked, so an unwalkable cell at
            // the box means an obstacle and not an empty grid.
            EXPECT_TRUE(walkableAt(*g, -2, 0, 0));
            const bool obstacle = backed || noWalls >= 0.5f;
            EXPECT_EQ(walkableAt(*g, 2, 0, 0), !obstacle);
        }
    }
}

TEST(WalkSources, DuplicateMeshCollidersAndNoGeometry) {
    HslScene scene;
    scene.meshes.push_back(quadMesh(-3, -3, 3, 3, 0));
    scene.meshes[0].translation[1] = 0.5f;
    scene.world.spawns.push_back(point(0, 0.5f, 0));
    WorldCollider dup;  // the drawn floor again, in world space through its own matrix
    dup.kind = WorldCollider::kTriangleMesh;
    dup.positions = scene.meshes[0].positions;
    dup.indices = scene.meshes[0].indices;
    // The mesh is lifted 0.5 by its translation and the collider by its matrix. The two match only
    // once both are in world space.
    dup.world[13] = 0.5f;
    scene.world.colliders.push_back(dup);
    WorldCollider other = dup;  // a different mesh, given twice
    other.positions = {-1, 0, -1, 1, 0, -1, 1, 0, 1, -1, 0, 1, 0, 0, 2};
    other.indices = {0, 2, 1, 0, 3, 2, 3, 4, 2};
    other.world[13] = 0.2f;
    scene.world.colliders.push_back(other);
    scene.world.colliders.push_back(other);
    WorldCollider trigger = other;
    // The trigger stands at a height of its own, so it is no duplicate. It must add no triangles
    // because of its role.
    trigger.role = WorldCollider::kTrigger;
    trigger.world[13] = 1.0f;
    scene.world.colliders.push_back(trigger);
    WorldCollider empty;
    empty.kind = WorldCollider::kTriangleMesh;
    scene.world.colliders.push_back(empty);
    WalkReport report;
    auto g = bakeWalkGrid(scene, scene.world, WalkParams{}, &report);
    ASSERT_NE(g, nullptr);
    // Counting the repeated colliders as well would give 2 + 2 + 3 + 3 = 10, and the trigger
    // another 3.
    EXPECT_EQ(report.triangles, 2u + 3u) << "the floor once, the other mesh once";

    // A scene without usable geometry bakes no grid.
    HslScene bare;
    bare.world.spawns.push_back(point(0, 0, 0));
    // The report from the first bake is passed again, so the bake must reset its counts even when
    // it returns no grid.
    EXPECT_EQ(bakeWalkGrid(bare, bare.world, WalkParams{}, &report), nullptr);
    EXPECT_EQ(report.keptRegions, 0);
}

// Sites come in the order spawns, hotspots, seats. Spawns and hotspots keep their position; a
// seat's site moves to its exit and 0.45 m down, so a seat at y 1 gives 0.55.
TEST(WalkSources, WalkSites) {
    HomeWorld w;
    w.spawns.push_back(point(1, 2, 3));
    w.hotspots.push_back(point(4, 5, 6));
    w.seats.push_back(point(10, 1, 10));  // no exit offset, yaw 0: 0.5 m towards -z
    WorldPoint turned = point(0, 1, 0, 3.14159265f / 2);
    // The offset is turned by the seat's yaw, so (1, 0) at a quarter turn ends at (0, -1).
    turned.exit[0] = 1;  // x' = x cos + z sin = 0, z' = -x sin + z cos = -1
    w.seats.push_back(turned);
    WorldPoint shortExit = point(0, 0, 0);
    // About 0.042 m long on the ground, which is too short to count as an exit, so the default of
    // 0.5 m towards -z applies. If the 5 in the height were part of the length, the offset would
    // be used.
    shortExit.exit[0] = 0.03f;
    shortExit.exit[2] = 0.03f;
    shortExit.exit[1] = 5;  // the height of the offset never counts
    w.seats.push_back(shortExit);
    w.seats[0].hidden = 1;  // hidden points count like the others
    const auto sites = walkSites(w);
    ASSERT_EQ(sites.size(), 5u);
    const float want[5][3] = {{1, 2, 3}, {4, 5, 6}, {10, 0.55f, 9.5f}, {0, 0.55f, -1}, {0, -0.45f, -0.5f}};
    for (int i = 0; i < 5; ++i)
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(sites[size_t(i)][size_t(a)], want[i][a], 1e-5) << i << "," << a;
}

}  // namespace
