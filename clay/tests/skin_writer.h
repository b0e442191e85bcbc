// Test fixture writer: Clay skins (".skin.opa"): material names, one geometry entry whose
// position records carry four influences, and the joint block (or the scanned form: bare name
// strings and the inverse binds at the file's end).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "clay/loader_record.h"
#include "clay/tests/model_writer.h"
#include "shadertex/astc_decode.h"
#include "testing/opaa_writer.h"

namespace skinw {

using Bytes = std::vector<uint8_t>;
using Mat = std::array<float, 16>;
using modelw::add;
using modelw::f32;
using modelw::u16;
using modelw::u32;

inline constexpr Mat kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

struct Vertex {
    float p[3] = {0, 0, 0};
    float w[4] = {1, 0, 0, 0};
    uint8_t j[4] = {0, 0, 0, 0};
};

struct Skin {
    uint32_t version = 1033;
    std::vector<std::string> materials;  // written as strings before the entry
    std::string stream = "SkinnedPosition";
    std::vector<Vertex> vertices;
    std::vector<modelw::Attr> attrs;  // one a vertex when empty
    std::vector<uint16_t> indices;
    std::vector<modelw::Submesh> submeshes;
    std::string indexType = "kUnsignedShort";
    std::vector<std::string> joints;
    std::vector<Mat> inverseBinds;  // identity for joints past the list
    bool scanned = false;           // the fallback form instead of the joint block
    int64_t secondCount = -1;       // the joint block's repeated count, J by default
    int64_t bindCount = -1;         // scanned form: the count word and binds written, J by default
    Bytes trailer;                  // bytes after everything
};

// Joint names j0 .. j<n - 1>.
inline std::vector<std::string> jointNames(size_t n, const std::string& prefix = "j") {
    std::vector<std::string> v;
    for (size_t i = 0; i < n; ++i) v.push_back(prefix + std::to_string(i));
    return v;
}

inline Bytes positionRecords(const std::vector<Vertex>& vs) {
    Bytes b;
    for (const Vertex& v : vs) {
        for (float f : v.p) f32(b, f);
        for (float w : v.w) u16(b, astc::floatToHalf(w));
        b.insert(b.end(), v.j, v.j + 4);
    }
    return b;
}

inline Bytes build(const Skin& s) {
    Bytes body;
    u32(body, uint32_t(s.materials.size()));
    for (const std::string& m : s.materials) add(body, opaaw::str(m));
    modelw::Entry e;
    e.rawPositions = positionRecords(s.vertices);
    e.attrs = s.attrs;
    if (e.attrs.empty()) e.attrs.resize(s.vertices.size());
    e.indices = s.indices;
    e.submeshes = s.submeshes;
    e.indexType = s.indexType;
    modelw::entry(body, e, s.version, s.stream);
    const uint32_t j = uint32_t(s.joints.size());
    auto binds = [&](Bytes& b, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i)
            for (float f : i < s.inverseBinds.size() ? s.inverseBinds[i] : kIdentity) f32(b, f);
    };
    if (!s.scanned) {
        u32(body, j);
        for (const std::string& n : s.joints) add(body, opaaw::str(n));
        u32(body, 2);
        body.insert(body.end(), 16, 0x44);
        u32(body, s.secondCount < 0 ? j : uint32_t(s.secondCount));
        binds(body, j);
    } else {
        body.insert(body.end(), {0x01, 0x02, 0x03});
        for (const std::string& n : s.joints) add(body, opaaw::str(n));
        const uint32_t n = s.bindCount < 0 ? j : uint32_t(s.bindCount);
        u32(body, n);
        binds(body, n);
    }
    add(body, s.trailer);
    return opaaw::container(opaaw::typed(s.version, "SkinData", body));
}

// A triangle strip of `n` vertices along x (x = vertex index), every vertex fully on joint
// (vertex % joints), one submesh over all of it.
inline Skin strip(size_t n, size_t joints) {
    Skin s;
    s.joints = jointNames(joints);
    for (size_t v = 0; v < n; ++v) {
        Vertex x;
        x.p[0] = float(v);
        x.p[1] = float(v % 3);
        x.j[0] = uint8_t(v % joints);
        s.vertices.push_back(x);
    }
    for (size_t v = 0; v + 2 < n; ++v)
        for (size_t k = 0; k < 3; ++k) s.indices.push_back(uint16_t(v + k));
    s.submeshes = {{0, 0, uint32_t(s.indices.size()), 0}};
    return s;
}

// A clip of the bones `names`, parents all -1, two frames of identity matrices.
inline OpaLoader::AnimClip clipOf(const std::vector<std::string>& names) {
    OpaLoader::AnimClip c;
    c.boneNames = names;
    c.bones = int32_t(names.size());
    c.frames = 2;
    c.parents.assign(names.size(), -1);
    for (int f = 0; f < c.frames; ++f)
        for (size_t b = 0; b < names.size(); ++b)
            c.matrices.insert(c.matrices.end(), kIdentity.begin(), kIdentity.end());
    return c;
}

}  // namespace skinw
