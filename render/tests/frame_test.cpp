// Whole frames of small synthetic scenes on the machine's driver, read back pixel by pixel,
// and the scene uniform block of a frame. One renderer for the whole program.
#include <cmath>
#include <cstring>
#include <sstream>
#include <vector>

#include "render/tests/gpu_test_main.h"
#include "render/tests/renderer_probe.h"
#include "render/tests/shared_renderer.h"
#include "shadertex/builtin_programs.h"
#include "shadertex/spv_validate.h"
#include "testing/damaged_spirv.h"
#include "testing/env_guard.h"

namespace {

using gpu_test::g_renderer;
using gpu_test::GpuTest;

constexpr uint32_t kEye = 32;
constexpr float kNear = 0.05f;

[[maybe_unused]] const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new gpu_test::SharedRenderer(kEye));

std::vector<uint32_t> spirv(const std::string& file) {
    const std::vector<uint8_t> bytes =
        testing_support::readFile(std::string(ORVEL_SPIRV_FIXTURES) + "/" + file + ".spv");
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

void addProgram(HslScene& s, const std::string& name, const char* vert, const char* frag) {
    ShaderProgramSrc& p = s.programs[name];
    p.name = name;
    p.vertex = spirv(vert);
    p.fragment = spirv(frag);
}

// A square of side `half` x 2 facing +Z (both sides drawn) centred on `c`.
MeshData square(const char* name, const char* program, const float c[3], float half,
                const float rgba[4]) {
    MeshData m;
    m.name = name;
    m.program = program;
    m.positions = {c[0] - half, c[1] - half, c[2], c[0] + half, c[1] - half, c[2],
                   c[0] - half, c[1] + half, c[2], c[0] + half, c[1] + half, c[2]};
    m.vertexCount = 4;
    m.indices = {0, 1, 2, 1, 3, 2};
    std::memcpy(m.color, rgba, sizeof m.color);
    return m;
}

// Reverse depth without a far plane, 90 degrees, clip y down; column-major.
void projection(float out[16]) {
    std::memset(out, 0, 16 * sizeof(float));
    out[0] = 1;
    out[5] = -1;
    out[11] = -1;
    out[14] = kNear;
}

// Eye at `pos` looking down -Z (yaw 0) or down +X (yaw 90 degrees to the right).
EyeView eye(const float pos[3], bool lookRight) {
    EyeView v{};
    projection(v.projection);
    // World to eye: rotate, then translate by -pos.
    float r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // rows of the rotation
    if (lookRight) {
        // Forward along world +X, right along world +Z: eye x = world z, eye z = -world x.
        const float rr[9] = {0, 0, 1, 0, 1, 0, -1, 0, 0};
        std::memcpy(r, rr, sizeof r);
    }
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) v.view[col * 4 + row] = r[row * 3 + col];
        v.view[12 + row] =
            -(r[row * 3] * pos[0] + r[row * 3 + 1] * pos[1] + r[row * 3 + 2] * pos[2]);
    }
    v.view[15] = 1;
    std::memcpy(v.position, pos, sizeof v.position);
    return v;
}

struct Rgba {
    uint8_t r, g, b, a;
};

class Frame : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        ASSERT_NE(g_renderer, nullptr);
        r.hideFlags = 0;
        std::memset(r.clearColor, 0, sizeof r.clearColor);
    }
    void TearDown() override {
        r.waitFrame();
        r.unload();
        r.hideFlags = 0;
        GpuTest::TearDown();
    }

    // Loads the scene (kept alive by the fixture), draws one frame with both eyes looking
    // down -Z from the origin unless told otherwise, and reads both eyes back.
    void draw(const EyeView* eyes = nullptr) {
        ASSERT_TRUE(r.load(scene));
        drawAgain(eyes);
    }
    void drawAgain(const EyeView* eyes = nullptr) {
        const float origin[3] = {0, 0, 0};
        const EyeView fwd[2] = {eye(origin, false), eye(origin, false)};
        r.render(eyes ? eyes : fwd, 0.0f);
        r.waitFrame();
        ASSERT_TRUE(r.readback(0, left));
        ASSERT_TRUE(r.readback(1, right));
        ASSERT_EQ(left.size(), size_t(kEye) * kEye * 4);
        ASSERT_EQ(right.size(), size_t(kEye) * kEye * 4);
    }
    static Rgba at(const std::vector<uint8_t>& px, uint32_t x, uint32_t y) {
        const size_t i = (size_t(y) * kEye + x) * 4;
        return {px[i], px[i + 1], px[i + 2], px[i + 3]};
    }
    Rgba centre(const std::vector<uint8_t>& px) const { return at(px, kEye / 2, kEye / 2); }
    Rgba corner(const std::vector<uint8_t>& px) const { return at(px, 1, 1); }

    HslRenderer& r = *g_renderer;
    HslRendererProbe p{*g_renderer};
    HslScene scene;
    std::vector<uint8_t> left, right;
};

