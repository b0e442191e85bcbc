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

// The track scan of both file kinds, trimming, and playback over what they read: every track
// holds the values its counts state, none reaches past the bytes, and posing the tracks keeps
// each stream at its vertex count.
inline bool tracks(const uint8_t* data, size_t size, bool& accepted) {
    OpaLoader l;
    l.verbose = 0;
    accepted = l.readSceneTracks(data, size);
    l.trimTracks();
    accepted = l.readMaterialTracks(data, size) || accepted;
    for (const auto& [name, nt] : l.nodeTracks) {
        if (name.empty() || name.size() > 64) return false;
        for (const OpaLoader::Track* t : {&nt.translation, &nt.rotation, &nt.scale}) {
            if (t->values.size() > size / 4) return false;
            if (t->frames == 0) continue;
            if ((t->stride != 3 && t->stride != 4) || t->frames < 1 ||
                uint64_t(t->frames) * uint64_t(t->stride) > t->values.size())
                return false;
        }
    }
    for (const auto& [name, u] : l.uvTracks)
        if (name.empty() || u.frames < 1 || uint64_t(u.frames) * 6 != u.values.size()) return false;
    for (const auto& [name, t] : l.tintTracks)
        if (name.empty() || t.frames < 1 || uint64_t(t.frames) * 4 != t.values.size()) return false;
    if (l.animMaxFrames < 0 || (!l.nodeTracks.empty() && l.animMaxFrames < 2)) return false;
    // One two-vertex mesh per track, posed on the CPU and the GPU forms.
    for (const auto& [name, nt] : l.nodeTracks) {
        OpaLoader::Node n;
        n.name = name;
        n.parent = int32_t(l.animNodes.size()) - 1;
        l.animNodes.push_back(n);
        l.meshes.emplace_back();
        l.animRecs.push_back({l.meshes.size() - 1, int32_t(l.animNodes.size() - 1), {0, 0, 0, 1, 2, 3}});
    }
    for (const auto& [name, u] : l.uvTracks) {
        l.meshes.emplace_back();
        l.uvAnimRecs.push_back({l.meshes.size() - 1, name, {0, 0, 1, 1}, 0});
    }
    for (const auto& [name, t] : l.tintTracks) {
        l.meshes.emplace_back();
        l.tintRecs.push_back({l.meshes.size() - 1, name});
    }
    for (float t : {0.0f, 0.37f, -2.5f, 1e9f}) {
        l.playing = t < 0;
        l.animate(t);
    }
    // Below 2 frames nothing is posed and the streams stay empty.
    const size_t positions = l.animMaxFrames < 2 ? 0 : 6, uvs = l.animMaxFrames < 2 ? 0 : 4;
    for (const OpaLoader::AnimRec& r : l.animRecs)
        if (l.meshes[r.mesh].positions.size() != positions) return false;
    for (const OpaLoader::UVAnimRec& r : l.uvAnimRecs)
        if (l.meshes[r.mesh].uv0.size() != uvs) return false;
    return true;
}

// Skeleton and clip files: what a reader accepts matches its counts and fits in the bytes.
inline bool clips(const uint8_t* data, size_t size, bool& accepted) {
    std::vector<int32_t> parents;
    const bool skeleton = OpaLoader::readSkeleton(data, size, parents);
    if (skeleton && (parents.empty() || parents.size() > size / 4)) return false;
    if (!skeleton && !parents.empty()) return false;
    OpaLoader::AnimClip c;
    const bool clip = OpaLoader::readClip(data, size, c);
    accepted = skeleton || clip;
    if (!clip) return c.matrices.empty() && c.boneNames.empty();
    return c.bones >= 1 && c.frames > 1 && size_t(c.bones) == c.boneNames.size() &&
           c.matrices.size() == uint64_t(c.frames) * uint64_t(c.bones) * 16 &&
           c.matrices.size() <= size / 4 && c.parents.empty();
}

