// Fonts on the system's font files: UTF-8 decoding, widths with and without kerning tables,
// the ellipsis cut, wrapping, clipping, missing or broken files, and glyph pixels placed
// exactly where stb_truetype's bitmap and the face's ascender put them.
#include <gtest/gtest.h>

#include <stb_truetype.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "switcher/font.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;

const char* const kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A macro and not a function, because GTEST_SKIP returns from the function it stands in. It has to
// come before withoutKerning or readFile opens the face.
#define NEED_FONT(path) \
    if (!fs::exists(path)) GTEST_SKIP() << path << " is not installed (fonts-dejavu-core)"

// Bytes that make no usable code point give no entry, so the result can be shorter than the text.
// A two-byte sequence takes five bits from the lead and six from the next byte: C3 A9 gives (0x03
// << 6) | 0x29 = 0xE9.
TEST(Font, CodesDecodeUtf8) {
    const struct {
        const char* text;
        std::vector<int32_t> codes;
    } cases[] = {
        {"abc", {'a', 'b', 'c'}},
        {"a\xC3", {'a'}},                    // lead byte at the end: skipped
        {"\xC3\xA9", {0xE9}},                // é
        {"x\xF0\x9F\x98\x80y", {'x', 'y'}},  // U+1F600 vanishes
        {"\xE2\x80\xA6", {0x2026}},          // …
        {"\xE2\x80", {}},                    // short three-byte sequence
        {"\x80\xBF"
         "a",
         {'a'}},  // stray continuation bytes
        {"\xC3"
         "A",
         {(0x03 << 6) | 0x01}},  // second byte not checked for 10xxxxxx
    };
    for (const auto& k : cases) EXPECT_EQ(Font::codes(k.text), k.codes) << k.text;
}

// A copy of the face whose "kern" and "GPOS" tables are hidden by renaming their tags.
fs::path withoutKerning(const testing_support::TempDir& dir) {
    Bytes b = testing_support::readFile(kDejaVu);
    // The font file starts with a 12-byte header whose bytes 4 and 5 hold the number of tables,
    // high byte first. Records of 16 bytes follow, each opening with its four-letter tag, so
    // record 2 has its tag at byte 12 + 32 = 44.
    const size_t n = size_t(b[4]) << 8 | b[5];
    for (size_t i = 0; i < n; ++i) {
        uint8_t* tag = &b[12 + 16 * i];
        // One letter of the tag is overwritten and nothing moves, so the offsets of the outline
        // and metric tables still hold while a lookup of the kerning tables by tag finds nothing.
        if (std::string(reinterpret_cast<char*>(tag), 4) == "kern") tag[0] = 'x';
        if (std::string(reinterpret_cast<char*>(tag), 4) == "GPOS") tag[0] = 'X';
    }
    const fs::path p = dir / "plain.ttf";
    testing_support::writeFile(p, b);
    return p;
}

TEST(Font, WidthIsAdvancesPlusKerning) {
    NEED_FONT(kDejaVu);
    testing_support::TempDir dir("font");
    Font plain;
    ASSERT_TRUE(plain.load(withoutKerning(dir).string(), 26));
    const std::string word = "AVAWa";
    float sum = 0;
    for (char c : word) sum += plain.glyph(c).advance;
    EXPECT_FLOAT_EQ(plain.width(word), sum);
    EXPECT_FLOAT_EQ(plain.width("a\xF0\x9F\x98\x80"
                                "b"),
                    plain.width("ab"));

    Font kerned;
    ASSERT_TRUE(kerned.load(kDejaVu, 26));
    EXPECT_LT(kerned.width(word), sum);  // A-V and A-W pairs are kerned in this face
    EXPECT_FLOAT_EQ(kerned.glyph('A').advance, plain.glyph('A').advance);
}

