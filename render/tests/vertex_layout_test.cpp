// Vertex layouts from input names, the interleaving of mesh streams into them, mesh
// placement and pipeline keys: pure, no device.
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "render/half_float.h"
#include "render/renderer.h"
#include "render/vertex_layout.h"

namespace {

// Checks the CPU side of mesh upload in the order the data takes: input names become roles, roles
// and component counts become formats, offsets and a stride, and mesh streams are then interleaved
// by that layout. The vertex tests build their shader inputs by hand with this helper and read the
// packed bytes back through the offsets in the layout. Later tests cover index repair, boxes and
// centres in local and world space, the constant cube colours and the pipeline key. Nothing here
// initialises a renderer, so the tests run without a device.
spv::Input input(uint32_t location, const char* name, uint32_t components, bool isInt = false,
                 uint32_t width = 32) {
    spv::Input in;
    in.location = location;
    in.name = name;
    in.components = components;
    in.isInt = isInt;
    in.width = width;
    return in;
}

// Matching ignores case and looks inside the name: "Colour" and "a_color" both give Color, and
// "a_position" matches despite its prefix. A name that fits no rule, the empty one included, gives
// Other and does not fail.
TEST(VertexLayout, RolesByName) {
    const struct {
        const char* name;
        VertexRole role;
    } cases[] = {
        {"a_position", VertexRole::Position}, {"inNormal", VertexRole::Normal},
        {"tangent", VertexRole::Tangent},     {"uv1", VertexRole::LightmapUv},
        {"lightmapUv", VertexRole::LightmapUv}, {"UV2", VertexRole::Uv2},
        {"uv3", VertexRole::Uv3},             {"texcoord0", VertexRole::Uv0},
        {"uv", VertexRole::Uv0},              {"jointIndices", VertexRole::Joints},
        {"boneIndex", VertexRole::Joints},    {"boneWeights", VertexRole::Weights},
        {"Colour", VertexRole::Color},        {"a_color", VertexRole::Color},
        {"extra", VertexRole::Other},         {"", VertexRole::Other},
        // First rule wins: "pos" before "norm", "lightmap" before "uv".
        {"posNormal", VertexRole::Position},  {"lightmapTexcoord", VertexRole::LightmapUv},
    };
    for (const auto& c : cases) EXPECT_EQ(render::roleFor(c.name), c.role) << c.name;
}

// Role and component type together choose the format. Four-component colours and weights shrink to
// normalised bytes and integer joints to plain bytes, while the integer "ids" has no known role
// and keeps 32 bits per component. The 16-bit normal holds 6 bytes but takes 8, so joints start at
// 12 + 8 = 20 and not at 18.
TEST(VertexLayout, FormatsOffsetsAndStride) {
    std::vector<VertexAttr> attrs;
    uint32_t stride = 0;
    // Given out of location order: the layout sorts them.
    render::layoutFor({input(3, "color", 4), input(0, "position", 3), input(1, "normalH", 3, false, 16),
                       input(2, "joints", 4, true), input(4, "uv", 2), input(5, "ids", 2, true),
                       input(6, "weights", 4)},
                      attrs, stride);
    ASSERT_EQ(attrs.size(), 7u);
    const struct {
        uint32_t location;
        VkFormat format;
        uint32_t offset, size;
        VertexRole role;
    } want[] = {
        {0, VK_FORMAT_R32G32B32_SFLOAT, 0, 12, VertexRole::Position},
        {1, VK_FORMAT_R16G16B16_SFLOAT, 12, 6, VertexRole::Normal},  // advances by 8
        {2, VK_FORMAT_R8G8B8A8_UINT, 20, 4, VertexRole::Joints},
        {3, VK_FORMAT_R8G8B8A8_UNORM, 24, 4, VertexRole::Color},
        {4, VK_FORMAT_R32G32_SFLOAT, 28, 8, VertexRole::Uv0},
        {5, VK_FORMAT_R32G32_UINT, 36, 8, VertexRole::Other},
        {6, VK_FORMAT_R8G8B8A8_UNORM, 44, 4, VertexRole::Weights},
    };
    for (size_t i = 0; i < attrs.size(); ++i) {
        EXPECT_EQ(attrs[i].location, want[i].location) << i;
        EXPECT_EQ(attrs[i].format, want[i].format) << i;
        EXPECT_EQ(attrs[i].offset, want[i].offset) << i;
        EXPECT_EQ(attrs[i].size, want[i].size) << i;
        EXPECT_EQ(attrs[i].role, want[i].role) << i;
    }
    EXPECT_EQ(stride, 48u);

    // Reuses the filled vector to show that a call replaces the earlier seven attributes and does
    // not append to them. With no inputs the stride is still set, to a named constant.
    render::layoutFor({}, attrs, stride);
    EXPECT_TRUE(attrs.empty());
    EXPECT_EQ(stride, render::kEmptyStride);
}

// A layout of every role in 32-bit floats and bytes.
struct Full {
    std::vector<VertexAttr> attrs;
    uint32_t stride = 0;
    Full() {
        render::layoutFor({input(0, "position", 3), input(1, "normal", 3), input(2, "uv", 2),
                           input(3, "lightmapUv", 2), input(4, "color", 4), input(5, "joints", 4, true),
                           input(6, "weights", 4), input(7, "tangent", 4), input(8, "uv2", 2)},
                          attrs, stride);
    }
    // Falls back to the first attribute, the position, when the role is missing, so a test that
    // asks for a role outside this layout reads position bytes instead of failing.
    const VertexAttr& role(VertexRole r) const {
        for (const VertexAttr& a : attrs)
            if (a.role == r) return a;
        return attrs[0];
    }
    // Copies with memcpy because the byte vector promises no alignment for T. The index k counts
    // elements of T, so T must match the stored format: uint8_t for colours, joints and weights,
    // float for the rest. Nothing checks the range here, so tests assert the size of v before
    // reading.
    template <class T>
    T at(const std::vector<uint8_t>& v, uint32_t vertex, VertexRole r, uint32_t k) const {
        T out;
        std::memcpy(&out, v.data() + vertex * stride + role(r).offset + k * sizeof(T), sizeof(T));
        return out;
    }
};

// Both triangles wind the same way. For 0, 2, 1 the edges are (0, 0, 1) and (1, 0, 0), whose cross
// product is (0, 1, 0), so the computed normals of all four corners point up.
MeshData quad() {
    MeshData m;
    m.positions = {0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 1};  // in the y = 0 plane
    m.vertexCount = 4;
    m.indices = {0, 2, 1, 1, 2, 3};
    return m;
}

TEST(BuildVertices, ComputedNormalsAndDefaults) {
    const Full f;
    MeshData m = quad();
    // A zero normal counts as missing for that vertex alone. The others keep their authored +z in
    // v, while n receives the computed normals even where an authored one exists, which is why
    // n[1] is 1 for vertex 0.
    m.normals = {0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1};  // the second one is (0, 0, 0)
    std::vector<uint8_t> v;
    std::vector<float> n;
    render::interleave(f.attrs, f.stride, m, v, n);
    ASSERT_EQ(v.size(), 4u * f.stride);
    ASSERT_EQ(n.size(), 12u);
    // (p2 - p0) x (p1 - p0) order of the winding gives +y.
    EXPECT_FLOAT_EQ(n[1], 1.0f);
    EXPECT_FLOAT_EQ(f.at<float>(v, 0, VertexRole::Normal, 2), 1.0f);   // authored
    EXPECT_FLOAT_EQ(f.at<float>(v, 1, VertexRole::Normal, 1), 1.0f);   // computed for (0,0,0)
    // Defaults for absent streams: opaque white, joint 0 with the whole weight on the first
    // influence so that the weights still sum to one, and a tangent along +x with w = 1.
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(f.at<uint8_t>(v, 2, VertexRole::Color, k), 255);
        EXPECT_EQ(f.at<uint8_t>(v, 2, VertexRole::Joints, k), 0);
        EXPECT_EQ(f.at<uint8_t>(v, 2, VertexRole::Weights, k), k == 0 ? 255 : 0);
        EXPECT_FLOAT_EQ(f.at<float>(v, 3, VertexRole::Tangent, k), (k == 0 || k == 3) ? 1.0f : 0.0f);
    }
    EXPECT_FLOAT_EQ(f.at<float>(v, 3, VertexRole::Position, 0), 1.0f);
    EXPECT_FLOAT_EQ(f.at<float>(v, 3, VertexRole::Position, 2), 1.0f);

