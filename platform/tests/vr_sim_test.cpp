// The simulated SteamVR in-process: connection, scripted display and events, submit checks,
// settings and applications kept in the shared state file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/vr.h"
#include "platform/vr_sim.h"
#include "testing/test_files.h"

namespace {

using testing_support::TempDir;

// A script path in ORVEL_VR_SIM is picked up by a later init, so the fixture clears the variable
// before the reset; otherwise a value from the developer's shell could stand in for the defaults
// that tests rely on.
struct SimTest : ::testing::Test {
    void SetUp() override {
        unsetenv("ORVEL_VR_SIM");
        vr::sim::reset();
    }
    // Only the simulator is reset here. A variable left behind by a test that stopped early at an
    // ASSERT is removed by the next SetUp.
    void TearDown() override { vr::sim::reset(); }
};

// Requires both signs of success, the true result and a zero error code. Scene is the default
// because the frame-loop tests need waitGetPoses to accept the caller.
bool connect(vr::AppType type = vr::AppType::Scene) {
    vr::InitError err = 0;
    return vr::init(type, &err) && err == 0;
}

TEST_F(SimTest, InterfacesExistOnlyWhileConnected) {
    EXPECT_EQ(vr::system(), nullptr);
    // The token's value is not specified, so the test keeps the one from before the connection and
    // checks only that it differs.
    const uint32_t t0 = vr::initToken();
    ASSERT_TRUE(connect());
    EXPECT_NE(vr::initToken(), t0);
    EXPECT_NE(vr::system(), nullptr);
    EXPECT_NE(vr::compositor(), nullptr);
    EXPECT_NE(vr::overlay(), nullptr);
    EXPECT_NE(vr::input(), nullptr);
    EXPECT_NE(vr::applications(), nullptr);
    EXPECT_NE(vr::settings(), nullptr);
    EXPECT_STREQ(vr::backendName(), "simulated");
    vr::shutdown();
    EXPECT_EQ(vr::compositor(), nullptr);

    // The client is disconnected at this point, so the new script applies to the next init.
    // Disabling one interface must not fail the connection: the overlay table is null while the
    // system table is still there.
    ASSERT_TRUE(vr::sim::configure(R"({"interfaces": {"overlay": false}})"));
    ASSERT_TRUE(connect());
    EXPECT_EQ(vr::overlay(), nullptr);
    EXPECT_NE(vr::system(), nullptr);
}

TEST_F(SimTest, InitFailsAsScriptedOrOnABadFile) {
    // The scripted number must come through unchanged, both as the error code and inside the text,
    // so the caller can report exactly what the backend said.
    ASSERT_TRUE(vr::sim::configure(R"({"init": {"error": 108}})"));
    vr::InitError err = 0;
    EXPECT_FALSE(vr::init(vr::AppType::Scene, &err));
    EXPECT_EQ(err, 108u);
    EXPECT_EQ(vr::initErrorText(err), "simulated SteamVR refused the connection (error 108)");
    EXPECT_EQ(vr::system(), nullptr);

    vr::sim::reset();
    TempDir dir;
    const std::string bad = dir.path / "sim.json";
    // This is well-formed JSON, but the top level is an array where the configure calls here pass
    // an object. A script of the wrong shape must therefore fail init, not be read as an empty
    // one.
    testing_support::writeFile(bad, "[1, 2]");
    setenv("ORVEL_VR_SIM", bad.c_str(), 1);
    EXPECT_FALSE(vr::init(vr::AppType::Scene, &err));
    EXPECT_EQ(err, 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test. The wording
    // after the path is left free, because it depends on what went wrong with the file.
    EXPECT_EQ(vr::initErrorText(err).rfind("simulated SteamVR: " + bad + ": ", 0), 0u);

    const std::string missing = dir.path / "none.json";
    // A path that names no file is an init failure too. Falling back to defaults would let a
    // mistyped path run a different scenario unnoticed.
    setenv("ORVEL_VR_SIM", missing.c_str(), 1);
    EXPECT_FALSE(vr::init(vr::AppType::Scene, &err));
    EXPECT_EQ(vr::initErrorText(err).rfind("simulated SteamVR: " + missing + ": ", 0), 0u);
    unsetenv("ORVEL_VR_SIM");
}

TEST_F(SimTest, DisplayValuesFollowTheScript) {
    // The script is partial: it gives tangents for the left eye alone and leaves out values
    // checked below, such as the photon delay and the device extensions, which then come from the
    // simulator's defaults.
    ASSERT_TRUE(vr::sim::configure(R"({"display": {"recommended": [256, 264], "hz": 72},
        "eyes": {"ipd": 0.06, "tangents": {"left": [-1.2, 0.8, -1.1, 0.9]}},
        "vulkan": {"instanceExtensions": "VK_A VK_B"}})"));
    ASSERT_TRUE(connect());
    uint32_t w = 0, h = 0;
    vr::system()->recommendedRenderSize(&w, &h);
    EXPECT_EQ(w, 256u);
    EXPECT_EQ(h, 264u);
    vr::PropertyError pe = vr::PropertyNone;
    EXPECT_FLOAT_EQ(vr::system()->floatDeviceProperty(0, vr::kPropDisplayFrequency, &pe), 72.0f);
    EXPECT_EQ(pe, vr::PropertyNone);
    EXPECT_FLOAT_EQ(vr::system()->floatDeviceProperty(0, vr::kPropSecondsFromVsyncToPhotons, &pe),
                    0.011f);
    // Device 0 is the headset. Asking for the same property on device 1 yields 0 plus an error, so
    // a caller has to look at the error to tell a missing value from a real zero.
    EXPECT_EQ(vr::system()->floatDeviceProperty(1, vr::kPropDisplayFrequency, &pe), 0.0f);
    EXPECT_EQ(pe, vr::UnknownProperty);

    // The tangents come back exactly through the recovery formulas.
    const vr::Matrix44 p = vr::system()->projectionMatrix(vr::kEyeLeft, 0.05f, 100.0f);
    // With tangents -1.2 and 0.8 the scale m[0][0] is 2 / (0.8 + 1.2) = 1 and the offset m[0][2]
    // is (0.8 - 1.2) / 2 = -0.2. Recovery then gives (-0.2 - 1) / 1 = -1.2 and (-0.2 + 1) / 1 =
    // 0.8.
    const float l = (p.m[0][2] - 1) / p.m[0][0], r = (p.m[0][2] + 1) / p.m[0][0];
    // The same inversion on the second row: scale 1 and offset -0.1 give -1.1 and 0.9. The smaller
    // tangent comes first, so swapping the signs here would turn the image upside down.
    const float t = (p.m[1][2] - 1) / p.m[1][1], b = (p.m[1][2] + 1) / p.m[1][1];
    EXPECT_NEAR(l, -1.2f, 1e-6);
    EXPECT_NEAR(r, 0.8f, 1e-6);
    EXPECT_NEAR(t, -1.1f, 1e-6);
    EXPECT_NEAR(b, 0.9f, 1e-6);
    // This entry makes clip w equal to -z, the convention of a right-handed view space that looks
    // along negative z.
    EXPECT_EQ(p.m[3][2], -1.0f);
    const vr::Matrix34 right = vr::system()->eyeToHeadTransform(vr::kEyeRight);
    // Each eye sits half the scripted ipd from the head's centre: 0.06 / 2 = 0.03, positive x for
    // the right eye and negative for the left. Column 3 holds the translation.
    EXPECT_FLOAT_EQ(right.m[0][3], 0.03f);
    EXPECT_FLOAT_EQ(vr::system()->eyeToHeadTransform(vr::kEyeLeft).m[0][3], -0.03f);

    const auto fn = [](char* buf, uint32_t n) {
        return vr::compositor()->vulkanInstanceExtensionsRequired(buf, n);
    };
    // The length includes the terminating zero: nine characters in "VK_A VK_B" and one more make
    // 10.
    EXPECT_EQ(fn(nullptr, 0), 10u);
    EXPECT_EQ(vr::queryString(fn), "VK_A VK_B");
    EXPECT_EQ(vr::queryString([](char* buf, uint32_t n) {
                  return vr::compositor()->vulkanDeviceExtensionsRequired(nullptr, buf, n);
              }),
              "VK_KHR_external_memory VK_KHR_dedicated_allocation");
}

TEST_F(SimTest, FrameClockDeliversEventsAtTheirFrame) {
    // The events are listed out of order on purpose, frame 2 before frame 0, so delivery must go
    // by frame and not by position in the script. With pacing off the waits need not follow real
    // display time.
    ASSERT_TRUE(vr::sim::configure(R"({"pacing": {"paced": false, "frameClock": true},
        "events": [{"frame": 2, "type": 700}, {"frame": 0, "type": 5}]})"));
    ASSERT_TRUE(connect());
    vr::Event e{};
    // Frame 0 is already current after connecting, so its event is due before the first
    // waitGetPoses. The quit event must stay back until frame 2.
    ASSERT_TRUE(vr::system()->pollNextEvent(&e));
    EXPECT_EQ(e.type, 5u);
    EXPECT_FALSE(vr::system()->pollNextEvent(&e));
    vr::TrackedPose poses[vr::kMaxTrackedDevices];
    // Two waits take the frame count from 0 to 2, which makes the quit event due. The poses are
    // checked on each pass, with the head at the default height of 1.6 in the y translation.
    for (int f = 0; f < 2; ++f) {
        ASSERT_EQ(vr::compositor()->waitGetPoses(poses, vr::kMaxTrackedDevices, nullptr, 0),
                  vr::CompositorNone);
        EXPECT_TRUE(poses[0].valid);
        EXPECT_FLOAT_EQ(poses[0].deviceToTracking.m[1][3], 1.6f);
    }
    ASSERT_TRUE(vr::system()->pollNextEvent(&e));
    EXPECT_EQ(e.type, vr::kEventQuit);
    EXPECT_FALSE(vr::system()->pollNextEvent(&e));
    EXPECT_EQ(vr::sim::frames(), 2u);

    // An overlay application is not paced by the compositor.
    vr::shutdown();
    ASSERT_TRUE(connect(vr::AppType::Overlay));
    EXPECT_EQ(vr::compositor()->waitGetPoses(poses, vr::kMaxTrackedDevices, nullptr, 0),
              vr::NotSceneApplication);
    // The loop above left this entry valid, so the refused call must have cleared it. Without
    // that, an overlay application could go on using a stale pose.
    EXPECT_FALSE(poses[0].valid);
}

// A test's clock file sets script time for every application type: events and poses follow
// what it holds, and a file that cannot be read as a time leaves the clock where it was.
TEST_F(SimTest, ClockFileSetsScriptTime) {
    TempDir dir;
    // The file is not created yet; the first step runs without it and expects time 0.
    const std::string clock = (dir.path / "clock").string();
    ASSERT_TRUE(vr::sim::configure(R"({"pacing": {"clockFile": ")" + clock + R"("},
        "head": {"keys": [{"t": 0, "pos": [0, 1.6, 0]}, {"t": 2, "pos": [0, 2.6, 0]}]},
        "events": [{"t": 1, "type": 5}, {"t": 3, "type": 700}]})"));
    ASSERT_TRUE(connect(vr::AppType::Overlay));
    // Reads the head's height at the current script time, with a prediction of 0. This call is
    // used instead of waitGetPoses because the test connects as an overlay application.
    const auto headHeight = [] {
        vr::TrackedPose poses[vr::kMaxTrackedDevices];
        vr::system()->deviceToAbsoluteTrackingPose(vr::kUniverseStanding, 0, poses,
                                                   vr::kMaxTrackedDevices);
        return poses[0].deviceToTracking.m[1][3];
    };
    vr::Event e{};
    struct Step {
        const char* file;  // null: no file
        float height;
        uint32_t event;  // 0: none due
    };
    // The steps build on each other and must keep their order. At 1.5 the head is three quarters
    // of the way from 1.6 to 2.6, so 2.35. The two unreadable contents keep that height. At 3,
    // past the last key, the height holds at 2.6; the trailing newline must not spoil the number.
    const Step steps[] = {
        {nullptr, 1.6f, 0}, {"1.5", 2.35f, 5}, {"not a time", 2.35f, 0}, {"", 2.35f, 0},
        {"3\n", 2.6f, vr::kEventQuit},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.file ? st.file : "no file");
        if (st.file) {
            ASSERT_TRUE(testing_support::writeFile(clock, st.file));
        }
        EXPECT_NEAR(headHeight(), st.height, 1e-5);
        // One poll per step is enough because at most one event falls due in each. The steps that
        // leave the clock at 1.5 also show that an event already delivered does not come again.
        EXPECT_EQ(vr::system()->pollNextEvent(&e), st.event != 0);
        if (st.event) {
            EXPECT_EQ(e.type, st.event);
        }
    }
}

TEST_F(SimTest, SubmitChecksTheTextureFields) {
    // The scripted frame is counted from 0: submits after the first wait belong to frame 0 and
    // those after the second to frame 1.
    ASSERT_TRUE(vr::sim::configure(R"({"pacing": {"paced": false, "frameClock": true},
        "errors": {"submit": [{"frame": 1, "eye": 1, "error": 2}]}})"));
    ASSERT_TRUE(connect());
    // The addresses of these ints serve as distinct non-null handles. No Vulkan object stands
    // behind them, so the submit checks may compare them but must not pass them to a driver.
    int dummy[5];
    // Initialised by position. The numbers after the five handles are queueFamily, width, height,
    // format, sampleCount, arrayIndex and arraySize, so reordering VulkanTexture would change
    // their meaning here.
    const vr::VulkanTexture good{reinterpret_cast<VkImage>(&dummy[0]),
                                 reinterpret_cast<VkDevice>(&dummy[1]),
                                 reinterpret_cast<VkPhysicalDevice>(&dummy[2]),
                                 reinterpret_cast<VkInstance>(&dummy[3]),
                                 reinterpret_cast<VkQueue>(&dummy[4]),
                                 0,
                                 256,
                                 256,
                                 43,
                                 1,
                                 0,
                                 2};
    vr::TrackedPose poses[vr::kMaxTrackedDevices];
    vr::compositor()->waitGetPoses(poses, vr::kMaxTrackedDevices, nullptr, 0);
    struct Row {
        const char* what;
        vr::VulkanTexture tex;
        uint32_t eye;
        uint32_t flags;
        vr::CompositorError want;
    };
    // Each bad copy differs from the good texture in a single field, so a failing row points to
    // one particular check.
    vr::VulkanTexture wrongFormat = good, wrongLayer = good, noImage = good, samples = good;
    wrongFormat.format = 37;
    wrongLayer.arrayIndex = 1;
    noImage.image = VK_NULL_HANDLE;
    samples.sampleCount = 4;
    vr::VulkanTexture rightEye = good;
    // Both eyes share one two-layer image, and the layer must match the eye: index 1 is right for
    // eye 1 and refused for eye 0.
    rightEye.arrayIndex = 1;
    const Row rows[] = {
        {"left eye", good, 0, vr::kSubmitTextureWithArrayData, vr::CompositorNone},
        {"right eye", rightEye, 1, vr::kSubmitTextureWithArrayData, vr::CompositorNone},
        {"format", wrongFormat, 0, vr::kSubmitTextureWithArrayData, vr::InvalidTexture},
        {"layer of the other eye", wrongLayer, 0, vr::kSubmitTextureWithArrayData,
         vr::InvalidTexture},
        {"no image", noImage, 0, vr::kSubmitTextureWithArrayData, vr::InvalidTexture},
        {"samples", samples, 0, vr::kSubmitTextureWithArrayData, vr::InvalidTexture},
        {"flags", good, 0, 0, vr::InvalidTexture},
    };
    for (const Row& r : rows) {
        const vr::Texture t{&r.tex, vr::TextureType::Vulkan, vr::ColorSpace::Auto};
        EXPECT_EQ(vr::compositor()->submit(r.eye, &t, nullptr, r.flags), r.want) << r.what;
    }
    // Seven submits were made but five were refused, and refused ones do not count, which leaves
    // one for each eye.
    EXPECT_EQ(vr::sim::submits(0), 1u);
    EXPECT_EQ(vr::sim::submits(1), 1u);
    // The scripted error hits frame 1's right eye only.
    vr::compositor()->waitGetPoses(poses, vr::kMaxTrackedDevices, nullptr, 0);
    const vr::Texture left{&good, vr::TextureType::Vulkan, vr::ColorSpace::Auto};
    const vr::Texture right{&rightEye, vr::TextureType::Vulkan, vr::ColorSpace::Auto};
    EXPECT_EQ(vr::compositor()->submit(0, &left, nullptr, 0x40), vr::CompositorNone);
    // The texture is the one accepted in the previous frame, so the refusal comes from the script:
    // its error 2 is the value of CompositorRefused.
    EXPECT_EQ(vr::compositor()->submit(1, &right, nullptr, 0x40), vr::CompositorRefused);
}

TEST_F(SimTest, StateIsSharedThroughItsFile) {
    TempDir dir;
    const std::string manifest = dir.path / "app.vrmanifest";
    testing_support::writeFile(manifest, R"({"applications": [{"app_key": "test.app",
        "binary_path_linux": "/opt/test/app", "arguments": "--x"}]})");
    // Kept in a variable because the second run must use the same out directory to find the stored
    // state. Refused settings are named as section/key.
    const std::string cfg = R"({"out": ")" + dir.path.string() + R"(/out",
        "errors": {"refuseSettings": ["steamvr/locked"]}})";
    ASSERT_TRUE(vr::sim::configure(cfg));
    ASSERT_TRUE(connect(vr::AppType::Utility));
    const vr::Settings* st = vr::settings();
    vr::SettingsError se = vr::SettingsNone;
    EXPECT_TRUE(st->getBool("steamvr", "enableHomeApp", &se));
    EXPECT_EQ(se, vr::SettingsNone);
    // An unset key reads as false, so the error is what separates it from a stored false.
    EXPECT_FALSE(st->getBool("steamvr", "nothing", &se));
    EXPECT_EQ(se, vr::Unset);
    EXPECT_EQ(st->setInt32("steamvr", "environmentMode", 1), vr::SettingsNone);
    EXPECT_EQ(st->setBool("steamvr", "locked", true), vr::SettingsRefused);
    EXPECT_EQ(vr::applications()->addManifest(manifest.c_str(), false), vr::AppNone);
    EXPECT_EQ(vr::applications()->addManifest((dir.path / "none").c_str(), false),
              vr::ManifestNotFound);
    EXPECT_STREQ(vr::applications()->errorName(vr::ManifestNotFound), "ManifestNotFound");
    // A code outside the enumerators still gets a printable name, built from its number.
    EXPECT_STREQ(vr::applications()->errorName(vr::AppError(77)), "Error77");
    vr::shutdown();

    // A later run (another process in real use) finds what the first one stored.
    vr::sim::reset();
    // The reset dropped what the simulator held in memory, so the values read below must come from
    // the files under the out directory.
    ASSERT_TRUE(vr::sim::configure(cfg));
    ASSERT_TRUE(connect(vr::AppType::Utility));
    EXPECT_EQ(vr::settings()->getInt32("steamvr", "environmentMode", &se), 1);
    EXPECT_TRUE(vr::applications()->isInstalled("test.app"));
    EXPECT_EQ(vr::queryString([](char* b, uint32_t n) {
                  return vr::applications()->propertyString("test.app", vr::AppProperty::BinaryPath,
                                                            b, n, nullptr);
              }),
              "/opt/test/app");
    EXPECT_EQ(vr::applications()->launch("other.app"), vr::UnknownApplication);
    EXPECT_EQ(vr::applications()->removeManifest(manifest.c_str()), vr::AppNone);
    // Removing the same manifest twice reports NotRegistered the second time, which shows that the
    // first removal took effect.
    EXPECT_EQ(vr::applications()->removeManifest(manifest.c_str()), vr::NotRegistered);
    vr::shutdown();
    const std::string calls = testing_support::readText(dir.path / "out" / "calls.jsonl");
    // The search is for exact text with no space after the colon, so a change in how the log's
    // JSON is laid out would fail here.
    EXPECT_NE(calls.find("\"op\":\"applications.addManifest\""), std::string::npos);
}

