// The runtime's statistics and report read into the Debug tab's lines and the Settings tab's
// summary, from "stats.json" and "report.json" files written into a scratch data root.
#include <gtest/gtest.h>

#include "switcher/debug_info.h"
#include "switcher/tests/switcher_fixture.h"

namespace {

using namespace switcher_test;

// Two spaces, a middle dot in UTF-8 and two spaces. The dot takes two bytes, which counts where
// texts are cut by length.
const std::string kDot = "  \xC2\xB7  ";

// A test writes just the files its case needs; one that is not written is missing from the data
// root.
struct Files : Scratch {
    void stats(const std::string& text) const { file(root / "stats.json", text); }
    void report(const std::string& text) const { file(root / "report.json", text); }
};

TEST(DebugInfo, StatisticsLines) {
    const std::string gpu = "GPU 10.4 ms of 10.0 a frame (too slow)";
    // Without budgetMs nothing is shown, however much else is present. A frame may run slightly
    // over budget before it is called too slow: 10.2 of 10.0 passes, 10.4 does not. Whole-number
    // fields are truncated towards zero, so 12.9 draws become 12 and -3.7 becomes -3, and a number
    // given as a string counts as 0. The flags need a real true, so "dashboard":1 opens no menu.
    // An error anywhere discards the values read before it too.
    const struct {
        const char* label;
        std::string stats;
        // The costly list keeps the order of the file. An element that lacks a field, or is no
        // object at all, still gets a line with 0.000 ms or an empty name.
        std::vector<std::string> now, costly;
    } cases[] = {
        {"no budget", R"({"gpuMs":10,"draws":5,"costly":[{"ms":1,"name":"a"}]})", {}, {}},
        {"within the margin",
         " \r\n\t{\"budgetMs\":10,\"gpuMs\":10.2}",
         {"GPU 10.2 ms of 10.0 a frame"},
         {}},
        {"too slow", R"({"budgetMs":10,"gpuMs":10.4})", {gpu}, {}},
        {"with the CPU",
         R"({"budgetMs":10,"gpuMs":10.4,"cpuMs":3.25,"fps":89.6})",
         {gpu + kDot + "CPU 3.2 ms" + kDot + "90 frames a second"},
         {}},
        {"draws, reals truncated, level clamped high",
         R"({"budgetMs":11,"draws":12.9,"triangles":1234567,"drawn":-3.7,"meshes":"40",)"
         R"("width":1832,"height":1920,"scale":1.25,"foveationLevel":7,"ramMB":512.4,)"
         R"("texturesLoading":2,"loading":true,"dashboard":1})",
         {"12 draws, 1.23 M triangles" + kDot + "-3 of 0 meshes in view" + kDot +
              "1832 x 1920 per eye (125%)",
          "Memory 512 MB" + kDot + "2 textures still loading" + kDot + "foveation strong" + kDot +
              "loading an environment"},
         {}},
        {"level clamped low, Steam menu",
         R"({"budgetMs":11,"draws":1,"foveationLevel":-2,"dashboard":true})",
         {"1 draws, 0.00 M triangles" + kDot + "0 of 0 meshes in view" + kDot +
              "0 x 0 per eye (0%)",
          "Memory 0 MB" + kDot + "0 textures still loading" + kDot + "foveation off" + kDot +
              "Steam menu open"},
         {}},
        {"level missing",
         R"({"budgetMs":11,"draws":1})",
         {"1 draws, 0.00 M triangles" + kDot + "0 of 0 meshes in view" + kDot +
              "0 x 0 per eye (0%)",
          "Memory 0 MB" + kDot + "0 textures still loading" + kDot + "foveation ?"},
         {}},
        {"costly in order",
         R"({"budgetMs":11,"costly":[{"ms":1.5,"name":"Floor"},{"ms":12},7]})",
         {},
         {" 1.500 ms  Floor", "12.000 ms  ", " 0.000 ms  "}},
        {"costly as an object", R"({"budgetMs":11,"costly":{"ms":1,"name":"a"}})", {}, {}},
        {"not an object", R"([{"budgetMs":11,"gpuMs":1}])", {}, {}},
        {"malformed part-way", R"({"budgetMs":11,"gpuMs":1,"loading":tru})", {}, {}},
    };
    for (const auto& c : cases) {
        // Each case gets its own data root, so no file from the previous one is read.
        Files f;
        f.stats(c.stats);
        const DebugInfo d = readDebugInfo();
        EXPECT_EQ(d.nowLines, c.now) << c.label;
        EXPECT_EQ(d.costlyLines, c.costly) << c.label;
    }
}

TEST(DebugInfo, Report) {
    // The texture figure is the sum of textureMB and decodedMB, 64.5 + 32.1 = 96.6, shown as 97.
    // The mesh count 120.8 is truncated to 120, while the load time 4.25 is printed as 4.2.
    const std::string figures = "OBSB" + kDot + "120 meshes, 2.50 M triangles, 3 see-through" +
                                kDot + "97 MB of textures" + kDot + "loaded in 4.2 s";
    // The second and third problems have fields of the wrong type or with a fraction: the level
    // "1" reads as 0, the text 5 as empty, and -1.9 as -1.
    const std::string full =
        R"({"name":"Lake","format":"OBSB","meshes":120.8,"triangles":2500000,"seeThrough":3,)"
        R"("textureMB":64.5,"decodedMB":32.1,"loadSec":4.25,)"
        R"("problems":[{"level":2,"what":"bad"},{"level":"1","what":5},{"level":-1.9,"what":"x"}]})";
    // A report without meshes is ignored whole, its problems included. The two files are read
    // independently, so an error in one leaves the other's results in place. Missing name and
    // format still leave their places, a blank first line and a leading separator.
    const struct {
        const char* label;
        std::string stats, report;
        std::string want;
        std::vector<DebugInfo::Problem> problems;
        // A count is enough here, as the wording of the lines is tested above.
        size_t nowLines;
    } cases[] = {
        {"whole", "", full, "Lake\n" + figures, {{2, "bad"}, {0, ""}, {-1, "x"}}, 0},
        {"no meshes", "", R"({"name":"Lake","problems":[{"level":2,"what":"bad"}]})", "", {}, 0},
        {"problems not an array",
         "",
         R"({"meshes":1,"problems":{"level":2}})",
         "\n" + std::string("  \xC2\xB7  1 meshes, 0.00 M triangles, 0 see-through") + kDot +
             "0 MB of textures" + kDot + "loaded in 0.0 s",
         {},
         0},
        {"statistics malformed, report kept",
         R"({"budgetMs":1,"gpuMs":1,"x":nul})",
         full,
         "Lake\n" + figures,
         {{2, "bad"}, {0, ""}, {-1, "x"}},
         0},
        {"report malformed, statistics kept",
         R"({"budgetMs":1,"gpuMs":1})",
         R"({"meshes":1,"problems":[{"level":tru}]})",
         "",
         {},
         1},
    };
    for (const auto& c : cases) {
        Files f;
        // An empty text means that no statistics file is written, not that an empty one is.
        if (!c.stats.empty()) f.stats(c.stats);
        f.report(c.report);
        const DebugInfo d = readDebugInfo();
        EXPECT_EQ(d.report, c.want) << c.label;
        EXPECT_EQ(d.problems, c.problems) << c.label;
        EXPECT_EQ(d.nowLines.size(), c.nowLines) << c.label;
    }
    // With neither file present the result equals a default-constructed DebugInfo, and no error is
    // raised.
    Files none;
    EXPECT_EQ(readDebugInfo(), DebugInfo{});
}

TEST(DebugInfo, LongTextsAreCut) {
    Files f;
    // 400 characters are more than either line can hold, so both cuts take effect.
    const std::string name(400, 'n');
    f.stats(R"({"budgetMs":1,"costly":[{"ms":1,"name":")" + name + R"("}]})");
    f.report(R"({"meshes":1,"name":")" + name + R"(","format":")" + name + R"("})");
    const DebugInfo d = readDebugInfo();
    ASSERT_EQ(d.costlyLines.size(), 1u);
    // The time and its spacing take 11 bytes, which leaves 244 of the 255 for the name.
    EXPECT_EQ(d.costlyLines[0], " 1.000 ms  " + name.substr(0, 255 - 11));
    // The name stands whole on its own line; the figures are cut at 255 bytes.
    EXPECT_EQ(d.report, name + "\n" + name.substr(0, 255));

    // Only a huge scale makes the summary long enough to reach its 240-byte buffer.
    f.stats(R"({"gpuMs":1,"budgetMs":1,"scale":1e250})");
    const std::string cut = statsLine();
    // One byte of the buffer goes to the terminating zero. The digits after the parenthesis are
    // not compared, only the start of the text and its length.
    EXPECT_EQ(cut.size(), 239u);
    EXPECT_EQ(cut.substr(0, 38), "1.0 of 1.0 ms a frame, 0 x 0 per eye (");
}

TEST(DebugInfo, StatsLine) {
    // Here gpuMs is the field that must be present, unlike in the Debug tab's lines, which need
    // budgetMs. A missing budget counts as 0, so 5.0 ms is already too slow. Eye tracking is
    // considered only when foveation is a real true: with "foveation":1 it is reported as not used
    // although eyeTracking is true. A malformed text, an empty file and a bare string that merely
    // contains the field's name give an empty summary.
    const struct {
        std::string stats, want;
    } cases[] = {
        {R"({"gpuMs":10.2,"budgetMs":10,"width":1832,"height":1920,"scale":1.2})",
         "10.2 of 10.0 ms a frame, 1832 x 1920 per eye (120%), eye tracking not used"},
        {R"({"gpuMs":10.4,"budgetMs":10,"foveation":true,"eyeTracking":false})",
         "Too slow, lower Resolution: 10.4 of 10.0 ms a frame, 0 x 0 per eye (0%), eye "
         "tracking waiting for your eyes"},
        {R"({"gpuMs":5,"budgetMs":10,"foveation":true,"eyeTracking":true,"width":99.9})",
         "5.0 of 10.0 ms a frame, 99 x 0 per eye (0%), eye tracking on"},
        {R"({"gpuMs":5,"foveation":1,"eyeTracking":true})",
         "Too slow, lower Resolution: 5.0 of 0.0 ms a frame, 0 x 0 per eye (0%), eye tracking "
         "not used"},
        {R"({"budgetMs":10,"width":5})", ""},
        {R"({"gpuMs":5,"budgetMs":tru})", ""},
        {R"("gpuMs")", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        Files f;
        f.stats(c.stats);
        EXPECT_EQ(statsLine(), c.want) << c.stats;
    }
}

}  // namespace
