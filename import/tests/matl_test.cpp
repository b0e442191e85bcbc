/*
 * Builds MATL records in memory, hands them to parseMatlmatl and compares the shader key,
 * constants, parameters, texture ids and template flags it reports. A case usually fills a
 * Material and lets homerec::material turn it into a FlatBuffer; withGap can then open a zeroed
 * stretch behind the identifier, where a test plants keys or constants at the fixed positions the
 * reader falls back to. The gap has to be opened before anything is planted, since it moves the
 * bytes that follow. parse starts from a fresh Result, so no case sees values left by an earlier
 * one.
 */
#include "import/matl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import/tests/home_records.h"

namespace {

using homerec::Bytes;
using homerec::Material;

// Texture ids below this value are skipped by the reader, so usable ids are written as k32 plus a
// small number and unusable ones as plain 5 or 77.
constexpr uint64_t k32 = 1ull << 32;

struct Result {
    bool ok = false;
    MatlmatlInfo info;
};

Result parse(const Bytes& b) {
    Result r;
    r.ok = parseMatlmatl(b.data(), b.size(), r.info);
    return r;
}

// `rec` with `gap` zero bytes after its identifier, free for content at fixed positions; the
// FlatBuffer's own offsets are relative, so only the root position moves.
Bytes withGap(const Bytes& rec, size_t gap) {
    Bytes out(rec.begin(), rec.begin() + 8);
    out.resize(8 + gap, 0);
    out.insert(out.end(), rec.begin() + 8, rec.end());
    // The root offset counts from the start of the record, so it must grow with the gap: an offset
    // of 20 becomes 100 for a gap of 80.
    bytes::wr32(&out[0], uint32_t(bytes::rd32(&rec[0]) + gap));
    return out;
}

Bytes constants(size_t n) {
    Bytes b(n);
    // Steps of 7 modulo 256 repeat only after 256 bytes (1, 8, 15, ...), so a block read from a
    // slightly wrong position does not compare equal.
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 1);
    return b;
}

TEST(Matl, AFullRecord) {
    Material m;
    m.constants = constants(300);  // more than 256: the sweep does not take it for tables
    m.params = {{0xAAAA0001, 0, 16}, {0x1234, 16, 4}};
    m.shaderPackage = 3;
    m.shaderIngestion = k32 + 9;
    // The middle binding's id is 5, so only the first and third become textures, and index 1 below
    // is slot 0x52000002. The id of that second kept texture is also the one in the main texture
    // key.
    m.bindings = {{0x51000001, k32 + 1}, {7, 5}, {0x52000002, k32 + 2}};
    const Result r = parse(homerec::material(m));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.info.shaderKey, (AssetKey{3, k32 + 9, kMatlShaderTarget}));
    EXPECT_EQ(r.info.constants, m.constants);
    ASSERT_EQ(r.info.params.size(), 2u);
    EXPECT_EQ(r.info.params[1].hash, 0x1234u);
    EXPECT_EQ(r.info.params[1].offset, 16u);
    EXPECT_EQ(r.info.params[1].size, 4u);
    ASSERT_EQ(r.info.textures.size(), 2u);  // an id below 2^32 is skipped
    EXPECT_EQ(r.info.textures[1].slot, 0x52000002);
    EXPECT_EQ(r.info.textureIds, (std::vector<uint64_t>{k32 + 1, k32 + 2}));
    EXPECT_EQ(r.info.mainTextureKey, (AssetKey{0, k32 + 2, kMatlTextureTarget}));
    // The sweep reads every small table's large fields: the parameter tables' (field 3),
    // then the bindings' slots (field 8).
    EXPECT_EQ(r.info.samplerHashes, (std::vector<uint32_t>{0xAAAA0001, 0x51000001, 0x52000002}));
    EXPECT_FALSE(r.info.templateA);
    EXPECT_FALSE(r.info.templateB);

    // The parameter list is the mesh's parameter index as it stands.
    MeshData mesh;
    mesh.paramBytes = r.info.constants;
    mesh.paramIndex = r.info.params;
    EXPECT_EQ(mesh.paramIndex[0].hash, 0xAAAA0001u);
}

