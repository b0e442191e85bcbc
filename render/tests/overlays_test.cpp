// The overlays drawn into the scene pass on the machine's driver, read back pixel by pixel:
// the debug views, the GPU cost of single meshes, the selection highlight and the guide.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "render/debug_colours.h"
#include "render/tests/gpu_test_main.h"
#include "render/tests/renderer_probe.h"
#include "render/tests/shared_renderer.h"
#include "render/tests/spirv_fixture.h"
#include "render/tests/test_eye.h"

namespace {

using gpu_test::g_renderer;
using gpu_test::GpuTest;

constexpr uint32_t kEye = 32;
constexpr int kTolerance = 2;

[[maybe_unused]] const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new gpu_test::SharedRenderer(kEye));

// A square of side 2 x half facing +Z centred on (cx, cy, z), in the mesh colour.
MeshData square(const char* name, float cx, float cy, float z, float half, const float rgba[4]) {
    MeshData m;
    m.name = name;
    m.program = "flat";
    m.positions = {cx - half, cy - half, z, cx + half, cy - half, z,
                   cx - half, cy + half, z, cx + half, cy + half, z};
    m.vertexCount = 4;
    m.indices = {0, 1, 2, 1, 3, 2};
    std::memcpy(m.color, rgba, sizeof m.color);
    return m;
}

int srgb(float linear) {
    const float c = std::clamp(linear, 0.0f, 1.0f);
    const float e = c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1 / 2.4f) - 0.055f;
    return int(std::lround(e * 255.0f));
}

struct Rgba {
    int r, g, b;
};

const float kRed[4] = {1, 0, 0, 1};
const float kBlue[4] = {0, 0, 1, 1};
// Shading of a face turned to +Z under the debug light: 0.42 + 0.58 |n . L|.
const float kFacingShade = 0.42f + 0.58f * 0.399004f;

class Overlay : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        ASSERT_NE(g_renderer, nullptr);
        gpu_test::addFixtureProgram(scene, "flat", "frame.vert", "frame.frag");
    }
    void TearDown() override {
        r.waitFrame();
        r.setDebugView(0);
        r.setStaticGuide({});
        r.guide.clear();
        r.hideFlags = 0;
        r.unload();
        GpuTest::TearDown();
    }
    void draw() {
        const EyeView eyes[2] = {gpu_test::eyeAt(), gpu_test::eyeAt()};
        r.render(eyes, 0);
        r.waitFrame();
        ASSERT_TRUE(r.readback(0, px));
    }
    Rgba at(uint32_t x, uint32_t y) const {
        const size_t i = (size_t(y) * kEye + x) * 4;
        return {px[i], px[i + 1], px[i + 2]};
    }
    Rgba centre() const { return at(kEye / 2, kEye / 2); }
    static void expectNear(Rgba got, Rgba want) {
        EXPECT_NEAR(got.r, want.r, kTolerance);
        EXPECT_NEAR(got.g, want.g, kTolerance);
        EXPECT_NEAR(got.b, want.b, kTolerance);
    }

    HslRenderer& r = *g_renderer;
    HslRendererProbe p{*g_renderer};
    HslScene scene;
    std::vector<uint8_t> px;
};

TEST_F(Overlay, DebugViewNumbersAndTheCostReset) {
    struct Case {
        int32_t asked, got;
    };
    const Case cases[] = {{9, 4}, {-1, 0}, {2, 2}, {3, 3}, {0, 0}, {1, p.wireframe() ? 1 : 2}};
    for (const Case& c : cases) {
        r.setDebugView(c.asked);
        EXPECT_EQ(r.debugView, c.got) << c.asked;
    }
    // The cost survives only while view 3 stays.
    r.setDebugView(3);
    r.meshCost = {0.5f};
    r.setDebugView(3);
    EXPECT_EQ(r.meshCost.size(), 1u);
    r.setDebugView(2);
    EXPECT_TRUE(r.meshCost.empty());
}

