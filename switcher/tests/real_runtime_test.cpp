// The real orvel-home started by the switcher on lavapipe: a thumbnail of a package holding a
// model, and SteamVR's background picture in home-app mode.
#include <gtest/gtest.h>

#include "platform/vr_sim.h"
#include "switcher/background.h"
#include "switcher/env_library.h"
#include "switcher/tests/run_program.h"
#include "switcher/thumbs.h"
#include "switcher/tests/fake_home.h"

namespace {

using namespace switcher_test;

const fs::path kBox = fs::path(ORVEL_SHARED_DIR) /
                      "testdata/assimp/test/models/glTF2/BoxTextured-glTF-Binary/BoxTextured.glb";

// A scratch root whose bin/orvel-home is the real runtime, and one package holding the box.
struct RealRoot : Scratch {
    testing_support::EnvGuard asan_{"ASAN_OPTIONS"};
    bool ready = false;
    RealRoot() {
        // The loader unloads the driver before the runtime exits, so what the driver keeps
        // cannot be told from the runtime's own leaks; address checks stay on.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        if (!fs::exists(kBox)) return;
        fs::create_directories(root / "bin");
        fs::create_symlink(ORVEL_HOME_EXE, root / "bin" / "orvel-home");
        OenvManifest m;
        m.name = "Box";
        m.models = {"models/BoxTextured.glb"};
        OenvMember box;
        box.name = m.models[0];
        box.data = testing_support::readFile(kBox);
        std::string error;
        ready = oenvWrite((envs / "box.oenv").string(), m, {box}, error, {});
        EXPECT_TRUE(ready) << error;
    }
};

TEST(SwitcherRealRuntime, ThumbsMakesAPictureTheNextScanShows) {
    RealRoot r;
    if (!r.ready) GTEST_SKIP() << "shared sample file absent: " << kBox;
    testing::internal::CaptureStderr();
    EXPECT_EQ(thumbsCommand(), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[orvel-switcher] 1 thumbnails made\n"), std::string::npos) << log;
    const testing_support::Bytes ppm = testing_support::readFile(thumbPath("box.oenv\n"));
    const std::string head(ppm.begin(), ppm.begin() + std::min<size_t>(ppm.size(), 15));
    EXPECT_EQ(head, "P6\n384 384\n255\n");
    const std::vector<Env> envs = scanEnvs();
    ASSERT_EQ(envs.size(), 1u);
    EXPECT_EQ(envs[0].width, 384);
    EXPECT_EQ(envs[0].height, 384);
    EXPECT_EQ(envs[0].pixels.size(), size_t(384) * 384 * 4);
}

TEST(SwitcherRealRuntime, HomeAppModeMakesAPngBackground) {
    RealRoot r;
    if (!r.ready) GTEST_SKIP() << "shared sample file absent: " << kBox;
    // A tiny picture of nothing tells whether this runtime has the mode.
    const Ran probe =
        runProgram(ORVEL_HOME_EXE, {"--panorama", (r.dir / "probe.png").string(), "--size", "16",
                                    (r.envs / "box.oenv").string()});
    if (probe.err.find("is not built yet") != std::string::npos)
        GTEST_SKIP() << "orvel-home has no --panorama yet";
    vr::sim::reset();
    ASSERT_TRUE(vr::sim::configure("{}"));
    vr::InitError e = 0;
    ASSERT_TRUE(vr::init(vr::AppType::Overlay, &e));
    BackgroundPicture b;
    updateBackgroundPicture(b, true);
    ASSERT_TRUE(b.thread.joinable());
    joinBackgroundPicture(b);  // a 4096-pixel render: waited for here, never in the panel
    ASSERT_TRUE(b.done.load()) << "the panorama failed";
    testing::internal::CaptureStderr();
    updateBackgroundPicture(b, true);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[orvel-switcher] SteamVR's background: "), std::string::npos) << log;
    const testing_support::Bytes png = testing_support::readFile(b.picture);
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    vr::sim::reset();
}

}  // namespace
