// Clay textures: the level walk, previews, the kept chain, the fallbacks and the lookups.
#include "clay/ktx_textures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "clay/loader_record.h"
#include "clay/tests/clay_fixture.h"
#include "shadertex/ktx1.h"

namespace {

using namespace claytest;
namespace fs = std::filesystem;

// One texture entry per KTX file, loaded into a fresh loader.
OpaLoader loadOne(const Bytes& ktx, const std::string& name = "Textures/T.png.opa") {
    // With the default name the only texture comes out as "t", without folder, extension or
    // capitals.
    OpaLoader l;
    l.verbose = 0;
    l.loadTextures(zipOf({{name, opaaw::container(ktx)}}));
    return l;
}

// The box halving the loader is specified to do, done here independently.
Bytes halveRef(const Bytes& s, uint32_t w, uint32_t h) {
    // A side never drops below 1, so a 1 x 8 image halves to 1 x 4.
    const uint32_t nw = std::max(1u, w / 2), nh = std::max(1u, h / 2);
    Bytes o(size_t(nw) * nh * 4);
    // Coordinates past the edge repeat the last row or column. With w = 1 the box asks for x = 0
    // and x = 1, and both read column 0.
    auto at = [&](uint32_t x, uint32_t y, int k) {
        return int(s[(size_t(std::min(y, h - 1)) * w + std::min(x, w - 1)) * 4 + k]);
    };
    // Each output channel is the mean of a 2 x 2 box. The added 2 rounds to nearest: 1, 1, 1, 0
    // sums to 3, and (3 + 2) >> 2 gives 1 where plain truncation would give 0.
    for (uint32_t y = 0; y < nh; ++y)
        for (uint32_t x = 0; x < nw; ++x)
            for (int k = 0; k < 4; ++k)
                o[(size_t(y) * nw + x) * 4 + k] =
                    uint8_t((at(2 * x, 2 * y, k) + at(2 * x + 1, 2 * y, k) +
                             at(2 * x, 2 * y + 1, k) + at(2 * x + 1, 2 * y + 1, k) + 2) >> 2);
    return o;
}

// The path is empty when there is no shared directory, which the test below turns into a skip
// rather than a failure.
fs::path sample(const char* name) {
    const fs::path d = testing_support::sharedDir();
    return d.empty() ? fs::path() : d / "testdata" / "ktx-software" / "tests" / "testimages" / name;
}

TEST(ClayTextures, SharedKtxSamples) {
    const fs::path cube = sample("cubemap_yokohama_astc_8x8_unorm.ktx");
    if (cube.empty() || !fs::exists(cube)) GTEST_SKIP() << "shared KTX samples are absent";
    struct Case {
        const char* file;
        uint32_t size;
    };
    // The cube map's level walk meets face data where level 1's imageSize should be, the
    // array's level 0 holds seven layers: both fall back to level 0's first image.
    for (const Case& c : {Case{"cubemap_yokohama_astc_8x8_unorm.ktx", 512},
                          Case{"texturearray_astc_8x8_unorm.ktx", 256}}) {
        SCOPED_TRACE(c.file);
        const Bytes file = testing_support::readFile(sample(c.file));
        ktx1::Header h;
        ASSERT_TRUE(ktx1::readHeader(file.data(), file.size(), h));
        // The sample must carry key/value data, or the offset worked out below would not test that
        // the loader skips it.
        ASSERT_GT(h.keyValueBytes, 0u);
        // Level 0's first image starts after the 64-byte header, the key/value data and the 4-byte
        // imageSize word.
        const size_t first = 64 + h.keyValueBytes + 4;
        // An 8 x 8 block takes 16 bytes whatever its content, so a 512 face is 64 x 64 blocks, or
        // 65536 bytes. Passing just that length keeps the reference decoder to the first face or
        // layer.
        const Bytes ref = referenceDecode(file.data() + first, size_t(c.size / 8) * (c.size / 8) * 16,
                                          c.size, c.size, 8, 8);
        ASSERT_FALSE(ref.empty());
        const OpaLoader l = loadOne(file);
        ASSERT_EQ(l.textures.size(), 1u);
        const OpaLoader::Tex& t = l.textures[0];
        EXPECT_EQ(t.name, "t");
        EXPECT_EQ(t.width, c.size);
        EXPECT_EQ(t.height, c.size);
        EXPECT_FALSE(t.src);
        EXPECT_FALSE(t.reduced);
        // The fallback keeps the full image even at 512, above the 256 preview limit, because
        // without a source there would be nothing to restore it from.
        EXPECT_EQ(t.previewWidth, 0u);
        EXPECT_TRUE(t.rgba == ref);
    }
    // Plain RGBA8 texels are copied as they are.
    const Bytes rgba = testing_support::readFile(sample("rgba-reference.ktx"));
    // The 68 bytes are the header and one imageSize word, so this also proves that the sample has
    // no key/value data and that the texels start at byte 68.
    ASSERT_EQ(rgba.size(), 68u + 65536u);
    const OpaLoader l = loadOne(rgba);
    ASSERT_EQ(l.textures.size(), 1u);
    EXPECT_FALSE(l.textures[0].src);
    EXPECT_TRUE(l.textures[0].rgba == Bytes(rgba.begin() + 68, rgba.end()));
}

TEST(ClayTextures, PreviewsAndKeptChains) {
    struct Case {
        const char* what;
        // fp indexes astc::kFootprints. levels is how many levels the file really holds, and
        // headerLevels is the count its header claims.
        uint32_t size, fp, levels, headerLevels;
        uint32_t preview;       // expected preview side, 0 = full image kept
        uint32_t colourLevel;   // level whose colour the preview shows
        bool source;
    };
    // The first row needs no halving, as 2048 >> 3 is 256 and level 3 is in the file. In the last
    // row the smaller of the two levels is still 2048 a side, so it has to be reduced to 256, yet
    // its colour must be that of level 1.
    const Case cases[] = {
        {"2048 chain shows its 256 level", 2048, 7, 12, 12, 256, 3, true},
        {"512 single level decoded whole then halved", 512, 7, 1, 1, 256, 0, true},
        {"zero levels read as one", 64, 0, 1, 0, 0, 0, true},
        {"chain whose every level is above 256 shows its last", 4096, 7, 2, 2, 256, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ktxw::Ktx k = solidChain(c.size, c.size, c.fp, c.levels, c.headerLevels);
        const OpaLoader l = loadOne(ktxw::build(k));
        ASSERT_EQ(l.textures.size(), 1u);
        const OpaLoader::Tex& t = l.textures[0];
        EXPECT_EQ(t.width, c.size);
        ASSERT_EQ(bool(t.src), c.source);
        // A preview of 0 means that rgba holds the full level 0, so the expected size falls back
        // to the texture's own side.
        const uint32_t side = c.preview ? c.preview : c.size;
        EXPECT_EQ(t.rgba.size(), size_t(side) * side * 4);
        EXPECT_EQ(t.previewWidth, c.preview);
        EXPECT_EQ(t.previewHeight, c.preview);
        EXPECT_EQ(bool(t.reduced), c.preview != 0);
        // Every level has one solid colour of its own, which averaging leaves unchanged, so the
        // colour tells which level the preview came from.
        EXPECT_TRUE(allTexels(t.rgba, colourOf(c.colourLevel)));
        const astc::Footprint f = astc::kFootprints[c.fp];
        // A header count of 0 is stored as 1, so users of the source can rely on at least one
        // level.
        EXPECT_EQ(t.src->levels, std::max(1u, c.headerLevels));
        EXPECT_EQ(t.src->width, c.size);
        EXPECT_EQ(t.src->blockWidth, f.w);
        EXPECT_EQ(t.src->layers, 1u);
        EXPECT_EQ(t.src->hdr, 0);
        // The size covers block data alone; the imageSize words between the levels in the file are
        // not kept.
        EXPECT_EQ(t.src->data.size(), astc::chainBytes(c.size, c.size, f.w, f.h, c.levels));
        // The kept blocks are the file's levels back to back.
        Bytes all;
        for (const Bytes& lv : k.levels) all.insert(all.end(), lv.begin(), lv.end());
        EXPECT_TRUE(t.src->data == all);
    }
}

TEST(ClayTextures, SingleLevelHalvedAsSpecified) {
    // 300 x 300, 4 x 4 blocks, real content: decoded in full, halved once to 150 x 150.
    const Bytes pic = picture(300, 300);
    ktxw::Ktx k;
    k.internalFormat = ktxw::kAstc4x4;
    k.width = k.height = 300;
    k.levels = {encode(pic, 300, 300, 4, 4)};
    // An empty level would mean that the encoder failed, and the checks below would then blame the
    // loader.
    ASSERT_FALSE(k.levels[0].empty());
    const OpaLoader l = loadOne(ktxw::build(k));
    ASSERT_EQ(l.textures.size(), 1u);
    const OpaLoader::Tex& t = l.textures[0];
    // The expected pixels come from the reference decoder and the test's own halving, so an error
    // shared by the loader's decode and halving steps cannot hide.
    const Bytes full = referenceDecode(k.levels[0].data(), k.levels[0].size(), 300, 300, 4, 4);
    EXPECT_TRUE(t.rgba == halveRef(full, 300, 300));
    EXPECT_EQ(t.previewWidth, 150u);
    EXPECT_TRUE(t.reduced);
    ASSERT_TRUE(t.src);
    // full() decodes level 0 once; a second call does not decode again.
    EXPECT_TRUE(t.full() == full);
    EXPECT_FALSE(t.reduced);
    EXPECT_EQ(t.previewWidth, 0u);
    // The changed byte is a marker. If full() decoded again it would overwrite the marker, and the
    // next check would see the original value.
    t.rgba[0] ^= 0xFF;
    EXPECT_EQ(t.full()[0], uint8_t(full[0] ^ 0xFF));
}

TEST(ClayTextures, LargeSingleLevelBecomesABlockMosaic) {
    // 4096 x 4096 in 8 x 8 blocks, block (bx, by) coloured (bx, by): every 8th block is kept
    // (a 512 x 512 mosaic), then halved to 256 x 256.
    const uint32_t side = 4096, blocks = side / 8;
    ktxw::Ktx k;
    k.internalFormat = ktxw::kAstc8x8;
    k.width = k.height = side;
    Bytes lv;
    lv.reserve(size_t(blocks) * blocks * 16);
    for (uint32_t by = 0; by < blocks; ++by)
        for (uint32_t bx = 0; bx < blocks; ++bx) {
            // Block numbers go up to 511 and do not fit a byte, so blue carries the ninth bit of
            // bx. Block 488 is stored as red 232 and blue 1, which tells it apart from block 232.
            const Bytes b = ktxw::voidExtent(uint8_t(bx), uint8_t(by), uint8_t(bx >> 8), 255);
            lv.insert(lv.end(), b.begin(), b.end());
        }
    k.levels = {lv};
    const OpaLoader l = loadOne(ktxw::build(k));
    ASSERT_EQ(l.textures.size(), 1u);
    const OpaLoader::Tex& t = l.textures[0];
    ASSERT_EQ(t.previewWidth, 256u);
    ASSERT_EQ(t.rgba.size(), 256u * 256u * 4u);
    EXPECT_TRUE(t.reduced);
    // The steps 17 and 13 share no factor with the 4-pixel tiles, so the samples fall on different
    // positions within a tile while the loop stays short.
    for (uint32_t y = 0; y < 256; y += 17)
        for (uint32_t x = 0; x < 256; x += 13) {
            const uint8_t* p = &t.rgba[(size_t(y) * 256 + x) * 4];
            // After halving, each kept block covers 4 x 4 preview pixels, and neighbouring tiles
            // are 8 source blocks apart. For x = 13, 13 / 4 is 3, so the pixel must show block 24.
            const uint32_t bx = (x / 4) * 8, by = (y / 4) * 8;
            EXPECT_EQ(p[0], uint8_t(bx));
            EXPECT_EQ(p[1], uint8_t(by));
            EXPECT_EQ(p[2], uint8_t(bx >> 8));
        }
    // The source keeps all 512 x 512 blocks at 16 bytes each; only the preview is thinned out.
    EXPECT_EQ(t.src->data.size(), size_t(blocks) * blocks * 16);
}

TEST(ClayTextures, BrokenChainsKeepLevelZero) {
    // A wrong second imageSize: the full level 0, no source, no halving, whatever the size.
    ktxw::Ktx k = solidChain(600, 600, 7, 2, 2);
    Bytes file = ktxw::build(k);
    // The size word of level 1 now claims 16 bytes, one block, more than the level has. Level 0 in
    // front of it is untouched and must still be usable.
    ktxw::set32(file, ktxw::levelAt(k, 1), uint32_t(k.levels[1].size() + 16));
    const OpaLoader l = loadOne(file);
    ASSERT_EQ(l.textures.size(), 1u);
    const OpaLoader::Tex& t = l.textures[0];
    EXPECT_FALSE(t.src);
    EXPECT_FALSE(t.reduced);
    EXPECT_EQ(t.previewWidth, 0u);
    EXPECT_EQ(t.rgba.size(), 600u * 600u * 4u);
    EXPECT_TRUE(allTexels(t.rgba, colourOf(0)));
    // Without a source there is nothing to decode, so full() hands back the pixels already held.
    EXPECT_TRUE(t.full() == t.rgba);
}

TEST(ClayTextures, OneBlockTexturesDecodeTheirBlock) {
    // A single 16-byte block of a 2 x 2 (4 x 4 footprint) or 1 x 4 texture holds as many bytes
    // as their RGBA8 texels; it is still a block.
    for (std::array<uint32_t, 2> wh : {std::array<uint32_t, 2>{2, 2}, {1, 4}, {1, 2}}) {
        // 2 x 2 and 1 x 4 both need 16 bytes as RGBA8, exactly one block, so a reader that told
        // the formats apart by size would copy the block as texels. 1 x 2 needs only 8 and covers
        // the case where the block is larger than the image.
        SCOPED_TRACE(std::to_string(wh[0]) + "x" + std::to_string(wh[1]));
        ktxw::Ktx k;
        k.internalFormat = ktxw::kAstc4x4;
        k.width = wh[0];
        k.height = wh[1];
        k.levels = {ktxw::voidExtent(10, 200, 30, 255)};
        const Bytes file = ktxw::build(k);
        Bytes rgba;
        uint32_t w = 0, h = 0;
        // The optional outputs are left out, so this covers a plain decode without kept blocks or
        // a preview limit; loadOne below covers the same file with the loader's own arguments.
        ASSERT_TRUE(OpaLoader::decodeKtxBaseMip(file.data(), file.size(), rgba, w, h));
        EXPECT_TRUE(allTexels(rgba, {10, 200, 30, 255}));
        EXPECT_EQ(rgba.size(), size_t(wh[0]) * wh[1] * 4);
        const OpaLoader l = loadOne(file);
        ASSERT_EQ(l.textures.size(), 1u);
        EXPECT_TRUE(allTexels(l.textures[0].rgba, {10, 200, 30, 255}));
    }
}

TEST(ClayTextures, AlphaCutAboveThreePercent) {
    // The image has 100 texels, so 3 and 4 cut texels are exactly 3% and 4%: the limit itself must
    // not set the flag, and the first count above it must.
    for (int cut : {3, 4}) {
        SCOPED_TRACE(cut);
        ktxw::Ktx k;
        k.internalFormat = ktxw::kRgba8;
        k.width = k.height = 10;
        Bytes px(400, 255);
        // This writes the alpha byte of every 7th texel: offsets 3, 31, 59 and 87. The value 127
        // is just below half.
        for (int i = 0; i < cut; ++i) px[size_t(i) * 4 * 7 + 3] = 127;
        k.levels = {px};
        const OpaLoader l = loadOne(ktxw::build(k));
        ASSERT_EQ(l.textures.size(), 1u);
        EXPECT_EQ(l.textures[0].alphaCut, cut == 4 ? 1 : 0);
        EXPECT_FALSE(l.textures[0].src);
    }
}

TEST(ClayTextures, NamesAndLookups) {
    const Bytes ktx = ktxw::build(solidChain(8, 8, 0, 4, 4));
    OpaLoader l;
    l.verbose = 0;
    Bytes shortFile = opaaw::container({});  // 48 bytes: not a texture
    Bytes notOpaa = opaaw::container(ktx);
    notOpaa[0] = 'X';
    // The backup name is accepted because ".png.opa" may stand anywhere in the name, and the stem
    // ends at its first occurrence. The match is case-sensitive, so Stone.PNG.opa is passed over.
    // The short, damaged and non-KTX entries are dropped without stopping the entries after them.
    l.loadTextures(zipOf({{"Textures/Wood_Floor.png.opa", opaaw::container(ktx)},
                          {"wood.png.opa.bak", opaaw::container(ktx)},
                          {"Other/Stone.PNG.opa", opaaw::container(ktx)},
                          {"Textures/", {}},
                          {"short.png.opa", shortFile},
                          {"bad.png.opa", notOpaa},
                          {"notktx.png.opa", opaaw::container(Bytes(100, 1))},
                          {"a/b/Mixed.png.opa.png.opa", opaaw::container(ktx)}}));
    ASSERT_EQ(l.textures.size(), 3u);
    EXPECT_EQ(l.textures[0].name, "wood_floor");
    EXPECT_EQ(l.textures[1].name, "wood");
    EXPECT_EQ(l.textures[2].name, "mixed");
    // The lookup ignores case and returns a pointer into textures, so the pointer lasts only until
    // that vector grows or moves.
    EXPECT_EQ(l.texByBase("WOOD_FLOOR"), &l.textures[0]);
    EXPECT_EQ(l.texByBase("wood"), &l.textures[1]);
    // Only a whole name matches; a prefix such as "woo" must not find "wood".
    EXPECT_EQ(l.texByBase("woo"), nullptr);
    EXPECT_EQ(l.texByBase("stone"), nullptr);

    // The payload start of the container is honoured.
    OpaLoader o;
    o.verbose = 0;
    o.loadTextures(zipOf({{"x.png.opa", opaaw::container(ktx, 80, 80)}}));
    ASSERT_EQ(o.textures.size(), 1u);

    // Not an archive: nothing, and no message.
    OpaLoader n;
    testing::internal::CaptureStderr();
    n.loadTextures(Bytes(100, 7));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(n.textures.empty());

    // verbose keeps its default here, which prints the summary line; the other loaders in this
    // test set it to 0 except the one that must stay silent by itself.
    OpaLoader v;
    testing::internal::CaptureStderr();
    v.loadTextures(zipOf({{"x.png.opa", opaaw::container(ktx)}}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[OPA] decoded 1 textures\n");
}

TEST(ClayTextures, ManyEntriesKeepArchiveOrderAndTheirOwnPixels) {
    // Textures decode on several threads: each must still get its own file's pixels and
    // come out in archive order, damaged ones dropped.
    Members entries;
    std::vector<std::string> want;
    std::vector<uint32_t> side;
    for (uint32_t i = 0; i < 40; ++i) {
        const std::string name = "T" + std::to_string(i);
        // Entries 3, 10, 17, 24, 31 and 38 are damaged, which leaves 34 textures. The gaps show
        // whether results are packed in order after a drop.
        if (i % 7 == 3) {
            entries.push_back({"Textures/" + name + ".png.opa", opaaw::container(Bytes(100, 1))});
            continue;
        }
        // All the images share one colour, so the side is what tells them apart. Kept neighbours
        // always differ in size, even across a dropped entry: T2 has 32 texels and T4 has 8, so
        // swapped results would show.
        const uint32_t s = 8u << (i % 4);  // 8 to 64 texels a side
        entries.push_back({"Textures/" + name + ".png.opa",
                           opaaw::container(ktxw::build(solidChain(s, s, 0, 1, 1)))});
        want.push_back("t" + std::to_string(i));
        side.push_back(s);
    }
    OpaLoader l;
    l.verbose = 0;
    l.loadTextures(zipOf(entries));
    ASSERT_EQ(l.textures.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(l.textures[k].name, want[k]);
        EXPECT_EQ(l.textures[k].width, side[k]) << k;
        EXPECT_TRUE(allTexels(l.textures[k].rgba, colourOf(0))) << k;
    }
}

// A small container: 32 x 32, 4 x 4 blocks, the full chain of 6 levels.
Bytes smallKtx() { return ktxw::build(solidChain(32, 32, 0, 6, 6)); }

TEST(ClayTextures, EveryPrefixIsDroppedOrFallsBack) {
    const Bytes file = smallKtx();
    const Bytes container = opaaw::container(file);
    // The loop below decodes once for every byte of the file, so the file has to stay small.
    ASSERT_LT(container.size(), 2048u);
    // The range includes n = file.size(), so the uncut file is checked by the same code as the cut
    // ones.
    for (size_t n = 0; n <= file.size(); ++n) {
        SCOPED_TRACE(n);
        const Bytes pre(file.begin(), file.begin() + n);
        Bytes rgba, keep;
        uint32_t w = 0, h = 0, bw = 0, bh = 0, lv = 0, ow = 0, oh = 0;
        const bool ok = OpaLoader::decodeKtxBaseMip(pre.data(), pre.size(), rgba, w, h, &keep, &bw,
                                                    &bh, &lv, 256, &ow, &oh);
        // Rejecting a cut file is a valid outcome; the checks below apply only to what the decoder
        // accepts.
        if (!ok) continue;
        if (n == file.size()) {
            // The chain has 64, 16, 4, 1, 1 and 1 blocks: a level smaller than a block still takes
            // a whole one. That makes 87 blocks, or 1392 bytes.
            EXPECT_EQ(keep.size(), astc::chainBytes(32, 32, 4, 4, 6));
            EXPECT_EQ(lv, 6u);
        } else {
            // Only level 0 can be read from a cut file, and only whole.
            EXPECT_TRUE(keep.empty());
            // A level count of 0 goes with the empty keep buffer and tells the caller that there
            // is no source to hold on to.
            EXPECT_EQ(lv, 0u);
            EXPECT_EQ(ow, 0u);
        }
        // At 32 texels the image is below the limit of 256, so it comes back at full size in every
        // accepted case.
        EXPECT_EQ(rgba.size(), 32u * 32u * 4u);
    }
    // Through the archive: each cut container is dropped or kept with level 0 and no source.
    for (size_t n = 40; n <= container.size(); n += 37) {
        SCOPED_TRACE(n);
        const OpaLoader l = loadOne(Bytes(container.begin(), container.begin() + n));
        for (const OpaLoader::Tex& t : l.textures) {
            EXPECT_EQ(t.rgba.size(), 32u * 32u * 4u);
            EXPECT_EQ(bool(t.src), n == container.size());
        }
    }
}

TEST(ClayTextures, HeadersClaimingHugeSizes) {
    // Sizes near 2^32 never wrap an offset or a level size into something readable.
    struct Case {
        const char* what;
        uint32_t width, height, levels, kv, imageSize;
    };
    // The values are picked to wrap. In 32 bits 68 + 0xFFFFFFFF is 67 and 68 + 0xFFFFFFF0 is 52,
    // both inside the file. In the last row 2^28 x 2^16 blocks of 16 bytes make 2^48 bytes, which
    // is 0 in 32 bits and would match the stated imageSize of 0. With both sides huge, 2^30 x 2^30
    // x 16 is 2^64 and wraps even 64 bits.
    const Case cases[] = {
        {"huge key/value length", 32, 32, 6, 0xFFFFFFFF, 256},
        {"huge key/value length minus 68", 32, 32, 6, 0xFFFFFFFF - 68, 256},
        {"huge image size", 32, 32, 6, 0, 0xFFFFFFFF},
        {"image size wrapping the offset", 32, 32, 6, 0, 0xFFFFFFF0},
        {"huge width", 0xFFFFFFFF, 32, 1, 0, 256},
        {"huge both", 0xFFFFFFFF, 0xFFFFFFFF, 1, 0, 0},
        {"huge level count", 32, 32, 0xFFFFFFFF, 0, 256},
        {"level sizes that wrap 32 bits", 0x40000000, 0x40000, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes file = smallKtx();
        // These are the KTX header offsets of width, height, level count and key/value length; 64
        // is the first word after the header, where level 0's imageSize stands when there is no
        // key/value data.
        ktxw::set32(file, 36, c.width);
        ktxw::set32(file, 40, c.height);
        ktxw::set32(file, 56, c.levels);
        ktxw::set32(file, 60, c.kv);
        ktxw::set32(file, 64, c.imageSize);
        Bytes rgba, keep;
        uint32_t w = 0, h = 0, bw = 0, bh = 0, lv = 0, ow = 0, oh = 0;
        const bool ok = OpaLoader::decodeKtxBaseMip(file.data(), file.size(), rgba, w, h, &keep,
                                                    &bw, &bh, &lv, 256, &ow, &oh);
        // This holds on failure too: a rejected file must not leave blocks behind in the caller's
        // buffer.
        EXPECT_TRUE(keep.empty());
        // Some rows may still decode, because a wrong level count or chain leaves a readable level
        // 0. The pixel buffer must then match the reported size.
        if (ok) {
            EXPECT_EQ(rgba.size(), size_t(w) * h * 4);
        }
        const OpaLoader l = loadOne(file);
        for (const OpaLoader::Tex& t : l.textures) EXPECT_FALSE(t.src);
    }
}

}  // namespace
