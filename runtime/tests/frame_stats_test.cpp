// The statistics file's text and its writing, and the frame profile line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/tinyjson.h"
#include "runtime/frame_stats.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readText;
using testing_support::TempDir;

// Nanoseconds in a second, the unit of the clock values handed to FrameProfile below.
constexpr int64_t kS = 1000000000;

// The inputs are chosen so that rounding and escaping show in the text: 1000 / 90 prints as 11.11,
// 2047.6 MB as 2048 and 71.25 as 71.2, while a strength of 2.5 gives foveationLevel 3 next to the
// unrounded fovStrength. The home name holds quotes and a backslash, which JSON must escape.
StatsValues fixedValues() {
    StatsValues v;
    v.budgetMs = 1000.0 / 90;
    v.scale = 0.85f;
    v.width = 1832;
    v.height = 1920;
    v.foveation = true;
    v.eyeTracking = false;
    v.msaa = 4;
    v.draws = 321;
    v.triangles = 1234567;
    v.meshes = 400;
    v.drawn = 250;
    v.texturesLoading = 3;
    v.ramMB = 2047.6;
    v.dashboard = false;
    v.debugView = 0;
    v.loading = true;
    v.fovStrength = 2.5f;
    v.tempC = 71.25f;
    v.widen = 1.07f;
    v.home = "My \"Home\"\\.oenv";
    v.world = "fog off";
    return v;
}

FrameStats fixedCounters() {
    FrameStats s;
    s.frames = 180;
    s.cpuSum = 180 * 4.5;
    s.gpuCount = 90;
    s.gpuSum = 90 * 9.2;
    s.published = 170;
    s.late = 2;
    s.widenSum = 1.05 * 100;
    s.widenCount = 100;
    return s;
}

// The keys present in both kinds of text, without braces, because the optional gpuMs comes before
// them and the optional costly list after them. Key order and decimals are compared exactly, so a
// change to either in statsJson has to be made here too.
const std::string kFixedMiddle =
    "\"budgetMs\":11.11,\"scale\":0.85,\"width\":1832,\"height\":1920,\"foveation\":true,"
    "\"eyeTracking\":false,\"msaa\":4,\"cpuMs\":4.50,\"fps\":90.0,\"draws\":321,"
    "\"triangles\":1234567,\"meshes\":400,\"drawn\":250,\"texturesLoading\":3,\"ramMB\":2048,"
    "\"dashboard\":false,\"debugView\":0,\"loading\":true,\"foveationLevel\":3,\"tempC\":71.2,"
    "\"margin\":1.050,\"late\":2,\"shownFps\":85.0,\"home\":\"My \\\"Home\\\"\\\\.oenv\","
    "\"world\":\"fog off\",\"fovStrength\":2.500000";

TEST(FrameStats, TextForAFixedState) {
    std::string text;
    ASSERT_TRUE(statsJson(fixedCounters(), fixedValues(), 2.0, text));
    EXPECT_EQ(text, "{\"gpuMs\":9.20," + kFixedMiddle + "}\n");
    tinyjson::Value v;
    EXPECT_TRUE(tinyjson::tryParse(text, v));
}

TEST(FrameStats, OptionalKeys) {
    struct Case {
        const char* label;
        bool gpu;
        bool costly;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"no GPU sample: no gpuMs", false, false, "{" + kFixedMiddle + "}\n"},
        {"cost view: the costly list", true, true,
         "{\"gpuMs\":9.20," + kFixedMiddle +
             ",\"costly\":[{\"ms\":1.250,\"name\":\"floor\"},{\"ms\":0.125,\"name\":\"?\"}]}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FrameStats s = fixedCounters();
        if (!c.gpu) s.gpuCount = 0, s.gpuSum = 0;
        StatsValues v = fixedValues();
        v.listCostly = c.costly;
        // The list is filled in both cases, so the first one also shows that listCostly alone
        // decides whether the key appears.
        v.costly = {{1.25f, "floor"}, {0.125f, "?"}};
        std::string text;
        ASSERT_TRUE(statsJson(s, v, 2.0, text));
        EXPECT_EQ(text, c.want);
    }
    // A cost view with nothing measured yet still lists an empty array.
    StatsValues v = fixedValues();
    v.listCostly = true;
    std::string text;
    ASSERT_TRUE(statsJson(FrameStats(), v, 2.0, text));
    EXPECT_NE(text.find(",\"costly\":[]}\n"), std::string::npos) << text;
}