// Mesh identity: the scene is not drawn, each opaque mesh is its identity colour (shaded),
// see-through meshes come after all opaque ones at half alpha, and triangles are counted.
TEST_F(Overlay, IdentityViewColoursAndSeeThroughLast) {
    MeshData glass = square("glass", 0, 0, -2, 0.5f, kBlue);
    glass.blend = 1;
    scene.meshes.push_back(glass);                                     // mesh 0, in front
    scene.meshes.push_back(square("wall", 0, 0, -3, 3.0f, kRed));      // mesh 1, behind
    scene.meshes.push_back(square("left", -2.5f, 0, -3, 0.4f, kRed));  // mesh 2
    ASSERT_TRUE(r.load(scene));
    r.setDebugView(2);
    draw();
    EXPECT_EQ(r.triangles, 6u);
    float wall[4], glassColour[4];
    render::meshIdColour(1, 1.0f, wall);
    render::meshIdColour(0, 0.5f, glassColour);
    // Mesh 0's colour is the documented one.
    EXPECT_NEAR(glassColour[0], 0.9f, 1e-5f);
    EXPECT_NEAR(glassColour[1], 0.495f, 1e-5f);
    EXPECT_NEAR(glassColour[2], 0.495f, 1e-5f);
    // Beside the glass: the wall alone.
    const Rgba plain{srgb(wall[0] * kFacingShade), srgb(wall[1] * kFacingShade),
                     srgb(wall[2] * kFacingShade)};
    expectNear(at(kEye / 2 + 10, kEye / 2), plain);
    // Through the glass: half of each, so the glass was drawn after the wall.
    Rgba mixed{};
    int* out[3] = {&mixed.r, &mixed.g, &mixed.b};
    for (int c = 0; c < 3; ++c)
        *out[c] = srgb(0.5f * glassColour[c] * kFacingShade + 0.5f * wall[c] * kFacingShade);
    expectNear(centre(), mixed);
    // Another mesh number, another colour.
    float left[4];
    render::meshIdColour(2, 1.0f, left);
    EXPECT_NE(srgb(left[0] * kFacingShade) * 65536 + srgb(left[1] * kFacingShade) * 256 +
                  srgb(left[2] * kFacingShade),
              plain.r * 65536 + plain.g * 256 + plain.b);
}

// Overdraw: black clear, each layer adds the same small colour; the sky gets nothing, and
// hideFlags keep meshes out of the picture.
TEST_F(Overlay, OverdrawAddsPerLayerAndSkipsTheSky) {
    scene.meshes.push_back(square("back", 0, 0, -3, 3.0f, kRed));
    scene.meshes.push_back(square("front", 0, 0, -2, 0.5f, kRed));
    MeshData sky = square("sky", 0, 0, -1, 3.0f, kBlue);
    sky.sky = 1;
    scene.meshes.push_back(sky);
    ASSERT_TRUE(r.load(scene));
    r.setDebugView(4);
    draw();
    const float layer[3] = {0.09f, 0.045f, 0.018f};
    expectNear(at(kEye / 2 + 10, kEye / 2), {srgb(layer[0]), srgb(layer[1]), srgb(layer[2])});
    expectNear(centre(), {srgb(2 * layer[0]), srgb(2 * layer[1]), srgb(2 * layer[2])});
    EXPECT_EQ(r.triangles, 4u);
    // Bit 4 keeps plain meshes out: only the sky is left, and it is never covered.
    r.hideFlags = 16;
    draw();
    expectNear(centre(), {0, 0, 0});
}

// The cost view times single draws on the GPU: the measured costs feed meshCost and the
// costliest list, and the cost colour lies on the green-to-red ramp.
TEST_F(Overlay, CostViewMeasuresEachDraw) {
    if (!p.timestamps() || p.tiler()) GTEST_SKIP() << "no per-draw timestamps here";
    scene.meshes.push_back(square("big", 0, 0, -3, 3.0f, kRed));
    scene.meshes.push_back(square("small", -2.5f, 0, -3, 0.4f, kRed));
    ASSERT_TRUE(r.load(scene));
    r.setDebugView(3);
    for (int i = 0; i < 3; ++i) draw();
    ASSERT_EQ(r.meshCost.size(), 2u);
    EXPECT_GT(r.meshCost[0], 0.0f);
    EXPECT_GT(r.meshCost[1], 0.0f);
    const auto top = r.costliest(6);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_GE(top[0].first, top[1].first);
    EXPECT_EQ(r.costliest(1).size(), 1u);
    // The overlay is never the unmeasured grey once measured: blue stays at 0.12.
    float c[4];
    render::costColour(r.meshCost[0], true, r.costScaleMs, c);
    EXPECT_FLOAT_EQ(c[2], 0.12f);
    EXPECT_GT(centre().r + centre().g, 0);
}

