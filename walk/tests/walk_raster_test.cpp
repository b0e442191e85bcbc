// The span raster: merge rules of one cell, the height range a triangle gives each cell,
// flattening and the band runner.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <thread>

#include "walk/walk_raster.h"

namespace {

using walkgrid_detail::CellSpans;
using walkgrid_detail::Raster;

// Feeds hand-made intervals and triangles to small rasters and compares the span lists they leave
// in each cell. cellAfter replays In records through Raster::add and returns the surviving nodes
// as Out records, while spansOf reads just the heights; both follow heads and next down to -1, so
// they show the order of a list as well as its content. A Raster needs init first, and its cell
// numbers count from the band's own first row. The last tests join bands into one CellSpans and
// check how parallelBands shares rows between threads and passes on an exception.
struct In {
    float lo, hi;
    uint8_t flags;
    int32_t source;
    uint8_t cut;
};
struct Out {
    float lo, hi;
    uint8_t flags;
    int32_t source;
    uint8_t cut;
};

// The raster is one column by one row, so cell 0 is its only cell. The adds run in the order
// given, because a merge depends on what the cell already holds.
std::vector<Out> cellAfter(const std::vector<In>& adds) {
    Raster r;
    r.init(0, 0, 0.1f, 1, 0, 1);
    for (const In& a : adds) r.add(0, a.lo, a.hi, a.flags, a.source, a.cut);
    std::vector<Out> out;
    for (int32_t i = r.heads[0]; i != -1; i = r.nodes[size_t(i)].next) {
        const auto& n = r.nodes[size_t(i)];
        out.push_back({n.lo, n.hi, n.flags, n.source, n.cut});
    }
    return out;
}

TEST(WalkRaster, MergeRules) {
    struct Case {
        const char* what;
        std::vector<In> adds;
        std::vector<Out> want;
    };
    const Case cases[] = {
        {"floors 0.08 m apart merge", {{0, 0.5f, 1, 1, 0}, {0.58f, 0.6f, 1, 2, 0}},
         {{0, 0.6f, 1, 2, 0}}},
        {"floors 0.12 m apart stay two", {{0, 0.5f, 1, 1, 0}, {0.62f, 0.7f, 1, 2, 0}},
         {{0, 0.5f, 1, 1, 0}, {0.62f, 0.7f, 1, 2, 0}}},
        {"near tops or their floor bits, the higher gives the source",
         {{0.9f, 0.97f, 0x05, 1, 0}, {0.95f, 1.0f, 0x01, 2, 0}},
         {{0.9f, 1.0f, 0x05, 2, 0}}},
        {"a lower top added keeps the higher top's source",
         {{0.95f, 1.0f, 0x01, 2, 0}, {0.9f, 0.97f, 0x05, 1, 0}},
         {{0.9f, 1.0f, 0x05, 2, 0}}},
        {"solid 0.9 over cut-out 1.0 wins and clears the cut bits",
         {{0.5f, 1.0f, 0x01, 1, 3}, {0.8f, 0.9f, 0x01, 2, 0}},
         {{0.5f, 1.0f, 0x01, 2, 0}}},
        {"solid 0.8 under cut-out 1.0 follows the general rules",
         {{0.5f, 1.0f, 0x05, 1, 3}, {0.7f, 0.8f, 0x00, 2, 0}},
         {{0.5f, 1.0f, 0x05, 1, 1}}},
        {"cut-out over a solid top within 0.15 takes the solid's flags",
         {{0.5f, 1.0f, 0x05, 1, 0}, {0.9f, 1.1f, 0x00, 2, 3}},
         {{0.5f, 1.1f, 0x05, 1, 0}}},
        {"a blocker merged with a higher floor keeps bit 1",
         {{0, 1.0f, 0x01, 1, 0}, {0.5f, 0.6f, 0x02, 2, 0}},
         {{0, 1.0f, 0x03, 1, 0}}},
        {"a floor over a blocker keeps bit 1 too",
         {{0, 2.0f, 0x02, 1, 0}, {1.95f, 2.0f, 0x01, 2, 0}},
         {{0, 2.0f, 0x03, 2, 0}}},
        {"a bridged interval sets bits 0 and 4 and clears cut bits",
         {{0.5f, 1.0f, 0x00, 1, 3}, {1.02f, 1.02f, 0x11, -1, 0}},
         {{0.5f, 1.02f, 0x11, -1, 0}}},
        {"both cut-out: equal tops keep the common bits",
         {{0, 1.0f, 0x00, 1, 3}, {0.2f, 1.02f, 0x00, 2, 3}},
         {{0, 1.02f, 0x00, 2, 3}}},
        {"an interval bridging two spans merges all three",
         {{0, 0.2f, 1, 1, 0}, {1.0f, 1.2f, 1, 2, 0}, {0.25f, 0.95f, 0, 3, 0}},
         {{0, 1.2f, 1, 2, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Out> got = cellAfter(c.adds);
        // A wrong count ends the test here, since the loop below uses got's size to index both
        // lists.
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_FLOAT_EQ(got[i].lo, c.want[i].lo);
            EXPECT_FLOAT_EQ(got[i].hi, c.want[i].hi);
            EXPECT_EQ(got[i].flags, c.want[i].flags);
            EXPECT_EQ(got[i].source, c.want[i].source);
            EXPECT_EQ(got[i].cut, c.want[i].cut);
        }
    }
}

TEST(WalkRaster, CellListsStaySortedAndApartAndReuseNodes) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> h(0, 20), len(0, 1);
    Raster r;
    r.init(0, 0, 0.1f, 4, 0, 1);
    for (int k = 0; k < 4000; ++k) {
        const float lo = h(rng);
        // The order in which these arguments draw from rng is up to the compiler, so the exact
        // intervals can differ between builds. The checks below therefore test rules of the lists
        // and not particular spans.
        r.add(int32_t(rng() % 4), lo, lo + len(rng), uint8_t(rng() % 8), int32_t(k), uint8_t(rng() % 4));
    }
    size_t live = 0;
    for (int cell = 0; cell < 4; ++cell) {
        // Far below the lowest possible lo, so the first span of a cell passes the gap check.
        float prevHi = -1e30f;
        for (int32_t i = r.heads[size_t(cell)]; i != -1; i = r.nodes[size_t(i)].next) {
            const auto& n = r.nodes[size_t(i)];
            // Strictly more than 0.1: spans closer than that should have been merged, and a
            // negative gap would mean that the list is out of order or overlaps.
            EXPECT_GT(n.lo - prevHi, 0.1f);
            EXPECT_LE(n.lo, n.hi);
            prevHi = n.hi;
            ++live;
        }
    }
    // Merged nodes go back to the free list and are taken again: nothing leaks from the pool,
    // and 4000 adds into four cells never needed more than a few dozen nodes.
    size_t free = 0;
    for (int32_t i = r.freeHead; i != -1; i = r.nodes[size_t(i)].next) ++free;
    // A node is either in one cell's list or in the free list. One that a merge dropped without
    // freeing it would make the sum too small.
    EXPECT_EQ(live + free, r.nodes.size());
    EXPECT_LT(r.nodes.size(), 200u);
}

// The cell number is row times width plus column within this raster, and the pairs come out in
// list order.
std::vector<std::pair<float, float>> spansOf(const Raster& r, int cell) {
    std::vector<std::pair<float, float>> out;
    for (int32_t i = r.heads[size_t(cell)]; i != -1; i = r.nodes[size_t(i)].next)
        out.push_back({r.nodes[size_t(i)].lo, r.nodes[size_t(i)].hi});
    return out;
}

TEST(WalkRaster, TrianglesGiveTheirExactHeightRangePerCell) {
    // A triangle inside one cell: one span from its lowest to its highest vertex.
    {
        Raster r;
        r.init(0, 0, 0.1f, 3, 0, 3);
        const float a[3] = {0.12f, 1.0f, 0.12f}, b[3] = {0.18f, 1.3f, 0.13f}, c[3] = {0.15f, 0.9f, 0.19f};
        r.triangle(a, b, c, 1, 5, 0);
        // Cell 4 is column 1 of row 1, x and z both 0.1 to 0.2, which holds all three vertices.
        // The other eight cells must stay empty.
        for (int cell = 0; cell < 9; ++cell) {
            const auto s = spansOf(r, cell);
            if (cell == 4) {
                ASSERT_EQ(s.size(), 1u);
                EXPECT_FLOAT_EQ(s[0].first, 0.9f);
                EXPECT_FLOAT_EQ(s[0].second, 1.3f);
            } else {
                EXPECT_TRUE(s.empty()) << cell;
            }
        }
    }
    // A vertical wall along x from x = 0.05 to 0.35 at z = 0.15, rising from 0 to 1 along x:
    // each cell gets the wall's range over that cell's x stretch.
    {
        Raster r;
        r.init(0, 0, 0.1f, 5, 0, 3);
        // Seen from above this triangle is a line with no area, so its cells have to come from its
        // edges and not from a footprint.
        const float a[3] = {0.05f, 0.0f, 0.15f}, b[3] = {0.35f, 0.0f, 0.15f}, c[3] = {0.35f, 1.0f, 0.15f};
        r.triangle(a, b, c, 0, 1, 0);
        for (int col = 0; col < 5; ++col) {
            // Row 1 starts at cell 5 and covers z 0.1 to 0.2, with the wall in its middle. Column
            // 4 starts at x 0.4, past the wall's end at 0.35.
            const auto s = spansOf(r, 5 + col);
            if (col == 4) {
                EXPECT_TRUE(s.empty()) << col;
                continue;
            }
            ASSERT_EQ(s.size(), 1u) << col;
            EXPECT_NEAR(s[0].first, 0.0f, 1e-5);
            // The top edge rises 1/0.3 per metre of x: at the cell's far side (widened 1e-4).
            const float xe = std::min(0.35f, 0.1f * float(col + 1) + 1e-4f);
            EXPECT_NEAR(s[0].second, (xe - 0.05f) / 0.3f, 1e-4) << col;
        }
        EXPECT_TRUE(spansOf(r, 0).empty());
        EXPECT_TRUE(spansOf(r, 10).empty());
    }
    // A big sloped triangle: cells wholly inside take the plane's range over their corners;
    // every cell's range lies within the triangle's heights.
    {
        Raster r;
        r.init(0, 0, 0.1f, 20, 0, 20);
        // These vertices lie on the plane y = x / 2, so the cell from x 0.5 to 0.6 spans 0.25 to
        // 0.30 whatever its z.
        const float a[3] = {0.0f, 0.0f, 0.0f}, b[3] = {2.0f, 1.0f, 0.0f}, c[3] = {0.0f, 0.0f, 2.0f};
        r.triangle(a, b, c, 1, 1, 0);
        const auto s = spansOf(r, 3 * 20 + 5);  // x 0.5..0.6, z 0.3..0.4: inside
        ASSERT_EQ(s.size(), 1u);
        EXPECT_NEAR(s[0].first, 0.25f, 1e-5);
        EXPECT_NEAR(s[0].second, 0.30f, 1e-5);
        int touched = 0;
        for (int cell = 0; cell < 400; ++cell)
            for (const auto& sp : spansOf(r, cell)) {
                ++touched;
                EXPECT_GE(sp.first, -1e-4f);
                EXPECT_LE(sp.second, 1.0f + 1e-4f);
            }
        // The triangle covers the cells whose column plus row is at most 19, which makes 210. A
        // raster that took only cells wholly inside would stay below 200.
        EXPECT_GT(touched, 200);
    }
    // Rows outside the band and non-finite vertices touch nothing.
    {
        Raster r;
        // The band holds rows 10 and 11, z 1.0 to 1.2, and the first triangle ends at z 0.9.
        r.init(0, 0, 0.1f, 4, 10, 2);
        const float a[3] = {0.05f, 0, 0.05f}, b[3] = {0.35f, 0, 0.05f}, c[3] = {0.05f, 0, 0.9f};
        r.triangle(a, b, c, 1, 1, 0);
        // Its z of 1.05 lies inside the band, so only the NaN in x can keep this triangle out.
        const float n[3] = {NAN, 0, 1.05f};
        r.triangle(n, b, c, 1, 1, 0);
        size_t count = 0;
        for (int cell = 0; cell < 8; ++cell) count += spansOf(r, cell).size();
        EXPECT_EQ(count, 0u);
        // Runs from z 1.01 to 1.15 and so crosses both rows: local cell 0 is column 0 of row 10,
        // cell 4 is column 0 of row 11.
        const float a2[3] = {0.05f, 0, 1.01f}, b2[3] = {0.35f, 0, 1.01f}, c2[3] = {0.05f, 0, 1.15f};
        r.triangle(a2, b2, c2, 1, 1, 0);
        EXPECT_EQ(spansOf(r, 0).size(), 1u);
        EXPECT_EQ(spansOf(r, 4).size(), 1u);
    }
}

TEST(WalkRaster, FlatteningFollowsBandsRowsAndLists) {
    std::vector<Raster> bands(2);
    bands[0].init(0, 0, 0.1f, 2, 0, 1);
    bands[1].init(0, 0, 0.1f, 2, 1, 2);
    bands[0].add(1, 0.5f, 0.6f, 1, 7, 0);
    // Added after the higher span but expected before it, so the output must follow the sorted
    // list and not the order of the adds.
    bands[0].add(1, 0.0f, 0.1f, 1, 8, 0);
    bands[1].add(3, 2.0f, 2.5f, 2, 9, 3);
    CellSpans cs;
    walkgrid_detail::flatten(bands, cs);
    // Cell c owns the spans from cellStart[c] up to cellStart[c + 1], hence seven entries for six
    // cells. Band 1 begins at row 1, so its local cell 3 becomes cell 2 + 3 = 5.
    EXPECT_EQ(cs.cellStart, (std::vector<uint32_t>{0, 0, 2, 2, 2, 2, 3}));
    ASSERT_EQ(cs.spans.size(), 3u);
    EXPECT_EQ(cs.spans[0].source, 8);
    EXPECT_EQ(cs.spans[1].source, 7);
    EXPECT_EQ(cs.spans[2].source, 9);
    EXPECT_EQ(cs.spans[2].cut, 3);
}

TEST(WalkRaster, BandsRunOnceEachOverTheirRows) {
    for (int threads : {1, 3, 8, 20}) {
        for (int bands : {1, 5, 32}) {
            SCOPED_TRACE(threads * 100 + bands);
            std::mutex m;
            std::set<int> seen;
            std::set<size_t> ids;
            std::vector<std::pair<int, int>> rows(static_cast<size_t>(bands));
            // 101 rows do not divide evenly by 5 or 32, so rounding matters: five bands start at
            // 0, 20, 40, 60 and 80, and the last takes 21 rows.
            walkgrid_detail::parallelBands(101, bands, [&](int32_t r0, int32_t r1, int32_t b) {
                // Bands may run at the same time, and the sets and the vector are shared between
                // them.
                std::lock_guard<std::mutex> lock(m);
                EXPECT_TRUE(seen.insert(b).second);
                rows[size_t(b)] = {r0, r1};
                ids.insert(std::hash<std::thread::id>()(std::this_thread::get_id()));
            }, threads);
            EXPECT_EQ(int(seen.size()), bands);
            // An upper bound only, because a quick thread may take several bands. Asking for 20
            // threads with 32 bands still allows no more than 8.
            EXPECT_LE(int(ids.size()), std::min({threads, bands, 8}));
            for (int b = 0; b < bands; ++b) {
                EXPECT_EQ(rows[size_t(b)].first, b * 101 / bands);
                EXPECT_EQ(rows[size_t(b)].second, (b + 1) * 101 / bands);
            }
        }
    }
}

TEST(WalkRaster, ABandsFailureReachesTheCaller) {
    // An allocation failing on a worker comes back to the caller (which turns it into the
    // builder's empty grid) after every band has run, instead of ending the process.
    for (int threads : {1, 4}) {
        std::atomic<int> ran{0};
        EXPECT_THROW(walkgrid_detail::parallelBands(64, 8, [&](int32_t, int32_t, int32_t b) {
            // Counted before the throw, so the failing band is included in the 8. With one thread
            // too, bands 6 and 7 must still run after band 5 has failed.
            ++ran;
            if (b == 5) throw std::bad_alloc();
        }, threads), std::bad_alloc);
        EXPECT_EQ(ran.load(), 8);
    }
}

}  // namespace
