// A public textured model (the glTF box) through the model importer and the renderer on the
// machine's driver, drawn with its texture; and that frame handed to the simulated SteamVR,
// whose captures must hold exactly the pixels the renderer drew.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "import/hsl_scene.h"
#include "platform/vr.h"
#include "platform/vr_sim.h"
#include "render/tests/gpu_test_main.h"
#include "render/tests/shared_renderer.h"
#include "render/tests/test_eye.h"
#include "testing/png_reader.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;
using gpu_test::g_renderer;
using gpu_test::GpuTest;

constexpr uint32_t kEye = 64;
constexpr uint32_t kSrgb = 43;

[[maybe_unused]] const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new gpu_test::SharedRenderer(kEye));

const fs::path kBoxDir = "testdata/assimp/test/models/glTF2/BoxTextured-glTF";

class BoxFrame : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        ASSERT_NE(g_renderer, nullptr);
        dir = testing_support::sharedDir() / kBoxDir;
        if (testing_support::sharedDir().empty() || !fs::exists(dir / "BoxTextured.gltf"))
            GTEST_SKIP() << "no shared test file " << dir;
    }
    void TearDown() override {
        r.waitFrame();
        r.unload();
        GpuTest::TearDown();
    }

    // Imports the box, places the eye in front of it (on +Z, at three times its size from its
    // centre) and draws until its texture has streamed in; both eyes read back.
    void drawBox() {
        std::string error;
        ASSERT_TRUE(loadHslScene({(dir / "BoxTextured.gltf").string()}, scene, error)) << error;
        ASSERT_EQ(scene.meshes.size(), 1u);
        const MeshData& m = scene.meshes[0];
        ASSERT_TRUE(m.baseColorSource || !m.baseColorPixels.empty() || !m.baseColorAstc.empty())
            << "the box lost its texture in the importer";
        float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
        for (size_t i = 0; i + 2 < m.positions.size(); i += 3)
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], m.positions[i + size_t(k)]);
                hi[k] = std::max(hi[k], m.positions[i + size_t(k)]);
            }
        float size = 0, pos[3];
        for (int k = 0; k < 3; ++k) size = std::max(size, hi[k] - lo[k]);
        for (int k = 0; k < 3; ++k) pos[k] = (lo[k] + hi[k]) / 2 + m.translation[k];
        pos[2] += 1.5f * size;
        ASSERT_TRUE(r.load(scene));
        eyes[0] = gpu_test::eyeAt(pos[0], pos[1], pos[2]);
        pos[0] += 0.2f * size;  // the right eye sees the box elsewhere
        eyes[1] = gpu_test::eyeAt(pos[0], pos[1], pos[2]);
        r.requestAllTextures();
        r.finishStreaming();
        r.render(eyes, 0);
        r.waitFrame();
        ASSERT_EQ(r.texturesPending(), 0u);
        ASSERT_TRUE(r.readback(0, left));
        ASSERT_TRUE(r.readback(1, right));
    }

    HslRenderer& r = *g_renderer;
    HslScene scene;
    EyeView eyes[2];
    fs::path dir;
    std::vector<uint8_t> left, right;
};

// The box covers the middle of the view. There every pixel is close to a colour the texture
// has, the logo's coloured strokes show (a placeholder or a flat colour has neither) and the
// brightness varies across the face.
TEST_F(BoxFrame, PublicBoxRendersWithItsTexture) {
    drawBox();
    if (HasFatalFailure() || IsSkipped()) return;
    int tw = 0, th = 0;
    const std::vector<uint8_t> tex =
        testing_support::readPngRgba(dir / "CesiumLogoFlat.png", tw, th);
    ASSERT_FALSE(tex.empty());
    // The texture's colours, quantised to a 16-level grid per channel.
    constexpr int kLevels = 16, kStep = 256 / kLevels;
    std::vector<bool> palette(kLevels * kLevels * kLevels, false);
    for (size_t i = 0; i < tex.size(); i += 4)
        palette[size_t((tex[i] / kStep) * kLevels * kLevels + (tex[i + 1] / kStep) * kLevels +
                       tex[i + 2] / kStep)] = true;
    // Distance from a colour to the nearest colour of the texture, in grid steps.
    auto distance = [&](const uint8_t* p) {
        int best = kLevels * 3;
        for (int r = 0; r < kLevels; ++r)
            for (int g = 0; g < kLevels; ++g)
                for (int b = 0; b < kLevels; ++b)
                    if (palette[size_t(r * kLevels * kLevels + g * kLevels + b)])
                        best =
                            std::min(best, std::abs(r - p[0] / kStep) + std::abs(g - p[1] / kStep) +
                                               std::abs(b - p[2] / kStep));
        return best;
    };
    // The middle third of the eye lies on the box's front face.
    const uint32_t a = kEye / 3, b = 2 * kEye / 3;
    uint32_t n = 0, near = 0, coloured = 0;
    double lo = 255, hi = 0;
    for (uint32_t y = a; y < b; ++y)
        for (uint32_t x = a; x < b; ++x) {
            const uint8_t* p = &left[(size_t(y) * kEye + x) * 4];
            ++n;
            if (distance(p) <= 2) ++near;
            const int mx = std::max({p[0], p[1], p[2]}), mn = std::min({p[0], p[1], p[2]});
            if (mx - mn > 60) ++coloured;
            const double luma = 0.25 * p[0] + 0.5 * p[1] + 0.25 * p[2];
            lo = std::min(lo, luma);
            hi = std::max(hi, luma);
        }
    EXPECT_GE(near, n * 95 / 100) << near << " of " << n << " pixels near the texture's colours";
    EXPECT_GE(coloured, n / 10) << coloured << " of " << n << " pixels coloured";
    EXPECT_GT(hi - lo, 60) << "box pixels from " << lo << " to " << hi;
}

