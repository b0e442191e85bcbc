// The world debug geometry as data: strips of the walkable surface, the outline per floor
// level, the mesh-edge limit over all colliders, seat exits in the seat's frame, and grids
// that cannot be drawn.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "locomotion/debug_geom.h"
#include "walk/tests/cell_grid.h"

namespace {

using gridtest::CellGrid;

constexpr size_t kLine = 12;
constexpr size_t kCircle = 32 * kLine;
constexpr size_t kBox = 12 * kLine;

size_t atHeight(const std::vector<GuideVertex>& v, float y) {
    size_t n = 0;
    for (const GuideVertex& g : v) n += std::fabs(g.pos[1] - y) < 1e-4f;
    return n;
}

TEST(DebugGeom, FlatFloorGivesOneStripPerRow) {
    CellGrid c(10, 10);
    c.floor(0, 0, 9, 9, 0.5f);
    c.clearances();
    const WalkGrid g = c.finish();
    std::vector<GuideVertex> out;
    debuggeom::build(HomeWorld{}, &g, out);
    // Ten rectangles of two triangles at floor height + 0.06, each across all ten columns.
    ASSERT_EQ(atHeight(out, 0.56f), 10u * 6);
    for (const GuideVertex& v : out) {
        if (std::fabs(v.pos[1] - 0.56f) < 1e-4f) {
            EXPECT_TRUE(std::fabs(v.pos[0]) < 1e-5f || std::fabs(v.pos[0] - 1.0f) < 1e-5f);
        }
    }
}

TEST(DebugGeom, BandsOfRowsGiveTheWholeGridBuild) {
    // Levels, holes, slopes and row counts that are not a whole number of bands.
    for (const int rows : {1, 7, 8, 9, 61}) {
        SCOPED_TRACE(rows);
        CellGrid c(40, rows);
        c.floor(0, 0, 39, rows - 1, 0);
        c.floor(5, 0, 20, rows / 2, 2.5f);
        for (int z = 0; z < rows; ++z)
            for (int x = 24; x < 40; ++x)
                c.span(x, z, 0, 0.03f * float(x - 24 + z % 5), gridtest::kWalkFloor);
        if (rows > 4) c.column(10, rows / 3, 13, rows / 3 + 2, 0, 3);
        c.clearances();
        const WalkGrid g = c.finish();
        // One band is the whole grid on one thread: surface row after row, then outline.
        std::vector<GuideVertex> whole, banded;
        debuggeom::buildInBands(HomeWorld{}, &g, uint64_t(rows), whole);
        EXPECT_FALSE(whole.empty());
        for (const uint64_t band : {uint64_t(1), uint64_t(3), debuggeom::kBandRows}) {
            debuggeom::buildInBands(HomeWorld{}, &g, band, banded);
            ASSERT_EQ(banded.size(), whole.size()) << band;
            EXPECT_EQ(std::memcmp(banded.data(), whole.data(), whole.size() * sizeof(GuideVertex)),
                      0)
                << band;
        }
    }
}

TEST(DebugGeom, BalconyGivesSeparateStripsAndOutlines) {
    // A room floor at 0 over cells 3..16 and a balcony at 2.5 over cells 3..8 of the same
    // rows, inside a 20 x 20 grid.
    CellGrid c(20, 20);
    c.floor(3, 3, 16, 16, 0);
    c.floor(3, 3, 8, 16, 2.5f);
    c.clearances();
    const WalkGrid g = c.finish();
    std::vector<GuideVertex> out;
    debuggeom::build(HomeWorld{}, &g, out);
    // Each level's flat cells merge into one strip per row.
    EXPECT_EQ(atHeight(out, 0.06f), 14u * 6);
    EXPECT_EQ(atHeight(out, 2.56f), 14u * 6);
    // Outline ribbons 0.07 m above each level (a zero-length piece stands upright, 12 mm).
    size_t low = 0, high = 0;
    for (const GuideVertex& v : out) {
        const bool surface =
            std::fabs(v.pos[1] - 0.06f) < 1e-4f || std::fabs(v.pos[1] - 2.56f) < 1e-4f;
        low += !surface && std::fabs(v.pos[1] - 0.07f) <= 0.0125f;
        high += !surface && std::fabs(v.pos[1] - 2.57f) <= 0.0125f;
    }
    EXPECT_GT(low, 0u);
    EXPECT_GT(high, 0u);
    EXPECT_EQ(14u * 6 * 2 + low + high, out.size());
    // The balcony's outline lies along its own border: x from 0.3 to 0.9.
    for (const GuideVertex& v : out)
        if (std::fabs(v.pos[1] - 2.57f) <= 0.0125f && std::fabs(v.pos[1] - 2.56f) > 1e-4f) {
            EXPECT_GT(v.pos[0], 0.3f - 0.02f);
            EXPECT_LT(v.pos[0], 0.9f + 0.02f);
        }
}

TEST(DebugGeom, MeshEdgesAreLimitedOverAllColliders) {
    // 5000 separate triangles: 15,000 distinct edges; the second collider repeats the first's
    // indices elsewhere, so only a per-collider set of drawn edges lets it draw.
    WorldCollider mesh;
    mesh.kind = WorldCollider::kTriangleMesh;
    for (uint32_t t = 0; t < 5000; ++t) {
        const float x = float(t % 100), z = float(t / 100);
        mesh.positions.insert(mesh.positions.end(), {x, 0, z, x + 0.5f, 0, z, x, 0, z + 0.5f});
        mesh.indices.insert(mesh.indices.end(), {3 * t, 3 * t + 1, 3 * t + 2});
    }
    HomeWorld w;
    w.colliders = {mesh, mesh};
    w.colliders[1].world[13] = 3;
    std::vector<GuideVertex> out;
    debuggeom::build(w, nullptr, out);
    EXPECT_EQ(out.size(), debuggeom::kMaxMeshEdges * 6);
    EXPECT_EQ(atHeight(out, 3), 10000u * 6);

    // Two triangles sharing an edge draw five edges; indices out of range are skipped.
    WorldCollider pair;
    pair.kind = WorldCollider::kTriangleMesh;
    pair.positions = {0, 0, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1};
    pair.indices = {0, 1, 2, 0, 2, 3, 0, 2, 99};
    w.colliders = {pair};
    debuggeom::build(w, nullptr, out);
    EXPECT_EQ(out.size(), 5u * 6);
}

TEST(DebugGeom, SeatExitsInTheSeatsFrame) {
    HomeWorld w;
    WorldPoint still;
    still.pos[1] = 0.4f;
    still.exit[1] = 0.5f;  // height only: no exit drawn
    w.seats = {still};
    std::vector<GuideVertex> out;
    debuggeom::build(w, nullptr, out);
    EXPECT_EQ(out.size(), kCircle + kLine);

    // Facing -x (yaw 90 degrees) with the exit 1 m ahead in its own frame (-z): the exit
    // ring lies 1 m towards -x.
    WorldPoint turned;
    turned.pos[0] = 2;
    turned.yaw = 1.5707963f;
    turned.exit[2] = -1;
    w.seats = {turned};
    debuggeom::build(w, nullptr, out);
    ASSERT_EQ(out.size(), kCircle + 2 * kLine + kCircle);
    double sx = 0, sz = 0;
    for (size_t i = out.size() - kCircle; i < out.size(); ++i) {
        sx += out[i].pos[0];
        sz += out[i].pos[2];
    }
    EXPECT_NEAR(sx / double(kCircle), 1.0, 1e-3);
    EXPECT_NEAR(sz / double(kCircle), 0.0, 1e-3);
}

TEST(DebugGeom, DeepInsideBlocksHaveNoOutline) {
    // A 3 m floor in a 40 x 40 grid: outline pieces only near its border.
    CellGrid c(40, 40);
    c.floor(5, 5, 34, 34, 0);
    c.clearances();
    const WalkGrid g = c.finish();
    std::vector<GuideVertex> out;
    debuggeom::build(HomeWorld{}, &g, out);
    size_t outline = 0;
    for (const GuideVertex& v : out) {
        if (std::fabs(v.pos[1] - 0.07f) > 1e-4f) continue;
        ++outline;
        const float fromEdge =
            std::min({v.pos[0] - 0.5f, 3.5f - v.pos[0], v.pos[2] - 0.5f, 3.5f - v.pos[2]});
        EXPECT_LT(std::fabs(fromEdge), 0.2f) << v.pos[0] << " " << v.pos[2];
    }
    EXPECT_GT(outline, 0u);
}

TEST(DebugGeom, WithoutAUsableGridOnlyTheWorldIsDrawn) {
    HomeWorld w;
    w.colliders.resize(1);  // a unit box
    CellGrid c(4, 4);
    c.floor(0, 0, 3, 3, 0);
    WalkGrid broken = c.finish();
    broken.cellStart.pop_back();
    std::vector<GuideVertex> out(3);
    for (const WalkGrid* g : {static_cast<const WalkGrid*>(nullptr), &std::as_const(broken)}) {
        debuggeom::build(w, g, out);
        EXPECT_EQ(out.size(), kBox);
    }
}

TEST(DebugGeom, LineIsTwoCrossedRibbons) {
    std::vector<GuideVertex> out;
    debuggeom::line(out, {0, 0, 0}, {0, 2, 0}, {1, 1, 1, 1}, debuggeom::kLineWidth);
    ASSERT_EQ(out.size(), kLine);
    for (const GuideVertex& v : out) EXPECT_NEAR(std::hypot(v.pos[0], v.pos[2]), 0.006f, 1e-6f);
}

}  // namespace
