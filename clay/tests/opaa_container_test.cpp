// The container framing and read cursor, and the loader record's helpers.
#include "clay/opaa_container.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "clay/loader_record.h"
#include "testing/opaa_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The cursor borrows the bytes of b, so b must outlive it. It starts at position 0 with ok set to
// 1.
OpaLoader::Cur cursor(const Bytes& b) { return OpaLoader::Cur{b.data(), b.size(), 0, 1}; }

TEST(OpaaCursor, StringForms) {
    // 16-bit length, the 0xFFFF escape to a u32 length, and an empty string.
    Bytes b = opaaw::str("MeshData");
    // Passing true asks for the u32 length form, which three characters would not need, so the
    // reader has to accept it on short strings too.
    const Bytes wide = opaaw::str("tex", true);
    const Bytes empty = opaaw::str("");
    b.insert(b.end(), wide.begin(), wide.end());
    b.insert(b.end(), empty.begin(), empty.end());
    OpaLoader::Cur c = cursor(b);
    // The strings lie back to back, so each read must end exactly where the next begins; one wrong
    // step would spoil the later strings and the final position.
    EXPECT_EQ(c.str(), "MeshData");
    EXPECT_EQ(c.str(), "tex");
    EXPECT_EQ(c.str(), "");
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.pos, b.size());

    // A string of 70000 bytes needs the u32 length.
    const std::string big(70000, 'x');
    const Bytes longStr = opaaw::str(big);
    OpaLoader::Cur l = cursor(longStr);
    EXPECT_EQ(l.str(), big);
    EXPECT_TRUE(l.ok);
}

TEST(OpaaCursor, FailuresAreForGood) {
    // A length that runs past the end: empty, failed, and later good reads keep it failed.
    Bytes b = {0xFF, 0xFF, 10, 0, 'a', 'b'};
    // The first 0xFFFF is the marker and the next word the length 10, but only two bytes follow
    // it.
    OpaLoader::Cur c = cursor(b);
    EXPECT_EQ(c.str(), "");
    EXPECT_FALSE(c.ok);
    OpaLoader::Cur again = cursor(b);
    // Clearing ok by hand on a cursor at the start shows that a good read does not set it back.
    again.ok = 0;
    again.pos = 0;
    EXPECT_EQ(again.u16(), 0xFFFF);  // a read inside still reads
    EXPECT_FALSE(again.ok);

    // A u32 length escape that claims 4 GiB.
    Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'z'};
    // The word after the marker is the 0xFFFF escape, so the length is the next four bytes,
    // 0xFFFFFFFF. The bounds check must not wrap: position 8 plus that length would be 7 in 32
    // bits.
    OpaLoader::Cur h = cursor(huge);
    EXPECT_EQ(h.str(), "");
    EXPECT_FALSE(h.ok);

    // A wrong marker.
    Bytes marker = {0xFE, 0xFF, 1, 0, 'a'};
    // Length 1 and the byte 'a' would read well, so only the marker 0xFFFE can make this fail.
    OpaLoader::Cur m = cursor(marker);
    EXPECT_EQ(m.str(), "");
    EXPECT_FALSE(m.ok);
}

TEST(OpaaCursor, ReadsPastTheEndGiveZeroAndKeepPos) {
    const Bytes b = {1, 2, 3};
    OpaLoader::Cur c = cursor(b);
    EXPECT_EQ(c.u16(), 0x0201);
    // Four bytes are wanted and one is left, so the read gives 0, clears ok and leaves that last
    // byte for the u8 below.
    EXPECT_EQ(c.u32(), 0u);
    EXPECT_EQ(c.pos, 2u);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.u64(), 0u);
    EXPECT_EQ(c.f32(), 0.0f);
    EXPECT_EQ(c.pos, 2u);
    EXPECT_EQ(c.u8(), 3);  // still inside
    EXPECT_EQ(c.u8(), 0);
    EXPECT_EQ(c.pos, 3u);

    OpaLoader::Cur s = cursor(b);
    s.skip(2);
    EXPECT_TRUE(s.ok);
    s.skip(5);
    // Unlike a failed read, a skip past the end does move: 2 + 5 is cut to 3, the size.
    EXPECT_EQ(s.pos, 3u);
    EXPECT_FALSE(s.ok);
    OpaLoader::Cur w = cursor(b);
    w.skip(UINT64_MAX);  // never wraps
    EXPECT_EQ(w.pos, 3u);
    EXPECT_FALSE(w.ok);
}

