// The home report over synthetic scenes: counts, findings with their caps and order, the
// texture table, the world checks on hand-made walk grids, and the JSON and text forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/tinyjson.h"
#include "runtime/home_report/home_report.h"
#include "walk/tests/cell_grid.h"
#include "walk/walk_grid.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A mesh of `tris` separate triangles, the first `flat` of them without area (every other one
// collinear, the rest with a repeated index), each triangle on its own three vertices.
MeshData triangles(const std::string& name, uint32_t tris, uint32_t flat = 0) {
    MeshData m;
    m.name = name;
    m.positions.reserve(size_t(tris) * 9);
    m.indices.reserve(size_t(tris) * 3);
    for (uint32_t t = 0; t < tris; ++t) {
        // Rows of 1000 keep the coordinates small whole numbers, which a float holds exactly:
        // triangle 599999 starts at x 999, z 599. A triangle that isn't flat therefore has an area
        // of exactly 0.5.
        const float x = float(t % 1000), z = float(t / 1000);
        const bool collinear = t < flat && t % 2 == 0;
        // For a collinear triangle the third corner lands on the second one's position, (x + 1, 0,
        // z), while its index stays distinct. A check that only compared indices would miss it.
        const float far[3] = {x + 1, 0, collinear ? z : z + 1};
        const float pts[9] = {x, 0, z, x + 1, 0, z, far[0], far[1], far[2]};
        m.positions.insert(m.positions.end(), pts, pts + 9);
        const uint32_t base = t * 3;
        // The other kind of flat triangle keeps three good positions but names its second vertex
        // twice. The third vertex is still stored, so a mesh has three vertices a triangle
        // whatever `flat` is.
        const bool repeated = t < flat && t % 2 == 1;
        m.indices.insert(m.indices.end(), {base, base + 1, repeated ? base + 1 : base + 2});
    }
    return m;
}

// The byte count is free of the width, height and levels, so a test can pick round sizes in MiB.
// The shared pointer lets one object sit in several slots, which is what the once-per-object
// counting is tested with.
std::shared_ptr<const TexSource> tex(uint32_t w, uint32_t h, uint32_t levels, size_t bytes) {
    auto s = std::make_shared<TexSource>();
    s->width = w;
    s->height = h;
    s->levels = levels;
    s->data.assign(bytes, 0);
    return s;
}

// A finding with its mesh as a name instead of an index, so the expected lists read plainly. An
// empty mesh means the finding is about the whole home.
struct Finding {
    int32_t level;
    std::string what;
    std::string mesh;
};

// Index -1 becomes an empty name here, because meshName gives "" for an index outside the table.
std::vector<Finding> findings(const HomeReport& r) {
    std::vector<Finding> out;
    for (const HomeProblem& p : r.problems) out.push_back({p.level, p.what, r.meshName(p.mesh)});
    return out;
}

// Compares the findings one by one, so their order counts as well as their text.
void expectFindings(const HomeReport& r, const std::vector<Finding>& want) {
    const std::vector<Finding> got = findings(r);
    // A wrong count must stop here, since the loop below indexes both lists by the same k. The
    // report's text is printed to show which findings came out.
    ASSERT_EQ(got.size(), want.size()) << r.text();
    for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(got[k].level, want[k].level) << k;
        EXPECT_EQ(got[k].what, want[k].what) << k;
        EXPECT_EQ(got[k].mesh, want[k].mesh) << k;
    }
}

// A scene with one spawn point, so the no-spawn note stays out of the findings.
HslScene spawned() {
    HslScene s;
    s.world.spawns.push_back(WorldPoint{});
    return s;
}

// The scene is a function, so each one is built only when its case runs and is freed before the
// next; some of them hold over a million triangles.
struct MeshCase {
    const char* label;
    std::function<HslScene()> scene;
    std::vector<Finding> want;
};

// The end of the wasted-work note. The expected text puts the mesh name and a whole percentage
// before it, as in "a: 20".
const std::string kWasted = "% of its triangles have no area (wasted work)";

