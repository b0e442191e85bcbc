// The canvas's shapes against coverages computed here in double precision: interior spans
// byte for byte (integer blend when translucent), edge and corner pixels within 1, nothing
// outside the shape's range or the clip, and nothing at all for empty or non-finite shapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "switcher/canvas.h"

namespace {

// A background that differs from pixel to pixel, with A = 0 so every write shows.
void paint(Canvas& c) {
    // The values wrap modulo 256, so a stray write or a read from the wrong place is likely to
    // differ from its neighbours as well as from the drawn colour.
    for (int32_t y = 0; y < Canvas::kHeight; ++y)
        for (int32_t x = 0; x < Canvas::kWidth; ++x) {
            uint8_t* p = &c.pixels[(size_t(y) * Canvas::kWidth + size_t(x)) * 4];
            p[0] = uint8_t(x * 7 + y);
            p[1] = uint8_t(y * 3);
            p[2] = uint8_t(100 + (x ^ y) % 50);
            p[3] = 0;
        }
}

// Takes the signed distance from the pixel centre (px, py) to the rounded outline, negative
// inside, and turns it into coverage as 0.5 - d, clamped to 0..1. Where u and v are both positive
// the centre lies in a corner square, so the distance runs from the corner circle's centre;
// elsewhere the nearest straight edge decides. With x0 = 10.5 and k = 0, pixel 10 has its centre
// on the edge, giving d = 0 and coverage 0.5, while pixel 11 has d = -1 and coverage 1.
double coverage(double x0, double y0, double x1, double y1, double k, double px, double py) {
    const double v = std::max(y0 + k - py, py - (y1 - k));
    const double u = std::max({px - (x1 - k), (x0 + k) - px, 0.0});
    const double d = (u > 0 && v > 0) ? std::sqrt(u * u + v * v) - k
                                      : std::max({x0 - px, px - x1, y0 - py, py - y1});
    return std::clamp(0.5 - d, 0.0, 1.0);
}

// Arguments for one rect or ring call. A negative r2 gives the lower corners the radius r, and r2
// = 0 makes them square. w is used for rings alone, and r2 for rects alone.
struct Shape {
    const char* what;
    bool ring;
    float x0, y0, x1, y1, r, w, alpha, r2;
    uint32_t colour;
};

// Whether pixel (i, j) of a rect lies in its interior span (and not evaluated alone).
bool inSpan(const Shape& s, int32_t i, int32_t j) {
    // The wider of the two radii decides for both ends, so one column range serves the upper and
    // the lower corner rows.
    const double R = s.r2 >= 0 ? std::max(s.r, s.r2) : s.r;
    // The pixel row must stay a whole pixel clear of the top and bottom edges: y0 = 20.5 and y1 =
    // 40.5 admit rows 22 to 38.
    if (!(j >= s.y0 + 1 && j + 1 <= s.y1 - 1)) return false;
    const bool clear = j >= s.y0 + R + 1 && j + 1 <= s.y1 - R - 1;
    // Rows clear of the corners start one pixel inside the sides, the others one pixel past the
    // radius. The 48-high pill with radius 24 has no clear row, so between x = 100 and x = 300 its
    // spans cover columns 125 to 274.
    const double in = clear ? 1 : R + 1;
    return i >= std::ceil(s.x0 + in) && i < std::floor(s.x1 - in);
}

// Rebuilds the expected value of each pixel from the untouched background and compares it with
// what was drawn. It stops after five wrong pixels, so that a misplaced shape does not flood the
// log.
void check(const Shape& s, const Canvas& before, const Canvas& after) {
    const uint8_t nc[3] = {uint8_t(s.colour >> 16), uint8_t(s.colour >> 8), uint8_t(s.colour)};
    // The range is rounded outwards and then cut to the picture: a left edge at -20.5 starts at
    // column 0, a top edge at 780.25 at row 780. Pixels beyond it must keep their background bytes
    // exactly.
    const int32_t rb = std::max<int32_t>(0, int32_t(std::floor(s.y0)));
    const int32_t re = std::min<int32_t>(Canvas::kHeight, int32_t(std::ceil(s.y1)));
    const int32_t cb = std::max<int32_t>(0, int32_t(std::floor(s.x0)));
    const int32_t ce = std::min<int32_t>(Canvas::kWidth, int32_t(std::ceil(s.x1)));
    int bad = 0;
    for (int32_t j = 0; j < Canvas::kHeight && bad < 5; ++j)
        for (int32_t i = 0; i < Canvas::kWidth && bad < 5; ++i) {
            const size_t at = (size_t(j) * Canvas::kWidth + size_t(i)) * 4;
            const uint8_t* o = &before.pixels[at];
            const uint8_t* n = &after.pixels[at];
            uint8_t want[4] = {o[0], o[1], o[2], o[3]};
            bool exact = true;
            if (j >= rb && j < re && i >= cb && i < ce) {
                const double px = i + 0.5, py = j + 0.5;
                double c;
                if (s.ring) {
                    // The hole's radius shrinks by the ring's width but not below 0, so r = 4 with
                    // w = 6 leaves a square-cornered hole.
                    const double ik = std::max(double(s.r) - s.w, 0.0);
                    // Outer coverage minus the hole's coverage leaves the band. When w exceeds
                    // half the size, the hole's edges cross and its coverage is 0 throughout, so
                    // the ring becomes a filled shape.
                    c = (coverage(s.x0, s.y0, s.x1, s.y1, s.r, px, py) -
                         coverage(s.x0 + s.w, s.y0 + s.w, s.x1 - s.w, s.y1 - s.w, ik, px, py)) *
                        s.alpha;
                } else if (inSpan(s, i, j)) {
                    // A negative c skips the fractional blend further down, since the span's bytes
                    // are already settled here and must match exactly.
                    c = -1;
                    if (s.alpha >= 0.998) {
                        for (int b = 0; b < 3; ++b) want[b] = nc[b];
                    } else {
                        // The weight is truncated to 256ths: 0.5 gives 128, and 0.0039 gives 0,
                        // which leaves the colour bytes as they were. Clamping first keeps a
                        // negative alpha out of the unsigned conversion. With weight 128, colour
                        // 255 over background 100 gives 45440 >> 8 = 177.
                        const uint32_t a = uint32_t(std::max(s.alpha, 0.0f) * 256);
                        for (int b = 0; b < 3; ++b)
                            want[b] = uint8_t((nc[b] * a + o[b] * (256 - a)) >> 8);
                    }
                    // A becomes 255 even when the weight is 0, so a span still marks its pixels.
                    want[3] = 255;
                } else {
                    const double mid = (double(s.y0) + s.y1) / 2;
                    // The picture row's centre against the shape's middle chooses between upper
                    // and lower radius.
                    const double k = (s.r2 < 0 || py < mid) ? s.r : s.r2;
                    c = coverage(s.x0, s.y0, s.x1, s.y1, k, px, py) * s.alpha;
                }
                // At or below 0.002 the pixel counts as undrawn and must stay exactly as it was, A
                // included. From 0.998 up, the colour replaces the background without blending.
                if (c > 0.002) {
                    exact = false;
                    for (int b = 0; b < 3; ++b)
                        want[b] = c >= 0.998 ? nc[b]
                                             : uint8_t(std::trunc(o[b] + (nc[b] - o[b]) * c + 0.5));
                    want[3] = 255;
                }
            }
            for (int b = 0; b < 4; ++b) {
                const int diff = std::abs(int(n[b]) - int(want[b]));
                // The tolerance of 1 is for blended colour bytes, where float and double
                // arithmetic may round differently; A gets none.
                if (diff > (exact || b == 3 ? 0 : 1)) {
                    ADD_FAILURE() << s.what << ": pixel (" << i << ", " << j << ") byte " << b
                                  << " is " << int(n[b]) << ", wanted " << int(want[b]);
                    ++bad;
                    break;
                }
            }
        }
}

TEST(Canvas, ShapesMatchTheirCoverage) {
    const Shape shapes[] = {
        {"half-pixel edges", false, 10.5f, 20.5f, 60.5f, 40.5f, 0, 0, 1, -1, 0xff8000},
        {"pill 48 high", false, 100, 100, 300, 148, 24, 0, 1, -1, 0x20c040},
        {"upper corners only", false, 400, 50, 560, 150, 8, 0, 1, 0, 0x3366ff},
        {"four corners", false, 400, 200, 560, 300, 8, 0, 1, -1, 0x3366ff},
        {"translucent, larger lower radius", false, 600, 50, 760, 170, 4, 0, 0.5f, 12, 0xffffff},
        {"translucent corners", false, 600, 200.3f, 700.7f, 290.6f, 8, 0, 0.37f, -1, 0x102030},
        {"alpha below 0.002", false, 800, 50, 900, 150, 8, 0, 0.001f, -1, 0xffffff},
        {"alpha between 1/256 and 0.002", false, 800, 200, 900, 300, 8, 0, 0.0039f, -1, 0xffffff},
        {"radius beyond half the width", false, 950, 50, 970, 150, 30, 0, 1, -1, 0xabcdef},
        {"cut by the picture's edges", false, -20.5f, 780.25f, 30, 830, 8, 0, 0.8f, -1, 0x777777},
        {"ring", true, 50, 400, 250, 600, 11, 2, 1, 0, 0xeceae6},
        {"translucent ring at fractions", true, 300.4f, 400.6f, 480.2f, 590.9f, 8, 1, 0.6f, 0,
         0x5c5e63},
        {"ring with w >= r", true, 550, 400, 700, 520, 4, 6, 1, 0, 0xd9534f},
        {"ring wider than half", true, 750, 400, 790, 430, 8, 30, 1, 0, 0x00ff00},
    };
    for (const Shape& s : shapes) {
        // A new pair of canvases for each shape keeps one shape's pixels out of the next one's
        // background.
        Canvas before;
        paint(before);
        Canvas c;
        c.pixels = before.pixels;
        if (s.ring)
            c.ring(s.x0, s.y0, s.x1, s.y1, s.r, s.w, s.colour, s.alpha);
        else
            c.rect(s.x0, s.y0, s.x1, s.y1, s.r, s.colour, s.alpha, s.r2);
        check(s, before, c);
    }
}

TEST(Canvas, HalfPixelEdgesAndTinyAlpha) {
    Canvas c;  // zero bytes
    c.rect(10.5f, 10, 20, 20, 0, 0xffffff, 1, -1);
    const auto px = [&](int x, int y) { return &c.pixels[(size_t(y) * 1280 + size_t(x)) * 4]; };
    EXPECT_EQ(px(10, 15)[0], 128);  // coverage 0.5: trunc(0 + 255 * 0.5 + 0.5)
    EXPECT_EQ(px(11, 15)[0], 255);
    EXPECT_EQ(px(9, 15)[3], 0);

    // Below 0.002 the edges stay untouched but spans are written with weight 0 and A 255.
    Canvas t;
    t.rect(100, 100, 200, 200, 8, 0xffffff, 0.001f, -1);
    // Pixel (100, 150) is fully covered but lies in the border column, which is evaluated alone,
    // so its strength is 0.001 and it is skipped. The spans of that row start at column 101.
    const uint8_t* edge = &t.pixels[(size_t(150) * 1280 + 100) * 4];
    const uint8_t* span = &t.pixels[(size_t(150) * 1280 + 150) * 4];
    EXPECT_EQ(edge[3], 0);
    EXPECT_EQ(span[0], 0);
    EXPECT_EQ(span[3], 255);
}

TEST(Canvas, EmptyOutsideOrNonFiniteShapesDrawNothing) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The first case is the subtle one: 10.5 and 10.2 round outwards to the non-empty range 10 to
    // 11, and the distance formula would give that column coverage 0.2, so inverted edges have to
    // be rejected by themselves. The huge values do not fit a 32-bit integer, and converting them
    // unclamped would be undefined.
    const struct {
        const char* what;
        float x0, y0, x1, y1, r, alpha;
    } cases[] = {
        {"x1 < x0 within one pixel", 10.5f, 10, 10.2f, 20, 0, 1},
        {"y1 == y0", 10, 10, 20, 10, 0, 1},
        {"left of the picture", -500, 10, -100, 20, 4, 1},
        {"below the picture", 10, 900, 20, 2000, 4, 1},
        {"infinite edge", -inf, 10, 100, 20, 0, 1},
        {"NaN edge", 0, nan, 100, 20, 0, 1},
        {"NaN radius", 0, 0, 100, 20, nan, 1},
        {"NaN alpha", 0, 0, 100, 20, 2, nan},
        {"far beyond 32 bits", 3e12f, 3e12f, 4e12f, 4e12f, 0, 1},
        {"huge and inverted", 4e12f, 0, -4e12f, 20, 0, 1},
    };
    for (const auto& k : cases) {
        Canvas c;
        paint(c);
        const std::vector<uint8_t> before = c.pixels;
        c.rect(k.x0, k.y0, k.x1, k.y1, k.r, 0xffffff, k.alpha, -1);
        c.ring(k.x0, k.y0, k.x1, k.y1, k.r, 2, 0xffffff, k.alpha);
        EXPECT_TRUE(c.pixels == before) << k.what;
    }

