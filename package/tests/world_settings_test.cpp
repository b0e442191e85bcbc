/*
 * Checks how a world's graphics settings are read from JSON, laid over the headset's own settings,
 * described, compared and written back. The tests on text alone build settings in memory and
 * follow them through parsing, applying and printing. The fixture tests write real files into a
 * scratch folder and look settings up by the world's path, which leads either to a JSON file
 * beside the world or to the manifest inside a package. Throughout, 0 means unset for the numeric
 * fields, except the frame rate, where 0 is a real choice and -1 means unset.
 */
#include "package/world_settings_json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/tinyjson.h"
#include "package/oenv_writer.h"

namespace fs = std::filesystem;

namespace {

// A refused text fails the test but doesn't stop it, so the caller still gets a settings object to
// compare.
WorldSettings fromText(const std::string& text) {
    WorldSettings s;
    EXPECT_TRUE(fromJson(s, text)) << text;
    return s;
}

TEST(WorldSettings, ReadingClampsEveryField) {
    // Each row gives a text and all five numbers expected from it. Too small a positive value
    // rises to the lowest allowed (resolution 0.3 gives 0.5, anisotropy 2 gives 4), zero or less
    // becomes unset, and values between steps drop to the step below: msaa 3 gives 2, anisotropy
    // 15.9 gives 8.
    const struct {
        const char* json;
        float resolution;
        int msaa;
        int anisotropy;
        float foveation;
        int frameRate;
    } cases[] = {
        {"{}", 0, 0, 0, 0, -1},
        {R"({"resolution": 0.3})", 0.5f, 0, 0, 0, -1},
        {R"({"resolution": 0})", 0, 0, 0, 0, -1},
        {R"({"resolution": -1})", 0, 0, 0, 0, -1},
        {R"({"resolution": 7, "msaa": 1})", 2.0f, 1, 0, 0, -1},
        {R"({"resolution": 1.2, "msaa": 3})", 1.2f, 2, 0, 0, -1},
        {R"({"msaa": 2, "anisotropy": 2})", 0, 2, 4, 0, -1},
        {R"({"msaa": 9, "anisotropy": 8})", 0, 4, 8, 0, -1},
        {R"({"msaa": 0, "anisotropy": 15.9})", 0, 0, 8, 0, -1},
        {R"({"msaa": -3, "anisotropy": 16})", 0, 0, 16, 0, -1},
        {R"({"anisotropy": 1e300})", 0, 0, 16, 0, -1},
        {R"({"foveation": 0.5})", 0, 0, 0, 1.0f, -1},
        {R"({"foveation": 9})", 0, 0, 0, 3.0f, -1},
        {R"({"foveation": 2.25, "frameRate": 7})", 0, 0, 0, 2.25f, 1},
        {R"({"frameRate": -5})", 0, 0, 0, 0, -1},
        {R"({"frameRate": 0})", 0, 0, 0, 0, 0},
        {R"({"frameRate": "1", "msaa": true})", 0, 0, 0, 0, 0},  // not numbers: 0
        {R"({"resolution": 1e999})", 0, 0, 0, 0, -1},            // not finite
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const WorldSettings s = fromText(c.json);
        EXPECT_FLOAT_EQ(s.resolution, c.resolution);
        EXPECT_EQ(s.msaa, c.msaa);
        EXPECT_EQ(s.anisotropy, c.anisotropy);
        EXPECT_FLOAT_EQ(s.foveation, c.foveation);
        EXPECT_EQ(s.frameRate, c.frameRate);
    }
    EXPECT_EQ(fromText(R"({"tuned": "note"})").tuned, "note");
    EXPECT_EQ(fromText(R"({"tuned": 5})").tuned, "");
}

TEST(WorldSettings, FromJsonAndFromValueRefusals) {
    WorldSettings s;
    // A value other than the default, so that a refused text which reset or half filled the target
    // would show.
    s.msaa = 4;
    for (const char* bad : {"", "  ", "[1]", "{\"msaa\": 1} x", "{\"msaa\": 1", "[{}]", "{\"a\": tru}"}) {
        EXPECT_FALSE(fromJson(s, bad)) << bad;
        EXPECT_EQ(s.msaa, 4) << bad;
    }
    EXPECT_TRUE(fromJson(s, "\n\t {\"msaa\": 1} \r\n "));
    EXPECT_EQ(s.msaa, 1);
    // A value that is already parsed must be an object too; an array leaves the earlier msaa of 1
    // in place.
    tinyjson::Value array;
    array.type = tinyjson::kArray;
    EXPECT_FALSE(fromValue(s, array));
    EXPECT_EQ(s.msaa, 1);
}

TEST(WorldSettings, ApplyLaysSetFieldsOverTheHeadset) {
    const PerfSettings base;
    WorldSettings w;
    // With nothing set, the headset's settings come through unchanged; a note alone counts as
    // nothing set.
    EXPECT_TRUE(w.apply(base) == base);
    w.tuned = "only a note";
    EXPECT_TRUE(w.apply(base) == base);
    EXPECT_EQ(w.describe(), "the headset's settings");

    PerfSettings odd;
    odd.msaa = 3;  // the headset's own out-of-range value is clamped too
    EXPECT_EQ(w.apply(odd).msaa, 2);

    w = WorldSettings();
    w.resolution = 1.2f;
    PerfSettings p = w.apply(base);
    // A world that names a resolution also turns automatic resolution off, or its own value would
    // not hold.
    EXPECT_FALSE(p.autoResolution);
    EXPECT_FLOAT_EQ(p.resolution, 1.2f);

    // The fractional strength is rounded to the nearest whole level, halves upward: 1.49 gives 1,
    // 1.5 gives 2.
    const std::pair<float, int> foveations[] = {{2.5f, 3}, {1.49f, 1}, {1.5f, 2}, {3.0f, 3}};
    for (auto [fov, level] : foveations) {
        w = WorldSettings();
        w.foveation = fov;
        p = w.apply(base);
        EXPECT_EQ(p.foveationLevel, level) << fov;
        EXPECT_EQ(p.foveation, base.foveation);
        EXPECT_TRUE(p.autoResolution);
    }

    w = WorldSettings();
    w.msaa = 1;
    w.anisotropy = 16;
    w.frameRate = 1;
    p = w.apply(base);
    EXPECT_EQ(p.msaa, 1);
    EXPECT_EQ(p.anisotropy, 16);
    EXPECT_EQ(p.frameRate, 1);
    // Full rate is a set value, so it must override a headset running at half; treating 0 as unset
    // would leave 1 here.
    w.frameRate = 0;
    PerfSettings half;
    half.frameRate = 1;
    EXPECT_EQ(w.apply(half).frameRate, 0);
}

TEST(WorldSettings, DescribeCompareAndText) {
    WorldSettings w;
    w.resolution = 1.25f;
    w.msaa = 2;
    w.frameRate = 1;
    EXPECT_EQ(w.describe(), "resolution 125%, 2x MSAA, half frame rate");
    w.anisotropy = 8;
    w.foveation = 1.5f;
    w.frameRate = 0;
    EXPECT_EQ(w.describe(), "resolution 125%, 2x MSAA, 8x filtering, foveation 1.5, full frame rate");
    EXPECT_EQ(toJson(w), R"({"resolution": 1.25, "msaa": 2, "anisotropy": 8, "foveation": 1.500, "frameRate": 0})");

    WorldSettings none;
    EXPECT_EQ(toJson(none), "{}");
    none.frameRate = 0;
    EXPECT_EQ(toJson(none), R"({"frameRate": 0})");
    WorldSettings note;
    // The length of 10 counts bytes, with the two of the accented letter. Quote and backslash come
    // out escaped, the newline and the 0x01 byte are dropped, and the UTF-8 pair stays whole,
    // which keeps the JSON on one line.
    note.tuned = std::string("a\"b\\c\nd\x01\xc3\xa9", 10);
    EXPECT_EQ(toJson(note), "{\"tuned\": \"a\\\"b\\\\cd\xc3\xa9\"}");
    EXPECT_EQ(toJson(note).find('\n'), std::string::npos);
    WorldSettings back;
    ASSERT_TRUE(fromJson(back, toJson(w)));
    EXPECT_TRUE(back == w);

    // Resolutions compare with a small tolerance: a gap of 0.0005 is equal, 0.002 is not. The note
    // and an explicit frame rate of 0 count as differences.
    WorldSettings a, b;
    a.resolution = 1.0f;
    b.resolution = 1.0005f;
    EXPECT_TRUE(a == b);
    b.resolution = 1.002f;
    EXPECT_FALSE(a == b);
    b = a;
    b.tuned = "x";
    EXPECT_FALSE(a == b);
    b = a;
    b.frameRate = 0;
    EXPECT_FALSE(a == b);
}

class WorldSettingsFiles : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        // One folder per test name, so tests don't share files; clearing it first removes what an
        // interrupted run left behind.
        dir = fs::path(ORVEL_TEST_BINARY_DIR) /
              ("world_settings_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    void write(const std::string& name, const std::string& text) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the test reads it.
        std::ofstream(dir / name, std::ios::binary) << text;
    }
    std::string at(const std::string& name) const { return (dir / name).string(); }
};

