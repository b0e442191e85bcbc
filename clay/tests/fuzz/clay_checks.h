// What the Clay readers must guarantee on any input, shared by the fuzz targets and the
// regression suite: each runs a reader over the bytes and returns false when a result breaks
// the reader's promises (reading outside the bytes is left to the sanitizers). `accepted`
// tells whether the reader said yes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "clay/loader_record.h"
#include "clay/materials.h"
#include "clay/opaa_container.h"
#include "shadertex/tex_footprints.h"

namespace claycheck {

// decodeKtxBaseMip with and without the kept chain.
inline bool ktx(const uint8_t* data, size_t size, bool& accepted) {
    std::vector<uint8_t> rgba, keep;
    uint32_t w = 0, h = 0, bw = 0, bh = 0, lv = 0, ow = 0, oh = 0;
    accepted = OpaLoader::decodeKtxBaseMip(data, size, rgba, w, h, &keep, &bw, &bh, &lv, 256, &ow,
                                           &oh);
    if (keep.size() > size) return false;
    if (!keep.empty() && (lv < 1 || keep.size() != astc::chainBytes(w, h, bw, bh, lv))) return false;
    if (accepted) {
        const uint64_t side = ow ? uint64_t(ow) * oh : uint64_t(w) * h;
        if (rgba.size() != side * 4) return false;
        if (ow && keep.empty()) return false;
    }
    std::vector<uint8_t> direct;
    uint32_t dw = 0, dh = 0;
    if (OpaLoader::decodeKtxBaseMip(data, size, direct, dw, dh) &&
        direct.size() != uint64_t(dw) * dh * 4)
        return false;
    return true;
}

// The material text searches and the AssetId search.
inline bool matText(const uint8_t* data, size_t size, bool& accepted) {
    const std::string_view t(reinterpret_cast<const char*>(data), size);
    const OpaLoader::MatProps p = claymat::parseMatText(t);
    (void)claymat::assetIdOf(t);
    accepted = true;
    for (char c : p.diffuseBase)
        if (c == '/' || c == '\\' || (c >= 'A' && c <= 'Z') || c == '\r' || c == '\n') return false;
    return p.diffuseBase.size() <= size;
}

// The container framing and the cursor reading strings and values until it fails.
inline bool opaa(const uint8_t* data, size_t size, bool& accepted) {
    opaa::Header h;
    OpaLoader::Cur c;
    accepted = opaa::readHeader(data, size, h, c) && c.ok;
    if (!opaa::isContainer(data, size)) return !accepted;
    if (c.pos > size || h.type.size() > size) return false;
    bool failed = !c.ok;
    for (int i = 0; i < 64 && c.pos < size; ++i) {
        const uint64_t before = c.pos;
        const std::string s = c.str();
        if (s.size() > size) return false;
        c.u32();
        c.f32();
        c.skip(c.u8());
        if (c.pos > size || c.pos < before) return false;
        if (failed && c.ok) return false;
        failed = !c.ok;
    }
    return true;
}

// parseModel with a node and a vertex-animation track matching common names, so the record
// paths run too: every mesh's streams agree with its counts and its indices name its vertices.
inline bool model(const uint8_t* data, size_t size, bool& accepted) {
    OpaLoader l;
    l.verbose = 0;
    l.nodeTracks["arm"] = {};
    l.uvTracks["water"] = {};
    l.tintTracks["glow"].frames = 2;
    l.tintTracks["glow"].values = {1, 1, 1, 1, 1, 1, 1, 0};
    l.vatData[""].width = 4;
    l.vatData[""].height = 3;
    accepted = l.parseModel(data, size);
    if (accepted != !l.meshes.empty()) return false;
    for (size_t i = 0; i < l.meshes.size(); ++i) {
        const MeshData& m = l.meshes[i];
        if (m.positions.size() != 3ull * m.vertexCount || m.uv0.size() != 2ull * m.vertexCount ||
            m.lightmapUv.size() != 2ull * m.vertexCount || m.indices.size() != m.indexCount)
            return false;
        if (m.indexCount == 0 || uint64_t(m.vertexCount) > m.indexCount) return false;
        for (uint32_t v : m.indices)
            if (v >= m.vertexCount) return false;
    }
    for (const OpaLoader::VatRec& r : l.vatRecs) {
        if (r.mesh >= l.meshes.size() || r.columns.size() != l.meshes[r.mesh].vertexCount)
            return false;
        for (int32_t c : r.columns)
            if (c < 0 || c >= 4) return false;
    }
    for (const OpaLoader::AnimRec& r : l.animRecs)
        if (r.mesh >= l.meshes.size() || r.node < 0 || size_t(r.node) >= l.animNodes.size())
            return false;
    return true;
}

}  // namespace claycheck
