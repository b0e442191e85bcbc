// orvel-home --bench as a child process on lavapipe, on a box room whose sides have their own
// colours: the one result line, the frame count, the camera modes, hiding by name, the
// pipeline cache's place and a lost device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tinyjson.h"
#include "runtime/tests/home_run.h"
#include "testing/test_files.h"

namespace {

using namespace homerun;

// A 6 x 4 x 6 m room around the origin, its six sides as objects of their own colours, each
// drawn from both faces.
fs::path writeRoom(const fs::path& dir, const std::string& name) {
    // Each colour is made of full or empty channels, so the centre pixel of a shot tells which
    // side the camera faces.
    const char* sides[6][2] = {{"Front", "1 0 0"}, {"Back", "0 1 0"},  {"Left", "0 0 1"},
                               {"Right", "1 1 0"}, {"Floor", "1 0 1"}, {"Ceiling", "0 1 1"}};
    // The corners run around the edge of each side; in any other order the two triangles built
    // from them below would not cover the rectangle.
    const char* corners[6][4] = {
        {"-3 0 -3", "3 0 -3", "3 4 -3", "-3 4 -3"}, {"-3 0 3", "3 0 3", "3 4 3", "-3 4 3"},
        {"-3 0 -3", "-3 0 3", "-3 4 3", "-3 4 -3"}, {"3 0 -3", "3 0 3", "3 4 3", "3 4 -3"},
        {"-3 0 -3", "3 0 -3", "3 0 3", "-3 0 3"},   {"-3 4 -3", "3 4 -3", "3 4 3", "-3 4 3"},
    };
    std::string mtl, obj = "mtllib room.mtl\n";
    for (int s = 0; s < 6; ++s) {
        mtl += std::string("newmtl ") + sides[s][0] + "\nKd " + sides[s][1] + "\n";
        for (const char* c : corners[s]) obj += std::string("v ") + c + "\n";
        // OBJ vertex numbers start at 1 and run on through the whole file, so side 2 begins at 2 *
        // 4 + 1 = 9.
        const int b = s * 4 + 1;
        const std::string i0 = std::to_string(b), i1 = std::to_string(b + 1),
                          i2 = std::to_string(b + 2), i3 = std::to_string(b + 3);
        obj += std::string("o ") + sides[s][0] + "\nusemtl " + sides[s][0] + "\n";
        // Two triangles share the diagonal from i0 to i2: side 0 gives 1 2 3 and 1 3 4. The next
        // line repeats them with opposite winding, 3 2 1 and 4 3 1, so back-face culling cannot
        // remove a wall seen from inside.
        obj += "f " + i0 + " " + i1 + " " + i2 + "\nf " + i0 + " " + i2 + " " + i3 + "\n";
        obj += "f " + i2 + " " + i1 + " " + i0 + "\nf " + i3 + " " + i2 + " " + i0 + "\n";
    }
    writeFile(dir / "room.mtl", mtl);
    writeFile(dir / name, obj);
    return dir / name;
}

// What one child run left behind. `result` counts only when `parsed` is true; `err` is kept mainly
// as the message of a failed check.
struct Ran {
    int status = -1;
    std::string out, err;
    tinyjson::Value result;
    bool parsed = false;
};

// Runs the program to its end, then reads both streams back from files in the run's folder. With
// pipes, a child that writes a lot would block while the parent is still waiting for it. The home
// path goes last, after any extra options.
Ran bench(HomeRun& r, const fs::path& home, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--bench", "--size", "256", "--unpaced"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(home.string());
    // A cache folder set by the test wins; otherwise the cache lands in the run's own folder,
    // where the tests look for it and where no earlier run can have left one.
    if (!r.env.count("XDG_CACHE_HOME")) r.env["XDG_CACHE_HOME"] = (r.dir / "cache").string();
    Ran s;
    const fs::path outFile = r.dir / "stdout.txt";
    const pid_t pid = fork();
    if (pid == 0) {
        // From here to execv only the child is affected: its environment and redirected streams do
        // not reach the test process.
        r.childEnv();
        const std::string err = (r.dir / "stderr.txt").string();
        // Exit codes 126 and 127 tell a failed redirection from a failed exec. _exit skips the
        // exit handlers and stdio buffers copied from the test process, which would otherwise run
        // or be written twice.
        if (!freopen(err.c_str(), "w", stderr) || !freopen(outFile.c_str(), "w", stdout))
            _exit(126);
        execv(ORVEL_HOME_EXE, HomeRun::argv(args).data());
        _exit(127);
    }
    s.status = HomeRun::waitFor(pid);
    s.out = readText(outFile);
    s.err = readText(r.dir / "stderr.txt");
    s.parsed = tinyjson::tryParse(s.out, s.result);
    return s;
}

// The order matters: the first test looks for each key from the place of the one before, and
// compares the number of keys too. A key added to the result line has to be added here at the same
// place.
const char* const kKeys[] = {
    "home",       "width",   "height",  "msaa",    "foveation", "fovStrength", "frames",
    "fps",        "makeAvg", "makeP95", "makeP99", "makeMax",   "cpuAvg",      "cpuP95",
    "cpuMax",     "gpuP10",  "gpuAvg",  "gpuP95",  "gpuMax",    "gapSd",       "gapMax",
    "overBudget", "hitches", "parseS",  "uploadS", "draws",     "early",       "walkedM",
    "peakRamMB",  "worst",   "moves",   "spikes"};

// The centre pixel of a binary PPM.
std::vector<int> centre(const fs::path& ppm) {
    const std::string text = readText(ppm);
    const std::string head = "P6\n256 256\n255\n";
    // The size must match exactly: 15 bytes of header and 196608 of pixels. Anything else gives an
    // empty vector, so callers assert a size of 3 before they index.
    if (text.size() != head.size() + 256 * 256 * 3 || text.rfind(head, 0) != 0) return {};
    // Row 128, column 128: (128 * 256 + 128) * 3 = 98688 bytes after the header.
    const size_t at = head.size() + (128 * 256 + 128) * 3;
    // Where char is signed, a full channel would read as -1 without the cast.
    return {uint8_t(text[at]), uint8_t(text[at + 1]), uint8_t(text[at + 2])};
}

TEST(BenchRun, OneResultLineWithKeysInOrder) {
    HomeRun r;
    // The quotes in the name make the result line escape them; the parsed "home" below must give
    // the name back unchanged.
    const fs::path home = writeRoom(r.dir.path, "room \"q\".obj");
    r.env["OH_BENCH_FRAMES"] = "60";
    const Ran s = bench(r, home);
    ASSERT_EQ(s.status, 0) << s.err;
    HomeRun::expectNoValidation();
    ASSERT_TRUE(s.parsed) << s.out;
    EXPECT_EQ(s.out.find('\n'), s.out.size() - 1) << "one line only";
    size_t at = 0;
    for (const char* k : kKeys) {
        // A key that stands before its predecessor is not found from `at` on, so wrong order fails
        // just as a missing key does.
        const size_t found = s.out.find(std::string("\"") + k + "\":", at);
        ASSERT_NE(found, std::string::npos) << k << " out of order in " << s.out;
        at = found;
    }
    EXPECT_EQ(s.result.objectValue.size(), std::size(kKeys));
    EXPECT_EQ(s.result["home"].strValue, "room \"q\".obj");
    EXPECT_EQ(s.result["frames"].intValue, 60);
    EXPECT_EQ(s.result["width"].intValue, 256);
    EXPECT_EQ(s.result["height"].intValue, 256);
    // The room has six objects, so more than six draws would mean that a side is counted twice;
    // the lower bound allows for sides out of view.
    EXPECT_GE(s.result["draws"].intValue, 3) << s.out;
    EXPECT_LE(s.result["draws"].intValue, 6) << s.out;
    EXPECT_TRUE(s.result["moves"].objectValue.empty());
    EXPECT_TRUE(has(s.err, "[orvel-home] bench: 256x256 per eye, ")) << s.err;
    EXPECT_TRUE(has(s.err, "[orvel-home] bench: load ")) << s.err;
    // The pipeline cache sits under the user's cache, not in the shared temporary folder.
    EXPECT_TRUE(fs::exists(r.dir / "cache" / "orvel-home" / "bench-pipelines.bin"));
}

// Five numbers make a fixed camera (yaw 90 looks at the blue left wall); four leave the
// orbit, which starts facing the red front wall. Slots 0 behave as 1.
TEST(BenchRun, FixedCameraOnlyWithFiveNumbers) {
    const struct {
        const char* cam;
        std::vector<int> rgb;
    } cases[] = {{"0,1.6,0,90,0", {0, 0, 255}}, {"0,1.6,0,90", {255, 0, 0}}};
    for (const auto& c : cases) {
        HomeRun r;
        const fs::path home = writeRoom(r.dir.path, "room.obj");
        r.env["OH_BENCH_FRAMES"] = "4";
        r.env["OH_BENCH_CAM"] = c.cam;
        r.env["OH_BENCH_SLOTS"] = "0";
        r.env["OH_BENCH_SHOT"] = (r.dir / "shot.ppm").string();
        r.env["OH_BENCH_PIPELINES"] = (r.dir / "own.bin").string();
        const Ran s = bench(r, home);
        ASSERT_EQ(s.status, 0) << s.err;
        EXPECT_EQ(s.result["frames"].intValue, 4) << s.out;
        const std::vector<int> px = centre(r.dir / "shot.ppm");
        ASSERT_EQ(px.size(), 3u) << c.cam;
        // The expected colours differ by 255 in two channels, so a tolerance of 3 cannot mistake
        // one wall for another.
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(px[size_t(i)], c.rgb[size_t(i)], 3) << c.cam;
        EXPECT_TRUE(fs::exists(r.dir / "own.bin")) << "OH_BENCH_PIPELINES wins";
        EXPECT_FALSE(fs::exists(r.dir / "cache" / "orvel-home" / "bench-pipelines.bin"));
    }
}

TEST(BenchRun, HiddenNamesAreNotDrawn) {
    HomeRun r;
    const fs::path home = writeRoom(r.dir.path, "room.obj");
    r.env["OH_BENCH_FRAMES"] = "4";
    r.env["OH_BENCH_CAM"] = "0,1.6,0,0,0";
    // Parts match inside a name: "Fro" hides Front and "Ceil" hides Ceiling. The empty part
    // between the commas must match nothing, or all six sides would go and no draws be left.
    r.env["OH_BENCH_HIDENAME"] = "Fro,,Ceil";
    r.env["OH_BENCH_SHOT"] = (r.dir / "shot.ppm").string();
    const Ran s = bench(r, home);
    ASSERT_EQ(s.status, 0) << s.err;
    // Looking ahead, five sides are in view (all but the back); two of them are hidden.
    EXPECT_EQ(s.result["draws"].intValue, 3) << s.out;
    // With the front wall gone the view ahead is empty.
    const std::vector<int> px = centre(r.dir / "shot.ppm");
    ASSERT_EQ(px.size(), 3u);
    // The channels cannot be negative, so a sum of 0 means that all three are 0.
    EXPECT_EQ(px[0] + px[1] + px[2], 0);
}

TEST(BenchRun, WalkWithMovesReportsThem) {
    HomeRun r;
    const fs::path home = writeRoom(r.dir.path, "room.obj");
    r.env["OH_BENCH_FRAMES"] = "30";
    r.env["OH_BENCH_WALK"] = "1";
    r.env["OH_BENCH_MOVES"] = "1";
    const Ran s = bench(r, home);
    ASSERT_EQ(s.status, 0) << s.err;
    ASSERT_TRUE(s.parsed) << s.out;
    const tinyjson::Value& moves = s.result["moves"];
    // Four kinds of move and the teleport count make five entries, present even for moves that did
    // not happen.
    EXPECT_EQ(moves.objectValue.size(), 5u) << s.out;
    // 30 frames at 1/120 s are all walking; the first three are not counted.
    EXPECT_EQ(moves["walk"]["frames"].intValue, 27) << s.out;
    // The run covers only 0.25 s, and the script's first teleport comes more than 4 s in.
    EXPECT_EQ(moves["teleports"].intValue, 0);
}

TEST(BenchRun, LostDevicePrintsTheFramesSoFar) {
    HomeRun r;
    const fs::path home = writeRoom(r.dir.path, "room.obj");
    r.env["OH_BENCH_FRAMES"] = "40";
    // The loss cuts a run of 40 frames short, yet it counts as a success: status 0 and a whole
    // result line for the 5 frames done.
    r.env["OH_TEST_DEVICE_LOSS_FRAME"] = "5";
    const Ran s = bench(r, home);
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_TRUE(has(s.err, "[orvel-home] bench: device lost (a GPU reset) after 5 frames\n"))
        << s.err;
    ASSERT_TRUE(s.parsed) << s.out;
    EXPECT_EQ(s.result["frames"].intValue, 5);
}

// A home that cannot be loaded leaves stdout empty, so whoever reads the result line never gets
// half of one; the reason goes to stderr alone.
TEST(BenchRun, FailuresGiveOne) {
    HomeRun r;
    const Ran s = bench(r, r.dir / "absent.obj");
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(s.err.rfind("[orvel-home] ", 0), 0u) << s.err;
}

}  // namespace
