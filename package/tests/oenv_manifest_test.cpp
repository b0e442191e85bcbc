/*
 * Checks the package manifest in both directions: the exact text written for a record, and the
 * record parsed back from text under rules about names, types and ranges. The first tests work on
 * strings alone, with one filled-in record serving the exact-text test and the round trip. The
 * fixture's tests build real zip archives and read single members and whole manifests out of them.
 * Parsing is lenient with single fields, which it drops or adjusts, and strict about the format
 * and about having at least one usable scene, source or model.
 */
#include "package/oenv_manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "package/zip_io.h"

namespace fs = std::filesystem;

namespace {

// Each awkward value exercises a step of the writer: quotes and a tab in the name, a two-byte
// UTF-8 character in a file name, a line feed in a version and another at the end of `tuned`. The
// tests compare with fixed text, so a change here also means changing FullManifestTextIsExact and
// perhaps TextRoundTrips.
OenvManifest fullManifest() {
    OenvManifest m;
    m.name = "Lake \"North\"\tside";
    m.sources = {{"apks/lake.apk", "home", "hsl", "com.example.lake", "1.2"},
                 {"apks/b\xc3\xa9.apk", "extra", "clay", "p", "v\n2"}};
    m.models = {"models/tree/tree.glb", "models/rock/rock.obj"};
    m.edits = "edits.json";
    m.thumbnail = "thumb.png";
    m.scene = "scene.bin";
    m.world = "world.json";
    m.settings.resolution = 1.25f;
    m.settings.msaa = 2;
    m.settings.frameRate = 1;
    m.settings.tuned = "gpu 9ms\n";
    return m;
}

TEST(OenvManifest, FullManifestTextIsExact) {
    // In ordinary strings control characters are escaped and UTF-8 bytes stay as they are. The
    // settings object follows another rule: the line feed at the end of `tuned` is dropped, not
    // escaped.
    const std::string want =
        "{\n"
        "  \"format\": \"oenv\",\n"
        "  \"version\": 1,\n"
        "  \"name\": \"Lake \\\"North\\\"\\u0009side\",\n"
        "  \"sources\": [\n"
        "    { \"file\": \"apks/lake.apk\", \"role\": \"home\", \"format\": \"hsl\", \"package\": \"com.example.lake\", \"version\": \"1.2\" },\n"
        "    { \"file\": \"apks/b\xc3\xa9.apk\", \"role\": \"extra\", \"format\": \"clay\", \"package\": \"p\", \"version\": \"v\\u000a2\" }\n"
        "  ],\n"
        "  \"models\": [\n"
        "    { \"file\": \"models/tree/tree.glb\" },\n"
        "    { \"file\": \"models/rock/rock.obj\" }\n"
        "  ],\n"
        "  \"edits\": \"edits.json\",\n"
        "  \"thumbnail\": \"thumb.png\",\n"
        "  \"scene\": \"scene.bin\",\n"
        "  \"world\": \"world.json\",\n"
        "  \"settings\": {\"resolution\": 1.25, \"msaa\": 2, \"frameRate\": 1, \"tuned\": \"gpu 9ms\"}\n"
        "}\n";
    EXPECT_EQ(oenv_detail::manifestJson(fullManifest()), want);
}

TEST(OenvManifest, EmptyManifestTextIsExact) {
    // The two arrays are written even when empty, while edits, thumbnail, scene, world and
    // settings are left out when they hold nothing.
    const std::string want =
        "{\n"
        "  \"format\": \"oenv\",\n"
        "  \"version\": 1,\n"
        "  \"name\": \"\",\n"
        "  \"sources\": [\n"
        "  ],\n"
        "  \"models\": [\n"
        "  ]\n"
        "}\n";
    EXPECT_EQ(oenv_detail::manifestJson(OenvManifest()), want);

    OenvManifest m;
    // Zero is a real value for the frame rate and is written, while -1 marks it as unset. For msaa
    // zero is the unset value, so the second variant has no setting left and the whole object
    // disappears.
    m.settings.frameRate = 0;
    EXPECT_NE(oenv_detail::manifestJson(m).find("  ],\n  \"settings\": {\"frameRate\": 0}\n}\n"), std::string::npos);
    m.settings.frameRate = -1;
    m.settings.msaa = 0;
    EXPECT_EQ(oenv_detail::manifestJson(m).find("settings"), std::string::npos);
}

TEST(OenvManifest, Quote) {
    // Bytes below 0x20 become four-digit escapes in lower-case hex, line feed and carriage return
    // included, while the quote and the backslash just get a backslash in front. 0x7f, the slash
    // and the stray 0xff pass through, so invalid UTF-8 is neither repaired nor refused. The
    // explicit length 3 keeps the zero byte, at which the string constructor would otherwise stop.
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\t", "\"\\u0009\""},
        {std::string("\0\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
        {"\n\r", "\"\\u000a\\u000d\""},
        {"\xc3\xa9\xff", "\"\xc3\xa9\xff\""},
        {"/", "\"/\""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(oenv_detail::quote(in), want) << in;
}

TEST(OenvManifest, SafeMember) {
    // A name is refused when it is empty, begins with a slash or backslash, contains a colon, or
    // has `..` as a whole component between separators of either kind. Dots that belong to a
    // longer component pass, as in a/..b and a/... here. The odd forms ./a and a//b are accepted
    // too.
    const std::pair<const char*, bool> cases[] = {
        {"", false},       {"/a", false},       {"\\a", false},      {"c:a", false},
        {"a:", false},     {"a/../b", false},   {"a\\..\\b", false}, {"..", false},
        {"a/..", false},   {"../x.apk", false}, {"a/..b", true},     {"./a", true},
        {"a//b", true},    {"..a", true},       {"a/b.", true},      {"a/...", true},
        {"apks/x.apk", true}, {".", true},
    };
    for (const auto& [name, safe] : cases) EXPECT_EQ(oenv_detail::safeMember(name), safe) << name;
}

TEST(OenvManifest, PathRecognition) {
    // The extension must be all lower case or all upper case, with at least one character before
    // it. That character may be a slash: dir/.oenv counts although .oenv does not.
    const struct {
        const char* path;
        bool oenv;
        bool bundle;
    } cases[] = {
        {".oenv", false, false},       {"a.oenv", true, false},      {"a.OENV", true, false},
        {"a.Oenv", false, false},      {"a.oenv.txt", false, false}, {"x", false, false},
        {".obundle", false, false},    {"b.obundle", false, true},   {"b.OBUNDLE", false, true},
        {"b.oBundle", false, false},   {"dir/.oenv", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isOenvPath(c.path), c.oenv) << c.path;
        EXPECT_EQ(isOenvBundlePath(c.path), c.bundle) << c.path;
    }
}

TEST(OenvManifest, ParseAcceptsAndRefuses) {
    // Acceptance takes an object whose format is the string oenv in exactly that case, plus a
    // scene, source or model with a usable name. A name and an edits file are not enough, and
    // neither is a source given as a plain string. Version 2 is accepted, and text after the
    // closing brace is ignored, but a broken value inside the object fails the parse.
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"format": "OENV", "scene": "s.bin"})", false},
        {R"({"scene": "s.bin"})", false},
        {R"({"format": "oenv", "version": 2, "scene": "s.bin"})", true},
        {R"({"format": "oenv", "name": "n", "edits": "e.json"})", false},
        {R"({"format": "oenv", "scene": "s.bin"})", true},
        {R"({"format": "oenv", "sources": [{"file": "../x.apk"}]})", false},
        {R"({"format": "oenv", "sources": ["apks/x.apk"]})", false},
        {R"({"format": "oenv", "models": [{"file": "m.glb"}]})", true},
        {R"({"format": "oenv", "scene": "/abs.bin"})", false},
        {R"({"format": ["oenv"], "scene": "s.bin"})", false},
        {R"(["format", "oenv"])", false},
        {"", false},
        {" \n\t{\"format\": \"oenv\", \"scene\": \"s\"} trailing junk", true},
        {"{\"format\": \"oenv\", \"scene\": tru}", false},
    };
    for (const auto& c : cases) {
        OenvManifest m;
        EXPECT_EQ(oenvParseManifest(c.text, m), c.ok) << c.text;
    }
}

