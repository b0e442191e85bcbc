// The benchmark's bookkeeping: eye size from the statistics file, percentiles, frame
// counting, worst-view de-duplication, the spikes and moves texts, hiding by name, and the
// result line parsed back as JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/tinyjson.h"
#include "runtime/bench_stats.h"

namespace {

TEST(BenchStats, EyeSizeFromTheStatisticsFile) {
    PerfSettings autoRes;
    PerfSettings fixed;
    fixed.autoResolution = false;
    fixed.resolution = 0.5f;
    const double scale15 = 1.5;
    // One row per rule. A `world` of 0 and a null `override_` mean that neither is set; with both
    // set, as in the "override" row, the override wins.
    struct Case {
        const char* what;
        std::string stats;
        const PerfSettings* settings;
        float world;
        const double* override_;
        uint32_t w, h;
    };
    // The file's size is divided by its scale and multiplied by the wanted one: 1600 / 0.8 = 2000
    // and 1440 / 0.8 = 1800 at world 1.0. At 1.5 the height is 2700, or 337.5 eights, and rounds
    // up to 2704. A file with a missing, non-finite or oversized value is ignored as a whole, so
    // the good side is not used either; a result too large is capped instead.
    const Case cases[] = {
        {"no file, automatic", "", &autoRes, 0, nullptr, 2016, 2016},
        {"no file, fixed 0.5", "", &fixed, 0, nullptr, 1008, 1008},
        {"file at its own scale", R"({"scale": 0.8, "width": 1600, "height": 1440})", &fixed, 0,
         nullptr, 1600, 1440},
        {"world resolution", R"({"scale": 0.8, "width": 1600, "height": 1440})", &fixed, 1.0f,
         nullptr, 2000, 1800},
        {"override", R"({"scale": 0.8, "width": 1600, "height": 1440})", &fixed, 1.0f, &scale15,
         3000, 2704},
        {"no scale in the file", R"({"width": 1600, "height": 1440})", &autoRes, 0, nullptr,
         2016, 2016},
        {"a side missing", R"({"scale": 1, "width": 1600})", &autoRes, 0, nullptr, 2016, 2016},
        {"the floor of 256", R"({"scale": 1, "width": 100, "height": 100})", &autoRes, 0,
         nullptr, 256, 256},
        {"rounded to 8", R"({"scale": 1, "width": 1001, "height": 1004})", &autoRes, 0, nullptr,
         1000, 1008},
        {"a side above 16384", R"({"scale": 1, "width": 99999, "height": 1000})", &autoRes, 0,
         nullptr, 2016, 2016},
        {"a side not finite", R"({"scale": 1, "width": inf, "height": 1000})", &autoRes, 0,
         nullptr, 2016, 2016},
        {"a scale not finite", R"({"scale": nan, "width": 1000, "height": 1000})", &autoRes, 0,
         nullptr, 2016, 2016},
        {"a huge result is capped", R"({"scale": 0.0001, "width": 1000, "height": 1000})",
         &autoRes, 0, &scale15, 16384, 16384},
        {"not JSON at all", "garbage", &fixed, 0, nullptr, 1008, 1008},
    };
    for (const Case& c : cases) {
        // Starting from 0, a size that is never written fails the check, since no row expects less
        // than 256.
        uint32_t w = 0, h = 0;
        benchEyeSize(c.stats, *c.settings, c.world, c.override_, w, h);
        EXPECT_EQ(w, c.w) << c.what;
        EXPECT_EQ(h, c.h) << c.what;
    }
    EXPECT_EQ(benchNumberAfter("{\"scale\":0.75}", "\"scale\":"), 0.75);
    // The key is searched with its quotes and colon, so "scales" does not match, and a key that is
    // not found reads as 0.
    EXPECT_EQ(benchNumberAfter("{\"scales\":2}", "\"scale\":"), 0.0);
}

TEST(BenchStats, WindowStatistics) {
    BenchWindow w;
    // Filled from 100 down to 1, so the percentiles come out right only if they sort.
    for (int i = 1; i <= 100; ++i) w.samples.push_back(101 - i);
    // 0.95 x 100 is index 95 of the sorted samples, which holds 96; likewise 0.1 gives index 10
    // and 11. A share of 1.0 would point past the end and has to give the last sample.
    EXPECT_EQ(w.pct(0.95), 96.0);
    EXPECT_EQ(w.pct(0.1), 11.0);
    EXPECT_EQ(w.pct(1.0), 100.0);
    EXPECT_EQ(w.pct(0), 1.0);
    EXPECT_EQ(w.mean(), 50.5);
    EXPECT_EQ(w.max(), 100.0);
    EXPECT_EQ(w.samples.front(), 100.0) << "pct sorts a copy";
    BenchWindow two{{1, 3}};
    // The squared distances from the mean 2 add up to 2 and are divided by n - 1 = 1; dividing by
    // n would give 1. A single sample would divide by 0, so it is defined as 0 below.
    EXPECT_DOUBLE_EQ(two.sd(), std::sqrt(2.0));
    EXPECT_EQ(BenchWindow{{5}}.sd(), 0.0);
    EXPECT_EQ(BenchWindow{}.mean(), 0.0);
}

// The first three frames count as over budget and hitches, never as spikes or moves.
TEST(BenchStats, FirstThreeFramesAreNeverSpikes) {
    BenchCounts c;
    const double period = 1000.0 / 120;
    // Six frames of 50 ms against a period of about 8.33 ms: all are over budget and hitches, but
    // only frames 3, 4 and 5 become spikes. The frame at 1.2 periods then makes the seventh over
    // budget.
    for (uint32_t n = 0; n < 6; ++n) benchCountFrame(c, n, 50, period, float(n) / 120, 1, n == 4);
    benchCountFrame(c, 6, period * 1.2, period, 0.05f, 1, false);  // late, no hitch
    benchCountFrame(c, 7, period * 0.5, period, 0.06f, 2, false);
    EXPECT_EQ(c.overBudget, 7u);
    EXPECT_EQ(c.hitches, 6u);
    EXPECT_EQ(c.early, 1u);
    ASSERT_EQ(c.spikes.size(), 3u);
    EXPECT_FLOAT_EQ(c.spikes[0].t, 3.0f / 120);
    // Frames 3 to 6 count for move 1. Frame 6 is no hitch but still late, hence 4 late frames
    // beside 3 spikes.
    EXPECT_EQ(c.moves[1].frames, 4u);
    EXPECT_EQ(c.moves[1].late, 4u);
    EXPECT_EQ(c.moves[1].maxMs, 50.0);
    EXPECT_EQ(c.moves[2].frames, 1u);
    EXPECT_EQ(c.moves[2].late, 0u);
    EXPECT_EQ(c.moves[0].frames, 0u);
}

TEST(BenchStats, WorstViewsSkipNearbyLookalikes) {
    // Given slowest first, with the frame time leading each row. A view is dropped only when it is
    // close to a taken one in both place and direction.
    const std::vector<BenchView> views = {
        {9, 0, 1.6f, 0, 10, 0},      // taken first
        {8, 1, 1.6f, 0, 30, 0},      // 1 m away, 20 degrees: skipped
        {7, 1, 1.6f, 0, 60, 0},      // 50 degrees off: taken
        {6, 0, 1.6f, 2, 10, 0},      // 2 m away: taken
        {5, 0.5f, 1.6f, 0, 350, 5},  // 20 degrees across 0: skipped
        {4, 10, 1.6f, 0, 0, 0},      {3, 20, 1.6f, 0, 0, 0}, {2, 30, 1.6f, 0, 0, 0},
    };
    // Two of the eight are skipped and six would remain, but the text stops at five, so the 2 ms
    // view is missing. The frame time moves to the end of each entry.
    EXPECT_EQ(benchWorstText(views),
              "[0.00,1.60,0.00,10,0,9.00],[1.00,1.60,0.00,60,0,7.00],[0.00,1.60,2.00,10,0,6.00],"
              "[10.00,1.60,0.00,0,0,4.00],[20.00,1.60,0.00,0,0,3.00]");
    EXPECT_EQ(benchWorstText({}), "");
}

TEST(BenchStats, SpikesAndMovesTexts) {
    std::vector<BenchSpike> spikes;
    // The time in ms grows with i and the move cycles through the four kinds. The text lists the
    // eight slowest, slowest first: i = 9 gives 90 ms and 9 % 4 = 1, "snap"; i = 0 and 1 fall
    // away.
    for (int i = 0; i < 10; ++i) spikes.push_back({float(i), double(i * 10), i % 4});
    EXPECT_EQ(benchSpikesText(spikes),
              "[9.00,90.0,\"snap\"],[8.00,80.0,\"walk\"],[7.00,70.0,\"whip\"],"
              "[6.00,60.0,\"teleport\"],[5.00,50.0,\"snap\"],[4.00,40.0,\"walk\"],"
              "[3.00,30.0,\"whip\"],[2.00,20.0,\"teleport\"]");
    // Entries 1 and 2 stay at zero and must still be printed, so a reader finds the same keys in
    // every result.
    BenchMoveStats moves[kMoveCount];
    moves[0] = {100, 3, 12.5};
    moves[3] = {7, 7, 40};
    EXPECT_EQ(benchMovesText(moves, 2),
              "\"walk\":{\"frames\":100,\"late\":3,\"maxMs\":12.50},"
              "\"snap\":{\"frames\":0,\"late\":0,\"maxMs\":0.00},"
              "\"teleport\":{\"frames\":0,\"late\":0,\"maxMs\":0.00},"
              "\"whip\":{\"frames\":7,\"late\":7,\"maxMs\":40.00},\"teleports\":2");
}

TEST(BenchStats, HiddenByName) {
    // A part hides a name that contains it anywhere. Empty parts, as between two commas or in an
    // empty list, match nothing; otherwise a stray comma would hide every object.
    const struct {
        const char* name;
        const char* parts;
        bool hidden;
    } cases[] = {
        {"Window_Glass", "Glass,,Plant", true}, {"Big Plant", "Glass,,Plant", true},
        {"Chair", "Glass,,Plant", false},       {"Chair", ",", false},
        {"Chair", "", false},                   {"", "", false},
        {"Chair", ",,Chair,", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(benchHiddenByName(c.name, c.parts), c.hidden) << c.name << " / " << c.parts;
}

TEST(BenchStats, ResultLineParsesWithKeysInOrder) {
    // The same keys in the same order as the list in bench_run_test.cpp, so a change to the result
    // line touches both.
    const char* const keys[] = {
        "home",    "width",  "height",  "msaa",     "foveation", "fovStrength", "frames",
        "fps",     "makeAvg", "makeP95", "makeP99", "makeMax",   "cpuAvg",      "cpuP95",
        "cpuMax",  "gpuP10", "gpuAvg",  "gpuP95",   "gpuMax",    "gapSd",       "gapMax",
        "overBudget", "hitches", "parseS", "uploadS", "draws",   "early",       "walkedM",
        "peakRamMB", "worst", "moves",  "spikes"};
    // A quote and a backslash both need escaping in JSON; parsing the line back must return the
    // name exactly.
    for (const char* home : {"home.apk", "say \"hi\".apk", "back\\slash.apk"}) {
        BenchResult r;
        r.home = home;
        r.width = r.height = 256;
        r.frames = 3;
        r.make.samples = {1, 2, 3};
        r.worst = benchWorstText({{1, 0, 1.6f, 0, 0, 0}});
        // No move was counted, and the text built from these zeros must still fit into the line as
        // valid JSON.
        BenchMoveStats moves[kMoveCount];
        r.moves = benchMovesText(moves, 0);
        const std::string line = benchResultLine(r);
        ASSERT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        tinyjson::Value v;
        ASSERT_TRUE(tinyjson::tryParse(line, v)) << line;
        EXPECT_EQ(v["home"].strValue, home);
        ASSERT_EQ(v.objectValue.size(), std::size(keys)) << line;
        size_t at = 0;
        for (const char* k : keys) {
            // Searching on from the last key found makes wrong order fail like a missing key.
            const size_t found = line.find(std::string("\"") + k + "\":", at);
            ASSERT_NE(found, std::string::npos) << k << " in " << line;
            at = found;
        }
        // No GPU time was given, so the average must come out as 0 and not as a NaN, which JSON
        // cannot hold.
        EXPECT_EQ(v["gpuAvg"].realValue, 0.0);
        EXPECT_EQ(v["makeMax"].realValue, 3.0);
        // The count has to be printed without a decimal point, or it would parse as a real number.
        EXPECT_EQ(v["moves"]["teleports"].type, tinyjson::kInt);
    }
}

}  // namespace
