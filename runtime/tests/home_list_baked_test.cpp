// orvel-home --list on a package carrying a baked scene: its meshes, read without their homes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "package/oenv_writer.h"
#include "runtime/home_main.h"
#include "testing/baked_scene_writer.h"
#include "testing/env_guard.h"
#include "testing/test_files.h"

namespace {

TEST(HomeMain, ListsTheMeshesOfABakedPackage) {
    testing_support::TempDir tmp("orvel-list-baked");
    testing_support::EnvGuard guard("ORVEL_OENV_CACHE");
    // Points the cache into the temporary folder, so that the test does not depend on what an
    // earlier run left elsewhere.
    setenv("ORVEL_OENV_CACHE", (tmp / "cache").c_str(), 1);
    HslScene s;
    // This home is named as the source but never created here, so the listing can succeed only
    // from the baked data.
    s.sources = {"homes/home.apk"};
    for (const char* name : {"Wall", "Chair"}) {
        MeshData m;
        m.name = name;
        m.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
        m.indices = {0, 1, 2};
        m.vertexCount = 3;
        m.indexCount = 3;
        m.program = "builtin/lit";
        s.meshes.push_back(m);
    }
    // Only the second mesh gets a picture, so the two lines show both tex=0x0 and tex=2x4. The 32
    // bytes are 2 * 4 pixels of 4 bytes each.
    s.meshes[1].hasBaseColor = 1;
    s.meshes[1].baseColorWidth = 2;
    s.meshes[1].baseColorHeight = 4;
    s.meshes[1].baseColorPixels.assign(32, 200);
    OenvManifest m;
    m.name = "Baked";
    m.scene = "scene.bin";
    const std::string pkg = (tmp / "baked.oenv").string();
    std::string error;
    // The member has to carry the name that m.scene gives.
    ASSERT_TRUE(oenvWrite(pkg, m, {{"scene.bin", "", bakedtest::writeScene(s), 1}}, error, {}))
        << error;

    std::vector<std::string> args = {"orvel-home", "--list", pkg};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay unchanged until the call
    // returns; the closing null is not counted in argc.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = orvelHomeMain(int(args.size()), argv.data());
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(out,
              "  0 overlay=0 sky=0 tex=0x0 verts=3 uv2=0 lm=0 Wall | builtin/lit\n"
              "  1 overlay=0 sky=0 tex=2x4 verts=3 uv2=0 lm=0 Chair | builtin/lit\n");
}

}  // namespace