TEST(OenvManifest, ParseDropsUnsafeNamesAndReadsSettings) {
    // Good entries stand between refused ones, which shows that a bad entry is skipped without
    // ending its list. The raw string leaves JSON's own escapes in place, so `\\a` stands for one
    // backslash and an a.
    const std::string text = R"({"format": "oenv", "name": "N",
      "sources": [{"file": "apks/a.apk", "role": "r", "format": "f", "package": "p", "version": 3},
                  {"file": "/a"}, {"file": "\\a"}, {"file": "c:a"}, {"file": "a/../b"},
                  {"file": "a\\..\\b"}, {"file": ".."}, {"file": "a/..b"}, 7],
      "models": [{"file": "./m"}, {"file": "../m"}, {"file": "a//b"}],
      "edits": "../e", "thumbnail": 5, "scene": "sc.bin", "world": "w.json",
      "settings": {"resolution": 0.3, "msaa": 3, "tuned": "x"}})";
    OenvManifest m;
    ASSERT_TRUE(oenvParseManifest(text, m));
    EXPECT_EQ(m.name, "N");
    // Of the nine entries, two have a usable file name; the number 7 is not an object and is
    // skipped as well.
    ASSERT_EQ(m.sources.size(), 2u);
    EXPECT_EQ(m.sources[0].file, "apks/a.apk");
    EXPECT_EQ(m.sources[0].package, "p");
    EXPECT_EQ(m.sources[0].version, "");  // not a string
    EXPECT_EQ(m.sources[1].file, "a/..b");
    EXPECT_EQ(m.models, (std::vector<std::string>{"./m", "a//b"}));
    // An unsafe path and a value of the wrong type both end up as an empty string, just like a
    // field that was not given.
    EXPECT_EQ(m.edits, "");
    EXPECT_EQ(m.thumbnail, "");
    EXPECT_EQ(m.scene, "sc.bin");
    EXPECT_EQ(m.world, "w.json");
    // Settings out of range are adjusted instead of refused: 0.3 rises to 0.5 and an msaa of 3
    // becomes 2. The absent frame rate stays at -1, its unset value.
    EXPECT_FLOAT_EQ(m.settings.resolution, 0.5f);
    EXPECT_EQ(m.settings.msaa, 2);
    EXPECT_EQ(m.settings.frameRate, -1);
    EXPECT_EQ(m.settings.tuned, "x");

    // A refused format leaves the record alone; an accepted one resets it first.
    OenvManifest keep = fullManifest();
    EXPECT_FALSE(oenvParseManifest(R"({"format": "other"})", keep));
    EXPECT_EQ(keep.name, fullManifest().name);
    // Here the format is right, so the record is reset and filled before the lack of a scene,
    // source or model makes the call return false. A caller that needs its old record after a
    // failure has to keep a copy.
    EXPECT_FALSE(oenvParseManifest(R"({"format": "oenv", "name": "x"})", keep));
    EXPECT_EQ(keep.name, "x");
    EXPECT_TRUE(keep.sources.empty());
}

