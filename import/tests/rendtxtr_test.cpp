/*
 * Builds texture records in memory and checks what parseRendtxtrHeader finds in them: size, data
 * range, block footprint and level count. A test makes ASTC data with encodedChain or from
 * hand-made blocks, wraps it with homerec::texture and sends it through parse, which returns the
 * verdict, the filled-in info and the stderr text together. The footprint is inferred from the
 * byte count, so the pictures are sized to fit one footprint, none, or two at once. A tie between
 * two is settled by decoding, which the last test covers.
 */
#include "import/rendtxtr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/env_guard.h"
#include "import/tests/home_records.h"
#include "shadertex/astc_decode.h"
#include "shadertex/tests/tex_test_util.h"

namespace {

using homerec::Bytes;
using testing_support::EnvGuard;

// info is kept even when ok is false, because the refusal tests look at fields that were filled in
// before the header was turned down.
struct Result {
    bool ok = false;
    RendtxtrInfo info;
    std::string log;
};

// start goes in as the caller's info, whose data range is used when the record has no data field.
// The two capture calls must stay paired around the parser, since googletest allows one stderr
// capture at a time.
Result parse(const Bytes& b, RendtxtrInfo start = {}) {
    Result r;
    r.info = start;
    testing::internal::CaptureStderr();
    r.ok = parseRendtxtrHeader(b.data(), b.size(), r.info);
    r.log = testing::internal::GetCapturedStderr();
    return r;
}

// `levels` levels of a w x h picture, each encoded by astc-encoder in bw x bh blocks.
Bytes encodedChain(uint32_t w, uint32_t h, uint32_t bw, uint32_t bh, uint32_t levels) {
    Bytes out;
    for (uint32_t i = 0; i < levels; ++i) {
        // Each level is a picture of its own at the reduced size, and the levels follow each other
        // without padding, so the total can equal chainBytes.
        const uint32_t lw = astc::levelSide(w, i), lh = astc::levelSide(h, i);
        const Bytes blocks =
            textest::encodeLdr(textest::picture(lw, lh), lw, lh, bw, bh, ASTCENC_PRE_FASTEST);
        EXPECT_EQ(blocks.size(), astc::levelBytes(w, h, bw, bh, i));
        out.insert(out.end(), blocks.begin(), blocks.end());
    }
    return out;
}

void expectFootprint(const Result& r, uint32_t bw, uint32_t bh, uint32_t levels) {
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.info.blockWidth, bw);
    EXPECT_EQ(r.info.blockHeight, bh);
    EXPECT_EQ(r.info.levels, levels);
}

TEST(Rendtxtr, AFullChainIsFoundByTheMipCountOrByItsLength) {
    const Bytes data = encodedChain(256, 256, 4, 4, 9);
    ASSERT_EQ(data.size(), astc::chainBytes(256, 256, 4, 4, 9));
    // At 4 x 4 the nine levels take 5463 blocks, 87408 bytes. An 8 x 8 chain would take only 1368
    // blocks, so the length can tell the two apart.
    ASSERT_NE(data.size(), astc::chainBytes(256, 256, 8, 8, 9));
    // With -1 the record has no mip count, so the nine levels have to come from the length.
    for (int mips : {9, -1}) {
        SCOPED_TRACE(mips);
        const Bytes rec = homerec::texture(256, 256, mips, 1, &data);
        const Result r = parse(rec);
        expectFootprint(r, 4, 4, 9);
        EXPECT_EQ(r.info.width, 256u);
        // storedMips reports the field and is 0 when it is absent, while levels is 9 both times.
        EXPECT_EQ(r.info.storedMips, mips < 0 ? 0 : 9);
        EXPECT_EQ(r.info.dataSize, data.size());
        EXPECT_EQ(Bytes(rec.begin() + r.info.dataOffset,
                        rec.begin() + r.info.dataOffset + r.info.dataSize),
                  data);
        EXPECT_EQ(r.info.faces, 1u);
        // The data decodes with what was found.
        std::vector<uint8_t> rgba;
        EXPECT_TRUE(astc::decodeASTC(rec.data() + r.info.dataOffset, r.info.dataSize, 256, 256,
                                     r.info.blockWidth, r.info.blockHeight, rgba, false, 1));
        // ASTC is lossy, so the picture is held to a noise limit and not compared byte for byte.
        EXPECT_GT(textest::psnr(rgba, textest::picture(256, 256)), 25.0);
    }
}

TEST(Rendtxtr, ACubeIsFoundBySixTimesItsChain) {
    Bytes data;
    // One face takes 36 + 9 + 4 = 49 blocks, 784 bytes, so six make 4704. Each face is a whole
    // chain, stored before the next face begins.
    for (int face = 0; face < 6; ++face) {
        const Bytes f = encodedChain(32, 32, 6, 6, 3);
        data.insert(data.end(), f.begin(), f.end());
    }
    const Result r = parse(homerec::texture(32, 32, 3, 6, &data));
    expectFootprint(r, 6, 6, 3);
    EXPECT_EQ(r.info.faces, 6u);
    // The same bytes with a face count of 1 are no cube: 6 x 6 is no chain of theirs.
    const Result flat = parse(homerec::texture(32, 32, 3, 1, &data));
    EXPECT_EQ(flat.info.faces, 1u);
    // Packing both sides into one number rejects just the pair 6 x 6; 6 x 5 would give 605 and
    // pass.
    EXPECT_NE(flat.info.blockWidth * 100 + flat.info.blockHeight, 606u);
}

