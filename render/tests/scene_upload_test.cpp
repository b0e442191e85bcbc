// Programs, pipelines, variants and the progressive scene upload on the machine's driver,
// with scenes built from small GLSL programs. One renderer for the whole program.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "render/half_float.h"
#include "render/tests/gpu_test_main.h"
#include "render/tests/renderer_probe.h"
#include "render/tests/shared_renderer.h"
#include "shadertex/builtin_programs.h"
#include "shadertex/shader_bake.h"
#include "testing/env_guard.h"
#include "testing/test_files.h"

namespace {

using gpu_test::g_renderer;
using gpu_test::GpuTest;

// Loads small hand-built scenes into a shared renderer and compares the resulting records, logs,
// block bytes and pipelines with values worked out by hand. A test fills an HslScene with fixture
// programs and a four-vertex mesh, then calls load, or beginLoad followed by loadStep, and looks
// at public fields directly and private ones through the probe. The environment is registered
// during static initialisation, before the tests run. Since the renderer is shared, the fixture
// unloads after each test. Two tests skip themselves unless an environment variable was set for
// the process, and the multisampling test makes its own renderer.
[[maybe_unused]] const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new gpu_test::SharedRenderer(32));

// Reads a fixture as 32-bit words, the unit SPIR-V is made of, in the machine's own byte order.
// Bytes after the last whole word are dropped.
std::vector<uint32_t> spirv(const std::string& file) {
    const std::vector<uint8_t> bytes =
        testing_support::readFile(std::string(ORVEL_SPIRV_FIXTURES) + "/" + file + ".spv");
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// The name serves both as the map key and as the program's own name: meshes refer to it by that
// text, and the skip and failure messages print it.
void addProgram(HslScene& s, const std::string& name, const char* vert, const char* frag) {
    ShaderProgramSrc& p = s.programs[name];
    p.name = name;
    p.vertex = spirv(vert);
    p.fragment = spirv(frag);
}

// A unit square in the z = 0 plane made of two triangles. It has only positions, no normals, UVs
// or colours, and 4 vertices, so 3 is the highest valid index.
MeshData mesh(const char* name, const char* program) {
    MeshData m;
    m.name = name;
    m.program = program;
    m.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
    m.vertexCount = 4;
    m.indices = {0, 1, 2, 1, 3, 2};
    return m;
}

// The added newline makes the text match only where a log line ends, so a message with something
// more after it does not pass.
bool hasLine(const std::string& log, const std::string& line) {
    return log.find(line + "\n") != std::string::npos;
}

// Gives each test the shared renderer as r and a probe on the same object as p, so a change made
// through one is seen through the other.
class SceneUpload : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        ASSERT_NE(g_renderer, nullptr);
    }
    // The scene a test built on its stack is already gone when this runs, so unload has to manage
    // without reading it. It also runs after a failed assertion, which keeps a half-loaded scene
    // from reaching the next test.
    void TearDown() override {
        r.unload();
        GpuTest::TearDown();
    }
    HslRenderer& r = *g_renderer;
    HslRendererProbe p{*g_renderer};

    const HslRenderer::Program& programOf(const HslRenderer::GpuMesh& g) const {
        return r.programs[size_t(g.program)];
    }
    // A mesh with a variant draws with that variant's pipelines, and -1 means the program's own.
    // Looking in the wrong store would miss pipelines that do exist.
    static const std::map<uint32_t, VkPipeline>& pipelinesOf(const HslRenderer::Program& prog,
                                                              const HslRenderer::GpuMesh& g) {
        return g.variant >= 0 ? prog.variants[size_t(g.variant)].pipelines : prog.pipelines;
    }
    // Copies n floats out of the mapped memory, so the buffer must be host-mapped and at least n *
    // 4 bytes long.
    static std::vector<float> floats(const HslRenderer::Buffer& b, size_t n) {
        std::vector<float> out(n);
        std::memcpy(out.data(), b.mapped, n * 4);
        return out;
    }
};

