// One check per reader of outside bytes in gltf/, shared by the libFuzzer targets beside this
// file and by the regression test that replays their seeds (gltf/tests/fuzz_regress_test.cpp).
// Each feeds [data, data + size) (data may be null when size is 0) to the reader and checks
// what it promises for hostile input; it returns an empty string when every promise held, else
// a short description of the first one broken. `accepted` (may be null) is set to whether the
// reader took the input. Memory faults, leaks and undefined behaviour are left to the sanitizers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "gltf/gltf_home.h"
#include "gltf/model_import.h"
#include "gltf/model_result.h"

namespace gltffuzz {

// A folder that does not exist: external buffers and images of the input find nothing.
inline const char* kModelPath = "/nonexistent-orvel-fuzz/input.gltf";

// The glTF/GLB branch of the model importer over a document in memory.
inline std::string checkGltf(const uint8_t* data, size_t size, bool* accepted) {
    std::vector<uint8_t> bytes(data, data + size);
    std::vector<MeshData> meshes;
    std::vector<std::string> sides;
    std::string error;
    const bool ok = modelimport::importGltfBytes(std::move(bytes), kModelPath, meshes, sides, error);
    if (accepted) *accepted = ok;
    if (!ok) {
        if (error.empty() || error.find('\n') != std::string::npos) return "failure without a one-line error";
        if (error.find(kModelPath) == std::string::npos) return "error does not name the model";
        return {};
    }
    if (meshes.empty()) return "success without meshes";
    if (!error.empty()) return "success touched the error";
    for (const MeshData& m : meshes) {
        const size_t n = m.vertexCount;
        if (m.positions.size() != n * 3 || m.uv0.size() != n * 2) return "stream sizes differ from the vertex count";
        if (!m.colors.empty() && m.colors.size() != n * 4) return "colour stream size";
        if (m.indices.size() != m.indexCount) return "index count";
        for (uint32_t i : m.indices)
            if (i >= n) return "index beyond the vertices";
        if (m.baseColorPixels.size() != size_t(m.baseColorWidth) * m.baseColorHeight * 4) return "texel count";
        if (m.hasBaseColor != 1 || m.usePlacement != 1 || m.doubleSided != 1) return "flags";
    }
    return {};
}

// Images whose header claims more texels than this are not decoded by the check: a few bytes
// of BMP may declare a valid 2000 x 10000 image, which takes the instrumented run seconds.
constexpr uint64_t kFuzzMaxTexels = uint64_t(1) << 22;

// The image decoder.
inline std::string checkImage(const uint8_t* data, size_t size, bool* accepted) {
    int w = 0, h = 0;
    if (modelimport::imageSize(data, size, w, h) && uint64_t(w) * uint64_t(h) > kFuzzMaxTexels) {
        if (accepted) *accepted = false;
        return {};
    }
    modelimport::Image img;
    img.width = -5;
    const bool ok = modelimport::decode(data, size, img);
    if (accepted) *accepted = ok;
    if (!ok) return img.width == -5 && img.pixels.empty() ? std::string() : "a refusal changed the image";
    if (img.width <= 0 || img.height <= 0 || img.width > modelimport::kMaxImageSide ||
        img.height > modelimport::kMaxImageSide)
        return "size out of range";
    if (img.pixels.size() != size_t(img.width) * size_t(img.height) * 4) return "texel count";
    bool alpha = false;
    for (size_t i = 3; i < img.pixels.size() && !alpha; i += 4) alpha = img.pixels[i] < 250;
    if (alpha != bool(img.hasAlpha)) return "hasAlpha";
    return {};
}

// The .ovrscene home loader over one (document, buffer) pair: a u32 little-endian document
// length, the document, then the buffer (the rest). Inputs shorter than 4 bytes are refused.
inline std::string checkHome(const uint8_t* data, size_t size, bool* accepted) {
    uint32_t docBytes = 0;
    if (!bytes::read32(data, size, 0, docBytes) || docBytes > size - 4) {
        if (accepted) *accepted = false;
        return {};
    }
    const std::vector<uint8_t> doc(data + 4, data + 4 + docBytes);
    std::vector<uint8_t> bin(data + 4 + docBytes, data + size);
    GltfLoader L;
    L.verbose = 0;
    const bool ok = L.loadDocument(doc, std::move(bin), nullptr);
    if (accepted) *accepted = ok;
    if (ok != !L.meshes.empty()) return "result differs from the meshes emitted";
    // Every record names one mesh of the list, and only those meshes are posed.
    std::vector<uint8_t> named(L.meshes.size(), 0);
    for (const GltfLoader::SkinnedRec& r : L.skinned) {
        if (r.mesh < 0 || size_t(r.mesh) >= named.size()) return "skin record outside the meshes";
        const size_t n = r.vertexCount;
        if (r.bindPositions.size() != 3 * n || r.joints.size() != 4 * n || r.weights.size() != 4 * n)
            return "skin record streams";
        named[size_t(r.mesh)] = 1;
    }
    for (const GltfLoader::NodeAnimRec& r : L.nodeAnims) {
        if (r.mesh < 0 || size_t(r.mesh) >= named.size()) return "node record outside the meshes";
        if (r.node < 0 || size_t(r.node) >= L.nodes.size()) return "node record outside the nodes";
        named[size_t(r.mesh)] = 1;
    }
    // Posed as the player poses it, a few times of the timeline.
    for (float t : {0.0f, 0.37f, 1.9f, -3.0f}) {
        L.playing = 1;
        L.animate(t);
        L.playing = 0;
    }
    for (size_t i = 0; i < L.meshes.size(); ++i) {
        const MeshData& m = L.meshes[i];
        if (m.skinned != named[i]) return "skinned flag differs from the records";
        const size_t n = m.vertexCount;
        if (n == 0) return "a mesh without vertices";
        if (m.positions.size() != n * 3 || m.uv0.size() != n * 2) return "stream sizes differ from the vertex count";
        if (m.indices.size() != m.indexCount) return "index count";
        for (uint32_t i : m.indices)
            if (i >= n) return "index beyond the vertices";
        if (m.baseColorPixels.size() != size_t(m.baseColorWidth) * m.baseColorHeight * 4) return "texel count";
        if (m.hasBaseColor != 1) return "flags";
    }
    return {};
}

// The model reader's result, as the importer reads it back from the reader process: what it
// accepts is consistent and encodes back to the same bytes.
inline std::string checkResult(const uint8_t* data, size_t size, bool* accepted) {
    bool ok = false;
    std::vector<MeshData> meshes;
    std::vector<std::string> sides = {"earlier"};
    std::string error = "untouched";
    const bool decoded = modelresult::decode(data, size, ok, meshes, sides, error);
    if (accepted) *accepted = decoded;
    if (!decoded) {
        if (!meshes.empty() || sides.size() != 1 || error != "untouched") return "a refused result changed the outputs";
        return {};
    }
    if (sides.empty() || sides[0] != "earlier") return "the caller's side files were not kept";
    sides.erase(sides.begin());
    if (!ok && (error.empty() || error.find('\n') != std::string::npos)) return "failure without a one-line error";
    if (ok && meshes.empty()) return "success without meshes";
    for (const MeshData& m : meshes) {
        const size_t n = m.vertexCount;
        if (m.positions.size() != n * 3 || m.uv0.size() != n * 2) return "stream sizes differ from the vertex count";
        if (!m.colors.empty() && m.colors.size() != n * 4) return "colour stream size";
        for (uint32_t i : m.indices)
            if (i >= n) return "index beyond the vertices";
        if (m.baseColorPixels.size() != size_t(m.baseColorWidth) * m.baseColorHeight * 4) return "texel count";
    }
    std::vector<uint8_t> again;
    modelresult::encode(ok, meshes, sides, error, again);
    if (again != std::vector<uint8_t>(data, data + size)) return "does not encode back to the same bytes";
    return {};
}

}  // namespace gltffuzz
