// The guide's triangles as data: what each part appends, the marker sizes, the landing
// marker's pulse and axes, the arc's fade-in and resampling, and soft edges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "locomotion/guide.h"
#include "locomotion/tests/guide_reference.h"

namespace {

// Fills guides by hand, turns them into vertex lists and checks counts, radii, colours and axes,
// then compares whole lists with those of a second build. Parts are found by their place in the
// list, so the tests depend on the append order: a seat marker starts with its ring, and a guide
// from aimingAt that lands ends with main ring, disc, pulse ring and chevron. buildGuide adds to
// the list it is given and takes the time as an argument, so a case can be repeated exactly.
constexpr size_t kRing = 768;    // a 64-segment ring
constexpr size_t kDisc48 = 144;  // a 48-triangle disc
constexpr size_t kChevron = 24;
constexpr float kTwoPi = 6.28318531f;

const float kHead[3] = {0, 1.6f, 2};

float dist(const GuideVertex& v, const float c[3]) {
    return std::sqrt((v.pos[0] - c[0]) * (v.pos[0] - c[0]) + (v.pos[1] - c[1]) * (v.pos[1] - c[1]) +
                     (v.pos[2] - c[2]) * (v.pos[2] - c[2]));
}

std::vector<GuideVertex> build(const LocoGuide& g, float t = 0) {
    std::vector<GuideVertex> out;
    buildGuide(g, kHead, t, out);
    return out;
}

// An aiming guide with a straight arc from (0, 1, 0) to (len, 1, 0) landing at `target`.
LocoGuide aimingAt(float len, const float target[3], const float up[3], bool lands = true) {
    // The arc and the landing point are set separately, so the arc need not end at the target; the
    // marker's place is tested against target alone.
    LocoGuide g;
    g.arcShown = true;
    g.lands = lands;
    g.arc = {0, 1, 0, len, 1, 0};
    for (int i = 0; i < 3; ++i) {
        g.landing[i] = target[i];
        g.up[i] = up[i];
    }
    // Past the fade-in, so the expected alphas need no extra factor.
    g.aimTime = 1;
    return g;
}

// Repeats the pulse of buildGuide so that tests can work out sizes for a given time: 1.1 beats a
// second between 0 and 1, starting at 0.5 for t = 0.
float pulseAt(float t) { return 0.5f + 0.5f * std::sin(kTwoPi * 1.1f * t); }

TEST(Guide, NothingToShowAppendsNothingAndKeepsTheList) {
    // Five entries stand for a list already in use, so a build that cleared it would show as well
    // as one that added to it.
    std::vector<GuideVertex> out(5);
    LocoGuide empty;
    buildGuide(empty, kHead, 0.3f, out);
    EXPECT_EQ(out.size(), 5u);
    // One arc point draws neither the arc nor the landing marker, even when it lands.
    LocoGuide one;
    one.arcShown = one.lands = true;
    one.arc = {0, 1, 0};
    one.aimTime = 1;
    buildGuide(one, kHead, 0.3f, out);
    EXPECT_EQ(out.size(), 5u);
}

TEST(Guide, PartSizes) {
    struct Case {
        const char* what;
        LocoGuide g;
        size_t vertices;
    };
    LocoGuide seat;
    seat.seats.push_back({{1, 0.5f, -1}, false, 0.3f, 1});
    LocoGuide pointed = seat;
    pointed.seats[0].pointedAt = true;
    LocoGuide pointer;
    pointer.pointerShown = true;
    pointer.pointerFrom[1] = 1;
    pointer.pointerTo[0] = 2;
    const float floorUp[3] = {0, 1, 0}, target[3] = {3, 0, 0};
    // 10 m: samples every 0.03 m (334) plus the end, two lines of 12 vertices a segment.
    LocoGuide miss = aimingAt(10, target, floorUp, false);
    LocoGuide lands = aimingAt(10, target, floorUp, true);
    // In numbers: 768 + 192 + 24 = 984 for the plain seat and 1152 when pointed at, 288 + 48 = 336
    // for the pointer, 8016 for the missing arc and 9720 with the landing marker. The samples run
    // from 0 to 9.99 m, so the end point makes 335 points and 334 segments.
    const Case cases[] = {
        {"unpointed seat: ring, backrest, front chevron", seat, kRing + 16 * 12 + kChevron},
        {"pointed seat: with disc and hovering chevron", pointed,
         kRing + kDisc48 + 16 * 12 + 2 * kChevron},
        {"pointer: 25-point line and a 16-triangle dot", pointer, 24 * 12 + 48},
        {"missing arc", miss, 2 * 334 * 12},
        {"landing arc: two rings, a disc, a chevron", lands,
         2 * 334 * 12 + 2 * kRing + kDisc48 + kChevron},
    };
    for (const Case& c : cases) EXPECT_EQ(build(c.g, 0.2f).size(), c.vertices) << c.what;
}

TEST(Guide, SeatMarkerRadii) {
    // Unpointed: ring from 0.12 to 0.141 flat at the seat point raised 0.08 m; pointed:
    // 0.6 * (1 + 0.05 pulse) times 0.2 and 0.235.
    const float t = 0.37f;
    for (bool isPointed : {false, true}) {
        LocoGuide g;
        g.seats.push_back({{1, 0.5f, -1}, isPointed, 0.7f, 0.5f});
        const std::vector<GuideVertex> out = build(g, t);
        // At t = 0.37 the pulse is about 0.776, so k = 0.6 * 1.039 = 0.623 and the pointed ring
        // runs from 0.125 to 0.146 m. The unpointed one does not pulse.
        const float k = isPointed ? 0.6f * (1 + 0.05f * pulseAt(t)) : 0.6f;
        const float m[3] = {1, 0.58f, -1};
        float lo = 1e9f, hi = 0, peak = 0;
        for (size_t i = 0; i < kRing; ++i) {
            lo = std::min(lo, dist(out[i], m));
            hi = std::max(hi, dist(out[i], m));
            peak = std::max(peak, out[i].color[3]);
            EXPECT_NEAR(out[i].pos[1], 0.58f, 1e-5f);
        }
        EXPECT_NEAR(lo, 0.2f * k, 1e-5f) << isPointed;
        EXPECT_NEAR(hi, 0.235f * k, 1e-5f) << isPointed;
        if (isPointed) {
            for (size_t i = kRing; i < kRing + kDisc48; ++i)
                EXPECT_LE(dist(out[i], m), 0.2f * k + 1e-5f);
        }
        // The seat's last field, 0.5 here, scales the alpha of an unpointed marker to 0.19. The
        // pointed alpha leaves it out and follows the pulse, about 0.955 at this time.
        EXPECT_NEAR(peak, isPointed ? 0.8f + 0.2f * pulseAt(t) : 0.38f * 0.5f, 1e-5f);
    }
}

TEST(Guide, PulseRingAtHalfASecond) {
    const float up[3] = {0, 1, 0}, target[3] = {2, 0, 0};
    const LocoGuide g = aimingAt(2, target, up);
    const float c[3] = {2, 0.012f, 0};
    struct Case {
        float t;
        float alphaOfEnd;  // peak alpha over the landing colour's alpha (1) times appear (1)
    };
    // The peak alpha is 0.5 * (1 - p), with p the fraction of the current second: 0.25 halfway and
    // 0.0005 just before the ring starts again.
    for (const Case& k : {Case{0.5f, 0.25f}, Case{0.999f, 0.0005f}}) {
        const std::vector<GuideVertex> out = build(g, k.t);
        const size_t ring = out.size() - kChevron - kRing;
        const float p = k.t - std::floor(k.t);
        // The ring starts at the landing ring's pulsing radius and grows 0.1 m each second. At t =
        // 0.5 that is 0.263 + 0.05 = 0.313 m. Its vertices lie on this radius or 0.012 m to either
        // side, where they must be transparent.
        const float mid = 0.26f * (1 + 0.035f * pulseAt(k.t)) + 0.1f * p;
        float peak = 0;
        for (size_t i = ring; i < ring + kRing; ++i) {
            const float d = dist(out[i], c);
            EXPECT_TRUE(std::fabs(d - mid) < 0.012f + 1e-5f) << d;
            if (std::fabs(d - mid) < 1e-5f) {
                peak = std::max(peak, out[i].color[3]);
            } else {
                EXPECT_EQ(out[i].color[3], 0.0f);  // soft edges
            }
        }
        EXPECT_NEAR(peak, k.alphaOfEnd, 1e-4f) << k.t;
    }
}

TEST(Guide, ArcAppearsOverATenthOfASecond) {
    const float up[3] = {0, 1, 0}, target[3] = {3, 0, 0};
    LocoGuide g = aimingAt(3, target, up);
    auto peak = [&](float aimTime) {
        // Only aimTime changes between calls; the build time stays 0.1, so differences in alpha
        // come from the fade-in and not from the animation.
        g.aimTime = aimTime;
        float a = 0;
        for (const GuideVertex& v : build(g, 0.1f)) a = std::max(a, v.color[3]);
        return a;
    };
    EXPECT_EQ(peak(0), 0.0f);
    const float half = peak(0.06f), full = peak(0.12f);
    EXPECT_GT(half, 0.0f);
    EXPECT_LT(half, full);
    // Exact equality shows that the fade stops at full strength and does not go on growing.
    EXPECT_EQ(full, peak(5.0f));
}

TEST(Guide, LandingAxesOnWallAndFloor) {
    struct Case {
        const char* what;
        float up[3];
        float u[3];  // the ring's first direction
    };
    // On a floor Y x up has no length and could not give a direction, so X takes the place of Y
    // there. For the wall (0, 1, 0) x (1, 0, 0) = (0, 0, -1).
    const Case cases[] = {
        {"wall (up nearly horizontal): Y x up", {1, 0, 0}, {0, 0, -1}},
        {"floor (up = Y): X x up", {0, 1, 0}, {0, 0, 1}},
    };
    for (const Case& k : cases) {
        const float target[3] = {3, 1, 0.5f};
        const LocoGuide g = aimingAt(3, target, k.up);
        const std::vector<GuideVertex> out = build(g, 0);
        // Counts back from the end over chevron, pulse ring and disc to the first vertex of the
        // main ring, which lies along the first axis.
        const size_t ring = out.size() - kChevron - kRing - kDisc48 - kRing;
        const float c[3] = {3 + k.up[0] * 0.012f, 1 + k.up[1] * 0.012f, 0.5f + k.up[2] * 0.012f};
        // The pulse is 0.5 at time 0, so the inner radius is 0.26 * 1.0175 - 0.022 = 0.243 m.
        const float r0 = 0.26f * (1 + 0.035f * pulseAt(0)) - 0.022f;
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(out[ring].pos[i] - c[i], k.u[i] * r0, 1e-5f) << k.what;
        for (size_t i = ring; i < ring + kRing; ++i) {
            const float d = (out[i].pos[0] - c[0]) * k.up[0] + (out[i].pos[1] - c[1]) * k.up[1] +
                            (out[i].pos[2] - c[2]) * k.up[2];
            ASSERT_NEAR(d, 0, 1e-5f) << k.what;
        }
    }
}

TEST(Guide, ArcLinesFadeToTheirSides) {
    // A straight arc: every vertex off the line is a band's outer edge with alpha 0.
    const float up[3] = {0, 1, 0}, target[3] = {3, 0, 0};
    for (bool lands : {true, false}) {
        const LocoGuide g = aimingAt(3, target, up, lands);
        const std::vector<GuideVertex> out = build(g, 0.4f);
        const size_t arc = 2 * 100 * 12;  // 3 m: 101 samples, the end on the last one
        ASSERT_GE(out.size(), arc);
        size_t lit = 0;
        for (size_t i = 0; i < arc; ++i) {
            const float off = std::hypot(out[i].pos[1] - 1, out[i].pos[2]);
            if (off > 1e-5f)
                ASSERT_EQ(out[i].color[3], 0.0f) << i;
            else
                lit += out[i].color[3] > 0;
        }
        // Without this bound an arc that was transparent throughout would pass the edge check.
        EXPECT_GT(lit, arc / 4);
    }
}

TEST(Guide, ArcGlowFollowsItsCoreLine) {
    // The arc is a faint wide band, then the core line over the same points: vertex for
    // vertex the same colour, the band's alpha 0.28 of the core's, the same centre points.
    const float up[3] = {0, 1, 0}, target[3] = {3, 0, 0};
    for (bool lands : {true, false})
        for (float t : {0.0f, 0.37f, 1.9f}) {
            const LocoGuide g = aimingAt(3, target, up, lands);
            const std::vector<GuideVertex> out = build(g, t);
            const size_t line = 100 * 12;  // 3 m: 101 samples
            ASSERT_GE(out.size(), 2 * line);
            size_t centre = 0;
            for (size_t i = 0; i < line; ++i) {
                const GuideVertex &glow = out[i], &core = out[line + i];
                for (int k = 0; k < 3; ++k) ASSERT_EQ(glow.color[k], core.color[k]) << i;
                ASSERT_EQ(glow.color[3], core.color[3] * 0.28f) << i;
                // Transparent vertices are the outer edges, which differ because the band is
                // wider; only the lit ones share their positions exactly.
                if (core.color[3] > 0) {
                    ++centre;
                    for (int k = 0; k < 3; ++k) ASSERT_EQ(glow.pos[k], core.pos[k]) << i;
                }
            }
            EXPECT_GT(centre, line / 4);
        }
}

bool sameBytes(const std::vector<GuideVertex>& a, const std::vector<GuideVertex>& b) {
    // The empty case is taken first because data() may be null there and memcmp must not get a
    // null pointer. Comparing bytes is stricter than comparing floats: 0 and -0 differ, while
    // equal NaN patterns match.
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(GuideVertex)) == 0);
}