TEST_F(WorldSettingsFiles, SideFiles) {
    write("home.glb.settings.json", "{\"msaa\": 2, \"frameRate\": 1}\n");
    WorldSettings s = worldSettingsFor(at("home.glb"));
    EXPECT_EQ(s.msaa, 2);
    EXPECT_EQ(s.frameRate, 1);

    // Only ".oenv" and ".OENV" name packages: "x.Oenv" uses its side file.
    write("x.Oenv.settings.json", "{\"anisotropy\": 16}");
    EXPECT_EQ(worldSettingsFor(at("x.Oenv")).anisotropy, 16);

    // The msaa member follows 10000 characters of note, so a reader that stopped early would lose
    // it.
    std::string big = "{\"tuned\": \"" + std::string(10000, 'z') + "\", \"msaa\": 4}";
    write("big.glb.settings.json", big);
    s = worldSettingsFor(at("big.glb"));
    EXPECT_EQ(s.msaa, 4);
    EXPECT_EQ(s.tuned.size(), 10000u);

    // An array, a truncated object and an absent file all end as plain unset settings.
    const WorldSettings unset;
    write("array.glb.settings.json", "[{\"msaa\": 2}]");
    EXPECT_TRUE(worldSettingsFor(at("array.glb")) == unset);
    write("cut.glb.settings.json", "{\"msaa\": 2");
    EXPECT_TRUE(worldSettingsFor(at("cut.glb")) == unset);
    EXPECT_TRUE(worldSettingsFor(at("none.glb")) == unset);
}

