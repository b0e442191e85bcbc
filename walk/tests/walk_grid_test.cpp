// The walk grid text: raw layout, round trips, the reader's refusals and older versions, and
// the height smoothing.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "core/bytes.h"
#include "walk/tests/grid_writer.h"
#include "walk/tests/soup.h"
#include "walk/walk_grid.h"
#include "testing/cpu_time.h"

namespace {

using gridtest::QSpan;
using gridtest::RawGrid;

// base64 decoding for the tests (the reader's own is internal).
std::vector<uint8_t> unb64(const std::string& t) {
    // A letter's position in this string is its six-bit value.
    static const std::string a =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> out;
    uint32_t bits = 0;
    int n = 0;
    for (char c : t) {
        const size_t v = a.find(c);
        // The '=' padding is not in the alphabet, so it ends the decoding here, as any other
        // foreign character does.
        if (v == std::string::npos) break;
        bits = bits << 6 | uint32_t(v);
        n += 6;
        // Bits gather until a byte is full: four letters bring n to 6, 12, 10 and 8, which gives
        // three bytes and leaves 0. Older bits stay above the low n bits and are cut off by the
        // cast to a byte or shifted out.
        if (n >= 8) {
            n -= 8;
            out.push_back(uint8_t(bits >> n));
        }
    }
    return out;
}

std::vector<uint8_t> inflateText(const std::string& t) {
    const std::vector<uint8_t> packed = unb64(t);
    // The first four bytes hold the inflated length and the zlib stream follows. uncompress needs
    // its output size beforehand, and a buffer too small for the stream would fail the Z_OK check.
    std::vector<uint8_t> raw(bytes::rd32(packed.data()));
    uLongf n = uLongf(raw.size());
    EXPECT_EQ(uncompress(raw.data(), &n, packed.data() + 4, uLong(packed.size() - 4)), Z_OK);
    return raw;
}

// A deflated text with an arbitrary stored length.
std::string withLength(const std::vector<uint8_t>& raw, uint32_t length) {
    std::string good = walkgrid_detail::packRaw(raw);
    std::vector<uint8_t> packed = unb64(good);
    // Only the length prefix changes. The deflated stream behind it stays intact, so a refusal of
    // such a text comes from the claimed length alone.
    bytes::wr32(packed.data(), length);
    return walkgrid_detail::b64(packed);
}

WalkSpan span(float lo, float hi, uint8_t flags, uint8_t clearance = 0, uint8_t extra = 0) {
    WalkSpan s;
    s.lo = lo;
    s.hi = hi;
    s.flags = flags;
    s.clearance = clearance;
    s.extra = extra;
    // Smoothing starts from hi, so a fresh span carries hi as its smoothed height.
    s.smoothed = hi;
    return s;
}

// A 3 x 2 grid: empty cells, two-span cells, heights below zero and far apart.
WalkGrid sample() {
    WalkGrid g;
    const WalkParams p;
    // The parameters are copied as raw floats, so slot k of `params` is the k-th float of
    // WalkParams. Slots 4 and 9 then get values of their own, because the text stores them apart
    // from the others, at the end of the header.
    std::memcpy(g.params, &p, sizeof p);
    g.params[4] = 0.02f;
    g.params[9] = 1.0f;
    g.originX = -3.25f;
    g.originZ = 7.5f;
    g.width = 3;
    g.height = 2;
    // 12.75 is exact in a float, so the area survives being stored in four bytes.
    g.area = 12.75;
    const std::vector<std::vector<WalkSpan>> cells = {
        {span(-0.5f, 0.0123f, 0x09, 35, 0)},
        {},
        {span(-1.0f, -0.2f, 0x01), span(1.0f, 1.2f, 0x4b, 5, 3)},
        {span(100.0f, 100.5f, 0x48, 255, 1)},
        {span(-2000.0f, -1999.0f, 0x80)},
        {span(0.3f, 0.31f, 0x18, 12, 2), span(0.5f, 0.6f, 0x02), span(2.0f, 3.0f, 0x01)}};
    for (const auto& c : cells) {
        // Each entry is the index of the cell's first span, and an empty cell repeats the next
        // one's. The counts 1, 0, 2, 1, 1, 3 give 0, 1, 1, 3, 4, 5, 8, where the closing 8 lets
        // cell c always end at cellStart[c + 1].
        g.cellStart.push_back(uint32_t(g.spans.size()));
        g.spans.insert(g.spans.end(), c.begin(), c.end());
    }
    g.cellStart.push_back(uint32_t(g.spans.size()));
    return g;
}

// The height as it comes back from a text, rounded to 5 mm steps: 0.0123 is 2.46 steps, is stored
// as 2 and returns as 0.01.
float q5(float v) { return float(walkgrid_detail::quantHeight(v)) * 0.005f; }

// Checks a decoded grid against its source, so the heights are compared after rounding to steps
// and the area after narrowing to float. The smoothed heights are left out, as the text does not
// carry them.
void expectSameGrid(const WalkGrid& want, const WalkGrid& got) {
    EXPECT_EQ(std::memcmp(want.params, got.params, sizeof want.params), 0);
    EXPECT_EQ(got.originX, want.originX);
    EXPECT_EQ(got.originZ, want.originZ);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_EQ(got.area, double(float(want.area)));
    EXPECT_EQ(got.cellStart, want.cellStart);
    ASSERT_EQ(got.spans.size(), want.spans.size());
    for (size_t i = 0; i < want.spans.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got.spans[i].lo, q5(want.spans[i].lo));
        EXPECT_EQ(got.spans[i].hi, q5(want.spans[i].hi));
        EXPECT_EQ(got.spans[i].flags, want.spans[i].flags);
        EXPECT_EQ(got.spans[i].clearance, want.spans[i].clearance);
        EXPECT_EQ(got.spans[i].extra, want.spans[i].extra);
    }
}

