// Floors, seams and links of the builder, through whole builds of small synthetic soups.
#include <gtest/gtest.h>

#include <random>

#include "walk/tests/soup.h"
#include "walk/walk_analysis.h"

namespace {

using souptest::Soup;
using souptest::spanAt;
using souptest::walkableAt;

// The headroom limit is inclusive with the default parameters: a ceiling at 1.6 m still leaves the
// floor walkable, one at 1.59 m does not. The probe at (1, 1) lies outside the slab and holds the
// seed, so it shows that the flood ran at all.
TEST(WalkFloors, HeadroomDecidesClearFloors) {
    struct Case {
        float ceiling;
        bool walkable;
    };
    for (const Case& c : {Case{1.59f, false}, Case{1.6f, true}, Case{2.5f, true}}) {
        SCOPED_TRACE(c.ceiling);
        Soup soup;
        soup.add(1).quad(0.05f, 0.05f, 6.05f, 6.05f, 0);
        // A slab over the middle of the floor, its underside at the ceiling height.
        soup.add(2).quad(2.05f, 2.05f, 4.05f, 4.05f, c.ceiling);
        WalkReport report;
        auto g = soup.build({{1.0f, 0.0f, 1.0f}}, &report);
        EXPECT_TRUE(walkableAt(*g, 1.0f, 1.0f, 0));
        EXPECT_EQ(walkableAt(*g, 3.0f, 3.0f, 0), c.walkable);
    }
}

TEST(WalkFloors, SeamsAreBridgedUpToTheSeamWidth) {
    struct Case {
        const char* what;
        int gap;
        float seamWidth;
        double bridged;  // m²
    };
    // Each floor spans z from 0.05 to 2.05, which touches cell rows 0 to 20. A bridged column is
    // therefore 21 cells of 0.01 m². With 0.1 m cells a 0.25 m seam takes two columns (0.2 m) but
    // not three (0.3 m), and 0.09 m takes none.
    const Case cases[] = {
        {"one cell", 1, 0.25f, 21 * 0.01},
        {"two cells", 2, 0.25f, 2 * 21 * 0.01},
        {"three cells", 3, 0.25f, 0},
        {"one cell, seam width below a cell", 1, 0.09f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Soup soup;
        soup.add(1).quad(0.05f, 0.05f, 2.05f, 2.05f, 0);
        // Floor A ends inside cell column 20; B starts inside the column after the gap.
        const float x0 = 2.15f + 0.1f * float(c.gap);
        soup.add(2).quad(x0, 0.05f, x0 + 2.0f, 2.05f, 0.3f);
        WalkParams p;
        p.seamWidth = c.seamWidth;
        WalkReport report;
        auto g = soup.build({{1.0f, 0.0f, 1.0f}}, &report, p);
        EXPECT_NEAR(report.bridgedArea, c.bridged, 1e-6);
        if (c.bridged > 0) {
            // Heights interpolate between the floors: 1/2 for one cell, 1/3 and 2/3 for two.
            for (int k = 0; k < c.gap; ++k) {
                // Column 21 is the first empty one, and its centre is at 2.15. For a gap of two
                // the loop probes 2.15 and 2.25 and wants heights 0.1 and 0.2.
                const float x = 2.15f + 0.1f * float(k);
                const float want = 0.3f * float(k + 1) / float(c.gap + 1);
                const WalkSpan* s = spanAt(*g, x, 1.0f, want);
                ASSERT_NE(s, nullptr);
                EXPECT_NEAR(s->hi, want, 1e-5);
                // A bridge span has to carry bit 0x10 and also at least one of the walkable bits
                // 0x08 and 0x40, as bridging without walkability would still cut the floors apart.
                EXPECT_EQ(s->flags & 0x10, 0x10);
                EXPECT_TRUE(s->flags & 0x48);
            }
            // The only seed stands on floor A, so B can be walkable here only if the flood crossed
            // the bridge.
            EXPECT_TRUE(walkableAt(*g, x0 + 1.0f, 1.0f, 0.3f));
        } else {
            EXPECT_EQ(spanAt(*g, 2.15f, 1.0f, 0.0f), nullptr);
        }
    }
}

// With a gap of 1 the floor corners lie in cells (20, 20) and (22, 22), so the single cell (21,
// 21) joins them, 0.01 m². With a gap of 2 nothing may be bridged. Both floors get a seed, so
// neither depends on the seam to be reached.
TEST(WalkFloors, DiagonalSeams) {
    for (int gap : {1, 2}) {
        SCOPED_TRACE(gap);
        // Floor A over cells x, z < 20, floor B over x, z >= 20 + gap: they meet only across
        // the diagonal cells between their corners.
        Soup soup;
        soup.add(1).quad(0.05f, 0.05f, 2.05f, 2.05f, 0);
        const float b0 = 2.15f + 0.1f * float(gap);
        soup.add(2).quad(b0, b0, b0 + 2.0f, b0 + 2.0f, 0);
        WalkReport report;
        soup.build({{1.0f, 0.0f, 1.0f}, {b0 + 1.0f, 0.0f, b0 + 1.0f}}, &report);
        EXPECT_NEAR(report.bridgedArea, gap == 1 ? 0.01 : 0.0, 1e-6);
    }
}

TEST(WalkFloors, NoBridgeUnderObstacles) {
    struct Case {
        const char* what;
        int role;
        float lo, hi;
        bool bridged;
    };
    // Both floors lie at L = 0, the step limit is 0.4 m and the headroom 1.6 m. A top at -0.45 is
    // below -0.4 and does not matter, while one at -0.3 does. The rail at 0.5 cuts into the
    // headroom, and the beam at 1.8 is clear of it.
    const Case cases[] = {
        {"a low blocker below the seam", 2, -0.6f, -0.45f, true},
        {"a blocker reaching above L - step", 2, -0.6f, -0.3f, false},
        {"a rail above L + step within headroom", 0, 0.5f, 0.6f, false},
        {"a beam above headroom", 0, 1.8f, 1.9f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Soup soup;
        soup.add(1).quad(0.05f, 0.05f, 2.05f, 2.05f, 0);
        soup.add(2).quad(2.25f, 0.05f, 4.25f, 2.05f, 0);
        // The obstacle stands in the gap column [2.1, 2.2] only.
        soup.add(9, c.role).box(2.11f, c.lo, 0.05f, 2.19f, c.hi, 2.05f);
        WalkReport report;
        soup.build({{1.0f, 0.0f, 1.0f}}, &report);
        // A full seam gives 21 cells, 0.21 m², so 0.1 separates a bridged seam from a blocked one
        // without depending on the exact count.
        EXPECT_EQ(report.bridgedArea > 0.1, c.bridged) << report.bridgedArea;
    }
}

// The two heights straddle the 0.4 m step limit. The floors share the edge x = 3.05, so no seam
// needs bridging, and both are large and compact enough that the cut of small areas behind a step
// does not decide the result.
TEST(WalkFloors, LinksReachAcrossStepsUpToMaxStep) {
    for (float step : {0.39f, 0.41f}) {
        SCOPED_TRACE(step);
        // Two compact 9 m² floors side by side, the second `step` higher.
        Soup soup;
        soup.add(1).quad(0.05f, 0.05f, 3.05f, 3.05f, 0);
        soup.add(2).quad(3.05f, 0.05f, 6.05f, 3.05f, step);
        auto g = soup.build({{1.0f, 0.0f, 1.5f}});
        EXPECT_TRUE(walkableAt(*g, 1.0f, 1.5f, 0));
        EXPECT_EQ(walkableAt(*g, 4.5f, 1.5f, step), step < 0.4f);
    }
}

TEST(WalkFloors, StepCutsSeparateSmallOrThinAreas) {
    struct Case {
        const char* what;
        float side;  // of the second area, metres
        int role;
        bool walkable;
    };
    // The 0.3 m step is below the 0.4 m limit, so the links alone would keep all three cases
    // walkable. What differs is the size of the second area, 4.5² = 20.25 m² against 1.45² = 2.1
    // m², and the role, which exempts an explicit floor from the cut.
    const Case cases[] = {
        {"two 20 m² rooms keep the 0.3 m step", 4.5f, 0, true},
        {"a 2 m² alcove is cut off", 1.45f, 0, false},
        {"an explicit-floor alcove stays", 1.45f, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Soup soup;
        soup.add(1).quad(0.05f, 0.05f, 4.55f, 4.55f, 0);
        soup.add(2, c.role).quad(4.55f, 1.05f, 4.55f + c.side, 1.05f + c.side, 0.3f);
        auto g = soup.build({{2.0f, 0.0f, 2.0f}});
        EXPECT_TRUE(walkableAt(*g, 2.0f, 2.0f, 0));
        const float mid = 4.55f + c.side / 2;
        EXPECT_EQ(walkableAt(*g, mid, 1.05f + c.side / 2, 0.3f), c.walkable);
    }
}

TEST(WalkFloors, SmallPlateausAndPitsAreLedges) {
    struct Case {
        const char* what;
        float dy;
        int role;
        bool ledge;
    };
    // All the offsets are below the 0.4 m step limit, so a plain link would reach the patch. The
    // ledge rule applies at 0.2 m up or down, not at 0.1 m, and spares an explicit floor.
    const Case cases[] = {
        {"1 m² plateau 0.2 m up", 0.2f, 0, true},
        {"1 m² pit 0.2 m down", -0.2f, 0, true},
        {"explicit-floor plateau", 0.2f, 1, false},
        {"plateau only 0.1 m up", 0.1f, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Soup soup;
        // A 5 x 5 m floor with a 1 x 1 m hole, and the patch at dy in the hole.
        auto& f = soup.add(1);
        // Two full-width strips and two side pieces leave the hole open from 2.05 to 3.05 on both
        // axes, so the patch is the only surface at its centre, 2.55.
        f.quad(0.05f, 0.05f, 5.05f, 2.05f, 0).quad(0.05f, 3.05f, 5.05f, 5.05f, 0);
        f.quad(0.05f, 2.05f, 2.05f, 3.05f, 0).quad(3.05f, 2.05f, 5.05f, 3.05f, 0);
        soup.add(2, c.role).quad(2.05f, 2.05f, 3.05f, 3.05f, c.dy);
        auto g = soup.build({{1.0f, 0.0f, 1.0f}});
        EXPECT_TRUE(walkableAt(*g, 1.0f, 1.0f, 0));
        const WalkSpan* s = spanAt(*g, 2.55f, 2.55f, c.dy);
        ASSERT_NE(s, nullptr);
        EXPECT_NEAR(s->hi, c.dy, 1e-5);
        EXPECT_EQ((s->flags & 0x80) != 0, c.ledge);
        if (c.ledge) {
            // A ledge keeps its span and its height but must lose both walkable bits.
            EXPECT_EQ(s->flags & 0x48, 0);
        }
    }
}

TEST(WalkFloors, PartsByUnionsMatchTheFills) {
    // Mutual links between random spans: unions number the parts exactly as span-order fills.
    std::mt19937 rng(5);
    for (int round = 0; round < 20; ++round) {
        walkgrid_detail::Analysis a;
        const size_t n = 300 + rng() % 300;
        a.cs.spans.assign(n, {0, 0, 0, 0, 0});
        // Heights are multiples of 0.04, so the 0.05 tolerance in `near` joins spans on the same
        // or the next level (0.04 apart) and rejects those two levels apart (0.08).
        for (auto& s : a.cs.spans) s.hi = float(rng() % 5) * 0.04f;
        a.links.assign(n, {-1, -1, -1, -1});
        for (size_t k = 0; k < n; ++k) {
            const size_t i = rng() % n, j = rng() % n;
            const int m = int(rng() % 2);  // i's link m and j's link m + 2 point at each other
            // Skipping a slot already in use keeps the links mutual. Overwriting it would leave
            // the former partner pointing at a span that no longer points back.
            if (i == j || a.links[i][size_t(m)] >= 0 || a.links[j][size_t(m) + 2] >= 0) continue;
            a.links[i][size_t(m)] = int32_t(j);
            a.links[j][size_t(m) + 2] = int32_t(i);
        }
        std::vector<uint8_t> member(n);
        for (auto& b : member) b = rng() % 4 != 0;
        const auto isMember = [&](uint32_t i) { return member[i] != 0; };
        const auto near = [&](uint32_t u, uint32_t l) {
            return std::fabs(a.cs.spans[l].hi - a.cs.spans[u].hi) <= 0.05f;
        };
        std::vector<int32_t> byUnion, byFill;
        // The return values must agree as well as the labels, and the labels must be the same
        // numbers, not just the same grouping. About a quarter of the spans are not members, so
        // the parts also have to break at non-members.
        EXPECT_EQ(walkgrid_detail::labelParts(a, isMember, near, byUnion),
                  walkgrid_detail::fillParts(a, isMember, near, byFill));
        EXPECT_EQ(byUnion, byFill);
    }
}

}  // namespace
