// Test fixture writer: Clay model containers ("MeshData") in the byte layout the model reader
// takes, with the version deciding the submesh tails, the bytes after the indices and the
// words of an instance record.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "shadertex/astc_decode.h"
#include "testing/opaa_writer.h"

namespace modelw {

using Bytes = std::vector<uint8_t>;

struct Node {
    std::string name;
    int32_t parent = -1;
    float t[3] = {0, 0, 0};
    float r[4] = {1, 0, 0, 0};  // w, x, y, z as stored
    float s[3] = {1, 1, 1};
};

// One vertex's attribute record.
struct Attr {
    float u = 0, v = 0, u1 = 0, v1 = 0;
    uint8_t rgba[4] = {255, 255, 255, 255};
    int32_t u1Bits = -1;  // raw half bits of u1 when not negative
};

struct Submesh {
    uint32_t baseVertex = 0, firstIndex = 0, indexCount = 0, material = 0;
};

struct Entry {
    std::vector<float> positions;  // 3 a vertex
    std::vector<Attr> attrs;
    std::vector<uint16_t> indices;
    std::vector<Submesh> submeshes;
    std::string indexType = "kUnsignedShort";
    uint32_t listCount = 0;
    Bytes rawPositions;  // written instead of `positions` when not empty (other strides)
};

struct Model {
    uint32_t version = 1033;
    std::vector<Node> nodes;
    std::vector<Bytes> mats;  // field lists, each ending in the byte 200
    std::vector<Entry> entries;
    // Each instance's words in full (node, mesh, 0, 0, atlas, ...), cut to the version's size.
    std::vector<std::vector<uint32_t>> instances;
};

inline void u32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void f32(Bytes& b, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    u32(b, v);
}
inline void u16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void add(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// A material field list: "Path" (when not empty) and "Id" (when nonzero), then 200.
inline Bytes mat(const std::string& path, uint64_t id = 0) {
    Bytes b;
    if (!path.empty()) {
        b.push_back(1);
        add(b, opaaw::str("Path"));
        add(b, opaaw::str(path));
    }
    if (id) {
        b.push_back(2);
        add(b, opaaw::str("Id"));
        for (int i = 0; i < 8; ++i) b.push_back(uint8_t(id >> (8 * i)));
    }
    b.push_back(200);
    return b;
}

inline uint32_t instanceWords(uint32_t version) {
    return version < 1031 ? 2 : version <= 1032 ? 5 : 11;
}

// One geometry entry: its stream name, an empty string, the list count, submeshes with the
// version's tails, the streams and the index bytes.
inline void entry(Bytes& b, const Entry& e, uint32_t version,
                  const std::string& stream = "entry") {
    add(b, opaaw::str(stream));
    add(b, opaaw::str(""));
    u32(b, e.listCount);
    u32(b, uint32_t(e.submeshes.size()));
    const size_t tail = 25 + (version > 1030 ? 8 : 0) + (version > 1032 ? 8 : 0);
    for (const Submesh& s : e.submeshes) {
        u32(b, s.baseVertex);
        u32(b, s.firstIndex);
        u32(b, s.indexCount);
        u32(b, s.material);
        b.insert(b.end(), tail, 0xCD);
    }
    b.insert(b.end(), 28, 0xEF);
    if (e.rawPositions.empty()) {
        u32(b, uint32_t(e.positions.size() * 4));
        for (float f : e.positions) f32(b, f);
    } else {
        u32(b, uint32_t(e.rawPositions.size()));
        add(b, e.rawPositions);
    }
    u32(b, uint32_t(e.attrs.size() * 20));
    for (const Attr& a : e.attrs) {
        b.insert(b.end(), 8, 0x11);
        b.insert(b.end(), a.rgba, a.rgba + 4);
        u16(b, astc::floatToHalf(a.u));
        u16(b, astc::floatToHalf(a.v));
        u16(b, a.u1Bits >= 0 ? uint16_t(a.u1Bits) : astc::floatToHalf(a.u1));
        u16(b, astc::floatToHalf(a.v1));
    }
    b.insert(b.end(), 4, 0x22);
    add(b, opaaw::str(e.indexType));
    u32(b, uint32_t(e.indices.size() * 2));
    for (uint16_t i : e.indices) u16(b, i);
    if (version > 1027) b.insert(b.end(), 2, 0x33);
}

// The payload after the type name.
inline Bytes body(const Model& m) {
    Bytes b;
    u32(b, uint32_t(m.nodes.size()));
    for (const Node& n : m.nodes) {
        b.insert(b.end(), 8, 0xAB);
        add(b, opaaw::str(n.name));
        u32(b, uint32_t(n.parent));
        for (float f : n.t) f32(b, f);
        for (float f : n.r) f32(b, f);
        for (float f : n.s) f32(b, f);
    }
    u32(b, uint32_t(m.mats.size()));
    for (const Bytes& f : m.mats) add(b, f);
    u32(b, uint32_t(m.entries.size()));
    for (const Entry& e : m.entries) entry(b, e, m.version);
    u32(b, uint32_t(m.instances.size()));
    const uint32_t words = instanceWords(m.version);
    for (const auto& in : m.instances)
        for (uint32_t k = 0; k < words; ++k) u32(b, k < in.size() ? in[k] : 0);
    return b;
}

inline Bytes build(const Model& m) {
    return opaaw::container(opaaw::typed(m.version, "MeshData", body(m)));
}

// A unit quad of 4 vertices (two triangles) with UVs at the corners.
inline Entry quad(uint32_t material = 0) {
    Entry e;
    e.positions = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
    e.attrs = {{0, 0, 0, 0, {}}, {1, 0, 0.5f, 0, {}}, {1, 1, 0.5f, 0.5f, {}}, {0, 1, 0, 0.5f, {}}};
    e.indices = {0, 1, 2, 0, 2, 3};
    e.submeshes = {{0, 0, 6, material}};
    return e;
}

// One node "root", one material "Mat_A", one quad, one instance.
inline Model simple(uint32_t version = 1033) {
    Model m;
    m.version = version;
    m.nodes = {{"root"}};
    m.mats = {mat("Materials/Mat_A.mat", 7)};
    m.entries = {quad()};
    m.instances = {{0, 0}};
    return m;
}

}  // namespace modelw
