/*
 * Exercises the mip chain builder from end to end and through its parts: the acceptance rule, the
 * halving filter and the thread rule. The chain tests encode a synthetic picture to ASTC, let
 * withMips append the smaller levels, then decode each appended level and compare it by PSNR with
 * a reference made by repeated halve calls. That reference starts from decoded level 0, so coding
 * losses in the small levels never add up in it. Expected sizes and offsets come from the astc
 * layout helpers, which place levels back to back with the largest first.
 */
#include "shadertex/texmips.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "shadertex/astc_decode.h"
#include "tex_test_util.h"

namespace {

using namespace textest;

// Leaves levels, layers and hdr at the TexSource defaults, so the chain tests rely on withMips
// accepting those defaults.
TexSource makeTex(uint32_t w, uint32_t h, uint32_t bw, uint32_t bh, float quality = ASTCENC_PRE_FASTEST) {
    TexSource t;
    t.width = w;
    t.height = h;
    t.blockWidth = bw;
    t.blockHeight = bh;
    t.data = encodeLdr(picture(w, h), w, h, bw, bh, quality);
    return t;
}

// Decodes level i of a chain in the level layout.
std::vector<uint8_t> decodeLevel(const TexSource& t, uint32_t i) {
    size_t off = 0;
    // Level offsets are not stored anywhere, so the sizes of all larger levels are summed. For
    // 1024 x 512 in 8 x 8 blocks, level 2 starts at 131072 + 32768 = 163840.
    for (uint32_t k = 0; k < i; ++k) off += astc::levelBytes(t.width, t.height, t.blockWidth, t.blockHeight, k);
    std::vector<uint8_t> out;
    const uint32_t w = astc::levelSide(t.width, i), h = astc::levelSide(t.height, i);
    // EXPECT is used because a gtest ASSERT cannot return from a non-void function. The length
    // passed is everything up to the end of the chain, not just this level.
    EXPECT_TRUE(astc::decodeBlocksLdr(t.data.data() + off, uint32_t(t.data.size() - off), w, h, t.blockWidth,
                                      t.blockHeight, out, 1));
    return out;
}

TEST(TexMips, Eligibility) {
    struct Case {
        const char* what;
        uint32_t w, h, bw, bh, levels, layers;
        bool hdr;
        int dataDelta;  // bytes relative to L
        bool ok;
    } cases[] = {
        {"256 x 256", 256, 256, 8, 8, 1, 1, false, 0, false},
        {"257 x 1", 257, 1, 8, 8, 1, 1, false, 0, true},
        {"1 x 300", 1, 300, 4, 4, 0, 1, false, 0, true},
        {"levels 0", 512, 512, 8, 8, 0, 1, false, 0, true},
        {"levels 2", 512, 512, 8, 8, 2, 1, false, 0, false},
        {"hdr", 512, 512, 8, 8, 1, 1, true, 0, false},
        {"cube", 512, 512, 8, 8, 1, 6, false, 0, false},
        {"width 16384", 16384, 8, 8, 8, 1, 1, false, 0, true},
        {"width 16385", 16385, 8, 8, 8, 1, 1, false, 0, false},
        {"height 0", 512, 0, 8, 8, 1, 1, false, 0, false},
        {"footprint 6x4", 512, 512, 6, 4, 1, 1, false, 0, false},
        {"one byte short", 512, 512, 8, 8, 1, 1, false, -1, false},
        {"longer data", 512, 512, 8, 8, 1, 1, false, 100, true},
    };
    // The rows pin both limits: a longer side of 256 is refused and 257 accepted, while 16384 is
    // accepted and 16385 refused.
    for (const Case& c : cases) {
        TexSource t;
        t.width = c.w;
        t.height = c.h;
        t.blockWidth = c.bw;
        t.blockHeight = c.bh;
        t.levels = c.levels;
        t.layers = c.layers;
        t.hdr = c.hdr;
        // The zero check keeps imageBytes from dividing by zero. For 512 x 512 in 8 x 8 blocks, L
        // is 64 * 64 * 16 = 65536, so the short case holds 65535 bytes.
        const int64_t L = c.bw ? int64_t(astc::imageBytes(c.w, c.h, c.bw, c.bh)) : 0;
        t.data.assign(size_t(L + c.dataDelta), 0);
        EXPECT_EQ(texmips::eligible(t), c.ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(texmips::withMips(t, 1), nullptr) << c.what;
        }
    }
}

TEST(TexMips, ChainOf1024x512) {
    const TexSource in = makeTex(1024, 512, 8, 8);
    ASSERT_FALSE(in.data.empty());
    const TexSource copy = in;
    auto out = texmips::withMips(in, 2);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(in.data, copy.data);  // input untouched
    EXPECT_EQ(out->width, 1024u);
    EXPECT_EQ(out->height, 512u);
    EXPECT_EQ(out->blockWidth, 8u);
    EXPECT_EQ(out->blockHeight, 8u);
    EXPECT_EQ(out->levels, 11u);
    EXPECT_EQ(out->layers, 1u);
    EXPECT_FALSE(out->hdr);
    // Each size is blocks across times blocks down times 16. Level 6 is 16 x 8 texels, two blocks
    // or 32 bytes; from level 7 (8 x 4) on, a single block covers the whole level.
    const uint32_t sizes[11] = {131072, 32768, 8192, 2048, 512, 128, 32, 16, 16, 16, 16};
    uint64_t total = 0;
    for (uint32_t s : sizes) total += s;
    ASSERT_EQ(out->data.size(), total);
    // Level 0 must be carried over byte for byte, not encoded again.
    EXPECT_TRUE(std::equal(in.data.begin(), in.data.end(), out->data.begin()));

    // Each level is close to the box filter of the previous decoded level 0 chain.
    std::vector<uint8_t> ref, next;
    ASSERT_TRUE(astc::decodeBlocksLdr(in.data.data(), uint32_t(in.data.size()), 1024, 512, 8, 8, ref, 1));
    uint32_t W = 1024, H = 512;
    for (uint32_t i = 1; i < 11; ++i) {
        // halve takes the size of its source, so W and H are updated only afterwards. The height
        // reaches 1 at level 9, which makes the last step 2 x 1 to 1 x 1.
        texmips::halve(ref.data(), W, H, next);
        W = W > 1 ? W / 2 : 1;
        H = H > 1 ? H / 2 : 1;
        const auto got = decodeLevel(*out, i);
        ASSERT_EQ(got.size(), next.size()) << i;
        EXPECT_GT(psnr(next, got), 24.0) << "level " << i;
        ref.swap(next);
    }

    // astc-encoder's output does not depend on the thread count.
    auto one = texmips::withMips(in, 1);
    auto many = texmips::withMips(in, 40);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(many, nullptr);
    EXPECT_EQ(one->data, out->data);
    EXPECT_EQ(many->data, out->data);
}

TEST(TexMips, ThinTextureUsesItsSingleRowTwice) {
    const TexSource in = makeTex(257, 1, 4, 4, ASTCENC_PRE_MEDIUM);
    auto out = texmips::withMips(in, 1);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->levels, 9u);
    EXPECT_EQ(out->data.size(), astc::chainBytes(257, 1, 4, 4, 9));
    EXPECT_EQ(astc::levelSide(257, 8), 1u);
    std::vector<uint8_t> prev = decodeLevel(*out, 0), next;
    uint32_t W = 257;
    for (uint32_t i = 1; i < 9; ++i) {
        texmips::halve(prev.data(), W, 1, next);
        // No clamp to 1 is needed here, since eight halvings take 257 exactly to 1.
        W /= 2;
        EXPECT_EQ(next.size(), size_t(W) * 4);
        EXPECT_GT(psnr(next, decodeLevel(*out, i)), 30.0) << "level " << i;
        prev = next;
    }
}

