// Animation of glTF homes: the skin and animation readers, sampling of the merged timeline,
// CPU skinning, the CPU and matrix forms of node-animated meshes, the animated kinds of the
// scene walk, and the switches read once per process (ProcessEnv, run by a second CTest entry).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include "gltf/gltf_home.h"
#include "gltf/tests/gltf_fixture.h"
#include "testing/env_guard.h"

namespace {

using testing_support::Bytes;
using Loader = GltfLoader;

// Absolute tolerance for positions that pass through matrix and interpolation arithmetic in single
// precision; expectPoint takes it as its default.
constexpr float kEps = 1e-4f;

// The loader takes its document as bytes, so the JSON text is copied character by character,
// without a terminating zero.
Bytes asBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Loads a document with its buffer handed over in memory. The loader is returned whether or not
// the load succeeded, so a caller that cares about the result passes `ok`; the others find a
// failed load through their checks on the meshes or samplers.
std::unique_ptr<Loader> loadDoc(const std::string& json, const Bytes& bin, bool* ok = nullptr) {
    auto L = std::make_unique<Loader>();
    L->verbose = 0;
    const bool r = L->loadDocument(asBytes(json), bin, nullptr);
    if (ok) *ok = r;
    return L;
}

// Stores the elements as they lie in memory in a buffer view of their own and returns the index of
// an accessor over it. `count` is in accessor elements, not in values: 12 shorts read as VEC4 make
// a count of 3. glTF buffers are little-endian, so this relies on a host of the same byte order.
template <class T>
int raw(gltftest::Gltf& g, const std::vector<T>& v, int ct, size_t count, const char* type) {
    Bytes b(v.size() * sizeof(T));
    std::memcpy(b.data(), v.data(), b.size());
    return g.accessor(g.view(b), ct, count, type);
}

// Builds a sampler by hand, past the readers. `values` is flat, `components` numbers per key:
// times {0, 2} with {0, 0, 0, 10, 0, 0} and 3 components are two keys, (0, 0, 0) at 0 s and (10,
// 0, 0) at 2 s.
Loader::GSampler sampler(std::vector<float> times, std::vector<float> values, int components,
                         bool step = false) {
    Loader::GSampler s;
    s.times = std::move(times);
    s.values = std::move(values);
    s.components = components;
    s.step = step;
    return s;
}

// `path` is the loader's number for the animated property: 0 translation, 1 rotation, 2 scale.
// `sampler` indexes the loader's merged sampler list.
Loader::GChannel channel(int node, int path, int sampler) {
    Loader::GChannel c;
    c.node = node;
    c.path = path;
    c.sampler = sampler;
    return c;
}

// A loader of `nodeCount` root nodes whose meshes hold one vertex each at `base`, one
// node-animated record per node.
Loader nodeHome(size_t nodeCount, float duration, const std::vector<float>& base = {0, 0, 0}) {
    Loader L;
    L.verbose = 0;
    L.nodes.resize(nodeCount);
    L.duration = duration;
    // Mesh, node and record share the index i, so a test can animate node i through a channel and
    // read the outcome in meshes[i].
    for (size_t i = 0; i < nodeCount; ++i) {
        MeshData m;
        m.positions = base;
        m.vertexCount = uint32_t(base.size() / 3);
        L.meshes.push_back(m);
        Loader::NodeAnimRec r;
        r.mesh = int32_t(i);
        r.node = int32_t(i);
        // The record keeps the node-space vertices apart from the mesh's positions, which a pose
        // overwrites. Posing starts from this copy, so repeated calls of animate do not add up.
        r.basePositions = base;
        L.nodeAnims.push_back(r);
    }
    return L;
}

// Compares three consecutive floats. Besides vertices it takes the address of element 12 of a 4x4
// matrix: the matrices are column-major, so elements 12 to 14 are the translation.
void expectPoint(const float* p, float x, float y, float z, float eps = kEps) {
    EXPECT_NEAR(p[0], x, eps);
    EXPECT_NEAR(p[1], y, eps);
    EXPECT_NEAR(p[2], z, eps);
}

// ---- Readers ----

// An animated document: node 0 holds a triangle, the animations are given as JSON text over
// the accessors the caller made.
std::string animDoc(gltftest::Gltf& g, const std::string& animations,
                    const std::string& nodes = "[{\"mesh\":0}]") {
    const int pos = g.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3");
    // The text ends with a comma because the fixture puts `extra` in front of further members of
    // the document. The animations must name accessors made earlier; the positions accessor
    // created here comes after those.
    g.extra = "\"nodes\":" + nodes + ",\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":" +
              std::to_string(pos) + "}}]}],\"animations\":" + animations + ",";
    return g.json("b.bin");
}

// Checks how the samplers of several animations are merged into one list. The channel indices of a
// later animation are shifted by the samplers before it, so a sampler that cannot be read must
// still fill its slot, or later channels would point at the wrong track.
TEST(GltfAnimReaders, SamplersAndChannels) {
    gltftest::Gltf g;
    const int t10 = g.floats({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "SCALAR");
    std::vector<float> v8;
    // Eight keys against the ten times above: the reader has to cut both streams to the shorter
    // one, which leaves 8 times and 24 values.
    for (int k = 0; k < 8; ++k) v8.insert(v8.end(), {float(k), 0, 0});
    const int o8 = g.floats(v8, "VEC3");
    const int q2 = g.floats({0, 0, 0, 1, 0, 0, 0, 1}, "VEC4");
    const int s2 = g.floats({1, 2}, "SCALAR");
    const int t2 = g.floats({0, 4}, "SCALAR");
    // Two animations: (10 times / 8 keys, an unreadable input, rotations) and (scalars as STEP,
    // vectors without "type"); the second's channel names its sampler 1, the merged sampler 4.
    const std::string anims =
        "[{\"samplers\":[{\"input\":" + std::to_string(t10) + ",\"output\":" + std::to_string(o8) +
        "},{\"input\":99,\"output\":" + std::to_string(o8) + "},{\"input\":" + std::to_string(t2) +
        ",\"output\":" + std::to_string(q2) +
        "}],\"channels\":[{\"sampler\":0,\"target\":{\"node\":0,\"path\":\"translation\"}},"
        "{\"sampler\":2,\"target\":{\"node\":0,\"path\":\"rotation\"}}]},"
        "{\"samplers\":[{\"input\":" + std::to_string(t2) + ",\"output\":" + std::to_string(s2) +
        ",\"interpolation\":\"STEP\"},{\"input\":" + std::to_string(t2) + ",\"output\":" +
        std::to_string(g.accessor(g.view(gltftest::Bytes(24, 0)), 5126, 2, "X")) +
        "}],\"channels\":[{\"sampler\":1,\"target\":{\"node\":0,\"path\":\"scale\"}},"
        "{\"sampler\":0,\"target\":{\"node\":0,\"path\":\"weights\"}},"
        "{\"sampler\":0,\"target\":{\"node\":0}}]}]";
    auto L = loadDoc(animDoc(g, anims), g.bin);
    // Three slots from the first animation and two from the second. The unreadable one is slot 1:
    // no times and no values, though its component count still comes from the output accessor.
    ASSERT_EQ(L->samplers.size(), 5u);
    const struct {
        size_t times, values;
        int components;
        uint8_t step;
    } want[] = {{8, 24, 3, 0}, {0, 0, 3, 0}, {2, 8, 4, 0}, {2, 2, 1, 1}, {2, 6, 3, 0}};
    // The last row is the output whose type is the unknown "X": it is read with 3 components, so
    // its 24 zero bytes give 6 values for 2 keys.
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(L->samplers[i].times.size(), want[i].times);
        EXPECT_EQ(L->samplers[i].values.size(), want[i].values);
        EXPECT_EQ(L->samplers[i].components, want[i].components);
        EXPECT_EQ(L->samplers[i].step, want[i].step);
    }
    // The weights channel and the one without a path are dropped; the slots stay.
    ASSERT_EQ(L->channels.size(), 3u);
    EXPECT_EQ(L->channels[0].sampler, 0);
    EXPECT_EQ(L->channels[1].sampler, 2);
    EXPECT_EQ(L->channels[1].path, 1);
    // The second animation's sampler 1 follows the three slots of the first: 3 + 1 = 4.
    EXPECT_EQ(L->channels[2].sampler, 4);
    EXPECT_EQ(L->channels[2].path, 2);
    EXPECT_FLOAT_EQ(L->duration, 7.0f);  // the 8 kept times of the first sampler
}

// A cubic track is reduced to the middle value of each key triple and then sampled linearly, as
// the cleared step flag and the halfway pose show.
TEST(GltfAnimReaders, CubicSplineKeepsTheValues) {
    gltftest::Gltf g;
    const int t = g.floats({0, 2}, "SCALAR");
    // Keys of (in-tangent, value, out-tangent); tangents far from the values.
    const int o = g.floats({100, 100, 100, 0, 0, 0, -100, -100, -100,  //
                            100, 100, 100, 4, 8, 0, -100, -100, -100},
                           "VEC3");
    const std::string anims =
        "[{\"samplers\":[{\"input\":" + std::to_string(t) + ",\"output\":" + std::to_string(o) +
        ",\"interpolation\":\"CUBICSPLINE\"}],\"channels\":[{\"sampler\":0,\"target\":"
        "{\"node\":0,\"path\":\"translation\"}}]}]";
    auto L = loadDoc(animDoc(g, anims), g.bin);
    ASSERT_EQ(L->samplers.size(), 1u);
    EXPECT_EQ(L->samplers[0].values, (std::vector<float>{0, 0, 0, 4, 8, 0}));
    EXPECT_EQ(L->samplers[0].step, 0);
    const auto w = L->nodeWorlds(1);
    // Halfway between (0, 0, 0) and (4, 8, 0). The tangents are large so that using them would
    // show: the Hermite form would give x = 2 - 25 - 25 = -48 here.
    expectPoint(&w[0][12], 2, 4, 0);
}

// Two nodes carry the name that triggers the re-anchor, yet the offset must be set and reported a
// single time. The loader is built directly, not through loadDoc, so its verbose setting stays as
// constructed while the message is captured.
TEST(GltfAnimReaders, TvAnimReanchorsOnce) {
    gltftest::Gltf g;
    const int pos = g.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3");
    g.extra = "\"nodes\":[{\"name\":\"TV_Anim\",\"mesh\":0},{\"name\":\"TV_Anim\"}],"
              "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":" +
              std::to_string(pos) + "}}]}],";
    Loader L;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(L.loadDocument(asBytes(g.json("b.bin")), g.bin, nullptr));
    const std::string err = testing::internal::GetCapturedStderr();
    expectPoint(L.reanchor, -3.2f, -0.2f, -2.0f);
    const std::string line =
        "[GLTF] glTF: TV_Anim animated screen -> re-anchored onto the TV (-3.20,-0.20,-2.00)\n";
    // The second search starts one character past the first hit. If there was no hit, npos + 1
    // wraps to 0 and the search covers the whole text again, finding nothing, so just the first
    // check fails.
    const size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << err;
}

// ---- Sampling ----

TEST(GltfAnimSampling, Table) {
    // Sine and cosine of 45 degrees. As quaternion parts, (0, s45, 0, s45) is a turn of 90 degrees
    // about y.
    const float s45 = std::sqrt(0.5f);
    // One channel drives one node, and the vertex (1, 0, 0) shows the result, so a translation of
    // x gives 1 + x. Wrapping example: 2.25 s on a 2 s timeline is 0.25 s, an eighth of the way to
    // 10, so 1 + 1.25 = 2.25. A negative time is not wrapped: -0.5 s holds the first key, 3, and
    // gives 4, where wrapping to 1.5 s would give 9.25.
    struct Case {
        const char* what;
        Loader::GSampler s;
        int path;
        float duration, t;
        float point[3];  // (1, 0, 0) through the node's world
    } cases[] = {
        {"past the timeline wraps", sampler({0, 2}, {0, 0, 0, 10, 0, 0}, 3), 0, 2, 2.25f,
         {2.25f, 0, 0}},
        {"before the first key", sampler({1, 2}, {3, 0, 0, 10, 0, 0}, 3), 0, 4, 0.5f, {4, 0, 0}},
        {"a negative time holds the first key", sampler({0, 2}, {3, 0, 0, 10, 0, 0}, 3), 0, 2,
         -0.5f, {4, 0, 0}},
        {"short arc stays the identity", sampler({0, 1}, {0, 0, 0, 1, 0, 0, 0, -1}, 4), 1, 1, 0.5f,
         {1, 0, 0}},
        {"halfway to 90 degrees is 45", sampler({0, 1}, {0, 0, 0, 1, 0, s45, 0, s45}, 4), 1, 1,
         0.5f, {s45, 0, -s45}},
        {"STEP holds", sampler({0, 1, 2}, {1, 1, 1, 2, 2, 2, 3, 3, 3}, 3, true), 2, 2, 0.99f,
         {1, 0, 0}},
        {"STEP jumps at the key", sampler({0, 1, 2}, {1, 1, 1, 2, 2, 2, 3, 3, 3}, 3, true), 2, 2,
         1.0f, {2, 0, 0}},
        {"a scalar track moves x only", sampler({0, 1}, {0, 4}, 1), 0, 1, 0.25f, {2, 0, 0}},
        {"a repeated key time: the later interval", sampler({0, 1, 1, 2}, {0, 0, 0, 5, 0, 0, 9, 0, 0, 9, 0, 0}, 3),
         0, 2, 1.0f, {10, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loader L = nodeHome(1, c.duration, {1, 0, 0});
        L.samplers.push_back(c.s);
        L.channels.push_back(channel(0, c.path, 0));
        // `playing` is not switched on, so the pose lands in the mesh's positions themselves;
        // while playing it could sit in the mesh's matrix instead, as MatrixFormWhilePlaying
        // shows.
        L.animate(c.t);
        expectPoint(L.meshes[0].positions.data(), c.point[0], c.point[1], c.point[2]);
    }
}

// A node whose keys start at 0 repeats over its own length, not over the home's. A node whose
// first key comes later is not looped and holds its last key once past it.
TEST(GltfAnimSampling, PerNodeLoops) {
    // Node 0 has keys over 2 s, node 1 over 10 s, node 2 starts at 1 s: a 10 s home.
    Loader L = nodeHome(3, 10);
    L.samplers = {sampler({0, 2}, {0, 0, 0, 2, 0, 0}, 3), sampler({0, 10}, {0, 0, 0, 10, 0, 0}, 3),
                  sampler({1, 3}, {1, 0, 0, 3, 0, 0}, 3)};
    L.channels = {channel(0, 0, 0), channel(1, 0, 1), channel(2, 0, 2)};
    // Node 0 repeats every 2 s, so 5.5 s becomes 1.5 s and 9.9 s becomes 1.9 s. Node 2 reaches its
    // last key, x = 3, at 3 s and stays there.
    const struct {
        float t, x0, x1, x2;
    } rows[] = {{1, 1, 1, 1}, {3, 1, 3, 3}, {5.5f, 1.5f, 5.5f, 3}, {9.9f, 1.9f, 9.9f, 3}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.t);
        const auto w = L.nodeWorlds(r.t);
        EXPECT_NEAR(w[0][12], r.x0, kEps);
        EXPECT_NEAR(w[1][12], r.x1, kEps);
        EXPECT_NEAR(w[2][12], r.x2, kEps);
    }
    // The loop lengths are the ends of the nodes' own keys; 0 marks the late-starting node that
    // does not loop.
    EXPECT_EQ(L.nodeLoop, (std::vector<float>{2, 10, 0}));
    // 3 s modulo node 0's loop of 2 s is 1 s; node 1's loop of 10 s leaves the time as it is.
    EXPECT_FLOAT_EQ(L.chTime(0, 3), 1);
    EXPECT_FLOAT_EQ(L.chTime(1, 3), 3);
}

// Parent links come from the document, so following them has to end on loops and on very long
// chains alike.
TEST(GltfAnimSampling, NodeWorldsOnCyclesAndDeepChains) {
    Loader L;
    L.nodes.resize(3);
    // Nodes 0 and 1 are each other's parent and node 2 hangs below that loop. None of the three
    // has a root, and their worlds come out as all-zero matrices, not as partial products.
    L.nodes[0].parent = 1;
    L.nodes[1].parent = 0;
    L.nodes[2].parent = 0;
    for (auto& n : L.nodes) n.translation[1] = 1;
    for (const auto& m : L.nodeWorlds(0))
        for (float f : m) EXPECT_EQ(f, 0.0f);

    // 300 nodes, each the parent of the one before: node 299 is the root.
    Loader C;
    C.nodes.resize(300);
    for (size_t i = 0; i < 300; ++i) {
        C.nodes[i].translation[1] = 1;
        // The parent has the higher index, so walking the nodes in order meets children before
        // their parents. Each node adds 1 in y, which makes the height of a world the number of
        // levels that went into it.
        C.nodes[i].parent = i + 1 < 300 ? int32_t(i + 1) : -1;
    }
    const auto w = C.nodeWorlds(0);
    EXPECT_FLOAT_EQ(w[299][13], 1);
    // 299 - 258 + 1 = 42 levels, counting the node itself and the root.
    EXPECT_FLOAT_EQ(w[258][13], 42);
    EXPECT_FLOAT_EQ(w[257][13], 43);
    // Node 0's recursion stops 256 parents up: it sees 257 levels.
    EXPECT_FLOAT_EQ(w[0][13], 257);
}

// ---- Skinning ----

Loader skinHome(std::vector<float> bind, std::vector<uint8_t> joints, std::vector<float> weights) {
    Loader L;
    L.verbose = 0;
    // A length above 0 gives the home a timeline; NothingWithoutATimeline shows that node-animated
    // meshes are not posed when it is 0.
    L.duration = 1;
    L.nodes.resize(2);
    // The two joints differ by axis, so a result tells which of them acted: joint 0 moves a vertex
    // by 2 in x, joint 1 by 4 in y. Without inverse binds these node worlds are the whole skinning
    // matrices.
    L.nodes[0].translation[0] = 2;
    L.nodes[1].translation[1] = 4;
    L.skins.resize(1);
    L.skins[0].joints = {0, 1};
    Loader::SkinnedRec r;
    r.mesh = 0;
    r.skin = 0;
    // Has to come before the move on the next line, which takes the contents of `bind`.
    r.vertexCount = uint32_t(bind.size() / 3);
    r.bindPositions = std::move(bind);
    r.joints = std::move(joints);
    r.weights = std::move(weights);
    L.skinned.push_back(r);
    // The mesh starts without positions; animate gives it the size of the record's streams.
    L.meshes.resize(1);
    return L;
}

TEST(GltfAnimSkinning, Table) {
    // Blending divides by the total of the weights used. Two weights of 0.25 give the average move
    // (1, 2, 0), so (1, 1, 1) becomes (2, 3, 1). A slot that is left out does not count in the
    // total either: with joint 7 gone, joint 0 still has its full effect and x is 1 + 2 = 3, not
    // half of it.
    const struct Case {
        const char* what;
        std::vector<uint8_t> joints;
        std::vector<float> weights;
        bool reanchor;
        float want[3];
    } cases[] = {
        {"two quarter weights average the joints", {0, 1, 0, 0}, {0.25f, 0.25f, 0, 0}, false,
         {2, 3, 1}},
        {"a 1e-6 total keeps the bind position", {0, 1, 0, 0}, {5e-7f, 5e-7f, 0, 0}, false,
         {1, 1, 1}},
        {"... plus the re-anchor", {0, 1, 0, 0}, {5e-7f, 5e-7f, 0, 0}, true, {-2.2f, 0.8f, -1}},
        {"re-anchor moves skinned positions", {1, 0, 0, 0}, {1, 0, 0, 0}, true, {-2.2f, 4.8f, -1}},
        {"a joint beyond the palette is left out", {7, 0, 0, 0}, {1, 1, 0, 0}, false, {3, 1, 1}},
        {"negative weights are left out", {0, 1, 0, 0}, {-1, 1, 0, 0}, false, {1, 5, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loader L = skinHome({1, 1, 1}, c.joints, c.weights);
        // The re-anchor is an offset added after blending, also for vertices that keep their bind
        // position: 1 - 3.2 = -2.2 in x.
        if (c.reanchor) std::copy_n(std::array<float, 3>{-3.2f, -0.2f, -2.0f}.data(), 3, L.reanchor);
        L.animate(0);
        ASSERT_EQ(L.meshes[0].positions.size(), 3u);
        expectPoint(L.meshes[0].positions.data(), c.want[0], c.want[1], c.want[2]);
        // One pose that changed the positions raises the revision once from its initial 0.
        EXPECT_EQ(L.meshes[0].positionsRevision, 1u);
    }
}

TEST(GltfAnimSkinning, InverseBindAndRevisions) {
    Loader L = skinHome({0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 1, 0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0});
    // Joint 0's inverse bind is a translation by (0, 0, -1); joint 1's is cut short after 13
    // floats, so its translation y and z keep the identity's zeros.
    L.skins[0].inverseBind = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -1, 1,  //
                              1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5};
    L.meshes[0].positions.assign(2, 0.0f);  // a size change counts as a change
    L.animate(0);
    const MeshData& m = L.meshes[0];
    // Vertex 0 goes through joint 0: the inverse bind takes it to (0, 0, -1), then the node adds 2
    // in x.
    expectPoint(&m.positions[0], 2, 0, -1);
    // Vertex 1 goes through joint 1: x is 1 + 5 from the part of the matrix that is present, y
    // gets 4 from the node.
    expectPoint(&m.positions[3], 6, 4, 0);
    EXPECT_EQ(m.positionsRevision, 1u);
    L.animate(0.5f);  // nothing is animated: no change, no new revision
    EXPECT_EQ(m.positionsRevision, 1u);
    // An out-of-range skin, or a record naming a mesh the list does not hold, poses nothing.
    L.skinned[0].skin = 3;
    // Emptied first, so that any pose written in spite of the bad index would show as a non-empty
    // stream.
    L.meshes[0].positions.clear();
    L.animate(0);
    EXPECT_TRUE(L.meshes[0].positions.empty());
    L.skinned[0].skin = 0;
    // The skin is valid again, so this time the mesh index alone has to stop the pose.
    L.skinned[0].mesh = 5;
    L.animate(0);
    EXPECT_TRUE(L.meshes[0].positions.empty());
}

TEST(GltfAnimSkinning, AutoBindLooseVertices) {
    // Vertex 1 is weighted, vertex 3 too (farther from 0 and 2); 0, 2 and 4 weigh at most 0.1.
    Loader L = skinHome({0, 0, 0, 1, 0, 0, 2, 0, 0, 5, 0, 0, 3, 0, 0},
                        {9, 9, 9, 9, 1, 0, 0, 0, 9, 9, 9, 9, 0, 1, 0, 0, 9, 9, 9, 9},
                        {0.05f, 0.05f, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0.5f, 0.5f, 0, 0,
                         0.1f, 0, 0, 0});
    Loader::SkinnedRec& r = L.skinned[0];
    // The count returned is that of the vertices rebound: 0 and 2 are nearest to vertex 1, and 4,
    // at x = 3, is 2 away from both weighted ones.
    EXPECT_EQ(L.autoBindLooseVertsRec(r), 3);
    // Rebound vertices take over the joints of their neighbour in place of the 9s. The fourth
    // group belongs to vertex 3, which is weighted and keeps its own.
    EXPECT_EQ(r.joints, (std::vector<uint8_t>{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0,
                                              1, 0, 0, 0}));
    EXPECT_FLOAT_EQ(r.weights[16], 1);  // 3 lies as far from 1 as from 5: the first wins

    // With no weighted vertex there is nothing to copy from, so the call reports 0 and leaves the
    // joints as they were.
    Loader none = skinHome({0, 0, 0, 1, 0, 0}, {1, 2, 3, 4, 5, 6, 7, 8}, std::vector<float>(8, 0));
    const auto before = none.skinned[0];
    EXPECT_EQ(none.autoBindLooseVertsRec(none.skinned[0]), 0);
    EXPECT_EQ(none.skinned[0].joints, before.joints);
    none.skinned[0].skin = 1;  // outside the skins
    // Gives the record a vertex to copy from, so the 0 below is due to the skin index and not to
    // missing weights.
    none.skinned[0].weights[0] = 1;
    EXPECT_EQ(none.autoBindLooseVertsRec(none.skinned[0]), 0);
}

// ---- Node-animated forms ----

TEST(GltfAnimForms, MatrixFormWhilePlaying) {
    // Node 0 moves from x 1 to x 3 over 2 s; its mesh's vertex sits at (0, 1, 0) in node space.
    Loader L = nodeHome(1, 2, {0, 1, 0});
    L.samplers.push_back(sampler({0, 2}, {1, 0, 0, 3, 0, 0}, 3));
    L.channels.push_back(channel(0, 0, 0));
    // animate looks at `playing` on each call to choose the form, so it has to be set before
    // posing.
    L.playing = 1;
    L.animate(1);
    const MeshData& m = L.meshes[0];
    // State 1 is the matrix form: the vertices are written once, at the pose of time 0, and later
    // motion goes into animMatrix. At 1 s the node is at x = 2, which is 1 in the vertices plus 1
    // in the matrix.
    EXPECT_EQ(L.nodeAnims[0].state, 1);
    EXPECT_EQ(L.nodeAnims[0].prepared, 1);
    expectPoint(m.positions.data(), 1, 1, 0);  // the first pose's place
    expectPoint(&m.animMatrix[12], 1, 0, 0);   // and the move since
    EXPECT_EQ(m.positionsRevision, 1u);
    L.animate(1.5f);
    expectPoint(m.positions.data(), 1, 1, 0);
    expectPoint(&m.animMatrix[12], 1.5f, 0, 0);
    // The revision tells when the positions changed. It stays at 1 because the move to 1.5 s
    // touched the matrix alone.
    EXPECT_EQ(m.positionsRevision, 1u);
    // Posed without the player: on the CPU, the matrix back to the identity.
    L.playing = 0;
    L.animate(1.5f);
    expectPoint(m.positions.data(), 2.5f, 1, 0);
    EXPECT_EQ(m.animMatrix[12], 0.0f);
    // Clearing `prepared` is what makes the next playing pose write the time 0 vertices again;
    // otherwise the matrix would move vertices that already hold the pose of 1.5 s.
    EXPECT_EQ(L.nodeAnims[0].prepared, 0);
    EXPECT_EQ(m.positionsRevision, 2u);
    L.animate(1.5f);
    EXPECT_EQ(m.positionsRevision, 2u);
    // Playing again writes the first pose once more.
    L.playing = 1;
    L.animate(0.5f);
    expectPoint(m.positions.data(), 1, 1, 0);
    expectPoint(&m.animMatrix[12], 0.5f, 0, 0);
    // The third write of the positions: first playing pose, CPU pose, and now the time 0 pose
    // again, with 0.5 left for the matrix.
    EXPECT_EQ(m.positionsRevision, 3u);
}

// Two cases that must stay on the CPU even while playing. The matrix form needs the inverse of the
// node's world at time 0, which a scale of 0 does not have, and a mesh named by a skin record is
// kept out of it as well.
TEST(GltfAnimForms, CpuFormForZeroScaleAndSkinnedMeshes) {
    // Node 0 grows from scale 0; node 1 (scale 1 + t) holds a mesh that a skin record names.
    Loader L = nodeHome(2, 2, {1, 0, 0});
    L.samplers.push_back(sampler({0, 2}, {0, 0, 0, 2, 2, 2}, 3));
    L.samplers.push_back(sampler({0, 2}, {1, 1, 1, 3, 3, 3}, 3));
    L.channels.push_back(channel(0, 2, 0));
    L.channels.push_back(channel(1, 2, 1));
    L.skins.resize(1);
    Loader::SkinnedRec r;
    r.mesh = 5;  // outside the list: not a skinned mesh
    L.skinned.push_back(r);
    r.mesh = 1;
    r.skin = 7;  // never posed, but its mesh counts as skinned
    L.skinned.push_back(r);
    L.playing = 1;
    for (float t : {0.5f, 1.0f}) {
        L.animate(t);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            // Node 0 is scaled by t and node 1 by 1 + t, so the vertex at x = 1 lands at t + i.
            // With the matrix left at the identity, the positions carry the whole pose.
            expectPoint(L.meshes[size_t(i)].positions.data(), t + float(i), 0, 0);
            EXPECT_EQ(L.meshes[size_t(i)].animMatrix[0], 1.0f);
            // State 0 is the CPU form.
            EXPECT_EQ(L.nodeAnims[size_t(i)].state, 0);
        }
    }
    // Two poses at different times, two changes of the positions; the matrix form would have
    // stayed at 1.
    EXPECT_EQ(L.meshes[0].positionsRevision, 2u);
    // The inverse that could not be computed is left as the identity. k % 5 == 0 picks the
    // diagonal of a 4x4 matrix: 0, 5, 10 and 15.
    for (int k = 0; k < 16; ++k) EXPECT_EQ(L.nodeAnims[0].bindWorldInverse[k], k % 5 == 0 ? 1.0f : 0.0f);
}

TEST(GltfAnimForms, NothingWithoutATimeline) {
    Loader L = nodeHome(1, 0, {1, 2, 3});
    // Emptied so that a pose written despite the zero duration would be seen.
    L.meshes[0].positions.clear();
    L.samplers.push_back(sampler({0, 2}, {1, 0, 0, 3, 0, 0}, 3));
    L.channels.push_back(channel(0, 0, 0));
    L.playing = 1;
    L.animate(1);
    EXPECT_TRUE(L.meshes[0].positions.empty());
    // State -1 means that neither form has been chosen yet; with no timeline animate leaves before
    // that choice, although keys and a channel exist.
    EXPECT_EQ(L.nodeAnims[0].state, -1);
}

// ---- The scene walk's animated kinds ----

struct SkinDoc {
    gltftest::Gltf g;
    int pos, joints, weights;
    // A triangle with JOINTS_0 given as unsigned shorts and WEIGHTS_0 as floats.
    SkinDoc(const std::vector<uint16_t>& j, const std::vector<float>& w) {
        pos = g.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3");
        // 5123 is glTF's component type for unsigned short, which lets joint numbers above 255
        // into the document.
        joints = raw(g, j, 5123, 3, "VEC4");
        weights = g.floats(w, "VEC4");
    }
    // Adds an index accessor to `g` on every call, so it has to run before the document text is
    // made, and its result is kept in a variable for use in `extra`.
    std::string prim() {
        return "{\"attributes\":{\"POSITION\":" + std::to_string(pos) +
               ",\"JOINTS_0\":" + std::to_string(joints) +
               ",\"WEIGHTS_0\":" + std::to_string(weights) + "},\"indices\":" +
               std::to_string(g.u16({0, 1, 2})) + "}";
    }
};

TEST(GltfAnimWalk, SkinnedAndStaticPrimitives) {
    // Vertex 1 names joint 260, which does not fit the record's byte-sized joints.
    const std::vector<uint16_t> j = {0, 1, 0, 0, 260, 0, 0, 0, 3, 0, 0, 0};
    const struct Case {
        const char* what;
        std::vector<float> weights;
        const char* node;
        bool skinned;
        std::vector<uint32_t> indices;
    } cases[] = {
        {"no skin of its own: skin 0", {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0},
         "{\"mesh\":0,\"translation\":[5,0,0]}", true, {0, 1, 2}},
        {"weights at most 0.0001: static", {0.0001f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "{\"mesh\":0,\"translation\":[5,0,0]}", false, {0, 1, 2}},
        {"a negative skin: static", {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0},
         "{\"mesh\":0,\"skin\":-1,\"translation\":[5,0,0]}", false, {0, 1, 2}},
        {"mirrored skinned keeps its order", {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0},
         "{\"mesh\":0,\"scale\":[-1,1,1]}", true, {0, 1, 2}},
        {"mirrored static turns", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "{\"mesh\":0,\"scale\":[-1,1,1]}", false, {0, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SkinDoc d(j, c.weights);
        const std::string prim = d.prim();
        d.g.extra = std::string("\"nodes\":[") + c.node +
                    ",{\"name\":\"bone\"}],\"skins\":[{\"joints\":[1]}],\"meshes\":[{"
                    "\"primitives\":[" + prim + "]}],";
        auto L = loadDoc(d.g.json("b.bin"), d.g.bin);
        ASSERT_EQ(L->meshes.size(), 1u);
        const MeshData& m = L->meshes[0];
        EXPECT_EQ(m.skinned, c.skinned);
        EXPECT_EQ(m.indices, c.indices);
        EXPECT_EQ(L->skinned.size(), c.skinned ? 1u : 0u);
        EXPECT_TRUE(L->nodeAnims.empty());
        // Vertex 1 is (1, 0, 0): it stays at 1 when skinned, becomes -1 under the mirror and 1 + 5
        // = 6 under the translation. The text searched for occurs in the mirrored scale but not in
        // the node with skin -1, where a quote follows the comma.
        const float x1 = c.skinned ? 1 : std::string(c.node).find("-1,1") != std::string::npos ? -1 : 6;
        EXPECT_FLOAT_EQ(m.positions[3], x1);  // node space when skinned, else world space
        if (!c.skinned) {
            EXPECT_EQ(m.skinRecord, -1);
            continue;
        }
        const Loader::SkinnedRec& r = L->skinned[0];
        EXPECT_EQ(m.skinRecord, 0);
        EXPECT_EQ(r.mesh, 0);
        EXPECT_EQ(r.skin, 0);
        EXPECT_EQ(r.vertexCount, 3u);
        // The joints are stored as their low byte, so 260 becomes 260 - 256 = 4. The values are
        // not checked against the skin's single joint here; numbers beyond the palette are left
        // out when posing.
        EXPECT_EQ(r.joints, (std::vector<uint8_t>{0, 1, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0}));
        EXPECT_EQ(r.weights, c.weights);
        EXPECT_EQ(r.bindPositions, (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0}));
    }
}

// Joints given as floats may be huge or not a number, and both streams end before the last vertex.
// Converting must stay defined, and the record must still hold four entries for each of the three
// vertices.
TEST(GltfAnimWalk, HugeJointValuesAndShortStreams) {
    gltftest::Gltf g;
    const int pos = g.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3");
    const int joints = g.floats({1e30f, -1e30f, 7.4f, NAN, 2, 0, 0, 0}, "VEC4");  // 2 of 3
    const int weights = g.floats({1, 0, 0, 0}, "VEC4");                          // 1 of 3
    g.extra = "\"nodes\":[{\"mesh\":0}],\"skins\":[{\"joints\":[0]}],\"meshes\":[{\"primitives\":"
              "[{\"attributes\":{\"POSITION\":" + std::to_string(pos) + ",\"JOINTS_0\":" +
              std::to_string(joints) + ",\"WEIGHTS_0\":" + std::to_string(weights) + "}}]}],";
    auto L = loadDoc(g.json("b.bin"), g.bin);
    ASSERT_EQ(L->skinned.size(), 1u);
    const Loader::SkinnedRec& r = L->skinned[0];
    // -1e30 clamps to -2^32 + 1 after rounding: low byte 1.
    EXPECT_EQ(r.joints, (std::vector<uint8_t>{0, 1, 7, 0, 2, 0, 0, 0, 0, 0, 0, 0}));
    // 3 vertices of 4 weights; the two vertices the accessor does not cover are filled with zeros.
    EXPECT_EQ(r.weights.size(), 12u);
    EXPECT_EQ(r.weights[4], 0.0f);
}

TEST(GltfAnimWalk, AutoSkinWeightSwitch) {
    testing_support::EnvGuard a("QMB_AUTOSKINWEIGHT"), v("QMB_VERBOSE");
    // Both settings run in one process, so this switch has to be read again at each load, unlike
    // the ones the ProcessEnv tests cover.
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        if (on) {
            setenv("QMB_AUTOSKINWEIGHT", "1", 1);
            setenv("QMB_VERBOSE", "1", 1);
        } else {
            unsetenv("QMB_AUTOSKINWEIGHT");
        }
        // Vertex 1 alone has weight, on joint 1. With the switch on, vertices 0 and 2 take over
        // its joints and weights, hence the 2 in the message.
        SkinDoc d({0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0});
        const std::string prim = d.prim();
        d.g.extra = "\"nodes\":[{\"mesh\":0,\"name\":\"Body\"}],\"skins\":[{\"joints\":[0]}],"
                    "\"meshes\":[{\"primitives\":[" + prim + "]}],";
        testing::internal::CaptureStderr();
        auto L = loadDoc(d.g.json("b.bin"), d.g.bin);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(L->skinned.size(), 1u);
        EXPECT_EQ(L->skinned[0].joints[0], on ? 1 : 0);
        EXPECT_EQ(L->skinned[0].weights[8], on ? 1.0f : 0.0f);
        EXPECT_EQ(err.find("[GLTF-SKIN] 'Body' auto-bound 2 UNWEIGHTED verts -> nearest weighted "
                           "neighbor\n") != std::string::npos,
                  on)
            << err;
    }
}

// A chain: node k lists node k + 1 as its child; the scene's root is the last node, which holds
// the mesh; node 0 is animated.
std::unique_ptr<Loader> chainDoc(size_t last) {
    gltftest::Gltf g;
    const int pos = g.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3");
    const int t = g.floats({0, 1}, "SCALAR");
    const int o = g.floats({0, 0, 0, 0, 1, 0}, "VEC3");
    std::string nodes = "[";
    // Makes node 0 the topmost ancestor. The scene lists just the last node, so the walk starts at
    // the bottom and the animation above it can be found through parent links alone.
    for (size_t k = 0; k < last; ++k) nodes += "{\"children\":[" + std::to_string(k + 1) + "]},";
    nodes += "{\"mesh\":0,\"translation\":[7,0,0]}]";
    g.extra = "\"scenes\":[{\"nodes\":[" + std::to_string(last) + "]}],\"nodes\":" + nodes +
              ",\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":" +
              std::to_string(pos) + "}}]}],\"animations\":[{\"samplers\":[{\"input\":" +
              std::to_string(t) + ",\"output\":" + std::to_string(o) +
              "}],\"channels\":[{\"sampler\":0,\"target\":{\"node\":0,\"path\":\"translation\"}}]}],";
    return loadDoc(g.json("b.bin"), g.bin);
}

TEST(GltfAnimWalk, AnimatedAncestors) {
    // The search for an animated ancestor covers 4096 nodes including the mesh's own. From node
    // 4095 that reaches node 0; from node 4096 it ends one short, and the mesh is treated as
    // static.
    const struct {
        size_t last;
        bool animated;
    } rows[] = {{2, true}, {4095, true}, {4096, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.last);
        auto L = chainDoc(r.last);
        ASSERT_EQ(L->meshes.size(), 1u);
        EXPECT_EQ(L->meshes[0].skinned, r.animated);
        ASSERT_EQ(L->nodeAnims.size(), r.animated ? 1u : 0u);
        if (r.animated) {
            EXPECT_EQ(L->nodeAnims[0].node, int32_t(r.last));
            // The record keeps vertex 1 in node space at x = 1, while the mesh's positions already
            // include the node's translation of 7.
            EXPECT_EQ(L->nodeAnims[0].basePositions[3], 1.0f);
            // Posed at load at t = 0 on the CPU: its node's world (node 0 at y 0) places it.
            EXPECT_FLOAT_EQ(L->meshes[0].positions[3], 8);
            EXPECT_EQ(L->meshes[0].positionsRevision, 1u);
        } else {
            EXPECT_FLOAT_EQ(L->meshes[0].positions[3], 8);  // world space at load
            // A static mesh is written in world space by the walk itself and not posed afterwards,
            // so its revision stays at 0.
            EXPECT_EQ(L->meshes[0].positionsRevision, 0u);
        }
    }
    // Posed later, the animated ancestor moves the mesh.
    auto L = chainDoc(2);
    L->animate(0.5f);
    // Halfway through node 0's move from y 0 to y 1, seen in vertex 1 of the mesh two levels
    // below.
    EXPECT_FLOAT_EQ(L->meshes[0].positions[4], 0.5f);
}

// ---- Switches read once per process: run by CTest with them set ----

bool switchesSet() { return std::getenv("QMB_REANCHOR") && std::getenv("QMB_GLTF_GLOBALLOOP"); }

// The re-anchor given by the environment is meant for a single load in the process, so of eight
// loads racing for it exactly one may apply it. The other two ProcessEnv tests build their loaders
// by hand and load no document.
TEST(ProcessEnv, OneOfEightParallelLoadsTakesTheReanchor) {
    if (!switchesSet()) GTEST_SKIP() << "run by CTest with the QMB_ switches set";
    SkinDoc d({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0});
    const std::string prim = d.prim();
    const int t = d.g.floats({0, 1}, "SCALAR");
    const int o = d.g.floats({0, 0, 0, 0, 1, 0}, "VEC3");
    d.g.extra = "\"nodes\":[{\"mesh\":0},{}],\"skins\":[{\"joints\":[1]}],\"meshes\":[{"
                "\"primitives\":[" + prim + "]}],\"animations\":[{\"samplers\":[{\"input\":" +
                std::to_string(t) + ",\"output\":" + std::to_string(o) +
                "}],\"channels\":[{\"sampler\":0,\"target\":{\"node\":1,\"path\":\"translation\"}}]}],";
    const std::string json = d.g.json("b.bin");
    std::vector<std::unique_ptr<Loader>> loaders(8);
    std::vector<std::thread> threads;
    // The vector has its final size before the first thread starts, so the captured references
    // stay valid and each thread writes a slot of its own. The document and the buffer are shared
    // but only read.
    for (auto& l : loaders) threads.emplace_back([&] { l = loadDoc(json, d.g.bin); });
    for (auto& th : threads) th.join();
    int took = 0;
    for (const auto& l : loaders) {
        ASSERT_EQ(l->skinned.size(), 1u);
        // 1.5 has an exact float form, so comparing with == is sound here.
        const bool anchored = l->reanchor[0] == 1.5f;
        took += anchored;
        // "1.5,x,-2": the field that does not parse keeps its value.
        if (anchored) {
            EXPECT_EQ(l->reanchor[1], 0.0f);
            EXPECT_EQ(l->reanchor[2], -2.0f);
            // Vertex 0 sits at the origin and its joint is at the origin at time 0, so the posed
            // position is the offset itself.
            expectPoint(l->meshes[0].positions.data(), 1.5f, 0, -2);
        } else {
            expectPoint(l->reanchor, 0, 0, 0);
            expectPoint(l->meshes[0].positions.data(), 0, 0, 0);
        }
    }
    EXPECT_EQ(took, 1);
    // Later poses keep to the once-read switches; the skin line comes with each skinned pose.
    Loader& L = *loaders[0];
    L.verbose = 1;
    testing::internal::CaptureStderr();
    L.animate(0.5f);
    const std::string err = testing::internal::GetCapturedStderr();
    // Which loader won the race is not known, so the expected line is built from this loader's own
    // offset. Half a second in, the joint is at y = 0.5, so the box runs from 0.5 to 1.5 in y.
    const float x = L.reanchor[0], z = L.reanchor[2];
    char line[256];
    std::snprintf(line, sizeof line,
                  "[GLTF] [SKINDBG] mesh#0 nv=3 skinned bbox=[%.2f,%.2f,%.2f]..[%.2f,%.2f,%.2f] "
                  "(extent 1.00,1.00,0.00)\n",
                  double(x), 0.5, double(z), double(x + 1), 1.5, double(z));
    EXPECT_NE(err.find(line), std::string::npos) << err << "\nwanted " << line;
}

TEST(ProcessEnv, PaletteLinesForLargeSkins) {
    if (!switchesSet() || !std::getenv("QMB_JMDBG"))
        GTEST_SKIP() << "run by CTest with the QMB_ switches set";
    // 1428 vertices on joint 1 (node 1 at (0, 4, 0)); vertex 1427 sits at (1, 2, 3).
    std::vector<float> bind(3 * 1428, 0.0f);
    bind[3 * 1427] = 1;
    bind[3 * 1427 + 1] = 2;
    bind[3 * 1427 + 2] = 3;
    std::vector<uint8_t> joints(4 * 1428, 0);
    std::vector<float> weights(4 * 1428, 0.0f);
    for (size_t v = 0; v < 1428; ++v) {
        joints[4 * v] = 1;
        weights[4 * v] = 1;
    }
    Loader L = skinHome(bind, joints, weights);
    testing::internal::CaptureStderr();
    L.animate(0.25f);
    L.animate(0.5f);
    const std::string err = testing::internal::GetCapturedStderr();
    // The expected text follows whatever offset this loader holds in x and z. Joint 1 lifts the
    // vertex from y = 2 to y = 6.
    const float x = L.reanchor[0], z = L.reanchor[2];
    EXPECT_NE(err.find("[JMDBG] mesh0 t=0.250 jm0.c0=(1.000,0.000,0.000) jm0.c1=(0.000,1.000,0.000) "
                       "jm0.t=(2.00,0.00,0.00)\n"),
              std::string::npos)
        << err;
    char line[256];
    std::snprintf(line, sizeof line,
                  "[JMDBG]   vert1427 slots: j=(1,0,0,0) w=(1.000,0.000,0.000,0.000) "
                  "base=(1.00,2.00,3.00) out=(%.2f,6.00,%.2f)\n",
                  double(1 + x), double(3 + z));
    EXPECT_NE(err.find(line), std::string::npos) << err << "\nwanted " << line;
}

// The counterpart of PerNodeLoops with the global loop switch on: a track shorter than the home
// holds its last key until the whole timeline repeats.
TEST(ProcessEnv, GlobalLoopHoldsShortTracks) {
    if (!switchesSet()) GTEST_SKIP() << "run by CTest with the QMB_ switches set";
    Loader L = nodeHome(2, 10);
    L.samplers = {sampler({0, 2}, {0, 0, 0, 2, 0, 0}, 3), sampler({0, 10}, {0, 0, 0, 10, 0, 0}, 3)};
    L.channels = {channel(0, 0, 0), channel(1, 0, 1)};
    const auto w = L.nodeWorlds(3);
    // At 3 s the 2 s track stays at its last key, x = 2; looping on its own it would be back at x
    // = 1.
    EXPECT_FLOAT_EQ(w[0][12], 2);
    EXPECT_FLOAT_EQ(w[1][12], 3);
    // The time comes back unwrapped, where PerNodeLoops gets 1 for the same call.
    EXPECT_FLOAT_EQ(L.chTime(0, 3), 3);
}

}  // namespace