TEST(HomeReport, MeshFindings) {
    const std::vector<MeshCase> cases = {
        {"240 of 1200 without area: no note",
         [] {
             HslScene s = spawned();
             // 240 of 1200 is exactly 20 per cent, which must stay silent.
             s.meshes.push_back(triangles("a", 1200, 240));
             return s;
         },
         {}},
        {"241 of 1200: 20 per cent",
         [] {
             HslScene s = spawned();
             // One more flat triangle makes 20.08 per cent: over the limit, yet still printed as
             // 20.
             s.meshes.push_back(triangles("a", 1200, 241));
             return s;
         },
         {{0, "a: 20" + kWasted, "a"}}},
        {"999 triangles never get the note",
         [] {
             HslScene s = spawned();
             // Every triangle is flat, but the mesh is one short of the 1000 triangles at which
             // the next case does get the note.
             s.meshes.push_back(triangles("a", 999, 999));
             return s;
         },
         {}},
        {"the note is kept for three meshes",
         [] {
             HslScene s = spawned();
             // All four meshes earn the note; m3 must be missing from the findings because of the
             // cap.
             for (int i = 0; i < 4; ++i)
                 s.meshes.push_back(triangles("m" + std::to_string(i), 1000, 1000));
             return s;
         },
         {{0, "m0: 100" + kWasted, "m0"},
          {0, "m1: 100" + kWasted, "m1"},
          {0, "m2: 100" + kWasted, "m2"}}},
        {"bad positions: five meshes, the sixth silent; positions before the past-vertex fault",
         [] {
             HslScene s = spawned();
             for (int i = 0; i < 6; ++i) {
                 // Two triangles give six vertices, so 0 to 5 are the valid indices and the 18
                 // position floats leave room for one bad value.
                 MeshData m = triangles("b" + std::to_string(i), 2);
                 // Element 4 is the y of vertex 1. Odd meshes get NaN and even ones infinity, as
                 // both must lead to the same finding.
                 m.positions[4] = i % 2 ? kNaN : INFINITY;
                 if (i == 0) m.indices.back() = 6;  // one past the six vertices
                 s.meshes.push_back(m);
             }
             return s;
         },
         {{2, "Positions that aren't numbers in b0: it may not draw, or draw as spikes", "b0"},
          {2, "Triangles pointing past the vertices in b0: it can't be drawn safely", "b0"},
          {2, "Positions that aren't numbers in b1: it may not draw, or draw as spikes", "b1"},
          {2, "Positions that aren't numbers in b2: it may not draw, or draw as spikes", "b2"},
          {2, "Positions that aren't numbers in b3: it may not draw, or draw as spikes", "b3"},
          {2, "Positions that aren't numbers in b4: it may not draw, or draw as spikes", "b4"}}},
        {"triangle 10 points past the vertices: only triangles 0 to 9 are counted",
         [] {
             HslScene s = spawned();
             // 1000 triangles, all flat from 10 on; triangle 10 points past the end, so
             // nothing from 10 on counts and the note does not appear.
             MeshData m = triangles("p", 1000, 0);
             // Repeating the second index flattens triangles 10 to 999. Were they counted, 990 of
             // 1000 would be flat and the wasted-work note would join the findings.
             for (uint32_t t = 10; t < 1000; ++t) m.indices[3 * t + 2] = m.indices[3 * t + 1];
             // Element 30 is the first index of triangle 10. The mesh has 3000 vertices, so 3000
             // is the first index past them.
             m.indices[30] = uint32_t(m.positions.size() / 3);
             s.meshes.push_back(m);
             return s;
         },
         {{2, "Triangles pointing past the vertices in p: it can't be drawn safely", "p"}}},
        {"600 k see-through triangles: both warnings, and the home's own",
         [] {
             HslScene s = spawned();
             // One mesh crosses three limits at once: triangles in a mesh, see-through triangles
             // in a mesh, and see-through triangles in the home. The total of 0.60 M is still too
             // low for the warning about all triangles.
             MeshData m = triangles("glass", 600000);
             m.blend = 1;
             s.meshes.push_back(std::move(m));
             return s;
         },
         {{1, "glass alone has 0.60 M triangles", "glass"},
          {1,
           "See-through glass has 600 k triangles: blended surfaces are drawn back to front, "
           "every layer paid for",
           "glass"},
          {1,
           "0.60 M see-through triangles: overdraw is likely what's slow (try Debug view: "
           "Overdraw)",
           ""}}},
        {"additive counts as see-through; 60 000 triangles is not above the limit",
         [] {
             HslScene s = spawned();
             // 60 000 sits on the limit and stays silent, while 60 001 below is reported and still
             // prints as 60 k. Their sum of 120 001 doesn't set off the see-through warning for
             // the whole home.
             MeshData m = triangles("fx", 60000);
             m.additive = 1;
             s.meshes.push_back(std::move(m));
             MeshData n = triangles("fy", 60001);
             n.additive = 1;
             s.meshes.push_back(std::move(n));
             return s;
         },
         {{1,
           "See-through fy has 60 k triangles: blended surfaces are drawn back to front, every "
           "layer paid for",
           "fy"}}},
        {"an unnamed mesh of two indices",
         [] {
             HslScene s = spawned();
             MeshData m;
             m.positions = {0, 0, 0, 1, 0, 0};
             // Two indices make no whole triangle. The finding counts such meshes for the home as
             // a whole, so its mesh is empty and not "(unnamed 0)".
             m.indices = {0, 1};
             s.meshes.push_back(m);
             return s;
         },
         {{0, "1 meshes with no triangles", ""}}},
        {"the home as a whole: triangles and meshes",
         [] {
             HslScene s = spawned();
             // 2501 x 600 is 1 500 600 triangles, just above the 1 500 000 that the next case
             // shows to be silent. Each mesh is far too small for a finding of its own.
             for (int i = 0; i < 2501; ++i) s.meshes.push_back(triangles("", 600));
             return s;
         },
         {{1,
           "1.5 M triangles in all: the Orvel keeps its frame rate best under about 1 M in view",
           ""},
          {1,
           "2501 separate meshes: each one in view is a draw, and draws cost CPU time every "
           "frame",
           ""}}},
        {"1 500 000 triangles are not above the limit",
         [] {
             HslScene s = spawned();
             // Each mesh also sits on the limit for a single mesh: 500 000 is silent here, and 500
             // 001 gets a warning in the sorting test below.
             for (int i = 0; i < 3; ++i) s.meshes.push_back(triangles("", 500000));
             return s;
         },
         {}},
    };
    for (const MeshCase& c : cases) {
        SCOPED_TRACE(c.label);
        // No walk world is passed, so the floor checks stay out of these cases.
        expectFindings(makeHomeReport(c.scene(), nullptr), c.want);
    }
}