// The simulator reads the submitted eye layers back on the renderer's own queue, waiting for
// the frame that drew them: each captured frame (its clear colour differs from the others')
// equals that frame's own read-back by the renderer, for both eyes; the frames captured are
// those listed plus every third; the overlay texture capture in "last" mode holds the last
// picture handed over.
TEST_F(BoxFrame, SimulatorCapturesTheSubmittedEyes) {
    drawBox();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_NE(left, right) << "the eyes must differ to tell their layers apart";
    testing_support::TempDir out("box-capture");
    vr::sim::reset();
    ASSERT_TRUE(vr::sim::configure(R"({"out": ")" + out.path.string() +
                                   R"(", "pacing": {"paced": false, "frameClock": true},
        "capture": {"submitFrames": [1], "submitEvery": 3, "overlays": "last"}})"));
    vr::InitError err = 0;
    ASSERT_TRUE(vr::init(vr::AppType::Scene, &err));
    const HslRenderer::EyeImage e = r.eyeImage();
    vr::TrackedPose poses[vr::kMaxTrackedDevices];
    uint64_t main = 0;
    ASSERT_EQ(vr::overlay()->createOverlay("orvelhome.teleport", "Teleport", &main),
              vr::OverlayNone);
    constexpr int kFrames = 4;
    std::vector<uint8_t> drawn[kFrames][2];
    for (int frame = 0; frame < kFrames; ++frame) {
        r.clearColor[0] = 0.2f * float(frame);
        r.clearColor[2] = 1.0f - 0.2f * float(frame);
        r.render(eyes, 0);
        // Submitted at once: the read-back has to wait for the frame on the queue.
        vr::compositor()->waitGetPoses(poses, vr::kMaxTrackedDevices, nullptr, 0);
        for (uint32_t eye = vr::kEyeLeft; eye <= vr::kEyeRight; ++eye) {
            const vr::VulkanTexture vt{e.image,       e.device, e.physical, e.instance, e.queue,
                                       e.queueFamily, e.width,  e.height,   kSrgb,      1,
                                       eye,           2};
            const vr::Texture t{&vt, vr::TextureType::Vulkan, vr::ColorSpace::Auto};
            EXPECT_EQ(vr::compositor()->submit(eye, &t, nullptr, vr::kSubmitTextureWithArrayData),
                      vr::CompositorNone);
        }
        const vr::VulkanTexture vt{
            e.image, e.device, e.physical, e.instance, e.queue, e.queueFamily,
            e.width, e.height, kSrgb,      1,          0,       2};
        const vr::Texture t{&vt, vr::TextureType::Vulkan, vr::ColorSpace::Auto};
        EXPECT_EQ(vr::overlay()->setTexture(main, &t), vr::OverlayNone);
        r.waitFrame();
        ASSERT_TRUE(r.readback(0, drawn[frame][0]));
        ASSERT_TRUE(r.readback(1, drawn[frame][1]));
    }
    std::fill(std::begin(r.clearColor), std::end(r.clearColor), 0.0f);
    vr::shutdown();
    EXPECT_NE(drawn[0][0], drawn[1][0]) << "the frames must differ";
    const fs::path proc = out.path / ("runtime_box_frame_test." + std::to_string(getpid()));
    std::vector<std::string> names;
    for (const fs::path& f : testing_support::filesIn(proc)) names.push_back(f.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{
                         "overlay-orvelhome.teleport.png", "submit-0-left.png",
                         "submit-0-right.png", "submit-1-left.png", "submit-1-right.png",
                         "submit-3-left.png", "submit-3-right.png", "summary.json"}));
    struct Expected {
        std::string file;
        const std::vector<uint8_t>* pixels;
    };
    std::vector<Expected> expected = {{"overlay-orvelhome.teleport.png", &drawn[3][0]}};
    for (int f : {0, 1, 3}) {
        expected.push_back({"submit-" + std::to_string(f) + "-left.png", &drawn[f][0]});
        expected.push_back({"submit-" + std::to_string(f) + "-right.png", &drawn[f][1]});
    }
    for (const Expected& x : expected) {
        int w = 0, h = 0;
        const std::vector<uint8_t> got = testing_support::readPngRgba(proc / x.file, w, h);
        EXPECT_EQ(w, int(kEye)) << x.file;
        EXPECT_EQ(h, int(kEye)) << x.file;
        EXPECT_TRUE(got == *x.pixels) << x.file << " differs from the renderer's read-back";
    }
    vr::sim::reset();
}

}  // namespace

ORVEL_GPU_TEST_MAIN
