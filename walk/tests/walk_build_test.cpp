// The builder's driver: empty inputs, which sources and triangles count, slopes, range and
// extent, band counts, the crop, blockers and open edges, thread independence and hostile
// coordinates.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "walk/tests/soup.h"

namespace {

using souptest::Soup;
using souptest::spanAt;
using souptest::walkableAt;

TEST(WalkBuild, EmptyInputs) {
    // No sources and no sites: an all-zero report and a grid without cells.
    WalkReport report;
    report.blockers = {{1, 2}};
    report.totalMs = 5;
    auto g = walkgrid_detail::buildWalkGrid({}, {}, WalkParams{}, &report, nullptr, 4);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->width, 0);
    EXPECT_EQ(g->height, 0);
    EXPECT_TRUE(g->cellStart.empty());
    EXPECT_TRUE(report.blockers.empty());
    EXPECT_EQ(report.totalMs, 0);
    EXPECT_EQ(report.triangles, 0u);
    EXPECT_EQ(g->params[0], 0.1f);
    EXPECT_EQ(g->params[8], 50.0f);
    // The empty grid still writes and reads.
    auto back = decodeWalkGrid(encodeWalkGrid(*g));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->cellStart.size(), 1u);

    // Sites but no geometry: nothing walkable, cropped to 0 x 0 with one cellStart entry.
    g = walkgrid_detail::buildWalkGrid({}, {{3, 0, 4}, {-2, 1, 0}}, WalkParams{}, &report, nullptr, 4);
    EXPECT_EQ(g->width, 0);
    EXPECT_EQ(g->height, 0);
    EXPECT_EQ(g->cellStart, std::vector<uint32_t>{0});
    EXPECT_EQ(report.keptRegions + report.leftOutRegions, 0);
    EXPECT_EQ(report.width, 0);
}