    // An isolated vertex and a degenerate triangle get y = 1.
    MeshData d;
    // The three indexed points lie on one line, so the edges (1, 1, 1) and (2, 2, 2) have a zero
    // cross product and nothing to normalise. Vertex 3 is in no triangle; its y is n[3 * 3 + 1] =
    // n[10].
    d.positions = {0, 0, 0, 1, 1, 1, 2, 2, 2, 5, 5, 5};
    d.vertexCount = 4;
    d.indices = {0, 1, 2};
    render::interleave(f.attrs, f.stride, d, v, n);
    EXPECT_FLOAT_EQ(n[1], 1.0f);
    EXPECT_FLOAT_EQ(n[10], 1.0f);
}

TEST(BuildVertices, StreamsAndShortStreams) {
    const Full f;
    MeshData m = quad();
    // Ten floats hold three whole positions, which overrides the vertexCount of 12. The quad's
    // second triangle still names vertex 3, so the normal computation also meets an index outside
    // the vertices it keeps.
    m.positions.resize(10);  // three whole vertices
    m.vertexCount = 12;
    m.uv0 = {0.5f, 0.25f, 1, 2, 3};  // one float short of the third vertex's pair
    m.colors = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    m.jointIndices = {1, 2, 3};  // too short: defaults
    // Bind positions take the place of the ordinary ones in the vertex data, so vertex 1 must read
    // x = 8 and not 1.
    m.bindPositions = {9, 9, 9, 8, 8, 8, 7, 7, 7};
    std::vector<uint8_t> v;
    std::vector<float> n;
    render::interleave(f.attrs, f.stride, m, v, n);
    ASSERT_EQ(v.size(), 3u * f.stride);  // min(12, 10 / 3)
    EXPECT_FLOAT_EQ(f.at<float>(v, 1, VertexRole::Uv0, 1), 2.0f);
    // A partly present pair is dropped whole: the leftover 3 in uv0 must not appear as u beside a
    // zero v.
    EXPECT_FLOAT_EQ(f.at<float>(v, 2, VertexRole::Uv0, 0), 0.0f);
    EXPECT_FLOAT_EQ(f.at<float>(v, 2, VertexRole::Uv0, 1), 0.0f);
    // The lightmap falls back to uv0 without its own stream.
    EXPECT_FLOAT_EQ(f.at<float>(v, 0, VertexRole::LightmapUv, 0), 0.5f);
    EXPECT_EQ(f.at<uint8_t>(v, 2, VertexRole::Color, 3), 12);
    EXPECT_EQ(f.at<uint8_t>(v, 0, VertexRole::Joints, 0), 0);
    EXPECT_FLOAT_EQ(f.at<float>(v, 1, VertexRole::Position, 0), 8.0f);  // bind pose
    EXPECT_FLOAT_EQ(f.at<float>(v, 1, VertexRole::Uv2, 0), 0.0f);

    // The outputs still hold the previous mesh here, so empty results prove that they are cleared
    // even when there is nothing to write.
    MeshData none;
    render::interleave(f.attrs, f.stride, none, v, n);
    EXPECT_TRUE(v.empty());
    EXPECT_TRUE(n.empty());
}