TEST(OenvManifest, TextRoundTrips) {
    // The writer and the reader are not exact inverses, and this test pins the differences:
    // control characters in the name, in a version and in the tuned text.
    const OenvManifest m = fullManifest();
    OenvManifest back;
    ASSERT_TRUE(oenvParseManifest(oenv_detail::manifestJson(m), back));
    // The JSON reader keeps a \u escape as a backslash and its four digits.
    EXPECT_EQ(back.name, "Lake \"North\"\\0009side");
    ASSERT_EQ(back.sources.size(), m.sources.size());
    for (size_t i = 0; i < m.sources.size(); ++i) {
        EXPECT_EQ(back.sources[i].file, m.sources[i].file);
        EXPECT_EQ(back.sources[i].role, m.sources[i].role);
        EXPECT_EQ(back.sources[i].format, m.sources[i].format);
        EXPECT_EQ(back.sources[i].package, m.sources[i].package);
    }
    EXPECT_EQ(back.sources[0].version, "1.2");
    EXPECT_EQ(back.sources[1].version, "v\\000a2");
    EXPECT_EQ(back.models, m.models);
    EXPECT_EQ(back.edits, m.edits);
    EXPECT_EQ(back.thumbnail, m.thumbnail);
    EXPECT_EQ(back.scene, m.scene);
    EXPECT_EQ(back.world, m.world);
    WorldSettings want = m.settings;
    want.tuned = "gpu 9ms";  // the settings text drops control bytes
    EXPECT_TRUE(back.settings == want);
}

