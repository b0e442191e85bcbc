// Loaders built in code for the animation stream tests: a Clay home with every record kind and
// a glTF home with skins, channels and node-animated meshes, each with its own mesh list, and
// helpers that play a loader on a copy of meshes and compare what posing writes.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "anim/stream/animbake.h"
#include "clay/loader_record.h"
#include "gltf/gltf_home.h"

namespace streamtest {

constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

inline std::vector<float> identities(size_t n) {
    std::vector<float> v;
    for (size_t i = 0; i < n; ++i) v.insert(v.end(), kIdentity, kIdentity + 16);
    return v;
}

inline std::vector<float> translation(float x, float y, float z) {
    std::vector<float> m(kIdentity, kIdentity + 16);
    m[12] = x, m[13] = y, m[14] = z;
    return m;
}

inline MeshData meshOf(size_t vertices) {
    MeshData m;
    m.vertexCount = uint32_t(vertices);
    for (size_t i = 0; i < vertices; ++i) {
        m.positions.insert(m.positions.end(), {float(i), float(i) * 0.5f, 1.0f});
        m.uv0.insert(m.uv0.end(), {float(i) * 0.25f, 0.5f});
    }
    return m;
}

constexpr size_t kClayMeshes = 7;

// Meshes: 0 node-animated (node "hand" under "arm" under "root"), 1 skinned on the CPU,
// 2 skinned on the GPU, 3 UV-animated (a steady scroll left undecided, and a record whose
// track is missing), 4 tinted, 5 and 6 vertex-animated from one shared block. Node "spare" and
// clip 0 are used by nothing.
inline std::shared_ptr<OpaLoader> clayHome() {
    auto L = std::make_shared<OpaLoader>();
    L->verbose = 0;
    L->frameRate = 10;
    L->animMaxFrames = 4;
    L->vatFrameRate = 8;
    L->clipSeconds = 0;
    for (size_t i = 0; i < kClayMeshes; ++i) L->meshes.push_back(meshOf(3));

    auto node = [](const char* name, int32_t parent, float tx) {
        OpaLoader::Node n;
        n.name = name;
        n.parent = parent;
        n.translation[0] = tx;
        return n;
    };
    L->animNodes = {node("spare", -1, 9), node("root", -1, 1), node("arm", 1, 2),
                    node("hand", 2, 0.5f)};
    OpaLoader::NodeTracks arm;
    arm.translation.stride = 3;
    arm.translation.frames = 4;
    arm.translation.lastDistinct = 4;
    arm.translation.values = {2, 0, 0, 2, 1, 0, 2, 2, 0, 2, 3, 0};
    arm.rotation.stride = 4;
    arm.rotation.frames = 2;
    arm.rotation.lastDistinct = 2;
    arm.rotation.values = {0, 0, 0, 1, 0, 0, 0.3826834f, 0.9238795f};
    L->nodeTracks["arm"] = arm;
    OpaLoader::NodeTracks spare;
    spare.scale = {3, 2, 2, {1, 1, 1, 2, 2, 2}};
    L->nodeTracks["spare"] = spare;

    OpaLoader::AnimRec rec;
    rec.mesh = 0;
    rec.node = 3;
    rec.basePositions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    L->animRecs.push_back(rec);

    OpaLoader::AnimClip unused;
    unused.bones = 1;
    unused.frames = 1;
    unused.parents = {-1};
    unused.matrices = identities(1);
    OpaLoader::AnimClip walk;
    walk.bones = 2;
    walk.frames = 2;
    walk.parents = {-1, 0};
    for (int f = 0; f < 2; ++f) {
        const std::vector<float> a = translation(float(f), 0, 0);
        const std::vector<float> b = translation(0, float(f), 0);
        walk.matrices.insert(walk.matrices.end(), a.begin(), a.end());
        walk.matrices.insert(walk.matrices.end(), b.begin(), b.end());
    }
    L->clips = {unused, walk};

    OpaLoader::SkinRec cpu;
    cpu.mesh = 1;
    cpu.clip = 1;
    cpu.jointCount = 2;
    cpu.bindPositions = L->meshes[1].positions;
    cpu.jointIndices = {0, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0};
    cpu.weights = {0.5f, 0.5f, 0, 0, 1, 0, 0, 0, 0.25f, 0.75f, 0, 0};
    cpu.jointBones = {0, 1};
    cpu.inverseBind = identities(2);
    cpu.jointBounds = {};
    L->skinRecs.push_back(cpu);
    OpaLoader::SkinRec gpu = cpu;
    gpu.mesh = 2;
    gpu.gpu = 1;
    gpu.jointBounds = {0, 0, 0, 1, 1, 1, -1, -1, -1, 0, 0, 0};
    for (int k = 0; k < 3; ++k) gpu.staticBounds[k] = 0, gpu.staticBounds[k + 3] = 0.5f;
    L->skinRecs.push_back(gpu);

    OpaLoader::UVTrack water;
    water.frames = 4;
    for (int f = 0; f < 4; ++f) water.values.insert(water.values.end(), {1, 0, 0.01f * f, 0, 1, 0});
    water.scrollState = -1;
    L->uvTracks["water"] = water;
    OpaLoader::UVAnimRec uv;
    uv.mesh = 3;
    uv.node = "water";
    uv.baseUv = L->meshes[3].uv0;
    L->uvAnimRecs.push_back(uv);
    uv.node = "nowhere";
    L->uvAnimRecs.push_back(uv);

    L->tintTracks["glow"] = {2, {1, 0, 0, 1, 0, 1, 0, 0.5f}};
    L->tintTracks["dim"] = {1, {0.1f, 0.1f, 0.1f, 1}};
    L->tintRecs.push_back({4, "glow"});

    OpaLoader::VatData& block = L->vatData["waves"];
    block.width = 3;
    block.height = 2;
    block.positions = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0};
    for (uint64_t m : {5, 6}) {
        OpaLoader::VatRec v;
        v.mesh = m;
        v.basePositions = L->meshes[m].positions;
        v.columns = {0, 1, 2};
        v.data = &block;
        L->vatRecs.push_back(v);
    }
    return L;
}

