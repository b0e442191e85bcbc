// Material texture binding and streamed textures on the machine's driver: which view each
// resource gets, placeholders first and the decoded colour after the uploads, shared decodes,
// damaged textures and load generations. One renderer for the whole program.
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/hash_mat.h"
#include "render/tests/gpu_test_main.h"
#include "render/tests/renderer_probe.h"
#include "render/tests/shared_renderer.h"
#include "render/tests/test_eye.h"
#include "render/texture_key.h"
#include "testing/cpu_time.h"

namespace {

using gpu_test::g_renderer;
using gpu_test::GpuTest;

constexpr uint32_t kEye = 32;

[[maybe_unused]] const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new gpu_test::SharedRenderer(kEye));

std::vector<uint32_t> spirv(const std::string& file) {
    const std::vector<uint8_t> bytes =
        testing_support::readFile(std::string(ORVEL_SPIRV_FIXTURES) + "/" + file + ".spv");
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// An LDR ASTC 4x4 texture of one constant colour (void-extent blocks), one level.
std::shared_ptr<const TexSource> solid(uint32_t side, uint8_t r, uint8_t g, uint8_t b) {
    auto t = std::make_shared<TexSource>();
    t->width = t->height = side;
    t->blockWidth = t->blockHeight = 4;
    t->levels = 1;
    const uint32_t blocks = ((side + 3) / 4) * ((side + 3) / 4);
    const uint8_t head[8] = {0xFC, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint16_t rgba[4] = {uint16_t(r * 257), uint16_t(g * 257), uint16_t(b * 257), 0xFFFF};
    for (uint32_t i = 0; i < blocks; ++i) {
        t->data.insert(t->data.end(), head, head + 8);
        const auto* c = reinterpret_cast<const uint8_t*>(rgba);
        t->data.insert(t->data.end(), c, c + 8);
    }
    return t;
}

uint32_t nameHash(const char* name) { return murmur3_x86_32(name, std::strlen(name), 0); }

// A quad in front of the eyes at x offset `x` (world), 1 m wide, 3 m away.
MeshData quad(const char* name, float x, std::shared_ptr<const TexSource> tex) {
    MeshData m;
    m.name = name;
    m.program = "tex";
    m.positions = {x - 0.4f, -0.4f, -3, x + 0.4f, -0.4f, -3, x - 0.4f, 0.4f, -3,
                   x + 0.4f, 0.4f, -3};
    m.vertexCount = 4;
    m.indices = {0, 1, 2, 1, 3, 2};
    if (tex) m.namedTextures.emplace_back(nameHash("baseColorTex"), std::move(tex));
    return m;
}

void waitForResults(HslRendererProbe& p, size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (p.readyResults() < n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class Streaming : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        ASSERT_NE(g_renderer, nullptr);
        if (p.astcNative()) GTEST_SKIP() << "the device samples ASTC: nothing is streamed";
        ShaderProgramSrc& prog = scene.programs["tex"];
        prog.name = "tex";
        prog.vertex = spirv("frame.vert");
        prog.fragment = spirv("textured.frag");
    }
    void TearDown() override {
        r.waitFrame();
        r.unload();
        GpuTest::TearDown();
    }
    // One frame, then the left eye's pixel at column x of the middle row.
    std::array<uint8_t, 3> pixel(uint32_t x) {
        const EyeView eyes[2] = {gpu_test::eyeAt(), gpu_test::eyeAt()};
        r.render(eyes, 0);
        r.waitFrame();
        std::vector<uint8_t> px;
        EXPECT_TRUE(r.readback(0, px));
        const size_t i = (size_t(kEye / 2) * kEye + x) * 4;
        return {px[i], px[i + 1], px[i + 2]};
    }

    HslRenderer& r = *g_renderer;
    HslRendererProbe p{*g_renderer};
    HslScene scene;
};

TEST(StreamingWorkers, CountFollowsTheHardware) {
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 1}, {1, 1}, {2, 1}, {4, 2},
                                                   {13, 6}, {14, 6}, {64, 6}};
    for (const auto& [threads, workers] : cases)
        EXPECT_EQ(HslRenderer::workerCount(threads), workers) << threads;
}