// Calls programFor and pipelineFor by hand on a scene without meshes, so the programs and
// pipelines seen here come from these calls and not from an upload.
TEST_F(SceneUpload, ProgramLayoutsPushBlocksAndKeys) {
    HslScene s;
    addProgram(s, "a", "mesh.vert", "mesh.frag");
    addProgram(s, "p80", "novert.vert", "push80.frag");
    addProgram(s, "p64", "novert.vert", "push64.frag");
    addProgram(s, "bad", "novert.vert", "push64.frag");
    // Three arbitrary words are no SPIR-V module, so reflection must fail for this program while
    // its fragment stage stays valid.
    s.programs["bad"].vertex = {1, 2, 3};
    r.beginLoad(s);

    const int32_t a = r.programFor(s.programs["a"]);
    ASSERT_GE(a, 0);
    // A second request for the same program gives the same index instead of building it again.
    EXPECT_EQ(r.programFor(s.programs["a"]), a);
    const HslRenderer::Program& pa = r.programs[size_t(a)];
    // The attributes are packed in this order without gaps: 12 bytes of position, 12 of normal, 8
    // for each UV pair and 4 of colour put them at 0, 12, 24, 32 and 40, with a stride of 44.
    const struct {
        VertexRole role;
        VkFormat format;
        uint32_t offset;
    } want[] = {{VertexRole::Position, VK_FORMAT_R32G32B32_SFLOAT, 0},
                {VertexRole::Normal, VK_FORMAT_R32G32B32_SFLOAT, 12},
                {VertexRole::Uv0, VK_FORMAT_R32G32_SFLOAT, 24},
                {VertexRole::LightmapUv, VK_FORMAT_R32G32_SFLOAT, 32},
                {VertexRole::Color, VK_FORMAT_R8G8B8A8_UNORM, 40}};
    ASSERT_EQ(pa.attrs.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(pa.attrs[i].role, want[i].role) << i;
        EXPECT_EQ(pa.attrs[i].format, want[i].format) << i;
        EXPECT_EQ(pa.attrs[i].offset, want[i].offset) << i;
    }
    EXPECT_EQ(pa.stride, 44u);
    // The push block is a 64-byte matrix followed by three 16-byte vectors: colour at 64, then the
    // two UV rows at 80 and 96, ending at 112.
    EXPECT_EQ(pa.pushSize, 112u);
    EXPECT_EQ(pa.pushWorldFromModel, 0);
    EXPECT_EQ(pa.pushColor, 64);
    EXPECT_EQ(pa.pushUvTransformU, 80);
    EXPECT_EQ(pa.pushUvTransformV, 96);
    EXPECT_EQ(pa.sets[0].size(), 2u);
    EXPECT_EQ(pa.sets[1].size(), 1u);
    EXPECT_EQ(pa.sets[2].size(), 4u);
    EXPECT_EQ(pa.specBlocks.size(), 5u);
    EXPECT_FALSE(pa.skinned);
    EXPECT_TRUE(pa.sharedSets[0] && pa.sharedSets[1]);
    EXPECT_TRUE(pa.alphaOnlyModule);
    EXPECT_GE(r.globalMembers.size(), 1u);
    // The light block's unit members are set to one.
    float tint[4];
    // Reads the four floats at byte 128 of the second shared buffer straight from its mapped
    // memory.
    std::memcpy(tint, static_cast<const uint8_t*>(p.sharedBuffer(1).mapped) + 128, 16);
    for (float t : tint) EXPECT_EQ(t, 1.0f);

    // Both programs are made before a reference to either is taken, so none is held across a call
    // that may add to r.programs.
    const int32_t p80 = r.programFor(s.programs["p80"]);
    const int32_t p64 = r.programFor(s.programs["p64"]);
    ASSERT_GE(p80, 0);
    ASSERT_GE(p64, 0);
    const HslRenderer::Program& q80 = r.programs[size_t(p80)];
    const HslRenderer::Program& q64 = r.programs[size_t(p64)];
    EXPECT_TRUE(q80.attrs.empty());
    // Even with no vertex attributes the stride is 4, not 0.
    EXPECT_EQ(q80.stride, 4u);
    EXPECT_EQ(q80.pushWorldFromModel, 0);
    EXPECT_EQ(q80.pushColor, 64);
    EXPECT_EQ(q64.pushWorldFromModel, 0);
    // An offset of -1 marks a member the push block lacks: this one has the matrix but no colour
    // after it, unlike the block above with its colour at 64.
    EXPECT_EQ(q64.pushColor, -1);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(r.programFor(s.programs["bad"]), -1);
    EXPECT_EQ(r.programFor(s.programs["bad"]), -1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "[render] reflect failed: bad\n");  // once: a failed name is not retried

    // Pipelines by key; a key is made once.
    using R = HslRenderer;
    const VkPipeline additive = r.pipelineFor(a, 2, false, false, false, R::kCutNormal, -1);
    const VkPipeline culled = r.pipelineFor(a, 1, true, false, false, R::kCutNormal, -1);
    ASSERT_TRUE(additive && culled);
    EXPECT_NE(additive, culled);
    // For these two the key is twice the blend mode plus the culling flag: blend 2 without culling
    // gives 4, blend 1 with culling gives 3.
    EXPECT_EQ(r.programs[size_t(a)].pipelines.at(4), additive);
    EXPECT_EQ(r.programs[size_t(a)].pipelines.at(3), culled);
    // The program has no variant 7, so the request falls back to the program's own pipeline and
    // finds the one already made under that key.
    EXPECT_EQ(r.pipelineFor(a, 2, false, false, false, R::kCutNormal, 7), additive);
    EXPECT_TRUE(r.pipelineFor(a, 0, false, true, true, R::kCutPrepass, -1));
    EXPECT_TRUE(r.pipelineFor(a, 0, false, false, true, R::kCutColor, -1));
    // The additive, culled, prepass and colour pipelines make four; the request with variant 7
    // added nothing.
    EXPECT_EQ(r.programs[size_t(a)].pipelines.size(), 4u);
}