TEST(HomeReport, CountsAndNames) {
    HslScene s = spawned();
    // The first source names the home, cut down to its last path part.
    s.sources = {"/data/homes/first.hsl", "second.opa"};
    // The expected format is the last two fields of the first entry joined by a space; the second
    // entry, plain HSL, must not show up in it.
    s.sourceInfos = {{"pkg", "1", "Clay (.opa)", "Home"}, {"", "", "HSL", ""}};
    s.animatedMeshes = {1};
    s.programs["p"] = ShaderProgramSrc{};
    s.programs["q"] = ShaderProgramSrc{};
    MeshData a = triangles("", 3);
    // Mesh a has nine vertices, so this is two uv floats each; the 36 colour bytes and 36 joint
    // indices below are four each.
    a.uv0.assign(18, 0);
    a.colors.assign(36, 255);
    a.cutout = 1;
    a.sky = 1;
    a.jointIndices.assign(36, 0);
    MeshData b = triangles("b", 2);
    b.blend = 1;
    b.hasLightmap = 1;
    MeshData c = triangles("c", 1);
    // Mesh b counts as lightmapped through its flag and c through this source alone, which gives
    // two. The same source is the only texture in the scene.
    c.lightmapLdrSource = tex(4, 4, 1, 16);
    s.meshes = {a, b, c};
    s.world.seats.resize(2);
    s.world.hotspots.resize(3);
    s.world.colliders.resize(4);
    s.world.wallSpots.resize(5);
    const HomeReport r = makeHomeReport(s, nullptr);
    EXPECT_EQ(r.name, "first.hsl");
    EXPECT_EQ(r.format, "Clay (.opa) Home");
    // A mesh without a name is called by its index, so a finding about it can still be traced.
    EXPECT_EQ(r.meshNames, (std::vector<std::string>{"(unnamed 0)", "b", "c"}));
    EXPECT_EQ(r.meshes, 3u);
    EXPECT_EQ(r.triangles, 6u);
    EXPECT_EQ(r.vertices, 18u);
    EXPECT_EQ(r.seeThrough, 1u);
    EXPECT_EQ(r.seeThroughTris, 2u);
    EXPECT_EQ(r.cutout, 1u);
    EXPECT_EQ(r.skinned, 1u);
    EXPECT_EQ(r.sky, 1u);
    EXPECT_EQ(r.lightmapped, 2u);
    EXPECT_EQ(r.animated, 1u);
    EXPECT_EQ(r.programs, 2u);
    EXPECT_EQ(r.textures, 1u);
    // 4 bytes a position, uv and index float, one byte a colour byte; joints are not counted.
    EXPECT_DOUBLE_EQ(r.geometryMB, (4.0 * (18 * 3 + 18 + 6 * 3) + 36) / 1048576.0);
    EXPECT_EQ(r.spawns, 1u);
    EXPECT_EQ(r.seats, 2u);
    EXPECT_EQ(r.hotspots, 3u);
    EXPECT_EQ(r.colliders, 4u);
    EXPECT_EQ(r.wallSpots, 5u);
    // -1 means that no walk area was measured, which differs from an area of 0.
    EXPECT_EQ(r.walkArea, -1);
    ASSERT_EQ(r.biggestMeshes.size(), 3u);
    // The list runs from most triangles to fewest, here 3, 2 and 1, which happens to be the
    // scene's order.
    EXPECT_EQ(r.biggestMeshes[0].mesh, 0);
    EXPECT_EQ(r.biggestMeshes[2].mesh, 2);
    // An index outside the table on either side gives an empty name and must not read past the
    // vector.
    EXPECT_EQ(r.meshName(-1), "");
    EXPECT_EQ(r.meshName(3), "");

    // The package path names the home when there is one; either slash cuts.
    s.packagePath = "C:\\homes\\pack.oenv";
    EXPECT_EQ(makeHomeReport(s, nullptr).name, "pack.oenv");
    s.packagePath.clear();
    s.sources = {"plain"};
    EXPECT_EQ(makeHomeReport(s, nullptr).name, "plain");
}