TEST(Matl, ShortOrMisidentifiedRecordsAreRefused) {
    // 68 bytes is the least the reader takes: the fixed key at 48 is 20 bytes long and ends
    // exactly there. The root offset stays 0, so the expected shader key comes from that position
    // alone.
    Bytes b(68, 0);
    std::memcpy(&b[4], "MATL", 4);
    const Bytes key = homerec::keyBytes(4, k32 + 4, 0x99);
    std::copy(key.begin(), key.end(), b.begin() + 48);
    Result r = parse(b);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.info.shaderKey, (AssetKey{4, k32 + 4, 0x99}));
    EXPECT_TRUE(r.info.constants.empty());
    EXPECT_FALSE(parse(Bytes(b.begin(), b.begin() + 67)).ok);
    b[7] = 'X';
    EXPECT_FALSE(parse(b).ok);
}

TEST(Matl, ShaderKeyFallsBackToOffset48) {
    const Bytes fixedKey = homerec::keyBytes(8, k32 + 8, 0x1111);
    Material other;
    other.shaderIngestion = k32 + 1;
    other.shaderTarget = 0x12345678;  // not the shader target: the field is not the key
    Material none;
    none.hasShader = false;
    for (const Material* m : {&other, &none}) {
        // The gap covers bytes 8 to 87, so the 20 key bytes planted at 48 replace zeros and leave
        // the FlatBuffer behind them whole.
        Bytes b = withGap(homerec::material(*m), 80);
        std::copy(fixedKey.begin(), fixedKey.end(), b.begin() + 48);
        EXPECT_EQ(parse(b).info.shaderKey, (AssetKey{8, k32 + 8, 0x1111}));
    }
}

