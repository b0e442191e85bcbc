/*
 * Builds KTX 1.1 images in memory, hides them inside larger buffers and passes them to
 * ibl::decodeCubemap, then compares the floats that come out with the halves that went in.
 * CubeDesc describes an image, makeKtx serialises it and wrapped adds bytes around it; its
 * defaults give a cube that must decode, so a refusal case changes just what it is about. Refused
 * input must also leave the caller's cubemap as it was. The last test reads image files from a
 * shared folder and is skipped when that folder is absent.
 */
#include "shadertex/ktx_cube.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tex_test_util.h"

namespace {

using namespace textest;

// The 12-byte KTX 1.1 file identifier, which the decoder has to find at any offset, aligned or
// not.
const uint8_t kId[12] = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};

// Stores x low byte first and in place, so v must already hold at + 4 bytes.
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}

// Field order matters: the Refusals table fills this by position, so {0x140B, 0x881A, 64, 32, 6}
// sets type, format, width, height and faces and leaves kvd at 0.
struct CubeDesc {
    uint32_t glType = 0x140B, internal = 0x881A, w = 2, h = 2, faces = 6, kvd = 0;
};

// A KTX 1.1 image with the first level of `s.faces` faces; texel t of face k has the
// halves (k, t, 0x3C00, 0x1234) in R, G, B, A, with k and t as small half values.
std::vector<uint8_t> makeKtx(const CubeDesc& s) {
    // 64 header bytes, the key/value data and the 4-byte image size come first; the texels are
    // appended behind them.
    std::vector<uint8_t> v(64 + s.kvd + 4, 0);
    std::copy(kId, kId + 12, v.begin());
    // Stored low byte first this reads 01 02 03 04, which in KTX marks the fields as
    // little-endian.
    put32(v, 12, 0x04030201);
    put32(v, 16, s.glType);
    put32(v, 20, 2);
    put32(v, 24, 0x1908);
    put32(v, 28, s.internal);
    put32(v, 32, 0x1908);
    put32(v, 36, s.w);
    put32(v, 40, s.h);
    put32(v, 52, s.faces);
    put32(v, 56, 1);
    put32(v, 60, s.kvd);
    for (uint32_t i = 0; i < s.kvd; ++i) v[64 + i] = 0xEE;
    const uint64_t texels = uint64_t(s.w) * s.h;
    // For a cube, KTX counts one face here, not all six: 2 x 2 texels of 8 bytes give 32.
    put32(v, 64 + s.kvd, uint32_t(texels * 8));
    for (uint32_t k = 0; k < s.faces; ++k)
        for (uint64_t t = 0; t < texels; ++t)
            for (uint16_t h : {uint16_t(0x3C00 + k), uint16_t(0x4000 + t), uint16_t(0x3C00), uint16_t(0x1234)}) {
                v.push_back(uint8_t(h));
                v.push_back(uint8_t(h >> 8));
            }
    return v;
}

// The trailing 17 zero bytes show that data after the image does no harm.
std::vector<uint8_t> wrapped(const std::vector<uint8_t>& ktx, size_t before) {
    std::vector<uint8_t> v(before, 0x5A);
    v.insert(v.end(), ktx.begin(), ktx.end());
    v.resize(v.size() + 17, 0);
    return v;
}

TEST(KtxCube, DecodesFirstLevelAfterAWrapper) {
    for (size_t before : {size_t(0), size_t(1), size_t(3), size_t(1000)}) {
        const auto bytes = wrapped(makeKtx({}), before);
        ibl::Cubemap c;
        ASSERT_TRUE(ibl::decodeCubemap(bytes.data(), bytes.size(), c)) << before;
        EXPECT_EQ(c.size, 2u);
        for (int k = 0; k < 6; ++k) {
            // Four texels of three floats: the alpha half is dropped. Face 5 has red 0x3C05, which
            // is 1 + 5/1024.
            ASSERT_EQ(c.faces[k].size(), 12u);
            for (int t = 0; t < 4; ++t) {
                EXPECT_EQ(c.faces[k][t * 3 + 0], 1.0f + k / 1024.0f);
                EXPECT_EQ(c.faces[k][t * 3 + 1], 2.0f + t / 512.0f);
                EXPECT_EQ(c.faces[k][t * 3 + 2], 1.0f);
            }
        }
    }
}

TEST(KtxCube, OneTexelCubeWithKeyValueData) {
    CubeDesc s;
    s.w = s.h = 1;
    s.kvd = 24;
    auto bytes = makeKtx(s);
    // Face 0: 0x3C00 (1.0), 0x7C00 (infinity), denormal 0x0001; face 5 R: NaN.
    const size_t data = 64 + 24 + 4;
    const uint16_t f0[4] = {0x3C00, 0x7C00, 0x0001, 0x3C00};
    for (int i = 0; i < 4; ++i) {
        bytes[data + 2 * i] = uint8_t(f0[i]);
        bytes[data + 2 * i + 1] = uint8_t(f0[i] >> 8);
    }
    // A face is one 8-byte texel here, so face 5 starts 40 bytes in; 0x7E00 is a half NaN.
    bytes[data + 5 * 8] = 0x00;
    bytes[data + 5 * 8 + 1] = 0x7E;
    ibl::Cubemap c;
    c.faces[2].assign(100, 9.0f);  // replaced, not appended to
    ASSERT_TRUE(ibl::decodeCubemap(bytes.data(), bytes.size(), c));
    EXPECT_EQ(c.size, 1u);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(c.faces[k].size(), 3u);
    EXPECT_EQ(c.faces[0][0], 1.0f);
    EXPECT_EQ(c.faces[0][1], std::numeric_limits<float>::infinity());
    // 0x0001 is the smallest half denormal, 2^-24, so flushing denormals to zero would fail here.
    EXPECT_EQ(c.faces[0][2], std::ldexp(1.0f, -24));
    EXPECT_TRUE(std::isnan(c.faces[5][0]));
    EXPECT_EQ(c.faces[2][0], 1.0f + 2 / 1024.0f);
}