TEST(OpaaContainer, PayloadStartRule) {
    // A 200-byte container; the stored start is used only when 47 < H < size.
    struct Case {
        uint32_t stored;
        uint64_t start;
    };
    // 47 falls back to 48, while 48 is the smallest value taken as stored. 199 is the largest,
    // since 200 equals the size.
    const Case cases[] = {{47, 48}, {48, 48}, {100, 100}, {199, 199}, {200, 48}, {0, 48},
                          {0xFFFFFFFF, 48}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.stored);
        const Bytes c = opaaw::container(Bytes(200 - 48, 0), k.stored);
        ASSERT_EQ(c.size(), 200u);
        ASSERT_TRUE(opaa::isContainer(c.data(), c.size()));
        EXPECT_EQ(opaa::payloadStart(c.data(), c.size()), k.start);
    }
    // Too short, or the wrong magic.
    Bytes c47 = opaaw::container({});
    // One byte short of the 48-byte header with the magic left intact, so only the length can
    // cause the refusal.
    c47.resize(47);
    EXPECT_FALSE(opaa::isContainer(c47.data(), c47.size()));
    Bytes bad = opaaw::container(Bytes(10, 0));
    bad[3] = 'B';
    EXPECT_FALSE(opaa::isContainer(bad.data(), bad.size()));
}

TEST(OpaaContainer, HeaderWithAndWithoutTheSkippedWord) {
    for (bool bare : {false, true}) {
        SCOPED_TRACE(bare);
        const Bytes c = opaaw::container(opaaw::typed(0x40B, "MeshData", {9, 9}, bare), 64, 64);
        opaa::Header h;
        OpaLoader::Cur cur;
        ASSERT_TRUE(opaa::readHeader(c.data(), c.size(), h, cur));
        EXPECT_TRUE(cur.ok);
        EXPECT_EQ(h.version, 0x40Bu);
        EXPECT_EQ(h.type, "MeshData");
        // The cursor is left on the body, here the two bytes 9 and 9, whichever form the header
        // had.
        EXPECT_EQ(cur.pos, c.size() - 2);
    }
    // Truncated inside the type name.
    Bytes c = opaaw::container(opaaw::typed(1, "MeshData", {}));
    c.resize(c.size() - 3);
    opaa::Header h;
    OpaLoader::Cur cur;
    // A true result does not mean the type was read: the cut name shows only in cur.ok, so a
    // caller has to check both.
    ASSERT_TRUE(opaa::readHeader(c.data(), c.size(), h, cur));
    EXPECT_FALSE(cur.ok);
    EXPECT_EQ(h.type, "");
}

TEST(OpaaHalf, ExactConversions) {
    EXPECT_EQ(OpaLoader::h2f(0x3C00), 1.0f);
    EXPECT_EQ(OpaLoader::h2f(0xC000), -2.0f);
    EXPECT_EQ(OpaLoader::h2f(0x0001), std::ldexp(1.0f, -24));  // smallest subnormal
    EXPECT_EQ(OpaLoader::h2f(0x7BFF), 65504.0f);
    EXPECT_TRUE(std::isinf(OpaLoader::h2f(0x7C00)));
    EXPECT_TRUE(std::isnan(OpaLoader::h2f(0x7E00)));
    // -0.0 compares equal to 0.0, so only the sign bit can show that the sign was kept.
    EXPECT_TRUE(std::signbit(OpaLoader::h2f(0x8000)));
}

TEST(OpaLoaderRecord, ConstructionValues) {
    const OpaLoader l;
    EXPECT_EQ(l.verbose, 1);
    EXPECT_EQ(l.playing, 0);
    EXPECT_EQ(l.animMaxFrames, 0);
    EXPECT_EQ(l.frameRate, 30.0f);
    EXPECT_EQ(l.clipSeconds, 0.0f);
    // -1 is neither of the values that animate leaves here in the skinning tests, 0 for pooled and
    // 1 for serial posing.
    EXPECT_EQ(l.skinSerial, -1);
    EXPECT_EQ(l.vatFrameRate, 24.0f);
    EXPECT_FALSE(l.hasAnimation());
}