TEST(HomeReport, TexturesCountedOncePerObject) {
    HslScene s = spawned();
    const auto shared = tex(1024, 1024, 11, 3 << 20);  // 3 MiB, used by three slots
    const auto big = tex(4097, 16, 1, 5 << 20);         // oversized, a normal map
    const auto edge = tex(4096, 4096, 1, 1 << 20);      // 4096 is not oversized
    const auto small = tex(256, 256, 1, 4096);          // 256 needs no smaller versions
    const auto thin = tex(257, 1, 0, 2 << 20);          // 257 x 1 does; 0 levels reads as one
    const auto hdr = tex(64, 64, 1, 1024);
    MeshData a = triangles("a", 1);
    a.baseColorSource = shared;
    a.normalSource = big;
    // The same object again in the same mesh. The size is still counted once, but the slot adds to
    // the number of uses.
    a.namedTextures = {{7, shared}};
    MeshData b = triangles("b", 1);
    b.baseColorSource = edge;
    b.ormSource = shared;
    // The HDR slot has no pixels of its own here, only a source, and must be counted through that
    // source.
    b.namedHdrTextures = {{9, MeshData::HdrTex{nullptr, 64, 64, hdr}}};
    b.baseColorPixels.assign(1 << 20, 1);  // ignored: the mesh has a compressed base colour
    b.normalPixels.assign(1 << 19, 1);
    // 512 x 256 at four bytes a pixel is the 1 << 19 bytes set above, or 0.5 MiB of decoded image.
    b.normalWidth = 512;
    b.normalHeight = 256;
    MeshData c = triangles("c", 1);
    c.baseColorSource = small;
    MeshData d = triangles("d", 1);
    d.baseColorSource = thin;
    MeshData e = triangles("e", 1);
    e.baseColorOwner = 0;  // uses mesh a's base colour: its decoded images are not counted
    e.baseColorPixels.assign(1 << 20, 1);
    e.emissivePixels.assign(1 << 20, 1);
    MeshData f = triangles("f", 1);
    f.baseColorPixels.assign(1 << 18, 1);
    // 256 x 256 at four bytes a pixel is 1 << 18 bytes, the other 0.25 MiB of the decoded total.
    f.baseColorWidth = 256;
    f.baseColorHeight = 256;
    // A normal map of one level on its own is never reported as lacking smaller versions.
    f.normalSource = tex(2048, 2048, 1, 7 << 20);
    s.meshes = {a, b, c, d, e, f};
    const HomeReport r = makeHomeReport(s, nullptr);
    // Seven compressed objects (shared, big, edge, small, thin, hdr and f's normal map) and two
    // decoded images: b's normal map and f's base colour.
    EXPECT_EQ(r.textures, 9u);
    // The shared texture adds its 3 MiB once although three slots hold it. Decoded images are left
    // out of this sum and have a total of their own.
    EXPECT_DOUBLE_EQ(r.textureMB, 3 + 5 + 1 + 4096 / 1048576.0 + 2 + 1024 / 1048576.0 + 7);
    EXPECT_DOUBLE_EQ(r.decodedMB, 0.5 + 0.25);
    // Nine textures are counted but the list keeps eight, so the smallest, the HDR one of 1024
    // bytes, drops out.
    ASSERT_EQ(r.biggestTextures.size(), 8u);
    // Pairs of size in MiB and number of uses, biggest first. The shared texture has three uses in
    // only two meshes, so it is slots that are counted. The eighth entry, of 4096 bytes, isn't
    // checked.
    const std::vector<std::pair<double, uint64_t>> order = {{7, 1}, {5, 1}, {3, 3}, {2, 1},
                                                           {1, 1}, {0.5, 1}, {0.25, 1}};
    for (size_t k = 0; k < order.size(); ++k) {
        EXPECT_DOUBLE_EQ(r.biggestTextures[k].mb, order[k].first) << k;
        EXPECT_EQ(r.biggestTextures[k].meshes, order[k].second) << k;
    }
    EXPECT_EQ(r.biggestTextures[2].mips, 11u);
    EXPECT_EQ(r.biggestTextures[2].mesh, 0);
    EXPECT_EQ(r.biggestTextures[5].width, 512u);
    EXPECT_EQ(r.biggestTextures[5].mips, 1u);
    // The two without smaller versions are edge and thin; both normal maps of one level are left
    // out. The biggest goes by bytes, not pixels: thin has 2 MiB against edge's 1 MiB, though edge
    // is 4096 x 4096.
    expectFindings(
        r, {{1,
             "2 textures have no smaller versions (the biggest 257x1, d): Orvel Home makes them "
             "at load, which loads slower",
             "d"},
            {0,
             "1 texture is bigger than 4096 (4097x16, a): GPUs that can't read them compressed "
             "get them at 2048",
             "a"}});

    // One texture each: the singular wording.
    HslScene one = spawned();
    MeshData m = triangles("m", 1);
    // One base colour that is both oversized and of a single level gives both findings. Its 100
    // bytes don't fit its dimensions, which the checks take from the width and height fields.
    m.baseColorSource = tex(8192, 300, 1, 100);
    one.meshes = {m};
    expectFindings(makeHomeReport(one, nullptr),
                   {{1,
                     "1 texture has no smaller versions (the biggest 8192x300, m): Orvel Home "
                     "makes them at load, which loads slower",
                     "m"},
                    {0,
                     "1 texture is bigger than 4096 (8192x300, m): GPUs that can't read them "
                     "compressed get them at 2048",
                     "m"}});
}

