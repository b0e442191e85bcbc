// Builders of small home records for the reader tests, the fuzz seeds and the regression
// suite: asset manifests, meshes, textures and materials laid out as homes store them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "import/tests/fb_extra.h"

namespace homerec {

using Bytes = std::vector<uint8_t>;

// An asset key as records store it inline: u64, u64, u32.
inline Bytes keyBytes(uint64_t package, uint64_t ingestion, uint32_t target) {
    Bytes b;
    bytes::put64(b, package);
    bytes::put64(b, ingestion);
    bytes::put32(b, target);
    return b;
}

// ---- ASMH ----

struct ManifestEntry {
    uint64_t package;
    uint64_t ingestion;
    uint32_t target;
    std::string path;
};

// An entry table: the key at +4, two spare words, the path offset at +32.
inline fbx::Ref manifestEntry(const ManifestEntry& e) {
    return fbx::table({fbx::raw(keyBytes(e.package, e.ingestion, e.target)), fbx::u32(0),
                       fbx::u32(0), fbx::off(fbx::str(e.path))});
}

// The manifest bytes around a FlatBuffer root (the root offset at 16 counts from 16).
inline Bytes manifestAround(const fbx::Ref& root) {
    Bytes out(16, 0);  // sized first: GCC 12 misreads a resize of a 4-byte vector (-Warray-bounds)
    std::memcpy(out.data(), "ASMH", 4);
    const Bytes fb = fbx::build(root);
    out.insert(out.end(), fb.begin(), fb.end());
    return out;
}

// A manifest whose root holds a scalar in field 0 and the entry list in field 1.
inline Bytes manifest(const std::vector<ManifestEntry>& entries) {
    std::vector<fbx::Ref> tables;
    for (const ManifestEntry& e : entries) tables.push_back(manifestEntry(e));
    return manifestAround(fbx::table({fbx::u32(7), fbx::off(fbx::vec(tables))}));
}

// ---- RENDMESH ----

struct Attribute {
    uint8_t semantic, format, set;
};

struct MeshPart {
    Bytes vertices;  // N x stride
    uint32_t vertexCount;
    std::vector<Attribute> attributes;  // none: no descriptor field
    Bytes indexData;
};

inline fbx::Ref meshPart(const MeshPart& p) {
    std::vector<fbx::Field> vs = {fbx::none(), fbx::u32(p.vertexCount),
                                  fbx::off(fbx::bytesVec(p.vertices))};
    if (!p.attributes.empty()) {
        Bytes d;
        for (const Attribute& a : p.attributes) d.insert(d.end(), {a.semantic, a.format, a.set, 0});
        vs.push_back(fbx::off(fbx::blob(uint32_t(p.attributes.size()), d)));
    }
    return fbx::table({fbx::off(fbx::vec({fbx::table(vs)})), fbx::off(fbx::bytesVec(p.indexData))});
}

inline Bytes meshOf(const std::vector<fbx::Ref>& parts, const std::vector<uint32_t>& palette = {}) {
    std::vector<fbx::Field> root = {fbx::none(),
                                    fbx::off(fbx::vec({fbx::table({fbx::off(fbx::vec(parts))})}))};
    if (!palette.empty())
        root.push_back(fbx::off(fbx::vec({fbx::table({fbx::off(fbx::words(palette))})})));
    return fbx::build(fbx::table(root), "MESH");
}

inline Bytes mesh(const std::vector<MeshPart>& parts, const std::vector<uint32_t>& palette = {}) {
    std::vector<fbx::Ref> refs;
    for (const MeshPart& p : parts) refs.push_back(meshPart(p));
    return meshOf(refs, palette);
}

// Little-endian index data of 16- or 32-bit values.
inline Bytes indices16(const std::vector<uint32_t>& v) {
    Bytes b;
    for (uint32_t x : v) bytes::put16(b, uint16_t(x));
    return b;
}
inline Bytes indices32(const std::vector<uint32_t>& v) {
    Bytes b;
    for (uint32_t x : v) bytes::put32(b, x);
    return b;
}

// ---- RENDTXTR ----

// A texture record; fields left at -1 are absent.
inline Bytes texture(int32_t width, int32_t height, int32_t mips, int32_t faces,
                     const Bytes* data) {
    const auto opt16 = [](int32_t v) { return v < 0 ? fbx::none() : fbx::u16(uint16_t(v)); };
    return fbx::build(
        fbx::table({fbx::none(), fbx::none(), fbx::none(), opt16(width), opt16(height), fbx::none(),
                    mips < 0 ? fbx::none() : fbx::u8(uint8_t(mips)), opt16(faces), fbx::none(),
                    data ? fbx::off(fbx::bytesVec(*data)) : fbx::none()}),
        "TXTR");
}

// ---- MATL ----

struct Param {
    uint32_t hash, offset, size;
};
struct Binding {
    int32_t slot;
    uint64_t ingestion;
};

inline fbx::Ref paramTables(const std::vector<Param>& params) {
    std::vector<fbx::Ref> t;
    for (const Param& p : params)
        t.push_back(fbx::table({fbx::u32(p.hash), fbx::u32(p.offset), fbx::u32(p.size)}));
    return fbx::vec(t);
}

struct Material {
    std::vector<Param> params;  // field 3 (none: absent)
    Bytes constants;            // field 5 (empty: absent)
    bool hasShader = true;      // field 7
    uint64_t shaderPackage = 0, shaderIngestion = 0;
    uint32_t shaderTarget = 0xA1767FE9u;
    std::vector<Binding> bindings;  // field 8 (none: absent)
    std::vector<fbx::Field> extra;  // fields 9 on
};

inline Bytes material(const Material& m) {
    std::vector<fbx::Ref> b;
    for (const Binding& x : m.bindings) {
        Bytes key;  // a 16-byte struct: an id we do not read, then the ingestion id
        bytes::put64(key, 1);
        bytes::put64(key, x.ingestion);
        b.push_back(fbx::table({fbx::raw(key), fbx::i32(x.slot)}));
    }
    std::vector<fbx::Field> root = {
        fbx::none(),
        fbx::none(),
        fbx::none(),
        m.params.empty() ? fbx::none() : fbx::off(paramTables(m.params)),
        fbx::none(),
        m.constants.empty() ? fbx::none() : fbx::off(fbx::bytesVec(m.constants)),
        fbx::none(),
        m.hasShader ? fbx::raw(keyBytes(m.shaderPackage, m.shaderIngestion, m.shaderTarget))
                    : fbx::none(),
        b.empty() ? fbx::none() : fbx::off(fbx::vec(b)),
    };
    root.insert(root.end(), m.extra.begin(), m.extra.end());
    Bytes out = fbx::build(fbx::table(root), "MATL");
    if (out.size() < 80) out.resize(80, 0);  // records are never shorter than their header
    return out;
}

}  // namespace homerec
