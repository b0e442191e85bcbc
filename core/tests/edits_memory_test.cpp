// The edits reader over text in memory, and the file reader that wraps it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/home_edits.h"

namespace {

std::string writeFixture(const std::string& name, const std::string& text) {
    const std::filesystem::path dir = std::filesystem::path(ORVEL_TEST_BINARY_DIR) / "edits_memory_fixtures";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / name).string();
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    return path;
}

void expectSame(const HomeEdits& a, const HomeEdits& b) {
    EXPECT_EQ(a.home, b.home);
    EXPECT_EQ(a.title, b.title);
    EXPECT_EQ(a.image, b.image);
    EXPECT_EQ(a.soundFile, b.soundFile);
    EXPECT_EQ(a.soundName, b.soundName);
    EXPECT_EQ(a.volume, b.volume);
    EXPECT_EQ(a.homeVolume, b.homeVolume);
    ASSERT_EQ(a.objects.size(), b.objects.size());
    for (size_t i = 0; i < a.objects.size(); ++i) {
        EXPECT_EQ(a.objects[i].index, b.objects[i].index);
        EXPECT_EQ(a.objects[i].name, b.objects[i].name);
        EXPECT_EQ(a.objects[i].deleted, b.objects[i].deleted);
        for (int k = 0; k < 16; ++k) {
            EXPECT_EQ(a.objects[i].pivot[k], b.objects[i].pivot[k]);
            EXPECT_EQ(a.objects[i].world[k], b.objects[i].world[k]);
        }
    }
}

TEST(HomeEditsMemory, FileReaderGivesWhatTheTextGives) {
    const std::string texts[] = {
        "{}",
        "{\"title\":\"T\",\"sound\":{\"file\":\"a.ogg\",\"volume\":2},\"objects\":[{\"index\":4,\"deleted\":true}]}",
        "{\"title\":\"T\",\"objects\":[{\"index\":1}],\"image\":",  // read in part, then refused
        "",
        "\xef\xbb\xbf{}",
    };
    int serial = 0;
    for (const std::string& text : texts) {
        HomeEdits fromText, fromFile;
        fromText.title = fromFile.title = "stale";
        const bool a = parseHomeEdits(text, fromText);
        const bool b = loadHomeEdits(writeFixture("e" + std::to_string(serial++) + ".edits.json", text), fromFile);
        EXPECT_EQ(a, b) << text;
        expectSame(fromText, fromFile);
    }
}

TEST(HomeEditsMemory, ReadsOnlyTheBytesGiven) {
    // The bytes after the view would close the string and the object; the reader must not see them.
    const std::string whole = "{\"title\":\"abc\"}";
    HomeEdits e;
    EXPECT_FALSE(parseHomeEdits(std::string_view(whole).substr(0, 12), e));
    EXPECT_TRUE(parseHomeEdits(std::string_view(whole), e));
    EXPECT_EQ(e.title, "abc");
    // A number at the very end of the view is read without a terminating byte.
    const std::string num = "{\"sound\":{\"volume\":0.25}}";
    EXPECT_FALSE(parseHomeEdits(std::string_view(num).substr(0, 23), e));
    EXPECT_FLOAT_EQ(e.volume, 0.25f);
}

}  // namespace