TEST(TexMips, BoxFilter) {
    // One row: the row is used twice, pairs averaged with halves rounded up.
    const std::vector<uint8_t> row = {1, 2, 3, 4, 2, 2, 3, 255, 9, 9, 9, 9};
    std::vector<uint8_t> dst;
    // With the row counted twice, the fourth channel gives (2 * (4 + 255) + 2) >> 2 = 130.
    texmips::halve(row.data(), 3, 1, dst);
    ASSERT_EQ(dst.size(), 4u);  // 3 x 1 -> 1 x 1: the third texel drops out
    EXPECT_EQ(dst, (std::vector<uint8_t>{2, 2, 3, 130}));

    // 2 x 2 with sums 7 and 6: (7 + 2) >> 2 = 2 and (6 + 2) >> 2 = 2, (13 + 2) >> 2 = 3.
    const std::vector<uint8_t> sq = {1, 1, 4, 0, 2, 2, 3, 0, 2, 1, 3, 0, 2, 2, 3, 0};
    texmips::halve(sq.data(), 2, 2, dst);
    EXPECT_EQ(dst, (std::vector<uint8_t>{2, 2, 3, 0}));

    // 513 x 513: level 1 is 256 x 256 and ignores column 512 and row 512.
    std::vector<uint8_t> big(size_t(513) * 513 * 4, 0);
    for (uint32_t i = 0; i < 513; ++i) {
        for (int c = 0; c < 4; ++c) {
            // Marks the last column, then the last row. Output texel x reads columns 2x and 2x +
            // 1, at most 511, so a single nonzero output byte would reveal a read of the odd edge.
            big[(size_t(i) * 513 + 512) * 4 + c] = 255;
            big[(size_t(512) * 513 + i) * 4 + c] = 255;
        }
    }
    texmips::halve(big.data(), 513, 513, dst);
    ASSERT_EQ(dst.size(), size_t(256) * 256 * 4);
    EXPECT_EQ(std::count(dst.begin(), dst.end(), 0), long(dst.size()));

    // 1 x 1 stays 1 x 1.
    const std::vector<uint8_t> one = {10, 20, 30, 40};
    // The lone texel counts four times, so 10 gives (40 + 2) >> 2 = 10. dst still holds the 256 x
    // 256 result, so the comparison also requires halve to shrink it.
    texmips::halve(one.data(), 1, 1, dst);
    EXPECT_EQ(dst, one);
}

