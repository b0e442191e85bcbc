// The orvel-home command line, run in-process: --version, the list mode on a synthetic home and
// on a public model, the modes that are not built yet, the argument table and registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "import/tests/home_apk.h"
#include "runtime/home_main.h"
#include "core/hsl_scene.h"
#include "import/hsl_scene.h"
#include "testing/env_guard.h"
#include "testing/test_files.h"
#include "testing/zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using homeapk::document;
using homeapk::entity;
using homeapk::meshComponent;
using homeapk::position;

// The status starts at -1, which none of the tests expects, so a result that was never filled in
// cannot pass.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Calls the program's entry point in this process and collects its exit status and both streams.
// The program name goes in before the pointers are taken, since inserting into the vector moves
// the strings and would leave earlier pointers dangling.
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

// --version wins although --list comes first and a home follows; the named file does not exist, so
// the answer cannot depend on reading it.
TEST(HomeMain, VersionNamesTheBuildDateAndSceneFormat) {
    const Outcome r = run({"--list", "--version", "ignored.apk"});
    EXPECT_EQ(r.status, 0);
    // "Oct 21 2026": a month name, a day of two places, a year of four digits.
    const std::string date = buildDate();
    ASSERT_EQ(date.size(), 11u) << date;
    EXPECT_NE(std::string("JanFebMarAprMayJunJulAugSepOctNovDec").find(date.substr(0, 3)),
              std::string::npos);
    EXPECT_EQ(date[3], ' ');
    // A day below 10 has a space in its first place, as in "Oct  5 2026". The casts keep isdigit
    // defined for characters that would be negative as plain char.
    EXPECT_TRUE(date[4] == ' ' || std::isdigit(uint8_t(date[4])));
    EXPECT_TRUE(std::isdigit(uint8_t(date[5])));
    EXPECT_EQ(date[6], ' ');
    for (int i = 7; i < 11; ++i) EXPECT_TRUE(std::isdigit(uint8_t(date[i])));
    // The scene format number is spelled out, so raising it means changing this line as well.
    EXPECT_EQ(r.out, "orvel-home " + buildDate() + ", scene format 13\n");
}

// Builds a home of three entities, packs its scene archive into an APK and compares the whole
// listing. The names printed are those of the entities, not the mesh paths.
TEST(HomeMain, ListsTheMeshesOfASyntheticHome) {
    testing_support::TempDir tmp("orvel-list");
    homeapk::Home h;
    // Four corners and two triangles, so this line shows verts=4 where the default mesh shows 3.
    const uint64_t wall =
        h.mesh("m/wall.mesh",
               homeapk::meshRecord({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}, {0, 1, 2, 2, 1, 3}));
    const uint64_t chair = h.mesh("m/chair.mesh");
    // Built just like the chair apart from its names, yet listed with overlay=1: the overlay mark
    // follows from the naming.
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
    // The summary goes to the error stream, which keeps standard output to the mesh lines alone.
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
    // The mesh is reached through a skybox component instead of a mesh component, and that gives
    // it sky=1.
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
    // Unset straight after the run and before any assertion, so that a failed ASSERT cannot leave
    // the variable set for later tests.
    unsetenv("OH_DUMP_SKY");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "  0 overlay=0 sky=1 tex=1x1 verts=3 uv2=0 lm=0 Sky | \n"
              "    v0 pos (0.00 0.00 0.00) uv (0.000 0.000)\n"
              "    v1 pos (1.00 0.00 0.00) uv (0.000 0.000)\n"
              "    v2 pos (0.00 1.00 0.00) uv (0.000 0.000)\n");
    const auto bytes = testing_support::readFile(ppm);
    const std::string head = "P6\n1 1\n255\n";
    // One pixel of three bytes follows the header, matching tex=1x1. The size has to be settled
    // first, because the next line builds a string from the leading bytes without checking that
    // they exist.
    ASSERT_EQ(bytes.size(), head.size() + 3);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + long(head.size())), head);
}