// Eight meshes, of which five are skipped for different reasons, two have odd index lists and one
// is a sky without a program of its own.
TEST_F(SceneUpload, SkipsRepairsAndTheSkyFallback) {
    HslScene s;
    addProgram(s, "a", "mesh.vert", "mesh.frag");
    addProgram(s, "env/Skybox_main", "mesh.vert", "plain.frag");
    addProgram(s, "bad", "mesh.vert", "plain.frag");
    // Starts like a SPIR-V module but ends before the five-word header is complete, so this
    // program fails in its fragment stage, while its vertex stage is good.
    s.programs["bad"].fragment = {0x07230203, 0, 0};
    s.meshes.push_back(mesh("noidx", "a"));
    s.meshes.back().indices.clear();
    s.meshes.push_back(mesh("nopos", "a"));
    s.meshes.back().positions.clear();
    s.meshes.push_back(mesh("overlay", "a"));
    s.meshes.back().overlay = 1;
    s.meshes.push_back(mesh("lost", "missing"));
    s.meshes.push_back(mesh("broken", "bad"));
    s.meshes.push_back(mesh("repair", "a"));
    // Index 5 lies past the 4 vertices, so this list is repaired and ends up with 3 indices. The
    // next mesh also has five, with an incomplete second triangle, but all within range, and keeps
    // every one.
    s.meshes.back().indices = {0, 1, 5, 2, 3};
    s.meshes.push_back(mesh("asis", "a"));
    s.meshes.back().indices = {0, 1, 2, 3, 1};
    // It names the same missing program as 'lost', but as a sky mesh it falls back to the scene's
    // skybox program instead of being skipped.
    s.meshes.push_back(mesh("sky", "missing"));
    s.meshes.back().sky = 1;

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(r.load(s));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(hasLine(log, "[render] skip 'noidx': no geometry")) << log;
    EXPECT_TRUE(hasLine(log, "[render] skip 'nopos': no geometry"));
    // An overlay mesh is left out without a message of its own, yet it still counts among the five
    // skipped.
    EXPECT_EQ(log.find("'overlay'"), std::string::npos);
    EXPECT_TRUE(hasLine(log, "[render] skip 'lost': no shader program for 'missing'"));
    EXPECT_TRUE(hasLine(log, "[render] skip 'broken': program failed"));
    EXPECT_TRUE(hasLine(log, "[render] mesh 'repair': indices past its 4 vertices dropped"));
    EXPECT_EQ(log.find("'asis': indices"), std::string::npos);
    EXPECT_NE(log.find("[render] uploaded 3 meshes (5 skipped), 2 shader programs"),
              std::string::npos)
        << log;
    EXPECT_EQ(r.skippedMeshes, 5u);
    ASSERT_EQ(r.gpuMeshes.size(), 3u);
    // Skipped meshes leave no record, so scene and GPU indices differ: scene mesh 5 is found
    // through the map, as there are only three records in all.
    const HslRenderer::GpuMesh& repair = r.gpuMeshes[r.gpuIndexOfMesh.at(5)];
    EXPECT_EQ(repair.indexCount, 3u);
    EXPECT_EQ(r.gpuMeshes[r.gpuIndexOfMesh.at(6)].indexCount, 5u);
    const HslRenderer::GpuMesh& sky = r.gpuMeshes[r.gpuIndexOfMesh.at(7)];
    EXPECT_EQ(programOf(sky).name, "env/Skybox_main");
    EXPECT_EQ(sky.sky, 1);
    // Placement and measures of an uploaded mesh.
    EXPECT_FLOAT_EQ(repair.localCentre[0], 0.5f);
    EXPECT_FLOAT_EQ(repair.worldMax[1], 1.0f);
    // Key 0 is the opaque, unculled pipeline, which must already exist when the load ends.
    EXPECT_TRUE(pipelinesOf(programOf(repair), repair).at(0));
}

// A budget of zero still uploads one mesh per call, so a load always moves forward, and the call
// that takes the last mesh is the one that returns true.
TEST_F(SceneUpload, OneMeshPerZeroBudgetStep) {
    HslScene s;
    addProgram(s, "a", "mesh.vert", "mesh.frag");
    for (const char* n : {"m0", "m1", "m2"}) s.meshes.push_back(mesh(n, "a"));
    r.beginLoad(s);
    EXPECT_FLOAT_EQ(r.loadProgress(), 0.0f);
    EXPECT_FALSE(r.loadStep(0));
    EXPECT_EQ(r.nextMesh, 1u);
    EXPECT_EQ(r.gpuMeshes.size(), 1u);
    EXPECT_FALSE(r.loadStep(0));
    // Progress is the share of meshes dealt with: 2 of 3 after the second step.
    EXPECT_NEAR(r.loadProgress(), 2.0f / 3, 1e-6);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(r.loadStep(0));
    EXPECT_TRUE(r.loadStep(0));  // the summary only once
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The first match of the full text and the last match of its beginning fall on the same place
    // when the summary is written once, although loadStep ran again after the end.
    EXPECT_EQ(log.find("[render] uploaded 3 meshes (0 skipped)"),
              log.rfind("[render] uploaded"));
    EXPECT_FLOAT_EQ(r.loadProgress(), 1.0f);

    HslScene empty;
    ::testing::internal::CaptureStderr();
    r.beginLoad(empty);
    // With no meshes there is nothing to divide by, so progress is 1 from the start. A loadStep is
    // still needed, as it ends the load and writes the summary.
    EXPECT_FLOAT_EQ(r.loadProgress(), 1.0f);
    EXPECT_TRUE(r.loadStep(5));
    const std::string emptyLog = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(emptyLog.find("[render] uploaded 0 meshes (0 skipped), 0 shader programs (0 "
                            "specialized: 0 baked, 0 made now)"),
              std::string::npos)
        << emptyLog;
    EXPECT_TRUE(r.gpuMeshes.empty());
    // With no scene loaded, progress stays at 1 and a step reports that it is done, so a caller
    // that keeps polling does not wait for ever.
    r.unload();
    EXPECT_FLOAT_EQ(r.loadProgress(), 1.0f);
    EXPECT_TRUE(r.loadStep(0));
}