TEST_F(WorldSettingsFiles, Packages) {
    OenvManifest m;
    m.scene = "scene.bin";
    m.settings.resolution = 1.5f;
    m.settings.foveation = 2.0f;
    OenvMember scene;
    scene.name = "scene.bin";
    scene.data = {1, 2, 3};
    scene.lzma = 1;
    std::string err;
    ASSERT_TRUE(oenvWrite(at("lake.oenv"), m, {scene}, err, {})) << err;
    WorldSettings s = worldSettingsFor(at("lake.oenv"));
    EXPECT_TRUE(s == m.settings);
    // A side file beside a package is not read.
    write("lake.oenv.settings.json", "{\"msaa\": 2}");
    // The manifest leaves msaa unset, so a 2 here could only have come from the side file.
    EXPECT_EQ(worldSettingsFor(at("lake.oenv")).msaa, 0);

    fs::copy_file(at("lake.oenv"), at("upper.OENV"));
    EXPECT_FLOAT_EQ(worldSettingsFor(at("upper.OENV")).resolution, 1.5f);

    write("broken.oenv", "not a zip");
    // A package that can't be opened gives unset settings, as a missing side file does.
    EXPECT_TRUE(worldSettingsFor(at("broken.oenv")) == WorldSettings());
}

}  // namespace
