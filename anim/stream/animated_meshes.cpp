// Which meshes an animation player changes: the player is run at a few times and every mesh's
// animatable state (positions, UVs, colour, node matrix, UV transform, skinning matrices) is
// fingerprinted after each run; a mesh whose fingerprint ever differs from its start is listed.
#include <algorithm>

#include "anim/stream/animbake.h"
#include "core/hash_mat.h"
#include "core/par_pool.h"

namespace animbake {
namespace {

constexpr float kEarlyTimes[2] = {0.1f, 0.5f};
constexpr float kLoopFractions[2] = {0.37f, 0.71f};
constexpr float kTimesWithoutLoop[2] = {3.7f, 7.1f};

template <class T>
uint64_t hashVec(const std::vector<T>& v, uint64_t h) {
    return v.empty() ? h : fnv1a64(v.data(), v.size() * sizeof(T), h);
}

uint64_t fingerprint(const MeshData& m) {
    uint64_t h = kFnvStart;
    h = hashVec(m.positions, h);
    h = hashVec(m.uv0, h);
    h = fnv1a64(m.color, sizeof m.color, h);
    h = fnv1a64(m.animMatrix, sizeof m.animMatrix, h);
    h = fnv1a64(m.uvTransform, sizeof m.uvTransform, h);
    return hashVec(m.jointMatrices, h);
}

}  // namespace

std::vector<int32_t> findAnimatedMeshes(const Player& player, std::vector<MeshData>& meshes,
                                        float loop) {
    player(0.0f, meshes);
    const size_t n = meshes.size();
    std::vector<uint64_t> start(n);
    std::vector<uint8_t> changed(n, 0);
    par::Pool& pool = par::Pool::get();
    pool.forEach(n, [&](uint64_t i) { start[i] = fingerprint(meshes[i]); });

    const float times[4] = {kEarlyTimes[0], kEarlyTimes[1],
                            loop > 0 ? kLoopFractions[0] * loop : kTimesWithoutLoop[0],
                            loop > 0 ? kLoopFractions[1] * loop : kTimesWithoutLoop[1]};
    for (const float t : times) {
        player(t, meshes);
        // A player may resize the list; meshes past the start's count are not judged.
        const size_t now = std::min(n, meshes.size());
        pool.forEach(now, [&](uint64_t i) {
            if (!changed[i] && fingerprint(meshes[i]) != start[i]) changed[i] = 1;
        });
    }
    player(0.0f, meshes);

    std::vector<int32_t> out;
    for (size_t i = 0; i < n; ++i)
        if (changed[i]) out.push_back(int32_t(i));
    return out;
}

}  // namespace animbake