// Follows the scene's ambient colour and a mesh's instance parameters into the uniform blocks
// written for that mesh.
TEST_F(SceneUpload, ConstantReflectionCubeAndMaterialBlocks) {
    HslScene s;
    s.ambient[0] = 0.5f;
    s.ambient[1] = 0.25f;
    s.ambient[2] = 0.125f;
    // Turned off so that the ambient colour set above is what the blocks are computed from.
    s.ambientFromProbes = 0;
    addProgram(s, "a", "mesh.vert", "mesh.frag");
    s.meshes.push_back(mesh("m", "a"));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float params[4] = {2, -1, nan, 3};
    std::memcpy(s.meshes.back().instanceParams, params, sizeof params);
    ASSERT_TRUE(r.load(s));
    // The renderer scales the ambient colour by 1.8, so 0.5, 0.25 and 0.125 become 0.9, 0.45 and
    // 0.225.
    const float a[3] = {0.5f * 1.8f, 0.25f * 1.8f, 0.125f * 1.8f};
    EXPECT_FLOAT_EQ(p.ambient()[0], a[0]);

    // The constant cube (its colours are checked without a device).
    EXPECT_TRUE(p.reflectionCube().view);

    ASSERT_EQ(r.gpuMeshes.size(), 1u);
    const HslRenderer::GpuMesh& g = r.gpuMeshes[0];
    const HslRenderer::Program& prog = programOf(g);
    ASSERT_EQ(g.blockBuffers.size(), 3u);  // material, light probe, instance
    size_t block = 0;
    for (const spv::Resource& res : prog.sets[2]) {
        // Only resources of kind 0 own a block buffer, and the buffers follow the order of set 2.
        // The counter therefore moves on only for those, which keeps buffer and binding matched.
        if (res.kind != 0) continue;
        const std::vector<float> f = floats(g.blockBuffers[block++], 4);
        if (res.binding == 1) {
            // The light block holds the scaled ambient times 3.5449, so red is about 0.9 * 3.5449
            // = 3.190, and the fourth component is 1.
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(f[c], a[c] * 3.5449f, 1e-5) << c;
            EXPECT_EQ(f[3], 1.0f);
        } else if (res.binding == 2) {
            // Negative and NaN components take their defaults.
            EXPECT_EQ(f, (std::vector<float>{2, 0, 1, 3}));
        }
        // Block sizes are rounded up to multiples of 256 bytes. The counter has already moved on,
        // hence the minus one.
        EXPECT_EQ(g.blockBuffers[block - 1].size % 256, 0u);
    }
    // A program without skinning has no joint block, which is marked by -1 rather than by an index
    // into the block buffers.
    EXPECT_EQ(g.skinBuffer, -1);
}

