// Triangles of no area left out before upload: collinear and repeated corners go, thin but
// real triangles and anything not finite stay, and nothing is copied when nothing goes.
#include "render/slivers.h"

#include <limits>

#include <gtest/gtest.h>

namespace {

TEST(Slivers, OnlyTrianglesOfNoAreaAreLeftOut) {
    const float inf = std::numeric_limits<float>::infinity();
    // Vertex 0-2: a collinear triple as an arena model has it (one of the triangles that stalled
    // lavapipe for minutes at one view); 3-5 a unit triangle; 6-8 thin (1 mm over 10 m) but
    // real; 9 not finite.
    const std::vector<float> xyz = {-1.479487657546997f,
                                    -16.490283966064453f,
                                    3.6162118911743164f,
                                    -4.679491996765137f,
                                    -16.490283966064453f,
                                    5.2162184715271f,
                                    -7.079485893249512f,
                                    -16.490283966064453f,
                                    6.416215419769287f,
                                    0,
                                    0,
                                    0,
                                    1,
                                    0,
                                    0,
                                    0,
                                    1,
                                    0,
                                    0,
                                    0,
                                    0,
                                    10,
                                    0,
                                    0,
                                    5,
                                    0.001f,
                                    0,
                                    inf,
                                    0,
                                    0};
    const uint32_t n = 10;
    struct Case {
        const char* what;
        std::vector<uint32_t> indices;
        bool changed;
        std::vector<uint32_t> kept;
        uint32_t dropped;
    };
    const Case cases[] = {
        {"collinear", {3, 4, 5, 0, 1, 2, 4, 5, 3}, true, {3, 4, 5, 4, 5, 3}, 1},
        {"repeated corner", {3, 3, 4, 3, 4, 5}, true, {3, 4, 5}, 1},
        {"all of no area", {0, 1, 2, 5, 5, 5}, true, {}, 2},
        {"thin but real", {6, 7, 8, 3, 4, 5}, false, {}, 0},
        {"not finite", {9, 3, 4}, false, {}, 0},
        {"trailing partial triangle", {0, 1, 2, 3, 4, 5, 3}, true, {3, 4, 5}, 1},
        {"index past the vertices", {3, 4, 99}, false, {}, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> out = {7};
        uint32_t dropped = 0;
        EXPECT_EQ(render::dropSlivers(c.indices, xyz, n, out, dropped), c.changed) << c.what;
        if (!c.changed) {
            EXPECT_EQ(out, std::vector<uint32_t>{7}) << c.what;  // untouched
            continue;
        }
        EXPECT_EQ(out, c.kept) << c.what;
        EXPECT_EQ(dropped, c.dropped) << c.what;
    }
    // Too few positions for the vertex count: nothing is judged.
    std::vector<uint32_t> out;
    uint32_t dropped = 0;
    EXPECT_FALSE(render::dropSlivers({0, 1, 2}, {0, 0, 0}, 3, out, dropped));
}

}  // namespace
