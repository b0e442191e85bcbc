// Test fixtures of the model importer: a small glTF writer (JSON with a .bin, or a GLB), PNG
// and BMP encoding of test images, and a one-line description of an imported MeshData.
#pragma once

#include <stb_image_write.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/mesh_data.h"
#include "gltf/model_import.h"
#include "testing/test_files.h"

namespace gltftest {

using testing_support::Bytes;

// Builds a document from JSON fragments and one binary buffer. Views and accessors are added
// in order; the caller writes meshes, nodes and materials as JSON text.
struct Gltf {
    Bytes bin;
    std::vector<std::string> views, accessors;
    std::string extra;  // further top-level members, each followed by a comma

    // A view over `data` appended to the buffer (4-byte aligned); returns its index.
    int view(const Bytes& data, int stride = 0) {
        while (bin.size() % 4) bin.push_back(0);
        std::string v = "{\"buffer\":0,\"byteOffset\":" + std::to_string(bin.size()) +
                        ",\"byteLength\":" + std::to_string(data.size());
        if (stride) v += ",\"byteStride\":" + std::to_string(stride);
        views.push_back(v + "}");
        bin.insert(bin.end(), data.begin(), data.end());
        return int(views.size() - 1);
    }
    int accessor(int viewIndex, int componentType, size_t count, const char* type, const std::string& more = "") {
        std::string a = "{\"componentType\":" + std::to_string(componentType) + ",\"count\":" + std::to_string(count) +
                        ",\"type\":\"" + type + "\"";
        if (viewIndex >= 0) a += ",\"bufferView\":" + std::to_string(viewIndex);
        accessors.push_back(a + more + "}");
        return int(accessors.size() - 1);
    }
    int floats(const std::vector<float>& f, const char* type) {
        Bytes b(f.size() * 4);
        std::memcpy(b.data(), f.data(), b.size());
        const size_t comps = std::string(type) == "VEC2" ? 2 : std::string(type) == "VEC3" ? 3 : std::string(type) == "VEC4" ? 4 : 1;
        return accessor(view(b), 5126, f.size() / comps, type);
    }
    int u16(const std::vector<uint16_t>& v) {
        Bytes b(v.size() * 2);
        std::memcpy(b.data(), v.data(), b.size());
        return accessor(view(b), 5123, v.size(), "SCALAR");
    }
    // The JSON text; `bufferUri` empty gives a buffer without uri (a GLB's binary chunk).
    std::string json(const std::string& bufferUri) const {
        std::string j = "{\"asset\":{\"version\":\"2.0\"}," + extra;
        j += "\"buffers\":[{\"byteLength\":" + std::to_string(bin.size());
        if (!bufferUri.empty()) j += ",\"uri\":\"" + bufferUri + "\"";
        j += "}],\"bufferViews\":[";
        for (size_t i = 0; i < views.size(); ++i) j += (i ? "," : "") + views[i];
        j += "],\"accessors\":[";
        for (size_t i = 0; i < accessors.size(); ++i) j += (i ? "," : "") + accessors[i];
        return j + "]}";
    }
    // Writes name.gltf and name.bin into `dir`; returns the .gltf path.
    std::string writeGltf(const testing_support::fs::path& dir, const std::string& name) const {
        testing_support::writeFile(dir / (name + ".bin"), bin);
        testing_support::writeFile(dir / (name + ".gltf"), json(name + ".bin"));
        return (dir / (name + ".gltf")).string();
    }
    Bytes glb() const {
        std::string j = json("");
        while (j.size() % 4) j += ' ';
        Bytes b = bin;
        while (b.size() % 4) b.push_back(0);
        Bytes out;
        const auto put = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
        };
        put(0x46546C67);
        put(2);
        put(uint32_t(12 + 8 + j.size() + 8 + b.size()));
        put(uint32_t(j.size()));
        put(0x4E4F534A);
        out.insert(out.end(), j.begin(), j.end());
        put(uint32_t(b.size()));
        put(0x004E4942);
        out.insert(out.end(), b.begin(), b.end());
        return out;
    }
};

