// Clay vertex-animation textures read from a scene archive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clay/loader_record.h"
#include "clay/tests/anim_writer.h"
#include "clay/tests/clay_fixture.h"

namespace {

using animw::Bytes;

// Loads an archive built in memory and returns what was logged to stderr. The capture has to start
// before the load and be collected after it, or the summary line is missed. EXPECT is used because
// ASSERT cannot return from a function with a result.
std::string loadVat(OpaLoader& l, const claytest::Members& members) {
    const Bytes zip = claytest::zipOf(members);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(animw::overZip(zip, [&](zipio::Reader& zr) { l.loadVatData(zr); }));
    return testing::internal::GetCapturedStderr();
}

TEST(ClayVat, KeysAndTexels) {
    OpaLoader l;
    const std::string log =
        loadVat(l, {{"anims/T_Flag_vatdata.exr.opa", animw::vat(3, 2, 0x1406, -1, 12)},
                    {"t_vatdata.exr.opa", animw::vat(1, 1)},
                    {"A/Tree_vatdata.exr.opa.bak", animw::vat(2, 2)},
                    {"B/tree_VATDATA.exr.opa", animw::vat(1, 1)},
                    {"C/TREE_vatdata.exr.opa", animw::vat(4, 5)},
                    {"D/T_ab_vatdata.exr.opa", animw::vat(1, 2)}});
    // Six entries leave four keys: "flag", "t", "tree" and "ab". The key "t" is what stands before
    // the tag, and is too short to have a prefix removed.
    EXPECT_EQ(l.vatData.size(), 4u);
    // Checked before the lookup, since operator[] would insert an empty record for a missing key.
    ASSERT_EQ(l.vatData.count("flag"), 1u);
    const OpaLoader::VatData& f = l.vatData["flag"];
    EXPECT_EQ(f.width, 3);
    EXPECT_EQ(f.height, 2);
    // Texel (row 1, column 2) = (1, 2, 3); the fourth channel is dropped.
    ASSERT_EQ(f.positions.size(), 3u * 2 * 3);
    // Row 1, column 2 in a width of 3 is texel 5, so its three floats start at 15.
    EXPECT_EQ(f.positions[(1 * 3 + 2) * 3 + 0], 1);
    EXPECT_EQ(f.positions[(1 * 3 + 2) * 3 + 1], 2);
    EXPECT_EQ(f.positions[(1 * 3 + 2) * 3 + 2], 3);
    EXPECT_EQ(l.vatData.count("t"), 1u);
    EXPECT_EQ(l.vatData.count("ab"), 1u);
    // ".bak" still holds the tag; the later "tree" wins; the capitalised tag does not count.
    EXPECT_EQ(l.vatData["tree"].width, 4);
    EXPECT_NE(log.find("loaded 4 VAT vertex-animations"), std::string::npos) << log;
}

TEST(ClayVat, RefusedFiles) {
    Bytes noId = animw::vat(2, 2);
    // The KTX data starts at byte 48 in these files, so this spoils the first byte of its
    // identifier.
    noId[48] = 0;
    // 2^30 x 2^30 texels of 16 bytes is 2^64 bytes: 0 when multiplied out in 64 bits.
    auto sides = [](Bytes b, uint32_t w, uint32_t h) {
        for (int i = 0; i < 4; ++i) {
            // Width and height sit 36 and 40 bytes into the KTX header, little-endian. Only the
            // header changes; the file still holds the texels of a 2 x 2 image.
            b[48 + 36 + size_t(i)] = uint8_t(w >> (8 * i));
            b[48 + 40 + size_t(i)] = uint8_t(h >> (8 * i));
        }
        return b;
    };
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"half floats", animw::vat(2, 2, 0x140B)},
        {"one texel short", animw::vat(3, 2, 0x1406, 5)},
        {"no identifier", noId},
        {"zero width", animw::vat(0, 2)},
        {"product wraps in 64 bits", sides(animw::vat(2, 2), 0x40000000, 0x40000000)},
        {"sides of 2^31", sides(animw::vat(2, 2), 0x80000000, 1)},
        {"largest sides", sides(animw::vat(2, 2), 0x7FFFFFFF, 0x7FFFFFFF)},
        {"too short", Bytes(60, 0)},
    };
    // The two size limits differ: 2^31 is refused as a side, while 0x7FFFFFFF is an allowed side
    // whose texel count is far more than the file holds.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpaLoader::VatData v;
        EXPECT_FALSE(OpaLoader::readVat(c.file.data(), c.file.size(), v));
        OpaLoader l;
        // The same bytes go through the archive path, where a refused entry is skipped and the
        // load itself still succeeds.
        loadVat(l, {{"x_vatdata.exr.opa", c.file}});
        EXPECT_TRUE(l.vatData.empty());
    }
    // Exactly the texels needed reads.
    const Bytes exact = animw::vat(3, 2);
    OpaLoader::VatData v;
    EXPECT_TRUE(OpaLoader::readVat(exact.data(), exact.size(), v));
}

}  // namespace