TEST(WalkGridText, RawLayoutIsTheDocumentedOne) {
    WalkGrid g = sample();
    const std::vector<uint8_t> raw = inflateText(encodeWalkGrid(g));
    EXPECT_EQ(raw, walkgrid_detail::rawWalkGrid(g));
    ASSERT_GT(raw.size(), 60u);
    EXPECT_EQ(std::string(raw.begin(), raw.begin() + 4), "OWG5");
    // Slots 0 to 3 and 5 to 8 come first, then the origin and the area, then slots 9 and 4, which
    // versions 3 and 4 added at the end. Thirteen floats after the four-byte magic put the sizes
    // at byte 56.
    const float want[13] = {g.params[0], g.params[1], g.params[2], g.params[3], g.params[5],
                            g.params[6], g.params[7], g.params[8], g.originX,   g.originZ,
                            12.75f,      g.params[9], g.params[4]};
    for (int i = 0; i < 13; ++i) {
        float f;
        const uint32_t u = bytes::rd32(raw.data() + 4 + 4 * i);
        std::memcpy(&f, &u, 4);
        EXPECT_EQ(f, want[i]) << i;
    }
    // Sizes, then cell 0: one span at lo -100 steps (zig-zag 199 = c7 01), hi - lo = 102.
    const std::vector<uint8_t> cells(raw.begin() + 56, raw.end());
    // The last 0 is the span count of the empty cell 1. Varints carry seven bits a byte, low bits
    // first, with the top bit set while more follow: 199 is 0x47 with that bit, c7, and then 01.
    const std::vector<uint8_t> head = {3, 2, 1, 0xc7, 0x01, 102, 0x09, 35, 0, 0};
    ASSERT_GE(cells.size(), head.size());
    EXPECT_EQ(std::vector<uint8_t>(cells.begin(), cells.begin() + long(head.size())), head);
    // Cell 2: the first span against the base (-100): zig-zag(-200 - -100) = 199 (c7 01),
    // 160 steps up (a0 01); the second against the first's hi (-40): zig-zag(240) = 480.
    const std::vector<uint8_t> expectCell2 = {2,    0xc7, 0x01, 0xa0, 0x01, 0x01, 0,
                                              0,    0xe0, 0x03, 40,   0x4b, 5,    3};
    ASSERT_GE(cells.size(), head.size() + expectCell2.size());
    // The base is still the -100 of cell 0, because an empty cell does not change it. The delta
    // 480 is written e0 03 (0x60 with the top bit, then 3), and the 40 after it is the height of
    // the second span, 200 to 240 steps.
    EXPECT_EQ(std::vector<uint8_t>(cells.begin() + long(head.size()),
                                   cells.begin() + long(head.size() + expectCell2.size())),
              expectCell2);
}

TEST(WalkGridText, RoundTripsKeepEverythingButSmoothing) {
    WalkGrid g = sample();
    const std::string t = encodeWalkGrid(g);
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.size() % 4, 0u);
    auto got = decodeWalkGrid(t);
    ASSERT_NE(got, nullptr);
    expectSameGrid(g, *got);
    WalkGrid again = *got;
    // Smoothing begins again from hi, so repeating it on a decoded grid must change nothing. This
    // shows that the reader has already smoothed the rounded heights.
    again.smoothHeights();
    for (size_t i = 0; i < again.spans.size(); ++i)
        EXPECT_EQ(got->spans[i].smoothed, again.spans[i].smoothed);
    // The text of the decoded grid is the same text.
    EXPECT_EQ(encodeWalkGrid(*got), t);

    // Heights whose 5 mm steps lie 2^32 apart wrap in the deltas and still come back.
    WalkGrid far;
    far.params[0] = 0.1f;
    far.width = 2;
    far.height = 1;
    // 10.7e6 m is 2.14e9 steps, just inside a signed 32-bit value, but the difference between the
    // two cells' floors is about 4.26e9 and is not. Both writer and reader must therefore compute
    // deltas modulo 2^32.
    far.spans = {span(-10.7e6f, -10.6e6f, 1), span(10.6e6f, 10.7e6f, 1)};
    far.cellStart = {0, 1, 2};
    got = decodeWalkGrid(encodeWalkGrid(far));
    ASSERT_NE(got, nullptr);
    expectSameGrid(far, *got);
}

TEST(WalkGridText, EmptyGridsCarryOnlyTheHeader) {
    WalkGrid built;  // the builder's empty grid: no cellStart entry at all
    built.params[0] = 0.1f;
    WalkGrid cropped = built;  // a cropped-away grid: one entry
    cropped.cellStart = {0};
    cropped.width = 0;
    cropped.height = 7;
    for (const WalkGrid* g : {&built, &cropped}) {
        const std::vector<uint8_t> raw = inflateText(encodeWalkGrid(*g));
        // 4 bytes of magic, 13 floats and two one-byte sizes make 58. With a zero width or height
        // there are no cells, so not even a count byte follows.
        ASSERT_EQ(raw.size(), 58u);
        EXPECT_EQ(raw[56], uint8_t(g->width));
        EXPECT_EQ(raw[57], uint8_t(g->height));
        auto back = decodeWalkGrid(encodeWalkGrid(*g));
        ASSERT_NE(back, nullptr);
        // The reader supplies the closing entry even when the source grid had none, so a decoded
        // grid can be indexed the same way whether it is empty or not.
        EXPECT_EQ(back->cellStart, std::vector<uint32_t>{0});
        EXPECT_TRUE(back->spans.empty());
    }
}

