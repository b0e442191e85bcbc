// The orvel-home command line, run in-process: --version, the list mode on a synthetic home and
// on a public model, and the modes that are not built yet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "import/tests/home_apk.h"
#include "runtime/home_main.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;
using homeapk::document;
using homeapk::entity;
using homeapk::meshComponent;
using homeapk::position;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), "orvel-home");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Outcome r;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    r.status = orvelHomeMain(int(args.size()), argv.data());
    r.out = ::testing::internal::GetCapturedStdout();
    r.err = ::testing::internal::GetCapturedStderr();
    return r;
}

TEST(HomeMain, VersionNamesTheBuildDateAndSceneFormat) {
    const Outcome r = run({"--list", "--version", "ignored.apk"});
    EXPECT_EQ(r.status, 0);
    // "Oct 21 2026": a month name, a day of two places, a year of four digits.
    const std::string date = buildDate();
    ASSERT_EQ(date.size(), 11u) << date;
    EXPECT_NE(std::string("JanFebMarAprMayJunJulAugSepOctNovDec").find(date.substr(0, 3)),
              std::string::npos);
    EXPECT_EQ(date[3], ' ');
    EXPECT_TRUE(date[4] == ' ' || std::isdigit(uint8_t(date[4])));
    EXPECT_TRUE(std::isdigit(uint8_t(date[5])));
    EXPECT_EQ(date[6], ' ');
    for (int i = 7; i < 11; ++i) EXPECT_TRUE(std::isdigit(uint8_t(date[i])));
    EXPECT_EQ(r.out, "orvel-home " + buildDate() + ", scene format 13\n");
}

TEST(HomeMain, ListsTheMeshesOfASyntheticHome) {
    testing_support::TempDir tmp("orvel-list");
    homeapk::Home h;
    const uint64_t wall =
        h.mesh("m/wall.mesh",
               homeapk::meshRecord({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}, {0, 1, 2, 2, 1, 3}));
    const uint64_t chair = h.mesh("m/chair.mesh");
    const uint64_t nav = h.mesh("m/floor_navmesh.mesh");
    h.top =
        h.doc("space.hstf", document({entity("a", "Wall", {position(1, 0, 0), meshComponent(wall)}),
                                      entity("b", "Chair", {meshComponent(chair)}),
                                      entity("c", "Floor", {meshComponent(nav)})}));
    const fs::path apk = tmp / "home.apk";
    ASSERT_TRUE(homeapk::writeApk(apk, h.sceneZip(tmp / "scene.tmp"), "com.example.home"));
    const Outcome r = run({"--list", apk.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "  0 overlay=0 sky=0 tex=1x1 verts=4 uv2=0 lm=0 Wall | \n"
              "  1 overlay=0 sky=0 tex=1x1 verts=3 uv2=0 lm=0 Chair | \n"
              "  2 overlay=1 sky=0 tex=1x1 verts=3 uv2=0 lm=0 Floor | \n");
    EXPECT_NE(r.err.find("[scene] 1 APK(s), 3 meshes"), std::string::npos);

    const Outcome bad = run({"--list", (tmp / "missing.apk").string()});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("[orvel-home] not a loadable home"), std::string::npos) << bad.err;
}

// A sky mesh with a base colour is written as a PPM when OH_DUMP_SKY names a file, and its
// first vertices are listed.
TEST(HomeMain, ListDumpsTheSkyPicture) {
    testing_support::TempDir tmp("orvel-list-sky");
    homeapk::Home h;
    const uint64_t sky = h.mesh("m/sky.mesh");
    h.top = h.doc("space.hstf",
                  document({entity(
                      "s", "Sky",
                      {homeapk::component("SkyboxPlatformComponent",
                                          R"({"skyboxMesh":)" + homeapk::ref(sky, 0x11) + "}")})}));
    const fs::path apk = tmp / "home.apk";
    ASSERT_TRUE(homeapk::writeApk(apk, h.sceneZip(tmp / "scene.tmp")));
    const fs::path ppm = tmp / "sky.ppm";
    setenv("OH_DUMP_SKY", ppm.c_str(), 1);
    const Outcome r = run({"--list", apk.string()});
    unsetenv("OH_DUMP_SKY");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "  0 overlay=0 sky=1 tex=1x1 verts=3 uv2=0 lm=0 Sky | \n"
              "    v0 pos (0.00 0.00 0.00) uv (0.000 0.000)\n"
              "    v1 pos (1.00 0.00 0.00) uv (0.000 0.000)\n"
              "    v2 pos (0.00 1.00 0.00) uv (0.000 0.000)\n");
    const auto bytes = testing_support::readFile(ppm);
    const std::string head = "P6\n1 1\n255\n";
    ASSERT_EQ(bytes.size(), head.size() + 3);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + long(head.size())), head);
}

TEST(HomeMain, ListsAPublicModel) {
    const fs::path glb =
        testing_support::sharedDir() /
        "testdata/assimp/test/models/glTF2/BoxTextured-glTF-Binary/BoxTextured.glb";
    if (testing_support::sharedDir().empty() || !fs::exists(glb)) GTEST_SKIP() << "no " << glb;
    const Outcome r = run({"--list", glb.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string suffix = " | builtin/clay.surface/0/shader\n";
    EXPECT_EQ(r.out.rfind("  0 overlay=0 sky=0 tex=", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" verts=24 uv2=0 lm=0 "), std::string::npos) << r.out;
    ASSERT_GE(r.out.size(), suffix.size());
    EXPECT_EQ(r.out.substr(r.out.size() - suffix.size()), suffix);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
}

TEST(HomeMain, ModesNotBuiltYetAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{}, 1, "[orvel-home] the VR scene mode is not built yet\n"},
        {{"--list"}, 1, "[orvel-home] the VR scene mode is not built yet\n"},
        {{"--system", "home.apk"}, 1, "[orvel-home] the system mode is not built yet\n"},
        {{"--bench"},
         2,
         "usage: orvel-home --bench <footprint.apk> [vista.apk] [--seconds N] [--size WxH] "
         "[--hz N] [--unpaced]\n"},
        {{"--snapshot", "out.ppm"},
         2,
         "usage: orvel-home --snapshot out.ppm [--cam x,y,z,yaw,pitch] "
         "[--size N] <footprint.apk> [vista.apk]\n"},
        {{"--bench", "a.apk"}, 1, "[orvel-home] the benchmark is not built yet\n"},
        {{"--panorama", "p.png", "a.apk"}, 1, "[orvel-home] the panorama mode is not built yet\n"},
        // Without a home the panorama output is ignored; a value-less option is a home path.
        {{"--panorama", "p.png"}, 1, "[orvel-home] the VR scene mode is not built yet\n"},
        {{"--snapshot"}, 1, "[orvel-home] the VR scene mode is not built yet\n"},
    };
    for (const Case& c : cases) {
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
