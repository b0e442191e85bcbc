// orvel-home --panorama as a child process on lavapipe: a box room whose six sides have their
// own colours, seen from inside; the picture, the side file and standard output, the heading,
// the spawn, and the failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/tests/home_run.h"
#include "stb_image.h"
#include "testing/test_files.h"

namespace {

using namespace homerun;

// Sides of the room, their OBJ colours and what they encode to in the picture.
struct Side {
    const char* name;
    const char* kd;
    uint8_t rgb[3];
};
const Side kSides[] = {
    {"Front", "1 0 0", {255, 0, 0}},   // z = -3
    {"Back", "0 1 0", {0, 255, 0}},    // z = +3
    {"Left", "0 0 1", {0, 0, 255}},    // x = -3
    {"Right", "1 1 0", {255, 255, 0}},  // x = +3
    {"Floor", "1 0 1", {255, 0, 255}},  // y = 0
    {"Ceiling", "0 1 1", {0, 255, 255}},  // y = 4
};
enum { kFront, kBack, kLeft, kRight, kFloor, kCeiling };

// A 6 x 4 x 6 m room around the origin, floor at y = 0; every side drawn from both faces.
fs::path writeRoom(const fs::path& dir) {
    std::string mtl, obj = "mtllib room.mtl\n";
    for (const Side& s : kSides) mtl += std::string("newmtl ") + s.name + "\nKd " + s.kd + "\n";
    const char* corners[6][4] = {
        {"-3 0 -3", "3 0 -3", "3 4 -3", "-3 4 -3"}, {"-3 0 3", "3 0 3", "3 4 3", "-3 4 3"},
        {"-3 0 -3", "-3 0 3", "-3 4 3", "-3 4 -3"}, {"3 0 -3", "3 0 3", "3 4 3", "3 4 -3"},
        {"-3 0 -3", "3 0 -3", "3 0 3", "-3 0 3"},   {"-3 4 -3", "3 4 -3", "3 4 3", "-3 4 3"},
    };
    for (int s = 0; s < 6; ++s) {
        for (const char* c : corners[s]) obj += std::string("v ") + c + "\n";
        const int b = s * 4 + 1;
        obj += std::string("o ") + kSides[s].name + "\nusemtl " + kSides[s].name + "\n";
        const std::string i[4] = {std::to_string(b), std::to_string(b + 1), std::to_string(b + 2),
                                  std::to_string(b + 3)};
        obj += "f " + i[0] + " " + i[1] + " " + i[2] + "\nf " + i[0] + " " + i[2] + " " + i[3] +
               "\n";
        obj += "f " + i[2] + " " + i[1] + " " + i[0] + "\nf " + i[3] + " " + i[2] + " " + i[0] +
               "\n";
    }
    writeFile(dir / "room.mtl", mtl);
    writeFile(dir / "room.obj", obj);
    return dir / "room.obj";
}

struct Shot {
    int status = -1;
    std::string out, err;
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* at(int x, int y) const { return &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3]; }
};

Shot panorama(HomeRun& r, const fs::path& png, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--panorama", png.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    r.env["XDG_CACHE_HOME"] = (r.dir / "cache").string();
    // Standard output to a file of its own.
    Shot s;
    const fs::path stdoutFile = r.dir / "stdout.txt";
    const pid_t pid = fork();
    if (pid == 0) {
        r.childEnv();
        const std::string err = (r.dir / "stderr.txt").string();
        if (!freopen(err.c_str(), "w", stderr) || !freopen(stdoutFile.c_str(), "w", stdout))
            _exit(126);
        execv(ORVEL_HOME_EXE, HomeRun::argv(args).data());
        _exit(127);
    }
    s.status = HomeRun::waitFor(pid);
    s.out = readText(stdoutFile);
    s.err = readText(r.dir / "stderr.txt");
    int n = 0;
    if (uint8_t* px = stbi_load(png.c_str(), &s.w, &s.h, &n, 3)) {
        s.rgb.assign(px, px + size_t(s.w) * size_t(s.h) * 3);
        stbi_image_free(px);
    }
    return s;
}

void expectSide(const Shot& s, int x, int y, int side, const char* what) {
    const uint8_t* p = s.at(x, y);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(p[c], kSides[side].rgb[c], 3)
            << what << ": " << kSides[side].name << " expected at " << x << "," << y;
}

// The median of 72 rays from the centre of a square room of half-size 3 m.
constexpr const char* kRoomRadius = "3.310";

