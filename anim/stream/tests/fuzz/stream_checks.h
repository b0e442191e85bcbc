// The checks of the animation stream fuzz target, shared with the regression test that
// replays the seeds and every truncation of them. streamInput returns an empty string when
// every promise held, else the first one broken; `read` (may be null) tells whether the bytes
// rebuilt. A rebuilt loader is played at hostile times on a mesh list of the count it was
// rebuilt for; memory faults and undefined behaviour are left to the sanitizers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "anim/stream/animbake.h"
#include "clay/loader_record.h"
#include "gltf/gltf_home.h"

namespace streamfuzz {

constexpr uint64_t kMeshes = 8;
constexpr size_t kVertices = 3;

inline std::vector<MeshData> meshList() {
    std::vector<MeshData> list(kMeshes);
    for (MeshData& m : list) {
        m.vertexCount = kVertices;
        m.positions.assign(3 * kVertices, 0.5f);
        m.uv0.assign(2 * kVertices, 0.25f);
    }
    return list;
}

inline std::vector<uint8_t> saveOf(const animbake::Animator& a) {
    std::vector<uint8_t> s;
    if (a.clay)
        animbake::save(*a.clay, s);
    else
        animbake::save(*a.gltf, s);
    return s;
}

inline std::string streamInput(const uint8_t* data, size_t size, bool* read = nullptr) {
    if (read) *read = false;
    const std::vector<uint8_t> stream(data, data + size);
    const std::vector<int32_t> driven = animbake::targets(stream);
    if (!std::is_sorted(driven.begin(), driven.end()) ||
        std::adjacent_find(driven.begin(), driven.end()) != driven.end())
        return "targets not ascending without repeats";
    animbake::Animator a;
    const bool ok = animbake::rebuild(stream, kMeshes, a);
    if (!ok) return {};
    if (!a.clay == !a.gltf) return "a rebuilt stream without exactly one loader";
    for (const int32_t i : driven)
        if (i < 0 || uint64_t(i) >= kMeshes) return "a driven mesh outside the mesh count";
    if (read) *read = true;

    // What a rebuilt loader saves rebuilds, and saves the same again.
    const std::vector<uint8_t> once = saveOf(a);
    animbake::Animator again;
    if (!animbake::rebuild(once, kMeshes, again)) return "a saved stream does not rebuild";
    if (saveOf(again) != once) return "a saved stream saves differently";

    std::vector<MeshData> list = meshList();
    const animbake::Player p = a.clay ? animbake::player(a.clay) : animbake::player(a.gltf);
    const float times[] = {0.0f, 0.4f, -3.0f, 1e7f, NAN, INFINITY, 0.1f};
    for (const float t : times) {
        p(t, list);
        if (list.size() != kMeshes) return "the player changed the mesh count";
    }
    if (a.clay ? !a.clay->meshes.empty() : !a.gltf->meshes.empty())
        return "the loader kept the meshes";

    // The start pose of the same stream succeeds and gives one pair a driven mesh.
    std::vector<uint8_t> rewritten = stream;
    std::vector<std::pair<int32_t, MeshData>> posed;
    if (!animbake::startPose(rewritten, meshList(), posed)) return "start pose refused";
    if (posed.size() != driven.size()) return "start pose pairs differ from the targets";
    return {};
}

inline int verdict(const char* target, const std::string& err) {
    if (err.empty()) return 0;
    std::fprintf(stderr, "%s: %s\n", target, err.c_str());
    std::abort();
}

}  // namespace streamfuzz