TEST(FrameStats, WindowWithoutFramesUsesTheCurrentWidening) {
    std::string text;
    // No frames and a length of 0 s would make every mean and rate a division by zero. The rates
    // come out as 0, while the margin falls back to the current widen of 1.07.
    ASSERT_TRUE(statsJson(FrameStats(), fixedValues(), 0, text));
    EXPECT_NE(text.find("\"cpuMs\":0.00,\"fps\":0.0,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"margin\":1.070,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"shownFps\":0.0,"), std::string::npos) << text;
}

TEST(FrameStats, TextTooLongForItsLineIsNotMade) {
    StatsValues v = fixedValues();
    v.budgetMs = 1e300;  // 301 digits each: the fixed line cannot hold them
    v.ramMB = 1e300;
    v.tempC = 1e30f;
    // Starts with old text so that the check below can tell a cleared result from an untouched
    // one.
    std::string text = "old";
    EXPECT_FALSE(statsJson(fixedCounters(), v, 2.0, text));
    EXPECT_TRUE(text.empty());
}

TEST(FrameStats, FailedWriteLeavesTheOldFile) {
    TempDir dir{"orvel-stats"};
    ASSERT_TRUE(writeStatsFile(dir.path, "{\"a\":1}\n"));
    EXPECT_EQ(readText(dir.path / "stats.json"), "{\"a\":1}\n");
    // No part file may remain beside stats.json after a successful write.
    EXPECT_FALSE(fs::exists(dir.path / "stats.json.part"));
    // The part name taken by a folder: nothing can be written, the old file stays.
    fs::create_directories(dir.path / "stats.json.part");
    EXPECT_FALSE(writeStatsFile(dir.path, "{\"a\":2}\n"));
    EXPECT_EQ(readText(dir.path / "stats.json"), "{\"a\":1}\n");
}

// Each pair is average/max: loop is 44 / 4 = 11.00 with a maximum of 12.00. "3 of 8 rebuilt" is 3
// out of 4 frames times 2 meshes, and the gap's sd of 1.41 is the root of 2 / (2 - 1), the sample
// deviation of 10 and 12.
TEST(FrameProfile, LineForFixedSamplesOnceASecond) {
    FrameProfile p(true, 0);
    p.frames = 4;
    p.loop = {10, 12, 11, 11};
    p.pre = {1, 3};
    p.render = {5, 7};
    p.wait = {2, 2};
    p.anim = {0.5, 1.5};
    p.dyn = {0.25};
    p.dynRebuilt = 3;
    p.dynMeshes = 2;
    p.uploaded = 6;
    p.uploads = {1, 2};
    p.record = {0.5, 0.5};
    p.draws = 100;
    p.pipelines = 7;
    p.gpu = {8, 9, 10, 11};
    p.copy = {0.5};
    p.publishGap = {10, 12};
    p.lead = {3, 4};
    p.late = 1;
    p.pacedSleep = {5};
    EXPECT_EQ(p.report("scene", kS / 2), "");  // under a second: nothing, nothing cleared
    EXPECT_EQ(p.frames, 4u);
    // The early call did not restart the clock, so 4 frames are spread over the full 2 s and give
    // 2 fps.
    EXPECT_EQ(p.report("system(loading)", 2 * kS),
              "[profile] system(loading) 2 fps | loop 11.00/12.00 | pre 2.00/3.00 | render "
              "6.00/7.00 (wait 2.00/2.00, anim 1.00/1.50, dyn 0.25 [3 of 8 rebuilt], uploads 6 "
              "1.50/2.00, record 0.50/0.50, 100 draws 7 pipelines) | gpu 9.50/11.00/11.00 (copy "
              "0.50) | publish gap 11.00/12.00 sd 1.41, lead 3.50/4.00, late 1 (avg/max, gpu "
              "avg/p95/max, ms)\n");
    EXPECT_TRUE(p.loop.empty() && p.gpu.empty() && p.pacedSleep.empty());
    EXPECT_EQ(p.frames + p.uploaded + p.late + p.dynRebuilt, 0u);
    // Empty lists give zeros; the report clock restarted at 2 s.
    EXPECT_EQ(p.report("scene", 2 * kS + kS / 2), "");
    // Exactly one second after the last report is enough for the next one.
    EXPECT_EQ(p.report("scene", 3 * kS).substr(0, 60),
              "[profile] scene 0 fps | loop 0.00/0.00 | pre 0.00/0.00 | ren");

    // A profile made with false reports nothing, however much time has passed.
    FrameProfile off(false, 0);
    off.frames = 5;
    EXPECT_EQ(off.report("scene", 10 * kS), "");
}

}  // namespace
