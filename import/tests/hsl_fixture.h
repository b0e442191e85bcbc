// Fixtures for the HSL material, texture, table, lightmap and rig tests: constant-colour ASTC
// texture records, meshes with lightmap coordinates and joints, shader containers with chosen
// blend flags, and one load's assets opened over a home's scene archive.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "import/asmh.h"
#include "import/scene_assets.h"
#include "import/scene_loader.h"
#include "import/tests/home_apk.h"
#include "import/tests/home_records.h"
#include "package/zip_io.h"
#include "shadertex/builtin_programs.h"
#include "testing/ktx_writer.h"
#include "testing/rendshad_writer.h"

namespace hslfix {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

constexpr uint32_t kTextureTarget = 0x6E4CC522u;
constexpr uint32_t kShaderTarget = 0xA1767FE9u;
constexpr uint32_t kMaterialTarget = 0x33;

// `blocks` constant-colour (void-extent) LDR blocks.
inline Bytes solidBlocks(size_t blocks, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    return ktxw::repeat(ktxw::voidExtent(r, g, b, a), blocks);
}

// Constant-colour HDR blocks (four halves a colour).
inline Bytes hdrBlocks(size_t blocks, uint16_t r, uint16_t g, uint16_t b, uint16_t a) {
    Bytes blk = {0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (uint16_t v : {r, g, b, a}) {
        blk.push_back(uint8_t(v));
        blk.push_back(uint8_t(v >> 8));
    }
    return ktxw::repeat(blk, blocks);
}

inline size_t blocks4(uint32_t w, uint32_t h) { return size_t((w + 3) / 4) * ((h + 3) / 4); }

// A w x h texture of 4 x 4 constant-colour blocks, one level.
inline Bytes solidTexture(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
    const Bytes data = solidBlocks(blocks4(w, h), r, g, b);
    return homerec::texture(int32_t(w), int32_t(h), 1, -1, &data);
}

// A w x h HDR texture of 4 x 4 constant blocks, one level.
inline Bytes hdrTexture(uint32_t w, uint32_t h, uint16_t r) {
    const Bytes data = hdrBlocks(blocks4(w, h), r, r, r, 0x3C00);
    return homerec::texture(int32_t(w), int32_t(h), 1, -1, &data);
}

// A cube of side `side` in 4 x 4 blocks, one level a face; face f has red 10 * (f + 1).
inline Bytes cubeTexture(uint32_t side) {
    Bytes data;
    for (int f = 0; f < 6; ++f) {
        const Bytes face = solidBlocks(blocks4(side, side), uint8_t(10 * (f + 1)), 0, 0);
        data.insert(data.end(), face.begin(), face.end());
    }
    return homerec::texture(int32_t(side), int32_t(side), 1, 6, &data);
}

// One mesh vertex: position, uv0 (halves), lightmap uv (floats), joints and weights.
struct Vertex {
    float p[3];
    float lm[2];
    uint8_t joints[4];
    uint8_t weights[4];
};

// A mesh record of one part with lightmap coordinates and joint streams, and an optional
// joint palette.
inline Bytes skinnedMesh(const std::vector<Vertex>& v, const std::vector<uint32_t>& indices,
                         const std::vector<uint32_t>& palette = {}) {
    constexpr uint32_t kStride = 32;
    Bytes data(v.size() * kStride, 0);
    for (size_t i = 0; i < v.size(); ++i) {
        uint8_t* o = &data[i * kStride];
        std::memcpy(o, v[i].p, 12);
        std::memcpy(o + 16, v[i].lm, 8);
        std::memcpy(o + 24, v[i].joints, 4);
        std::memcpy(o + 28, v[i].weights, 4);
    }
    const std::vector<homerec::Attribute> attrs = {
        {0, 0x32, 0}, {5, 0x21, 0}, {5, 0x31, 1}, {6, 0x24, 0}, {7, 0x24, 0}};
    return homerec::mesh({{data, uint32_t(v.size()), attrs, homerec::indices16(indices)}},
                         palette);
}

// A triangle with lightmap coordinates; every vertex on joints (j, 0, 0, 0), weight 255.
inline Bytes litTriangle(uint8_t j = 0, const std::vector<uint32_t>& palette = {}) {
    std::vector<Vertex> v = {{{0, 0, 0}, {0, 0}, {j, 0, 0, 0}, {255, 0, 0, 0}},
                             {{1, 0, 0}, {1, 0}, {j, 0, 0, 0}, {255, 0, 0, 0}},
                             {{0, 1, 0}, {0, 1}, {j, 0, 0, 0}, {255, 0, 0, 0}}};
    return skinnedMesh(v, {0, 1, 2}, palette);
}

// A shader container whose forward pass omits its blend state (`blend` false) or carries
// only it (`blendOnly`).
inline Bytes shader(bool blend, bool blendOnly) {
    rendshadtest::Container k;
    k.passes = {{"forward_debug"}, {"forward"}};
    k.passes[1].blend = blend;
    k.passes[1].f4 = !blendOnly;
    k.passes[1].f5 = false;
    for (uint32_t i = 0; i < 4; ++i) {
        const bool vertex = i % 2 == 0;  // the pass takes stages 2 and 3
        std::vector<uint32_t> w = vertex
            ? std::vector<uint32_t>(kClayVertSpirv, kClayVertSpirv + kClayVertSpirvWords)
            : std::vector<uint32_t>(kClayFragSpirv, kClayFragSpirv + kClayFragSpirvWords);
        Bytes code(w.size() * 4);
        std::memcpy(code.data(), w.data(), code.size());
        k.stages.push_back(rendshadtest::stageTable({code}));
    }
    return k.build();
}

// A material naming the shader and the textures (sampler hash, ingestion id) in order.
inline Bytes material(uint64_t shaderIngestion,
                      const std::vector<std::pair<uint32_t, uint64_t>>& textures) {
    homerec::Material m;
    m.shaderPackage = homeapk::kPackage;
    m.shaderIngestion = shaderIngestion;
    m.constants = {1, 2, 3, 4, 5, 6, 7, 8};
    m.params = {{0xABCD, 0, 8}};
    for (const auto& [hash, ing] : textures) m.bindings.push_back({int32_t(hash), ing});
    return homerec::material(m);
}

// One load's assets over the scene archive of a home (no APK around it).
struct Assets {
    SceneLoader loader;
    zipio::Reader archive;
    AssetManifest manifest;
    StreamedTextures streamed;
    std::optional<SceneAssets> assets;

    Assets(const homeapk::Home& h, const fs::path& scratch) {
        auto bytes = std::make_shared<const Bytes>(h.sceneZip(scratch));
        std::string error;
        if (!zipio::openShared(archive, bytes, error)) return;
        const Bytes m = homerec::manifest(h.entries);
        parseAsmh(m.data(), m.size(), manifest);
        streamed = collectStreamedTextures(archive);
        assets.emplace(SceneAssets{loader, archive, manifest, streamed});
    }
    ~Assets() { zipio::close(archive); }
    Assets(const Assets&) = delete;
    Assets& operator=(const Assets&) = delete;
    const SceneAssets& operator*() const { return *assets; }
};

}  // namespace hslfix
