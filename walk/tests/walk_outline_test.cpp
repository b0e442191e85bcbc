// The walk grid's outline: closed around a round floor and close to its rim, one outline
// per floor level, and nothing from grids that cannot be read.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "walk/tests/cell_grid.h"
#include "walk/walk_grid.h"

namespace {

using gridtest::CellGrid;
using Seg = std::array<float, 6>;

// The first callback's output is dropped; each edge from the second is stored flat as ax, ay, az,
// bx, by, bz, so end e starts at index 3 * e.
std::vector<Seg> outlineOf(const WalkGrid& g) {
    std::vector<Seg> segs;
    g.outline([](const float*, const float*, const float*, bool) {},
              [&](const float* a, const float* b) {
                  segs.push_back({a[0], a[1], a[2], b[0], b[1], b[2]});
              });
    return segs;
}

// A round floor of radius r (metres) at height y centred in the grid.
void roundFloor(CellGrid& c, float r, float y) {
    // The centre is half the grid's extent: 40 cells of 0.1 m put it at 2.0, the value the tests
    // measure radii from. A cell is filled when its midpoint lies within r, so the raw rim is
    // stepped.
    const float cx = c.w * c.c / 2, cz = c.h * c.c / 2;
    for (int j = 0; j < c.h; ++j)
        for (int i = 0; i < c.w; ++i)
            if (std::hypot((float(i) + 0.5f) * c.c - cx, (float(j) + 0.5f) * c.c - cz) <= r)
                c.span(i, j, y - 0.1f, y, gridtest::kWalkFloor);
}

TEST(WalkOutline, RoundFloorIsClosedAndFollowsTheRim) {
    CellGrid c(40, 40);
    roundFloor(c, 1.4f, 0.3f);
    c.clearances();
    const WalkGrid g = c.finish();
    const std::vector<Seg> segs = outlineOf(g);
    // The rim is about 8.8 m long, some 88 cell widths, so 40 is a loose minimum that also keeps
    // the loop below from passing on too few segments.
    ASSERT_GT(segs.size(), 40u);
    for (size_t i = 0; i < segs.size(); ++i)
        for (int end = 0; end < 2; ++end) {
            const float x = segs[i][size_t(3 * end)], y = segs[i][size_t(3 * end + 1)],
                        z = segs[i][size_t(3 * end + 2)];
            EXPECT_NEAR(y, 0.3f, 1e-5f);
            // One cell width is the tolerance, since the floor itself is only known per cell.
            EXPECT_NEAR(std::hypot(x - 2, z - 2), 1.4f, c.c) << x << " " << z;
            // Closed: this end is another segment's other end.
            bool met = false;
            for (size_t k = 0; k < segs.size() && !met; ++k) {
                if (k == i) continue;
                // Matching start only to end also demands that neighbouring segments run the same
                // way round.
                const int other = 1 - end;
                met = std::hypot(segs[k][size_t(3 * other)] - x,
                                 segs[k][size_t(3 * other + 2)] - z) <= 1e-4f;
            }
            EXPECT_TRUE(met) << "open end at " << x << " " << z;
        }
}

TEST(WalkOutline, EachFloorLevelHasItsOwn) {
    CellGrid c(30, 30);
    roundFloor(c, 1.2f, 0);
    roundFloor(c, 0.6f, 2.5f);
    c.clearances();
    const WalkGrid g = c.finish();
    size_t low = 0, high = 0;
    for (const Seg& s : outlineOf(g)) {
        // Both discs share the centre 1.5, so height alone decides which radius a segment must
        // match.
        const float r = std::hypot(s[0] - 1.5f, s[2] - 1.5f);
        if (std::fabs(s[1]) < 1e-5f) {
            ++low;
            EXPECT_NEAR(r, 1.2f, c.c);
        } else {
            ASSERT_NEAR(s[1], 2.5f, 1e-5f);
            ++high;
            EXPECT_NEAR(r, 0.6f, c.c);
        }
    }
    // Without these counts a missing level would go unnoticed.
    EXPECT_GT(low, 0u);
    EXPECT_GT(high, 0u);
}

TEST(WalkOutline, UnreadableGridsGiveNothing) {
    CellGrid c(6, 6);
    c.floor(1, 1, 4, 4, 0);
    c.clearances();
    WalkGrid short_ = c.finish();
    // A cell's spans end where the next cell's start, so the last cell now has no end.
    short_.cellStart.pop_back();
    WalkGrid beyond = c.finish();
    beyond.cellStart.back() = uint32_t(beyond.spans.size() + 5);
    WalkGrid noCell = c.finish();
    noCell.params[0] = 0;
    for (const WalkGrid* g : {&short_, &beyond, &noCell}) EXPECT_TRUE(outlineOf(*g).empty());
    // The undamaged grid does give an outline, so the empty results above come from the damage.
    EXPECT_FALSE(outlineOf(c.finish()).empty());
}

}  // namespace