TEST(Guide, SameBytesAsTheReferenceBuild) {
    // Aiming frames of every kind over many times and heads, appended after a vertex already
    // in the list: the vertices are those of the reference build, byte for byte.
    LocoGuide ballistic;
    ballistic.arcShown = ballistic.lands = true;
    ballistic.aimTime = 0.05f;
    for (int i = 0; i < 90; ++i) {
        // s runs from 0 to 1, so the last point has y = 1.2 + 2.5 - 3.7 = 0 and z = -0.3 - 9.4 =
        // -9.7, matching the landing point set below.
        const float s = float(i) / 89;
        ballistic.arc.insert(ballistic.arc.end(),
                             {0.2f, 1.2f + 2.5f * s - 3.7f * s * s, -0.3f - 9.4f * s});
    }
    ballistic.landing[2] = -9.7f;
    for (int k = 0; k < 4; ++k)
        ballistic.seats.push_back({{-1.5f + float(k), 0.45f, -3}, k == 1, 0.3f * float(k), 0.8f});
    ballistic.pointerShown = true;
    ballistic.pointerFrom[1] = 1.2f;
    ballistic.pointerTo[2] = -3;
    LocoGuide seatLanding = ballistic;
    seatLanding.seat = 2;
    LocoGuide miss = ballistic;
    miss.lands = false;
    miss.pointerShown = false;
    const float wallUp[3] = {1, 0, 0}, wall[3] = {3, 1, 0};
    const LocoGuide onWall = aimingAt(3, wall, wallUp);
    // An arc of no length: one sample, no lines, but still its landing marker.
    const LocoGuide inPlace = aimingAt(0, wall, wallUp);
    LocoGuide nanArc = ballistic;
    // Element 7 is the y of the third point, so the bad value sits inside the line and not at an
    // end.
    nanArc.arc[7] = std::numeric_limits<float>::quiet_NaN();
    const float heads[2][3] = {{0, 1.6f, 2}, {-0.5f, 1.5f, -3}};  // the second over a seat
    const LocoGuide* guides[] = {&ballistic, &seatLanding, &miss, &onWall, &inPlace, &nanArc};
    for (const LocoGuide* g : guides)
        for (int frame = 0; frame < 60; ++frame) {
            // The square spaces the times unevenly, from 0 to about 39 s, so the pulses are met at
            // many different phases.
            const float t = 0.0113f * float(frame) * float(frame);
            const float* head = heads[frame % 2];
            std::vector<GuideVertex> ours(1, GuideVertex{{1, 2, 3}, {4, 5, 6, 7}});
            std::vector<GuideVertex> before = ours;
            buildGuide(*g, head, t, ours);
            guide_before::buildGuide(*g, head, t, before);
            ASSERT_TRUE(sameBytes(ours, before)) << frame;
        }
}