// The guide: a quarter of its alpha behind the scene, full in front; the static list is
// drawn from device memory and an empty list removes it.
TEST_F(Overlay, GuideShowsFaintlyBehindWallsAndFullyInFront) {
    ASSERT_NE(p.guideLayout(), VK_NULL_HANDLE);
    ASSERT_TRUE(r.hasGuidePipeline());
    scene.meshes.push_back(square("wall", 0, 0, -2, 3.0f, kRed));
    ASSERT_TRUE(r.load(scene));
    auto triangleAt = [](float z) {
        std::vector<GuideVertex> v(3);
        const float pos[3][3] = {{-2, -2, z}, {2, -2, z}, {0, 2, z}};
        for (int i = 0; i < 3; ++i) {
            std::memcpy(v[size_t(i)].pos, pos[i], sizeof pos[i]);
            const float white[4] = {1, 1, 1, 1};
            std::memcpy(v[size_t(i)].color, white, sizeof white);
        }
        return v;
    };
    r.guide = triangleAt(-3);  // behind the wall
    draw();
    expectNear(centre(), {255, srgb(0.25f), srgb(0.25f)});
    r.guide = triangleAt(-1);  // in front
    draw();
    expectNear(centre(), {255, 255, 255});
    r.guide.clear();
    r.setStaticGuide(triangleAt(-1));
    EXPECT_EQ(r.staticGuideVertices(), 3u);
    draw();
    expectNear(centre(), {255, 255, 255});
    r.setStaticGuide({});
    EXPECT_EQ(r.staticGuideVertices(), 0u);
    draw();
    expectNear(centre(), {255, 0, 0});
}

// Selection: unique edges, triangles past the vertices dropped, a trailing partial triple
// ignored; orange edges and a faint tint in the picture.
TEST_F(Overlay, SelectionHighlightsTheMeshEdges) {
    MeshData m = square("wall", 0, 0, -2, 1.0f, kBlue);
    m.indices = {0, 1, 2, 1, 3, 2, 0, 1, 9, 3};
    scene.meshes.push_back(m);
    MeshData four = square("four", 0, 0, -5, 0.2f, kBlue);
    four.indices = {0, 1, 2, 3};
    scene.meshes.push_back(four);
    ASSERT_TRUE(r.load(scene));
    draw();
    const Rgba before = at(kEye / 2 + 4, kEye / 2 - 2);
    r.setSelection(0);
    EXPECT_EQ(r.selectionIndex(), 0);
    EXPECT_EQ(p.selectionTriangleCount(), 6u);
    EXPECT_EQ(p.selectionEdgeCount(), 10u);  // five edges, the shared diagonal once
    draw();
    int orange = 0;
    for (uint32_t y = 0; y < kEye; ++y)
        for (uint32_t x = 0; x < kEye; ++x) {
            const Rgba c = at(x, y);
            orange +=
                c.r == 255 && std::abs(c.g - 138) <= kTolerance && std::abs(c.b - 31) <= kTolerance;
        }
    EXPECT_GT(orange, int(kEye));
    // Inside a triangle the mesh shows through a faint orange tint.
    const Rgba tinted = at(kEye / 2 + 4, kEye / 2 - 2);
    EXPECT_GT(tinted.r, before.r);
    EXPECT_LT(tinted.b, before.b);
    EXPECT_GT(tinted.b, 200);

    r.setSelection(1);
    EXPECT_EQ(r.selectionIndex(), 1);
    EXPECT_EQ(p.selectionTriangleCount(), 3u);
    for (int32_t clearing : {-1, 2}) {
        r.setSelection(1);
        r.setSelection(clearing);
        EXPECT_EQ(r.selectionIndex(), -1) << clearing;
    }
}

// After a frame whose submit failed the fence never signals: changing the selection must
// not wait for it.
TEST_F(Overlay, SelectionDoesNotWaitForAFrameThatWasNeverSubmitted) {
    scene.meshes.push_back(square("wall", 0, 0, -2, 1.0f, kBlue));
    scene.meshes.push_back(square("other", 0, 0, -3, 1.0f, kBlue));
    ASSERT_TRUE(r.load(scene));
    draw();
    r.setSelection(0);
    ASSERT_EQ(r.selectionIndex(), 0);
    // What a failed submit leaves: a reset fence that nothing will signal.
    VkFence fence = p.frameFence();
    ASSERT_EQ(vkResetFences(p.device(), 1, &fence), VK_SUCCESS);
    p.frameNotSubmitted() = true;
    r.setSelection(1);
    EXPECT_EQ(r.selectionIndex(), 1);
    // The next frame does not wait either, and signals the fence again.
    draw();
    EXPECT_FALSE(p.frameNotSubmitted());
}

}  // namespace

ORVEL_GPU_TEST_MAIN