// Gives each test a directory named after it, so tests run side by side in separate processes do
// not touch each other's archives. makeZip uses one fixed file name there, so a second call within
// a test replaces the first archive.
class OenvManifestFiles : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        dir = fs::path(ORVEL_TEST_BINARY_DIR) /
              ("oenv_manifest_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears what an interrupted run may have left, since TearDown would not have run then.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // A zip holding `manifest` as oenv.json (under `manifestName`) and a member of `size`
    // zero bytes named thumb.png.
    std::string makeZip(const std::string& manifest, uint64_t thumbSize, const char* manifestName = "oenv.json") {
        const std::string path = (dir / "p.oenv").string();
        std::string err;
        zipio::Writer w;
        EXPECT_TRUE(zipio::create(w, path, err)) << err;
        EXPECT_TRUE(zipio::addMemory(w, manifestName, manifest.data(), manifest.size(), zipio::Level::Default, err));
        uint64_t left = thumbSize;
        // Produces the zeros piece by piece, so a picture above 64 MiB needs no buffer of that
        // size. The lambda lowers its own copy of `left` on each call: 1000 bytes with a `cap` of
        // 600 would give 600, then 400, then 0 for the end.
        EXPECT_TRUE(zipio::addSource(w, "thumb.png", [left](uint8_t* buf, size_t cap) mutable -> int64_t {
            size_t n = size_t(std::min<uint64_t>(left, cap));
            std::fill_n(buf, n, uint8_t(0));
            left -= n;
            return int64_t(n);
        }, int64_t(thumbSize), zipio::Level::Fast, 0, err));
        // The zip directory goes at the end of the file, so the archive is not readable before
        // this call.
        EXPECT_TRUE(zipio::finish(w, err)) << err;
        return path;
    }
};

TEST_F(OenvManifestFiles, ReadMemberHonoursItsCap) {
    const std::string path = makeZip("{}", 1000);
    zipio::Reader r;
    std::string err;
    ASSERT_TRUE(zipio::openFile(r, path, err)) << err;
    // The cap is inclusive: 1000 bytes pass at 1000 and are refused at 999. A refused member and a
    // missing one both give an empty vector, so the result does not tell them apart.
    EXPECT_EQ(oenv_detail::readMember(r, "thumb.png", 1000).size(), 1000u);
    // The member name matches without regard to case.
    EXPECT_EQ(oenv_detail::readMember(r, "THUMB.PNG", 1000).size(), 1000u);
    EXPECT_TRUE(oenv_detail::readMember(r, "thumb.png", 999).empty());
    EXPECT_TRUE(oenv_detail::readMember(r, "missing", 1000).empty());
    // Both sizes count: two bytes deflate to more than two.
    EXPECT_TRUE(oenv_detail::readMember(r, "oenv.json", 2).empty());
    EXPECT_EQ(oenv_detail::readMember(r, "oenv.json", 100), (std::vector<uint8_t>{'{', '}'}));
}

TEST_F(OenvManifestFiles, ReadManifestWithAndWithoutThumbnail) {
    const std::string text = R"({"format": "oenv", "scene": "scene.bin", "thumbnail": "thumb.png"})";
    std::string path = makeZip(text, 300);
    OenvManifest m;
    // The marker byte lets the checks tell a replaced vector from one left alone.
    std::vector<uint8_t> thumb = {9};
    ASSERT_TRUE(oenvReadManifest(path, m, &thumb));
    EXPECT_EQ(m.scene, "scene.bin");
    EXPECT_EQ(thumb, std::vector<uint8_t>(300, 0));
    ASSERT_TRUE(oenvReadManifest(path, m));

    // The manifest member is found ignoring case.
    path = makeZip(R"({"format": "oenv", "scene": "scene.bin"})", 1, "OENV.JSON");
    thumb = {9};
    ASSERT_TRUE(oenvReadManifest(path, m, &thumb));
    EXPECT_EQ(thumb, std::vector<uint8_t>{9});  // no thumbnail named: left as it was

    // A picture above 64 MiB leaves the vector empty; the manifest still reads.
    path = makeZip(text, kOenvManifestCap + 1);
    thumb = {9};
    ASSERT_TRUE(oenvReadManifest(path, m, &thumb));
    EXPECT_TRUE(thumb.empty());

    // A missing file and an empty manifest member both give a plain false, with nothing to tell
    // the two apart.
    EXPECT_FALSE(oenvReadManifest((dir / "missing.oenv").string(), m));
    path = makeZip("", 1);
    EXPECT_FALSE(oenvReadManifest(path, m));
}

}  // namespace
