// The test FlatBuffer writer's wider fields: 64-bit scalars and inline structs land aligned from
// the start of the buffer where the vtable says, with the 4-byte fields around them intact.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/bytes.h"
#include "testing/fb_writer.h"

namespace {

// Position of field `i` of the table at `table` in `b`, or 0 when absent.
size_t fieldAt(const std::vector<uint8_t>& b, size_t table, uint32_t i) {
    const size_t vt = table - size_t(int32_t(bytes::rd32(b.data() + table)));
    if (4 + 2 * i >= bytes::rd16(b.data() + vt)) return 0;
    const uint16_t entry = bytes::rd16(b.data() + vt + 4 + 2 * i);
    return entry ? table + entry : 0;
}

TEST(FbWriter, WideFieldsAreAlignedAndReadBack) {
    const std::vector<uint8_t> rgba = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // A leading 4-byte field puts the 64-bit one off its natural place unless padded.
    const std::vector<uint8_t> b = fbw::build(fbw::table({
        fbw::u32(7),
        fbw::u64(0x1122334455667788ull),
        fbw::none(),
        fbw::inlineStruct(rgba, 4),
        fbw::off(fbw::words64({0xA0A0A0A0B0B0B0B0ull, 3})),
        fbw::u16(9),
    }));
    const size_t table = bytes::rd32(b.data());
    const size_t f0 = fieldAt(b, table, 0), f1 = fieldAt(b, table, 1), f3 = fieldAt(b, table, 3),
                 f4 = fieldAt(b, table, 4), f5 = fieldAt(b, table, 5);
    ASSERT_TRUE(f0 && f1 && f3 && f4 && f5);
    EXPECT_EQ(fieldAt(b, table, 2), 0u);
    EXPECT_EQ(bytes::rd32(b.data() + f0), 7u);
    EXPECT_EQ(f1 % 8, 0u);
    EXPECT_EQ(bytes::rd64(b.data() + f1), 0x1122334455667788ull);
    EXPECT_EQ(f3 % 4, 0u);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + long(f3), b.begin() + long(f3 + rgba.size())), rgba);
    EXPECT_EQ(bytes::rd16(b.data() + f5), 9u);

    const size_t vec = f4 + bytes::rd32(b.data() + f4);
    ASSERT_EQ(bytes::rd32(b.data() + vec), 2u);
    EXPECT_EQ((vec + 4) % 8, 0u);
    EXPECT_EQ(bytes::rd64(b.data() + vec + 4), 0xA0A0A0A0B0B0B0B0ull);
    EXPECT_EQ(bytes::rd64(b.data() + vec + 12), 3u);
}

TEST(FbWriter, StructVectorsCountElements) {
    const std::vector<uint8_t> b = fbw::build(fbw::table(
        {fbw::off(fbw::structs({{1, 0, 0, 0, 0, 0, 0, 0}, {2, 0, 0, 0, 0, 0, 0, 0}}, 8))}));
    const size_t table = bytes::rd32(b.data());
    const size_t f0 = fieldAt(b, table, 0);
    ASSERT_NE(f0, 0u);
    const size_t vec = f0 + bytes::rd32(b.data() + f0);
    EXPECT_EQ(bytes::rd32(b.data() + vec), 2u);
    EXPECT_EQ((vec + 4) % 8, 0u);
    EXPECT_EQ(bytes::rd64(b.data() + vec + 12), 2u);
}

}  // namespace
