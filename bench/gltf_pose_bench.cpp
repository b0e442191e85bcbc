// Posing of a synthesised glTF home: one skinned mesh of 100 k vertices (64 joints, 4 weights a
// vertex) and 500 node-animated meshes under 1,000 nodes with 300-key tracks, posed over 1,000
// frames with `playing` set as the animation player sets it. Beside it, the same run copies
// the skinned positions once a frame (the least any CPU pose must write). Prints per frame the
// best batch of 50 frames over three rounds (the best batch, so that a busy machine's
// stalls do not count); goals: skinned part <= 2 ms per 100 k vertices, rigid part <= 0.25 ms.
//
//   bench_gltf_pose
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gltf/gltf_home.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kJoints = 64;
constexpr int kNodes = 1000;
constexpr int kRigidMeshes = 500;
constexpr int kRigidVertices = 200;
constexpr uint32_t kSkinVertices = 100000;
constexpr int kKeys = 300;
constexpr float kSeconds = 10;
constexpr int kFrames = 1000;
constexpr float kFrameTime = 1.0f / 90;
constexpr int kRounds = 3;
constexpr int kBatch = 50;

enum Parts { kSkin = 1, kRigid = 2 };

// The home's nodes and tracks: a chain of 64 joints turning, 500 mesh holders under 436
// animated parents that move and turn. `parts` chooses which records the loader holds.
GltfLoader makeHome(int parts) {
    GltfLoader L;
    L.verbose = 0;
    L.nodes.resize(kNodes);
    auto track = [&](int node, int path, int phase) {
        GltfLoader::GSampler s;
        s.components = path == 1 ? 4 : 3;
        for (int k = 0; k < kKeys; ++k) {
            const float t = kSeconds * float(k) / float(kKeys - 1);
            s.times.push_back(t);
            const float a = 0.3f * std::sin(t + float(phase));
            if (path == 1)
                s.values.insert(s.values.end(), {0, std::sin(a / 2), 0, std::cos(a / 2)});
            else
                s.values.insert(s.values.end(), {a, 0.1f * a, -a});
        }
        GltfLoader::GChannel c;
        c.node = node;
        c.path = path;
        c.sampler = int32_t(L.samplers.size());
        L.samplers.push_back(std::move(s));
        L.channels.push_back(c);
    };
    for (int j = 0; j < kJoints; ++j) {
        L.nodes[size_t(j)].parent = j - 1;
        L.nodes[size_t(j)].translation[1] = 0.05f;
        track(j, 1, j);
    }
    const int firstParent = kJoints + kRigidMeshes;
    for (int p = firstParent; p < kNodes; ++p) {
        L.nodes[size_t(p)].translation[0] = float(p % 20);
        track(p, 0, p);
        track(p, 1, p + 1);
    }
    for (int m = 0; m < kRigidMeshes; ++m)
        L.nodes[size_t(kJoints + m)].parent = firstParent + m % (kNodes - firstParent);
    L.duration = kSeconds;

    L.meshes.resize(1 + kRigidMeshes);
    if (parts & kSkin) {
        GltfLoader::GSkin skin;
        for (int j = 0; j < kJoints; ++j) {
            skin.joints.push_back(j);
            const float ibm[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -0.05f * float(j + 1), 0, 1};
            skin.inverseBind.insert(skin.inverseBind.end(), ibm, ibm + 16);
        }
        L.skins.push_back(std::move(skin));
        GltfLoader::SkinnedRec r;
        r.mesh = 0;
        r.skin = 0;
        r.vertexCount = kSkinVertices;
        for (uint32_t v = 0; v < kSkinVertices; ++v) {
            const float y = 3.2f * float(v) / float(kSkinVertices);
            r.bindPositions.insert(r.bindPositions.end(),
                                   {std::cos(float(v)) * 0.2f, y, std::sin(float(v)) * 0.2f});
            const int j = std::min(kJoints - 1, int(y / 0.05f));
            r.joints.insert(r.joints.end(), {uint8_t(j), uint8_t(std::max(0, j - 1)),
                                             uint8_t(std::min(kJoints - 1, j + 1)),
                                             uint8_t(std::max(0, j - 2))});
            r.weights.insert(r.weights.end(), {0.55f, 0.2f, 0.15f, 0.1f});
        }
        L.skinned.push_back(std::move(r));
    }
    if (parts & kRigid)
        for (int m = 0; m < kRigidMeshes; ++m) {
            GltfLoader::NodeAnimRec r;
            r.mesh = 1 + m;
            r.node = kJoints + m;
            for (int v = 0; v < kRigidVertices; ++v)
                r.basePositions.insert(r.basePositions.end(),
                                       {float(v % 10) * 0.1f, float(v / 10) * 0.1f, 0});
            L.nodeAnims.push_back(std::move(r));
        }
    return L;
}

// Best of the rounds: milliseconds a frame to pose with the player's exchange and flag.
double poseMs(int parts, std::vector<MeshData>& scene) {
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        GltfLoader L = makeHome(parts);
        scene = std::move(L.meshes);
        L.meshes.clear();
        for (int f0 = 0; f0 < kFrames; f0 += kBatch) {
            const auto t0 = Clock::now();
            for (int f = f0; f < f0 + kBatch; ++f) {
                L.meshes.swap(scene);
                L.playing = 1;
                L.animate(float(f) * kFrameTime);
                L.playing = 0;
                L.meshes.swap(scene);
            }
            const auto t1 = Clock::now();
            best = std::min(best,
                            std::chrono::duration<double, std::milli>(t1 - t0).count() / kBatch);
        }
    }
    return best;
}

}  // namespace

int main() {
    std::vector<MeshData> scene;
    const double both = poseMs(kSkin | kRigid, scene);
    uint64_t moved = 0;
    for (const MeshData& m : scene) moved += m.positionsRevision;
    const std::vector<float> skinned = scene[0].positions;
    const double skin = poseMs(kSkin, scene);
    const double rigid = poseMs(kRigid, scene);

    // The reference: one plain copy of the skinned positions a frame.
    double copy = 1e30;
    std::vector<float> target(skinned.size());
    for (int round = 0; round < kRounds; ++round) {
        for (int f0 = 0; f0 < kFrames; f0 += kBatch) {
            const auto t0 = Clock::now();
            for (int f = f0; f < f0 + kBatch; ++f) {
                std::memcpy(target.data(), skinned.data(), skinned.size() * sizeof(float));
                // Keep the copy from being folded away.
                target[size_t(f) % target.size()] += 1e-30f;
            }
            const auto t1 = Clock::now();
            copy = std::min(copy,
                            std::chrono::duration<double, std::milli>(t1 - t0).count() / kBatch);
        }
    }
    std::printf("glTF pose, %d frames: whole home %.3f ms/frame (revisions moved %llu)\n", kFrames,
                both, (unsigned long long)moved);
    std::printf("  skinned %u vertices, %d joints: %.3f ms/frame (goal <= 2.0)   plain copy of "
                "the same positions %.3f ms/frame   ratio %.1f\n",
                kSkinVertices, kJoints, skin, copy, skin / copy);
    std::printf("  rigid %d meshes, %d nodes, %d-key tracks: %.3f ms/frame (goal <= 0.25)\n",
                kRigidMeshes, kNodes, kKeys, rigid);
    std::printf("  checksum %.3f\n", double(target[0]));
    return 0;
}
