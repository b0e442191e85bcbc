// Helpers of the Clay tests: scene archives in memory, ASTC encoding and reference decoding
// with astc-encoder, and texture containers.
#pragma once

#include <astcenc.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "package/zip_io.h"
#include "shadertex/tex_footprints.h"
#include "testing/ktx_writer.h"
#include "testing/opaa_writer.h"
#include "testing/test_files.h"

namespace claytest {

using Bytes = std::vector<uint8_t>;
using Members = std::vector<std::pair<std::string, Bytes>>;

// A stored zip of `members`, in order, as bytes.
inline Bytes zipOf(const Members& members) {
    testing_support::TempDir dir("clay-zip");
    const std::string path = (dir / "scene.zip").string();
    std::string err;
    zipio::Writer w;
    if (!zipio::create(w, path, err)) return {};
    for (const auto& [name, data] : members)
        if (!zipio::addMemory(w, name, data.data(), data.size(), zipio::Level::Store, err))
            return {};
    if (!zipio::finish(w, err)) return {};
    return testing_support::readFile(path);
}

inline Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline const astcenc_swizzle kRGBA{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};

// astc-encoder's own LDR decode of w x h texels of bw x bh blocks (one thread).
inline Bytes referenceDecode(const uint8_t* blocks, size_t n, uint32_t w, uint32_t h, uint32_t bw,
                             uint32_t bh) {
    astcenc_config cfg;
    if (astcenc_config_init(ASTCENC_PRF_LDR, bw, bh, 1, ASTCENC_PRE_FASTEST,
                            ASTCENC_FLG_DECOMPRESS_ONLY, &cfg) != ASTCENC_SUCCESS)
        return {};
    astcenc_context* ctx = nullptr;
    if (astcenc_context_alloc(&cfg, 1, &ctx) != ASTCENC_SUCCESS) return {};
    Bytes out(size_t(w) * h * 4);
    void* slices[1] = {out.data()};
    astcenc_image img{w, h, 1, ASTCENC_TYPE_U8, slices};
    const astcenc_error e = astcenc_decompress_image(ctx, blocks, n, &img, &kRGBA, 0);
    astcenc_context_free(ctx);
    if (e != ASTCENC_SUCCESS) out.clear();
    return out;
}

// astc-encoder's compression of w x h RGBA8 texels.
inline Bytes encode(const Bytes& rgba, uint32_t w, uint32_t h, uint32_t bw, uint32_t bh) {
    astcenc_config cfg;
    if (astcenc_config_init(ASTCENC_PRF_LDR, bw, bh, 1, ASTCENC_PRE_FASTEST, 0, &cfg) !=
        ASTCENC_SUCCESS)
        return {};
    astcenc_context* ctx = nullptr;
    if (astcenc_context_alloc(&cfg, 1, &ctx) != ASTCENC_SUCCESS) return {};
    void* slices[1] = {const_cast<uint8_t*>(rgba.data())};
    astcenc_image img{w, h, 1, ASTCENC_TYPE_U8, slices};
    Bytes out(astc::imageBytes(w, h, bw, bh));
    const astcenc_error e = astcenc_compress_image(ctx, &img, &kRGBA, out.data(), out.size(), 0);
    astcenc_context_free(ctx);
    if (e != ASTCENC_SUCCESS) out.clear();
    return out;
}

// A picture with detail in every channel.
inline Bytes picture(uint32_t w, uint32_t h) {
    Bytes p(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* o = &p[(size_t(y) * w + x) * 4];
            o[0] = uint8_t(x * 7 + y);
            o[1] = uint8_t(y * 5);
            o[2] = uint8_t((x ^ y) * 3);
            o[3] = uint8_t(255 - (x + y) % 97);
        }
    return p;
}

// A KTX of one colour per level (void-extent blocks): level i is colourOf(i).
inline ktxw::Ktx solidChain(uint32_t w, uint32_t h, uint32_t fp, uint32_t levels,
                            uint32_t headerLevels) {
    ktxw::Ktx k;
    k.internalFormat = ktxw::kAstc4x4 + fp;
    k.width = w;
    k.height = h;
    k.levelCount = headerLevels;
    const astc::Footprint f = astc::kFootprints[fp];
    for (uint32_t i = 0; i < levels; ++i) {
        const uint32_t lw = astc::levelSide(w, i), lh = astc::levelSide(h, i);
        const size_t blocks = size_t((lw + f.w - 1) / f.w) * ((lh + f.h - 1) / f.h);
        k.levels.push_back(ktxw::repeat(ktxw::voidExtent(uint8_t(10 + 20 * i), uint8_t(200 - 10 * i), 7, 255), blocks));
    }
    return k;
}

// The colour solidChain gives level i.
inline std::array<uint8_t, 4> colourOf(uint32_t i) {
    return {uint8_t(10 + 20 * i), uint8_t(200 - 10 * i), 7, 255};
}

// True when every texel of `rgba` is `c`.
inline bool allTexels(const Bytes& rgba, std::array<uint8_t, 4> c) {
    if (rgba.empty() || rgba.size() % 4) return false;
    for (size_t i = 0; i < rgba.size(); i += 4)
        if (rgba[i] != c[0] || rgba[i + 1] != c[1] || rgba[i + 2] != c[2] || rgba[i + 3] != c[3])
            return false;
    return true;
}

}  // namespace claytest