TEST_F(Streaming, PlaceholderFirstThenOneSharedDecode) {
    EXPECT_GE(p.workers(), 1u);
    auto red = solid(8, 250, 10, 10);
    scene.meshes.push_back(quad("a", -1.0f, red));
    scene.meshes.push_back(quad("b", 0.0f, red));
    scene.meshes.push_back(quad("c", 1.0f, red));
    ASSERT_TRUE(r.load(scene));
    EXPECT_FLOAT_EQ(r.textureProgress(), 1.0f);
    // Three meshes wait on one texture: one key pending, three slots.
    EXPECT_EQ(r.texturesPending(), 1u);
    EXPECT_EQ(p.waitingSlots(red.get(), true), 3u);
    // Placeholder (white) before anything streamed.
    const auto before = pixel(kEye / 2);
    EXPECT_EQ(before[0], 255);
    EXPECT_EQ(before[1], 255);
    r.requestAllTextures();
    EXPECT_TRUE(p.texturePreload());
    EXPECT_FLOAT_EQ(r.textureProgress(), 0.0f);
    const size_t images = p.textureImages();
    r.finishStreaming();
    EXPECT_EQ(r.texturesPending(), 0u);
    EXPECT_FLOAT_EQ(r.textureProgress(), 1.0f);
    EXPECT_EQ(p.textureImages(), images + 1);  // decoded once
    // Every mesh shows the decoded colour; the next frame ends the preload.
    for (uint32_t x : {kEye / 2 - 5, kEye / 2, kEye / 2 + 5}) {
        const auto c = pixel(x);
        EXPECT_GE(c[0], 240) << x;
        EXPECT_LE(c[1], 30) << x;
    }
    EXPECT_FALSE(p.texturePreload());
}

TEST_F(Streaming, ZeroBudgetStillUploadsOneResult) {
    auto red = solid(8, 250, 10, 10), green = solid(8, 10, 250, 10);
    scene.meshes.push_back(quad("a", -1.0f, red));
    scene.meshes.push_back(quad("b", 1.0f, green));
    ASSERT_TRUE(r.load(scene));
    r.requestAllTextures();
    waitForResults(p, 2);
    ASSERT_EQ(p.readyResults(), 2u);
    r.pumpTextures(0);
    EXPECT_EQ(r.texturesPending(), 1u);
    EXPECT_EQ(p.readyResults(), 1u);
    r.pumpTextures(0);
    EXPECT_EQ(r.texturesPending(), 0u);
}

TEST_F(Streaming, DamagedTextureFailsOnceAndNeverBlocks) {
    auto broken = std::make_shared<TexSource>(*solid(8, 1, 2, 3));
    broken->data.resize(8);  // not even one block
    scene.meshes.push_back(quad("first", -1.0f, broken));
    scene.meshes.push_back(quad("later", 1.0f, broken));
    r.beginLoad(scene);
    r.loadStep(0);  // one mesh
    ASSERT_EQ(r.gpuMeshes.size(), 1u);
    r.requestAllTextures();
    r.finishStreaming();
    EXPECT_EQ(r.texturesPending(), 0u);
    // The mesh uploaded after the failure gets its placeholder without waiting.
    while (!r.loadStep(0)) {
    }
    ASSERT_EQ(r.gpuMeshes.size(), 2u);
    EXPECT_EQ(r.texturesPending(), 0u);
    EXPECT_TRUE(r.gpuMeshes[1].textureRequests.empty());
    const auto c = pixel(kEye / 2 + 5);
    EXPECT_EQ(c[0], 255);  // white placeholder
}

TEST_F(Streaming, ResultsOfAnUnloadedSceneAreDropped) {
    auto red = solid(8, 250, 10, 10);
    scene.meshes.push_back(quad("a", 0.0f, red));
    ASSERT_TRUE(r.load(scene));
    r.requestAllTextures();
    waitForResults(p, 1);
    r.unload();
    EXPECT_EQ(p.readyResults(), 0u);
    EXPECT_EQ(r.texturesPending(), 0u);
    // The same source in the next scene streams again from nothing.
    ASSERT_TRUE(r.load(scene));
    EXPECT_EQ(r.texturesPending(), 1u);
    r.finishStreaming();
    EXPECT_EQ(r.texturesPending(), 0u);
    EXPECT_GE(pixel(kEye / 2)[0], 240);
}

TEST_F(Streaming, NoStreamKeepsPlaceholdersAndFinishesAtOnce) {
    if (!std::getenv("OH_NO_STREAM")) GTEST_SKIP() << "runs with OH_NO_STREAM set";
    scene.meshes.push_back(quad("a", 0.0f, solid(8, 250, 10, 10)));
    ASSERT_TRUE(r.load(scene));
    r.requestAllTextures();
    const testing_support::CpuTimer start;  // work, not wall time
    r.finishStreaming();
    EXPECT_LT(start.seconds(), 1.0);
    EXPECT_EQ(r.texturesPending(), 1u);
    EXPECT_FALSE(r.gpuMeshes[0].textureRequests.empty());
    EXPECT_EQ(pixel(kEye / 2)[1], 255);  // still the white placeholder
}