TEST(OpaLoaderRecord, HasAnimation) {
    struct Case {
        const char* what;
        int anim, skin, uv, vat, tint;
        int32_t frames;
        bool expect;
    };
    const Case cases[] = {
        {"node tracks at one frame", 1, 0, 0, 0, 0, 1, false},
        {"node tracks at two frames", 1, 0, 0, 0, 0, 2, true},
        {"skin", 0, 1, 0, 0, 0, 30, true},
        {"uv", 0, 0, 1, 0, 0, 30, true},
        {"vertex animation at any frame count", 0, 0, 0, 1, 0, 0, true},
        {"tint alone", 0, 0, 0, 0, 1, 30, false},
        {"frames without records", 0, 0, 0, 0, 0, 30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpaLoader l;
        l.animRecs.resize(c.anim);
        l.skinRecs.resize(c.skin);
        l.uvAnimRecs.resize(c.uv);
        l.vatRecs.resize(c.vat);
        l.tintRecs.resize(c.tint);
        l.animMaxFrames = c.frames;
        EXPECT_EQ(l.hasAnimation(), c.expect);
    }
}

OpaLoader::Mat4 diag(float a, float b, float c) {
    return {a, 0, 0, 0, 0, b, 0, 0, 0, 0, c, 0, 0, 0, 0, 1};
}

TEST(OpaLoaderRecord, AffineInverse) {
    const OpaLoader::Mat4 identity = diag(1, 1, 1);
    // Determinants just inside the singular band give the identity, just outside an inverse;
    // both signs.
    struct Case {
        // Also the determinant, since the other two diagonal entries are 1. The band's edge lies
        // between 9.9e-13 and 1.01e-12 in size.
        float a;
        bool singular;
    };
    for (const Case& c : {Case{9.9e-13f, true}, Case{-9.9e-13f, true}, Case{1.01e-12f, false},
                          Case{-1.01e-12f, false}}) {
        SCOPED_TRACE(c.a);
        OpaLoader::Mat4 m = diag(c.a, 1, 1);
        // With a translation in the input, a singular matrix must still give the plain identity,
        // with 0 and not -5 at index 12.
        m[12] = 5;
        OpaLoader::Mat4 out;
        OpaLoader::mat4affineInverse(m, out);
        if (c.singular) {
            EXPECT_EQ(out, identity);
        } else {
            EXPECT_FLOAT_EQ(out[0], 1.0f / c.a);
            EXPECT_FLOAT_EQ(out[12], -5.0f / c.a);
            EXPECT_EQ(out[15], 1.0f);
        }
    }

    // A rotation, scale and translation: inverse times the matrix is the identity.
    const float cs = std::cos(0.7f), sn = std::sin(0.7f);
    const OpaLoader::Mat4 m = {2 * cs, 2 * sn, 0, 0.3f, -3 * sn, 3 * cs, 0, 0.2f,
                               0,      0,      0.5f, 0.1f, 4, -2, 7, 1};
    OpaLoader::Mat4 inv;
    OpaLoader::mat4affineInverse(m, inv);
    EXPECT_EQ(inv[3], 0.0f);
    EXPECT_EQ(inv[7], 0.0f);
    EXPECT_EQ(inv[11], 0.0f);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) {
            float s = 0;
            // Index 4 * column + row holds an entry. The fourth terms are left out because m[3],
            // m[7] and m[11] are nonzero here and the affine inverse ignores them.
            for (int k = 0; k < 3; ++k) s += inv[4 * k + r] * m[4 * c + k];
            if (c == 3) s += inv[12 + r];
            EXPECT_NEAR(s, c == 3 ? 0.0f : (r == c ? 1.0f : 0.0f), 1e-5) << r << "," << c;
        }
}

TEST(OpaLoaderRecord, LogOnlyWhileVerbose) {
    OpaLoader l;
    testing::internal::CaptureStderr();
    l.log("decoded %zu textures", size_t(3));
    l.verbose = 0;
    l.log("hidden %d", 1);
    l.verbose = 1;
    // Long enough to show a message cut short by a small fixed buffer.
    const std::string big(1000, 'q');
    l.log("%s", big.c_str());
    const std::string got = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, "[OPA] decoded 3 textures\n[OPA] " + big + "\n");
}

}  // namespace
