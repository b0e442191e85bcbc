// The baked stream primitives: encodings, and a reader that stops at the first short read and
// never moves past its range or allocates for a count that does not fit.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/bakeio.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Pins the stream layout byte for byte, then reads the same bytes back. The expected table holds
// 43 bytes with no padding: the u8 takes the first, so the u32 after it starts at offset 1. A
// string or vector is a four-byte count followed by its entries, and an empty one is the count
// alone.
TEST(BakeIo, WriterLaysOutLittleEndianPackedValues) {
    Bytes b;
    bakeio::Writer w(b);
    w.u8(7);
    w.u32(0x01020304);
    w.i32(-1);
    w.f32(1.0f);
    w.u64(0x1122334455667788ull);
    w.str("ab");
    w.str("");
    w.vec(std::vector<uint16_t>{0x0102, 0x0304});
    w.vec(std::vector<float>{});
    const Bytes expected = {7,    4,    3,    2,    1,    0xff, 0xff, 0xff, 0xff, 0,    0,
                            0x80, 0x3f, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 2,
                            0,    0,    0,    'a',  'b',  0,    0,    0,    0,    2,    0,
                            0,    0,    2,    1,    4,    3,    0,    0,    0,    0};
    EXPECT_EQ(b, expected);

    bakeio::Reader r(b.data(), b.data() + b.size());
    EXPECT_EQ(r.u8(), 7);
    EXPECT_EQ(r.u32(), 0x01020304u);
    EXPECT_EQ(r.i32(), -1);
    EXPECT_EQ(r.f32(), 1.0f);
    EXPECT_EQ(r.u64(), 0x1122334455667788ull);
    EXPECT_EQ(r.str(), "ab");
    EXPECT_EQ(r.str(), "");
    EXPECT_EQ(r.vec<uint16_t>(), (std::vector<uint16_t>{0x0102, 0x0304}));
    EXPECT_TRUE(r.vec<float>().empty());
    EXPECT_FALSE(r.failed);
    // Meeting the end exactly shows that the reader consumed as many bytes as the writer produced.
    EXPECT_EQ(r.cur, r.end);
}

// Each case reads from a given byte range and states what the reader returns, whether it
// failed and how far it moved.
TEST(BakeIo, ShortAndImplausibleReadsTable) {
    // `moved` is the distance from the start of the data. A refused count has itself been read, so
    // it leaves 4, while a fixed-size value that does not fit leaves the cursor where it was.
    struct Case {
        const char* what;
        Bytes data;
        std::function<void(bakeio::Reader&)> read;
        bool failed;
        size_t moved;
    };
    const std::vector<Case> cases = {
        {"empty string", {0, 0, 0, 0},
         [](bakeio::Reader& r) { EXPECT_EQ(r.str(), ""); }, false, 4},
        {"count 0 at the end", {0, 0, 0, 0},
         [](bakeio::Reader& r) { EXPECT_TRUE(r.vec<uint32_t>().empty()); }, false, 4},
        {"vec with 3 bytes left", {0, 0, 0},
         [](bakeio::Reader& r) { EXPECT_TRUE(r.vec<uint32_t>().empty()); }, true, 0},
        {"count 0xFFFFFFFF and 8 bytes", {0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4, 5, 6, 7, 8},
         [](bakeio::Reader& r) {
             const std::vector<float> v = r.vec<float>();
             EXPECT_TRUE(v.empty());
             // An allocation made from the count would show here: 0xFFFFFFFF floats need about 16
             // GiB, while the 8 bytes left hold two.
             EXPECT_EQ(v.capacity(), 0u);
         },
         true, 4},
        {"fa of 4 with 9 bytes",
         {0, 0, 0x80, 0x3f, 0, 0, 0, 0x40, 9},
         [](bakeio::Reader& r) {
             // Filled with 5 so that untouched entries show. Nine bytes hold two whole floats, 1.0
             // and 2.0; the third finds one byte, and the entries from there on become 0 while the
             // cursor stays at 8.
             float f[4] = {5, 5, 5, 5};
             r.fa(f, 4);
             EXPECT_EQ(f[0], 1.0f);
             EXPECT_EQ(f[1], 2.0f);
             EXPECT_EQ(f[2], 0.0f);
             EXPECT_EQ(f[3], 0.0f);
         },
         true, 8},
        {"string after a failure", {1, 2, 3, 0, 0, 0, 'x', 'y', 'z'},
         [](bakeio::Reader& r) {
             // Without this flag the first four bytes would be taken as a length, 0x00030201; the
             // expected move of 0 shows that a failed reader does not even read the length.
             r.failed = true;
             EXPECT_EQ(r.str(), "");
         },
         true, 0},
        {"bool byte 2", {2}, [](bakeio::Reader& r) { EXPECT_TRUE(r.boolean()); }, false, 1},
        {"string longer than the data", {5, 0, 0, 0, 'a', 'b'},
         [](bakeio::Reader& r) { EXPECT_EQ(r.str(), ""); }, true, 4},
        {"u32 with 3 bytes", {1, 2, 3}, [](bakeio::Reader& r) { EXPECT_EQ(r.u32(), 0u); }, true, 0},
        {"u64 with 7 bytes", {1, 2, 3, 4, 5, 6, 7},
         [](bakeio::Reader& r) { EXPECT_EQ(r.u64(), 0u); }, true, 0},
        {"u8 with nothing", {}, [](bakeio::Reader& r) { EXPECT_EQ(r.u8(), 0); }, true, 0},
        {"count above the bytes left over the entry size", {3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8},
         [](bakeio::Reader& r) { EXPECT_EQ(r.count(4), 0u); }, true, 4},
        {"count that fits", {2, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8},
         [](bakeio::Reader& r) { EXPECT_EQ(r.count(4), 2u); }, false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A private copy, so a read past the end is caught by the sanitizers.
        std::unique_ptr<uint8_t[]> buf(new uint8_t[c.data.size() + 1]);
        // An empty vector may give a null data(), which memcpy must not receive even for zero
        // bytes.
        if (!c.data.empty()) std::memcpy(buf.get(), c.data.data(), c.data.size());
        bakeio::Reader r(buf.get(), buf.get() + c.data.size());
        c.read(r);
        EXPECT_EQ(r.failed, c.failed);
        EXPECT_EQ(size_t(r.cur - buf.get()), c.moved);
        // Once failed, every read gives zero and stays put.
        if (c.failed) {
            // Some failed cases still have bytes left, such as 8 after the count 0xFFFFFFFF, so a
            // u8 would succeed here if the failure did not stick.
            const uint8_t* at = r.cur;
            EXPECT_EQ(r.u8(), 0);
            EXPECT_EQ(r.u32(), 0u);
            EXPECT_TRUE(r.vec<uint8_t>().empty());
            EXPECT_EQ(r.cur, at);
        }
    }
}

}  // namespace
