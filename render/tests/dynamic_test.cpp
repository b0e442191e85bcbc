// Dynamic meshes and rigs on the machine's driver: what the once-a-frame update rewrites in
// the mapped vertex buffers and skinning blocks, and a rigged mesh moving in the pixels.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "render/tests/gpu_test_main.h"
#include "render/tests/renderer_probe.h"
#include "render/tests/shared_renderer.h"
#include "render/tests/spirv_fixture.h"
#include "render/tests/test_eye.h"

namespace {

using gpu_test::addFixtureProgram;
using gpu_test::g_renderer;
using gpu_test::GpuTest;

constexpr uint32_t kEye = 32;
constexpr size_t kMatrixFloats = 16;
constexpr size_t kBlockMatrices = 256;

[[maybe_unused]] const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new gpu_test::SharedRenderer(kEye));

// A unit quad at z = -3 with every stream the test programs read.
MeshData quad(const char* program) {
    MeshData m;
    m.name = "quad";
    m.program = program;
    m.positions = {-0.5f, -0.5f, -3, 0.5f, -0.5f, -3, -0.5f, 0.5f, -3, 0.5f, 0.5f, -3};
    m.uv0 = {0, 0, 1, 0, 0, 1, 1, 1};
    m.colors.assign(16, 200);
    m.vertexCount = 4;
    m.indices = {0, 1, 2, 1, 3, 2};
    return m;
}

void identity(float* m) {
    std::memset(m, 0, kMatrixFloats * sizeof(float));
    m[0] = m[5] = m[10] = m[15] = 1;
}

class DynamicMesh : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        ASSERT_NE(g_renderer, nullptr);
    }
    void TearDown() override {
        r.waitFrame();
        r.unload();
        r.setDynamicMeshes({});
        r.recordEarly = false;
        GpuTest::TearDown();
    }
    // Loads the scene with every listed mesh dynamic.
    void load(const std::vector<int32_t>& dynamic) {
        r.setDynamicMeshes(dynamic);
        ASSERT_TRUE(r.load(scene));
    }
    const uint8_t* vertices(size_t i) const {
        return static_cast<const uint8_t*>(r.gpuMeshes[i].vertexBuffer.mapped);
    }
    const HslRenderer::Program& program(size_t i) const {
        return r.programs[size_t(r.gpuMeshes[i].program)];
    }
    // Byte offset of the first attribute with that role.
    uint32_t offsetOf(size_t mesh, VertexRole role) const {
        for (const VertexAttr& a : program(mesh).attrs)
            if (a.role == role) return a.offset;
        ADD_FAILURE() << "no attribute of role " << int(role);
        return 0;
    }
    float floatAt(size_t mesh, uint32_t vertex, VertexRole role, uint32_t component) const {
        float f;
        std::memcpy(&f,
                    vertices(mesh) + size_t(vertex) * program(mesh).stride + offsetOf(mesh, role) +
                        4 * component,
                    4);
        return f;
    }
    std::vector<uint8_t> bytes(size_t mesh) const {
        const uint8_t* v = vertices(mesh);
        return std::vector<uint8_t>(v, v + r.gpuMeshes[mesh].vertexBuffer.size);
    }
    std::vector<uint8_t> fresh(size_t mesh) const {
        std::vector<uint8_t> out;
        std::vector<float> normals;
        r.buildVertices(program(mesh), scene.meshes[size_t(r.gpuMeshes[mesh].meshIndex)], out,
                        normals);
        return out;
    }

    HslRenderer& r = *g_renderer;
    HslScene scene;
};