// Tries each source of the reflection cube in turn: half-float pixels, compressed blocks, and data
// that cannot be used. The cube is made by beginLoad, so no loadStep is needed.
TEST_F(SceneUpload, ReflectionCubeFromTheSkyMesh) {
    constexpr uint32_t kSide = 64;
    HslScene s;
    addProgram(s, "a", "mesh.vert", "mesh.frag");
    s.meshes.push_back(mesh("plain", "a"));
    s.meshes.push_back(mesh("sky", "a"));
    s.meshes.back().skyReflectionSize = kSide;
    // Four channels for each texel of six 64 x 64 faces, 98304 half floats in all, each with the
    // value one.
    s.meshes.back().skyReflectionHalf.assign(size_t(kSide) * kSide * 4 * 6, render::kHalfOne);
    ::testing::internal::CaptureStderr();
    r.beginLoad(s);
    std::string log = ::testing::internal::GetCapturedStderr();
    // Levels wanted: the fewest L with 64 >> L at most 15, so 3.
    EXPECT_NE(log.find("[render] IBL reflection cube from the skybox reflectionMap (64^2, 1 mips, "
                       "3 levels, RGBA16F, "),
              std::string::npos)
        << log;
    EXPECT_TRUE(p.reflectionCube().view);
    r.unload();

    // HDR ASTC blocks without native sampling: each face decoded on the worker pool. Every
    // face is one constant colour (void-extent blocks), its red channel the face number. The
    // second level is made by blits (so the image can be read back).
    constexpr uint32_t kAstcSide = 32, kBlocksPerFace = 64;
    // 32 texels in blocks of 4 give 8 x 8 = 64 blocks per face. At 16 bytes a block that is 1024
    // bytes per face and 6144 for the cube.
    auto cube = std::make_shared<TexSource>();
    cube->width = cube->height = kAstcSide;
    cube->blockWidth = cube->blockHeight = 4;
    cube->levels = 1;
    cube->hdr = 1;
    cube->layers = 6;
    for (uint16_t face = 0; face < 6; ++face)
        for (uint32_t b = 0; b < kBlocksPerFace; ++b) {
            const uint8_t head[8] = {0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            cube->data.insert(cube->data.end(), head, head + 8);
            // These four half floats are the second 8 bytes of the block, after the 8-byte head.
            // Giving red the face number makes swapped or repeated faces show up in the read-back.
            const uint16_t rgba[4] = {render::halfFromFloat(float(face)), 0x3800, 0x3C00,
                                      render::kHalfOne};
            // Each half float is stored low byte first.
            for (uint16_t h : rgba) {
                cube->data.push_back(uint8_t(h));
                cube->data.push_back(uint8_t(h >> 8));
            }
        }
    MeshData& sky = s.meshes.back();
    // The 64 x 64 half-float pixels are still on the mesh. The size of 32 in the log and the face
    // numbers read back show that the compressed source is used in preference to them.
    sky.skyReflectionSize = kAstcSide;
    sky.skyReflectionSource = cube;
    ::testing::internal::CaptureStderr();
    r.beginLoad(s);
    log = ::testing::internal::GetCapturedStderr();
    // By the same rule 32 needs two levels: 32 >> 1 is 16, still above 15, and 32 >> 2 is 8.
    EXPECT_NE(log.find("(32^2, 1 mips, 2 levels, RGBA16F, "), std::string::npos) << log;
    ASSERT_TRUE(p.reflectionCube().image);
    const std::vector<uint8_t> texels = p.read(p.reflectionCube().image,
                                               VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, 0, 6,
                                               kAstcSide, kAstcSide, 8);
    for (uint32_t face = 0; face < 6; ++face) {
        uint16_t h[4];
        // Looks at the tenth texel of each face's first row: faces are 32 * 32 * 8 = 8192 bytes
        // apart and texel 9 starts 72 bytes in.
        std::memcpy(h, texels.data() + size_t(face) * kAstcSide * kAstcSide * 8 + 8 * 9, 8);
        EXPECT_EQ(h[0], render::halfFromFloat(float(face))) << face;
        EXPECT_EQ(h[1], 0x3800) << face;
    }
    // The load was begun but never stepped to its end, so it is dropped before the mesh it was
    // working on is changed.
    r.unload();
    sky.skyReflectionSource.reset();
    sky.skyReflectionSize = kSide;

    // Data too short for its faces, or a source of an unknown footprint: the constant cube.
    s.meshes.back().skyReflectionHalf.resize(100);
    auto odd = std::make_shared<TexSource>();
    odd->width = odd->height = kSide;
    odd->blockWidth = 3;
    odd->blockHeight = 3;
    odd->layers = 6;
    odd->data.assign(1 << 16, 0);
    for (int pass = 0; pass < 2; ++pass) {
        // The first pass has only the 100 half floats, far short of 98304; the second adds the
        // source with 3 x 3 blocks. Both must leave a usable cube view and no line about a cube
        // from the sky.
        if (pass == 1) s.meshes.back().skyReflectionSource = odd;
        ::testing::internal::CaptureStderr();
        r.beginLoad(s);
        log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("IBL reflection cube"), std::string::npos) << pass;
        EXPECT_TRUE(p.reflectionCube().view) << pass;
        r.unload();
    }
}

// One joint matrix is supplied for a block that has room for 256, to show how the rest is filled.
TEST_F(SceneUpload, SkinningBlock) {
    HslScene s;
    addProgram(s, "skin", "skinned.vert", "plain.frag");
    MeshData m = mesh("rig", "skin");
    // Four joint indices and four weights for each of the 4 vertices.
    m.jointIndices.assign(16, 0);
    m.jointWeights.assign(16, 255);
    m.jointMatrices = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
    s.meshes.push_back(m);
    ASSERT_TRUE(r.load(s));
    const HslRenderer::GpuMesh& g = r.gpuMeshes[0];
    const HslRenderer::Program& prog = programOf(g);
    EXPECT_TRUE(prog.skinned);
    EXPECT_EQ(prog.attrs[1].role, VertexRole::Joints);
    EXPECT_EQ(prog.attrs[1].format, VK_FORMAT_R8G8B8A8_UINT);
    // An index into blockBuffers, not a count: the joint block is this mesh's first buffer.
    ASSERT_EQ(g.skinBuffer, 0);
    // 256 matrices of 16 floats take 16384 bytes, or 4096 floats.
    EXPECT_EQ(g.blockBuffers[0].size, 16384u);
    const std::vector<float> f = floats(g.blockBuffers[0], 4096);
    EXPECT_EQ(f[0], 2.0f);
    EXPECT_EQ(f[15], 1.0f);
    // Joints without a matrix are filled with the identity, checked at the first unfilled slot and
    // at the last. In a 4 x 4 matrix the diagonal is at 0, 5, 10 and 15, hence k % 5.
    for (int j : {1, 255})
        for (int k = 0; k < 16; ++k) EXPECT_EQ(f[16 * j + k], k % 5 == 0 ? 1.0f : 0.0f);
}