TEST(BuildVertices, HalfAttributesKeepTheSignAndTruncate) {
    std::vector<VertexAttr> attrs;
    uint32_t stride = 0;
    render::layoutFor({input(0, "position", 3, false, 16), input(1, "normal", 3, false, 16),
                       input(2, "uv", 2, true)},
                      attrs, stride);
    MeshData m;
    // 70000 lies above 65504, the largest finite half, and becomes infinity. 1e-5 could be stored
    // as a subnormal half, but the conversion flushes it to zero.
    m.positions = {70000.0f, 1e-5f, 0.333f};
    m.vertexCount = 1;
    m.normals = {0, -1, -0.5f};
    m.uv0 = {5, 6};
    std::vector<uint8_t> v;
    std::vector<float> n;
    render::interleave(attrs, stride, m, v, n);
    ASSERT_EQ(stride, 8u + 8u + 8u);
    uint16_t h[3];
    std::memcpy(h, v.data(), 6);
    EXPECT_EQ(h[0], render::kHalfInfinity);
    EXPECT_EQ(h[1], 0);
    // 0.333 is 1.332 x 2^-2. The fraction 0.332 x 1024 = 339.97 is cut to 339 = 0x153, which joins
    // the exponent bits 0x3400.
    EXPECT_EQ(h[2], 0x3553);  // 0.333 truncated (rounding would give 0x3554)
    std::memcpy(h, v.data() + 8, 6);
    EXPECT_EQ(h[1], 0xBC00);  // -1 keeps its sign
    EXPECT_EQ(h[2], 0xB800);
    uint32_t uv[2];
    std::memcpy(uv, v.data() + 16, 8);
    EXPECT_EQ(uv[0], 0u);  // an integer attribute of a float role stays zero
    EXPECT_EQ(uv[1], 0u);
}