constexpr size_t kGltfMeshes = 3;

// Nodes: 0 root, 1 joint under 0, 2 joint under 1, 3 animated node, 4 unused, 5 a node whose
// parent is 4 (unused). Mesh 0 skinned on skin 0 (joints 1, 2), mesh 1 node-animated on node 3,
// mesh 2 node-animated on node 2. Skin 1 is used by nothing and names node 5.
inline std::shared_ptr<GltfLoader> gltfHome() {
    auto L = std::make_shared<GltfLoader>();
    L->verbose = 0;
    L->duration = 2;
    L->reanchor[1] = 0.25f;
    for (size_t i = 0; i < kGltfMeshes; ++i) L->meshes.push_back(meshOf(3));
    auto node = [](int32_t parent, float tx, const char* name) {
        GltfLoader::GNode n;
        n.parent = parent;
        n.translation[0] = tx;
        n.name = name;
        return n;
    };
    L->nodes = {node(-1, 1, "root"), node(0, 1, "hip"), node(1, 1, "knee"),
                node(-1, 3, "door"), node(-1, 0, "spare"), node(4, 2, "orphan")};
    L->skins.push_back({{1, 2}, identities(2)});
    L->skins.push_back({{5}, identities(1)});
    L->samplers.push_back({{0, 1, 2}, {0, 0, 0, 0, 1, 0, 0, 2, 0}, 3, 0});  // rises
    L->samplers.push_back({{0, 2}, {0, 0, 0, 1, 0, 0.7071068f, 0, 0.7071068f}, 4, 0});
    L->samplers.push_back({{0, 1}, {5, 5, 5, 6, 6, 6}, 3, 1});  // only on the unused node
    L->channels.push_back({2, 0, 0});   // knee translation
    L->channels.push_back({3, 1, 1});   // door rotation
    L->channels.push_back({4, 0, 2});   // spare: dropped with its sampler
    L->channels.push_back({3, 2, 9});   // sampler out of range: dropped
    GltfLoader::SkinnedRec s;
    s.mesh = 0;
    s.skin = 0;
    s.vertexCount = 3;
    s.bindPositions = L->meshes[0].positions;
    s.joints = {0, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0};
    s.weights = {0.5f, 0.5f, 0, 0, 1, 0, 0, 0, 0.25f, 0.75f, 0, 0};
    L->skinned.push_back(s);
    GltfLoader::NodeAnimRec n;
    n.mesh = 1;
    n.node = 3;
    n.basePositions = {0, 0, 0, 1, 0, 0, 0, 0, 1};
    L->nodeAnims.push_back(n);
    n.mesh = 2;
    n.node = 2;
    L->nodeAnims.push_back(n);
    return L;
}

// The state posing writes, as bytes, for comparing two plays.
inline std::vector<uint8_t> posedBytes(const std::vector<MeshData>& meshes) {
    std::vector<uint8_t> out;
    auto add = [&out](const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    };
    for (const MeshData& m : meshes) {
        add(m.positions.data(), m.positions.size() * sizeof(float));
        add(m.uv0.data(), m.uv0.size() * sizeof(float));
        add(m.color, sizeof m.color);
        add(m.animMatrix, sizeof m.animMatrix);
        add(m.uvTransform, sizeof m.uvTransform);
        add(m.jointMatrices.data(), m.jointMatrices.size() * sizeof(float));
    }
    return out;
}

template <class Loader>
std::vector<uint8_t> saved(const Loader& L) {
    std::vector<uint8_t> s;
    animbake::save(L, s);
    return s;
}

}  // namespace streamtest