TEST(Font, MissingOrBrokenFilesLeaveTheFontAsItWas) {
    NEED_FONT(kDejaVu);
    testing_support::TempDir dir("font");
    Font f;
    EXPECT_FALSE(f.load("/nonexistent/font.ttf", 20));
    EXPECT_FALSE(f.loaded);
    EXPECT_EQ(f.width("abc"), 0);
    EXPECT_EQ(f.wrap("one two three", 1).size(), 1u);  // not loaded: every word on one line
    Canvas c;
    const std::vector<uint8_t> before = c.pixels;
    f.draw(c, 10, 10, "abc", 0xffffff, 1e9f, 1);
    EXPECT_TRUE(c.pixels == before);

    // Truncated or garbage files (tables beyond the end) never parse.
    const Bytes whole = testing_support::readFile(kDejaVu);
    testing_support::writeFile(dir / "cut.ttf", Bytes(whole.begin(), whole.begin() + 2000));
    testing_support::writeFile(dir / "junk.ttf", testing_support::pattern(5000, 3));
    testing_support::writeFile(dir / "empty.ttf", Bytes{});
    ASSERT_TRUE(f.load(kDejaVu, 20));
    const float w = f.width("abc");
    for (const char* bad : {"cut.ttf", "junk.ttf", "empty.ttf"}) {
        // Size 40 differs from the 20 already loaded, so a load that stored part of its result
        // before failing would show in the size or in the width.
        EXPECT_FALSE(f.load((dir / bad).string(), 40)) << bad;
        EXPECT_TRUE(f.loaded);
        EXPECT_EQ(f.size, 20) << bad;
        EXPECT_FLOAT_EQ(f.width("abc"), w) << bad;
    }
    Font g;
    // The list form tries the paths in turn, past a missing and a cut file to the good one. When
    // none loads, size 22 stays and the 30 isn't taken.
    EXPECT_TRUE(g.load({"/nonexistent/a.ttf", (dir / "cut.ttf").string(), kDejaVu}, 22));
    EXPECT_EQ(g.size, 22);
    EXPECT_FALSE(
        g.load(std::vector<std::string>{"/nonexistent/b.ttf", (dir / "junk.ttf").string()}, 30));
    EXPECT_EQ(g.size, 22);
}

TEST(Font, WrapJoinsWordsWithSingleSpaces) {
    NEED_FONT(kDejaVu);
    Font f;
    ASSERT_TRUE(f.load(kDejaVu, 20));
    // The exact width is the boundary: a line as wide as maxWidth still fits, and 0.01 less sends
    // beta to the next line, where "beta a" fits. A word wider than the limit gets a line of its
    // own, uncut.
    const float ab = f.width("alpha beta");
    const struct {
        const char* text;
        float maxWidth;
        std::vector<std::string> lines;
    } cases[] = {
        {"alpha     beta", 1e9f, {"alpha beta"}},
        {"  \t\n ", 100, {}},
        {"", 100, {}},
        {"incomprehensibilities", 10, {"incomprehensibilities"}},
        {"alpha beta gamma", ab, {"alpha beta", "gamma"}},
        {"alpha beta a", ab - 0.01f, {"alpha", "beta a"}},
        {"\talpha\nbeta ", 1e9f, {"alpha beta"}},
        {"a incomprehensibilities b", 30, {"a", "incomprehensibilities", "b"}},
    };
    for (const auto& k : cases) EXPECT_EQ(f.wrap(k.text, k.maxWidth), k.lines) << k.text;
}

// The picture of one line drawn on a fresh canvas.
std::vector<uint8_t> drawn(Font& f, float x, float y, const std::string& text, float maxX) {
    Canvas c;
    f.draw(c, x, y, text, 0xffffff, maxX, 1);
    return c.pixels;
}

TEST(Font, EllipsisCutsAtTheLimit) {
    NEED_FONT(kDejaVu);
    Font f;
    ASSERT_TRUE(f.load(kDejaVu, 26));
    const float x = 100.25f;
    const std::string text = "Sunny Room";
    const float w = f.width(text);
    EXPECT_EQ(drawn(f, x, 50, text, x + w), drawn(f, x, 50, text, 1e9f));
    EXPECT_NE(drawn(f, x, 50, text, x + w - 1), drawn(f, x, 50, text, 1e9f));

    // Find the limit where "Sunny " is what fits: the space goes, so "Sunny…" is drawn.
    const float e = f.glyph(0x2026).advance;
    float s = 0;
    for (char c : std::string("Sunny ")) s += f.glyph(c).advance;
    // Room for "Sunny " and the ellipsis with half a pixel to spare, so adding the R, wider than
    // that, goes over the limit.
    const float limit = x + s + e + 0.5f;  // below x + s + advance('R') + e
    ASSERT_LT(limit, x + s + f.glyph('R').advance + e);
    EXPECT_EQ(drawn(f, x, 50, text, limit), drawn(f, x, 50, "Sunny\xE2\x80\xA6", 1e9f));
    // Nothing fits: the ellipsis alone, even past the limit.
    EXPECT_EQ(drawn(f, x, 50, text, x + 1), drawn(f, x, 50, "\xE2\x80\xA6", 1e9f));
}