TEST(KtxCube, Refusals) {
    struct Case {
        const char* what;
        CubeDesc s;
        int cut;  // bytes removed from the end of the image
    } cases[] = {
        {"RGBA8", {0x1401, 0x8058}, 0},
        {"RGBA32F", {0x1406, 0x8814}, 0},
        {"half type, RGBA32F format", {0x140B, 0x8814}, 0},
        {"2D texture", {0x140B, 0x881A, 2, 2, 1}, 0},
        {"64 x 32", {0x140B, 0x881A, 64, 32, 6}, 0},
        {"zero width", {0x140B, 0x881A, 0, 0, 6}, 0},
        {"one byte short", {}, 1},
        {"huge side", {0x140B, 0x881A, 0xFFFFFFFF, 0xFFFFFFFF, 6}, 0},
    };
    for (const Case& c : cases) {
        // The huge sides cannot be allocated, so a 1 x 1 image is built and its width and height
        // are patched afterwards.
        auto bytes = makeKtx(c.s.w > 64 ? CubeDesc{c.s.glType, c.s.internal, 1, 1, 6} : c.s);
        if (c.s.w > 64) {
            put32(bytes, 36, c.s.w);
            put32(bytes, 40, c.s.h);
        }
        bytes.resize(bytes.size() - c.cut);
        ibl::Cubemap cube;
        cube.size = 77;
        cube.faces[0] = {1, 2, 3};
        EXPECT_FALSE(ibl::decodeCubemap(bytes.data(), bytes.size(), cube)) << c.what;
        EXPECT_EQ(cube.size, 77u) << c.what;
        EXPECT_EQ(cube.faces[0], (std::vector<float>{1, 2, 3})) << c.what;
    }
    // A huge key/value length does not wrap the bounds check.
    auto bytes = makeKtx({});
    // In 32 bits, 64 + 0xFFFFFFFF would wrap to 63 and look in range.
    put32(bytes, 60, 0xFFFFFFFF);
    ibl::Cubemap cube;
    EXPECT_FALSE(ibl::decodeCubemap(bytes.data(), bytes.size(), cube));
    // No identifier, a truncated identifier, nothing at all.
    bytes = makeKtx({});
    bytes[5] = 'X';
    EXPECT_FALSE(ibl::decodeCubemap(bytes.data(), bytes.size(), cube));
    bytes = makeKtx({});
    // 11 bytes cut the identifier short; 40 bytes hold it but not the whole 64-byte header.
    EXPECT_FALSE(ibl::decodeCubemap(bytes.data(), 11, cube));
    EXPECT_FALSE(ibl::decodeCubemap(bytes.data(), 40, cube));
    EXPECT_FALSE(ibl::decodeCubemap(nullptr, 0, cube));
}

TEST(KtxCube, OnlyTheFirstImageCounts) {
    // A refused image first: the good one after it is never looked at.
    auto bytes = makeKtx({0x1401, 0x8058});
    const auto good = makeKtx({});
    bytes.insert(bytes.end(), good.begin(), good.end());
    ibl::Cubemap c;
    EXPECT_FALSE(ibl::decodeCubemap(bytes.data(), bytes.size(), c));
    // A good one first wins over a different one later.
    CubeDesc big;
    big.w = big.h = 4;
    bytes = makeKtx({});
    const auto later = makeKtx(big);
    bytes.insert(bytes.end(), later.begin(), later.end());
    ASSERT_TRUE(ibl::decodeCubemap(bytes.data(), bytes.size(), c));
    EXPECT_EQ(c.size, 2u);
}

TEST(KtxCube, RefusesTheSharedAstcImages) {
    const fs::path base = ktxSoftware() / "tests" / "testimages";
    if (!fs::exists(base)) GTEST_SKIP() << "shared KTX test images absent: " << base;
    for (const char* name : {"cubemap_yokohama_astc_8x8_unorm.ktx", "texturearray_astc_8x8_unorm.ktx",
                             "rgba-reference.ktx"}) {
        const auto bytes = readFile(base / name);
        // Without this check an unreadable file would pass as a refusal.
        ASSERT_FALSE(bytes.empty()) << name;
        ibl::Cubemap c;
        EXPECT_FALSE(ibl::decodeCubemap(bytes.data(), bytes.size(), c)) << name;
        EXPECT_EQ(c.size, 0u);
        // Also when wrapped inside a larger asset file.
        const auto w = wrapped(bytes, 333);
        EXPECT_FALSE(ibl::decodeCubemap(w.data(), w.size(), c)) << name;
    }
}

}  // namespace
