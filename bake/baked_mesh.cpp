/*
 * Stores one mesh as a flat run of rows and reads it back. The rows carry no tags, so writeMesh
 * and readMesh must go through the same members in the same order, and the version tells the
 * reader which rows an older stream lacks. Shared textures and half arrays are stored as numbers
 * from the caller's tables, and the reader turns them back into pointers with lists that must be
 * filled beforehand. Read errors gather in the reader's failed flag.
 */
#include "bake/baked_mesh.h"

#include <cstring>

namespace bake {

namespace {

// First versions of the rows that older streams lack.
constexpr uint32_t kSourceIdFrom = 7;
constexpr uint32_t kSourcesFrom = 3;
constexpr uint32_t kLdrSourceFrom = 9;
constexpr uint32_t kSkySourceFrom = 10;
// Guards the whole tail of the mesh, from animMatrix on, through one early return.
constexpr uint32_t kAnimRowsFrom = 13;

// Least stored bytes of one entry of each counted list.
constexpr size_t kComponentBytes = 16;
// Two strings, each taking at least 4 bytes when empty.
constexpr size_t kFieldBytes = 8;
constexpr size_t kNamedTexBytes = 8;
constexpr size_t kNamedHdrBytesV2 = 16;
constexpr size_t kNamedHdrBytes = 20;
constexpr size_t kParamBytes = 20;
constexpr size_t kParamIndexBytes = 12;
constexpr size_t kPlacementBytes = 40;  // translation, rotation, scale

// Writes in the order the overload below reads. All four values go out even when the flag is 0, so
// the row keeps its shape.
void texel(bakeio::Writer& w, const std::vector<uint8_t>& px, uint32_t width, uint32_t height,
           uint8_t has) {
    w.vec(px);
    w.u32(width);
    w.u32(height);
    w.u8(has);
}

void texel(bakeio::Reader& r, std::vector<uint8_t>& px, uint32_t& width, uint32_t& height,
           uint8_t& has) {
    px = r.vec<uint8_t>();
    width = r.u32();
    height = r.u32();
    has = r.u8();
}

// The mesh row holds only a 32-bit number, not the object, so the lists given to readMesh must
// keep the table's numbering.
template <class T>
void ref(bakeio::Writer& w, Table<T>& table, const std::shared_ptr<const T>& p) {
    w.u32(uint32_t(table.ref(p)));
}

// A number past the end gives null and does not set the failed flag: with 3 entries, 0 to 2 are
// found and 3 or more is null.
template <class T>
std::shared_ptr<const T> lookup(bakeio::Reader& r, const std::vector<std::shared_ptr<const T>>& list) {
    const uint32_t i = r.u32();
    return i < list.size() ? list[i] : nullptr;
}

}  // namespace

// Writes every row, including those gated in readMesh, so the output must be read with a version
// of at least 13. A row added here needs the same step in readMesh behind a new version constant.
// A given kept list replaces the mesh's indices in the stream only.
void writeMesh(bakeio::Writer& w, const MeshData& m, Table<TexSource>& textures,
               Table<HalfArray>& halves, const std::vector<uint32_t>* kept) {
    w.str(m.name);
    w.str(m.sourceId);
    w.u32(uint32_t(m.components.size()));
    for (const EnvComponent& c : m.components) {
        w.str(c.className);
        w.str(c.shortName);
        w.i32(c.version);
        w.u32(uint32_t(c.fields.size()));
        for (const auto& [path, value] : c.fields) {
            w.str(path);
            w.str(value);
        }
    }
    w.u8(m.sky);
    w.vec(m.positions);
    w.vec(m.uv0);
    w.vec(m.colors);
    w.vec(m.uv2);
    w.vec(m.uv3);
    // With 36 indices in the mesh and 6 in kept, 6 are stored, and indexCount below must come from
    // the same list. The vertices still go out in full.
    w.vec(kept ? *kept : m.indices);
    w.u32(m.vertexCount);
    w.u32(kept ? uint32_t(kept->size()) : m.indexCount);
    texel(w, m.baseColorPixels, m.baseColorWidth, m.baseColorHeight, m.hasBaseColor);
    w.i32(m.baseColorOwner);
    w.vec(m.baseColorAstc);
    w.u32(m.baseColorBlockWidth);
    w.u32(m.baseColorBlockHeight);
    w.u32(m.baseColorLevels);
    texel(w, m.normalPixels, m.normalWidth, m.normalHeight, m.hasNormal);
    texel(w, m.ormPixels, m.ormWidth, m.ormHeight, m.hasOrm);
    w.str(m.ormPath);
    texel(w, m.emissivePixels, m.emissiveWidth, m.emissiveHeight, m.hasEmissive);
    texel(w, m.lightmapPixels, m.lightmapWidth, m.lightmapHeight, m.hasLightmap);
    // This number belongs to the halves table and the next two to the textures table; readMesh
    // must use the matching list for each.
    ref(w, halves, m.lightmapHalf);
    ref(w, textures, m.lightmapSource);
    ref(w, textures, m.lightmapLdrSource);
    w.vec(m.reflectionPixels);
    w.u32(m.reflectionSize);
    ref(w, textures, m.reflectionSource);
    ref(w, textures, m.baseColorSource);
    ref(w, textures, m.normalSource);
    ref(w, textures, m.ormSource);
    ref(w, textures, m.emissiveSource);
    w.u32(uint32_t(m.namedTextures.size()));
    for (const auto& [hash, src] : m.namedTextures) {
        w.u32(hash);
        ref(w, textures, src);
    }
    w.u32(uint32_t(m.namedHdrTextures.size()));
    for (const auto& [hash, hdr] : m.namedHdrTextures) {
        w.u32(hash);
        ref(w, halves, hdr.half);
        w.i32(hdr.width);
        w.i32(hdr.height);
        ref(w, textures, hdr.source);
    }
    w.vec(m.skyReflectionHalf);
    w.u32(m.skyReflectionSize);
    w.u32(m.skyReflectionMips);
    ref(w, textures, m.skyReflectionSource);
    w.fa(m.lightmapUvScaleOffset, 4);
    // The texels travel as bytes: the count is a byte count.
    w.vec(reinterpret_cast<const uint8_t*>(m.vatTexels.data()), m.vatTexels.size() * 2);
    w.u32(m.vatWidth);
    w.u32(m.vatHeight);
    w.u8(m.hasVat);
    w.fa(m.colorFactor, 4);
    w.fa(m.instanceParams, 4);
    w.u32(uint32_t(m.namedParams.size()));
    for (const auto& [name, v] : m.namedParams) {
        w.str(name);
        w.fa(v.data(), 4);
    }
    w.u64(m.shaderKey);
    w.str(m.program);
    w.str(m.assetPath);
    w.u8(m.reservedFlag);
    w.vec(m.paramBytes);
    w.u32(uint32_t(m.paramIndex.size()));
    for (const ParamRef& p : m.paramIndex) {
        w.u32(p.hash);
        w.u32(p.offset);
        w.u32(p.size);
    }
    w.vec(m.samplerHashes);
    w.vec(m.auxPixels);
    w.u32(m.auxWidth);
    w.u32(m.auxHeight);
    // These 10 floats have to stay adjacent, because readMesh checks for all 40 bytes before it
    // reads the first.
    w.fa(m.translation, 3);
    w.fa(m.rotation, 4);
    w.fa(m.scale, 3);
    w.fa(m.placement, 16);
    w.u8(m.usePlacement);
    w.vec(m.jointIndices);
    w.vec(m.jointWeights);
    w.u8(m.hasSkinData);
    w.vec(m.jointPalette);
    w.u8(m.blend);
    w.u8(m.additive);
    w.u8(m.cutout);
    w.f32(m.alphaCutoff);
    w.i32(m.alphaMode);
    w.f32(m.opacity);
    w.i32(m.overlay);
    w.u8(m.doubleSided);
    w.u8(m.skinned);
    w.i32(m.skinRecord);
    w.u8(m.iblLit);
    w.u8(m.iblValuesSet);
    w.u8(m.lightmapFromOverride);
    w.vec(m.lightmapUv);
    w.u8(m.alphaMask);
    w.vec(m.normals);
    w.vec(m.tangents);
    w.fa(m.lightmapTint, 3);
    w.fa(m.iblParams, 4);
    w.fa(m.iblScales, 3);
    w.fa(m.color, 4);
    w.u8(m.tintAlphaAnimated);
    // The rows from here on must stay last, since readMesh returns at this point for streams older
    // than version 13.
    w.fa(m.animMatrix, 16);
    w.fa(m.uvTransform, 6);
    w.vec(m.bindPositions);
    w.vec(m.jointMatrices);
    w.fa(m.animBoundsMin, 3);
    w.fa(m.animBoundsMax, 3);
}

// Rows that the version lacks are skipped, which leaves those members as the caller passed them.
// Failure shows only in r.failed, and the mesh may then be partly filled.
void readMesh(bakeio::Reader& r, MeshData& m, const TexList& textures, const HalfList& halves,
              uint32_t version) {
    m.name = r.str();
    if (version >= kSourceIdFrom) m.sourceId = r.str();
    m.components.resize(r.count(kComponentBytes));
    for (EnvComponent& c : m.components) {
        // Ends the loop once a read has failed; the remaining entries stay in the resized list
        // without being read.
        if (r.failed) break;
        c.className = r.str();
        c.shortName = r.str();
        c.version = r.i32();
        c.fields.resize(r.count(kFieldBytes));
        for (auto& [path, value] : c.fields) {
            if (r.failed) break;
            path = r.str();
            value = r.str();
        }
    }
    m.sky = r.u8();
    m.positions = r.vec<float>();
    m.uv0 = r.vec<float>();
    m.colors = r.vec<uint8_t>();
    m.uv2 = r.vec<float>();
    m.uv3 = r.vec<float>();
    m.indices = r.vec<uint32_t>();
    m.vertexCount = r.u32();
    m.indexCount = r.u32();
    texel(r, m.baseColorPixels, m.baseColorWidth, m.baseColorHeight, m.hasBaseColor);
    m.baseColorOwner = r.i32();
    m.baseColorAstc = r.vec<uint8_t>();
    m.baseColorBlockWidth = r.u32();
    m.baseColorBlockHeight = r.u32();
    m.baseColorLevels = r.u32();
    texel(r, m.normalPixels, m.normalWidth, m.normalHeight, m.hasNormal);
    texel(r, m.ormPixels, m.ormWidth, m.ormHeight, m.hasOrm);
    m.ormPath = r.str();
    texel(r, m.emissivePixels, m.emissiveWidth, m.emissiveHeight, m.hasEmissive);
    texel(r, m.lightmapPixels, m.lightmapWidth, m.lightmapHeight, m.hasLightmap);
    m.lightmapHalf = lookup(r, halves);
    if (version >= kSourcesFrom) m.lightmapSource = lookup(r, textures);
    // A version 8 stream has no such row: the next bytes belong to reflectionPixels, and taking
    // them as a number would shift everything after.
    if (version >= kLdrSourceFrom) m.lightmapLdrSource = lookup(r, textures);
    m.reflectionPixels = r.vec<uint8_t>();
    m.reflectionSize = r.u32();
    if (version >= kSourcesFrom) m.reflectionSource = lookup(r, textures);
    m.baseColorSource = lookup(r, textures);
    m.normalSource = lookup(r, textures);
    m.ormSource = lookup(r, textures);
    m.emissiveSource = lookup(r, textures);
    m.namedTextures.resize(r.count(kNamedTexBytes));
    for (auto& [hash, src] : m.namedTextures) {
        if (r.failed) break;
        hash = r.u32();
        src = lookup(r, textures);
    }
    // The least entry size depends on the version: hash, half, width and height make 16 bytes, and
    // the source adds 4 from version 3.
    m.namedHdrTextures.resize(r.count(version >= kSourcesFrom ? kNamedHdrBytes : kNamedHdrBytesV2));
    for (auto& [hash, hdr] : m.namedHdrTextures) {
        if (r.failed) break;
        hash = r.u32();
        hdr.half = lookup(r, halves);
        hdr.width = r.i32();
        hdr.height = r.i32();
        if (version >= kSourcesFrom) hdr.source = lookup(r, textures);
    }
    m.skyReflectionHalf = r.vec<uint16_t>();
    m.skyReflectionSize = r.u32();
    m.skyReflectionMips = r.u32();
    if (version >= kSkySourceFrom) m.skyReflectionSource = lookup(r, textures);
    r.fa(m.lightmapUvScaleOffset, 4);
    {
        // The stored count is in bytes, so it is halved for the 2-byte texels. An odd last byte is
        // dropped: 7 bytes give 3 texels.
        const std::vector<uint8_t> vat = r.vec<uint8_t>();
        m.vatTexels.resize(vat.size() / 2);
        // An empty vector may have a null data pointer, which memcpy must not be given even for 0
        // bytes.
        if (!m.vatTexels.empty()) std::memcpy(m.vatTexels.data(), vat.data(), m.vatTexels.size() * 2);
    }
    m.vatWidth = r.u32();
    m.vatHeight = r.u32();
    m.hasVat = r.u8();
    r.fa(m.colorFactor, 4);
    r.fa(m.instanceParams, 4);
    m.namedParams.resize(r.count(kParamBytes));
    for (auto& [name, v] : m.namedParams) {
        if (r.failed) break;
        name = r.str();
        r.fa(v.data(), 4);
    }
    m.shaderKey = r.u64();
    m.program = r.str();
    m.assetPath = r.str();
    m.reservedFlag = r.u8();
    m.paramBytes = r.vec<uint8_t>();
    m.paramIndex.resize(r.count(kParamIndexBytes));
    for (ParamRef& p : m.paramIndex) {
        if (r.failed) break;
        p.hash = r.u32();
        p.offset = r.u32();
        p.size = r.u32();
    }
    m.samplerHashes = r.vec<uint32_t>();
    m.auxPixels = r.vec<uint8_t>();
    m.auxWidth = r.u32();
    m.auxHeight = r.u32();
    // Translation, rotation and scale are read together or not at all. With 39 bytes left none is
    // read, and the mesh gets no offset, no turn (w comes last) and scale 1 instead of a half-read
    // transform.
    if (r.failed || r.remaining() < kPlacementBytes) {
        static constexpr float kZero[3] = {0, 0, 0};
        static constexpr float kNoTurn[4] = {0, 0, 0, 1};
        static constexpr float kOne[3] = {1, 1, 1};
        std::memcpy(m.translation, kZero, sizeof kZero);
        std::memcpy(m.rotation, kNoTurn, sizeof kNoTurn);
        std::memcpy(m.scale, kOne, sizeof kOne);
        // Running short here counts as a failure even if no earlier row failed. There is no
        // return, so the rows below are still requested.
        r.failed = true;
    } else {
        r.fa(m.translation, 3);
        r.fa(m.rotation, 4);
        r.fa(m.scale, 3);
    }
    r.fa(m.placement, 16);
    m.usePlacement = r.u8();
    m.jointIndices = r.vec<uint8_t>();
    m.jointWeights = r.vec<uint8_t>();
    m.hasSkinData = r.u8();
    m.jointPalette = r.vec<uint32_t>();
    m.blend = r.u8();
    m.additive = r.u8();
    m.cutout = r.u8();
    m.alphaCutoff = r.f32();
    m.alphaMode = r.i32();
    m.opacity = r.f32();
    m.overlay = r.i32();
    m.doubleSided = r.u8();
    m.skinned = r.u8();
    m.skinRecord = r.i32();
    m.iblLit = r.u8();
    m.iblValuesSet = r.u8();
    m.lightmapFromOverride = r.u8();
    m.lightmapUv = r.vec<float>();
    m.alphaMask = r.u8();
    m.normals = r.vec<float>();
    m.tangents = r.vec<float>();
    r.fa(m.lightmapTint, 3);
    r.fa(m.iblParams, 4);
    r.fa(m.iblScales, 3);
    r.fa(m.color, 4);
    m.tintAlphaAnimated = r.u8();
    // A version 12 mesh ends here, so bytes that follow are not part of it and must not be read as
    // its rows.
    if (version < kAnimRowsFrom) return;
    r.fa(m.animMatrix, 16);
    r.fa(m.uvTransform, 6);
    m.bindPositions = r.vec<float>();
    m.jointMatrices = r.vec<float>();
    r.fa(m.animBoundsMin, 3);
    r.fa(m.animBoundsMax, 3);
}

}  // namespace bake
