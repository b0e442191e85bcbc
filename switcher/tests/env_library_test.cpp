// The environment library: what the environments folder and pairs.txt list, in which order,
// with which names, kinds and thumbnails.
#include "switcher/env_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "core/homeos.h"
#include "stb/image_checks.h"

#include "switcher/tests/switcher_fixture.h"
#include "testing/zip_fixture.h"

namespace {

using namespace switcher_test;
using testing_support::readFile;

const fs::path kChecker = "ufbx/data/textures/checkerboard_diffuse.png";  // 128 x 128 RGBA
const fs::path kPalette = "assimp/test/models/glTF2/BoxTextured-glTF/CesiumLogoFlat.png";  // 211

// Returns no bytes when there is no shared test data folder, which lets the caller skip its test
// instead of failing.
Bytes shared(const fs::path& rel) {
    const fs::path s = testing_support::sharedDir();
    return s.empty() ? Bytes() : readFile(s / "testdata" / rel);
}

// The parts of an Env that the scan tests compare, without the pixels, so that a whole listing can
// be checked in one EXPECT_EQ.
struct Listed {
    std::string name, kind, key;
    int32_t w, h;
};

// Scans and keeps the order of scanEnvs, which the tests check. On the way it checks that the
// pixel buffer holds exactly width * height * 4 bytes, which is 0 for an entry without a
// thumbnail.
std::vector<Listed> listed() {
    std::vector<Listed> v;
    for (const Env& e : scanEnvs()) {
        EXPECT_TRUE(e.card.empty());
        EXPECT_EQ(e.pixels.size(), size_t(e.width) * size_t(e.height) * 4);
        v.push_back({e.name, e.kind, e.key, e.width, e.height});
    }
    return v;
}

bool operator==(const Listed& a, const Listed& b) {
    return a.name == b.name && a.kind == b.kind && a.key == b.key && a.w == b.w && a.h == b.h;
}
// Keys contain line breaks; PrintToString escapes them, so a failed comparison stays readable on
// one line.
std::ostream& operator<<(std::ostream& o, const Listed& l) {
    return o << "{" << l.name << " | " << l.kind << " | " << testing::PrintToString(l.key) << " | "
             << l.w << "x" << l.h << "}";
}

TEST(EnvLibrary, PrettyNames) {
    // Number suffixes are cut repeatedly ("alpha_1_2" gives "Alpha"), but not at position 0
    // ("_12"), nor when no digits follow ("a_") or a letter does ("_v2"). A "com." name keeps what
    // follows its last dot, so "com.example.lodge_1.2" becomes "2", unless nothing follows it, as
    // in "com." itself.
    const struct {
        const char* stem;
        const char* want;
    } cases[] = {
        {"shell-env-footprint-cozy_cabin-quest", "Cozy cabin"},
        {"shell-env-vista-lake-quest_2", "Lake"},
        {"shell-env--quest", " quest"},  // "-quest" at position 0 is kept
        {"alpha_1_2", "Alpha"},
        {"my-env_v2", "My env v2"},
        {"com.example.winter_lodge_3", "Winter lodge"},
        {"com.example.lodge_1.2", "2"},
        {"com.", "Com."},
        {"_12", " 12"},
        {"a_", "A "},
        {"", ""},
        {"Ünïcode_1", "Ünïcode"},
    };
    for (const auto& c : cases) EXPECT_EQ(pretty(c.stem), c.want) << c.stem;
}

TEST(EnvLibrary, ThumbPaths) {
    Scratch s;
    EXPECT_EQ(homeos::thumbs(), s.thumbs);
    // Each line break of the key becomes a plus, the last one too, hence the "+.ppm" ending.
    EXPECT_EQ(thumbPath("alpha.apk\n"), s.thumbs / "alpha.apk+.ppm");
    EXPECT_EQ(thumbPath("foot.apk\nvista.apk\n"), s.thumbs / "foot.apk+vista.apk+.ppm");
    // The slash also becomes a plus, so a key can't lead out of the thumbnail folder.
    EXPECT_EQ(thumbPath("../x\n"), s.thumbs / "..+x+.ppm");
}

// The folder's files in name order behind the pairs, each with its kind; what is not a
// readable package or APK is left out.
TEST(EnvLibrary, ScanOrderKindsAndPairs) {
    Scratch s;
    for (const char* f :
         {"b.apk", "alpha.apk", "foot.apk", "vista.apk", "c.txt", "D.APK",
          "x-footprint-y-vista-z.apk", "h-footprint-1.apk", "v-vista-2.apk", "broken.oenv"})
        s.file(s.envs / f);
    // A folder is left out even when its name ends in .apk.
    fs::create_directories(s.envs / "dir.apk");
    ASSERT_TRUE(writePackage(s.envs / "a.oenv", "Sunny Room", 1));
    ASSERT_TRUE(writePackage(s.envs / "two.oenv", "", 2));
    ASSERT_TRUE(writePackage(s.envs / "empty.oenv", "", 0));  // a manifest naming nothing
    ztest::writeZip(s.envs / "nomanifest.oenv", {{"thumb.png", {'x'}}});
    ztest::writeZip(s.envs / "badjson.oenv",
                    {{"oenv.json", testing_support::text("{\"format\":")}});
    // A link to an APK is listed as an entry of its own, under the link's name.
    fs::create_symlink(s.envs / "alpha.apk", s.envs / "linked.apk");
    // Words after the second are ignored, a pair with a missing file is dropped, and so is a line
    // with a single word. The last line shows that tabs, repeated blanks and a carriage return
    // don't become part of a name.
    s.file(s.root / "pairs.txt",
           "foot.apk vista.apk extra words\n"
           "beta.apk missing.apk\n"
           "lonely.apk\n"
           "\t b.apk   alpha.apk\r\n");

    // Pairs come first in the order of pairs.txt, and their files are listed again on their own.
    // The rest is sorted by file name and not by shown name: "Sunny Room" precedes "Alpha" because
    // a.oenv sorts before alpha.apk. A package with an empty name is named after its file, and a
    // file name with both "-footprint-" and "-vista-" counts as vista only.
    const std::vector<Listed> want = {
        {"Foot + Vista", "Footprint + Vista", "foot.apk\nvista.apk\n", 0, 0},
        {"B + Alpha", "Footprint + Vista", "b.apk\nalpha.apk\n", 0, 0},
        {"Sunny Room", "Orvel environment", "a.oenv\n", 0, 0},
        {"Alpha", "Meta home", "alpha.apk\n", 0, 0},
        {"B", "Meta home", "b.apk\n", 0, 0},
        {"Foot", "Meta home", "foot.apk\n", 0, 0},
        {"H footprint 1", "Meta home, footprint only", "h-footprint-1.apk\n", 0, 0},
        {"Linked", "Meta home", "linked.apk\n", 0, 0},
        {"Two", "Orvel environment, footprint + vista", "two.oenv\n", 0, 0},
        {"V vista 2", "Meta home, vista only", "v-vista-2.apk\n", 0, 0},
        {"Vista", "Meta home", "vista.apk\n", 0, 0},
        {"X footprint y vista z", "Meta home, vista only", "x-footprint-y-vista-z.apk\n", 0, 0},
    };
    EXPECT_EQ(listed(), want);
}

// pairs.txt comes from outside: its words may not reach out of the folder, and a file whose
// name holds a line break cannot be written into `current`, so neither is listed.
TEST(EnvLibrary, UnsafePairWordsAndLineBreakNamesAreLeftOut) {
    Scratch s;
    s.file(s.dir / "x.apk");
    s.file(s.envs / "foot.apk");
    fs::create_directories(s.envs / "sub");
    s.file(s.envs / "sub" / "in.apk");
    s.file(s.envs / "a\nb.apk");
    s.file(s.envs / "c\rd.apk");
    s.file(s.root / "pairs.txt",
           "../x.apk foot.apk\n"
           "foot.apk ../x.apk\n"
           "foot.apk sub/in.apk\n"
           "foot.apk .thumbs\n"
           "foot.apk foot.apk.world.json\n");
    // The file has to exist before the scan, so that the last pair is dropped for its name and not
    // for a missing file.
    s.file(s.envs / "foot.apk.world.json", "{}");
    const std::vector<Listed> want = {{"Foot", "Meta home", "foot.apk\n", 0, 0}};
    EXPECT_EQ(listed(), want);
}

TEST(EnvLibrary, ThumbnailsFromPackagesAndFiles) {
    const Bytes checker = shared(kChecker), palette = shared(kPalette);
    if (checker.empty() || palette.empty()) GTEST_SKIP() << "shared test images are absent";
    Scratch s;
    ASSERT_TRUE(writePackage(s.envs / "p1.oenv", "P1", 1, checker));
    ASSERT_TRUE(writePackage(s.envs / "p2.oenv", "P2", 1, {'n', 'o', 'p', 'e'}));
    ASSERT_TRUE(writePackage(s.envs / "p3.oenv", "P3", 1, checker));
    for (const char* f : {"a.apk", "b.apk", "c.apk", "d.apk", "e.apk", "f.apk", "g.apk", "h.apk",
                          "foot.apk", "vista.apk"})
        s.file(s.envs / f);
    s.file(s.root / "pairs.txt", "foot.apk vista.apk\n");
    const Bytes wide = p6(32, 18);
    testing_support::writeFile(s.thumbs / "a.apk+.ppm", wide);
    testing_support::writeFile(s.thumbs / "b.apk+.ppm", palette);  // a PNG under the .ppm name
    Bytes shortP6 = wide;
    shortP6.pop_back();
    testing_support::writeFile(s.thumbs / "c.apk+.ppm", shortP6);
    // The header claims 70000 x 70000 pixels with 64 bytes behind it, so its sizes must not be
    // trusted for an allocation.
    s.file(s.thumbs / "d.apk+.ppm", "P6\n70000 70000\n255\n" + std::string(64, 'x'));
    s.file(s.thumbs / "e.apk+.ppm", "P6\n0 5\n255\n" + std::string(64, 'x'));
    s.file(s.thumbs / "f.apk+.ppm", "");
    s.file(s.thumbs / "g.apk+.ppm", "P6 1 1 255 abc");  // 15 bytes: not taken as raw P6
    testing_support::writeFile(s.thumbs / "foot.apk+vista.apk+.ppm", p6(4, 2));
    testing_support::writeFile(s.thumbs / "p2.oenv+.ppm", p6(2, 2));  // the member didn't decode
    testing_support::writeFile(s.thumbs / "p3.oenv+.ppm", p6(2, 2));  // the member wins
    // A file larger than any thumbnail may be is not read at all.
    {
        std::FILE* f = std::fopen((s.thumbs / "h.apk+.ppm").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // The start is a valid 1 x 1 picture, so the file's length is the one reason to leave it
        // out.
        const Bytes head = p6(1, 1);
        std::fwrite(head.data(), 1, head.size(), f);
        // Growing the file by ftruncate leaves a hole instead of writing real data. The header may
        // still sit in the stdio buffer here; fclose then writes it at offset 0 without shortening
        // the file.
        ASSERT_EQ(ftruncate(fileno(f), off_t(kThumbCap + kThumbHeaderSlack + 1)), 0);
        std::fclose(f);
    }

    std::map<std::string, Env> by;
    // std::move is just a cast, so e.key is still intact for the lookup; the contents move in the
    // assignment that follows.
    for (Env& e : scanEnvs()) by[e.key] = std::move(e);
    // A package's own picture wins over the thumbnail file (p3), and the file is used when that
    // picture can't be decoded (p2). A pair's thumbnail isn't used for its files: foot.apk alone
    // stays at 0 x 0.
    const struct {
        const char* key;
        int32_t w, h;
    } cases[] = {
        {"p1.oenv\n", 128, 128}, {"p2.oenv\n", 2, 2},   {"p3.oenv\n", 128, 128},
        {"a.apk\n", 32, 18},     {"b.apk\n", 211, 211}, {"c.apk\n", 0, 0},
        {"d.apk\n", 0, 0},       {"e.apk\n", 0, 0},     {"f.apk\n", 0, 0},
        {"g.apk\n", 0, 0},       {"h.apk\n", 0, 0},     {"foot.apk\nvista.apk\n", 4, 2},
        {"foot.apk\n", 0, 0},
    };
    for (const auto& c : cases) {
        // This must come before by[], which would insert an empty Env for a missing key, and that
        // would pass the 0 x 0 cases.
        ASSERT_EQ(by.count(c.key), 1u) << c.key;
        const Env& e = by[c.key];
        EXPECT_EQ(e.width, c.w) << c.key;
        EXPECT_EQ(e.height, c.h) << c.key;
        EXPECT_EQ(e.pixels.size(), size_t(c.w) * size_t(c.h) * 4) << c.key;
    }
    // P6 pixels become RGBA with alpha 255, row by row.
    const Env& a = by["a.apk\n"];
    // Column 9 of row 5: (5 * 32 + 9) * 4 = 676. The expected red and green are that column and
    // row, so swapped axes or a wrong row length would show.
    const size_t at = (size_t(5) * 32 + 9) * 4;
    EXPECT_EQ(a.pixels[at + 0], 9);
    EXPECT_EQ(a.pixels[at + 1], 5);
    EXPECT_EQ(a.pixels[at + 2], 7);
    EXPECT_EQ(a.pixels[at + 3], 255);
}

// Hostile thumbnail headers: sizes near 64 bits, signs, stray text.
TEST(EnvLibrary, RawP6Headers) {
    // 4294967298 is 2^32 + 2 and would turn into a valid width of 2 if cut to 32 bits. Multiplying
    // 2^63 - 1 by itself overflows 64 bits. 4096 * 4097 * 4 is 16384 bytes above 64 MiB. A plus
    // sign is accepted, but a "#" comment line is not.
    const struct {
        std::string head;
        bool ok;
    } cases[] = {
        {"P6\n2 1\n255\n", true},
        {"P6 2 1 255 ", true},
        {"P6\t+2\r1 255\n", true},
        {"P6\n-2 1\n255\n", false},
        {"P6\n2\n", false},
        {"P6\n4294967298 1\n255\n", false},
        {"P6\n9223372036854775807 9223372036854775807\n255\n", false},
        {"P6\n99999999999999999999999 2\n255\n", false},
        {"P6\n4096 4097\n255\n", false},  // RGBA above 64 MiB
        {"P6\n#c\n2 1\n255\n", false},
    };
    for (const auto& c : cases) {
        Bytes b(c.head.begin(), c.head.end());
        // Six bytes are exactly the pixels of a 2 x 1 picture. The loop after it pads short cases
        // such as "P6\n2\n" to 17 bytes, so that they are judged by their header and not by their
        // length.
        b.resize(b.size() + 6, 0x40);
        while (b.size() < 17) b.push_back(0x40);
        std::vector<uint8_t> px;
        int32_t w = 0, h = 0;
        EXPECT_EQ(decodeThumb(b, px, w, h), c.ok) << c.head;
        if (c.ok) {
            EXPECT_EQ(w, 2);
            EXPECT_EQ(h, 1);
        } else {
            // A refusal must leave the outputs as they were, empty and zero, since the scan shows
            // whatever they hold.
            EXPECT_TRUE(px.empty());
            EXPECT_EQ(w, 0);
        }
    }
}

// The cap on a thumbnail's RGBA bytes, with the pixels really there.
TEST(EnvLibrary, RawP6AtTheCap) {
    // 2048 * 8192 * 4 is exactly 64 MiB and still allowed; one more row adds 8192 bytes and is
    // refused.
    for (const auto& [h, ok] : {std::pair{8192, true}, std::pair{8193, false}}) {
        constexpr int kW = 2048;
        Bytes b = p6(1, 1);
        const std::string head = "P6\n" + std::to_string(kW) + " " + std::to_string(h) + "\n255\n";
        b.assign(head.begin(), head.end());
        // The full RGB data is present in both cases, so the refusal can't come from a short file.
        b.resize(b.size() + size_t(kW) * size_t(h) * 3, 0x11);
        std::vector<uint8_t> px;
        int32_t w = 0, got = 0;
        EXPECT_EQ(decodeThumb(b, px, w, got), ok) << h;
        EXPECT_EQ(px.size(), ok ? size_t(kW) * size_t(h) * 4 : 0u);
    }
}

// A PNG whose chunk claims more bytes than follow it is refused before the decoder, which
// would first grow its buffer to the claimed length (a 79-byte file claiming 1.6 GB).
TEST(EnvLibrary, PngChunksThatDoNotFitAreRefusedFirst) {
    constexpr int kSide = 16384;
    std::vector<uint8_t> png(std::begin(imagecheck::kPngSignature),
                             std::end(imagecheck::kPngSignature));
    // Appends a chunk with a big-endian length, its type and zero bytes. The claimed length and
    // the bytes really added are separate so that a chunk can lie; bodyBytes includes the 4 bytes
    // of the CRC, which stays zero.
    const auto chunk = [&](const char* type, uint32_t length, size_t bodyBytes) {
        for (int s = 24; s >= 0; s -= 8) png.push_back(uint8_t(length >> s));
        png.insert(png.end(), type, type + 4);
        png.insert(png.end(), bodyBytes, 0);
    };
    chunk("IHDR", 13, 13 + 4);
    const size_t afterHeader = png.size();
    chunk("IEND", 0, 4);
    EXPECT_TRUE(imagecheck::pngClaimsFit(png.data(), png.size(), kSide));
    // Four bytes hold just a length, so there is no complete chunk head to judge and the check
    // lets the data pass.
    EXPECT_TRUE(imagecheck::pngClaimsFit(png.data(), afterHeader + 4, kSide));  // cut inside a chunk head
    // Eight bytes make a complete head. Its length is 0, but the 4 CRC bytes still have to follow,
    // so it doesn't fit.
    EXPECT_FALSE(imagecheck::pngClaimsFit(png.data(), afterHeader + 8, kSide));  // a head without its CRC
    // Cuts IEND off again, so that the IDAT chunk, with 20 bytes behind its claim, follows the
    // header directly.
    png.resize(afterHeader);
    chunk("IDAT", 0x6347e049u, 20);
    EXPECT_FALSE(imagecheck::pngClaimsFit(png.data(), png.size(), kSide));
    const uint8_t notPng[] = {'G', 'I', 'F', '8'};
    // Data without the PNG signature passes, because this check has no say over other formats.
    EXPECT_TRUE(imagecheck::pngClaimsFit(notPng, sizeof notPng, kSide));
    const std::vector<uint8_t> kept = testing_support::readFile(
        fs::path(ORVEL_SOURCE_DIR) / "switcher/tests/fuzz/regress/thumb/png-idat-claims-2gib");
    // A file that couldn't be read would give empty input, and the refusals below would then prove
    // nothing about its contents.
    ASSERT_FALSE(kept.empty());
    EXPECT_FALSE(imagecheck::pngClaimsFit(kept.data(), kept.size(), kSide));
    std::vector<uint8_t> pixels;
    int32_t w = 0, h = 0;
    EXPECT_FALSE(decodeThumb(kept, pixels, w, h));
    // A JPEG whose Huffman counts add up past 256 (the reader would write past its tables).
    const std::vector<uint8_t> jpeg = testing_support::readFile(
        fs::path(ORVEL_SOURCE_DIR) / "switcher/tests/fuzz/regress/thumb/jpeg-huffman-counts-past-256");
    ASSERT_FALSE(jpeg.empty());
    EXPECT_FALSE(imagecheck::jpegTablesFit(jpeg.data(), jpeg.size()));
    EXPECT_FALSE(decodeThumb(jpeg, pixels, w, h));
}

}  // namespace
