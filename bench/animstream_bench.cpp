// The animation stream of a Clay loader with 2,000 node-animated meshes of 1,000 vertices and
// 200 skinned meshes of 1,000 vertices (one clip of 32 bones over 60 frames):
//   - ms per save and per rebuild beside a copy of the stream's bytes, each the best of CALLS;
//   - the animated-mesh detection on the process pool beside its six player calls alone, and
//     the longest single fingerprint loop (one pool loop over every mesh), same run.
//
//   bench_animstream [CALLS]   (calls per figure, default 20)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "anim/stream/animbake.h"
#include "clay/loader_record.h"
#include "core/hash_mat.h"
#include "core/par_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNodeMeshes = 2000, kSkinMeshes = 200, kVerts = 1000;
// Nodes hang in chains of kChain, so 2,000 nodes make 200 roots with nine descendants each.
constexpr int kFrames = 60, kBones = 32, kChain = 10;
constexpr float kFrameRate = 30;

double ms(Clock::time_point a) {
    return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
}

// Positions come from the vertex number alone, so the input is the same on each run and for each
// mesh. The UVs stay zero.
MeshData mesh() {
    MeshData m;
    m.vertexCount = kVerts;
    m.positions.resize(size_t(kVerts) * 3);
    m.uv0.resize(size_t(kVerts) * 2);
    for (int v = 0; v < kVerts; ++v) {
        m.positions[size_t(v) * 3] = float(v % 97) * 0.01f;
        m.positions[size_t(v) * 3 + 1] = float(v % 31) * 0.02f;
        m.positions[size_t(v) * 3 + 2] = float(v % 13) * 0.03f;
    }
    return m;
}

// Fills the loader by hand: node meshes first, at indices 0 to 1999, then the shared clip, then
// the skinned meshes at 2000 to 2199. The records refer to meshes, nodes and the clip by index, so
// the order of these pushes matters.
void build(OpaLoader& l) {
    l.verbose = 0;
    l.frameRate = kFrameRate;
    l.animMaxFrames = kFrames;
    for (int i = 0; i < kNodeMeshes; ++i) {
        OpaLoader::Node n;
        n.name = "node" + std::to_string(i);
        // Node 0 is a root, nodes 1 to 9 each hang from the one before, and node 10 starts the
        // next chain. A parent thus comes before its children.
        n.parent = i % kChain == 0 ? -1 : i - 1;
        l.animNodes.push_back(n);
        // Tracks are found by node name, so the number in the name gives each node its own entry.
        OpaLoader::NodeTracks& nt = l.nodeTracks[n.name];
        nt.translation.stride = 3;
        nt.rotation.stride = 4;
        nt.scale.stride = 3;
        // Scale gets a stride but no frames or values, so these nodes carry translation and
        // rotation keys alone.
        nt.translation.frames = nt.rotation.frames = kFrames;
        for (int f = 0; f < kFrames; ++f) {
            // Adding the node number shifts the phase, so the nodes do not share one set of keys.
            const float a = float(f) * 0.05f + float(i);
            nt.translation.values.insert(nt.translation.values.end(),
                                         {std::sin(a), 0.1f * float(f), std::cos(a)});
            // The four values have unit length, since sin² + cos² = 1. Read with w last, they turn
            // by the angle a about Y.
            nt.rotation.values.insert(nt.rotation.values.end(),
                                      {0, std::sin(a / 2), 0, std::cos(a / 2)});
        }
        l.meshes.push_back(mesh());
        OpaLoader::AnimRec r;
        r.mesh = l.meshes.size() - 1;
        r.node = i;
        // The record takes its own copy of the rest positions, so it still has them after main
        // moves the meshes out of the loader.
        r.basePositions = l.meshes.back().positions;
        l.animRecs.push_back(std::move(r));
    }
    OpaLoader::AnimClip clip;
    clip.bones = kBones;
    clip.frames = kFrames;
    // Parents run -1, 0, 1 up to 30, which makes one chain of 32 bones.
    for (int b = 0; b < kBones; ++b) clip.parents.push_back(b - 1);
    for (int f = 0; f < kFrames; ++f)
        for (int b = 0; b < kBones; ++b) {
            float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
            // An identity matrix with element 12 set is a shift along x in column-major order.
            // Frames are the outer loop, so bone b of frame f starts at float (f * 32 + b) * 16.
            m[12] = 0.01f * float(f + b);
            clip.matrices.insert(clip.matrices.end(), m, m + 16);
        }
    l.clips.push_back(std::move(clip));
    for (int i = 0; i < kSkinMeshes; ++i) {
        l.meshes.push_back(mesh());
        OpaLoader::SkinRec r;
        r.mesh = l.meshes.size() - 1;
        r.clip = 0;
        r.jointCount = kBones;
        r.bindPositions = l.meshes.back().positions;
        for (int v = 0; v < kVerts; ++v) {
            // Four influences a vertex, two of them with zero weight; 0.75 + 0.25 makes 1. The
            // modulo wraps the second joint: vertex 31 uses joints 31 and 0.
            r.jointIndices.insert(r.jointIndices.end(), {v % kBones, (v + 1) % kBones, 0, 0});
            r.weights.insert(r.weights.end(), {0.75f, 0.25f, 0, 0});
        }
        for (int b = 0; b < kBones; ++b) {
            // Joint b maps straight to bone b, with an identity inverse bind matrix.
            r.jointBones.push_back(b);
            const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
            r.inverseBind.insert(r.inverseBind.end(), m, m + 16);
        }
        l.skinRecs.push_back(std::move(r));
    }
}

