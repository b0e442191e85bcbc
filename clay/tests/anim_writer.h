// Test fixture writer: Clay track files (name tokens and channels), skeleton and clip files,
// and vertex-animation textures (an OPAA framing around a float KTX).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "clay/loader_record.h"
#include "clay/tests/model_writer.h"
#include "package/zip_io.h"
#include "testing/ktx_writer.h"
#include "testing/opaa_writer.h"

namespace animw {

using Bytes = std::vector<uint8_t>;

using modelw::add;
using modelw::f32;
using modelw::u32;

// FF FF, u16 length, the text (the short string form; names here stay below 64 KB).
inline Bytes token(const std::string& s) {
    Bytes b(4 + s.size());
    b[0] = b[1] = 0xFF;
    b[2] = uint8_t(s.size());
    b[3] = uint8_t(s.size() >> 8);
    std::memcpy(b.data() + 4, s.data(), s.size());
    return b;
}

// A channel token, its 12-byte head (value count `n`, by default the values given) and values.
inline Bytes channel(const std::string& name, const std::vector<float>& values,
                     int64_t n = -1) {
    Bytes b = token(name);
    u32(b, 0xA1);
    u32(b, uint32_t(values.size()));
    u32(b, n < 0 ? uint32_t(values.size()) : uint32_t(n));
    for (float f : values) f32(b, f);
    return b;
}

inline Bytes frameRate(float r) {
    Bytes b = token("FrameRate");
    f32(b, r);
    return b;
}

// A track file: the 48-byte framing, a version word and `body` (the scan starts after it).
inline Bytes trackFile(const Bytes& body) {
    Bytes p;
    u32(p, 1);
    add(p, body);
    // Padding so that a short body still makes a file of at least 52 bytes.
    p.insert(p.end(), 8, 0);
    return opaaw::container(p);
}

// Frames of `stride` floats: frame f of `frames` is base + f * step in every component.
inline std::vector<float> ramp(int frames, int stride, float base = 0, float step = 1) {
    std::vector<float> v;
    for (int f = 0; f < frames; ++f)
        for (int s = 0; s < stride; ++s) v.push_back(base + float(f) * step + float(s) * 0.1f);
    return v;
}

// A skeleton file of `parents.size()` joints (count words overridable for hostile cases).
inline Bytes skeleton(uint32_t version, const std::vector<int32_t>& parents, int64_t joints = -1,
                      int64_t bindCount = -1) {
    Bytes p;
    u32(p, version);
    if (version > 1031) u32(p, 0);
    u32(p, 2);
    p.insert(p.end(), 16, 0x5A);
    u32(p, uint32_t(parents.size()));
    for (size_t i = 0; i < parents.size(); ++i) add(p, token("j" + std::to_string(i)));
    u32(p, uint32_t(parents.size()));
    for (int32_t v : parents) u32(p, uint32_t(v));
    const uint32_t j = joints < 0 ? uint32_t(parents.size()) : uint32_t(joints);
    u32(p, j);
    const size_t binds = bindCount < 0 ? j : size_t(bindCount);
    for (size_t i = 0; i < binds; ++i)
        for (int k = 0; k < 10; ++k) f32(p, k == 3 ? 1.0f : 0.0f);
    return opaaw::container(p);
}

// A clip file: bone names, then "Transform" with `frames` x bones matrices (matrix value
// f * 100 + b in element 12); `n` overrides the float count, `floats` the floats written.
inline Bytes clip(const std::vector<std::string>& bones, int frames, bool skipWord = false,
                  int64_t n = -1, int64_t floats = -1, int64_t boneCount = -1) {
    Bytes p;
    u32(p, 1030);
    if (skipWord) u32(p, 7);
    u32(p, boneCount < 0 ? uint32_t(bones.size()) : uint32_t(boneCount));
    for (const std::string& s : bones) add(p, token(s));
    u32(p, 0x77);
    add(p, token("Transform"));
    u32(p, 0);
    u32(p, 0);
    const uint64_t all = uint64_t(frames) * bones.size() * 16;
    u32(p, n < 0 ? uint32_t(all) : uint32_t(n));
    const uint64_t write = floats < 0 ? all : uint64_t(floats);
    for (uint64_t i = 0; i < write; ++i) {
        const uint64_t m = i / 16, e = i % 16;
        const uint64_t f = m / bones.size(), b = m % bones.size();
        f32(p, e == 12 ? float(f * 100 + b) : (e % 5 == 0 ? 1.0f : 0.0f));
    }
    return opaaw::container(p);
}

// A vertex-animation file of width x height texels; texel (r, c) = (r, c, r + c, 9).
inline Bytes vat(uint32_t width, uint32_t height, uint32_t glType = 0x1406, int64_t texels = -1,
                 size_t keyValue = 0) {
    ktxw::Ktx k;
    k.glType = glType;
    k.internalFormat = 0x8814;
    k.width = width;
    k.height = height;
    k.keyValue = Bytes(keyValue, 0x20);
    Bytes level;
    const uint64_t n = texels < 0 ? uint64_t(width) * height : uint64_t(texels);
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t r = uint32_t(i / (width ? width : 1)), c = uint32_t(i % (width ? width : 1));
        f32(level, float(r));
        f32(level, float(c));
        f32(level, float(r + c));
        f32(level, 9);
    }
    k.levels = {level};
    return opaaw::container(ktxw::build(k));
}

// A mesh of two vertices with UVs (0, 0) and (1, 1) and a UV track of `frames`.
inline OpaLoader uvLoader(const std::vector<float>& frames) {
    OpaLoader l;
    l.verbose = 0;
    l.animMaxFrames = 10;
    MeshData m;
    m.uv0 = {0, 0, 1, 1};
    m.positions = {0, 0, 0, 1, 1, 1};
    l.meshes.push_back(m);
    OpaLoader::UVAnimRec r;
    r.mesh = 0;
    r.node = "Water";
    r.baseUv = m.uv0;
    l.uvAnimRecs.push_back(r);
    OpaLoader::UVTrack& tr = l.uvTracks["Water"];
    tr.frames = int32_t(frames.size() / 6);
    tr.values = frames;
    return l;
}

// A loader whose one mesh is tinted by "Glow": frame f is (f, 0, 0, alpha). An unmatched UV
// record lets playback past its entry test.
inline OpaLoader tintedLoader(int frames, float alpha) {
    OpaLoader l;
    l.animMaxFrames = 10;
    l.meshes.resize(1);
    l.uvAnimRecs.push_back({0, "None", {}, 0});
    OpaLoader::TintTrack& t = l.tintTracks["Glow"];
    t.frames = frames;
    for (int f = 0; f < frames; ++f) t.values.insert(t.values.end(), {float(f), 0, 0, alpha});
    l.tintRecs.push_back({0, "Glow"});
    return l;
}

// Opens `zip` (bytes kept alive by the caller) and runs `stage` over it.
template <class F>
inline bool overZip(const Bytes& zip, F&& stage) {
    zipio::Reader zr;
    std::string err;
    if (!zipio::openMemory(zr, zip.data(), zip.size(), err)) return false;
    stage(zr);
    zipio::close(zr);
    return true;
}

}  // namespace animw