TEST_F(DynamicMesh, ColourOnlyCopiesTheColourWithoutAJob) {
    addFixtureProgram(scene, "mesh", "mesh.vert", "mesh.frag");
    scene.meshes.push_back(quad("mesh"));
    load({0});
    ASSERT_EQ(r.gpuMeshes.size(), 1u);
    ASSERT_TRUE(r.gpuMeshes[0].dynamic);
    ASSERT_NE(vertices(0), nullptr);
    const std::vector<uint8_t> before = bytes(0);
    const float tint[4] = {0.25f, 0.5f, 0.75f, 0.5f};
    std::memcpy(scene.meshes[0].color, tint, sizeof tint);
    scene.meshes[0].uvTransform[2] = 0.125f;
    r.refreshDynamicMeshes(true, true);
    EXPECT_EQ(r.dynExamined, 1u);
    EXPECT_EQ(r.dynRebuilt, 0u);
    EXPECT_EQ(std::memcmp(r.gpuMeshes[0].color, tint, sizeof tint), 0);
    EXPECT_EQ(r.gpuMeshes[0].uvTransform[2], 0.125f);
    EXPECT_EQ(bytes(0), before);
}

// A uv change rewrites the first texture coordinates, and the lightmap's only when the mesh
// has none of its own; positions are not touched even when they changed unannounced.
TEST_F(DynamicMesh, UvOnlyChangeRewritesOnlyTextureCoordinates) {
    addFixtureProgram(scene, "mesh", "mesh.vert", "mesh.frag");
    scene.meshes.push_back(quad("mesh"));
    MeshData own = quad("mesh");
    own.lightmapUv = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    scene.meshes.push_back(own);
    load({0, 1});
    ASSERT_EQ(r.gpuMeshes.size(), 2u);
    for (MeshData& m : scene.meshes) {
        m.uv0 = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
        m.positions[0] = 42;  // no revision change: must stay as uploaded
        ++m.uvRevision;
    }
    r.refreshDynamicMeshes(true, true);
    EXPECT_EQ(r.dynExamined, 2u);
    EXPECT_EQ(r.dynRebuilt, 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FLOAT_EQ(floatAt(i, 3, VertexRole::Uv0, 0), 0.7f);
        EXPECT_FLOAT_EQ(floatAt(i, 3, VertexRole::Uv0, 1), 0.8f);
        EXPECT_FLOAT_EQ(floatAt(i, 0, VertexRole::Position, 0), -0.5f);
    }
    EXPECT_FLOAT_EQ(floatAt(0, 3, VertexRole::LightmapUv, 0), 0.7f);
    EXPECT_FLOAT_EQ(floatAt(1, 3, VertexRole::LightmapUv, 0), 0.5f);
    // Nothing changed since: no job.
    r.refreshDynamicMeshes(true, true);
    EXPECT_EQ(r.dynRebuilt, 0u);
}

// A positions change rewrites positions and normals (computed where an authored normal is
// zero) and re-measures; the partial rebuild's bytes are those of a fresh interleave.
TEST_F(DynamicMesh, PositionsRebuildEqualsAFreshBuildAndRemeasures) {
    addFixtureProgram(scene, "mesh", "mesh.vert", "mesh.frag");
    MeshData m = quad("mesh");
    m.normals = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0};  // the last one is (0, 0, 0)
    scene.meshes.push_back(m);
    load({0});
    ASSERT_EQ(r.gpuMeshes.size(), 1u);
    // Tilt the quad: its top edge moves towards the viewer, and it grows to the right.
    MeshData& live = scene.meshes[0];
    live.positions = {-0.5f, -0.5f, -3, 2.0f, -0.5f, -3, -0.5f, 0.5f, -2, 2.0f, 0.5f, -2};
    ++live.positionsRevision;
    r.refreshDynamicMeshes(true, true);
    EXPECT_EQ(r.dynRebuilt, 1u);
    EXPECT_EQ(bytes(0), fresh(0));
    EXPECT_FLOAT_EQ(r.gpuMeshes[0].localMax[0], 2.0f);
    EXPECT_FLOAT_EQ(r.gpuMeshes[0].localMax[2], -2.0f);
    EXPECT_FLOAT_EQ(r.gpuMeshes[0].worldMax[0], 2.0f);
    // Authored normals stay; the zero one becomes the face normal of the tilted quad.
    EXPECT_FLOAT_EQ(floatAt(0, 0, VertexRole::Normal, 2), 1.0f);
    const float s = 1.0f / std::sqrt(2.0f);
    EXPECT_NEAR(floatAt(0, 3, VertexRole::Normal, 1), -s, 1e-5f);
    EXPECT_NEAR(floatAt(0, 3, VertexRole::Normal, 2), s, 1e-5f);
}