TEST_F(SimTest, OverlayKeysAndHandles) {
    // Marks a key as taken although this process never created it, as if another application owned
    // it.
    ASSERT_TRUE(vr::sim::configure(R"({"overlay": {"keysInUse": ["orvelhome.switcher"]}})"));
    ASSERT_TRUE(connect(vr::AppType::Overlay));
    const vr::Overlay* ov = vr::overlay();
    uint64_t h = 0, h2 = 0, thumb = 0;
    EXPECT_EQ(ov->createOverlay("orvelhome.teleport", "Teleport", &h), vr::OverlayNone);
    // The first handle is 4294967296, just above the 32-bit range, so code that cuts a handle to
    // 32 bits would get 0 and be noticed.
    EXPECT_EQ(h, 1ull << 32);
    EXPECT_EQ(ov->createOverlay("orvelhome.teleport", "Teleport", &h2), vr::KeyInUse);
    EXPECT_EQ(h2, 0u);
    EXPECT_EQ(ov->createDashboardOverlay("orvelhome.switcher", "Environments", &h2, &thumb),
              vr::KeyInUse);
    EXPECT_STREQ(ov->errorName(vr::KeyInUse), "KeyInUse");
    char key[128];
    vr::OverlayError oe = vr::OverlayNone;
    // The key has 18 characters, and the returned size counts the terminating zero as well.
    EXPECT_EQ(ov->overlayKey(h, key, sizeof key, &oe), 19u);
    EXPECT_STREQ(key, "orvelhome.teleport");
    EXPECT_EQ(ov->overlayKey(h + 1, key, sizeof key, &oe), 0u);
    EXPECT_EQ(oe, vr::UnknownOverlay);
    const uint8_t px[4] = {1, 2, 3, 4};
    // One pixel at 4 bytes fits the buffer exactly; 3 bytes per pixel is refused as a parameter
    // error, even though the buffer is large enough.
    EXPECT_EQ(ov->setRaw(h, px, 1, 1, 3), vr::InvalidParameter);
    EXPECT_EQ(ov->setRaw(h, px, 1, 1, 4), vr::OverlayNone);
}

}  // namespace