// A walkable square of `cells` x `cells` cells of 0.1 m at height 0 with its lower corner at
// (x0, z0).
std::shared_ptr<const WalkGrid> floorGrid(int cells, float x0, float z0) {
    gridtest::CellGrid g(cells, cells, 0.1f, x0, z0);
    // The bounds include both end cells: 30 cells run from 0 to 29, and 30 x 30 cells of 0.01 m²
    // make the 9 m² expected below.
    g.floor(0, 0, cells - 1, cells - 1, 0);
    g.clearances();
    return std::make_shared<WalkGrid>(g.finish());
}

WorldPoint spawnAt(const std::string& name, float x, float y, float z) {
    WorldPoint p;
    p.name = name;
    p.pos[0] = x;
    p.pos[1] = y;
    p.pos[2] = z;
    return p;
}

// One row of the world test. With `given` false the world is put into the scene and no walk world
// is passed; a walkArea of -1 is what a home without a grid must report.
struct WorldCase {
    const char* label;
    bool given;     // a walk world is passed
    int gridCells;  // 0: no walk grid
    float gridX0;   // the grid's lower corner (x and z)
    std::vector<WorldPoint> spawns;
    bool gravity;
    double walkArea;
    std::vector<Finding> want;  // in order
};

// Expected at two levels: 0 when there is no grid to check against, and 1 when a grid shows that
// the centre has no floor.
const std::string kNoSpawn =
    "No spawn point: you start at the home's centre, which isn't on walkable floor";

