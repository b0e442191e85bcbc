// A few small, valid records of each kind, as the fuzz seeds, the robustness tests and the
// regression suite use them (each a few KB at most). Textures carry astc-encoder blocks.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "import/tests/home_records.h"
#include "shadertex/tests/tex_test_util.h"

namespace homerec {

// Owns its bytes, so a sample outlives the local buffers it was built from. The name ends in the
// fuzz target it belongs to.
struct Sample {
    std::string name;
    Bytes bytes;
};

inline std::vector<Sample> sampleManifests() {
    // Ids built on 2^32 do not fit in 32 bits, so a reader that cuts them short would confuse them
    // with small ones. The second manifest also has the small id 5, a path without a directory,
    // and the id 2^32 + 3 twice.
    const uint64_t k32 = 1ull << 32;
    return {
        {"two.asmh",
         manifest({{5, k32 + 1, 0x11, "meshes/a.rendmesh"}, {6, k32 + 2, 0x22, "t/b.rendtxtr"}})},
        {"skipped.asmh", manifest({{1, k32 + 3, 1, "a/b"},
                                   {1, 5, 1, "a/c"},
                                   {1, k32 + 4, 2, "nodir"},
                                   {2, k32 + 3, 1, "a/d"}})},
    };
}

inline std::vector<Sample> sampleMeshes() {
    // Makes n vertices of stride bytes: three floats of position, then 16-bit words up to the
    // stride. The stride must be at least 12, or the position would run into the next vertex.
    const auto grid = [](uint32_t n, uint32_t stride) {
        Bytes b(size_t(n) * stride, 0);
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t* v = &b[size_t(i) * stride];
            const float p[3] = {float(i), float(i % 3), 1.0f};
            std::memcpy(v, p, 12);
            // With a stride of 58 this writes 23 words, at offsets 12 to 56. The values used here
            // stay between 0x3000 and 0x3400, which are 0.125 and 0.25 as half floats.
            for (uint32_t o = 12; o + 2 <= stride; o += 2)
                bytes::wr16(v + o, uint16_t(0x3000 + 37 * i + o));  // small half floats
        }
        return b;
    };
    // Both parts of the described mesh share this list and the 58-byte stride, so a change to one
    // must suit the other. The plain mesh passes empty lists. In both meshes the indices stay
    // below the vertex count of their part, which a smaller grid would break.
    const std::vector<Attribute> attrs = {{0, 0x32, 0}, {1, 0x22, 0}, {5, 0x21, 0}, {5, 0x31, 1},
                                          {4, 0x24, 0}, {6, 0x24, 0}, {7, 0x24, 0}, {2, 0x33, 0}};
    return {
        {"described.rendmesh", mesh({{grid(6, 58), 6, attrs, indices16({0, 1, 2, 3, 4, 5})},
                                     {grid(4, 58), 4, attrs, indices32({0, 1, 2, 2, 3, 0})}},
                                    {3, 1, 4})},
        {"plain.rendmesh", mesh({{grid(8, 28), 8, {}, indices16({0, 1, 2, 5, 6, 7})},
                                 {grid(5, 40), 5, {}, indices16({4, 3, 2})}})},
    };
}

inline std::vector<Sample> sampleTextures() {
    const auto chain = [](uint32_t w, uint32_t h, uint32_t bw, uint32_t bh, uint32_t levels) {
        Bytes out;
        for (uint32_t i = 0; i < levels; ++i) {
            const uint32_t lw = astc::levelSide(w, i), lh = astc::levelSide(h, i);
            const Bytes b =
                textest::encodeLdr(textest::picture(lw, lh), lw, lh, bw, bh, ASTCENC_PRE_FASTEST);
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    };
    // Six levels take a side of 32 down to 1, so this is a full chain: 64 + 16 + 4 + 1 + 1 + 1 =
    // 87 blocks, 1392 bytes.
    const Bytes full = chain(32, 32, 4, 4, 6);
    Bytes cube;
    for (int f = 0; f < 6; ++f) {
        // 4 + 1 = 5 blocks, 80 bytes a face and 480 for the cube, one face's levels after another.
        const Bytes face = chain(8, 8, 4, 4, 2);
        cube.insert(cube.end(), face.begin(), face.end());
    }
    Bytes tie;  // 20 x 20 in 256 bytes fits 5x5 and 6x5: blocks only 6x5 can decode
    for (int i = 0; i < 16; ++i) {
        Bytes block(16, 0);
        bytes::wr16(&block[0], 0x102);
        // Makes the blocks differ without touching the mode in the first two bytes. The largest
        // value, 15 * 16 = 240, still fits in a byte.
        block[3] = uint8_t(i * 16);
        tie.insert(tie.end(), block.begin(), block.end());
    }
    // Its record below has neither a mip count nor a face count, so the 576 bytes alone must lead
    // to one level of 6 x 6.
    const Bytes single = chain(36, 36, 6, 6, 1);
    return {
        {"chain.rendtxtr", texture(32, 32, 6, 1, &full)},
        {"cube.rendtxtr", texture(8, 8, 2, 6, &cube)},
        {"tie.rendtxtr", texture(20, 20, 1, 1, &tie)},
        {"single.rendtxtr", texture(36, 36, -1, -1, &single)},
    };
}

inline std::vector<Sample> sampleMaterials() {
    const uint64_t k32 = 1ull << 32;
    Material full;
    full.constants.resize(48);
    for (size_t i = 0; i < full.constants.size(); ++i) full.constants[i] = uint8_t(i);
    // The ranges end at 16, 32 and 44, all within the 48 bytes of constants.
    full.params = {{0xAAAA0001, 0, 16}, {0xBBBB0002, 16, 16}, {0xCCCC0003, 32, 12}};
    full.shaderPackage = 2;
    full.shaderIngestion = k32 + 7;
    full.bindings = {{int32_t(0x51000001), k32 + 1}, {int32_t(0x52000002), k32 + 2}};
    Material swept;
    swept.constants.resize(16, 3);
    // The parameter tables go in as an extra field while params stays empty, so they are not where
    // the full sample has them. Their ranges fill the 16 bytes of constants exactly.
    swept.extra = {fbx::off(paramTables({{0x40000, 0, 8}, {0x50000, 8, 8}}))};
    Material bare;
    bare.hasShader = false;
    Bytes inlineKeys = material(bare);
    const Bytes key = keyBytes(1, k32 + 10, 0x6E4CC522u);
    // The key is added after the record is finished, and the eight zero bytes keep it from being
    // the very end of the data.
    inlineKeys.insert(inlineKeys.end(), key.begin(), key.end());
    inlineKeys.resize(inlineKeys.size() + 8, 0);
    return {
        {"full.matl", material(full)},
        {"swept.matl", material(swept)},
        {"inline.matl", inlineKeys},
    };
}

// The samples of one fuzz target by its name.
inline std::vector<Sample> samplesOf(const std::string& target) {
    if (target == "asmh") return sampleManifests();
    if (target == "rendmesh") return sampleMeshes();
    if (target == "rendtxtr") return sampleTextures();
    if (target == "matl") return sampleMaterials();
    // An unknown name gives an empty list and no error, so a misspelt target would quietly run
    // without samples.
    return {};
}

// These names must match the ones samplesOf compares with; a new kind of record has to be added in
// both places.
inline const char* const kRecordTargets[] = {"asmh", "rendmesh", "rendtxtr", "matl"};

}  // namespace homerec
