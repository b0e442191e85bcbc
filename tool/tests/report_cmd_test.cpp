// The packer's report command: loads environments as the runtime does and prints their home
// reports, with status 3 for serious findings.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "testing/test_files.h"
#include "tool/tests/tool_fixtures.h"
#include "tool/tests/tool_run.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using toolfix::V;

using toolfix::MeshPart;

// A floor of 12 m by 12 m, facing up.
MeshPart floorPart() {
    constexpr float kHalf = 6;
    // The order of the indices decides which way the floor faces. For 0, 2, 1 the edges from
    // corner 0 are (12, 0, 12) and (12, 0, 0), and their cross product is (0, 144, 0), which
    // points up.
    return {"floor",
            {{-kHalf, 0, -kHalf}, {kHalf, 0, -kHalf}, {kHalf, 0, kHalf}, {-kHalf, 0, kHalf}},
            {0, 2, 1, 0, 3, 2}};
}

class ReportCommand : public ::testing::Test {
protected:
    TempDir tmp{"orvel-tool-report"};
    TempDir cache{"orvel-tool-report-cache"};
    // The last argument of setenv replaces a value already in the environment, so the caches of
    // the person running the tests are not used. The caches get a folder of their own, apart from
    // the inputs in tmp.
    void SetUp() override {
        setenv("ORVEL_TEX_CACHE", (cache / "tex").c_str(), 1);
        setenv("ORVEL_OENV_CACHE", (cache / "oenv").c_str(), 1);
        setenv("XDG_CACHE_HOME", cache.path.c_str(), 1);
    }
    // A failed write is recorded but does not stop the test, so the path comes back either way.
    // The name must differ for models that one test uses together, as "room" and "broken" do.
    std::string model(const std::string& name, const std::vector<MeshPart>& parts) {
        const fs::path p = tmp / (name + ".gltf");
        EXPECT_TRUE(testing_support::writeFile(p, toolfix::gltfText(parts)));
        return p.string();
    }
    // A room with a floor, and one with a mesh whose position is not a number beside it.
    std::string good() { return model("room", {floorPart()}); }
    // The floor is the same as in good(), so a different result comes from the spike alone: one y
    // of its three corners is NaN.
    std::string broken() {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        return model("broken",
                     {floorPart(), {"spike", {{0, 1, 0}, {1, 1, 0}, {0, nan, 1}}, {0, 1, 2}}});
    }
    std::string apk(const std::string& file, const std::string& package) {
        EXPECT_TRUE(toolfix::writeHomeApk(tmp / file, package));
        return (tmp / file).string();
    }
};

// Counts line ends, not lines: text after the last newline adds nothing, so "a\nb" gives 1.
size_t lines(const std::string& s) { return size_t(std::count(s.begin(), s.end(), '\n')); }

