/*
 * Switches the process to a locale with a decimal comma and checks that the JSON writers and
 * readers still use a dot. World data and performance settings make a round trip through text,
 * debug settings are only written, and home edits are read from a file created here. The locale is
 * shared by the whole process, so it is set back at the end.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/debug_settings.h"
#include "core/home_edits.h"
#include "core/perf_settings.h"
#include "core/world_json.h"

namespace {

// Writers and readers keep '.' in numbers under a locale whose decimal separator is ','.
TEST(Locale, WritersAndReadersIgnoreTheProcessLocale) {
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "locale de_DE.UTF-8 not installed (locales-all)";
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    // Proves that printf formatting really uses the comma; otherwise the checks below would pass
    // without testing anything.
    ASSERT_STREQ(probe, "0,5") << "the locale is not in force";

    HomeWorld w;
    w.fallLimit = 2.5f;
    WorldPoint p;
    p.pos[0] = 0.125f;
    // The writer keeps five significant digits, so 123456 becomes 1.2346e+05 and the exponent form
    // is covered too. The yaw is therefore not compared after reading.
    p.yaw = 123456.0f;
    w.spawns.push_back(p);
    const std::string text = worldToJson(w);
    EXPECT_NE(text.find("\"fallLimit\":2.5,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"pos\":[0.125,0,0],\"yaw\":1.2346e+05"), std::string::npos) << text;
    HomeWorld r;
    ASSERT_TRUE(worldFromJson(text, r));
    EXPECT_EQ(r.fallLimit, 2.5f);
    EXPECT_EQ(r.spawns[0].pos[0], 0.125f);

    // These fractions are exact in binary, so the round trip can be compared with ==.
    PerfSettings s;
    s.resolution = 1.25f;
    s.moveSpeed = 3.5f;
    s.volume = 0.75f;
    const std::string settings = s.toJson();
    EXPECT_NE(settings.find("\"resolution\":1.25,"), std::string::npos) << settings;
    EXPECT_NE(settings.find("\"moveSpeed\":3.5,"), std::string::npos) << settings;
    EXPECT_NE(settings.find("\"volume\":0.75,"), std::string::npos) << settings;
    PerfSettings back;
    ASSERT_TRUE(back.fromJson(settings));
    EXPECT_TRUE(back == s);

    DebugSettings d;
    d.shot = 1700000000;
    EXPECT_EQ(d.toJson(), "{\"view\":0,\"world\":0,\"hideSeeThrough\":0,\"hideCutout\":0,\"hideSky\":0,\"shot\":1700000000}\n");

    const std::filesystem::path path = std::filesystem::path(ORVEL_TEST_BINARY_DIR) / "locale_test.edits.json";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string edits = "{\"objects\":[{\"index\":2.5,\"world\":[0.5,1,2,3,4,5,6,7,8,9,10,11,12,13,14,1.5]}],"
                              "\"sound\":{\"volume\":0.25,\"homeVolume\":0.5}}";
    std::fwrite(edits.data(), 1, edits.size(), f);
    std::fclose(f);
    HomeEdits e;
    ASSERT_TRUE(loadHomeEdits(path.string(), e));
    EXPECT_EQ(e.volume, 0.25f);
    EXPECT_EQ(e.homeVolume, 0.5f);
    ASSERT_EQ(e.objects.size(), 1u);
    // The fractional index 2.5 is cut to 2. A reader that stopped at the dot would give the same,
    // so the world values carry the locale check here.
    EXPECT_EQ(e.objects[0].index, 2);
    EXPECT_EQ(e.objects[0].world[0], 0.5f);
    EXPECT_EQ(e.objects[0].world[15], 1.5f);

    std::setlocale(LC_ALL, "C");
}

}  // namespace