TEST(WalkBuild, WhichSourcesAndTrianglesCount) {
    struct Case {
        const char* what;
        int role;
        float maxExtent;
        float offsetX;  // of the floor from the site
        uint64_t triangles;
        bool walkable;
    };
    const Case cases[] = {
        {"a plain floor", 0, 0, 0, 2, true},
        {"a trigger contributes nothing", 3, 0, 0, 0, false},
        {"larger than its maxExtent", 0, 3.0f, 0, 0, false},
        {"within its maxExtent", 0, 5.0f, 0, 2, true},
        {"wholly beyond range", 0, 0, 60.0f, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Soup soup;
        auto& m = soup.add(1, c.role);
        m.quad(-2.05f + c.offsetX, -2.05f, 2.05f + c.offsetX, 2.05f, 0);
        m.maxExtent = c.maxExtent;
        WalkReport report;
        auto g = soup.build({{0, 0, 0}}, &report);
        EXPECT_EQ(report.triangles, c.triangles);
        EXPECT_EQ(walkableAt(*g, c.offsetX, 0, 0), c.walkable);
    }

    // An index equal to the vertex count drops its triangle; 7 indices make two triangles.
    Soup soup;
    auto& m = soup.add(1);
    m.quad(-2.05f, -2.05f, 2.05f, 2.05f, 0).quad(-2.05f, 2.05f, 2.05f, 4.05f, 0);
    m.idx[11] = uint32_t(m.pos.size() / 3);
    m.idx.push_back(0);
    WalkReport report;
    soup.build({{0, 0, 0}}, &report);
    EXPECT_EQ(report.triangles, 3u);
}

TEST(WalkBuild, SlopesAndExplicitFloors) {
    struct Case {
        const char* what;
        float deg;
        int role;
        uint64_t triangles;
        bool walkable;
    };
    const Case cases[] = {
        {"29 degrees is a floor", 29, 0, 2, true},
        {"31 degrees is not", 31, 0, 2, false},
        {"an explicit floor at 59 degrees", 59, 1, 2, true},
        {"an explicit floor at 61 degrees is skipped", 61, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Soup soup;
        soup.add(1, c.role).slope(-2.05f, -2.05f, 2.05f, 2.05f, 0, c.deg);
        WalkReport report;
        const float y = std::tan(c.deg * 3.14159265f / 180.0f) * 2.05f;
        WalkParams p;
        p.maxStep = 2.0f;  // steep floors still link cell to cell
        auto g = soup.build({{0, y, 0}}, &report, p);
        EXPECT_EQ(report.triangles, c.triangles);
        EXPECT_EQ(report.keptRegions > 0, c.walkable);
    }
}

TEST(WalkBuild, RangeLimitsTheExtent) {
    // A 200 m strip through the site is rasterised only within the site ± range.
    Soup soup;
    soup.add(1).quad(-100.05f, -1.05f, 100.05f, 1.05f, 0);
    WalkReport report;
    auto g = soup.build({{0, 0, 0}}, &report);
    EXPECT_EQ(report.triangles, 2u);
    EXPECT_GE(g->width, 1000);
    EXPECT_LE(g->width, 1006);
    EXPECT_GE(g->originX, -50.3f);
    EXPECT_TRUE(walkableAt(*g, 49.0f, 0, 0));
    EXPECT_TRUE(walkableAt(*g, -49.0f, 0, 0));

    // A box reaching into the cube counts; one just outside it in y does not.
    Soup high;
    high.add(1).quad(-2.05f, -2.05f, 2.05f, 2.05f, 0);
    high.add(2).quad(-2.05f, -2.05f, 2.05f, 2.05f, 50.5f);
    high.add(3).quad(-2.05f, -2.05f, 2.05f, 2.05f, 49.5f);
    high.build({{0, 0, 0}}, &report);
    EXPECT_EQ(report.triangles, 4u);
}

TEST(WalkBuild, BandCounts) {
    struct Case {
        int32_t height;
        int threads;
        int32_t bands;
    };
    for (const Case& c : {Case{40, 8, 2}, Case{2000, 8, 32}, Case{10, 8, 1}, Case{15, 1, 1},
                          Case{16, 1, 1}, Case{2000, 1, 4}, Case{2000, 3, 12}, Case{2000, 64, 32}}) {
        EXPECT_EQ(walkgrid_detail::bandCount(c.height, c.threads), c.bands)
            << c.height << " rows, " << c.threads << " threads";
    }
}

TEST(WalkBuild, TheResultKeepsThirtyCellsAroundTheWalkableCells) {
    // A 2 m floor in the middle of a 20 m field too steep to walk.
    Soup soup;
    soup.add(1).slope(-10.05f, -10.05f, 10.05f, 10.05f, -20.0f, 45);
    soup.add(2).quad(-1.05f, -1.05f, 1.05f, 1.05f, 0.0f);
    WalkReport report;
    auto g = soup.build({{0, 0, 0}}, &report);
    // The floor covers 22 columns; the crop adds 30 on each side.
    EXPECT_EQ(g->width, 22 + 60);
    EXPECT_EQ(report.width, g->width);
    EXPECT_EQ(report.height, g->height);
    EXPECT_NEAR(g->originX, -1.1f - 3.0f, 1e-4);
    EXPECT_EQ(report.spans, g->spans.size());
    EXPECT_EQ(g->cellStart.size(), size_t(g->width) * size_t(g->height) + 1);
}

// A 4 x 4 m room at x0 with blocking walls: -x wall `wx`, -z and +z walls `wz`, and a +x
// wall `wpx` unless it is 0 (open).
Soup& room(Soup& soup, float x0, int wx, int wz, int wpx) {
    soup.add(1).quad(x0 + 0.05f, 0.05f, x0 + 4.05f, 4.05f, 0);
    soup.add(wx, 2).box(x0 - 0.3f, 0, 0.05f, x0 - 0.02f, 2.5f, 4.05f);
    soup.add(wz, 2).box(x0 + 0.05f, 0, -0.3f, x0 + 4.05f, 2.5f, -0.02f).box(x0 + 0.05f, 0, 4.12f, x0 + 4.05f, 2.5f, 4.4f);
    if (wpx) soup.add(wpx, 2).box(x0 + 4.12f, 0, 0.05f, x0 + 4.4f, 2.5f, 4.05f);
    return soup;
}

TEST(WalkBuild, BlockersAndOpenEdges) {
    WalkReport report;
    {
        // Open to +x: the two-sided wall first, and the open side counted.
        Soup soup;
        room(soup, 0, 9, 7, 0).build({{2, 0, 2}}, &report);
        ASSERT_EQ(report.blockers.size(), 2u);
        EXPECT_EQ(report.blockers[0].first, 7);
        EXPECT_EQ(report.blockers[1].first, 9);
        EXPECT_GT(report.blockers[0].second, report.blockers[1].second);
        EXPECT_GT(report.openEdges, 30u);
    }
    {
        Soup soup;
        room(soup, 0, 9, 7, 5).build({{2, 0, 2}}, &report);
        EXPECT_EQ(report.blockers.size(), 3u);
        EXPECT_EQ(report.openEdges, 0u);
    }
    {
        // Two equal rooms walled by sources 9 and 5: equal counts, in ascending id.
        Soup soup;
        room(soup, 0, 9, 9, 9);
        room(soup, 10, 5, 5, 5).build({{2, 0, 2}, {12, 0, 2}}, &report);
        ASSERT_EQ(report.blockers.size(), 2u);
        EXPECT_EQ(report.blockers[0].first, 5);
        EXPECT_EQ(report.blockers[1].first, 9);
        EXPECT_EQ(report.blockers[0].second, report.blockers[1].second);
        EXPECT_EQ(report.openEdges, 0u);
    }
}

// A mixed soup: floors at several heights, a ramp, boxes, a pillar, a cut-out hedge, a
// see-through pane, an explicit floor and a seam.
Soup mixedSoup() {
    Soup soup;
    soup.add(1).quad(-6.05f, -6.05f, 6.05f, 6.05f, 0).quad(6.25f, -6.05f, 9.05f, 6.05f, 0.02f);
    soup.add(2).slope(-6.05f, 6.05f, -2.05f, 9.05f, 0, 20);
    soup.add(3, 2).box(-6.3f, 0, -6.3f, 9.3f, 2.5f, -6.1f);
    soup.add(4).box(1.0f, 0, 1.0f, 2.2f, 0.75f, 1.8f).box(-3.0f, 0, -2.0f, -2.4f, 0.2f, -1.4f);
    soup.add(5).cylinder(3.5f, -3.5f, 0.3f, 0, 2.6f, 16);
    auto& hedge = soup.add(6);
    hedge.box(-5.0f, 0, 3.0f, -1.0f, 1.2f, 3.4f);
    hedge.cutout = 1;
    auto& pane = soup.add(7);
    pane.box(4.0f, 0.8f, 2.0f, 4.1f, 2.0f, 5.0f);
    pane.seeThrough = 1;
    soup.add(8, 5).quad(-1.0f, -5.5f, 1.0f, -4.5f, 0.45f);
    // Bumpy ground of 0.1 m quads beyond the floors: over 65,536 triangles in one source.
    auto& ground = soup.add(9);
    const int n = 182;
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= n; ++j) {
            const float x = 9.5f + 0.1f * float(j), z = -9.0f + 0.1f * float(i);
            ground.vertex(x, 0.15f * std::sin(x * 1.3f) * std::cos(z * 0.9f), z);
        }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const uint32_t a = uint32_t(i * (n + 1) + j), c = a + uint32_t(n + 1);
            ground.tri(a, c, a + 1);
            ground.tri(a + 1, c, c + 1);
        }
    return soup;
}