// Status 3 (a serious finding) outranks 1 (an input that couldn't be loaded), which outranks 0.
// The cases put the missing file before and after the others, so neither the first nor the last
// input may decide alone.
TEST_F(ReportCommand, StatusIsTheWorstOfTheEnvironments) {
    const std::string room = good(), spike = broken();
    const std::string missing = (tmp / "missing.gltf").string();
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"report", room}, 0},
        {{"report", spike}, 3},
        {{"report", "--json", spike}, 3},
        {{"report", missing}, 1},
        {{"report", room, missing}, 1},
        {{"report", missing, spike}, 3},
        {{"report", spike, missing, room}, 3},
    };
    for (const Case& c : cases) {
        const ToolRun r = runTool(c.args);
        // Several cases start alike, so the message gives the number of arguments and the last one
        // to tell them apart.
        EXPECT_EQ(r.status, c.status) << c.args.size() << " " << c.args.back() << "\n" << r.out;
    }
    // The failure goes to stderr and the report to stdout, and a refused first input must not keep
    // the second from being reported.
    const ToolRun r = runTool({"report", missing, spike});
    EXPECT_NE(r.err.find("oenv-tool: " + missing + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Positions that aren't numbers in "), std::string::npos) << r.out;
    // The empty line comes before the second environment, also after one that failed.
    EXPECT_EQ(r.out.rfind("\n", 0), 0u) << r.out;
    // The reports end by naming the refused inputs and why: a missing file, a folder, a file
    // the FBX reader refuses.
    std::filesystem::create_directories(tmp / "folder.glb");
    const std::string folder = (tmp / "folder.glb").string(), fbx = (tmp / "scrap.fbx").string();
    ASSERT_TRUE(testing_support::writeFile(fbx, std::string_view("not an fbx at all")));
    // Three of the four inputs are refused and the room has no serious finding, so the status is
    // 1.
    const ToolRun all = runTool({"report", missing, room, folder, fbx});
    EXPECT_EQ(all.status, 1);
    const size_t summary = all.out.find("\nrefused 3 of 4 inputs:\n");
    ASSERT_NE(summary, std::string::npos) << all.out;
    // Searching only from the summary on keeps an earlier mention of the same path from satisfying
    // the checks below.
    const std::string tail = all.out.substr(summary);
    EXPECT_NE(tail.find("  " + missing + ": not a readable glTF file: " + missing + ": No such file or directory\n"),
              std::string::npos) << tail;
    EXPECT_NE(tail.find("  " + folder + ": not a readable glTF file: " + folder + ": Is a directory\n"),
              std::string::npos) << tail;
    // Only the start of this line is fixed; the reader's own reason after the colon is left open.
    EXPECT_NE(tail.find("  " + fbx + ": couldn't read " + fbx + ": "), std::string::npos) << tail;
}

TEST_F(ReportCommand, TextAndJsonLayout) {
    const std::string room = good();
    const ToolRun one = runTool({"report", room});
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_FALSE(one.out.empty());
    EXPECT_EQ(one.out.back(), '\n');
    const ToolRun two = runTool({"report", room, room});
    // Text reports are joined by one empty line, with none after the last. Comparing whole outputs
    // also requires that a repeated run prints the same text.
    EXPECT_EQ(two.out, one.out + "\n" + one.out);

    const ToolRun json = runTool({"report", "--json", room, room});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(lines(json.out), 2u) << json.out;
    // The cut falls just after the first newline, so both halves keep their line end and can be
    // compared whole. Without a newline, npos + 1 wraps to 0 and the comparison fails without
    // throwing.
    const size_t cut = json.out.find('\n') + 1;
    EXPECT_EQ(json.out.substr(0, cut), json.out.substr(cut));
    EXPECT_EQ(json.out.rfind("{", 0), 0u) << json.out;

    // Alone, --json names an input.
    const ToolRun alone = runTool({"report", "--json"});
    EXPECT_EQ(alone.status, 1);
    EXPECT_NE(alone.err.find("oenv-tool: --json: "), std::string::npos) << alone.err;
    EXPECT_EQ(alone.out, "");
}

TEST_F(ReportCommand, FootprintAndVistaAreOneEnvironment) {
    const std::string foot = apk("footprint.apk", "com.example.shell.alps");
    const std::string vista = apk("vista.apk", "com.example.shell.alps_vista");
    const ToolRun r = runTool({"report", "--json", foot + "+" + vista});
    // Findings, status 3, are accepted here; what matters is that the pair could be loaded.
    EXPECT_NE(r.status, 1) << r.err;
    EXPECT_EQ(lines(r.out), 1u) << r.out;
    EXPECT_NE(r.out.find("\"meshes\":2"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// Positions that are not numbers are packed, but not silently: pack prints the report's
// PROBLEM lines, word for word, and still makes its package.
TEST_F(ReportCommand, PackPrintsTheReportsProblemLines) {
    // OBJ faces count vertices from 1: the first two faces make the floor from vertices 1 to 4,
    // and the third is a triangle whose first corner, vertex 5, has nan as its y.
    const fs::path obj = tmp / "spike.obj";
    ASSERT_TRUE(testing_support::writeFile(
        obj,
        "v -6 0 -6\nv 6 0 -6\nv 6 0 6\nv -6 0 6\nv 0 nan 1\nv 1 1 0\nv 0 1 0\n"
        "f 1 3 2\nf 1 4 3\nf 5 6 7\n"));
    const ToolRun report = runTool({"report", obj.string()});
    ASSERT_EQ(report.status, 3) << report.out << report.err;
    std::string expected;
    // Copies each problem from its marker through the newline. With a marker at 10 and the line
    // end at 30, the length is 30 + 1 - 10 = 21. The search then goes on from that line end, so no
    // line is taken twice.
    for (size_t at = 0; (at = report.out.find("PROBLEM  ", at)) != std::string::npos;) {
        const size_t end = report.out.find('\n', at);
        expected += report.out.substr(at, end + 1 - at);
        at = end;
    }
    // An empty string is found in any text, so without this stop the check on pack's output would
    // pass with nothing to compare.
    ASSERT_FALSE(expected.empty()) << report.out;
    const ToolRun pack = runTool({"pack", (tmp / "spike.oenv").string(), obj.string()});
    ASSERT_EQ(pack.status, 0) << pack.err;
    // The lines were joined into one string, so pack must print them together and in the report's
    // order, with nothing between them.
    EXPECT_NE(pack.err.find(expected), std::string::npos) << pack.err;
    EXPECT_TRUE(fs::exists(tmp / "spike.oenv"));
    // A sound model gives no such line.
    const ToolRun plain = runTool({"pack", (tmp / "room.oenv").string(), good()});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err.find("PROBLEM"), std::string::npos) << plain.err;
}

}  // namespace