TEST_F(DynamicMesh, ListGivenAfterTheUploadChangesNothing) {
    addFixtureProgram(scene, "mesh", "mesh.vert", "mesh.frag");
    scene.meshes.push_back(quad("mesh"));
    load({});
    r.setDynamicMeshes({0});
    ++scene.meshes[0].positionsRevision;
    r.refreshDynamicMeshes(true, true);
    EXPECT_FALSE(r.gpuMeshes[0].dynamic);
    EXPECT_EQ(r.gpuMeshes[0].vertexBuffer.mapped, nullptr);
    EXPECT_EQ(r.dynExamined, 0u);
    EXPECT_EQ(r.dynRebuilt, 0u);
}

// Drawn through frames: the moved quad shows where the player put it.
TEST_F(DynamicMesh, MovedQuadShowsInTheFrame) {
    addFixtureProgram(scene, "flat", "frame.vert", "frame.frag");
    MeshData m = quad("flat");
    const float red[4] = {1, 0, 0, 1};
    std::memcpy(m.color, red, sizeof red);
    // Off to the left of the view first.
    for (size_t v = 0; v < 4; ++v) m.positions[3 * v] -= 2.5f;
    scene.meshes.push_back(m);
    load({0});
    const EyeView eyes[2] = {gpu_test::eyeAt(), gpu_test::eyeAt()};
    std::vector<uint8_t> px;
    auto centreRed = [&]() {
        r.render(eyes, 0);
        r.waitFrame();
        EXPECT_TRUE(r.readback(0, px));
        return px[(size_t(kEye / 2) * kEye + kEye / 2) * 4];
    };
    EXPECT_EQ(centreRed(), 0);
    for (size_t v = 0; v < 4; ++v) scene.meshes[0].positions[3 * v] += 2.5f;
    ++scene.meshes[0].positionsRevision;
    EXPECT_EQ(centreRed(), 255);
    EXPECT_EQ(r.dynRebuilt, 1u);
}

// A frame recorded before the wait collects first and applies after the wait: the job the
// early collect found still reaches the buffer.
TEST_F(DynamicMesh, EarlyRecordedFrameAppliesTheEarlyCollect) {
    addFixtureProgram(scene, "flat", "frame.vert", "frame.frag");
    scene.meshes.push_back(quad("flat"));
    load({0});
    r.finishStreaming();
    r.recordEarly = true;
    const EyeView eyes[2] = {gpu_test::eyeAt(), gpu_test::eyeAt()};
    r.render(eyes, 0);  // settles the preload
    r.render(eyes, 0);
    ASSERT_TRUE(r.recordedEarly) << "this frame was not recorded early";
    scene.meshes[0].positions[0] = -0.75f;
    ++scene.meshes[0].positionsRevision;
    r.render(eyes, 0);
    r.waitFrame();
    r.recordEarly = false;
    EXPECT_TRUE(r.recordedEarly);
    EXPECT_EQ(r.dynRebuilt, 1u);
    EXPECT_FLOAT_EQ(floatAt(0, 0, VertexRole::Position, 0), -0.75f);
    EXPECT_EQ(bytes(0), fresh(0));
}