// The return value tells the caller which list to use. False means the input can be used directly
// and leaves out untouched, hence the surviving 42, even when the count is no multiple of three.
// True means out holds a repaired copy.
TEST(BuildVertices, IndexRepair) {
    std::vector<uint32_t> out = {42};
    EXPECT_FALSE(render::repairIndices({0, 1, 2, 3, 1}, 4, out));  // all below 4: used as is
    EXPECT_EQ(out, std::vector<uint32_t>{42});
    ASSERT_TRUE(render::repairIndices({0, 1, 5, 2, 3}, 4, out));
    EXPECT_EQ(out, (std::vector<uint32_t>{0, 0, 0}));  // the trailing pair is dropped
    // Only the triangle 3, 2, 4 names a vertex past the end. It collapses to 0, 0, 0, which covers
    // no area, so the triangles around it keep their places. The seventh index belongs to no whole
    // triangle and goes.
    ASSERT_TRUE(render::repairIndices({0, 1, 2, 3, 2, 4, 9}, 4, out));
    EXPECT_EQ(out, (std::vector<uint32_t>{0, 1, 2, 0, 0, 0}));
}

TEST(Placement, BoxesCentresAndWorld) {
    HslRenderer::GpuMesh g;
    MeshData m;
    // The centre is the mean of the vertices and not the middle of the box: z averages to (0 + 0 +
    // 4) / 3 = 4/3, while the box middle would be 2.
    m.positions = {-1, 0, 0, 1, 2, 0, 0, 1, 4, 100, 100, 100};
    HslRenderer::measureMesh(g, m, 3);  // the fourth position is not counted
    EXPECT_FLOAT_EQ(g.localMin[0], -1);
    EXPECT_FLOAT_EQ(g.localMax[1], 2);
    EXPECT_FLOAT_EQ(g.localMax[2], 4);
    EXPECT_FLOAT_EQ(g.localCentre[1], 1);
    EXPECT_FLOAT_EQ(g.worldMax[2], 4);

    // model: 90 degrees about z; anim: a translation by (0, 1, 0) applied first.
    const float q[4] = {0, 0, std::sqrt(0.5f), std::sqrt(0.5f)};
    const float t[3] = {10, 0, 0}, s[3] = {1, 1, 1};
    render::composeTrs(t, q, s, g.model);
    // Matrices are column-major, so elements 12 to 14 hold the translation and 13 is its y part.
    g.anim[13] = 1;
    HslRenderer::placeMesh(g);
    // Local centre (0, 1, 4/3) + anim (0, 1, 0) = (0, 2, 4/3); rotated to (-2, 0, 4/3); + t.
    EXPECT_NEAR(g.worldCentre[0], 8, 1e-5);
    EXPECT_NEAR(g.worldCentre[1], 0, 1e-5);
    EXPECT_NEAR(g.worldCentre[2], 4.0f / 3, 1e-5);
    // Local box x [-1, 1], y [0, 2] + 1 -> world x = 10 - y in [7, 9], y = x in [-1, 1].
    EXPECT_NEAR(g.worldMin[0], 7, 1e-5);
    EXPECT_NEAR(g.worldMax[0], 9, 1e-5);
    EXPECT_NEAR(g.worldMin[1], -1, 1e-5);
    EXPECT_NEAR(g.worldMax[1], 1, 1e-5);

    // Asks for five vertices of a mesh that has none. The centre must stay zero instead of coming
    // from a division by zero, and the box keeps its inverted start value of 1e30.
    HslRenderer::GpuMesh empty;
    HslRenderer::measureMesh(empty, MeshData{}, 5);
    EXPECT_FLOAT_EQ(empty.localCentre[0], 0);
    EXPECT_FLOAT_EQ(empty.localMin[0], 1e30f);
}

