// The renderer's pure rules: half conversion, sample counts, the block free lists, density
// maps, the ASTC upload plan, HDR levels and halving, the decode cap and the pipeline cache
// file. No GPU.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "render/astc_formats.h"
#include "render/device_caps.h"
#include "render/foveation.h"
#include "render/free_ranges.h"
#include "render/half_float.h"
#include "render/pipeline_cache.h"
#include "render/sample_count.h"
#include "render/texture_cap.h"
#include "render/texture_plan.h"
#include "shadertex/astc_decode.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;
using render::FreeRanges;

constexpr uint64_t kBlock = 256ull << 20;

TEST(HalfFloat, TruncatesAndKeepsSignInfinityAndNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float in;
        uint16_t out;
    } cases[] = {
        {0.25f, 0x3400},
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {65504.0f, 0x7BFF},
        {65519.0f, 0x7BFF},
        {1.0e5f, 0x7C00},
        {-1.0e5f, 0xFC00},
        {inf, 0x7C00},
        {-inf, 0xFC00},
        {nan, 0x7E00},
        {-nan, 0xFE00},
        {1.0e-5f, 0x0000},
        {-1.0e-5f, 0x8000},
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {std::ldexp(1.0f, -14), 0x0400},
        {1.0f + std::ldexp(1.0f, -10) + std::ldexp(1.0f, -12), 0x3C01},
    };
    for (const auto& c : cases) EXPECT_EQ(render::halfFromFloat(c.in), c.out) << c.in;
}

