// Helpers for the texture tests: astc-encoder compression, .astc and KTX 1.1 files, the
// reference astcenc program and scratch folders.
#pragma once

#include <astcenc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "shadertex/tex_footprints.h"
#include "testing/temp_dir_test.h"
#include "testing/test_files.h"

namespace textest {

namespace fs = std::filesystem;

inline const astcenc_swizzle kRGBA{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};

// Compresses w x h texels (8-bit RGBA, or float RGBA when `floatPixels`) with
// astc-encoder; empty on failure.
inline std::vector<uint8_t> encode(const void* pixels, bool floatPixels, uint32_t w, uint32_t h,
                                   uint32_t bw, uint32_t bh, astcenc_profile prof, float quality) {
    astcenc_config cfg;
    if (astcenc_config_init(prof, bw, bh, 1, quality, 0, &cfg) != ASTCENC_SUCCESS) return {};
    astcenc_context* ctx = nullptr;
    if (astcenc_context_alloc(&cfg, 1, &ctx) != ASTCENC_SUCCESS) return {};
    void* slices[1] = {const_cast<void*>(pixels)};
    astcenc_image img{w, h, 1, floatPixels ? ASTCENC_TYPE_F32 : ASTCENC_TYPE_U8, slices};
    std::vector<uint8_t> out(astc::imageBytes(w, h, bw, bh));
    const astcenc_error e = astcenc_compress_image(ctx, &img, &kRGBA, out.data(), out.size(), 0);
    astcenc_context_free(ctx);
    if (e != ASTCENC_SUCCESS) out.clear();
    return out;
}

inline std::vector<uint8_t> encodeLdr(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h,
                                      uint32_t bw, uint32_t bh,
                                      float quality = ASTCENC_PRE_MEDIUM) {
    return encode(rgba.data(), false, w, h, bw, bh, ASTCENC_PRF_LDR, quality);
}

// A smooth test picture with some detail, w x h RGBA8.
inline std::vector<uint8_t> picture(uint32_t w, uint32_t h) {
    std::vector<uint8_t> p(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* o = &p[(size_t(y) * w + x) * 4];
            o[0] = uint8_t(x * 255 / (w > 1 ? w - 1 : 1));
            o[1] = uint8_t(y * 255 / (h > 1 ? h - 1 : 1));
            o[2] = uint8_t(128 + 100 * std::sin(x * 0.09) * std::cos(y * 0.07));
            o[3] = uint8_t(255 - (x + y) % 64);
        }
    return p;
}

inline double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    if (se == 0) return 1e9;
    return 10 * std::log10(255.0 * 255.0 * a.size() / se);
}

inline void put24(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 3; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// Writes an .astc file (16-byte header, then the blocks).
inline bool writeAstc(const fs::path& p, const uint8_t* blocks, size_t n, uint32_t w, uint32_t h,
                      uint32_t bw, uint32_t bh) {
    std::vector<uint8_t> f = {0x13, 0xAB, 0xA1, 0x5C, uint8_t(bw), uint8_t(bh), 1};
    put24(f, w);
    put24(f, h);
    put24(f, 1);
    f.insert(f.end(), blocks, blocks + n);
    std::ofstream o(p, std::ios::binary);
    o.write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
    return bool(o);
}

using testing_support::readFile;

// One KTX 1.1 file's header fields and images: images[level][face or layer].
struct Ktx {
    uint32_t glType = 0, glFormat = 0, glInternalFormat = 0, width = 0, height = 0, layers = 0,
             faces = 0, levels = 0;
    std::vector<std::vector<std::vector<uint8_t>>> images;
};

// Reads a little-endian KTX 1.1 file; false on any inconsistency.
inline bool readKtx(const std::vector<uint8_t>& d, Ktx& k) {
    if (d.size() < 64 || d[0] != 0xAB || d[1] != 'K') return false;
    k.glType = bytes::rd32(&d[16]);
    k.glFormat = bytes::rd32(&d[24]);
    k.glInternalFormat = bytes::rd32(&d[28]);
    k.width = bytes::rd32(&d[36]);
    k.height = bytes::rd32(&d[40]);
    k.layers = bytes::rd32(&d[48]);
    k.faces = bytes::rd32(&d[52]);
    k.levels = bytes::rd32(&d[56]);
    const uint32_t slices = (k.layers ? k.layers : 1) * k.faces;
    size_t off = 64 + size_t(bytes::rd32(&d[60]));
    for (uint32_t l = 0; l < (k.levels ? k.levels : 1); ++l) {
        if (off + 4 > d.size()) return false;
        const size_t imageSize = bytes::rd32(&d[off]);
        off += 4;
        // imageSize is per face for a non-array cube, else for the whole level.
        const size_t each = (k.faces == 6 && k.layers == 0) ? imageSize : imageSize / slices;
        std::vector<std::vector<uint8_t>> lvl;
        for (uint32_t s = 0; s < slices; ++s) {
            if (off + each > d.size()) return false;
            lvl.emplace_back(d.begin() + off, d.begin() + off + each);
            off += (each + 3) & ~size_t(3);
        }
        k.images.push_back(std::move(lvl));
        off = (off + 3) & ~size_t(3);
    }
    return true;
}

// The reference astcenc program, or "" when the build found none.
inline std::string astcencBin() {
#ifdef ORVEL_ASTCENC_BIN
    return ORVEL_ASTCENC_BIN;
#else
    return "";
#endif
}

// Expands an uncompressed image of L, LA, RGB or RGBA texels (components of `bytes` bytes
// each, rows without padding) to RGBA; the missing alpha is `one`. False for other formats.
inline bool expandToRgba(std::vector<uint8_t>& img, uint32_t glFormat, size_t bytes,
                         const uint8_t* one) {
    size_t comps;
    switch (glFormat) {
        case 0x1909: comps = 1; break;  // luminance
        case 0x190A: comps = 2; break;  // luminance alpha
        case 0x1907: comps = 3; break;  // RGB
        case 0x1908: return true;       // RGBA
        default: return false;
    }
    const size_t texels = img.size() / (comps * bytes);
    std::vector<uint8_t> out(texels * 4 * bytes);
    for (size_t t = 0; t < texels; ++t) {
        const uint8_t* s = &img[t * comps * bytes];
        uint8_t* o = &out[t * 4 * bytes];
        for (size_t c = 0; c < 4; ++c) {
            const uint8_t* from = comps >= 3 ? (c < 3 ? s + c * bytes : one)
                                             : (c < 3 ? s : (comps == 2 ? s + bytes : one));
            std::copy(from, from + bytes, o + c * bytes);
        }
    }
    img.swap(out);
    return true;
}

// Runs `astcenc <mode> in out -silent` and returns the decoded KTX image, its level 0
// expanded to RGBA (8-bit or half components).
inline bool referenceDecode(const std::string& mode, const fs::path& in, const fs::path& out,
                            Ktx& k) {
    const std::string cmd = "'" + astcencBin() + "' " + mode + " '" + in.string() + "' '" +
                            out.string() + "' -silent >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    if (!readKtx(readFile(out), k) || k.images.empty() || k.images[0].empty()) return false;
    const bool half = k.glType == 0x140B;
    const uint8_t oneByte[1] = {0xFF}, oneHalf[2] = {0x00, 0x3C};
    return expandToRgba(k.images[0][0], k.glFormat, half ? 2 : 1, half ? oneHalf : oneByte);
}

inline fs::path ktxSoftware() { return fs::path(ORVEL_SHARED_DIR) / "testdata" / "ktx-software"; }

}  // namespace textest