const float kRed[4] = {1, 0, 0, 1};
const float kGreen[4] = {0, 1, 0, 1};
const float kBlue[4] = {0, 0, 1, 1};

TEST_F(Frame, PerEyeVisibilityCullingAndNoFarPlane) {
    addProgram(scene, "flat", "frame.vert", "frame.frag");
    const float ahead[3] = {0, 0, -3};
    const float toTheRight[3] = {4, 0, 0};
    const float behind[3] = {0, 0, 4};
    scene.meshes.push_back(square("ahead", "flat", ahead, 0.5f, kRed));
    MeshData side = square("right only", "flat", toTheRight, 1.0f, kGreen);
    // Turn the square to face -X: x stays 4, spread over y and z.
    side.positions = {4, -1, -1, 4, -1, 1, 4, 1, -1, 4, 1, 1};
    scene.meshes.push_back(side);
    scene.meshes.push_back(square("behind", "flat", behind, 0.5f, kBlue));
    const float origin[3] = {0, 0, 0};
    const EyeView eyes[2] = {eye(origin, false), eye(origin, true)};
    draw(eyes);
    ASSERT_EQ(r.gpuMeshes.size(), 3u);
    EXPECT_EQ(r.drawn, 2u);
    EXPECT_EQ(r.gpuMeshes[2].visible, 0);
    // The left eye sees the red square; the right eye the green one in its centre.
    const Rgba l = centre(left), rr = centre(right);
    EXPECT_EQ(l.r, 255);
    EXPECT_EQ(l.g, 0);
    EXPECT_EQ(rr.g, 255);
    EXPECT_EQ(rr.r, 0);
    EXPECT_EQ(corner(left).r, 0);
    // Both culled-in meshes are drawn in both layers; the one behind is never drawn.
    EXPECT_EQ(r.draws, 2u);
    EXPECT_EQ(r.triangles, 4u);

    // Far beyond any distance is still in view.
    r.unload();
    scene.meshes.clear();
    const float far[3] = {0, 0, -1e6f};
    scene.meshes.push_back(square("far", "flat", far, 1e5f, kBlue));
    draw();
    EXPECT_EQ(r.drawn, 1u);
    EXPECT_EQ(centre(left).b, 255);
}

TEST_F(Frame, NearerWinsWhateverTheOrderAndSkyStaysBehind) {
    addProgram(scene, "flat", "frame.vert", "frame.frag");
    const float near[3] = {0, 0, -2};
    const float far[3] = {0, 0, -4};
    const float skyAt[3] = {0, 0, -1};
    // Mesh order far, near, then near, far: the nearer one wins both ways.
    scene.meshes.push_back(square("far", "flat", far, 2.0f, kGreen));
    scene.meshes.push_back(square("near", "flat", near, 0.25f, kRed));
    MeshData sky = square("sky", "flat", skyAt, 2.0f, kBlue);
    sky.sky = 1;
    scene.meshes.push_back(sky);
    draw();
    EXPECT_EQ(centre(left).r, 255);
    EXPECT_EQ(centre(right).r, 255);
    // The far square covers half the width at 4 m: its edge region is green, the corner sky.
    EXPECT_EQ(at(left, kEye / 2 + 6, kEye / 2).g, 255);
    EXPECT_EQ(corner(left).b, 255);
    EXPECT_EQ(corner(left).g, 0);

    r.unload();
    std::swap(scene.meshes[0], scene.meshes[1]);
    draw();
    EXPECT_EQ(centre(left).r, 255);

    // Hiding the sky (bit 2) leaves the clear colour in the corner; bit 4 hides plain meshes.
    r.hideFlags = 4;
    drawAgain();
    EXPECT_EQ(corner(left).b, 0);
    EXPECT_EQ(centre(left).r, 255);
    r.hideFlags = 16;
    drawAgain();
    EXPECT_EQ(centre(left).b, 255);
}