TEST(HomeReport, WorldChecks) {
    const std::string stuck = " isn't on walkable floor: you may start stuck or falling";
    // The two escaped bytes are the superscript two in UTF-8. An area of 1 m² is small enough for
    // this finding, while the 9 m² grids stay free of it.
    const std::string tiny = "Almost nowhere to walk (1.0 m\xC2\xB2): the floor wasn't found";
    // Gravity zones switch off the no-spawn note and the floor checks, even with 1 m² of floor and
    // a spawn far away, but the area is still measured. In the last case the floor is at height 0:
    // spawns at 0.9 and -0.4 pass, while 1.2 is too high and -0.6 too low. "away" lies outside the
    // square, which ends at 1.5, and the spawn without a name is reported by its index, 1.
    const std::vector<WorldCase> cases = {
        {"no world given, no spawn", false, 0, 0, {}, false, -1, {{0, kNoSpawn, ""}}},
        {"a world without a grid", true, 0, 0, {}, false, -1, {{0, kNoSpawn, ""}}},
        {"gravity zones stand in for spawns", true, 0, 0, {}, true, -1, {}},
        {"a grid with floor at the centre", true, 30, -1.5f, {}, false, 9, {}},
        {"a grid without floor at the centre", true, 10, 10, {}, false, 1,
         {{2, tiny, ""}, {1, kNoSpawn, ""}}},
        {"tiny floor", true, 10, -0.5f, {spawnAt("s", 0, 0, 0)}, false, 1, {{2, tiny, ""}}},
        {"tiny floor with gravity zones: no floor checks", true, 10, -0.5f,
         {spawnAt("s", 9, 9, 9)}, true, 1, {}},
        {"spawns on and off the floor, in the band", true, 30, -1.5f,
         {spawnAt("on", 0, 0.9f, 0), spawnAt("", 0, 1.2f, 0), spawnAt("low", 0, -0.6f, 0),
          spawnAt("away", 5, 0, 0), spawnAt("edge", 1.2f, -0.4f, -1.2f)},
         false, 9,
         {{1, "Spawn 1" + stuck, ""}, {1, "Spawn low" + stuck, ""}, {1, "Spawn away" + stuck, ""}}},
    };
    for (const WorldCase& c : cases) {
        SCOPED_TRACE(c.label);
        HslScene s;
        HomeWorld w;
        w.spawns = c.spawns;
        if (c.gravity) w.gravity.resize(1);
        // The corner is the same in x and z. 30 cells from -1.5 reach 1.5 and so cover the home's
        // centre; 10 cells from 10 don't.
        if (c.gridCells) w.grid = floorGrid(c.gridCells, c.gridX0, c.gridX0);
        if (!c.given) s.world = w;
        const HomeReport r = makeHomeReport(s, c.given ? &w : nullptr);
        expectFindings(r, c.want);
        // The cell size of 0.1 has no exact float value, so the area is compared with a small
        // tolerance.
        EXPECT_NEAR(r.walkArea, c.walkArea, 1e-6);
        EXPECT_EQ(r.spawns, c.spawns.size());
        EXPECT_EQ(r.gravityZones, c.gravity ? 1u : 0u);
    }
}

TEST(HomeReport, FindingsSortedByLevelKeepingStepOrder) {
    HslScene s;  // no spawn: a note about the whole home, added last
    MeshData bad = triangles("bad", 1);
    bad.positions[0] = kNaN;
    // One triangle above the single-mesh limit, to get a finding at level 1.
    MeshData big = triangles("big", 500001);
    MeshData flat = triangles("flat", 1000, 1000);
    MeshData empty;
    empty.name = "empty";
    // The meshes are put in with the note first and the problem third, so the expected order can
    // only come from sorting by level.
    s.meshes = {flat, big, bad, empty};
    const HomeReport r = makeHomeReport(s, nullptr);
    std::vector<int32_t> levels;
    std::vector<std::string> about;
    for (const HomeProblem& p : r.problems) {
        levels.push_back(p.level);
        about.push_back(r.meshName(p.mesh));
    }
    EXPECT_EQ(levels, (std::vector<int32_t>{2, 1, 0, 0, 0}));
    // The three notes share level 0 and must keep the order they were found in: the flat mesh,
    // then the count of empty meshes, then the missing spawn. Only a stable sort guarantees that.
    EXPECT_EQ(about, (std::vector<std::string>{"bad", "big", "flat", "", ""}));
    EXPECT_EQ(r.problems[3].what, "1 meshes with no triangles");
    EXPECT_EQ(r.problems[4].what, kNoSpawn);
    EXPECT_EQ(r.highestLevel(), 2);
}