// Covers four mixes of mask, program and blending, then loads the same scene again with alpha to
// coverage turned off.
TEST_F(SceneUpload, CutOutsBecomeOpaqueWithAlphaToCoverage) {
    HslScene s;
    addProgram(s, "cut", "mesh.vert", "cutout.frag");
    addProgram(s, "a", "mesh.vert", "mesh.frag");
    s.meshes.push_back(mesh("masked", "a"));
    s.meshes.back().alphaMask = 1;
    s.meshes.back().blend = 1;
    s.meshes.push_back(mesh("named", "cut"));
    s.meshes.push_back(mesh("blended", "cut"));
    s.meshes.back().blend = 1;
    s.meshes.push_back(mesh("additive", "a"));
    s.meshes.back().alphaMask = 1;
    s.meshes.back().blend = 1;
    s.meshes.back().additive = 1;
    ASSERT_TRUE(r.load(s));
    ASSERT_EQ(r.gpuMeshes.size(), 4u);
    // An alpha mask turns ordinary blending into an opaque cut-out. The cut-out program does so
    // without a mask, but not when its mesh asks for blending. An additive mesh becomes blend 2
    // and keeps its cut-out flag.
    const struct {
        int32_t blend;
        uint8_t cutout;
    } want[] = {{0, 1}, {0, 1}, {1, 0}, {2, 1}};
    for (size_t i = 0; i < 4; ++i) {
        const HslRenderer::GpuMesh& g = r.gpuMeshes[i];
        EXPECT_EQ(g.blend, want[i].blend) << i;
        EXPECT_EQ(g.cutout, want[i].cutout) << i;
        // The key is built from the blend mode and cut-out flag the upload settled on, not from
        // those in the scene, and the matching pipeline has to be there as soon as the load ends.
        const uint32_t key = HslRenderer::pipelineKey(g.blend, false, false, g.cutout,
                                                      HslRenderer::kCutNormal);
        const auto& store = pipelinesOf(programOf(g), g);
        ASSERT_TRUE(store.count(key)) << i;
        EXPECT_TRUE(store.at(key)) << i;
    }
    r.unload();

    testing_support::EnvGuard guard("OH_NO_A2C");
    // Set after the renderer was created and still obeyed, so the switch takes effect at load. The
    // masked mesh then keeps its blending and is no cut-out.
    setenv("OH_NO_A2C", "1", 1);
    ASSERT_TRUE(r.load(s));
    EXPECT_EQ(r.gpuMeshes[0].blend, 1);
    EXPECT_EQ(r.gpuMeshes[0].cutout, 0);
}

TEST_F(SceneUpload, MultisampledCutOutPipelines) {
    HslScene s;
    addProgram(s, "cut", "mesh.vert", "cutout.frag");
    addProgram(s, "builtin/animvege", "mesh.vert", "plain.frag");
    s.meshes.push_back(mesh("named", "cut"));
    s.meshes.push_back(mesh("vege", "builtin/animvege"));
    checkValidation();  // the next instance starts the layer's log afresh
    HslRenderer ms;
    // The sample count is set before init, which is why this test needs a renderer of its own. The
    // check after it asks only for more than one sample, as a device may offer fewer than four.
    ms.msaa = 4;
    ASSERT_TRUE(ms.init(32, 32));
    EXPECT_GT(HslRendererProbe{ms}.samples(), 1u);
    EXPECT_TRUE(ms.load(s));
    for (const HslRenderer::GpuMesh& g : ms.gpuMeshes) {
        const HslRenderer::Program& prog = ms.programs[size_t(g.program)];
        const auto& store = pipelinesOf(prog, g);
        // Walks whatever keys the load produced rather than naming them, so every pipeline stored
        // for these meshes must have been created.
        for (const auto& [key, pipeline] : store) EXPECT_TRUE(pipeline) << prog.name;
    }
    ms.shutdown();
}

// The first two meshes have equal block contents and share a variant, the third differs in one
// instance parameter and gets another, so three meshes of program a lead to two variants.
TEST_F(SceneUpload, VariantsAreSharedByEqualBytes) {
    HslScene s;
    addProgram(s, "a", "mesh.vert", "mesh.frag");
    addProgram(s, "p", "mesh.vert", "plain.frag");
    s.meshes.push_back(mesh("m0", "a"));
    s.meshes.push_back(mesh("m1", "a"));
    s.meshes.push_back(mesh("m2", "a"));
    s.meshes.back().instanceParams[0] = 0.25f;
    s.meshes.push_back(mesh("plain", "p"));
    ASSERT_TRUE(r.load(s));
    ASSERT_EQ(r.gpuMeshes.size(), 4u);
    EXPECT_GE(r.gpuMeshes[0].variant, 0);
    EXPECT_EQ(r.gpuMeshes[1].variant, r.gpuMeshes[0].variant);
    EXPECT_GE(r.gpuMeshes[2].variant, 0);
    EXPECT_NE(r.gpuMeshes[2].variant, r.gpuMeshes[0].variant);
    EXPECT_EQ(r.gpuMeshes[3].variant, -1);  // no uniform blocks, no variant
    EXPECT_EQ(r.variantsMadeNow, 2u);
    EXPECT_EQ(r.variantsBaked, 0u);
    EXPECT_EQ(programOf(r.gpuMeshes[0]).variantIndex.size(), 2u);
}