TEST(Placement, SetMeshWorldReplacesTheModel) {
    HslRenderer r;  // no device: placement needs none
    HslRenderer::GpuMesh g;
    MeshData m;
    m.positions = {0, 0, 0, 2, 2, 2};
    HslRenderer::measureMesh(g, m, 2);
    // Translates x by 1 before the model scales by 2. The local maximum of 2 therefore lands at (2
    // + 1) x 2 = 6; the opposite order would give 5.
    g.anim[12] = 1;  // the animation still applies first
    r.gpuMeshes.push_back(g);
    r.gpuMeshes.push_back(g);
    const float scaled[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 5, 1};
    r.setMeshWorld(1, scaled);
    const HslRenderer::GpuMesh& moved = r.gpuMeshes[1];
    EXPECT_EQ(std::memcmp(moved.model, scaled, sizeof scaled), 0);
    EXPECT_FLOAT_EQ(moved.worldCentre[0], 4);  // (1 + 1) x 2
    EXPECT_FLOAT_EQ(moved.worldCentre[2], 7);  // 1 x 2 + 5
    EXPECT_FLOAT_EQ(moved.worldMax[0], 6);
    EXPECT_FLOAT_EQ(moved.worldMin[2], 5);
    EXPECT_FLOAT_EQ(r.gpuMeshes[0].worldCentre[0], 1);  // the other mesh is untouched
}

// Each face scales the ambient colour by its own factor per channel, for instance 0.95 for red and
// 0.88 for blue on top, so a mix-up of faces or channels changes a result.
TEST(Placement, ConstantReflectionCubeColours) {
    const float ambient[3] = {0.9f, 0.45f, 0.225f};  // a stored ambient of 0.5, 0.25, 0.125 x 1.8
    float top[3], side[3], bottom[3];
    render::constantCubeColours(ambient, top, side, bottom);
    EXPECT_FLOAT_EQ(top[0], 0.9f * 0.95f);
    EXPECT_FLOAT_EQ(top[2], 0.225f * 0.88f);
    EXPECT_FLOAT_EQ(side[1], 0.45f * 0.63f);
    EXPECT_FLOAT_EQ(bottom[0], 0.9f * 0.4f);
    EXPECT_FLOAT_EQ(bottom[2], 0.225f * 0.32f);
}

TEST(Pipelines, KeysOfState) {
    using R = HslRenderer;
    // The first argument sits above the lowest bit, which belongs to the first flag: 2 gives 4,
    // and 1 with the flag set gives 2 + 1 = 3. The remaining state uses higher bits, so these
    // states cannot collide on a key.
    EXPECT_EQ(R::pipelineKey(2, false, false, false, R::kCutNormal), 4u);
    EXPECT_EQ(R::pipelineKey(1, true, false, false, R::kCutNormal), 3u);
    EXPECT_EQ(R::pipelineKey(0, false, true, true, R::kCutColor), 16u + 32u + 128u);
    EXPECT_EQ(R::pipelineKey(0, false, false, true, R::kCutPrepass), 96u);
}

}  // namespace