TEST_F(Frame, SeeThroughMeshesBackToFront) {
    addProgram(scene, "flat", "frame.vert", "frame.frag");
    const float near[3] = {0, 0, -2};
    const float far[3] = {0, 0, -4};
    const float halfRed[4] = {1, 0, 0, 0.5f};
    const float halfGreen[4] = {0, 1, 0, 0.5f};
    MeshData a = square("near", "flat", near, 1.0f, halfRed);
    MeshData b = square("far", "flat", far, 2.0f, halfGreen);
    a.blend = b.blend = 1;
    // The near one first in mesh order: sorting must draw the far one first.
    scene.meshes.push_back(a);
    scene.meshes.push_back(b);
    draw();
    const Rgba c = centre(left);
    // Far then near over black: red 0.5, green 0.25 (linear), so red is the brighter one.
    EXPECT_GT(c.r, c.g + 30);
    EXPECT_GT(c.g, 0);
    r.hideFlags = 1;
    drawAgain();
    EXPECT_EQ(centre(left).r, 0);
    EXPECT_EQ(centre(left).g, 0);
}

TEST_F(Frame, CutOutsGetTheirPrepassAndDiscard) {
    addProgram(scene, "cut", "frame.vert", "frame_cut.frag");
    const float ahead[3] = {0, 0, -3};
    const float beside[3] = {-1.5f, 0, -3};
    const float faint[4] = {0, 0, 1, 0.2f};
    MeshData kept = square("kept", "cut", ahead, 0.5f, kGreen);
    MeshData dropped = square("dropped", "cut", beside, 0.5f, faint);
    kept.alphaMask = dropped.alphaMask = 1;
    scene.meshes.push_back(kept);
    scene.meshes.push_back(dropped);
    draw();
    ASSERT_EQ(r.gpuMeshes.size(), 2u);
    EXPECT_EQ(r.gpuMeshes[0].cutout, 1);
    EXPECT_EQ(r.gpuMeshes[0].noPrepass, 0);
    // Prepass and colour pass per cut-out; triangles count only the colour draws.
    EXPECT_EQ(r.draws, 4u);
    EXPECT_EQ(r.triangles, 4u);
    EXPECT_EQ(centre(left).g, 255);
    EXPECT_EQ(at(left, kEye / 2 - 8, kEye / 2).b, 0);
    r.hideFlags = 2;
    drawAgain();
    EXPECT_EQ(centre(left).g, 0);
}

TEST_F(Frame, ReadbackWithoutSubmittedFrameDoesNotWait) {
    addProgram(scene, "flat", "frame.vert", "frame.frag");
    const float ahead[3] = {0, 0, -3};
    scene.meshes.push_back(square("ahead", "flat", ahead, 0.5f, kRed));
    draw();
    // A frame that never reached the queue leaves the fence reset: readback must not wait.
    p.frameNotSubmitted() = true;
    std::vector<uint8_t> out;
    EXPECT_TRUE(r.readback(0, out));
    EXPECT_EQ(out.size(), size_t(kEye) * kEye * 4);
    EXPECT_FALSE(r.readback(2, out));
    // The next frame does not wait for that fence either.
    drawAgain();
    EXPECT_EQ(centre(left).r, 255);
    EXPECT_FALSE(p.frameNotSubmitted());
}