TEST(Guide, SharedShapesSameBytesAsTheReference) {
    // The shapes the debug geometry and the vignette use, with segment and point counts past
    // what one staging block holds.
    const guide::P centre{0.3f, 1.1f, -2}, u{1, 0, 0}, v{0, 0.6f, 0.8f}, eye{0, 1.6f, 0};
    const guide::C colour{0.2f, 0.4f, 0.6f, 0.8f};
    std::vector<guide::P> line;
    for (int i = 0; i < 1500; ++i)
        line.push_back({0.01f * float(i), 1 + 0.2f * std::sin(0.05f * float(i)), -1});
    const guide::WidthRule width = [](float s, float f) { return 0.01f + 0.001f * s * f; };
    const guide::ColourRule tint = [](float s, float f) { return guide::C{f, s, 0.5f, 1 - f}; };
    // The lists grow through five shapes before they are compared, so a wrong vertex count in one
    // also shifts those after it. 0 and 1 give ribbons too short for a segment, and 2000 segments
    // make a ring of 24000 vertices.
    for (int segments : {0, 1, 7, 48, 64, 2000}) {
        std::vector<GuideVertex> ours, before;
        guide::ring(ours, centre, u, v, 0.1f, 0.3f, colour, segments);
        guide_before::ring(before, centre, u, v, 0.1f, 0.3f, colour, segments);
        guide::vignette(ours, eye, {0, 0, -1}, u, {0, 1, 0}, 0.8f, 1.15f, 0.4f, segments);
        guide_before::vignette(before, eye, {0, 0, -1}, u, {0, 1, 0}, 0.8f, 1.15f, 0.4f, segments);
        // Stops at the 1500 points there are, since 2000 would run past the end of line.
        const std::vector<guide::P> points(line.begin(),
                                           line.begin() + std::min<int>(segments, 1500));
        guide::ribbon(ours, points, eye, width, tint);
        guide_before::ribbon(before, points, eye, width, tint);
        guide::chevron(ours, centre, u, {0, 0, 1}, 0.07f, 0.02f, colour);
        guide_before::chevron(before, centre, u, {0, 0, 1}, 0.07f, 0.02f, colour);
        guide::quad(ours, centre, colour, u, colour, v, colour, eye, colour);
        guide_before::quad(before, centre, colour, u, colour, v, colour, eye, colour);
        ASSERT_TRUE(sameBytes(ours, before)) << segments;
    }
}