// A vertex-animation file: three floats for every texel, all of which were in the bytes, and
// a loader posing it keeps its mesh at its vertex count.
inline bool vat(const uint8_t* data, size_t size, bool& accepted) {
    OpaLoader::VatData v;
    accepted = OpaLoader::readVat(data, size, v);
    if (!accepted) return v.positions.empty() && v.width == 0;
    const uint64_t texels = uint64_t(v.width) * uint64_t(v.height);
    if (v.width < 1 || v.height < 1 || v.positions.size() != texels * 3 || texels * 16 > size)
        return false;
    OpaLoader l;
    l.meshes.emplace_back();
    OpaLoader::VatRec r;
    r.basePositions = {0, 0, 0, 1, 1, 1};
    r.columns = {-1, v.width};
    r.data = &v;
    l.vatRecs.push_back(r);
    for (float t : {0.0f, 0.5f, 1e30f}) l.animate(t);
    return l.meshes[0].positions.size() == 6;
}

// parseSkin with a clip over common joint names and a tint track: every mesh's streams agree
// with its counts, every skin record with its mesh; posing (both forms) and the move to the
// GPU keep the counts.
inline bool skin(const uint8_t* data, size_t size, bool& accepted) {
    OpaLoader l;
    l.verbose = 0;
    OpaLoader::AnimClip clip;
    clip.boneNames = {"hip", "knee", "j0", "j1", "j2"};
    clip.bones = 5;
    clip.frames = 2;
    clip.parents = {-1, 0, 1, 5, -1};
    clip.matrices.assign(2 * 5 * 16, 0.5f);
    l.clips.push_back(clip);
    for (int32_t b = 0; b < 5; ++b) l.clipBones[clip.boneNames[size_t(b)]] = {0, b};
    l.animMaxFrames = 2;
    l.tintTracks["s"].frames = 1;
    l.tintTracks["s"].values = {1, 1, 1, 1};
    accepted = l.parseSkin(std::vector<uint8_t>(data, data + size), "Dir/s.skin.opa");
    if (accepted != !l.meshes.empty()) return false;
    for (const MeshData& m : l.meshes) {
        if (m.positions.size() != 3ull * m.vertexCount || m.uv0.size() != 2ull * m.vertexCount ||
            m.colors.size() != 4ull * m.vertexCount || m.indices.size() != m.indexCount)
            return false;
        if (m.indexCount == 0 || uint64_t(m.vertexCount) > m.indexCount) return false;
        for (uint32_t v : m.indices)
            if (v >= m.vertexCount) return false;
        if (uint64_t(m.baseColorWidth) * m.baseColorHeight * 4 > m.baseColorPixels.size())
            return false;
    }
    for (const OpaLoader::SkinRec& r : l.skinRecs) {
        if (r.mesh >= l.meshes.size() || r.jointCount < 1 || r.jointCount > 512) return false;
        const uint64_t n = l.meshes[r.mesh].vertexCount;
        if (r.bindPositions.size() != 3 * n || r.jointIndices.size() != 4 * n ||
            r.weights.size() != 4 * n || r.jointBones.size() != uint64_t(r.jointCount) ||
            r.inverseBind.size() != 16ull * uint64_t(r.jointCount))
            return false;
        for (size_t k = 0; k < r.jointIndices.size(); ++k)
            if (r.jointIndices[k] < 0 || r.jointIndices[k] >= r.jointCount ||
                (r.weights[k] != 0 && r.jointBones[size_t(r.jointIndices[k])] < 0))
                return false;
    }
    l.animate(0.25f);
    l.prepareGpuSkin();
    l.playing = 1;
    l.animate(0.75f);
    l.playing = 0;
    l.animate(1.5f);
    for (const MeshData& m : l.meshes) {
        if (m.positions.size() != 3ull * m.vertexCount) return false;
        if (!m.bindPositions.empty() && (m.jointWeights.size() != 4ull * m.vertexCount ||
                                         m.jointIndices.size() != 4ull * m.vertexCount))
            return false;
        for (size_t v = 0; v < m.jointWeights.size(); v += 4) {
            const int sum = m.jointWeights[v] + m.jointWeights[v + 1] + m.jointWeights[v + 2] +
                            m.jointWeights[v + 3];
            if (sum != 0 && sum != 255) return false;
        }
    }
    return true;
}

}  // namespace claycheck