TEST_F(Frame, GlobalsHoldTheFramesValues) {
    addProgram(scene, "g", "frame.vert", "globals.frag");
    const float ahead[3] = {0, 0, -3};
    scene.meshes.push_back(square("ahead", "g", ahead, 0.5f, kRed));
    ASSERT_TRUE(r.load(scene));
    r.readFog = [] {
        HslRenderer::Fog f;
        f.set = true;
        f.color[0] = 0.25f;
        f.color[1] = 0.5f;
        f.color[2] = 0.75f;
        f.color[3] = 9.0f;  // a 12-byte member never receives the fourth float
        f.start = 3.5f;
        f.density = 0.125f;
        return f;
    };
    const float lp[3] = {-0.03f, 1.6f, 2.0f}, rp[3] = {0.03f, 1.6f, 2.0f};
    const EyeView eyes[2] = {eye(lp, false), eye(rp, true)};
    r.updateGlobals(eyes, 7.25f);
    r.readFog = nullptr;

    std::map<std::string, spv::Member> byName;
    for (const spv::Member& m : r.globalMembers) byName[m.name] = m;
    ASSERT_TRUE(byName.count("fogColor"));
    const auto* bytes = static_cast<const uint8_t*>(p.sharedBuffer(0).mapped);
    auto f = [&](const char* name, uint32_t index) {
        float v;
        std::memcpy(&v, bytes + byName.at(name).offset + index * 4, 4);
        return v;
    };
    // clip = projection x view by hand: left eye looks down -Z from lp.
    // Row 3 of the clip matrix is -(view row 2): for the left eye (0, 0, 1, -lp.z) negated.
    EXPECT_FLOAT_EQ(f("clipFromWorld", 0), 1.0f);             // x row 0, column 0
    EXPECT_FLOAT_EQ(f("clipFromWorld", 12), -lp[0]);          // x translation
    EXPECT_FLOAT_EQ(f("clipFromWorld", 13), lp[1]);           // y flipped
    EXPECT_FLOAT_EQ(f("clipFromWorld", 11), -1.0f);           // w from -z
    EXPECT_FLOAT_EQ(f("clipFromWorld", 14), kNear);           // reverse depth: z = near
    EXPECT_FLOAT_EQ(f("clipFromWorld", 15), lp[2]);           // w translation
    // The right eye's matrix follows (128-byte member): it looks down +X.
    EXPECT_FLOAT_EQ(f("clipFromWorld", 16 + 2), 0.0f);
    EXPECT_FLOAT_EQ(f("clipFromWorld", 16 + 3), 1.0f);        // w = world x - eye x
    EXPECT_FLOAT_EQ(f("clipFromWorld", 16 + 15), -rp[0]);
    // The sky matrix has no translation; a 64-byte view member only the left eye.
    EXPECT_FLOAT_EQ(f("u_skyboxClipFromWorld", 12), 0.0f);
    EXPECT_FLOAT_EQ(f("u_skyboxClipFromWorld", 15), 0.0f);
    EXPECT_FLOAT_EQ(f("u_skyboxClipFromWorld", 11), -1.0f);
    EXPECT_FLOAT_EQ(f("viewFromWorld", 14), -lp[2]);
    // A 16-byte camera position: left eye only, w = 1.
    EXPECT_FLOAT_EQ(f("worldCameraPos", 0), lp[0]);
    EXPECT_FLOAT_EQ(f("worldCameraPos", 1), lp[1]);
    EXPECT_FLOAT_EQ(f("worldCameraPos", 2), lp[2]);
    EXPECT_FLOAT_EQ(f("worldCameraPos", 3), 1.0f);
    // A 12-byte fog colour: three floats; the next member is the fog start.
    EXPECT_FLOAT_EQ(f("fogColor", 0), 0.25f);
    EXPECT_FLOAT_EQ(f("fogColor", 2), 0.75f);
    EXPECT_FLOAT_EQ(f("fogStart", 0), 3.5f);
    EXPECT_FLOAT_EQ(f("fogDensity", 0), 0.125f);
    EXPECT_FLOAT_EQ(f("time", 0), 7.25f);
    EXPECT_FLOAT_EQ(f("viewportSize", 0), float(kEye));
    EXPECT_FLOAT_EQ(f("viewportSize", 1), float(kEye));
    EXPECT_FLOAT_EQ(f("whitePoint", 0), 1.0f);
    // reverseZ is 0 without its switch; reverseZFlag is never written.
    EXPECT_FLOAT_EQ(f("reverseZ", 0), 0.0f);
    EXPECT_FLOAT_EQ(f("reverseZFlag", 0), 0.0f);

    // Without a fog source the fog members are 0, and the frame still draws.
    r.updateGlobals(eyes, 1.0f);
    EXPECT_FLOAT_EQ(f("fogStart", 0), 0.0f);
    EXPECT_FLOAT_EQ(f("fogColor", 0), 0.0f);
}

// The lines of `log` that name `program` after "[render] " and a failure.
std::vector<std::string> failureLines(const std::string& log, const std::string& program) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if ((line.rfind("[render] shader invalid: " + program + ": ", 0) == 0) ||
            line == "[render] reflect failed: " + program)
            out.push_back(line);
    return out;
}

TEST_F(Frame, DamagedShaderModulesAreSkippedAndTheRestDraws) {
    addProgram(scene, "flat", "frame.vert", "frame.frag");
    const ShaderProgramSrc good = scene.programs["flat"];
    const std::vector<damagedspv::Damaged> table = damagedspv::table(good.vertex, good.fragment);
    ASSERT_EQ(table.size(), 6u);
    const float ahead[3] = {0, 0, -3};
    for (const damagedspv::Damaged& d : table) {
        ShaderProgramSrc& p = scene.programs["bad/" + d.what];
        p = good;
        p.name = "bad/" + d.what;
        (d.vertexStage ? p.vertex : p.fragment) = d.words;
        // Drawn over the good square (nearer) if it were drawn at all.
        const float nearer[3] = {0, 0, -2};
        scene.meshes.push_back(square(d.what.c_str(), p.name.c_str(), nearer, 0.5f, kBlue));
    }
    scene.meshes.push_back(square("good", "flat", ahead, 0.5f, kRed));
    ::testing::internal::CaptureStderr();
    draw();
    const std::string log = ::testing::internal::GetCapturedStderr();
    for (const damagedspv::Damaged& d : table) {
        SCOPED_TRACE(d.what);
        const std::vector<std::string> lines = failureLines(log, "bad/" + d.what);
        ASSERT_EQ(lines.size(), 1u) << log;
        EXPECT_EQ(r.programIndex.at("bad/" + d.what), -1);
    }
    // The validator, not only the reader, catches the damages the reader accepts.
    for (const char* what : {"bad_id", "type_mismatch", "memory_model"})
        EXPECT_EQ(failureLines(log, std::string("bad/") + what)[0].rfind("[render] shader invalid", 0),
                  0u)
            << what;
    ASSERT_EQ(r.programs.size(), 1u);
    EXPECT_EQ(r.drawn, 1u);
    EXPECT_EQ(centre(left).r, 255);
    EXPECT_EQ(centre(left).b, 0);
}