TEST(PanoramaRun, BoxRoomFromInside) {
    HomeRun r;
    const fs::path room = writeRoom(r.dir.path);
    const fs::path png = r.dir / "pano.png";
    const Shot s = panorama(r, png, {"--size", "512", "--cam", "0,1.6,0,0", room.string()});
    ASSERT_EQ(s.status, 0) << s.err;
    HomeRun::expectNoValidation();
    ASSERT_EQ(s.w, 512);
    ASSERT_EQ(s.h, 256);
    const std::string line = std::string("{\"width\": 512, \"eyeHeight\": 1.600, \"domeRadius\": ") +
                             kRoomRadius + "}\n";
    EXPECT_EQ(s.out, line);
    EXPECT_EQ(readText(png.string() + ".json"), line);
    EXPECT_FALSE(fs::exists(png.string() + ".part"));
    EXPECT_FALSE(fs::exists(png.string() + ".json.part"));
    // Longitude grows to the right from -180 degrees at the left edge; +x is a quarter turn
    // right of ahead (-z).
    const int W = s.w, H = s.h;
    expectSide(s, W / 2, H / 2, kFront, "ahead");
    expectSide(s, 3 * W / 4, H / 2, kRight, "right");
    expectSide(s, W / 4, H / 2, kLeft, "left");
    expectSide(s, 4, H / 2, kBack, "behind");
    expectSide(s, W / 2, 3, kCeiling, "up");
    expectSide(s, W / 3, H - 4, kFloor, "down");
}

TEST(PanoramaRun, HeadingTurnsThePicture) {
    HomeRun r;
    const fs::path room = writeRoom(r.dir.path);
    const fs::path png = r.dir / "pano.png";
    // Width 4096x10 uses 4096; 700 is even already: the height of --size is never used.
    const Shot s = panorama(r, png, {"--size", "700x10", "--cam", "0,1.6,0,90", room.string()});
    ASSERT_EQ(s.status, 0) << s.err;
    ASSERT_EQ(s.w, 700);
    ASSERT_EQ(s.h, 350);
    // A heading of 90 degrees centres what the second face (looking along -x) shows.
    expectSide(s, s.w / 2, s.h / 2, kLeft, "heading 90, centre");
    expectSide(s, 3 * s.w / 4, s.h / 2, kFront, "heading 90, right");
}

TEST(PanoramaRun, SpawnSetsTheSideFilesEyeHeight) {
    HomeRun r;
    const fs::path room = writeRoom(r.dir.path);
    const fs::path png = r.dir / "pano.png";
    const Shot s = panorama(r, png, {"--size", "512", "--cam", "1,0.5,1,45", "--spawn",
                                     room.string()});
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_TRUE(has(s.err, "[orvel-home] spawn view: (")) << s.err;
    EXPECT_EQ(s.out.rfind("{\"width\": 512, \"eyeHeight\": 1.600, \"domeRadius\": ", 0), 0u)
        << s.out;
    EXPECT_EQ(readText(png.string() + ".json"), s.out);
}

TEST(PanoramaRun, Failures) {
    HomeRun r;
    const fs::path room = writeRoom(r.dir.path);
    // The output's folder does not exist: no picture, no side file.
    const fs::path missing = r.dir / "no" / "pano.png";
    Shot s = panorama(r, missing, {"--size", "512", room.string()});
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.err.substr(s.err.find("[orvel-home] panorama failed")),
              "[orvel-home] panorama failed\n");
    EXPECT_EQ(s.out, "");
    EXPECT_FALSE(fs::exists(r.dir / "no"));

    // Too wide for the encoder: refused before the home is even read.
    s = panorama(r, r.dir / "wide.png", {"--size", "26756", (r.dir / "absent.obj").string()});
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.err, "[orvel-home] panorama failed\n");
    EXPECT_FALSE(fs::exists(r.dir / "wide.png"));

    // A home that does not load.
    s = panorama(r, r.dir / "x.png", {"--size", "512", (r.dir / "absent.obj").string()});
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.err.rfind("[orvel-home] ", 0), 0u) << s.err;
    EXPECT_FALSE(fs::exists(r.dir / "x.png"));

    // A side file that cannot be written: one line, still a success.
    const fs::path png = r.dir / "pano.png";
    fs::create_directories(png.string() + ".json");
    writeFile(png.string() + ".json/keep", "x");
    s = panorama(r, png, {"--size", "512", room.string()});
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.w, 512);
    EXPECT_NE(s.out.find("\"width\": 512"), std::string::npos);
    EXPECT_NE(s.err.find("[orvel-home] "), std::string::npos);
}

}  // namespace
