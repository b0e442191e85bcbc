// Edge clearance, inner floors, regions and the final flags, through whole builds.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "walk/tests/soup.h"

namespace {

using souptest::Soup;
using souptest::spanAt;
using souptest::walkableAt;

TEST(WalkRegions, StraightEdgesGivePerpendicularDistances) {
    // A 6 x 6 m floor whose low-z side ends against a blocking wall: the cells beside the
    // wall get 0.5, 1.5, 2.5 ... cells to it, whatever their x, away from the corners.
    for (bool wall : {false, true}) {
        SCOPED_TRACE(wall);
        Soup soup;
        soup.add(1).quad(0.05f, 0.05f, 6.05f, 6.05f, 0);
        if (wall) soup.add(7, 2).box(0.05f, -0.1f, -0.25f, 6.05f, 2.5f, -0.02f);
        auto g = soup.build({{3.0f, 0.0f, 3.0f}});
        for (float x : {1.05f, 2.55f, 3.05f, 4.95f}) {
            const int want[] = {5, 15, 25, 35, 45};
            const uint8_t flags[] = {0x40, 0x08, 0x08, 0x08, 0x08};
            for (int row = 0; row < 5; ++row) {
                const WalkSpan* s = spanAt(*g, x, 0.05f + 0.1f * float(row), 0);
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(s->clearance, want[row]) << x << " row " << row;
                EXPECT_EQ(s->flags & 0x48, flags[row]) << x << " row " << row;
            }
        }
    }
}

TEST(WalkRegions, SlantedEdgesAreFittedAsLines) {
    // A floor whose low side is the line z = 0.5 x + 0.05 (a staircase of cells): distances
    // follow the line itself, not the corners of the staircase.
    Soup soup;
    auto& f = soup.add(1);
    const uint32_t a = f.vertex(0.05f, 0, 0.075f), b = f.vertex(6.05f, 0, 3.075f);
    const uint32_t c = f.vertex(6.05f, 0, 8.05f), d = f.vertex(0.05f, 0, 8.05f);
    f.tri(a, c, b);
    f.tri(a, d, c);
    auto g = soup.build({{2.0f, 0.0f, 5.0f}});
    std::vector<double> errs;
    for (int cx = 20; cx < 40; ++cx)
        for (int k = 1; k < 6; ++k) {
            const float x = 0.1f * float(cx) + 0.05f;
            const float z = std::ceil((0.5f * x + 0.075f) * 10.0f) / 10.0f + 0.1f * float(k) - 0.05f;
            const WalkSpan* s = spanAt(*g, x, z, 0);
            ASSERT_NE(s, nullptr);
            const float line = (z - 0.5f * x - 0.075f) / std::sqrt(1.25f);
            errs.push_back(double(s->clearance) - 100.0 * line);
        }
    // The cells' edge lies below the line by about a cell: what must not vary along the
    // edge is the offset.
    double mean = 0, var = 0;
    for (double e : errs) mean += e / double(errs.size());
    for (double e : errs) var += (e - mean) * (e - mean) / double(errs.size());
    EXPECT_LT(std::sqrt(var), 2.0);
}

TEST(WalkRegions, PillarDistancesGrowOutward) {
    Soup soup;
    soup.add(1).quad(0.05f, 0.05f, 8.05f, 8.05f, 0);
    soup.add(2).cylinder(4.0f, 4.0f, 0.4f, -0.1f, 2.5f, 24);
    auto g = soup.build({{1.0f, 0.0f, 1.0f}});
    // Along eight directions from the pillar the clearance grows by about 10 cm a cell and
    // stays within a cell of the distance to the outline.
    for (int k = 0; k < 8; ++k) {
        const float a = 0.785398f * float(k);
        int last = -1;
        for (float d = 0.6f; d < 2.0f; d += 0.1f) {
            const float x = 4.0f + d * std::cos(a), z = 4.0f + d * std::sin(a);
            const WalkSpan* s = spanAt(*g, x, z, 0);
            ASSERT_NE(s, nullptr);
            // The cell centre's distance to the 0.4 m outline.
            const float cx = std::floor((x - g->originX) / 0.1f) * 0.1f + g->originX + 0.05f;
            const float cz = std::floor((z - g->originZ) / 0.1f) * 0.1f + g->originZ + 0.05f;
            const float toOutline = std::hypot(cx - 4.0f, cz - 4.0f) - 0.4f;
            EXPECT_NEAR(s->clearance, toOutline * 100.0f, 12.0f) << k << " " << d;
            EXPECT_GE(int(s->clearance), last - 2) << k << " " << d;
            last = s->clearance;
        }
    }
}

TEST(WalkRegions, ExplicitFloorsAndSiteSeeding) {
    struct Case {
        const char* what;
        float stripWidth;  // metres; the strip is an explicit floor
        bool blockerBeside;
        uint8_t flags;
        uint8_t clearance;
    };
    const Case cases[] = {
        {"a one-cell explicit floor with nothing near is deep", 0.06f, false, 0x08, 20},
        {"a blocker at body height keeps it an edge", 0.06f, true, 0x00, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Soup soup;
        soup.add(1, 1).quad(1.02f, 0.05f, 1.02f + c.stripWidth, 3.05f, 0.5f);
        if (c.blockerBeside) soup.add(2, 2).box(1.12f, 0.0f, 0.05f, 1.18f, 2.0f, 3.05f);
        auto g = soup.build({{1.05f, 0.5f, 1.5f}});
        if (c.flags == 0) {
            EXPECT_EQ(g->width, 0);  // nothing is walkable
            continue;
        }
        const WalkSpan* s = spanAt(*g, 1.05f, 1.5f, 0.5f);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->flags & 0x48, c.flags);
        EXPECT_EQ(s->clearance, c.clearance);
    }
}

TEST(WalkRegions, SitesSeedRegionsAndTheLargestIsTheFallback) {
    struct Case {
        const char* what;
        float siteY;
        bool bigKept, smallKept;
    };
    const Case cases[] = {
        {"a site 0.5 m above the small floor seeds it", 0.5f, false, true},
        {"a site 0.7 m above seeds nothing: the largest is kept", 0.7f, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Soup soup;
        soup.add(1).quad(0.05f, 0.05f, 4.05f, 4.05f, 0);   // 16 m²
        soup.add(2).quad(8.05f, 0.05f, 10.05f, 2.05f, 0);  // 4 m², 4 m away
        WalkReport report;
        auto g = soup.build({{9.05f, c.siteY, 1.05f}}, &report);
        EXPECT_EQ(walkableAt(*g, 2.0f, 2.0f, 0), c.bigKept);
        EXPECT_EQ(walkableAt(*g, 9.0f, 1.0f, 0), c.smallKept);
        EXPECT_EQ(report.keptRegions, 1);
        EXPECT_EQ(report.leftOutRegions, 1);
        // A left-out region's inner floor is marked as such and not walkable.
        const WalkSpan* out = spanAt(*g, c.bigKept ? 9.0f : 2.0f, c.bigKept ? 1.0f : 2.0f, 0);
        if (out) {
            EXPECT_EQ(out->flags & 0x68, 0x20);
        }
        EXPECT_NEAR(report.keptArea + report.leftOutArea, 0.01 * (39 * 39 + 19 * 19), 0.2);
        EXPECT_EQ(g->area, report.keptArea);
    }
}

TEST(WalkRegions, SmallExplicitFloorsFarFromSitesNeedMinFloorArea) {
    for (float depth : {0.96f, 1.46f}) {  // 0.4 m² and 0.6 m² of cells
        SCOPED_TRACE(depth);
        Soup soup;
        soup.add(1).quad(0.05f, 0.05f, 4.05f, 4.05f, 0);
        soup.add(2, 5).quad(10.02f, 0.02f, 10.38f, 0.02f + depth, 0.0f);
        WalkReport report;
        auto g = soup.build({{2.0f, 0.0f, 2.0f}}, &report);
        const bool kept = depth > 1.0f;
        EXPECT_EQ(walkableAt(*g, 10.2f, 0.5f, 0), kept);
        EXPECT_EQ(report.keptRegions, kept ? 2 : 1);
        EXPECT_EQ(report.leftOutRegions, kept ? 0 : 1);
        if (!kept) {
            EXPECT_NEAR(report.leftOutArea, 0.4, 1e-6);
        }
    }
}

}  // namespace