TEST(WalkBuild, TheSameTextFromOneThreeAndEightThreads) {
    const Soup soup = mixedSoup();
    const std::vector<WalkSite> sites = {{0, 0, 0}, {7, 0, 0}, {-4, 0, 7}, {18, 0, 0}};
    std::string first;
    WalkReport firstReport;
    for (int threads : {1, 3, 8}) {
        SCOPED_TRACE(threads);
        WalkReport report;
        auto g = soup.build(sites, &report, WalkParams{}, threads);
        const std::string text = encodeWalkGrid(*g);
        ASSERT_FALSE(text.empty());
        if (first.empty()) {
            first = text;
            firstReport = report;
            EXPECT_GT(report.keptArea, 300.0);
            EXPECT_GT(report.triangles, 66000u);
            EXPECT_GT(report.bridgedArea, 0.0);
            continue;
        }
        EXPECT_EQ(text, first);
        EXPECT_EQ(report.blockers, firstReport.blockers);
        EXPECT_EQ(report.openEdges, firstReport.openEdges);
        EXPECT_EQ(report.keptArea, firstReport.keptArea);
        EXPECT_EQ(report.bridgedArea, firstReport.bridgedArea);
        EXPECT_EQ(report.spans, firstReport.spans);
    }
    // The built grid reads back with its flags and clearances.
    auto g = soup.build(sites, nullptr, WalkParams{}, 2);
    auto back = decodeWalkGrid(first);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->spans.size(), g->spans.size());
    for (size_t i = 0; i < g->spans.size(); ++i) {
        EXPECT_EQ(back->spans[i].flags, g->spans[i].flags);
        EXPECT_EQ(back->spans[i].clearance, g->spans[i].clearance);
        EXPECT_EQ(back->spans[i].extra, g->spans[i].extra);
    }
    EXPECT_EQ(back->area, double(float(g->area)));
}

TEST(WalkBuild, NonFiniteAndFarAwayInput) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    Soup soup;
    auto& m = soup.add(1);
    m.quad(-2.05f, -2.05f, 2.05f, 2.05f, 0);
    const uint32_t bad = m.vertex(nan, 0, 0), far = m.vertex(1e30f, 0, inf);
    m.tri(0, 1, bad);
    m.tri(far, 1, 2);
    WalkReport report;
    // A NaN site is dropped (the next one becomes the focus); a hotspot 3 km off does not
    // stretch the grid over 900 million cells.
    auto g = soup.build({{nan, 0, 0}, {0, 0, 0}, {3000, 0, 3000}, {0, inf, 0}}, &report);
    EXPECT_EQ(report.triangles, 2u);
    EXPECT_TRUE(walkableAt(*g, 0, 0, 0));
    EXPECT_LT(report.width, 200);
    EXPECT_LT(report.totalMs, 5000.0);
}

}  // namespace