// The detection's fingerprint of one mesh, for timing one loop alone.
uint64_t fingerprint(const MeshData& m) {
    // Each call continues from the hash before it, so the result covers the five arrays in this
    // fixed order.
    uint64_t h = fnv1a64(m.positions.data(), m.positions.size() * sizeof(float));
    h = fnv1a64(m.uv0.data(), m.uv0.size() * sizeof(float), h);
    h = fnv1a64(m.color, sizeof m.color, h);
    h = fnv1a64(m.animMatrix, sizeof m.animMatrix, h);
    h = fnv1a64(m.uvTransform, sizeof m.uvTransform, h);
    return fnv1a64(m.jointMatrices.data(), m.jointMatrices.size() * sizeof(float), h);
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and is raised to 1, so the loops below run at least
    // once and the best times get real values.
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    auto loader = std::make_shared<OpaLoader>();
    build(*loader);
    // The meshes leave the loader before anything is timed. From here on they are handed
    // separately to the detection and the player, and `rebuild` gets just their number.
    std::vector<MeshData> meshes = std::move(loader->meshes);
    loader->meshes.clear();

    std::vector<uint8_t> stream;
    // This untimed save gives the size for `copy`, whose zero fill also touches its memory before
    // the timed memcpy.
    animbake::save(*loader, stream);
    std::vector<uint8_t> copy(stream.size());
    double best[3] = {1e30, 1e30, 1e30};
    for (int i = 0; i < calls; ++i) {
        Clock::time_point t = Clock::now();
        animbake::save(*loader, stream);
        best[0] = std::min(best[0], ms(t));
        t = Clock::now();
        // Building the Animator counts as part of the rebuild; it is destroyed at the end of the
        // iteration, outside the three timings.
        animbake::Animator a;
        if (!animbake::rebuild(stream, meshes.size(), a)) {
            std::fprintf(stderr, "bench_animstream: the stream did not rebuild\n");
            return 1;
        }
        best[1] = std::min(best[1], ms(t));
        t = Clock::now();
        std::memcpy(copy.data(), stream.data(), stream.size());
        // The added nanosecond keeps the copy time above zero, as the printout divides by it.
        best[2] = std::min(best[2], ms(t) + 1e-6);
        if (copy[stream.size() / 2] != stream[stream.size() / 2]) return 1;
    }
    std::printf("stream %.1f MB: save %.2f ms (%.1fx copy), rebuild %.2f ms (%.1fx copy), "
                "copy %.2f ms\n",
                double(stream.size()) / 1e6, best[0], best[0] / best[2], best[1],
                best[1] / best[2], best[2]);

    const animbake::Player player = animbake::player(loader);
    // 60 frames at 30 a second give a loop of 2 s.
    const float loop = float(kFrames) / kFrameRate;
    double detect = 1e30, six = 1e30, loopMs = 0, loopBest = 1e30;
    par::Pool& pool = par::Pool::get();
    // One slot per mesh, sized beforehand, lets the pool's tasks write their results without a
    // lock.
    std::vector<uint64_t> prints(meshes.size());
    for (int i = 0; i < calls; ++i) {
        Clock::time_point t = Clock::now();
        const std::vector<int32_t> found = animbake::findAnimatedMeshes(player, meshes, loop);
        detect = std::min(detect, ms(t));
        // build animates all 2,200 meshes, so a shorter list means that the detection missed some
        // and its time would mean nothing.
        if (found.size() != meshes.size()) {
            std::fprintf(stderr, "bench_animstream: %zu of %zu meshes found\n", found.size(),
                         meshes.size());
            return 1;
        }
        t = Clock::now();
        // The times are 0, 0.1, 0.5, 0.74, 1.42 and 0 s again, so the round ends with the meshes
        // asked for at the start of the loop.
        for (const float at : {0.0f, 0.1f, 0.5f, 0.37f * loop, 0.71f * loop, 0.0f})
            player(at, meshes);
        six = std::min(six, ms(t));
        t = Clock::now();
        pool.forEach(meshes.size(), [&](uint64_t k) { prints[k] = fingerprint(meshes[k]); });
        const double one = ms(t);
        // The maximum shows the longest stall of one pool loop; the minimum beside it shows how
        // much of that was noise.
        loopMs = std::max(loopMs, one);
        loopBest = std::min(loopBest, one);
    }
    // "adds" subtracts two separately measured best times, so it is an estimate and noise can push
    // it below zero.
    std::printf("detection %.2f ms beside six player calls %.2f ms: adds %.2f ms; longest "
                "fingerprint loop %.2f ms (best %.2f ms, %zu meshes)\n",
                detect, six, detect - six, loopMs, loopBest, meshes.size());
    return 0;
}