// Bakes the variants before the load and expects the upload to find all of them, making none
// itself.
TEST_F(SceneUpload, BakedVariantsAreFoundByTheirKeys) {
    HslScene s;
    addProgram(s, "a", "mesh.vert", "mesh.frag");
    addProgram(s, "cut", "mesh.vert", "cutout.frag");
    s.ambientFromProbes = 0;
    s.meshes.push_back(mesh("m0", "a"));
    s.meshes.push_back(mesh("m1", "a"));
    s.meshes.back().instanceParams[1] = 0.5f;
    s.meshes.push_back(mesh("m2", "a"));
    s.meshes.push_back(mesh("c", "cut"));
    s.meshes.back().blend = 1;
    // Baked once the meshes and ambient values are final, since variants depend on the bytes of
    // the blocks: a later change to either could leave the load with keys that match nothing.
    shaderbake::bakePrograms(
        s.meshes, [](const MeshData& m) { return m.program; }, s.ambient, s.ambientFromProbes,
        s.programs, shaderbake::kSceneBlockBytes, shaderbake::kLightBlockBytes);
    ASSERT_TRUE(s.programs["a"].prepared);
    ASSERT_EQ(s.programs["a"].variants.size(), 2u);
    ASSERT_TRUE(r.load(s));
    ASSERT_EQ(r.gpuMeshes.size(), 4u);
    EXPECT_EQ(r.variantsMadeNow, 0u);
    // Two for program a, as m0 and m2 are equal and m1 differs, and one for the cut-out program.
    EXPECT_EQ(r.variantsBaked, 3u);
    EXPECT_EQ(r.gpuMeshes[0].variant, r.gpuMeshes[2].variant);
    EXPECT_NE(r.gpuMeshes[0].variant, r.gpuMeshes[1].variant);
    for (const HslRenderer::GpuMesh& g : r.gpuMeshes) EXPECT_GE(g.variant, 0) << g.meshIndex;
}

// The 32-bit constants (OpConstant of one word) a SPIR-V module declares.
std::vector<uint32_t> constantWords(const std::vector<uint32_t>& words) {
    constexpr uint32_t kHeaderWords = 5, kOpConstant = 43, kOneWordConstant = 4;
    std::vector<uint32_t> out;
    for (size_t at = kHeaderWords; at < words.size();) {
        // The first word of an instruction holds its length in words in the upper half and its
        // opcode in the lower: 0x0004002B is a 4-word OpConstant.
        const uint32_t count = words[at] >> 16, op = words[at] & 0xFFFF;
        // A length of zero would keep the loop on the same word for ever, and one past the end
        // would read outside the module, so the walk stops at either.
        if (count == 0 || at + count > words.size()) break;
        // The words are opcode, result type, result id and value, so the value is the fourth.
        // Constants of 64 bits are longer and are left out.
        if (op == kOpConstant && count == kOneWordConstant) out.push_back(words[at + 3]);
        at += count;
    }
    return out;
}

// A material whose block value differs from the program's (an int, which is always folded):
// the variant made for it holds that value as a constant, the program's own stage does not,
// and a mesh with the program's zero bytes gets a variant of its own.
TEST_F(SceneUpload, VariantsHoldTheMaterialsValues) {
    // Declared before the guard, so the directory is removed only after the guard has gone.
    testing_support::TempDir dump("orvel-variant");
    testing_support::EnvGuard guard("OH_DUMP_SPV");
    setenv("OH_DUMP_SPV", dump.path.c_str(), 1);
    constexpr uint32_t kFog = 7;
    HslScene s;
    addProgram(s, "a", "mesh.vert", "mesh.frag");
    s.meshes.push_back(mesh("fog", "a"));
    // The parameter arrives as floats although the block member is an int, so 7.0 has to end up as
    // the integer 7.
    s.meshes.back().namedParams.push_back({"matParams.useFog", {float(kFog), 0, 0, 0}});
    s.meshes.push_back(mesh("plain", "a"));
    const std::vector<uint32_t> own = s.programs["a"].fragment;
    ASSERT_TRUE(r.load(s));
    ASSERT_EQ(r.gpuMeshes.size(), 2u);
    ASSERT_GE(r.gpuMeshes[0].variant, 0);
    ASSERT_GE(r.gpuMeshes[1].variant, 0);
    ASSERT_NE(r.gpuMeshes[0].variant, r.gpuMeshes[1].variant);
    // Reads the fragment stage written for a variant, whose file name carries the program's name
    // and the variant's index, and returns its constants.
    auto dumped = [&](int32_t variant) {
        const std::vector<uint8_t> bytes = testing_support::readFile(
            dump.path / ("a.var" + std::to_string(variant) + ".frag.spv"));
        std::vector<uint32_t> words(bytes.size() / 4);
        if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
        return constantWords(words);
    };
    const std::vector<uint32_t> fog = dumped(r.gpuMeshes[0].variant);
    const std::vector<uint32_t> plain = dumped(r.gpuMeshes[1].variant);
    const std::vector<uint32_t> before = constantWords(own);
    // An empty list would mean that the file was not written or not understood, so this is settled
    // before searching it.
    ASSERT_FALSE(fog.empty());
    EXPECT_NE(std::find(fog.begin(), fog.end(), kFog), fog.end());
    EXPECT_EQ(std::find(plain.begin(), plain.end(), kFog), plain.end());
    // Without this, a 7 already among the program's own constants could pass for the material's
    // value.
    EXPECT_EQ(std::find(before.begin(), before.end(), kFog), before.end());
}