// Run with OH_NO_DYN_SKIP set (its own test run): every dynamic mesh rebuilds and
// re-measures each pass, changed or not.
TEST_F(DynamicMesh, NoSkipRebuildsEveryPass) {
    if (!std::getenv("OH_NO_DYN_SKIP")) GTEST_SKIP() << "runs with OH_NO_DYN_SKIP set";
    addFixtureProgram(scene, "mesh", "mesh.vert", "mesh.frag");
    scene.meshes.push_back(quad("mesh"));
    load({0});
    scene.meshes[0].positions[3] = 3.0f;  // no revision change
    r.refreshDynamicMeshes(true, true);
    EXPECT_EQ(r.dynRebuilt, 1u);
    EXPECT_FLOAT_EQ(r.gpuMeshes[0].localMax[0], 3.0f);
    EXPECT_FLOAT_EQ(floatAt(0, 1, VertexRole::Position, 0), 3.0f);
    r.refreshDynamicMeshes(true, true);
    EXPECT_EQ(r.dynRebuilt, 1u);
}

// ---- Rigs.

// A skeleton of `joints` joints whose bind pose is the identity; with no clip the sampler
// gives identity matrices for every joint.
HslAnimGroup rigGroup(size_t joints, std::vector<int32_t> meshes) {
    HslAnimGroup g;
    g.skeleton.joints.resize(joints);
    for (size_t j = 0; j < joints; ++j) {
        g.skeleton.joints[j].parent = j == 0 ? -1 : 0;
    }
    g.skeleton.bind.assign(joints * kMatrixFloats, 0);
    g.skeleton.inverseBind.assign(joints * kMatrixFloats, 0);
    for (size_t j = 0; j < joints; ++j) {
        identity(&g.skeleton.bind[j * kMatrixFloats]);
        identity(&g.skeleton.inverseBind[j * kMatrixFloats]);
    }
    g.meshes = std::move(meshes);
    return g;
}

class RigMesh : public DynamicMesh {
protected:
    const float* block(size_t mesh) const {
        const HslRenderer::GpuMesh& g = r.gpuMeshes[mesh];
        EXPECT_GE(g.skinBuffer, 0);
        return static_cast<const float*>(g.blockBuffers[size_t(g.skinBuffer)].mapped);
    }
    float* writableBlock(size_t mesh) const { return const_cast<float*>(block(mesh)); }
};

TEST_F(RigMesh, BigRigFillsTheWholeBlockSmallRigOnlyItsJoints) {
    addFixtureProgram(scene, "skin", "skinned.vert", "plain.frag");
    MeshData a = quad("skin");
    a.hasSkinData = 1;
    scene.meshes.push_back(a);
    scene.meshes.push_back(a);
    // Mesh 7 does not exist and mesh 1 is driven by the small rig only.
    scene.animGroups.push_back(rigGroup(300, {0, 7}));
    scene.animGroups.push_back(rigGroup(3, {1}));
    load({});
    ASSERT_EQ(r.gpuMeshes.size(), 2u);
    ASSERT_NE(block(0), nullptr);
    ASSERT_EQ(r.gpuMeshes[0].blockBuffers[size_t(r.gpuMeshes[0].skinBuffer)].size,
              kBlockMatrices * kMatrixFloats * sizeof(float));
    for (size_t m = 0; m < 2; ++m)
        std::fill(writableBlock(m), writableBlock(m) + kBlockMatrices * kMatrixFloats, 7.0f);
    r.updateAnimations(0.5f);
    float id[kMatrixFloats];
    identity(id);
    for (size_t j = 0; j < kBlockMatrices; ++j)
        ASSERT_EQ(std::memcmp(block(0) + j * kMatrixFloats, id, sizeof id), 0) << j;
    for (size_t j = 0; j < 3; ++j)
        EXPECT_EQ(std::memcmp(block(1) + j * kMatrixFloats, id, sizeof id), 0) << j;
    // Beyond what the sampler returned nothing is written.
    EXPECT_EQ(block(1)[3 * kMatrixFloats], 7.0f);
    EXPECT_EQ(block(1)[kBlockMatrices * kMatrixFloats - 1], 7.0f);
}