    // Drawing through a clip: nothing changes outside it, and a huge finite rectangle fills
    // exactly the clip.
    Canvas c;
    paint(c);
    const std::vector<uint8_t> before = c.pixels;
    // The clip is half-open: columns 100 to 299 and rows 200 to 249.
    c.setClip(100, 200, 300, 250);
    c.rect(-1e30f, -1e30f, 1e30f, 1e30f, 0, 0x123456, 1, -1);
    // The clip lies wholly in this ring's hole, so the band would show only as a write outside the
    // clip.
    c.ring(50, 150, 400, 400, 8, 3, 0x123456, 1);
    for (int32_t y = 0; y < Canvas::kHeight; ++y)
        for (int32_t x = 0; x < Canvas::kWidth; ++x) {
            const size_t at = (size_t(y) * 1280 + size_t(x)) * 4;
            const bool in = x >= 100 && x < 300 && y >= 200 && y < 250;
            if (in) {
                ASSERT_EQ(c.pixels[at], 0x12) << x << "," << y;
                ASSERT_EQ(c.pixels[at + 3], 255);
            } else {
                ASSERT_EQ(std::memcmp(&c.pixels[at], &before[at], 4), 0) << x << "," << y;
            }
        }
}

TEST(Canvas, FadeRowBlendsWithIntegerWeights) {
    // The lower limit is strict: 0.002 draws nothing, while 0.0021 has weight 0 and so changes A
    // but not the colour.
    const struct {
        float alpha;
        bool changes;
    } cases[] = {{0.002f, false}, {0.0021f, true}, {0.5f, true}, {0.998f, true}};
    for (const auto& k : cases) {
        Canvas c;
        paint(c);
        const std::vector<uint8_t> before = c.pixels;
        c.setClip(0, 0, 1280, 800);
        c.fadeRow(5, 10, 20, 0xff0000, k.alpha);
        // At alpha 0.5 the weight is 128, so pixel 10, painted 75, becomes (255 * 128 + 75 * 128)
        // >> 8 = 165.
        const uint32_t a = uint32_t(k.alpha * 256);
        // Ten pixels on both sides of the half-open range 10 to 20 show that the row is not
        // overrun.
        for (int x = 0; x < 30; ++x) {
            const size_t at = (size_t(5) * 1280 + size_t(x)) * 4;
            const bool in = k.changes && x >= 10 && x < 20;
            const uint8_t want = !in ? before[at]
                                 : k.alpha >= 0.998f
                                     ? 255
                                     : uint8_t((255 * a + before[at] * (256 - a)) >> 8);
            EXPECT_EQ(c.pixels[at], want) << k.alpha << " at " << x;
            EXPECT_EQ(c.pixels[at + 3], in ? 255 : 0);
        }
    }
}

}  // namespace