// Run again by CTest with OH_SPEC_LIMIT=0 (read once per process).
TEST_F(SceneUpload, SpecLimitZeroNeverReusesBakedVariants) {
    const char* limit = std::getenv("OH_SPEC_LIMIT");
    if (!limit || std::string(limit) != "0") GTEST_SKIP() << "runs with OH_SPEC_LIMIT=0";
    HslScene s;
    addProgram(s, "a", "mesh.vert", "mesh.frag");
    s.meshes.push_back(mesh("m0", "a"));
    s.meshes.push_back(mesh("m1", "a"));
    s.meshes.push_back(mesh("m2", "a"));
    s.meshes.back().instanceParams[0] = 0.75f;
    shaderbake::bakePrograms(
        s.meshes, [](const MeshData& m) { return m.program; }, s.ambient, s.ambientFromProbes,
        s.programs, shaderbake::kSceneBlockBytes, shaderbake::kLightBlockBytes);
    // Baking works under this limit too, so there are ready variants for the load to turn down;
    // otherwise the zero below would prove nothing.
    ASSERT_EQ(s.programs["a"].variants.size(), 2u);
    ASSERT_TRUE(r.load(s));
    // A cap of 0 folds nothing: each distinct key is tried once and remembered as -1.
    EXPECT_EQ(r.variantsBaked, 0u);
    // This counts attempts, not successes: two distinct keys are tried, yet no mesh ends up with a
    // variant.
    EXPECT_EQ(r.variantsMadeNow, 2u);
    for (const HslRenderer::GpuMesh& g : r.gpuMeshes) EXPECT_EQ(g.variant, -1);
    const HslRenderer::Program& prog = programOf(r.gpuMeshes[0]);
    ASSERT_EQ(prog.variantIndex.size(), 2u);
    for (const auto& [key, index] : prog.variantIndex)
        for (const ShaderProgramSrc::Variant& v : s.programs["a"].variants)
            EXPECT_NE(key, v.key);  // the limit is mixed into the key
}

// Run again by CTest with OH_SPEC_ONLY set to a text no program name holds.
TEST_F(SceneUpload, SpecOnlyLeavesOtherProgramsAlone) {
    const char* only = std::getenv("OH_SPEC_ONLY");
    if (!only || std::string(only) != "nowhere") GTEST_SKIP() << "runs with OH_SPEC_ONLY=nowhere";
    HslScene s;
    addProgram(s, "a", "mesh.vert", "mesh.frag");
    s.meshes.push_back(mesh("m0", "a"));
    s.meshes.push_back(mesh("m1", "a"));
    ASSERT_TRUE(r.load(s));
    EXPECT_EQ(r.variantsMadeNow, 0u);
    EXPECT_EQ(r.variantsBaked, 0u);
    for (const HslRenderer::GpuMesh& g : r.gpuMeshes) EXPECT_EQ(g.variant, -1);
    // Unlike the limit of zero, which leaves each key remembered as -1, a program outside the
    // filter is never tried, so nothing is recorded for it.
    EXPECT_TRUE(programOf(r.gpuMeshes[0]).variantIndex.empty());
}

// Loads the programs that addClayPrograms supplies rather than fixtures, once plain and once
// skinned with a cut-out.
TEST_F(SceneUpload, BuiltInProgramsOfAModelScene) {
    HslScene s;
    addClayPrograms(s);
    MeshData plain = mesh("plain", "builtin/clay.surface/0/shader");
    // Two floats of UV and four bytes of colour for each of the 4 vertices.
    plain.uv0.assign(8, 0.5f);
    plain.colors.assign(16, 200);
    MeshData skinned = mesh("skinned", "builtin/clay_skinned_cutout.surface/0/shader");
    skinned.jointIndices.assign(16, 0);
    skinned.jointWeights.assign(16, 64);
    skinned.alphaMask = 1;
    s.meshes = {plain, skinned};
    ASSERT_TRUE(r.load(s));
    ASSERT_EQ(r.gpuMeshes.size(), 2u);
    for (const HslRenderer::GpuMesh& g : r.gpuMeshes) {
        const HslRenderer::Program& prog = programOf(g);
        EXPECT_TRUE(prog.clay);
        EXPECT_TRUE(prog.multiview);
        // The same push layout as the fixture program has: the second UV row starts at 96 and its
        // 16 bytes end the block at 112.
        EXPECT_EQ(prog.pushSize, 112u);
        EXPECT_EQ(prog.pushUvTransformV, 96);
        const uint32_t key = HslRenderer::pipelineKey(g.blend, false, false, g.cutout,
                                                      HslRenderer::kCutNormal);
        const auto& store = pipelinesOf(prog, g);
        // Tested before at(), which would throw on a missing key and hide which check failed.
        ASSERT_TRUE(store.count(key));
        EXPECT_TRUE(store.at(key));
    }
    EXPECT_TRUE(programOf(r.gpuMeshes[1]).skinned);
    EXPECT_EQ(r.gpuMeshes[1].skinBuffer, 0);
    EXPECT_EQ(r.gpuMeshes[1].cutout, 1);
}

}  // namespace

ORVEL_GPU_TEST_MAIN