TEST(SampleCount, LargestOfferedNotAboveWanted) {
    constexpr VkSampleCountFlags k124 = 1 | 2 | 4, k1to8 = 1 | 2 | 4 | 8, k14 = 1 | 4, k12 = 1 | 2;
    const struct {
        uint32_t wanted;
        VkSampleCountFlags color, depth;
        uint32_t out;
    } cases[] = {
        {3, k124, k124, 2}, {16, k1to8, k1to8, 8}, {1, k1to8, k1to8, 1}, {4, k14, k14, 4},
        {2, k14, k14, 1},   {3, k14, k14, 1},      {4, k124, k12, 2},    {0, k124, k124, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(render::chooseSamples(c.wanted, c.color, c.depth), c.out) << c.wanted;
}

TEST(DeviceCaps, AstcSwitchAndFoveationRules) {
    render::DeviceOffer o;
    o.astcLdr = o.astcHdrExtension = o.astcHdrFeature = true;
    EXPECT_TRUE(render::chooseDeviceCaps(o).astcHdr);
    o.noAstc = true;  // OH_NO_ASTC=1: neither LDR nor HDR natively
    EXPECT_FALSE(render::chooseDeviceCaps(o).astcNative);
    EXPECT_FALSE(render::chooseDeviceCaps(o).astcHdr);
    o.noAstc = false;
    o.astcHdrExtension = false;
    EXPECT_TRUE(render::chooseDeviceCaps(o).astcNative);
    EXPECT_FALSE(render::chooseDeviceCaps(o).astcHdr);

    // A density-map device without offsets: foveation only in system mode.
    render::DeviceOffer f;
    f.foveationWanted = f.densityMapExtension = f.densityMap = f.densityMapNonSubsampled = true;
    EXPECT_FALSE(render::chooseDeviceCaps(f).foveationPossible);
    f.systemMode = true;
    EXPECT_TRUE(render::chooseDeviceCaps(f).foveationPossible);
    // With offsets: used outside system mode, never in it.
    f.offsetExtension = f.offsetFeature = true;
    EXPECT_FALSE(render::chooseDeviceCaps(f).fdmOffsets);
    EXPECT_TRUE(render::chooseDeviceCaps(f).foveationPossible);
    f.systemMode = false;
    EXPECT_TRUE(render::chooseDeviceCaps(f).fdmOffsets);
    EXPECT_TRUE(render::chooseDeviceCaps(f).foveationPossible);
    // Not wanted, or without non-subsampled images: none.
    f.foveationWanted = false;
    EXPECT_FALSE(render::chooseDeviceCaps(f).foveationPossible);
    EXPECT_FALSE(render::chooseDeviceCaps(f).fdmOffsets);
    f.foveationWanted = true;
    f.densityMapNonSubsampled = false;
    EXPECT_FALSE(render::chooseDeviceCaps(f).foveationPossible);
}

TEST(FreeRanges, FirstFitAlignsAndMergesBack) {
    FreeRanges free{{0, kBlock}};
    uint64_t a = 1, b = 1;
    ASSERT_TRUE(render::carveFirstFit(free, 65536, 256, a));
    ASSERT_TRUE(render::carveFirstFit(free, 65536, 256, b));
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 65536u);
    render::returnRange(free, a, 65536);
    render::returnRange(free, b, 65536);
    EXPECT_EQ(free, (FreeRanges{{0, kBlock}}));

    // Middle, then first, then last: every return merges with its free neighbours (the
    // 8-byte alignment gaps after each range included).
    uint64_t o[3];
    for (auto& x : o) ASSERT_TRUE(render::carveFirstFit(free, 1000, 16, x));
    EXPECT_EQ(o[1], 1008u);
    render::returnRange(free, o[1], 1000);
    EXPECT_EQ(free.size(), 2u);
    render::returnRange(free, o[0], 1000);
    EXPECT_EQ(free.size(), 2u);
    EXPECT_EQ(free.begin()->first, 0u);
    EXPECT_EQ(free.begin()->second, 2016u);
    render::returnRange(free, o[2], 1000);
    EXPECT_EQ(free, (FreeRanges{{0, kBlock}}));
}

TEST(FreeRanges, AlignmentGapIsKeptAndNoFitChangesNothing) {
    FreeRanges free{{10, 1000}};
    uint64_t at = 0;
    ASSERT_TRUE(render::carveFirstFit(free, 100, 256, at));
    EXPECT_EQ(at, 256u);
    EXPECT_EQ(free, (FreeRanges{{10, 246}, {356, 654}}));
    const FreeRanges before = free;
    EXPECT_FALSE(render::carveFirstFit(free, 700, 16, at));
    EXPECT_EQ(free, before);
    // A range that fits only without alignment is skipped for a later one.
    FreeRanges two{{1, 64}, {512, 64}};
    ASSERT_TRUE(render::carveFirstFit(two, 64, 64, at));
    EXPECT_EQ(at, 512u);
}

TEST(Foveation, StrengthIsKeptInThirtySecondSteps) {
    EXPECT_EQ(render::roundFoveationStrength(0.0f), 0.0f);
    EXPECT_EQ(render::roundFoveationStrength(3.2f), 3.0f);
    EXPECT_EQ(render::roundFoveationStrength(1.01f), 1.0f);
    EXPECT_EQ(render::roundFoveationStrength(-1.0f), 0.0f);
    EXPECT_EQ(render::roundFoveationStrength(1.5f), 1.5f);
}

TEST(Foveation, DensityBandsAroundTheCentre) {
    // One row; the eye width equals the map width in texels of one pixel, so texel x lies at
    // r = 2 (x + 0.5 - cx) / eyeWidth from a centre at cx = 0.5.
    constexpr uint32_t kEye = 1000, kMap = 1001;
    std::vector<float> pairs;
    render::densityPairs(2.0f, 0.5f, 0.5f, 1, kEye, kMap, 1, pairs);
    ASSERT_EQ(pairs.size(), 2u * kMap);
    auto at = [&](uint32_t x) { return std::pair(pairs[2 * x], pairs[2 * x + 1]); };
    EXPECT_EQ(at(200), std::pair(1.0f, 1.0f));     // r = 0.40
    EXPECT_EQ(at(250), std::pair(1.0f, 0.5f));     // r = 0.50
    EXPECT_EQ(at(400), std::pair(0.25f, 0.25f));   // r = 0.80
    EXPECT_EQ(at(1000), std::pair(0.25f, 0.25f));  // r = 2
    render::densityPairs(0.0f, 0.5f, 0.5f, 1, kEye, kMap, 1, pairs);
    for (float v : pairs) ASSERT_EQ(v, 1.0f);
}

TEST(Foveation, PackingInEachFormat) {
    const std::vector<float> pairs = {0.25f, 1.0f, 0.5f, 0.0f};
    std::vector<uint8_t> half, unorm, full;
    render::packDensityPairs(VK_FORMAT_R16G16_SFLOAT, pairs, 2, half);
    EXPECT_EQ(half, (std::vector<uint8_t>{0x00, 0x34, 0x00, 0x3C, 0x00, 0x38, 0x00, 0x00}));
    render::packDensityPairs(VK_FORMAT_R8G8_UNORM, pairs, 2, unorm);
    EXPECT_EQ(unorm, (std::vector<uint8_t>{64, 255, 128, 0}));
    render::packDensityPairs(VK_FORMAT_R32G32_SFLOAT, pairs, 2, full);
    ASSERT_EQ(full.size(), 16u);
    EXPECT_EQ(std::memcmp(full.data(), pairs.data(), 16), 0);
    // More texels asked than pairs given: stops at the last whole pair.
    std::vector<uint8_t> shortOut;
    render::packDensityPairs(VK_FORMAT_R8G8_UNORM, pairs, 10, shortOut);
    EXPECT_EQ(shortOut.size(), 4u);
}

TEST(Foveation, CentresKeysMapSidesAndOffsets) {
    EXPECT_EQ(render::densityCentre(-1.0f, 1920, 32), 30);
    EXPECT_EQ(render::densityCentre(100.0f, 1920, 32), 3);
    const int32_t x[2] = {30, 31}, y[2] = {29, 28};
    EXPECT_EQ(render::densityKeyFor(x, y, 2.0f), uint64_t(28) | uint64_t(31) << 12 |
                                                     uint64_t(29) << 24 | uint64_t(30) << 36 |
                                                     uint64_t(64) << 48);
    EXPECT_EQ(render::densityMapSide(1920, 32, true), 120u);
    EXPECT_EQ(render::densityMapSide(1920, 32, false), 60u);
    EXPECT_EQ(render::densityMapSide(1000, 32, false), 32u);
    // A centred gaze shifts the twice-sized map back by half of it.
    EXPECT_EQ(render::densityOffset(-1.0f, 1920, 32, 120, 8), -960);
    EXPECT_EQ(render::densityOffset(1000.0f, 1920, 32, 120, 64), -896);
}

TEST(Foveation, SmoothPassOnlyWithItsPipeline) {
    const struct {
        bool foveated, blocky, pipeline, smooth;
    } cases[] = {
        {true, false, true, true},   {true, false, false, false},  {true, true, true, false},
        {false, false, true, false}, {false, false, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(render::smoothFoveationFor(c.foveated, c.blocky, c.pipeline), c.smooth);
}

TexSource astcSource(uint32_t w, uint32_t h, uint32_t bw, uint32_t bh, uint32_t levels,
                     uint32_t layers, uint64_t bytes) {
    TexSource s;
    s.width = w;
    s.height = h;
    s.blockWidth = bw;
    s.blockHeight = bh;
    s.levels = levels;
    s.layers = layers;
    s.data.assign(bytes, 0);
    return s;
}

TEST(AstcPlan, OnlyWholeLevelsAreUploaded) {
    // 16x16 in 4x4 blocks: levels of 256, 64, 16, 16, 16 bytes.
    const uint64_t chain = 256 + 64 + 16 + 16 + 16;
    render::AstcPlan plan;
    ASSERT_TRUE(render::planAstcUpload(astcSource(16, 16, 4, 4, 5, 1, chain), plan));
    EXPECT_EQ(plan.levels, 5u);
    EXPECT_EQ(plan.planned, 5u);
    ASSERT_EQ(plan.regions.size(), 5u);
    EXPECT_EQ(plan.regions[2].offset, 320u);
    EXPECT_EQ(plan.regions[4].width, 1u);

    // Data ending inside level 2: an image of two levels.
    ASSERT_TRUE(render::planAstcUpload(astcSource(16, 16, 4, 4, 5, 1, 256 + 64 + 8), plan));
    EXPECT_EQ(plan.levels, 2u);
    EXPECT_EQ(plan.planned, 5u);
    EXPECT_EQ(plan.regions.size(), 2u);

    // More levels claimed than the chain has: the chain length.
    ASSERT_TRUE(render::planAstcUpload(astcSource(16, 16, 4, 4, 9, 1, 4096), plan));
    EXPECT_EQ(plan.planned, 5u);
    EXPECT_EQ(plan.levels, 5u);

    // Levels 0 counts as 1.
    ASSERT_TRUE(render::planAstcUpload(astcSource(16, 16, 4, 4, 0, 1, chain), plan));
    EXPECT_EQ(plan.levels, 1u);
}

TEST(AstcPlan, CubesLayersAndRefusals) {
    render::AstcPlan plan;
    ASSERT_TRUE(render::planAstcUpload(astcSource(8, 8, 4, 4, 2, 6, 6 * (64 + 16)), plan));
    EXPECT_EQ(plan.layers, 6u);
    EXPECT_EQ(plan.levels, 2u);
    ASSERT_EQ(plan.regions.size(), 12u);
    EXPECT_EQ(plan.regions[5].layer, 5u);
    EXPECT_EQ(plan.regions[6].level, 1u);
    EXPECT_EQ(plan.regions[6].offset, 6u * 64);
    // Six layers of level 1 do not all fit: level 1 is left out.
    ASSERT_TRUE(render::planAstcUpload(astcSource(8, 8, 4, 4, 2, 6, 6 * 64 + 5 * 16), plan));
    EXPECT_EQ(plan.levels, 1u);
    // Any other layer count is one 2D layer.
    ASSERT_TRUE(render::planAstcUpload(astcSource(8, 8, 4, 4, 1, 3, 64), plan));
    EXPECT_EQ(plan.layers, 1u);
    EXPECT_FALSE(render::planAstcUpload(astcSource(8, 8, 0, 4, 1, 1, 64), plan));
    EXPECT_FALSE(render::planAstcUpload(astcSource(8, 8, 4, 4, 1, 1, 0), plan));
    EXPECT_FALSE(render::planAstcUpload(astcSource(8, 8, 4, 4, 1, 1, 63), plan));
    EXPECT_FALSE(render::planAstcUpload(astcSource(0, 8, 4, 4, 1, 1, 64), plan));
    // Sides far above any image: sizes are counted in 64 bits, never wrapping into "fits".
    EXPECT_FALSE(render::planAstcUpload(astcSource(1u << 31, 1u << 31, 4, 4, 1, 1, 64), plan));
}

TEST(AstcFormats, RowsOfTheFootprintTable) {
    const struct {
        uint32_t bw, bh;
        bool srgb;
        int format;
    } cases[] = {
        {4, 4, false, 157}, {4, 4, true, 158},   {5, 4, false, 159},  {6, 6, true, 166},
        {8, 8, false, 171}, {10, 5, false, 173}, {10, 10, true, 180}, {12, 12, true, 184},
        {3, 3, false, 0},   {4, 5, false, 0},    {16, 16, true, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(int(render::astcFormatFor(c.bw, c.bh, c.srgb)), c.format) << c.bw << "x" << c.bh;
    EXPECT_EQ(int(render::astcHdrFormatFor(4, 4)), 1000066000);
    EXPECT_EQ(int(render::astcHdrFormatFor(12, 12)), 1000066013);
    EXPECT_EQ(int(render::astcHdrFormatFor(7, 7)), 0);
}

TEST(TexturePlan, CubeBytesAndHdrLevelChoice) {
    EXPECT_EQ(render::cubeBytesNeeded(4, 3, 8), 6u * (16 + 4 + 1) * 8);
    EXPECT_EQ(render::cubeBytesNeeded(4, 0, 8), 0u);

    // 4096^2 in 8x8 blocks, three stored levels, cap 2048: decoded from level 1.
    const uint64_t l0 = 512ull * 512 * 16, l1 = 256ull * 256 * 16, l2 = 128ull * 128 * 16;
    render::HdrLevel lv;
    ASSERT_TRUE(render::chooseHdrLevel(astcSource(4096, 4096, 8, 8, 3, 1, l0 + l1 + l2), 2048, lv));
    EXPECT_EQ(lv.level, 1u);
    EXPECT_EQ(lv.offset, l0);
    EXPECT_EQ(lv.width, 2048u);
    // Cap 1000: as far down as the stored levels go.
    ASSERT_TRUE(render::chooseHdrLevel(astcSource(4096, 4096, 8, 8, 3, 1, l0 + l1 + l2), 1000, lv));
    EXPECT_EQ(lv.level, 2u);
    EXPECT_EQ(lv.width, 1024u);
    // One stored level: level 0 whatever the cap.
    ASSERT_TRUE(render::chooseHdrLevel(astcSource(4096, 4096, 8, 8, 1, 1, l0), 2048, lv));
    EXPECT_EQ(lv.level, 0u);
    // The chosen level's blocks outside the data, or an unknown footprint: refused.
    EXPECT_FALSE(render::chooseHdrLevel(astcSource(4096, 4096, 8, 8, 3, 1, l0 + 10), 2048, lv));
    EXPECT_FALSE(render::chooseHdrLevel(astcSource(64, 64, 7, 7, 1, 1, 4096), 2048, lv));
}

std::vector<uint16_t> halfTexels(const std::vector<float>& values) {
    std::vector<uint16_t> out;
    for (float v : values) out.push_back(render::halfFromFloat(v));
    return out;
}

TEST(HdrHalving, AveragesTwoByTwoUntilTheCap) {
    // 2x2 texels of 4 channels: one halving to 1x1.
    std::vector<uint16_t> t = halfTexels({1, 2, -1, 0, 3, 2, -1, 0, 1, 2, -1, 0, 3, 2, -1, 0});
    uint32_t w = 2, h = 2;
    render::halveToCap(t, w, h, 1);
    ASSERT_EQ(w, 1u);
    ASSERT_EQ(h, 1u);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(astc::halfToFloat(t[0]), 2.0f);
    EXPECT_EQ(astc::halfToFloat(t[1]), 2.0f);
    EXPECT_EQ(t[2], 0xBC00);  // the sign is kept
    EXPECT_EQ(t[3], 0x0000);

    // 5x3 with cap 2: one halving to 2x1, the odd last column and row dropped.
    std::vector<float> v(5 * 3 * 4, 0.0f);
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 5; ++x) v[(y * 5 + x) * 4] = (x == 4 || y == 2) ? 1000.0f : 1.0f;
    t = halfTexels(v);
    w = 5;
    h = 3;
    render::halveToCap(t, w, h, 2);
    EXPECT_EQ(w, 2u);
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(astc::halfToFloat(t[0]), 1.0f);
    EXPECT_EQ(astc::halfToFloat(t[4]), 1.0f);

    // 1 x N is never halved.
    t.assign(1 * 8 * 4, render::kHalfOne);
    w = 1;
    h = 8;
    render::halveToCap(t, w, h, 2);
    EXPECT_EQ(w, 1u);
    EXPECT_EQ(h, 8u);
}

TEST(HdrHalving, NaNInfinityAndTinyResults) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float tiny = std::ldexp(1.0f, -14);  // smallest normal half
    std::vector<uint16_t> t =
        halfTexels({nan, inf, tiny, -tiny, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    uint32_t w = 2, h = 2;
    render::halveToCap(t, w, h, 1);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0] & 0x7E00, 0x7E00);  // NaN
    EXPECT_EQ(t[1], 0x7C00);           // infinity
    EXPECT_EQ(t[2], 0x0000);           // below the smallest normal: zero
    EXPECT_EQ(t[3], 0x8000);           // with its sign
}

TEST(TexturePlan, SolidCubeFacesInOrder) {
    const float top[3] = {1, 2, 3}, side[3] = {0.5f, 0.25f, 0}, bottom[3] = {-1, 0, 65536.0f};
    const auto t = render::solidCubeTexels(top, side, bottom);
    const float* order[6] = {side, side, top, bottom, side, side};
    for (int f = 0; f < 6; ++f) {
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(t[f * 4 + c], render::halfFromFloat(order[f][c])) << f;
        EXPECT_EQ(t[f * 4 + 3], render::kHalfOne);
    }
    EXPECT_EQ(t[2 * 4 + 1], 0x4000);
    EXPECT_EQ(t[3 * 4 + 0], 0xBC00);
    EXPECT_EQ(t[3 * 4 + 2], render::kHalfInfinity);  // 65536 overflows to infinity
}

TEST(TextureCap, SetCapReplacesTheVariableAndZeroMeansNone) {
    setenv("OH_MAX_TEX", "0", 1);
    if (g_textureCap.load() == -2) {
        EXPECT_EQ(maxDecodedSide(), 0xFFFFFFFFu);
    }
    setTextureCap(512);
    EXPECT_EQ(maxDecodedSide(), 512u);
    setTextureCap(0);
    EXPECT_EQ(maxDecodedSide(), 0xFFFFFFFFu);
    g_textureCap.store(-2);
    unsetenv("OH_MAX_TEX");
}

TEST(PipelineCacheFile, RoundTripAndMissingFiles) {
    testing_support::TempDir dir;
    const std::string path = (dir / "pipelines.bin").string();
    EXPECT_TRUE(render::readPipelineCacheFile(path).empty());
    EXPECT_TRUE(render::readPipelineCacheFile("").empty());
    const std::vector<uint8_t> data = testing_support::pattern(100000, 7);
    std::string error;
    ASSERT_TRUE(render::writePipelineCacheFile(path, data, error)) << error;
    EXPECT_EQ(render::readPipelineCacheFile(path), data);
    EXPECT_FALSE(fs::exists(path + ".part"));
    // A second write replaces the first whole.
    const std::vector<uint8_t> second = {1, 2, 3};
    ASSERT_TRUE(render::writePipelineCacheFile(path, second, error)) << error;
    EXPECT_EQ(render::readPipelineCacheFile(path), second);
    // A folder that does not exist: a message, nothing written.
    EXPECT_FALSE(render::writePipelineCacheFile((dir / "none" / "p.bin").string(), data, error));
    EXPECT_FALSE(error.empty());
}

TEST(PipelineCacheFile, LinkAtThePartNameIsRemovedNotFollowed) {
    testing_support::TempDir dir;
    const fs::path path = dir / "pipelines.bin";
    const fs::path victim = dir / "victim";
    ASSERT_TRUE(testing_support::writeFile(victim, "keep"));
    ASSERT_TRUE(testing_support::writeFile(path, "old"));
    fs::create_symlink(victim, path.string() + ".part");
    std::string error;
    const std::vector<uint8_t> data = {9, 8, 7, 6};
    ASSERT_TRUE(render::writePipelineCacheFile(path.string(), data, error)) << error;
    EXPECT_EQ(testing_support::readText(victim), "keep");
    EXPECT_EQ(render::readPipelineCacheFile(path.string()), data);
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path.string() + ".part")));
    // A stale regular part file is replaced too.
    ASSERT_TRUE(testing_support::writeFile(path.string() + ".part", "stale"));
    ASSERT_TRUE(render::writePipelineCacheFile(path.string(), data, error)) << error;
    EXPECT_EQ(render::readPipelineCacheFile(path.string()), data);
}

}  // namespace