TEST(HomeReport, QuoteAndNumbers) {
    // Quotes and backslashes are escaped, the tab and the byte 1 are dropped outright, and the two
    // UTF-8 bytes of the accented letter pass through unchanged.
    EXPECT_EQ(HomeReport::q("a\"b\\c\td\x01\xC3\xA9"), "\"a\\\"b\\\\cd\xC3\xA9\"");
    EXPECT_EQ(HomeReport::q(""), "\"\"");
    // A null `want` means that only the length of the result is checked.
    struct NumCase {
        double x;
        int decimals;
        const char* want;
    };
    // 2.5 is an exact tie and goes to the even 2. Infinity and NaN become zero with the decimals
    // asked for, since JSON has no way to write them.
    for (const NumCase& c : std::vector<NumCase>{{1.005, 1, "1.0"},
                                                 {2.5, 0, "2"},
                                                 {-1, 0, "-1"},
                                                 {INFINITY, 2, "0.00"},
                                                 {NAN, 0, "0"},
                                                 {1e300, 0, nullptr}}) {
        const std::string got = HomeReport::num(c.x, c.decimals);
        if (c.want) {
            EXPECT_EQ(got, c.want) << c.x;
        } else {
            EXPECT_EQ(got.size(), 301u);  // every digit, nothing cut
        }
    }
    // Only the width and height show up in the text; the other four fields don't affect it.
    EXPECT_EQ(sizeText(TexUse{4097, 16, 1, 0, 1, 0}), "4097x16");
}

TEST(HomeReport, JsonOfAnEmptyHome) {
    HomeReport r;
    // Key order and the closing newline are part of the expected text. Lists stay as empty arrays,
    // and walkArea keeps its -1. Sky, hotspots, gravity zones and the biggest textures appear only
    // in the text form.
    EXPECT_EQ(r.json(),
              "{\"name\":\"\",\"format\":\"\",\"meshes\":0,\"triangles\":0,\"vertices\":0,"
              "\"seeThrough\":0,\"seeThroughTris\":0,\"cutout\":0,\"skinned\":0,\"animated\":0,"
              "\"lightmapped\":0,\"programs\":0,\"textures\":0,\"textureMB\":0,\"decodedMB\":0,"
              "\"geometryMB\":0,\"spawns\":0,\"seats\":0,\"colliders\":0,\"wallSpots\":0,"
              "\"walkArea\":-1,\"loadSec\":0,\"biggestMeshes\":[],\"problems\":[]}\n");
    // The first line is blank without a name and format. Load time, walkable area and the lists
    // are left out when there is nothing to show.
    EXPECT_EQ(r.text(),
              "\n0 meshes, 0.00 M triangles, 0.00 M vertices\n"
              "see-through 0 (0.00 M triangles), cut-out 0, skinned 0, animated 0, lightmapped 0, "
              "sky 0, 0 shaders\n"
              "0 textures: 0 MB compressed, 0 MB decoded; geometry 0 MB\n"
              "world: 0 spawns, 0 seats, 0 hotspots, 0 surfaces, 0 wall spots, 0 gravity zones\n"
              "no problems found\n");
}

