// orvel-home --list on a synthetic Clay home: one line per mesh of its model file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clay/tests/model_writer.h"
#include "runtime/home_main.h"
#include "testing/zip_fixture.h"

namespace {

class ClayList : public ztest::TempDir {};

TEST_F(ClayList, ListsTheMeshesOfAClayHome) {
    // Two instances, one on each node, give the two rows searched for below, numbered 0 and 1.
    modelw::Model m = modelw::simple();
    m.mats = {modelw::mat("M/Stone.mat.asset")};
    m.nodes = {{"root"}, {"Rock", 0, {0, 2, 0}}};
    m.instances = {{0, 0}, {1, 0}};
    const std::filesystem::path scene = dir / "scene.zip", apk = dir / "clay.apk";
    ztest::writeZip(scene, {{"Models/Rock.fbx.opa", modelw::build(m)}});
    // The scene zip has to be complete on disk before this line, because its bytes are read back
    // and stored as an entry of the package.
    ztest::writeZip(apk, {{"assets/scene.zip", testing_support::readFile(scene)}});

    std::vector<std::string> args = {"orvel-home", "--list", apk.string()};
    // The pointers lead into the strings of args, so args must not grow or change while argv is in
    // use. The closing null matches what main receives and is not part of the count passed.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Both streams are captured around this call alone and collected before the first check, so a
    // failure can print them.
    const int status = orvelHomeMain(int(args.size()), argv.data());
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0) << err;
    EXPECT_NE(out.find("  0 overlay=0 sky=0 tex=1x1 verts=4 "), std::string::npos) << out;
    EXPECT_NE(out.find("  1 overlay=0 sky=0 tex=1x1 verts=4 "), std::string::npos) << out;
    EXPECT_EQ(out.find("  2 "), std::string::npos) << out;
    EXPECT_NE(out.find("M/Stone.mat.asset"), std::string::npos) << out;
    EXPECT_NE(err.find("[scene] Clay home "), std::string::npos) << err;
}

}  // namespace