TEST(Font, GlyphPixelsSitOnTheBaseline) {
    NEED_FONT(kDejaVu);
    Font f;
    ASSERT_TRUE(f.load(kDejaVu, 30));
    // The ascender from the face's own "hhea" bytes.
    const Bytes file = testing_support::readFile(kDejaVu);
    // stb_truetype keeps a pointer to the bytes and doesn't copy them, so file has to outlive
    // info.
    stbtt_fontinfo info;
    ASSERT_TRUE(stbtt_InitFont(&info, file.data(), 0));
    const uint8_t* hhea = file.data() + info.hhea;
    // Both are signed 16-bit values, high byte first; the cast makes 0xFF38 read as -200 and not
    // 65336. The descender lies below the baseline and is negative, so asc - desc is the full
    // height that 30 pixels cover.
    const int asc = int16_t(hhea[4] << 8 | hhea[5]), desc = int16_t(hhea[6] << 8 | hhea[7]);
    const float scale = 30.0f / float(asc - desc);
    EXPECT_FLOAT_EQ(f.scale, scale);
    EXPECT_EQ(f.ascent, int32_t(float(asc) * scale));

    // Positions round to whole pixels, halves away from zero: 200.4 goes to 200, 200.6 to 201,
    // 50.5 to 51 and 50.49 to 50. At -3.7 the glyph's origin goes to -4, left of the canvas.
    const struct {
        float x, y;
        float alpha;
    } cases[] = {{200.4f, 50.5f, 1}, {200.6f, 50.49f, 1}, {-3.7f, 10.2f, 0.5f}};
    for (const auto& k : cases) {
        Canvas c;
        f.draw(c, k.x, k.y, "H", 0xffffff, 1e9f, k.alpha);
        int w = 0, h = 0, xo = 0, yo = 0;
        unsigned char* bm = stbtt_GetGlyphBitmapSubpixel(
            &info, scale, scale, 0, 0, stbtt_FindGlyphIndex(&info, 'H'), &w, &h, &xo, &yo);
        ASSERT_NE(bm, nullptr);
        const int gx = int(std::lround(k.x)) + xo;
        // y is the top of the line: ascent leads down to the baseline, and yo, counted from the
        // baseline, is negative for a glyph standing above it.
        const int gy = int(std::lround(k.y)) + f.ascent + yo;
        int ink = 0;
        for (int j = 0; j < 800; ++j)
            for (int i = 0; i < 1280; ++i) {
                const int k0 = i - gx, j0 = j - gy;
                const int v = (k0 >= 0 && k0 < w && j0 >= 0 && j0 < h) ? bm[j0 * w + k0] : 0;
                const double a = v * double(k.alpha) / 255.0;
                // Coverage times alpha, with near-empty and near-full values snapped to 0 and 255.
                // For v = 128 and alpha 0.5, a is about 0.251 and want is int(64.5) = 64; a
                // difference of one is allowed for rounding.
                const int want = a <= 0.002 ? 0 : a >= 0.998 ? 255 : int(255 * a + 0.5);
                const int got = c.pixels[(size_t(j) * 1280 + size_t(i)) * 4];
                if (std::abs(got - want) > 1) {
                    ADD_FAILURE() << "pixel " << i << "," << j << " " << got << " vs " << want;
                    j = 800;
                    break;
                }
                ink += got > 0;
            }
        EXPECT_GT(ink, 20);
        stbtt_FreeBitmap(bm, nullptr);
    }
}

TEST(Font, GlyphsAreCutByTheClip) {
    NEED_FONT(kDejaVu);
    Font f;
    ASSERT_TRUE(f.load(kDejaVu, 44));
    Canvas whole;
    f.draw(whole, 100, 100, "Bold Wow", 0xeceae6, 1e9f, 1);
    Canvas cut;
    // The clip is left, top, right, bottom, with right and bottom outside it: columns 150 to 219
    // and rows 115 to 129 may change. Outside, an alpha of 0 shows that nothing was written.
    cut.setClip(150, 115, 220, 130);
    f.draw(cut, 100, 100, "Bold Wow", 0xeceae6, 1e9f, 1);
    int inside = 0;
    for (int y = 0; y < 800; ++y)
        for (int x = 0; x < 1280; ++x) {
            const size_t at = (size_t(y) * 1280 + size_t(x)) * 4;
            const bool in = x >= 150 && x < 220 && y >= 115 && y < 130;
            if (in) {
                ASSERT_EQ(cut.pixels[at], whole.pixels[at]) << x << "," << y;
                inside += whole.pixels[at] > 0;
            } else {
                ASSERT_EQ(cut.pixels[at + 3], 0) << x << "," << y;
            }
        }
    EXPECT_GT(inside, 0);
}

}  // namespace