// textureFor's choice for resources of a mesh without a GPU program.
TEST_F(Streaming, TextureForRules) {
    r.beginLoad(scene);  // an empty scene: the reflection cube and placeholders exist
    auto res = [](const char* name, uint32_t viewType = 0, bool depth = false) {
        spv::Resource x;
        x.kind = 4;
        x.set = 2;
        x.name = name;
        x.viewType = viewType;
        x.depth = depth;
        return x;
    };
    MeshData home;  // a home mesh with named textures
    home.name = "home";
    auto tex = solid(8, 1, 2, 3);
    home.namedTextures.emplace_back(nameHash("u_BaseColorMap"), tex);
    home.namedTextures.emplace_back(nameHash("u_NormalMap"), tex);
    MeshData plain;  // another importer's mesh: base colour and ORM, no normal image
    plain.name = "plain";
    plain.hasBaseColor = 1;
    plain.baseColorPixels = {10, 20, 30, 255};
    plain.hasOrm = 1;
    plain.ormPixels = {1, 2, 3, 255};
    MeshData bare;
    bare.name = "bare";
    MeshData vat;
    vat.hasVat = 1;
    vat.vatWidth = 2;
    vat.vatHeight = 2;
    vat.vatTexels.assign(8, 0);  // half of 2 x 2 x 4

    HslRenderer::GpuMesh g;
    struct Case {
        const char* what;
        spv::Resource res;
        const MeshData* mesh;
        VkImageView want;
    };
    const Case cases[] = {
        {"diffuse cube", res("u_DiffuseCube", 2), &plain, p.whiteCube().view},
        {"refl cube", res("u_ReflCube", 2), &plain,
         p.reflectionCube().view ? p.reflectionCube().view : p.whiteCube().view},
        {"3D", res("u_Lut", 1), &plain, p.white3D().view},
        {"shadow", res("u_ShadowMap"), &plain, p.shadowDepth().view},
        {"depth", res("u_Depth", 0, true), &plain, p.shadowDepth().view},
        {"short vat", res("u_VatPositions"), &vat, p.blackTexture().view},
        {"named miss", res("u_Other"), &home, p.clearTexture().view},
        {"named lightmap miss", res("u_LightmapTex"), &home, p.whiteTexture().view},
        {"named normal streams", res("u_NormalMap"), &home, p.flatNormalTexture().view},
        {"named colour streams", res("u_BaseColorMap"), &home, p.whiteTexture().view},
        {"no base colour", res("u_NormalTex"), &bare, p.whiteTexture().view},
        {"emissive role", res("u_EmissiveTex"), &plain, p.blackTexture().view},
        {"other", res("u_Whatever"), &plain, p.whiteTexture().view},
    };
    for (const Case& c : cases) {
        r.textureDeferred = false;
        EXPECT_EQ(r.textureFor(c.res, g, *c.mesh), c.want) << c.what;
    }
    // Streamed names leave a request; the hash is taken over the name as written.
    EXPECT_EQ(g.textureRequests.size(), 2u);
    r.textureDeferred = false;
    EXPECT_EQ(r.textureFor(res("u_basecolormap"), g, home), p.clearTexture().view);

    // Normal slot of a mesh with base colour and ORM but no normal image: the ORM image.
    const VkImageView orm = r.textureFor(res("u_OrmTex"), g, plain);
    EXPECT_EQ(r.textureFor(res("u_NormalTex"), g, plain), orm);
    EXPECT_NE(orm, p.whiteTexture().view);
    // Byte-identical base colours share one image; as linear data they make another.
    MeshData twin = plain;
    const VkImageView base = r.textureFor(res("u_BaseColorTex"), g, plain);
    EXPECT_EQ(r.textureFor(res("u_AlbedoTex"), g, twin), base);
    twin.ormPixels = plain.baseColorPixels;
    EXPECT_NE(r.textureFor(res("u_OrmTex"), g, twin), base);
    EXPECT_NE(render::textureContentKey(plain.baseColorPixels.data(), 4, 1, 1, true),
              render::textureContentKey(plain.baseColorPixels.data(), 4, 1, 1, false));
    // A whole vertex-animation texture becomes the mesh's own image.
    vat.vatTexels.assign(16, 0x3C00);
    const size_t owned = g.images.size();
    const VkImageView v = r.textureFor(res("u_VatPositions"), g, vat);
    EXPECT_NE(v, p.blackTexture().view);
    EXPECT_EQ(g.images.size(), owned + 1);
    for (HslRenderer::Image& img : g.images) r.destroy(img);
}

}  // namespace

ORVEL_GPU_TEST_MAIN