TEST(TexMips, EncoderThreadRule) {
    const uint32_t hw = std::thread::hardware_concurrency();
    struct Case {
        uint32_t threads;
        uint64_t texels;
        uint32_t want;
    } cases[] = {
        {1, 1u << 24, 1}, {2, 65536, 2}, {2, 65535, 1}, {2, 256 * 256, 2},
        {2, 128 * 128, 1}, {40, 1u << 20, 16}, {16, 65536, 16}, {3, 1, 1},
    };
    // Below 65536 texels one thread is expected whatever was asked for; from there on the request
    // counts, capped at 16.
    for (const Case& c : cases) EXPECT_EQ(texmips::levelThreads(c.threads, c.texels), c.want) << c.threads;
    // A request of 0 stands for the hardware count under the same cap. hardware_concurrency may
    // itself return 0 when the count is unknown, which must give 1.
    const uint32_t want0 = hw > 1 ? (hw > 16 ? 16 : hw) : 1;
    EXPECT_EQ(texmips::levelThreads(0, 1u << 20), want0);
}

TEST(TexMips, HostileBlocksStillGiveAChain) {
    TexSource t;
    t.width = 300;
    t.height = 200;
    t.blockWidth = 5;
    t.blockHeight = 5;
    std::mt19937 rng(3);
    t.data.resize(astc::imageBytes(300, 200, 5, 5));
    // The fixed seed gives the same bytes on every run. Noise has no meaningful reference picture,
    // so only the level count and total size are checked.
    for (auto& b : t.data) b = uint8_t(rng());
    auto out = texmips::withMips(t, 2);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->levels, 9u);
    EXPECT_EQ(out->data.size(), astc::chainBytes(300, 200, 5, 5, 9));
}

}  // namespace