TEST(Rendtxtr, FootprintAndLevelInference) {
    const Bytes oneLevel66 = encodedChain(36, 36, 6, 6, 1);
    // 256 + 64 + 16 = 336 blocks, 5376 bytes: three of the seven levels a 64 x 64 picture can
    // have.
    const Bytes threeLevels44 = encodedChain(64, 64, 4, 4, 3);
    // Seven bytes are no whole number of 16-byte blocks, so no footprint fits and the default for
    // the mip count must answer, with one level.
    const Bytes odd(7, 0);
    const struct {
        const char* what;
        // A value of -1 leaves the field out. With no mip count, a face count of 3 is tried as the
        // number of levels.
        int32_t w, h, mips, faces;
        const Bytes* data;
        uint32_t bw, bh, levels;
    } cases[] = {
        {"only a single level of 6x6 fits", 36, 36, -1, -1, &oneLevel66, 6, 6, 1},
        {"partial chain by the face count field", 64, 64, -1, 3, &threeLevels44, 4, 4, 3},
        {"partial chain by the mip count", 64, 64, 3, 1, &threeLevels44, 4, 4, 3},
        {"a mip count above the chain is not tried", 64, 64, 8, -1, &threeLevels44, 8, 8, 1},
        {"default for mips 10", 16, 16, 10, -1, &odd, 4, 4, 1},
        {"default for mips 16", 16, 16, 16, -1, &odd, 4, 4, 1},
        {"default for mips 12", 16, 16, 12, -1, &odd, 6, 6, 1},
        {"default for mips 18", 16, 16, 18, -1, &odd, 6, 6, 1},
        {"default for mips 13", 16, 16, 13, -1, &odd, 12, 12, 1},
        {"default for mips 24", 16, 16, 24, -1, &odd, 12, 12, 1},
        {"default for mips 21", 16, 16, 21, -1, &odd, 10, 10, 1},
        {"default otherwise", 16, 16, 11, -1, &odd, 8, 8, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = parse(homerec::texture(c.w, c.h, c.mips, c.faces, c.data));
        expectFootprint(r, c.bw, c.bh, c.levels);
        EXPECT_EQ(r.info.dataSize, c.data->size());
    }
}

TEST(Rendtxtr, BadHeadersAreRefused) {
    const Bytes data(256, 0);
    const Bytes good = homerec::texture(20, 20, 1, 1, &data);
    // The undamaged record must pass first, or a refusal below could have a cause other than the
    // damage under test.
    ASSERT_TRUE(parse(good).ok);
    Bytes wrongId = good;
    // Byte 7 is the last of the four identifier bytes that follow the 32-bit root offset.
    wrongId[7] = 'x';
    Bytes rootOutside = good;
    // An offset equal to the size points just past the last byte, the smallest value that is
    // outside.
    bytes::wr32(&rootOutside[0], uint32_t(good.size()));
    Bytes tableBefore = good;
    // The word at the root is the distance back to the field table, so this large value puts the
    // table before the start of the record.
    bytes::wr32(&tableBefore[bytes::rd32(&good[0])], 0x7FFFFFF0);
    Bytes small64 = homerec::texture(20, 20, 1, 1, nullptr);
    ASSERT_LE(small64.size(), 64u);
    // Without a data field the data would begin at byte 64, and a record of exactly 64 bytes has
    // none left.
    small64.resize(64, 0);
    const struct {
        const char* what;
        Bytes b;
        // The width expected after the refusal. It is stored before the limit is checked, so 16385
        // is still there, and 20 remains when the height is at fault.
        uint32_t width;
    } cases[] = {
        {"15 bytes", Bytes(good.begin(), good.begin() + 15), 0},
        {"wrong identifier", wrongId, 0},
        {"root outside", rootOutside, 0},
        {"field table before the data", tableBefore, 0},
        {"no width", homerec::texture(-1, 20, 1, 1, &data), 0},
        {"width 0", homerec::texture(0, 20, 1, 1, &data), 0},
        {"width 16385", homerec::texture(16385, 20, 1, 1, &data), 16385},
        {"height 16385", homerec::texture(20, 16385, 1, 1, &data), 20},
        {"64 bytes without a data field", small64, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = parse(c.b);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.info.width, c.width);
    }
    // Width and height of 16384 are valid.
    const Bytes big(16, 0);
    // Sixteen bytes are far too few for this picture, yet the header passes: a length that fits no
    // footprint is no reason to refuse.
    EXPECT_TRUE(parse(homerec::texture(16384, 16384, 0, 1, &big)).ok);
}

TEST(Rendtxtr, DataRange) {
    const Bytes data(256, 0);
    // A count past the end is cut to the end.
    Bytes cut = homerec::texture(20, 20, 1, 1, &data);
    // The data comes last in the record with its 32-bit count right in front. The assertion
    // catches a change of that layout.
    const size_t countAt = cut.size() - data.size() - 4;
    ASSERT_EQ(bytes::rd32(&cut[countAt]), 256u);
    // Added to the data's start in 32 bits, this count would wrap round to a small number and look
    // valid.
    bytes::wr32(&cut[countAt], 0xFFFFFFF0u);
    Result r = parse(cut);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.info.dataOffset, countAt + 4);
    EXPECT_EQ(r.info.dataSize, 256u);

    // Without a data field the caller's range holds when it lies inside the record...
    Bytes noField = homerec::texture(20, 20, 1, 1, nullptr);
    noField.resize(400, 0);
    RendtxtrInfo start;
    // 100 + 256 = 356 lies within the 400 bytes; from 200 the same range would end at 456.
    start.dataOffset = 100;
    start.dataSize = 256;
    r = parse(noField, start);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.info.dataOffset, 100u);
    EXPECT_EQ(r.info.blockWidth, 5u);  // 20 x 20 in 256 bytes
    // ... and is refused outside it.
    start.dataOffset = 200;
    r = parse(noField, start);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.info.dataOffset, 200u);
    // A data size of 0 means everything from byte 64 on.
    r = parse(noField);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.info.dataOffset, 64u);
    EXPECT_EQ(r.info.dataSize, 336u);
}