RawGrid oneCell(std::vector<QSpan> spans) {
    RawGrid g;
    g.width = 1;
    g.height = 1;
    g.cells = {std::move(spans)};
    return g;
}

// The reader's table: every damaged or out-of-range text is refused, the limits themselves
// accepted.
TEST(WalkGridText, ReaderRefusesDamageAndAcceptsItsLimits) {
    const std::vector<uint8_t> good = gridtest::raw(oneCell({{0, 20, 0x09, 5, 0}}));
    const std::string goodText = walkgrid_detail::packRaw(good);
    // Applies one change to a valid grid and encodes the result properly, so the length and the
    // stream are sound and the changed field alone decides.
    const auto mutated = [&](auto edit) {
        RawGrid g = oneCell({{0, 20, 0x09, 5, 0}});
        edit(g);
        return gridtest::text(g);
    };
    // Changes a raw byte before compression. The text around it stays consistent, so the refusal
    // has to come from the check of the raw content.
    const auto rawEdit = [&](size_t at, uint8_t v) {
        std::vector<uint8_t> r = good;
        r[at] = v;
        return walkgrid_detail::packRaw(r);
    };
    std::string midEquals = goodText;
    midEquals.insert(midEquals.size() / 2, "=");
    std::string spaced;
    for (size_t i = 0; i < goodText.size(); ++i) {
        spaced += goodText[i];
        // Breaks fall after letters 3, 10, 17 and so on, alternating between a space and a line
        // break because the index switches between odd and even.
        if (i % 7 == 3) spaced += (i % 2 ? " " : "\r\n");
    }
    std::vector<QSpan> many(4096, QSpan{0, 10, 1, 0, 0});
    // Spans are 10 steps high and start 40 steps apart, so they rise without overlapping and the
    // count is the one thing that separates 4096 from 4097.
    for (size_t i = 0; i < many.size(); ++i) many[i] = {int32_t(40 * i), int32_t(40 * i + 10), 1};
    std::vector<QSpan> tooMany = many;
    tooMany.push_back({int32_t(40 * 4096), int32_t(40 * 4096 + 10), 1});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    RawGrid bigHeader;  // 2^26 empty cells: one zero count byte each
    bigHeader.width = 8192;
    bigHeader.height = 8192;
    std::vector<uint8_t> big = gridtest::raw(bigHeader);
    big.resize(big.size() + (size_t(1) << 26), 0);
    // The size of the deflated stream without its length prefix. Deflate cannot expand beyond
    // about 1032 to 1, and the case using this claims one byte more than 1032 times the stream
    // plus 64.
    const size_t goodStream = unb64(goodText).size() - 4;

    struct Case {
        const char* what;
        std::string text;
        bool ok;
    };
    // The cases come in pairs around a limit where there is one, such as cell size 0.01 and
    // 0.0099. In "more cells than bytes left" the width of 40 needs at least 40 count bytes, while
    // the raw form has 6 bytes after its sizes.
    const Case cases[] = {
        {"the sample", goodText, true},
        {"empty text", "", false},
        {"seven bytes", walkgrid_detail::b64({1, 2, 3, 4, 5, 6, 7}), false},
        {"length one more than inflated", withLength(good, uint32_t(good.size() + 1)), false},
        {"length one less than inflated", withLength(good, uint32_t(good.size() - 1)), false},
        {"length past 2^30", withLength(good, (1u << 30) + 1), false},
        {"length past deflate's ratio", withLength(good, uint32_t(1032 * goodStream + 64 + 1)), false},
        {"raw shorter than a magic", walkgrid_detail::packRaw({'O', 'W', 'G'}), false},
        {"'=' in the middle", midEquals, false},
        {"'=' after the end", goodText + "=AAAA", true},
        {"spaces and line breaks", spaced, true},
        {"foreign letters", "-_" + goodText.substr(0, 5) + "-" + goodText.substr(5), true},
        {"bad magic", rawEdit(1, 'X'), false},
        {"version 0", rawEdit(3, '0'), false},
        {"version 6", rawEdit(3, '6'), false},
        {"cell size 0.01", mutated([](RawGrid& g) { g.params[0] = 0.01f; }), true},
        {"cell size 0.0099", mutated([](RawGrid& g) { g.params[0] = 0.0099f; }), false},
        {"cell size NaN", mutated([&](RawGrid& g) { g.params[0] = nan; }), false},
        {"cell size infinite", mutated([&](RawGrid& g) { g.params[0] = inf; }), false},
        {"origin x NaN", mutated([&](RawGrid& g) { g.originX = nan; }), false},
        {"origin z infinite", mutated([&](RawGrid& g) { g.originZ = -inf; }), false},
        {"width bit 31", mutated([](RawGrid& g) { g.width = 0x80000001u; }), false},
        {"height bit 31", mutated([](RawGrid& g) { g.height = 0x80000000u; }), false},
        {"2^26 cells", walkgrid_detail::packRaw(big), true},
        {"2^26 + 1 cells", mutated([](RawGrid& g) { g.width = (1u << 26) + 1; }), false},
        {"more cells than bytes left", mutated([](RawGrid& g) { g.width = 40; }), false},
        {"4096 spans in a cell", gridtest::text(oneCell(many)), true},
        {"4097 spans in a cell", gridtest::text(oneCell(tooMany)), false},
        {"missing the last span byte", walkgrid_detail::packRaw(
                                           std::vector<uint8_t>(good.begin(), good.end() - 1)),
         false},
        {"bytes after the last cell", [&] {
             // Three extra bytes stay far below the largest raw form one cell can have, so the
             // reader ignores them. The test on claims beyond the grid covers filler that goes
             // past that bound.
             std::vector<uint8_t> r = good;
             r.insert(r.end(), {9, 9, 9});
             return walkgrid_detail::packRaw(r);
         }(),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An accepted case with an empty text would mean that preparing the text failed. Stopping
        // here keeps that from looking like a refusal by the reader.
        ASSERT_FALSE(c.text.empty() && c.ok);
        auto g = decodeWalkGrid(c.text);
        EXPECT_EQ(g != nullptr, c.ok);
        if (g) {
            // What users of a grid rely on: one offset per cell plus a closing one, which equals
            // the number of spans.
            EXPECT_EQ(g->cellStart.size(), size_t(g->width) * size_t(g->height) + 1);
            EXPECT_EQ(g->cellStart.back(), g->spans.size());
        }
    }
}

TEST(WalkGridText, DeclaredLengthBeyondTheStreamIsRefusedBeforeAllocating) {
    // 1 GiB claimed by a 30-byte stream: refused at once, not after zeroing a gigabyte.
    const std::vector<uint8_t> good = gridtest::raw(oneCell({{0, 20, 1}}));
    // 2^30 is itself within the reader's length limit, so the refusal must come from comparing the
    // claim with the size of the stream.
    const std::string t = withLength(good, 1u << 30);
    const testing_support::CpuTimer t0;  // work, not wall time
    // Twenty rounds make the cost visible: zeroing 20 GiB in total would not fit into the second
    // of CPU time allowed below.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(decodeWalkGrid(t), nullptr);
    EXPECT_LT(t0.seconds(), 1.0);
    // The limit of the fuzzing entry sits below the reader's own.
    RawGrid g = oneCell({{0, 20, 1}});
    const std::string ok = gridtest::text(g);
    // The second argument caps the raw length. A generous cap accepts the text, and a cap one byte
    // below its real size refuses it.
    EXPECT_NE(walkgrid_detail::decodeWalkGridLimited(ok, 1 << 20), nullptr);
    EXPECT_EQ(walkgrid_detail::decodeWalkGridLimited(ok, uint32_t(good.size() - 1)), nullptr);
}

// Texts whose length is honest to deflate but more than their grid can need: a stream of
// zeros claiming 2^30 bytes, and one cell followed by 4 MiB of filler. Each is refused having
// inflated no more than its header, or the largest raw form of its grid, plus one byte.
TEST(WalkGridText, ClaimsBeyondTheGridStopAtItsBound) {
    const std::vector<uint8_t> zeros(size_t(1) << 22, 0);
    std::vector<uint8_t> oneCellPadded = gridtest::raw(oneCell({{0, 20, 1}}));
    // The six bytes are the count, two one-byte varints for the heights, and flags, clearance and
    // extra. What remains is the magic, the floats and the sizes.
    const size_t header = oneCellPadded.size() - 6;  // less the cell's count and its span
    oneCellPadded.resize(oneCellPadded.size() + zeros.size(), 0);
    // The largest raw form of one cell: a two-byte count, as 4096 needs more than seven bits, then
    // for each span two varints of up to five bytes and three single bytes, 2 + 4096 * 13 = 53250.
    const uint64_t cellMost = 2 + uint64_t(walkgrid_detail::kMaxCellSpans) * (5 + 5 + 3);
    struct Case {
        const char* what;
        std::vector<uint8_t> raw;
        uint32_t claim;
        uint64_t most;  // bytes the inflate may produce before refusing
    };
    // The zeros have no valid magic, so they may cost a header at its longest: 4 + 52 + 10 = 66
    // bytes. The second case has a valid header, and the one byte beyond the cell's bound is what
    // reveals that the stream goes on.
    const Case cases[] = {
        {"zeros claiming 2^30", zeros, 1u << 30, 4 + 13 * 4 + 2 * 5},
        {"one cell and 4 MiB", oneCellPadded, uint32_t(oneCellPadded.size()),
         header + cellMost + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> packed = unb64(walkgrid_detail::packRaw(c.raw));
        std::vector<uint8_t> raw;
        size_t inflated = 0;
        EXPECT_FALSE(walkgrid_detail::inflateWalkText(packed.data() + 4, packed.size() - 4, c.claim,
                                                      raw, &inflated));
        EXPECT_LE(inflated, c.most);
        // A refusal must also leave the output empty, so no partly inflated data reaches a caller.
        EXPECT_TRUE(raw.empty());
    }
    // The whole of an honest text still comes out, whatever the piece size.
    const std::vector<uint8_t> good = gridtest::raw(oneCell({{0, 20, 1}}));
    const std::vector<uint8_t> packed = unb64(walkgrid_detail::packRaw(good));
    std::vector<uint8_t> raw;
    ASSERT_TRUE(walkgrid_detail::inflateWalkText(packed.data() + 4, packed.size() - 4,
                                                 uint32_t(good.size()), raw));
    EXPECT_EQ(raw, good);
}

TEST(WalkGridText, OlderVersionsFillWhatTheyLack) {
    struct Case {
        int version;
        float p9, p4;
        uint8_t walkClearance;  // of the 0x08 span
    };
    // Versions below 3 read slot 9 as 1.0, and those below 4 copy slot 4 from slot 3, here 0.1.
    // Version 1 has no clearance bytes, so the span with bit 0x08 gets slot 3 in 5 mm steps, 0.1 *
    // 200 = 20.
    const Case cases[] = {{1, 1.0f, 0.1f, 20}, {2, 1.0f, 0.1f, 7}, {3, 0.75f, 0.1f, 7},
                          {4, 0.75f, 0.03f, 7}, {5, 0.75f, 0.03f, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        RawGrid g;
        g.version = c.version;
        g.params[9] = 0.75f;
        g.params[4] = 0.03f;
        g.width = 2;
        g.height = 1;
        g.cells = {{{10, 30, 0x09, 7, 3}, {400, 410, 0x01, 9, 1}}, {{-5, 0, 0x40, 7, 2}}};
        auto got = decodeWalkGrid(gridtest::text(g));
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->params[9], c.p9);
        EXPECT_EQ(got->params[4], c.p4);
        ASSERT_EQ(got->spans.size(), 3u);
        EXPECT_EQ(got->spans[0].clearance, c.walkClearance);
        EXPECT_EQ(got->spans[1].clearance, c.version == 1 ? 0 : 9);
        // Bit 0x40 alone does not earn the version 1 clearance, although smoothing counts such a
        // span as walkable.
        EXPECT_EQ(got->spans[2].clearance, c.version == 1 ? 0 : 7);
        EXPECT_EQ(got->spans[0].extra, c.version == 5 ? 3 : 0);
        EXPECT_EQ(got->spans[2].extra, c.version == 5 ? 2 : 0);
        EXPECT_FLOAT_EQ(got->spans[1].lo, 2.0f);
        EXPECT_FLOAT_EQ(got->spans[1].hi, 2.05f);
        EXPECT_FLOAT_EQ(got->spans[2].lo, -0.025f);
    }
}

TEST(WalkGridText, EveryPrefixAndFlippedByteIsSafe) {
    WalkGrid g = sample();
    const std::vector<uint8_t> raw = walkgrid_detail::rawWalkGrid(g);
    for (size_t n = 0; n < raw.size(); ++n) {
        // packRaw stores the true length of the cut form, so the text is sound and the bounds
        // checks of the grid parser have to refuse it. Even the last byte belongs to a span, so no
        // proper prefix is a whole grid.
        const std::vector<uint8_t> cut(raw.begin(), raw.begin() + long(n));
        EXPECT_EQ(decodeWalkGrid(walkgrid_detail::packRaw(cut)), nullptr) << n;
    }
    std::mt19937 rng(7);
    for (size_t at = 0; at < raw.size(); ++at)
        for (int bit = 0; bit < 8; ++bit) {
            std::vector<uint8_t> r = raw;
            r[at] ^= uint8_t(1 << bit);
            auto got = decodeWalkGrid(walkgrid_detail::packRaw(r));
            // A flipped bit may still give a valid grid, for example with another clearance.
            // Either outcome is accepted as long as the offsets of a returned grid match its
            // spans.
            if (got) {
                EXPECT_EQ(got->cellStart.back(), got->spans.size());
            }
        }
    // And damage to the text itself.
    const std::string t = encodeWalkGrid(g);
    for (size_t at = 0; at < t.size(); ++at) {
        std::string d = t;
        // The replacement can equal the letter it replaces, or be an '=' that ends the text early,
        // so no particular result is expected. The calls just have to return without a crash.
        d[at] = "A/+z9="[rng() % 6];
        decodeWalkGrid(d);
        decodeWalkGrid(t.substr(0, at));
    }
}

// The smoothing's definition, written plainly, to check the reader's faster form against.
void smoothReference(WalkGrid& g) {
    for (WalkSpan& s : g.spans) s.smoothed = s.hi;
    const auto walk = [](const WalkSpan& s) { return (s.flags & 0x48) != 0; };
    for (int pass = 0; pass < 2; ++pass) {
        // A pass reads the heights of the pass before and writes to a separate buffer. Updating in
        // place would make the result depend on the order in which cells are visited.
        std::vector<float> next(g.spans.size());
        for (int cz = 0; cz < g.height; ++cz)
            for (int cx = 0; cx < g.width; ++cx) {
                const int cell = cz * g.width + cx;
                for (uint32_t i = g.cellStart[cell]; i < g.cellStart[cell + 1]; ++i) {
                    const WalkSpan& s = g.spans[i];
                    next[i] = s.smoothed;
                    if (!walk(s)) continue;
                    double sum = 0;
                    int n = 0;
                    for (int z = cz - 1; z <= cz + 1; ++z)
                        for (int x = cx - 1; x <= cx + 1; ++x) {
                            if (x < 0 || z < 0 || x >= g.width || z >= g.height) continue;
                            const int c = z * g.width + x;
                            int best = -1;
                            float bestD = 0;
                            for (uint32_t k = g.cellStart[c]; k < g.cellStart[c + 1]; ++k) {
                                const float d = std::fabs(g.spans[k].hi - s.hi);
                                // Nearness is judged by hi, not by the smoothed height, so both
                                // passes choose the same neighbours. A floor more than params[1]
                                // away, the step limit, does not take part.
                                if (!walk(g.spans[k]) || d > g.params[1]) continue;
                                // The `<=` lets a later span win a tie, and a faster form has to
                                // make the same choice.
                                if (best < 0 || d <= bestD) {
                                    best = int(k);
                                    bestD = d;
                                }
                            }
                            if (best < 0) continue;
                            sum += g.spans[size_t(best)].smoothed;
                            ++n;
                        }
                    // n cannot be zero here: the span's own cell is among the nine, and the span
                    // itself lies at distance 0. The sum is kept in double and narrowed once.
                    next[i] = float(sum / n);
                }
            }
        for (size_t i = 0; i < g.spans.size(); ++i) g.spans[i].smoothed = next[i];
    }
}

// Lays the cells out row by row. The list needs w * h entries, or cellStart would not match the
// sizes.
WalkGrid floorGrid(int w, int h, const std::vector<std::vector<WalkSpan>>& cells) {
    WalkGrid g;
    g.params[0] = 0.1f;
    g.params[1] = 0.4f;
    g.width = w;
    g.height = h;
    for (const auto& c : cells) {
        g.cellStart.push_back(uint32_t(g.spans.size()));
        g.spans.insert(g.spans.end(), c.begin(), c.end());
    }
    g.cellStart.push_back(uint32_t(g.spans.size()));
    return g;
}

TEST(WalkGridSmoothing, AveragesNearFloorsOnly) {
    // A lone walkable floor keeps its height; a walkable floor among floors more than maxStep
    // away is not pulled; a floor among near floors is, over two passes.
    std::vector<std::vector<WalkSpan>> lone(9);
    lone[4] = {span(0, 1.0f, 0x08)};
    lone[0] = {span(0, 1.2f, 0x01)};  // not walkable: ignored
    WalkGrid a = floorGrid(3, 3, lone);
    a.smoothHeights();
    // Only cells 0 and 4 hold spans, so spans[1] is the centre. With no walkable neighbour it
    // averages just itself and stays at 1.0.
    EXPECT_EQ(a.spans[1].smoothed, 1.0f);
    EXPECT_EQ(a.spans[0].smoothed, 1.2f);

    // 1.41 is 0.41 above the centre, just past the 0.4 limit set by floorGrid. All nine cells hold
    // one span here, so span and cell indices agree.
    std::vector<std::vector<WalkSpan>> far(9, {span(0, 1.41f, 0x40)});
    far[4] = {span(0, 1.0f, 0x08)};
    WalkGrid b = floorGrid(3, 3, far);
    b.smoothHeights();
    EXPECT_EQ(b.spans[4].smoothed, 1.0f);

    // Centre 1.0, one neighbour at 1.3 among 1.0s: pass one gives (8 + 1.3) / 9 at the
    // centre, then the second pass averages again.
    std::vector<std::vector<WalkSpan>> near(9, {span(0, 1.0f, 0x08)});
    near[5] = {span(0, 1.3f, 0x08)};
    WalkGrid c = floorGrid(3, 3, near);
    WalkGrid ref = c;
    c.smoothHeights();
    smoothReference(ref);
    EXPECT_GT(c.spans[4].smoothed, 1.0f);
    // Cell 5 is on the right edge and has six cells in its window, so pass one gives it (5 + 1.3)
    // / 6 = 1.05.
    EXPECT_LT(c.spans[5].smoothed, 1.3f);
    for (size_t i = 0; i < c.spans.size(); ++i) EXPECT_EQ(c.spans[i].smoothed, ref.spans[i].smoothed);

    // Of two floors equally near in a neighbour cell, the later one is taken.
    std::vector<std::vector<WalkSpan>> tie(2);
    tie[0] = {span(0, 1.0f, 0x08)};
    tie[1] = {span(0, 0.9f, 0x08), span(1.05f, 1.1f, 0x08)};
    WalkGrid d = floorGrid(2, 1, tie);
    // Replacing 0.9 and 1.1 by binary fractions makes the tie exact, where rounding could
    // otherwise favour one side. Taking the later floor gives (1 + 1.125) / 2 = 1.0625 in pass
    // one; the earlier one would give 0.9375.
    d.spans[1].hi = 0.875f;  // exact in binary: differences 0.125 both sides
    d.spans[2].hi = 1.125f;
    d.smoothHeights();
    WalkGrid dr = d;
    smoothReference(dr);
    EXPECT_EQ(d.spans[0].smoothed, dr.spans[0].smoothed);
}

TEST(WalkGridSmoothing, CrowdedCellsMatchThePlainDefinition) {
    std::mt19937 rng(11);
    const int w = 4, h = 3;
    std::vector<std::vector<WalkSpan>> cells(size_t(w * h));
    for (auto& c : cells) {
        const int n = int(rng() % 40);
        for (int k = 0; k < n; ++k) {
            // Heights come from 60 levels in random order, so cells hold spans that are neither
            // sorted nor distinct. That brings up ties and forbids relying on ascending heights.
            const float hi = float(int(rng() % 60)) * 0.05f;  // many equal heights
            const uint8_t f = uint8_t(rng() % 3 == 0 ? 0x01 : (rng() % 2 ? 0x08 : 0x40));
            c.push_back(span(hi - 0.1f, hi, f));
        }
    }
    WalkGrid g = floorGrid(w, h, cells);
    WalkGrid ref = g;
    g.smoothHeights();
    smoothReference(ref);
    for (size_t i = 0; i < g.spans.size(); ++i) EXPECT_EQ(g.spans[i].smoothed, ref.spans[i].smoothed) << i;

    // A text of crowded cells smooths in little time.
    RawGrid big;
    big.width = 3;
    big.height = 3;
    // All the floors are equal and walkable, the worst case for comparing pairs. The 3 x 3 grid
    // has 49 pairs of neighbouring cells, counting each cell with itself, so the plain method
    // needs 49 * 4096², about 8.2e8 comparisons, in each of two passes.
    std::vector<QSpan> crowd(4096, QSpan{0, 100, 0x08});
    big.cells.assign(9, crowd);
    const testing_support::CpuTimer t0;  // work, not wall time
    EXPECT_NE(decodeWalkGrid(gridtest::text(big)), nullptr);
    EXPECT_LT(t0.seconds(), 2.0);
}

// The raw form read plainly, byte after byte with a bounds test on each, then smoothed on the
// calling thread alone: the reader's faster form must give exactly this grid.
std::shared_ptr<WalkGrid> readPlainly(const std::vector<uint8_t>& raw) {
    size_t at = 0;
    bool bad = false;
    // Reading past the end sets `bad` and yields 0 instead of stopping, so the callers can read
    // several fields and test once. The 0 also ends a varint that was cut short.
    const auto byte = [&]() -> uint8_t {
        if (at >= raw.size()) {
            bad = true;
            return 0;
        }
        return raw[at++];
    };
    const auto f32 = [&] {
        uint32_t u = 0;
        for (int i = 0; i < 4; ++i) u |= uint32_t(byte()) << (8 * i);
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    };
    const auto varint = [&] {
        uint32_t v = 0;
        // Five bytes are the most a 32-bit value needs. The fifth is shifted by 28, so its upper
        // bits fall away, and the loop ends there even if its top bit is set.
        for (int i = 0; i < 5; ++i) {
            const uint8_t b = byte();
            v |= uint32_t(b & 0x7f) << (7 * i);
            if (!(b & 0x80)) break;
        }
        return v;
    };
    if (raw.size() < 4 || raw[0] != 'O' || raw[1] != 'W' || raw[2] != 'G' || raw[3] < '1' ||
        raw[3] > '5')
        return nullptr;
    const int version = raw[3] - '0';
    at = 4;
    auto g = std::make_shared<WalkGrid>();
    for (int k : {0, 1, 2, 3, 5, 6, 7, 8}) g->params[k] = f32();
    g->originX = f32();
    g->originZ = f32();
    g->area = double(f32());
    g->params[9] = version >= 3 ? f32() : 1.0f;
    g->params[4] = version >= 4 ? f32() : g->params[3];
    // Initialisers within one declaration run from left to right, so the width is read before the
    // height.
    const uint32_t w = varint(), h = varint();
    // The product is formed in 64 bits, since two 31-bit sizes would overflow 32. Each cell takes
    // at least its count byte, so a grid with more cells than bytes left is refused before
    // anything is stored for it.
    if (bad || !std::isfinite(g->params[0]) || g->params[0] < 0.01f || !std::isfinite(g->originX) ||
        !std::isfinite(g->originZ) || ((w | h) & 0x80000000u) || uint64_t(w) * h > raw.size() - at)
        return nullptr;
    g->width = int32_t(w);
    g->height = int32_t(h);
    const float c1 = std::round(g->params[3] * 200.0f);
    // Clamps the clearance for version 1 to a byte of 5 mm steps: 0.1 m gives 20 and 2 m gives
    // 400, stored as 255. `!(c1 == c1)` catches NaN, whose conversion to an integer would be
    // undefined.
    const uint8_t v1Clearance = c1 <= 0 || !(c1 == c1) ? 0 : c1 >= 255 ? 255 : uint8_t(c1);
    uint32_t base = 0;
    for (uint64_t c = 0; c < uint64_t(w) * h; ++c) {
        g->cellStart.push_back(uint32_t(g->spans.size()));
        const uint32_t count = varint();
        if (bad || count > 4096) return nullptr;
        uint32_t ref = base;
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t dz = varint(), dh = varint();
            WalkSpan s;
            s.flags = byte();
            s.clearance = version >= 2 ? byte() : (s.flags & walkflag::kWalk) ? v1Clearance : 0;
            if (version >= 5) s.extra = byte();
            if (bad) return nullptr;
            // Undoes the zig-zag: 199 has its low bit set, so 99 is inverted and gives -100. The
            // sums stay unsigned because they may wrap, which signed arithmetic would not allow.
            const uint32_t lo = ref + uint32_t(int32_t((dz >> 1) ^ (0u - (dz & 1)))), hi = lo + dh;
            s.lo = float(int32_t(lo)) * 0.005f;
            s.hi = float(int32_t(hi)) * 0.005f;
            // The first span of a cell is stored relative to the first lo of the last cell that
            // had spans, and later spans relative to the hi before them. Neighbouring floors thus
            // give small deltas.
            if (k == 0) base = lo;
            ref = hi;
            g->spans.push_back(s);
        }
    }
    g->cellStart.push_back(uint32_t(g->spans.size()));
    walkgrid_detail::smoothHeights(*g, 1);
    return g;
}

// Comparing bits tells 0 from -0 and lets two identical NaNs count as equal, neither of which a
// float comparison does.
uint32_t bitsOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Same grid, bit for bit; `what` names the case.
void expectSameGrid(const WalkGrid* want, const WalkGrid* got, const std::string& what) {
    // Two null grids count as the same, so this also checks that both readers refuse the same
    // texts. The assertion also guards the dereferences below.
    ASSERT_EQ(want == nullptr, got == nullptr) << what;
    if (!want) return;
    EXPECT_EQ(0, std::memcmp(want->params, got->params, sizeof want->params)) << what;
    EXPECT_EQ(bitsOf(want->originX), bitsOf(got->originX)) << what;
    EXPECT_EQ(bitsOf(want->originZ), bitsOf(got->originZ)) << what;
    EXPECT_EQ(want->area, got->area) << what;
    EXPECT_EQ(want->width, got->width) << what;
    EXPECT_EQ(want->height, got->height) << what;
    EXPECT_EQ(want->cellStart, got->cellStart) << what;
    ASSERT_EQ(want->spans.size(), got->spans.size()) << what;
    // Differing spans are counted and checked once, so a wrong grid reports one failure and not
    // thousands.
    size_t differ = 0;
    for (size_t i = 0; i < want->spans.size(); ++i) {
        const WalkSpan &a = want->spans[i], &b = got->spans[i];
        differ += bitsOf(a.lo) != bitsOf(b.lo) || bitsOf(a.hi) != bitsOf(b.hi) ||
                  bitsOf(a.smoothed) != bitsOf(b.smoothed) || a.flags != b.flags ||
                  a.clearance != b.clearance || a.extra != b.extra;
    }
    EXPECT_EQ(differ, 0u) << what;
}

TEST(WalkGridText, ReaderGivesThePlainReadingOfRandomGrids) {
    std::mt19937 rng(20261228);
    const auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    // Sizes from empty to large enough that the smoothing's rows run on several threads.
    const struct {
        uint32_t w, h;
        int grids;
    } sizes[] = {{0, 0, 2}, {1, 1, 20}, {3, 2, 40}, {17, 9, 20}, {160, 120, 3}};
    for (const auto& sz : sizes)
        for (int n = 0; n < sz.grids; ++n) {
            RawGrid g;
            g.version = 1 + int(pick(5));
            // The step limit varies from 0.05 to 0.5 m, which changes how many neighbours take
            // part in the smoothing.
            g.params[1] = 0.05f * float(1 + pick(10));
            g.width = sz.w;
            g.height = sz.h;
            g.cells.resize(size_t(sz.w) * sz.h);
            const uint8_t flags[] = {0x00, 0x01, 0x08, 0x09, 0x40, 0x48, 0x4b, 0x80};
            int32_t floor = int32_t(pick(400)) - 200;
            // Heights wrap as the format's 32-bit deltas do.
            const auto plus = [](int32_t a, uint32_t b) { return int32_t(uint32_t(a) + b); };
            for (auto& cell : g.cells) {
                // Mostly a floor near its neighbours' (short varints), sometimes a far jump
                // (long varints), a crowded cell or none.
                const uint32_t r = pick(20);
                const uint32_t count = r == 0 ? 0 : r == 1 ? 12 + pick(8) : 1 + pick(3);
                // `pick(9) - 4` is unsigned and wraps for small picks, and `plus` wraps it back,
                // so the floor drifts by -4 to 4 steps. One cell in twenty jumps by any 32-bit
                // amount instead.
                floor = plus(floor, r == 2 ? rng() : pick(9) - 4);
                int32_t lo = floor;
                for (uint32_t k = 0; k < count; ++k) {
                    QSpan s;
                    s.lo = lo;
                    // The first span is under 40 steps high, which fits a one-byte varint. Later
                    // ones reach up to 69999 steps and need as many as three bytes.
                    s.hi = plus(lo, pick(k == 0 ? 40 : 70000));
                    s.flags = flags[pick(8)];
                    s.clearance = uint8_t(pick(256));
                    s.extra = uint8_t(pick(4));
                    cell.push_back(s);
                    lo = plus(s.hi, pick(200));
                }
            }
            const std::vector<uint8_t> raw = gridtest::raw(g);
            const std::string what = "v" + std::to_string(g.version) + " " + std::to_string(sz.w) +
                                     "x" + std::to_string(sz.h) + " #" + std::to_string(n);
            expectSameGrid(readPlainly(raw).get(), decodeWalkGrid(gridtest::text(g)).get(), what);
            // Damage: cut short, or bytes changed (long varints with high fifth bytes too).
            if (raw.size() < 8) continue;
            // Round 0 cuts the raw form, and rounds 1 to 5 overwrite that many bytes. Damage
            // starts at byte 8, so the magic and the cell size stay valid and the readers get past
            // these first checks.
            for (int d = 0; d < 6; ++d) {
                std::vector<uint8_t> bad = raw;
                if (d == 0)
                    bad.resize(8 + pick(uint32_t(raw.size() - 8)));
                else
                    for (int k = 0; k < d; ++k)
                        bad[8 + pick(uint32_t(raw.size() - 8))] = uint8_t(rng());
                expectSameGrid(readPlainly(bad).get(),
                               decodeWalkGrid(walkgrid_detail::packRaw(bad)).get(),
                               what + " damaged " + std::to_string(d));
            }
        }
}

TEST(WalkGridText, ReaderGivesThePlainReadingOfBuiltGrids) {
    // A baked home: floors on two levels, stairs, a slope, boxes and pillars to walk around.
    souptest::Soup soup;
    souptest::Mesh& m = soup.add(1);
    m.quad(-6, -6, 6, 6, 0).quad(-6, 6, 0, 10, 2.5f).slope(0, 6, 4, 10, 0, 20);
    // Eight boxes rise by 0.17 m each to 1.36 m, a step the 0.4 m limit lets the flood climb.
    for (int step = 0; step < 8; ++step)
        m.box(2.0f + 0.3f * float(step), 0, -6, 2.3f + 0.3f * float(step), 0.17f * float(step + 1),
              -4);
    m.box(-3, 0, -3, -1, 0.8f, -1).cylinder(3, 3, 0.4f, 0, 2.2f, 12);
    const std::shared_ptr<WalkGrid> built = soup.build({{0, 0, 0}});
    ASSERT_NE(built, nullptr);
    // Makes sure the build produced a grid of real size, as a nearly empty one would make the
    // comparison below say little.
    ASSERT_GT(built->spans.size(), 1000u);
    const std::vector<uint8_t> raw = walkgrid_detail::rawWalkGrid(*built);
    // Both sides start from the same built grid: one reads its raw form plainly, the other goes
    // through compression, base64 and the real reader. The sample then adds heights far apart and
    // below zero.
    expectSameGrid(readPlainly(raw).get(), decodeWalkGrid(encodeWalkGrid(*built)).get(), "baked");
    expectSameGrid(readPlainly(walkgrid_detail::rawWalkGrid(sample())).get(),
                   decodeWalkGrid(encodeWalkGrid(sample())).get(), "sample");
}

}  // namespace