// Groups are sampled on the pool but copied in their order: where two groups drive one
// mesh, the later group's matrices are the ones left in the block.
TEST_F(RigMesh, ALaterGroupOnTheSameMeshWins) {
    addFixtureProgram(scene, "skin", "skinned.vert", "plain.frag");
    MeshData a = quad("skin");
    a.hasSkinData = 1;
    scene.meshes.push_back(a);
    // A turning rig of 8 joints, and a still one of 3 (identity matrices); a few more groups
    // on no uploaded mesh so that the loop spreads over threads.
    HslAnimGroup turning = rigGroup(8, {0});
    turning.clip.joints = 8;
    turning.clip.frames = 2;
    turning.clip.rate = 1;
    for (int f = 0; f < 2; ++f)
        for (int j = 0; j < 8; ++j)
            turning.clip.tracks.insert(turning.clip.tracks.end(), {0.6f, 0, 0.8f, 0});
    const HslAnimGroup still = rigGroup(3, {0});
    scene.animGroups.push_back(still);
    load({});
    ASSERT_EQ(r.gpuMeshes.size(), 1u);
    // The renderer reads the groups from the loaded scene at every update.
    for (int order = 0; order < 2; ++order) {
        SCOPED_TRACE(order);
        scene.animGroups.clear();
        for (int k = 0; k < 20; ++k) scene.animGroups.push_back(rigGroup(4, {9}));
        scene.animGroups.push_back(order == 0 ? turning : still);
        scene.animGroups.push_back(order == 0 ? still : turning);
        r.updateAnimations(0.25f);
        float id[kMatrixFloats];
        identity(id);
        const bool firstIsStill = std::memcmp(block(0), id, sizeof id) == 0;
        EXPECT_EQ(firstIsStill, order == 0);
        // Joints past the still rig's three keep the turning rig's matrices either way.
        EXPECT_NE(std::memcmp(block(0) + 5 * kMatrixFloats, id, sizeof id), 0);
    }
}

// The player's joint matrices reach the skinning block when their revision changes, with
// the posed bounds; the drawn quad follows the joint.
TEST_F(RigMesh, PlayerJointMatricesMoveTheSkinnedQuad) {
    addFixtureProgram(scene, "skinflat", "frame_skinned.vert", "frame.frag");
    MeshData m = quad("skinflat");
    m.hasSkinData = 1;
    const float green[4] = {0, 1, 0, 1};
    std::memcpy(m.color, green, sizeof green);
    m.jointMatrices.assign(kMatrixFloats, 0);
    identity(m.jointMatrices.data());
    m.jointMatrices[12] = -2.5f;  // joint 0 starts off to the left
    scene.meshes.push_back(m);
    load({0});
    ASSERT_EQ(r.gpuMeshes.size(), 1u);
    const EyeView eyes[2] = {gpu_test::eyeAt(), gpu_test::eyeAt()};
    std::vector<uint8_t> px;
    auto centreGreen = [&]() {
        r.render(eyes, 0);
        r.waitFrame();
        EXPECT_TRUE(r.readback(0, px));
        return px[(size_t(kEye / 2) * kEye + kEye / 2) * 4 + 1];
    };
    EXPECT_EQ(centreGreen(), 0);
    MeshData& live = scene.meshes[0];
    live.jointMatrices[12] = 0;
    const float mn[3] = {-0.5f, -0.5f, -3.1f}, mx[3] = {0.5f, 0.5f, -2.9f};
    std::memcpy(live.animBoundsMin, mn, sizeof mn);
    std::memcpy(live.animBoundsMax, mx, sizeof mx);
    ++live.animBoundsRevision;
    EXPECT_EQ(centreGreen(), 255);
    EXPECT_FLOAT_EQ(r.gpuMeshes[0].localMin[2], -3.1f);
    EXPECT_FLOAT_EQ(r.gpuMeshes[0].localCentre[2], -3.0f);
    EXPECT_EQ(r.dynRebuilt, 0u);
}

}  // namespace

ORVEL_GPU_TEST_MAIN