// The parameter list is taken whole or not at all: one bad entry also loses the valid ones before
// it, as the case with a size of 6 shows. With a block of 32 bytes, 24 + 8 just fits and 24 + 12
// does not. 0xFFFFFFFC + 8 is 4 in 32-bit arithmetic, so a range check done in 32 bits would let
// that entry through.
TEST(Matl, ParameterTables) {
    const struct {
        const char* what;
        std::vector<homerec::Param> params;
        size_t kept;
    } cases[] = {
        {"valid", {{0x10000, 0, 4}, {0x20000, 4, 12}, {0x30000, 16, 16}}, 3},
        {"a size of 6", {{0x10000, 0, 4}, {0x20000, 4, 6}}, 0},
        {"a size of 0", {{0x10000, 0, 0}}, 0},
        {"past the block's end", {{0x10000, 0, 4}, {0x20000, 24, 12}}, 0},
        {"ending at the block's end", {{0x10000, 24, 8}}, 1},
        {"an offset that wraps", {{0x10000, 0xFFFFFFFC, 8}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Material m;
        m.constants = constants(32);
        m.params = c.params;
        const Result r = parse(homerec::material(m));
        EXPECT_EQ(r.info.params.size(), c.kept);
    }
    // Without a constant block no parameter table is read.
    Material m;
    m.params = {{0x10000, 0, 4}};
    // The gap also keeps the length word at byte 76 zero, so the fixed block offers no constants
    // in place of the missing field.
    const Result r = parse(withGap(homerec::material(m), 80));
    EXPECT_TRUE(r.info.constants.empty());
    EXPECT_TRUE(r.info.params.empty());
}

TEST(Matl, ASweptFieldIsAParameterTableOnlyWhenItFillsTheBlock) {
    for (uint32_t lastSize : {16u, 12u}) {
        SCOPED_TRACE(lastSize);
        Material m;
        m.constants = constants(32);
        // The tables sit in an extra field, not in the parameter field, so only the sweep can find
        // them. Sizes 16 + 16 cover all 32 constant bytes and make it a parameter list; 16 + 12
        // leave 4 bytes over, and the two hashes are reported as sampler hashes instead.
        m.extra = {fbx::off(homerec::paramTables({{0x40000, 0, 16}, {0x50000, 16, lastSize}}))};
        const Result r = parse(homerec::material(m));
        if (lastSize == 16) {
            EXPECT_EQ(r.info.params.size(), 2u);
            EXPECT_TRUE(r.info.samplerHashes.empty());
        } else {
            EXPECT_TRUE(r.info.params.empty());
            EXPECT_EQ(r.info.samplerHashes, (std::vector<uint32_t>{0x40000, 0x50000}));
        }
    }
}

TEST(Matl, ConstantBlocks) {
    const Bytes fixed = constants(24);
    const auto withFixed = [&](const Material& m, uint32_t len) {
        // 1200 zero bytes hold even the longest fixed block tried, 80 + 1025 = 1105, so that case
        // is turned down for its length and not for running into the FlatBuffer.
        Bytes b = withGap(homerec::material(m), 1200);
        // The fixed block is a length at 76 followed by its bytes at 80. It is present in each
        // case, which shows that a usable field wins over it.
        bytes::wr32(&b[76], len);
        std::copy(fixed.begin(), fixed.end(), b.begin() + 80);
        return b;
    };
    Material big;
    big.constants = constants(4097);
    Material most;
    most.constants = constants(4096);
    Material small;
    small.constants = constants(3);
    const struct {
        const char* what;
        Bytes b;
        Bytes want;
    } cases[] = {
        {"field of 4096 bytes", withFixed(most, 24), most.constants},
        {"field of 4097 bytes: the fixed block", withFixed(big, 24), fixed},
        {"field of 3 bytes: the fixed block", withFixed(small, 24), fixed},
        {"fixed block of 1025 bytes", withFixed(big, 1025), {}},
        {"fixed block of 3 bytes", withFixed(big, 3), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = parse(c.b);
        EXPECT_EQ(r.info.constants.size(), c.want.size());
        EXPECT_EQ(r.info.constants, c.want);
    }
}

TEST(Matl, InlineTextureKeysWithoutBindings) {
    // The gap ends at byte 128, exactly where the last 20-byte key planted at 108 ends. A key's
    // target lies 16 bytes into it, hence the positions 84 and 124 noted below.
    Bytes b = withGap(homerec::material(Material{}), 120);
    const Bytes first = homerec::keyBytes(1, k32 + 10, kMatlTextureTarget);
    const Bytes small = homerec::keyBytes(1, 77, kMatlTextureTarget);
    const Bytes second = homerec::keyBytes(2, k32 + 20, kMatlTextureTarget);
    std::copy(first.begin(), first.end(), b.begin() + 68);     // target at 84
    std::copy(small.begin(), small.end(), b.begin() + 88);     // id below 2^32
    std::copy(second.begin(), second.end(), b.begin() + 108);  // target at 124
    const Result r = parse(b);
    EXPECT_TRUE(r.info.textures.empty());
    EXPECT_EQ(r.info.textureIds, (std::vector<uint64_t>{k32 + 10, k32 + 20}));
    EXPECT_EQ(r.info.mainTextureKey, (AssetKey{0, k32 + 20, kMatlTextureTarget}));

    // No texture at all: the main key stays zero.
    EXPECT_EQ(parse(homerec::material(Material{})).info.mainTextureKey, AssetKey{});
}

TEST(Matl, TemplatesAreRecognisedByTheirFirst48Bytes) {
    const uint32_t a[12] = {28,         0x4C54414D, 0,  0x00300010, 0x00140000, 0x000C0010,
                            0x00040008, 0x10,       44, 60,         104,        2};
    const uint32_t b[12] = {0x20, 0x4C54414D, 0x00160000, 0x002A002C, 0,  12,
                            4,    0x00080010, 22,         40,         56, 100};
    for (const uint32_t* words : {a, b}) {
        Bytes rec(200, 0);
        for (int i = 0; i < 12; ++i) bytes::wr32(&rec[4 * i], words[i]);
        const Result r = parse(rec);
        EXPECT_TRUE(r.ok);
        // The loop walks pointers to the two arrays, so comparing addresses tells which template
        // this round used; exactly one flag may be set.
        EXPECT_EQ(r.info.templateA, words == a);
        EXPECT_EQ(r.info.templateB, words == b);
        // Byte 47 is the last one compared. Flipping a single bit there must clear both flags,
        // while the zeros from 48 on play no part.
        rec[47] ^= 1;
        EXPECT_FALSE(parse(rec).info.templateA || parse(rec).info.templateB);
    }
}

}  // namespace