TEST(Guide, ShortAndDegenerateLinesSameBytesAsTheReference) {
    // Lines of two to nine points (every place of the last point in a block of four), and
    // lines whose tangent or side has no length, so that the fallback axes are taken.
    const guide::P eye{0.2f, 1.6f, 0.5f};
    const guide::WidthRule width = [](float s, float f) { return 0.02f + 0.01f * f + 0 * s; };
    const guide::ColourRule tint = [](float s, float f) { return guide::C{f, 0.5f, s, 1 - f}; };
    struct Case {
        const char* what;
        std::vector<guide::P> points;
    };
    std::vector<Case> cases;
    for (int n = 2; n <= 9; ++n) {
        std::vector<guide::P> bent;
        for (int i = 0; i < n; ++i)
            bent.push_back({0.3f * float(i), 1 + 0.1f * float(i * i), -1 - 0.05f * float(i)});
        cases.push_back({"bent", bent});
    }
    cases.push_back({"repeated points", {{1, 1, -1}, {1, 1, -1}, {1, 1, -1}, {2, 1, -1}, {2, 1, -1}}});
    // These points lie on one line with the eye, so the tangent is parallel to the view direction
    // and their cross product gives no side.
    cases.push_back({"pointing at the eye", {{0.2f, 1.6f, -2}, {0.2f, 1.6f, -1}, {0.2f, 1.6f, 0}}});
    // The second point is the eye itself, so there is no view direction at all.
    cases.push_back({"through the eye", {{0.2f, 1.6f, -0.5f}, eye, {0.2f, 1.6f, 1.5f}, {1, 1, 1}}});
    for (const Case& c : cases) {
        std::vector<GuideVertex> ours(1, GuideVertex{{1, 2, 3}, {4, 5, 6, 7}}), before = ours;
        guide::ribbon(ours, c.points, eye, width, tint);
        guide_before::ribbon(before, c.points, eye, width, tint);
        // Segments of no length still take their 12 vertices: five points with repeats give 1 + 48
        // = 49.
        ASSERT_EQ(ours.size(), 1 + 12 * (c.points.size() - 1)) << c.what;
        EXPECT_TRUE(sameBytes(ours, before)) << c.what << ", " << c.points.size() << " points";
    }
}