TEST_F(Frame, BuiltinProgramsAreNotValidatedAndVerdictsAreKept) {
    addClayPrograms(scene);
    addProgram(scene, "flat", "frame.vert", "frame.frag");
    const float ahead[3] = {0, 0, -3};
    scene.meshes.push_back(square("ahead", "flat", ahead, 0.5f, kRed));
    p.shaderVerdicts().byHash.clear();  // earlier tests' verdicts are kept in memory
    const uint64_t before = spvcheck::validatedCount();
    for (const auto& [name, program] : scene.programs) {
        if (!isBuiltinProgram(program)) continue;
        EXPECT_GE(r.programFor(program), 0) << name;
    }
    EXPECT_EQ(spvcheck::validatedCount(), before);
    // A home's program is validated on its first load only, also after an unload.
    draw();
    const uint64_t first = spvcheck::validatedCount();
    EXPECT_GT(first, before);
    r.unload();
    draw();
    EXPECT_EQ(spvcheck::validatedCount(), first);
    EXPECT_EQ(centre(left).r, 255);
}

// The stuck GPU: every wait runs out at once; the bounds asked for are kept.
std::vector<uint64_t> g_waitTimeouts;
VkResult stuckWait(VkDevice, uint32_t, const VkFence*, VkBool32, uint64_t timeoutNs) {
    g_waitTimeouts.push_back(timeoutNs);
    return VK_TIMEOUT;
}

TEST_F(Frame, StuckGpuEndsInDeviceLossAndShutDownKeepsItsBound) {
    addProgram(scene, "flat", "frame.vert", "frame.frag");
    const float ahead[3] = {0, 0, -3};
    scene.meshes.push_back(square("ahead", "flat", ahead, 0.5f, kRed));
    checkValidation();  // a second instance restarts the layer's log
    testing_support::EnvGuard bound("OH_GPU_WAIT_MS");  // the tests' longer bound: not here
    unsetenv("OH_GPU_WAIT_MS");
    HslRenderer lone;
    lone.msaa = 1;
    ASSERT_TRUE(lone.init(kEye, kEye));
    ASSERT_TRUE(lone.load(scene));
    const float origin[3] = {0, 0, 0};
    const EyeView eyes[2] = {eye(origin, false), eye(origin, false)};
    lone.render(eyes, 0.0f);  // submitted: the next frame waits for its fence

    g_waitTimeouts.clear();
    render::setFenceWaitForTests(stuckWait);
    ::testing::internal::CaptureStderr();
    lone.render(eyes, 0.0f);
    lone.render(eyes, 0.0f);  // a lost device waits for nothing more
    lone.waitFrame();
    std::vector<uint8_t> out;
    EXPECT_FALSE(lone.readback(0, out));
    const std::string frameLog = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(lone.isDeviceLost());
    EXPECT_NE(frameLog.find("[render] GPU frame did not finish within 2000 ms: the device is "
                            "treated as lost"),
              std::string::npos)
        << frameLog;
    ASSERT_EQ(g_waitTimeouts.size(), 1u);
    EXPECT_EQ(g_waitTimeouts[0], render::kFrameWaitNs);

    // A quit: shut-down waits once, within its bound, and leaves the GPU's objects alone.
    g_waitTimeouts.clear();
    ::testing::internal::CaptureStderr();
    lone.shutdown();
    const std::string quitLog = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(quitLog.find("[render] shut-down: the GPU did not finish"), std::string::npos)
        << quitLog;
    ASSERT_EQ(g_waitTimeouts.size(), 1u);
    EXPECT_LE(g_waitTimeouts[0], render::kShutdownWaitNs);

    // Once the GPU answers again, a second shut-down releases everything.
    render::setFenceWaitForTests(nullptr);
    lone.shutdown();
}

}  // namespace

ORVEL_GPU_TEST_MAIN
