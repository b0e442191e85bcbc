/*
 * Tests the ASTC decoder from three sides. Plain tests check sizes, refusals, the raw-data rule,
 * thread counts, kept contexts and half-float conversion against values written out here.
 * Round-trip and threading tests compare the decoder's output with the source picture or with
 * another of its own runs. The AstcReference fixture writes blocks to a file, lets the astcenc
 * program decode it and compares the results, and it skips when the program or the shared images
 * are absent. Two environment variables steer the decoder for the whole process, so the tests that
 * set them remove them again.
 */
#include "shadertex/astc_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "tex_test_util.h"

namespace {

using namespace textest;

// The count expected from autoThreads for large images when no variable overrides it: the
// machine's own count, held to 1..16. The standard lets hardware_concurrency return 0, which
// becomes 1.
uint32_t hardwareThreads() {
    uint32_t n = std::thread::hardware_concurrency();
    if (n > 16) n = 16;
    return n < 1 ? 1 : n;
}

// A void-extent block of one constant HDR colour (four halves).
std::vector<uint8_t> hdrConstantBlock(uint16_t r, uint16_t g, uint16_t b, uint16_t a) {
    std::vector<uint8_t> blk = {0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Each half goes in low byte first, 0x3C00 as 00 3C, so the eight fixed bytes and four halves
    // fill one 16-byte block.
    for (uint16_t v : {r, g, b, a}) {
        blk.push_back(uint8_t(v));
        blk.push_back(uint8_t(v >> 8));
    }
    return blk;
}

// The standard fixes the mt19937 sequence, so a seed gives the same bytes on each run and a
// failure can be repeated.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

TEST(AstcFootprints, TableOrderAndRefusals) {
    // Index k names GL formats 0x93B0 + k; the table is the GL order.
    const uint32_t expect[14][2] = {{4, 4},  {5, 4},   {5, 5},   {6, 5},  {6, 6},
                                    {8, 5},  {8, 6},   {8, 8},   {10, 5}, {10, 6},
                                    {10, 8}, {10, 10}, {12, 10}, {12, 12}};
    for (int i = 0; i < 14; ++i) {
        EXPECT_EQ(astc::kFootprints[i].w, expect[i][0]);
        EXPECT_EQ(astc::kFootprints[i].h, expect[i][1]);
        EXPECT_EQ(astc::footprintIndex(expect[i][0], expect[i][1]), i);
    }
    // 4x5 is the valid 5x4 turned round: the pair is ordered, width first.
    for (auto [w, h] : {std::pair{6u, 4u}, {4u, 5u}, {3u, 3u}, {12u, 8u}, {0u, 0u}, {4u, 6u}})
        EXPECT_FALSE(astc::isFootprint(w, h)) << w << "x" << h;
}

TEST(AstcFootprints, LevelLayout) {
    // Sides halve, rounding down, until both are 1: 257, 128, 64, 32, 16, 8, 4, 2, 1 makes 9
    // levels. Block counts round up: 1024 x 512 in 8x8 is 128 * 64 blocks of 16 bytes, 131072 in
    // all, and level 10, a single texel, still takes a whole block.
    EXPECT_EQ(astc::chainLevels(1024, 512), 11u);
    EXPECT_EQ(astc::chainLevels(257, 1), 9u);
    EXPECT_EQ(astc::chainLevels(1, 1), 1u);
    EXPECT_EQ(astc::levelBytes(1024, 512, 8, 8, 0), 131072u);
    EXPECT_EQ(astc::levelBytes(1024, 512, 8, 8, 10), 16u);
    EXPECT_EQ(astc::imageBytes(13, 9, 6, 5), 3u * 2u * 16u);
}

TEST(AstcDecode, CommonRefusals) {
    const std::vector<uint8_t> blocks(16 * 4096, 0);
    std::vector<uint8_t> out;
    std::vector<uint16_t> half;
    // Each case is meant to fail for its named reason alone. The 65536 bytes are ample for the
    // rest: 16385 texels in 8x8 blocks need 2049 blocks, 32784 bytes, so only the side limit can
    // refuse them. The last case has 143 bytes where 3 x 3 blocks need 144.
    struct Case {
        const char* what;
        const uint8_t* data;
        uint32_t bytes, w, h, bw, bh;
    } cases[] = {
        {"null data", nullptr, 16, 4, 4, 4, 4},
        {"zero width", blocks.data(), 16, 0, 4, 4, 4},
        {"zero height", blocks.data(), 16, 4, 0, 4, 4},
        {"width 16385", blocks.data(), uint32_t(blocks.size()), 16385, 1, 8, 8},
        {"height 16385", blocks.data(), uint32_t(blocks.size()), 1, 16385, 8, 8},
        {"footprint 6x4", blocks.data(), uint32_t(blocks.size()), 24, 24, 6, 4},
        {"footprint 4x5", blocks.data(), uint32_t(blocks.size()), 24, 24, 4, 5},
        {"one byte short of L", blocks.data(), 3 * 3 * 16 - 1, 12, 12, 4, 4},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(astc::decodeASTC(c.data, c.bytes, c.w, c.h, c.bw, c.bh, out, false, 0))
            << c.what;
        EXPECT_FALSE(astc::decodeASTC(c.data, c.bytes, c.w, c.h, c.bw, c.bh, out, true, 0))
            << c.what;
        EXPECT_FALSE(astc::decodeASTCHalf(c.data, c.bytes, c.w, c.h, c.bw, c.bh, half)) << c.what;
    }
    // The largest side is accepted.
    EXPECT_TRUE(astc::decodeASTC(blocks.data(), 2048 * 16, 16384, 1, 8, 8, out, false, 0));
    // One row of 16384 texels gives 65536 output bytes. The input is 2048 blocks, 32768 bytes or 2
    // per texel, so it cannot be taken for raw data, which has 4 or 8.
    EXPECT_EQ(out.size(), 16384u * 4);
}

TEST(AstcDecode, RawDataByByteCount) {
    // 2 x 2 texels and 16 bytes = 4 * n: copied as RGBA8, not decoded as a 4x4 block.
    std::vector<uint8_t> raw(16);
    for (int i = 0; i < 16; ++i) raw[i] = uint8_t(i * 13);
    std::vector<uint8_t> out;
    ASSERT_TRUE(astc::decodeASTC(raw.data(), 16, 2, 2, 4, 4, out, false, 0));
    EXPECT_EQ(out, raw);
    ASSERT_TRUE(astc::decodeASTC(raw.data(), 16, 2, 2, 4, 4, out, true, 0));
    EXPECT_EQ(out, raw);

    // 1 x 2 texels and 16 bytes = 8 * n: raw halves, clamped to [0, 1] and scaled.
    const uint16_t halves[8] = {0x3C00, 0x3800, 0xBC00, 0x4500, 0x7C00, 0x7E00, 0x0000, 0x2E66};
    std::memcpy(raw.data(), halves, 16);
    ASSERT_TRUE(astc::decodeASTC(raw.data(), 16, 1, 2, 4, 4, out, false, 0));
    // In order: 1 gives 255, 0.5 gives 127.5 and rounds up to 128, -1 gives 0, 5 and infinity
    // clamp to 255, NaN counts as 0, 0 stays 0, and 0.09998 * 255 = 25.49 rounds down to 25.
    const std::vector<uint8_t> want = {255, 128, 0, 255, 255, 0, 0, 25 /* 0.09998 */};
    EXPECT_EQ(out, want);

    std::vector<uint16_t> half;
    ASSERT_TRUE(astc::decodeASTCHalf(raw.data(), 16, 1, 2, 4, 4, half));
    // The half decoder hands raw halves through unclamped, so -1, infinity and NaN come back bit
    // for bit.
    EXPECT_EQ(half, std::vector<uint16_t>(halves, halves + 8));
    // decodeASTCHalf has no raw 8-bit case: 16 bytes for 2 x 2 is one block.
    const auto blk = hdrConstantBlock(0x3C00, 0x3800, 0x0000, 0x3C00);
    ASSERT_TRUE(astc::decodeASTCHalf(blk.data(), 16, 2, 2, 4, 4, half));
    EXPECT_EQ(half[0], 0x3C00);
    EXPECT_EQ(half[1], 0x3800);
}

TEST(AstcDecode, StoredChainDecodesLevelZeroOnly) {
    const uint32_t w = 40, h = 24;
    auto blocks = encodeLdr(picture(w, h), w, h, 8, 8);
    ASSERT_FALSE(blocks.empty());
    std::vector<uint8_t> base, chain;
    ASSERT_TRUE(
        astc::decodeASTC(blocks.data(), uint32_t(blocks.size()), w, h, 8, 8, base, false, 0));
    auto longer = blocks;
    // Level 0 is 5 x 3 blocks, 240 bytes. The filler stands where the smaller levels would be, and
    // a decoder that used it would change the output.
    longer.resize(astc::chainBytes(w, h, 8, 8, astc::chainLevels(w, h)), 0x5A);
    ASSERT_TRUE(
        astc::decodeASTC(longer.data(), uint32_t(longer.size()), w, h, 8, 8, chain, false, 0));
    EXPECT_EQ(base, chain);
}

TEST(AstcDecode, RoundTripPsnr) {
    // No side here is a multiple of its footprint, so the blocks at the right and bottom edges lie
    // partly outside the image. The required PSNR falls as the footprint grows because a block has
    // a fixed 128 bits: 8 per texel at 4x4, under 1 at 12x12.
    struct Case {
        uint32_t w, h, bw, bh;
        double minPsnr;
    } cases[] = {{67, 45, 4, 4, 38}, {64, 64, 6, 6, 30}, {50, 70, 8, 8, 26}, {37, 29, 12, 12, 22}};
    for (const Case& c : cases) {
        const auto img = picture(c.w, c.h);
        const auto blocks = encodeLdr(img, c.w, c.h, c.bw, c.bh);
        ASSERT_FALSE(blocks.empty());
        std::vector<uint8_t> out;
        ASSERT_TRUE(astc::decodeASTC(blocks.data(), uint32_t(blocks.size()), c.w, c.h, c.bw, c.bh,
                                     out, false, 0));
        ASSERT_EQ(out.size(), img.size());
        EXPECT_GT(psnr(img, out), c.minPsnr) << c.bw << "x" << c.bh;
    }
}

TEST(AstcDecode, ThreadedMatchesSingleThreaded) {
    // 512 x 512 in 4x4 blocks is 16384 blocks: the automatic count uses several threads.
    const uint32_t w = 512, h = 512;
    const auto blocks = randomBytes(astc::imageBytes(w, h, 4, 4), 7);
    // The single-threaded result is the yardstick. Seven does not divide 16384 blocks evenly, so
    // no equal split of the work is possible.
    std::vector<uint8_t> one, autoT, seven;
    ASSERT_TRUE(
        astc::decodeASTC(blocks.data(), uint32_t(blocks.size()), w, h, 4, 4, one, false, 1));
    ASSERT_TRUE(
        astc::decodeASTC(blocks.data(), uint32_t(blocks.size()), w, h, 4, 4, autoT, false, 0));
    ASSERT_TRUE(
        astc::decodeASTC(blocks.data(), uint32_t(blocks.size()), w, h, 4, 4, seven, false, 7));
    EXPECT_EQ(one, autoT);
    EXPECT_EQ(one, seven);

    // Several callers at once, each on its own contexts.
    std::vector<std::vector<uint8_t>> outs(4);
    std::vector<std::thread> th;
    // `outs` has its final size before the threads start, so each thread fills its own element and
    // none of them moves. The buffers are read only after the joins.
    for (int i = 0; i < 4; ++i)
        th.emplace_back([&, i] {
            astc::decodeASTC(blocks.data(), uint32_t(blocks.size()), w, h, 4, 4, outs[i], false,
                             i == 0 ? 0 : 3);
        });
    for (auto& t : th) t.join();
    for (const auto& o : outs) EXPECT_EQ(o, one);
}

TEST(AstcDecode, AutomaticThreadCount) {
    // The variable may be inherited from the environment, so it is cleared first. The checks pin
    // three rules: below 16384 blocks one thread is used whatever the variable says, from there on
    // the variable decides, and 40 shows that the limit of 16 holds for the hardware count only.
    unsetenv("QMB_ASTC_THREADS");
    EXPECT_EQ(astc::autoThreads(16383), 1u);
    EXPECT_EQ(astc::autoThreads(16384), hardwareThreads());
    setenv("QMB_ASTC_THREADS", "3", 1);
    EXPECT_EQ(astc::autoThreads(16383), 1u);
    EXPECT_EQ(astc::autoThreads(16384), 3u);
    setenv("QMB_ASTC_THREADS", "40", 1);
    EXPECT_EQ(astc::autoThreads(1 << 20), 40u);
    for (const char* v : {"0", "abc", "-2", ""}) {
        setenv("QMB_ASTC_THREADS", v, 1);
        EXPECT_EQ(astc::autoThreads(16384), hardwareThreads()) << "'" << v << "'";
    }
    unsetenv("QMB_ASTC_THREADS");
}

TEST(AstcDecode, ContextsArePerThreadAndKept) {
    // Asking again with the same arguments must return the same context. The EXPECT_NE calls then
    // change one argument each: thread count, HDR flag, footprint. An invalid footprint gives
    // null.
    astcenc_context* a = astc::decodeContext(false, 8, 8, 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(astc::decodeContext(false, 8, 8, 1), a);
    EXPECT_NE(astc::decodeContext(false, 8, 8, 2), a);
    EXPECT_NE(astc::decodeContext(true, 8, 8, 1), a);
    EXPECT_NE(astc::decodeContext(false, 8, 6, 1), a);
    EXPECT_EQ(astc::decodeContext(false, 6, 4, 1), nullptr);

    astcenc_context* b1 = nullptr;
    astcenc_context* b2 = nullptr;
    // Both threads ask for the key the main thread already holds and must get contexts of their
    // own. b1 and b2 are compared only with `a`, which this running thread still keeps, and not
    // with each other, as one thread may end before the other starts.
    std::thread t1([&] { b1 = astc::decodeContext(false, 8, 8, 1); });
    std::thread t2([&] { b2 = astc::decodeContext(false, 8, 8, 1); });
    t1.join();
    t2.join();
    EXPECT_NE(b1, nullptr);
    EXPECT_NE(b1, a);
    EXPECT_NE(b2, a);
}

TEST(AstcHalf, Conversions) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The negative cases hang on how floats compare: -infinity is below 0 and gives +0, while NaN
    // compares false with everything and -0 equals 0, so neither counts as below 0 and both keep
    // their sign.
    struct Case {
        float f;
        uint16_t h;
    } cases[] = {
        {inf, 0x7C00},       // infinity before the overflow rule
        {nan, 0x7E00},       // NaN likewise
        {-nan, 0xFE00},      // NaN keeps its sign
        {-inf, 0x0000},      // below 0 becomes +0 first
        {70000.0f, 0x7BFF},  // overflow gives the largest finite half
        {65535.0f, 0x7BFF},  // truncated, not rounded up to infinity
        {1e-6f, 0x0000},     // no denormals
        {-5.0f, 0x0000},
        {-0.0f, 0x8000},  // not below 0: the sign carries over
        {1.0f, 0x3C00},
        {0.5f, 0x3800},
        {1.0f + 1.0f / 1024 + 1.0f / 4096, 0x3C01},  // mantissa truncated
        {6.103515625e-05f, 0x0400},                  // smallest normal half
    };
    for (const Case& c : cases) EXPECT_EQ(astc::floatToHalf(c.f), c.h) << c.f;

    EXPECT_EQ(astc::halfToFloat(0x3C00), 1.0f);
    EXPECT_EQ(astc::halfToFloat(0xC000), -2.0f);
    // Denormal halves are read exactly, though floatToHalf writes none. So 0x0001 does not survive
    // a round trip: it becomes 2^-24, and that converts back to 0.
    EXPECT_EQ(astc::halfToFloat(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(astc::halfToFloat(0x03FF), std::ldexp(1023.0f, -24));
    EXPECT_EQ(astc::halfToFloat(0x7BFF), 65504.0f);
    EXPECT_EQ(astc::halfToFloat(0x7C00), inf);
    EXPECT_EQ(astc::halfToFloat(0xFC00), -inf);
    EXPECT_TRUE(std::isnan(astc::halfToFloat(0x7E00)));
    EXPECT_TRUE(std::signbit(astc::halfToFloat(0x8000)));
}

TEST(AstcHdr, ToneMapBytes) {
    unsetenv("QMB_LMEXP");
    // Alpha skips the tone curve and is just clamped and scaled: 0.5 gives 128, where a colour of
    // 0.5 gives 218. The 2.6 passed below is the exposure the decoder uses when QMB_LMEXP is
    // unset.
    struct Case {
        float v;
        bool alpha;
        uint8_t b;
    } cases[] = {{0.25f, false, 178}, {0.5f, false, 218}, {1.0f, false, 240},
                 {4.0f, false, 255},  {0.0f, false, 0},   {-1.0f, false, 0},
                 {1.7f, true, 255},   {-3.0f, true, 0},   {0.5f, true, 128}};
    for (const Case& c : cases) EXPECT_EQ(astc::hdrToByte(c.v, c.alpha, 2.6f), c.b) << c.v;

    // The same through the decoder, from constant HDR blocks.
    std::vector<uint8_t> out;
    auto blk = hdrConstantBlock(0x3400 /*0.25*/, 0x3800 /*0.5*/, 0x3C00 /*1*/, 0x3ECD /*1.7*/);
    ASSERT_TRUE(astc::decodeASTC(blk.data(), 16, 4, 4, 4, 4, out, true, 0));
    for (int t = 0; t < 16; ++t) {
        EXPECT_EQ(out[t * 4 + 0], 178);
        EXPECT_EQ(out[t * 4 + 1], 218);
        EXPECT_EQ(out[t * 4 + 2], 240);
        EXPECT_EQ(out[t * 4 + 3], 255);
    }
    blk = hdrConstantBlock(0x4400 /*4*/, 0x0000, 0x3400, 0xC200 /*-3*/);
    ASSERT_TRUE(astc::decodeASTC(blk.data(), 16, 4, 4, 4, 4, out, true, 0));
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 178);
    EXPECT_EQ(out[3], 0);

    // QMB_LMEXP above 0 replaces the exposure; 0, -1 and text keep 2.6.
    blk = hdrConstantBlock(0x3400, 0x3400, 0x3400, 0x3C00);
    for (const char* v : {"0", "-1", "x"}) {
        setenv("QMB_LMEXP", v, 1);
        ASSERT_TRUE(astc::decodeASTC(blk.data(), 16, 4, 4, 4, 4, out, true, 0));
        EXPECT_EQ(out[0], 178) << v;
    }
    setenv("QMB_LMEXP", "1.0", 1);
    // The changed variable must take effect on this call, so the decoder cannot hold on to the
    // exposure of an earlier one. The EXPECT_NE shows that the result really moved away from the
    // default.
    ASSERT_TRUE(astc::decodeASTC(blk.data(), 16, 4, 4, 4, 4, out, true, 0));
    EXPECT_EQ(out[0], astc::hdrToByte(0.25f, false, 1.0f));
    EXPECT_NE(out[0], 178);
    unsetenv("QMB_LMEXP");
}

// ---- Against Debian's astcenc on real and generated data ----

class AstcReference : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        if (astcencBin().empty()) GTEST_SKIP() << "astcenc program not found at build time";
        TempDirTest::SetUp();
    }

    // Our LDR decode of one image equals `astcenc -dl` exactly.
    void expectLdrMatches(const std::vector<uint8_t>& blocks, uint32_t w, uint32_t h, uint32_t bw,
                          uint32_t bh, const std::string& what) {
        // The blocks are decoded by decodeBlocksLdr and, where the size allows, by decodeASTC, and
        // the result is held against the reference. A failed ASSERT leaves only this helper; the
        // calling test goes on with its next image.
        std::vector<uint8_t> ours, viaBlocks;
        ASSERT_TRUE(astc::decodeBlocksLdr(blocks.data(), uint32_t(blocks.size()), w, h, bw, bh,
                                          viaBlocks, 0));
        const size_t n = size_t(w) * h;
        // One block is 16 bytes, which is 4 * n for 2 x 2 texels and 8 * n for 2 x 1.
        if (blocks.size() == 4 * n || blocks.size() == 8 * n) {
            // decodeASTC takes such a byte count as raw texels (a 2 x 2 level in one block).
            ours = viaBlocks;
        } else {
            ASSERT_TRUE(astc::decodeASTC(blocks.data(), uint32_t(blocks.size()), w, h, bw, bh, ours,
                                         false, 0))
                << what;
            EXPECT_EQ(ours, viaBlocks);
        }
        ASSERT_TRUE(writeAstc(dir / "in.astc", blocks.data(), blocks.size(), w, h, bw, bh));
        Ktx ref;
        ASSERT_TRUE(referenceDecode("-dl", dir / "in.astc", dir / "out.ktx", ref)) << what;
        ASSERT_EQ(ref.glType, 0x1401u) << what;
        ASSERT_EQ(ref.images.size(), 1u);
        EXPECT_TRUE(ref.images[0][0] == ours) << what;
    }

    // Our half decode equals `astcenc -dH` except that denormals are flushed to zero, and
    // the HDR tone map of decodeASTC follows from the same values.
    void expectHdrMatches(const std::vector<uint8_t>& blocks, uint32_t w, uint32_t h, uint32_t bw,
                          uint32_t bh, const std::string& what) {
        // The expected bytes below are worked out with exposure 2.6, so QMB_LMEXP must not hold a
        // value above 0 when this runs.
        std::vector<uint16_t> ours;
        ASSERT_TRUE(
            astc::decodeASTCHalf(blocks.data(), uint32_t(blocks.size()), w, h, bw, bh, ours))
            << what;
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(
            astc::decodeASTC(blocks.data(), uint32_t(blocks.size()), w, h, bw, bh, bytes, true, 0));
        ASSERT_TRUE(writeAstc(dir / "in.astc", blocks.data(), blocks.size(), w, h, bw, bh));
        Ktx ref;
        ASSERT_TRUE(referenceDecode("-dH", dir / "in.astc", dir / "out.ktx", ref)) << what;
        ASSERT_EQ(ref.glType, 0x140Bu) << what;
        const auto& img = ref.images.at(0).at(0);
        ASSERT_EQ(img.size(), ours.size() * 2) << what;
        // Mismatches are counted, so a bad image gives one message and not one per channel.
        size_t bad = 0, badBytes = 0;
        for (size_t i = 0; i < ours.size(); ++i) {
            uint16_t r = uint16_t(img[2 * i] | img[2 * i + 1] << 8);
            // Taken before the flush, so `f` still has the reference's own value. For 0x8001 the
            // flush leaves 0x8000, then `f` below 0 turns it into 0. A plain 0x8000 is not below 0
            // and stays, just as floatToHalf keeps -0.
            const float f = astc::halfToFloat(r);
            if ((r & 0x7C00) == 0) r &= 0x8000;  // flushed denormal
            if (f < 0) r = 0;
            if (ours[i] != r) ++bad;
            if (bytes[i] != astc::hdrToByte(f, (i & 3) == 3, 2.6f)) ++badBytes;
        }
        EXPECT_EQ(bad, 0u) << what;
        EXPECT_EQ(badBytes, 0u) << what;
    }
};

TEST_F(AstcReference, KtxCubeAndArrayLevels) {
    const fs::path base = ktxSoftware() / "tests" / "testimages";
    if (!fs::exists(base)) GTEST_SKIP() << "shared KTX test images absent: " << base;
    unsetenv("QMB_LMEXP");
    struct File {
        const char* name;
        uint32_t faces, layers, levels;
    } files[] = {{"cubemap_yokohama_astc_8x8_unorm.ktx", 6, 0, 10},
                 {"texturearray_astc_8x8_unorm.ktx", 1, 7, 1}};
    for (const File& f : files) {
        Ktx k;
        ASSERT_TRUE(readKtx(readFile(base / f.name), k)) << f.name;
        ASSERT_EQ(k.glInternalFormat, 0x93B7u);  // 8x8: index 7 of the footprint table
        ASSERT_EQ(astc::kFootprints[k.glInternalFormat - 0x93B0].w, 8u);
        ASSERT_EQ(k.faces, f.faces);
        ASSERT_EQ(k.layers, f.layers);
        ASSERT_EQ(k.images.size(), f.levels);
        for (uint32_t l = 0; l < k.images.size(); ++l) {
            const uint32_t w = astc::levelSide(k.width, l), h = astc::levelSide(k.height, l);
            for (size_t s = 0; s < k.images[l].size(); ++s) {
                // Level 0 of every slice, and every level of the first slice.
                if (l != 0 && s != 0) continue;
                ASSERT_EQ(k.images[l][s].size(), astc::imageBytes(w, h, 8, 8));
                expectLdrMatches(k.images[l][s], w, h, 8, 8,
                                 std::string(f.name) + " level " + std::to_string(l) + " slice " +
                                     std::to_string(s));
            }
        }
        // A whole chain in the level layout decodes to level 0 only.
        if (k.images.size() > 1) {
            // Joins the first slice of each level, largest level first. The decoder is told no
            // level count and merely gets more bytes than level 0 needs.
            std::vector<uint8_t> chain, base0, whole;
            for (const auto& lvl : k.images)
                chain.insert(chain.end(), lvl[0].begin(), lvl[0].end());
            ASSERT_TRUE(astc::decodeASTC(k.images[0][0].data(), uint32_t(k.images[0][0].size()),
                                         k.width, k.height, 8, 8, base0, false, 0));
            ASSERT_TRUE(astc::decodeASTC(chain.data(), uint32_t(chain.size()), k.width, k.height, 8,
                                         8, whole, false, 0));
            EXPECT_EQ(base0, whole);
        }
    }
}

TEST_F(AstcReference, AstcFiles) {
    const fs::path base = ktxSoftware() / "external" / "astc-encoder" / "Test" / "Data";
    if (!fs::exists(base)) GTEST_SKIP() << "shared ASTC test files absent: " << base;
    struct File {
        const char* name;
        bool hdr;
    } files[] = {{"Tiles/ldr.astc", false},
                 {"LDR-A-1x1.astc", false},
                 {"LDRS-A-1x1.astc", false},
                 {"Tiles/hdr.astc", true},
                 {"HDR-A-1x1.astc", true}};
    for (const File& f : files) {
        const auto d = readFile(base / f.name);
        ASSERT_GE(d.size(), 16u) << f.name;
        // Fields of the 16-byte .astc header: the footprint is in bytes 4 and 5, and the image
        // sides are 24-bit numbers, low byte first, from bytes 7 and 10. The bytes 00 01 00 read
        // as 256. The size check above must come first.
        const uint32_t bw = d[4], bh = d[5];
        const uint32_t w = d[7] | d[8] << 8 | d[9] << 16, h = d[10] | d[11] << 8 | d[12] << 16;
        const std::vector<uint8_t> blocks(d.begin() + 16, d.end());
        // The sizes must be equal, so a file with more than one flat image or with trailing bytes
        // stops the test here.
        ASSERT_EQ(blocks.size(), astc::imageBytes(w, h, bw, bh)) << f.name;
        if (f.hdr)
            expectHdrMatches(blocks, w, h, bw, bh, f.name);
        else
            expectLdrMatches(blocks, w, h, bw, bh, f.name);
    }
}

TEST_F(AstcReference, GeneratedImages) {
    // LDR in several footprints, and HDR encoded with the HDR profile.
    for (auto [bw, bh] : {std::pair{4u, 4u}, {5u, 4u}, {10u, 6u}, {12u, 12u}}) {
        // 61 and 43 are primes, so each footprint leaves partial blocks at both edges.
        const uint32_t w = 61, h = 43;
        expectLdrMatches(encodeLdr(picture(w, h), w, h, bw, bh), w, h, bw, bh,
                         "ldr " + std::to_string(bw));
    }
    const uint32_t w = 40, h = 36;
    std::vector<float> px(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            float* p = &px[(size_t(y) * w + x) * 4];
            // Red climbs from 0.001 to 19.501, green falls from 20 to about 0.6 and blue stays
            // between 0.05 and 0.45, so blocks mix values far above 1, which need the HDR profile,
            // with small ones.
            p[0] = 0.001f + x * 0.5f;
            p[1] = 20.0f * std::exp(-0.1f * y);
            p[2] = 0.25f + 0.2f * std::sin(0.3f * x);
            p[3] = 1.0f;
        }
    for (auto [bw, bh] : {std::pair{4u, 4u}, {6u, 6u}, {8u, 5u}}) {
        const auto blocks =
            encode(px.data(), true, w, h, bw, bh, ASTCENC_PRF_HDR, ASTCENC_PRE_FAST);
        ASSERT_FALSE(blocks.empty());
        expectHdrMatches(blocks, w, h, bw, bh, "hdr " + std::to_string(bw));
    }
}

}  // namespace