TEST(HomeReport, JsonAndTextOfAFilledReport) {
    HomeReport r;
    r.name = "my \"home\"\\1";
    r.format = "HSL Home";
    r.meshes = 2;
    r.triangles = 1234567;
    r.vertices = 500;
    r.textureMB = 2.5;       // rounds away from zero
    r.decodedMB = 0.49;
    r.geometryMB = 10.5;
    r.walkArea = 12.4;
    r.loadSec = 3.44;
    r.spawns = 1;
    // The tab shows how the two forms differ: JSON drops it and gives "ab", while the text keeps
    // it.
    r.meshNames = {"a\tb", "c"};
    // Pairs of triangle count and mesh index. Index 5 is outside the two names, so its line must
    // come out with an empty name.
    r.biggestMeshes = {{1000, 1}, {7, 5}};
    // The second entry covers the singular forms "1 mip, 1 mesh" and another mesh index outside
    // the names.
    r.biggestTextures = {{4096, 2048, 13, 10.25, 2, 0}, {16, 16, 1, 0.01, 1, 9}};
    r.problems = {{2, "bad \"one\"", 0}, {1, "so-so", -1}, {0, "fyi", 1}};
    // JSON rounds halves up here: 2.5 MB becomes 3 and 10.5 becomes 11. The load time is rounded
    // to one decimal but written with two, so 3.44 turns into 3.40.
    EXPECT_EQ(r.json(),
              "{\"name\":\"my \\\"home\\\"\\\\1\",\"format\":\"HSL Home\",\"meshes\":2,"
              "\"triangles\":1234567,\"vertices\":500,\"seeThrough\":0,\"seeThroughTris\":0,"
              "\"cutout\":0,\"skinned\":0,\"animated\":0,\"lightmapped\":0,\"programs\":0,"
              "\"textures\":0,\"textureMB\":3,\"decodedMB\":0,\"geometryMB\":11,\"spawns\":1,"
              "\"seats\":0,\"colliders\":0,\"wallSpots\":0,\"walkArea\":12,\"loadSec\":3.40,"
              "\"biggestMeshes\":[{\"name\":\"c\",\"tris\":1000},{\"name\":\"\",\"tris\":7}],"
              "\"problems\":[{\"level\":2,\"what\":\"bad \\\"one\\\"\",\"mesh\":\"ab\"},"
              "{\"level\":1,\"what\":\"so-so\",\"mesh\":\"\"},"
              "{\"level\":0,\"what\":\"fyi\",\"mesh\":\"c\"}]}\n");
    tinyjson::Value v;
    // Besides matching the text, the output must parse, with the escaped quotes and backslashes in
    // it.
    ASSERT_TRUE(tinyjson::tryParse(r.json(), v));

    // The text form rounds exact ties to even, unlike the JSON: 2.5 MB prints as 2, 10.5 as 10 and
    // 10.25 as 10.2. Levels 2, 1 and 0 become PROBLEM, warning and note.
    EXPECT_EQ(r.text(),
              "my \"home\"\\1  \xC2\xB7  HSL Home\n"
              "2 meshes, 1.23 M triangles, 0.00 M vertices; loaded in 3.4 s\n"
              "see-through 0 (0.00 M triangles), cut-out 0, skinned 0, animated 0, lightmapped 0, "
              "sky 0, 0 shaders\n"
              "0 textures: 2 MB compressed, 0 MB decoded; geometry 10 MB\n"
              "world: 1 spawns, 0 seats, 0 hotspots, 0 surfaces, 0 wall spots, 0 gravity zones; "
              "walkable 12 m\xC2\xB2\n"
              "most triangles:\n"
              "       1000  c\n"
              "          7  \n"
              "biggest textures:\n"
              "    10.2 MB  4096x2048, 13 mips, 2 meshes  a\tb\n"
              "     0.0 MB  16x16, 1 mip, 1 mesh  \n"
              "PROBLEM  bad \"one\"\n"
              "warning  so-so\n"
              "note     fyi\n");
}

TEST(HomeReport, LongTextLinesAreCutAt511Bytes) {
    HomeReport r;
    r.name = std::string(600, 'n');
    r.meshNames = {std::string(600, 'm')};
    r.biggestMeshes = {{3, 0}};
    r.problems = {{1, std::string(700, 'w'), 0}};
    const std::string t = r.text();
    // The cut line loses its newline and runs into the next.
    EXPECT_EQ(t.substr(0, 512), std::string(511, 'n') + "0");
    // The number column and two spaces take 13 bytes, so 498 letters of the name fill the line up
    // to 511. The newline is lost here as well, and the first finding follows directly.
    const std::string meshLine = "          3  " + std::string(498, 'm');
    EXPECT_NE(t.find("most triangles:\n" + meshLine + "warning  "), std::string::npos);
    // Problem lines are written whole.
    EXPECT_NE(t.find("warning  " + std::string(700, 'w') + "\n"), std::string::npos);
}

}  // namespace
