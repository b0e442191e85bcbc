// The check of the baked scene reader over any bytes, shared by its libFuzzer target and the
// folder's regression test: the reader answers with one of its three messages, leaves the
// scene untouched or reset as the message says and the fog alone on a failure, and a scene it
// accepts holds only indices, per-vertex arrays and texture levels that its buffers cover.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bake/unbake.h"
#include "core/scene_fog.h"
#include "shadertex/tex_footprints.h"
#include "testing/fuzz_check.h"

namespace unbakefuzz {

inline bool texHeld(const std::shared_ptr<const TexSource>& t) {
    if (!t) return true;
    if (!astc::isFootprint(t->blockWidth, t->blockHeight) || t->levels < 1) return false;
    const uint64_t need =
        astc::chainBytes(t->width, t->height, t->blockWidth, t->blockHeight, t->levels) *
        t->layers;
    return need <= t->data.size();
}

inline bool covers(size_t have, uint64_t v, uint64_t per) { return have == 0 || have >= v * per; }

inline fuzzcheck::Outcome meshBroken(const MeshData& m) {
    const uint64_t v = m.vertexCount;
    if (v > m.positions.size() / 3 || m.indexCount > m.indices.size())
        return fuzzcheck::broken("counts above the arrays");
    for (uint32_t i : m.indices)
        if (i >= v) return fuzzcheck::broken("index past the vertices");
    if (!covers(m.uv0.size(), v, 2) || !covers(m.colors.size(), v, 4) ||
        !covers(m.normals.size(), v, 3) || !covers(m.tangents.size(), v, 4) ||
        !covers(m.lightmapUv.size(), v, 2) || !covers(m.jointIndices.size(), v, 4) ||
        !covers(m.jointWeights.size(), v, 4) || !covers(m.bindPositions.size(), v, 3))
        return fuzzcheck::broken("per-vertex array short");
    for (const auto* t : {&m.baseColorSource, &m.normalSource, &m.ormSource, &m.emissiveSource,
                          &m.lightmapSource, &m.lightmapLdrSource, &m.reflectionSource,
                          &m.skyReflectionSource})
        if (!texHeld(*t)) return fuzzcheck::broken("texture levels past its data");
    if (m.jointMatrices.size() % 16 != 0 || m.jointMatrices.size() > 256 * 16)
        return fuzzcheck::broken("joint matrices");
    return fuzzcheck::kAccepted;
}

inline fuzzcheck::Outcome unbakeInput(const uint8_t* data, size_t size) {
    SceneFog marker;
    marker.density = 0.375f;
    {
        std::lock_guard<std::mutex> lock(g_sceneFogMutex);
        g_sceneFog = marker;
    }
    HslScene scene;
    scene.sources = {"marker"};
    std::string error;
    const bool ok = unbakeScene(data, size, scene, error);
    if (ok) {
        for (const MeshData& m : scene.meshes) {
            const fuzzcheck::Outcome o = meshBroken(m);
            if (o == fuzzcheck::kBroken) return o;
        }
        if (scene.meshSource.size() != scene.meshes.size()) return fuzzcheck::broken("mesh sources");
        return fuzzcheck::kAccepted;
    }
    if (sceneFogSnapshot().density != marker.density) return fuzzcheck::broken("fog changed");
    if (error == "baked scene is truncated or damaged") {
        if (!scene.sources.empty() || !scene.meshes.empty()) return fuzzcheck::broken("not reset");
        return fuzzcheck::kRefused;
    }
    if (error == "not a baked scene" || error == "baked scene from a different Orvel Studio version") {
        if (scene.sources.size() != 1) return fuzzcheck::broken("scene touched");
        return fuzzcheck::kRefused;
    }
    return fuzzcheck::broken("unknown message: " + error);
}

}  // namespace unbakefuzz
