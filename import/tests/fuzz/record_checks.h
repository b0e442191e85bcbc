// What every home record reader must guarantee on any input, shared by the fuzz targets,
// the robustness tests and the regression suite: each runs its reader over the bytes and
// returns false when a result breaks the reader's promises (it must never crash or read
// outside the bytes; the sanitizers see to that). `accepted` tells whether the reader said yes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "import/asmh.h"
#include "import/matl.h"
#include "import/rendmesh.h"
#include "import/rendtxtr.h"
#include "shadertex/tex_footprints.h"

namespace recordcheck {

inline bool asmh(const uint8_t* data, size_t size, bool& accepted) {
    AssetManifest m;
    accepted = parseAsmh(data, size, m);
    if (accepted != !m.empty()) return false;
    for (const auto& [key, path] : m)
        if (key.ingestionId < (1ull << 32) || path.empty() || path.size() > 1024 ||
            path.find('/') == std::string::npos ||
            !m.count(AssetKey{0, key.ingestionId, key.targetId}))
            return false;
    return true;
}

inline bool rendmesh(const uint8_t* data, size_t size, bool& accepted) {
    std::vector<float> pos, uv0, uv1, uv2, uv3, normals, tangents;
    std::vector<uint32_t> idx, palette;
    std::vector<uint8_t> joints, weights, colors;
    accepted = parseRendMesh(data, size, pos, uv0, idx, &joints, &weights, "fuzz", &uv1, &palette,
                             &colors, &uv2, &uv3, &normals, &tangents);
    const size_t v = pos.size() / 3;
    if (pos.size() % 3 || uv0.size() != 2 * v || v > kRendMeshMaxVertices) return false;
    if (accepted && (v == 0 || idx.empty())) return false;
    for (uint32_t i : idx)
        if (i >= v) return false;
    // Optional streams never run past the vertices read.
    if (uv1.size() > 2 * v || uv2.size() > 2 * v || uv3.size() > 2 * v ||
        normals.size() != (v ? 3 * v : normals.size()) || tangents.size() > 4 * v ||
        colors.size() > 4 * v || joints.size() != weights.size() || joints.size() > 4 * v)
        return false;
    return palette.size() <= 1023;
}

inline bool rendtxtr(const uint8_t* data, size_t size, bool& accepted) {
    RendtxtrInfo info;
    accepted = parseRendtxtrHeader(data, size, info);
    if (!accepted) return true;
    return info.width >= 1 && info.width <= 16384 && info.height >= 1 && info.height <= 16384 &&
           uint64_t(info.dataOffset) + info.dataSize <= size &&
           astc::isFootprint(info.blockWidth, info.blockHeight) && info.levels >= 1 &&
           info.levels <= astc::chainLevels(info.width, info.height) &&
           (info.faces == 1 || info.faces == 6);
}

inline bool matl(const uint8_t* data, size_t size, bool& accepted) {
    MatlmatlInfo info;
    accepted = parseMatlmatl(data, size, info);
    if (!accepted) return true;
    if (info.constants.size() > 4096) return false;
    for (const ConstParam& p : info.params)
        if (uint64_t(p.offset) + p.size > info.constants.size()) return false;
    for (const MatlmatlInfo::Texture& t : info.textures)
        if (t.ingestionId < (1ull << 32)) return false;
    for (uint64_t id : info.textureIds)
        if (id < (1ull << 32)) return false;
    return info.params.size() <= 256 && info.textures.size() <= 256;
}

}  // namespace recordcheck