TEST(HomeMain, ListsAPublicModel) {
    const fs::path glb =
        testing_support::sharedDir() /
        "testdata/assimp/test/models/glTF2/BoxTextured-glTF-Binary/BoxTextured.glb";
    // An empty shared folder would turn the path into a relative one, so it is tested as well as
    // the file itself. Without the shared files the test is skipped, not failed.
    if (testing_support::sharedDir().empty() || !fs::exists(glb)) GTEST_SKIP() << "no shared test file " << glb;
    const Outcome r = run({"--list", glb.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string suffix = " | builtin/clay.surface/0/shader\n";
    // rfind with position 0 matches at the very start or not at all, so this is a prefix test. The
    // texture size is left open.
    EXPECT_EQ(r.out.rfind("  0 overlay=0 sky=0 tex=", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" verts=24 uv2=0 lm=0 "), std::string::npos) << r.out;
    // Must stop the test when the text is shorter than the suffix, since the unsigned subtraction
    // below would wrap round and substr would throw.
    ASSERT_GE(r.out.size(), suffix.size());
    EXPECT_EQ(r.out.substr(r.out.size() - suffix.size()), suffix);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
}

// A public glTF sample wrapped as a home: .gltf + .bin + image in home.ovrscene, inside the
// scene archive of an APK.
TEST(HomeMain, ListsAWrappedGltfHome) {
    const fs::path d = testing_support::sharedDir() / "testdata/assimp/test/models/glTF2/BoxTextured-glTF";
    if (testing_support::sharedDir().empty() || !fs::exists(d)) GTEST_SKIP() << "no shared test file " << d;
    testing_support::TempDir tmp("orvel-list-gltf");
    std::vector<ztest::Member> files;
    // The members keep their own file names, because the .gltf refers to its .bin and its image by
    // relative name.
    for (const char* f : {"BoxTextured.gltf", "BoxTextured0.bin", "CesiumLogoFlat.png"})
        files.push_back({f, testing_support::readFile(d / f), zipio::Level::Default});
    ztest::writeZip(tmp / "home.ovrscene", files);
    // Each archive is written to disk and read back as a member of the next one: home.ovrscene
    // inside scene.zip inside home.apk.
    ztest::writeZip(tmp / "scene.zip", {{"home.ovrscene", testing_support::readFile(tmp / "home.ovrscene")}});
    const fs::path apk = tmp / "home.apk";
    ztest::writeZip(apk, {{"assets/scene.zip", testing_support::readFile(tmp / "scene.zip")}});
    const Outcome r = run({"--list", apk.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("  0 overlay=0 sky=0 tex=211x211 verts=24 ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" Mesh | "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[scene] glTF .ovrscene home"), std::string::npos) << r.err;

    // Loads the same APK again through the library to look at the format recorded for its source.
    HslScene scene;
    std::string error;
    ASSERT_TRUE(loadHslScene({apk.string()}, scene, error)) << error;
    ASSERT_EQ(scene.sourceInfos.size(), 1u);
    EXPECT_EQ(scene.sourceInfos[0].format, "Clay (.ovrscene)");
}

// Separates the two kinds of failure: status 2 with a usage line when a mode lacks its home, and
// status 1 when the arguments are complete but the work fails. The error text is compared whole,
// so nothing else may be printed before it.
TEST(HomeMain, ModesNotBuiltYetAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--bench"},
         2,
         "usage: orvel-home --bench <footprint.apk> [vista.apk] [--seconds N] [--size WxH] "
         "[--hz N] [--unpaced]\n"},
        {{"--snapshot", "out.ppm"},
         2,
         "usage: orvel-home --snapshot out.ppm [--cam x,y,z,yaw,pitch] "
         "[--size N] <footprint.apk> [vista.apk]\n"},
        // Too wide for the PNG encoder: refused before the home is read.
        {{"--panorama", "p.png", "--size", "26756", "a.apk"}, 1, "[orvel-home] panorama failed\n"},
    };
    for (const Case& c : cases) {
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
}

// Like run, but stops after parsing, so no home is opened and the paths in the table need not
// exist. The argument strings die on return, so what the tests read from the command must be its
// own copy.
HomeCommand parse(std::vector<std::string> args) {
    args.insert(args.begin(), "orvel-home");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return parseHomeCommand(int(args.size()), argv.data());
}

TEST(HomeMain, CommandLineTable) {
    testing_support::EnvGuard sys("OH_SYSTEM");
    // The variable alone turns a plain home into SystemVr, as the end of this test shows, so a
    // value from the caller's environment would upset the SceneVr rows.
    unsetenv("OH_SYSTEM");
    using V = std::vector<std::string>;
    struct Case {
        V args;
        HomeMode mode;
        V homes;
    };
    // The rows fix how options are consumed and which mode wins. An option takes its value first:
    // in "--panorama --list a.apk" the word --list is the picture's name, so the mode stays
    // Panorama. Among modes, --list beats --bench, --bench and --panorama beat --snapshot, and
    // --install and --register beat --version. --system counts only in front; after a home it is
    // taken as another path. Without a home, --list and --panorama fall back to SceneVr, while
    // --snapshot asks for its usage line.
    const std::vector<Case> cases = {
        {{}, HomeMode::SceneVr, {}},
        // A value-taking option as the last argument is a home path.
        {{"--size"}, HomeMode::SceneVr, {"--size"}},
        {{"a.apk", "--cam"}, HomeMode::SceneVr, {"a.apk", "--cam"}},
        {{"--seconds"}, HomeMode::SceneVr, {"--seconds"}},
        {{"--register"}, HomeMode::SceneVr, {"--register"}},
        // A value that begins with "--" is still a value.
        {{"--panorama", "--list", "a.apk"}, HomeMode::Panorama, {"a.apk"}},
        {{"--panorama", "p.png"}, HomeMode::SceneVr, {}},
        {{"--snapshot", "o.ppm"}, HomeMode::SnapshotUsage, {}},
        {{"--snapshot"}, HomeMode::SceneVr, {"--snapshot"}},
        {{"--list"}, HomeMode::SceneVr, {}},
        {{"--bench", "--list", "a.apk"}, HomeMode::List, {"a.apk"}},
        {{"--bench", "a.apk", "--snapshot", "o.ppm"}, HomeMode::Bench, {"a.apk"}},
        {{"--panorama", "p.png", "--snapshot", "o.ppm", "a.apk"}, HomeMode::Panorama, {"a.apk"}},
        {{"a.apk", "--system"}, HomeMode::SceneVr, {"a.apk", "--system"}},
        {{"--system", "a.apk"}, HomeMode::SystemVr, {"a.apk"}},
        {{"--list", "--version"}, HomeMode::Version, {}},
        {{"--install", "--version"}, HomeMode::Install, {}},
        {{"a.apk", "--register", "m.vrmanifest", "--version"}, HomeMode::Register, {"a.apk"}},
    };
    for (const Case& c : cases) {
        const HomeCommand h = parse(c.args);
        // Joins the arguments into a label, so a failing row can be told from the others.
        std::string all;
        for (const std::string& a : c.args) all += a + " ";
        EXPECT_EQ(h.mode, c.mode) << all;
        EXPECT_EQ(h.homes, c.homes) << all;
    }
    EXPECT_EQ(parse({"a", "--register", "m.vrmanifest"}).manifest, "m.vrmanifest");

    // --cam keeps the fields that do not read; --size reads one or two numbers.
    HomeCommand h = parse({"--cam", "1,2", "--size", "300"});
    // "1,2" fills x and y only; z, yaw and pitch stay at 0.
    EXPECT_EQ(std::vector<float>(h.cam, h.cam + 5), (std::vector<float>{1, 2, 0, 0, 0}));
    EXPECT_EQ(h.width, 300u);
    EXPECT_EQ(h.height, 0u);
    h = parse({"--size", "4096x10", "--seconds", "2.5", "--hz", "72"});
    EXPECT_EQ(h.width, 4096u);
    EXPECT_EQ(h.height, 10u);
    EXPECT_EQ(h.seconds, 2.5);
    EXPECT_EQ(h.hz, 72.0f);
    // Text without a leading number gives 0, the same as no --size at all.
    EXPECT_EQ(parse({"--size", "x"}).width, 0u);
    // The benchmark settles the size: none without --size, else a square from one number.
    h = parse({"--bench", "a.apk"});
    EXPECT_EQ(h.width, 0u);
    EXPECT_EQ(h.height, 0u);
    h = parse({"--bench", "a.apk", "--size", "512"});
    EXPECT_EQ(h.width, 512u);
    EXPECT_EQ(h.height, 512u);

    setenv("OH_SYSTEM", "", 1);
    EXPECT_EQ(parse({"a.apk"}).mode, HomeMode::SystemVr);
    // An explicit mode still wins over the variable.
    EXPECT_EQ(parse({"--list", "a.apk"}).mode, HomeMode::List);
}

// Runs registration against a simulated VR runtime steered by the JSON script that ORVEL_VR_SIM
// names. It goes through success, a manifest the runtime rejects, a missing manifest and a runtime
// that does not start; each failure gives status 1 with its own message.
TEST(HomeMain, RegistersAManifestWithTheSimulation) {
    testing_support::EnvGuard sim("ORVEL_VR_SIM");
    testing_support::TempDir tmp("orvel-register");
    const fs::path script = tmp / "sim.json";
    const fs::path manifest = tmp / "app.vrmanifest";
    testing_support::writeFile(
        manifest, R"({"applications": [{"app_key": "test.app", "binary_path_linux": "/x"}]})");
    testing_support::writeFile(script, R"({"out": ")" + (tmp / "out").string() + R"("})");
    setenv("ORVEL_VR_SIM", script.c_str(), 1);

    Outcome r = run({"--register", manifest.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "[orvel-home] AddApplicationManifest(" + manifest.string() + "): None\n");
    // The message alone would not prove the registration, so the key is also looked for in the
    // state that the simulation writes to its "out" folder.
    EXPECT_NE(testing_support::readText(tmp / "out" / "state.json").find("\"test.app\""),
              std::string::npos);

    const fs::path bad = tmp / "bad.vrmanifest";
    // Valid JSON without an applications list: the file exists, so the refusal comes from
    // AddApplicationManifest and carries its error name.
    testing_support::writeFile(bad, "{}");
    r = run({"--register", bad.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "[orvel-home] AddApplicationManifest(" + bad.string() + "): ManifestInvalid\n");

    r = run({"--register", "no/such.vrmanifest"});
    EXPECT_EQ(r.status, 1);
    // A missing file gets a message of its own, with no AddApplicationManifest result in it.
    EXPECT_EQ(r.err, "[orvel-home] no such manifest: no/such.vrmanifest\n");

    // Rewrites the script under the same path, so the variable needs no change. The manifest is
    // the one accepted above, which leaves the failed start as the only reason for an error, and
    // the text from the script appears in the message.
    testing_support::writeFile(script, R"({"init": {"error": 7, "text": "no server"}})");
    r = run({"--register", manifest.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[orvel-home] VR_Init: no server\n");
}

}  // namespace