inline void appendBytes(void* ctx, void* data, int size) {
    auto* out = static_cast<Bytes*>(ctx);
    out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

// A PNG of w x h RGBA texels, every texel `rgba`.
inline Bytes png(int w, int h, const uint8_t rgba[4]) {
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = rgba[i % 4];
    Bytes out;
    stbi_write_png_to_func(appendBytes, &out, w, h, 4, px.data(), w * 4);
    return out;
}

inline std::string base64(const Bytes& b) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (size_t i = 0; i < b.size(); i += 3) {
        const uint32_t v = uint32_t(b[i]) << 16 | (i + 1 < b.size() ? uint32_t(b[i + 1]) << 8 : 0) |
                           (i + 2 < b.size() ? uint32_t(b[i + 2]) : 0);
        s += k[v >> 18 & 63];
        s += k[v >> 12 & 63];
        s += i + 1 < b.size() ? k[v >> 6 & 63] : '=';
        s += i + 2 < b.size() ? k[v & 63] : '=';
    }
    return s;
}

// What one importModel call gave.
struct Result {
    bool ok = false;
    std::vector<MeshData> meshes;
    std::vector<std::string> sides;
    std::string error;
};

inline Result load(const std::string& path) {
    Result r;
    r.ok = importModel(path, r.meshes, r.sides, r.error);
    return r;
}

// Name, sourceId, counts, placement translation, colour factor and flags of one mesh.
inline std::string describe(const MeshData& m) {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "%s [%s] v=%u i=%u tex=%ux%u at=(%.4g %.4g %.4g) factor=(%.3g %.3g %.3g %.3g) blend=%d cutout=%d",
                  m.name.c_str(), m.sourceId.c_str(), m.vertexCount, m.indexCount, m.baseColorWidth, m.baseColorHeight,
                  m.placement[12], m.placement[13], m.placement[14], m.colorFactor[0], m.colorFactor[1],
                  m.colorFactor[2], m.colorFactor[3], m.blend, m.cutout);
    return buf;
}

// World position of vertex i: placement times the node-space position.
inline void worldPosition(const MeshData& m, size_t i, double out[3]) {
    const float* p = &m.positions[i * 3];
    for (int r = 0; r < 3; ++r)
        out[r] = double(m.placement[r]) * p[0] + double(m.placement[4 + r]) * p[1] + double(m.placement[8 + r]) * p[2] +
                 m.placement[12 + r];
}

// The document of one node "wall" drawing a quad from (x0, y0) to (x1, y1) in the plane at
// `z`, facing +z, textured with the image "image.png" under the base colour factor `factor`
// (a JSON array), its buffer at `bufferUri`.
inline std::string texturedQuadDoc(Gltf& g, float x0, float y0, float x1, float y1, float z,
                                   const std::string& factor, const std::string& bufferUri) {
    const int pos = g.floats({x0, y0, z, x1, y0, z, x1, y1, z, x0, y1, z}, "VEC3");
    const int uv = g.floats({0, 1, 1, 1, 1, 0, 0, 0}, "VEC2");
    const int idx = g.u16({0, 1, 2, 0, 2, 3});
    g.extra =
        "\"scenes\":[{\"nodes\":[0]}],\"nodes\":[{\"name\":\"wall\",\"mesh\":0}],"
        "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":" +
        std::to_string(pos) + ",\"TEXCOORD_0\":" + std::to_string(uv) +
        "},\"indices\":" + std::to_string(idx) +
        ",\"material\":0}]}],\"images\":[{\"uri\":\"image.png\"}],"
        "\"textures\":[{\"source\":0}],\"materials\":[{\"pbrMetallicRoughness\":{"
        "\"baseColorTexture\":{\"index\":0},\"baseColorFactor\":" +
        factor + "}}],";
    return g.json(bufferUri);
}

}  // namespace gltftest