TEST(Guide, NonFiniteArcIsNotDrawn) {
    const float up[3] = {0, 1, 0}, target[3] = {3, 0, 0};
    for (float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        LocoGuide g = aimingAt(3, target, up);
        // The bad point comes after two good ones, yet the whole arc and its landing marker must
        // go. A partly drawn arc would change the count of 984, and the seat marker must not be
        // lost with it.
        g.arc.insert(g.arc.end(), {4, bad, 0});
        g.seats.push_back({{1, 0, -1}, false, 0, 1});
        const std::vector<GuideVertex> out = build(g, 0);
        EXPECT_EQ(out.size(), kRing + 16 * 12 + kChevron);  // the seat marker only
        for (const GuideVertex& v : out)
            for (float x : v.pos) ASSERT_TRUE(std::isfinite(x));
    }
}

TEST(Guide, VignetteSegmentsAndAlpha) {
    std::vector<GuideVertex> out;
    const guide::P eye{0, 1.6f, 0}, fwd{0, 0, -1}, right{1, 0, 0}, up{0, 1, 0};
    guide::vignette(out, eye, fwd, right, up, 0.8f, 1.15f, 0.5f, 0);
    EXPECT_TRUE(out.empty());
    // Alpha 0 does not skip the work: 48 segments still give 288 vertices, transparent and in a
    // plane 0.25 m ahead of the eye. Only a segment count of 0 leaves the list empty.
    guide::vignette(out, eye, fwd, right, up, 0.8f, 1.15f, 0, 48);
    ASSERT_EQ(out.size(), 48u * 6);
    for (const GuideVertex& v : out) {
        EXPECT_EQ(v.color[3], 0.0f);
        EXPECT_NEAR(v.pos[2], -0.25f, 1e-6f);
    }
}

}  // namespace