// Blocks made by hand: a void-extent block (one colour under any footprint) and a block
// whose weight grid is 6 x 2, which a 5-texel-wide footprint cannot hold.
Bytes repeatBlock(const Bytes& block, uint32_t count) {
    Bytes out;
    for (uint32_t i = 0; i < count; ++i) out.insert(out.end(), block.begin(), block.end());
    return out;
}

Bytes voidExtentBlock() {
    Bytes b;
    bytes::put64(b, 0xFFFFFFFFFFFFFDFCull);  // LDR void extent without an extent
    for (uint16_t c : {0x8000, 0x4000, 0x2000, 0xFFFF}) bytes::put16(b, c);
    return b;
}

Bytes sixWideGridBlock() {
    Bytes b(16, 0);
    bytes::wr16(&b[0], 0x102);  // 6 x 2 weights of two bits, one partition, luminance
    return b;
}

TEST(Rendtxtr, EqualFitsAreToldApartByDecoding) {
    // Both footprints cover 20 x 20 with 4 x 4 blocks of 16 bytes, so the length cannot separate
    // them.
    ASSERT_EQ(astc::imageBytes(20, 20, 5, 5), 256u);
    ASSERT_EQ(astc::imageBytes(20, 20, 6, 5), 256u);
    // The block kinds behave as the test needs.
    std::vector<uint8_t> rgba;
    const Bytes wide = repeatBlock(sixWideGridBlock(), 16);
    ASSERT_TRUE(astc::decodeASTC(wide.data(), 256, 20, 20, 6, 5, rgba, false, 1));
    ASSERT_NE(rgba[0] * 65536 + rgba[1] * 256 + rgba[2], 0xFF00FF);
    // decodeASTC returns true here as well; a block that does not suit the footprint shows only as
    // magenta in the pixels.
    ASSERT_TRUE(astc::decodeASTC(wide.data(), 256, 20, 20, 5, 5, rgba, false, 1));
    ASSERT_EQ(rgba[0] * 65536 + rgba[1] * 256 + rgba[2], 0xFF00FF);

    EnvGuard guard("OH_FOOTPRINT_LOG");
    const Bytes plain = repeatBlock(voidExtentBlock(), 16);
    const Bytes magentaBlocks = repeatBlock(sixWideGridBlock(), 16);
    const struct {
        const char* what;
        const Bytes* data;
        bool logOn;
        uint32_t bw;
        std::string log;
    } cases[] = {
        {"both decode: the first wins", &plain, true, 5, ""},
        {"5x5 shows the error colour", &magentaBlocks, true, 6,
         "[footprint] 20x20, 1 mips, 256 bytes: 6x5 blocks, not 5x5\n"},
        {"the same without the log switch", &magentaBlocks, false, 6, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set or cleared in each round, because the case without logging follows two that turned
        // it on.
        if (c.logOn)
            setenv("OH_FOOTPRINT_LOG", "", 1);
        else
            unsetenv("OH_FOOTPRINT_LOG");
        const Result r = parse(homerec::texture(20, 20, 1, 1, c.data));
        expectFootprint(r, c.bw, 5, 1);
        // A line is expected only when decoding overrules the first fit, so the first case stays
        // silent with the switch on.
        EXPECT_EQ(r.log, c.log);
    }
}

}  // namespace
