/*
 * Tests the reader of home edits, mostly through files on disk. load writes a text to a file of
 * its own with fixture and hands the path to loadHomeEdits, so a table row passes through both the
 * file reader and the parser. The tables cover accepted forms, defaults, clamping, escapes,
 * refusals and nesting depth. The last test drives the Reader alone by setting its cursor p and
 * its limit end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/home_edits.h"

namespace {

const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

bool isIdentity(const float* m) {
    for (int i = 0; i < 16; ++i)
        if (m[i] != kIdentity[i]) return false;
    return true;
}

// Writes `text` to a file of its own for the running test and returns its path.
std::string fixture(const std::string& text) {
    // The counter keeps the files of one test apart; the test's name does so for tests run in
    // separate processes, where the count starts at 0 again.
    static int serial = 0;
    // Null outside a running test, so this helper can be called only from within one.
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path dir = std::filesystem::path(ORVEL_TEST_BINARY_DIR) / "edits_fixtures";
    std::filesystem::create_directories(dir);
    const std::string path =
        (dir / (std::string(info->name()) + "_" + std::to_string(serial++) + ".edits.json")).string();
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    return path;
}

bool load(const std::string& text, HomeEdits& e) {
    return loadHomeEdits(fixture(text), e);
}

// A JSON array of n numbers: `first`, then 1 to n - 1, so matrix(4) is [2,1,2,3]. The first
// element is given as text to let rows try nan, 1e39 or other spellings there.
std::string matrix(int n, const char* first = "2") {
    std::string s = "[";
    s += first;
    for (int i = 1; i < n; ++i) s += "," + std::to_string(i);
    return s + "]";
}

TEST(HomeEdits, FullFile) {
    const std::string text = " \n{\"home\":\"Lakeside\", \"title\" : \"My \\\"lake\\\"\",\"image\":\"pic.png\",\n"
                             "\"objects\":[{\"index\":3.9,\"name\":\"Chair\",\"deleted\":true,\"world\":" +
                             matrix(16) + ",\"extra\":{\"a\":[1,{\"b\":null}]}},\n"
                             " {\"name\":\"Lamp\",\"deleted\":false,\"pivot\":" + matrix(16, "-1.5e1") +
                             "}],\n\"sound\":{\"file\":\"rain.ogg\",\"name\":\"Rain\",\"volume\":0.5,"
                             "\"homeVolume\":0.25,\"extra\":\"x\"},\"unknown\":[true,false,null,-2.5e3,\"s\"],"
                             "\"objects\":[{\"index\":-7}]} trailing text is not looked at";
    HomeEdits e;
    e.title = "stale";
    ASSERT_TRUE(load(text, e));
    EXPECT_EQ(e.home, "Lakeside");
    EXPECT_EQ(e.title, "My \"lake\"");
    EXPECT_EQ(e.image, "pic.png");
    ASSERT_EQ(e.objects.size(), 3u);  // a second "objects" array appends
    EXPECT_EQ(e.objects[0].index, 3);
    EXPECT_EQ(e.objects[0].name, "Chair");
    EXPECT_TRUE(e.objects[0].deleted);
    EXPECT_EQ(e.objects[0].world[0], 2.0f);
    EXPECT_EQ(e.objects[0].world[15], 15.0f);
    EXPECT_TRUE(isIdentity(e.objects[0].pivot));
    // The second element has no index, which leaves -1.
    EXPECT_EQ(e.objects[1].index, -1);
    EXPECT_EQ(e.objects[1].name, "Lamp");
    EXPECT_FALSE(e.objects[1].deleted);
    EXPECT_EQ(e.objects[1].pivot[0], -15.0f);
    EXPECT_TRUE(isIdentity(e.objects[1].world));
    EXPECT_EQ(e.objects[2].index, -7);
    EXPECT_EQ(e.soundFile, "rain.ogg");
    EXPECT_EQ(e.soundName, "Rain");
    EXPECT_EQ(e.volume, 0.5f);
    EXPECT_EQ(e.homeVolume, 0.25f);
}

TEST(HomeEdits, DefaultsAndEmptyParts) {
    for (const char* text : {"{}", " {\n} ", "{\"objects\":[],\"sound\":{}}", "{\"objects\":[ ] , \"sound\":{ }}"}) {
        SCOPED_TRACE(text);
        HomeEdits e;
        // Old values are planted first: a successful read starts from the defaults, so "old", the
        // two objects and 0.1 must not survive it.
        e.home = "old";
        e.volume = 0.1f;
        e.objects.resize(2);
        ASSERT_TRUE(load(text, e));
        EXPECT_EQ(e.home, "");
        EXPECT_TRUE(e.objects.empty());
        EXPECT_EQ(e.volume, 0.8f);
        EXPECT_EQ(e.homeVolume, 1.0f);
    }
    HomeEdits e;
    // A file that cannot be read leaves the record as it was, where the successful reads above
    // reset it.
    e.home = "untouched";
    EXPECT_FALSE(loadHomeEdits(std::string(ORVEL_TEST_BINARY_DIR) + "/no/such/file.edits.json", e));
    EXPECT_EQ(e.home, "untouched");
    EXPECT_FALSE(loadHomeEdits(ORVEL_TEST_BINARY_DIR, e));  // a folder cannot be read
    EXPECT_EQ(e.home, "untouched");
}

// Values beyond 0..1 are clamped, infinities included, while nan is ignored: it leaves the default
// 0.8 or, in the last row, the 0.4 read just before. The accepted spellings go beyond JSON to a
// leading plus, hexadecimal floats and a bare fraction; 0x1p-2 is 1 * 2^-2 = 0.25.
TEST(HomeEdits, Volumes) {
    struct Row {
        const char* sound;
        float volume, homeVolume;
    } rows[] = {
        {"\"volume\":1.5", 1.0f, 1.0f},
        {"\"volume\":-0.2", 0.0f, 1.0f},
        {"\"homeVolume\":0.3", 0.8f, 0.3f},
        {"\"volume\":+0.5", 0.5f, 1.0f},
        {"\"volume\":0x1p-2", 0.25f, 1.0f},
        {"\"volume\":.5e0", 0.5f, 1.0f},
        {"\"volume\":inf,\"homeVolume\":-infinity", 1.0f, 0.0f},
        {"\"volume\":nan,\"homeVolume\":NAN(123)", 0.8f, 1.0f},
        {"\"volume\":0.4,\"volume\":nan", 0.4f, 1.0f},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sound);
        HomeEdits e;
        ASSERT_TRUE(load(std::string("{\"sound\":{") + r.sound + "}}", e));
        EXPECT_EQ(e.volume, r.volume);
        EXPECT_EQ(e.homeVolume, r.homeVolume);
    }
}

// An index is truncated toward zero and held at the int32 limits, so 1e20 gives INT32_MAX; nan
// leaves -1. A matrix with one element that is not finite as float is dropped whole without
// failing the load: matrix(16, "1e39") also holds 1 to 15, yet the identity remains. 3e38 is below
// the float maximum of about 3.4e38 and is kept.
TEST(HomeEdits, ObjectNumbers) {
    struct Row {
        std::string members;
        int32_t index;
        bool pivotIdentity, worldIdentity;
    } rows[] = {
        {"\"index\":3.9", 3, true, true},
        {"\"index\":-3.9", -3, true, true},
        {"\"index\":1e20", INT32_MAX, true, true},
        {"\"index\":-inf", INT32_MIN, true, true},
        {"\"index\":nan", -1, true, true},
        {"\"index\":0x10", 16, true, true},
        {"\"pivot\":" + matrix(16, "nan"), -1, true, true},
        {"\"world\":" + matrix(16, "1e39"), -1, true, true},  // not finite as float
        {"\"world\":" + matrix(16, "-inf"), -1, true, true},
        {"\"world\":" + matrix(16, "3e38"), -1, true, false},
        {"\"pivot\":" + matrix(16), -1, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.members);
        HomeEdits e;
        ASSERT_TRUE(load("{\"objects\":[{" + r.members + "}]}", e));
        ASSERT_EQ(e.objects.size(), 1u);
        EXPECT_EQ(e.objects[0].index, r.index);
        EXPECT_EQ(isIdentity(e.objects[0].pivot), r.pivotIdentity);
        EXPECT_EQ(isIdentity(e.objects[0].world), r.worldIdentity);
    }
}

TEST(HomeEdits, Escapes) {
    struct Row {
        const char* json;  // the text between the quotes of "home"
        std::string bytes;
    } rows[] = {
        {"\\u00E9", "\xe9"},
        {"\\u0041", "A"},
        {"\\u0141x", "Ax"},       // low 8 bits
        {"\\u00zz", std::string(1, '\0')},  // no hexadecimal digit: 0, four bytes consumed
        {"\\u0x41", "A"},          // the C library's base-16 forms
        {"a\\nb\\tc\\rd\\/\\\\\\\"", "a\nb\tcrd/\\\""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.json);
        HomeEdits e;
        ASSERT_TRUE(load(std::string("{\"home\":\"") + r.json + "\"}", e));
        EXPECT_EQ(e.home, r.bytes);
    }
    // The escape reads exactly its four bytes, never the digits after them.
    HomeEdits e;
    ASSERT_TRUE(load("{\"title\":\"\\u004142\"}", e));
    EXPECT_EQ(e.title, "A42");
}

TEST(HomeEdits, GrammarRefusals) {
    const std::string m16 = matrix(16);
    const std::string rows[] = {
        "",
        "   ",
        "\xef\xbb\xbf{}",                         // byte-order mark
        "[]",
        "{",
        "{\"home\":\"x\"",                        // cut short before the final brace
        "{\"home\":\"x\",}",                      // trailing comma
        "{\"home\" \"x\"}",                       // missing colon
        "{\"home\":\"x\" \"title\":\"y\"}",       // missing comma
        "{\"home\":\"unclosed}",
        "{\"home\":\"ends in backslash\\",
        "{\"home\":5}",
        "{home:\"x\"}",
        "{\"objects\":[{}]}",                     // an empty element
        "{\"objects\":[{\"index\":1},]}",
        "{\"objects\":[{\"index\":1}}",
        "{\"objects\":{}}",
        "{\"objects\":[{\"pivot\":" + matrix(15) + "}]}",
        "{\"objects\":[{\"pivot\":" + matrix(17) + "}]}",
        "{\"objects\":[{\"world\":[]}]}",
        "{\"objects\":[{\"deleted\":1}]}",
        "{\"objects\":[{\"deleted\":truex}]}",  // reads true, then fails at the letter
        "{\"objects\":[{\"deleted\":fals}]}",
        "{\"objects\":[{\"index\":\"3\"}]}",
        "{\"sound\":{\"volume\":\"loud\"}}",
        "{\"sound\":{\"file\":1}}",
        "{\"sound\":[]}",
        "{\"x\":[1 2]}",
        "{\"x\":[1,]}",
        "{\"x\":{\"a\" 1}}",
        "{\"x\":{1:2}}",
        "{\"x\":[1}",
        "{\"x\":nul}",
        "{\"x\":}",
        "{\"x\":-}",
    };
    for (const std::string& t : rows) {
        SCOPED_TRACE(t);
        HomeEdits e;
        EXPECT_FALSE(load(t, e));
    }
    // What was read before the error stays, complete elements only.
    HomeEdits e;
    // The second element fails on its one-number pivot after its index 3 was read, and is not
    // added.
    EXPECT_FALSE(load("{\"title\":\"T\",\"objects\":[{\"index\":2},{\"index\":3,\"pivot\":[1]}]}", e));
    EXPECT_EQ(e.title, "T");
    ASSERT_EQ(e.objects.size(), 1u);
    EXPECT_EQ(e.objects[0].index, 2);
}

TEST(HomeEdits, SkippedValuesAndDepth) {
    // Wraps `inner` in n arrays: nested(2, "1") is [[1]].
    const auto nested = [](int n, const std::string& inner) {
        return std::string(size_t(n), '[') + inner + std::string(size_t(n), ']');
    };
    // The limit is 257 values inside one another. 257 arrays with nothing inside fit; a number
    // counts as a level of its own, so it fits in 256 arrays but not in 257.
    struct Row {
        std::string value;
        bool ok;
    } rows[] = {
        {nested(257, ""), true},
        {nested(258, ""), false},
        {nested(256, "1"), true},
        {nested(257, "1"), false},
        {"{\"a\":[1,{\"b\":[true,false,null,\"s\\\"q\"]}],\"c\":{}}", true},
        {"truex", false},  // the word is read; the letter then breaks the grammar
        {"nullnull", false},
        {"-1.5e+3", true},
        {"infinity", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.value.substr(0, 40));
        HomeEdits e;
        // The home member after the skipped value shows that the skip ended exactly at the value's
        // end, on the comma.
        EXPECT_EQ(load("{\"unknown\":" + r.value + ",\"home\":\"h\"}", e), r.ok);
        if (r.ok) {
            EXPECT_EQ(e.home, "h");
        }
    }
    // Skipped inside an element and inside "sound" too.
    HomeEdits e;
    // The full 257 levels are allowed here too, so the depth of a skipped value is counted from
    // that value, not from the top of the file.
    ASSERT_TRUE(load("{\"objects\":[{\"x\":" + nested(257, "") + ",\"index\":4}],\"sound\":{\"y\":{\"z\":[]},"
                     "\"file\":\"f\"}}",
                     e));
    EXPECT_EQ(e.objects[0].index, 4);
    EXPECT_EQ(e.soundFile, "f");
}

TEST(HomeEdits, ReaderOperations) {
    using home_edits_detail::Reader;
    // \v and \f count as blanks before a number. 12.5e1 is 125, and the cursor stops at the x.
    const std::string text = " \v\f12.5e1xyz";
    Reader r;
    r.p = text.data();
    r.end = text.data() + text.size();
    double d = 0;
    ASSERT_TRUE(r.num(d));
    EXPECT_EQ(d, 125.0);
    EXPECT_EQ(*r.p, 'x');
    // A number at the very end of the text is read without looking past it.
    const std::string digits = "123456";
    r.p = digits.data();
    // The limit falls after 3 of the 6 digits; the result 123 shows that the digits beyond it are
    // not read.
    r.end = digits.data() + 3;
    ASSERT_TRUE(r.num(d));
    EXPECT_EQ(d, 123.0);
    EXPECT_EQ(r.p, r.end);
    EXPECT_FALSE(r.num(d));

    // The 9s mark entries that were not written. floats stores each number as it is read, so a
    // failure at the third leaves 1 and 2 in place.
    float f[3] = {9, 9, 9};
    const std::string partial = "[1, 2, x]";
    r.p = partial.data();
    r.end = partial.data() + partial.size();
    EXPECT_FALSE(r.floats(f, 3));
    EXPECT_EQ(f[0], 1.0f);
    EXPECT_EQ(f[1], 2.0f);
    EXPECT_EQ(f[2], 9.0f);
    EXPECT_EQ(*r.p, 'x');

    // A u without room for four bytes and one more is a plain u.
    std::string u;
    // After the u come two zeros and the closing quote, three bytes where five are needed, so the
    // quote still ends the string.
    const std::string shortEscape = "\"\\u00\"";
    r.p = shortEscape.data();
    r.end = shortEscape.data() + shortEscape.size();
    ASSERT_TRUE(r.str(u));
    EXPECT_EQ(u, "u00");

    std::string s = "old";
    const std::string notString = "  x";
    r.p = notString.data();
    r.end = notString.data() + notString.size();
    EXPECT_FALSE(r.str(s));
    EXPECT_EQ(s, "old");  // cleared only once the opening quote is found
}

}  // namespace
