#include "ktx_cube.h"

#include <cstring>

#include "astc_decode.h"
#include "core/bytes.h"
#include "ktx1.h"

namespace ibl {

namespace {

constexpr uint32_t kHalfFloat = 0x140B;
constexpr uint32_t kRgba16f = 0x881A;
constexpr uint32_t kCubeFaces = 6;

// a * b into r; false when the product does not fit in 64 bits.
bool mul(uint64_t a, uint64_t b, uint64_t& r) { return !__builtin_mul_overflow(a, b, &r); }
bool add(uint64_t a, uint64_t b, uint64_t& r) { return !__builtin_add_overflow(a, b, &r); }

}  // namespace

bool decodeCubemap(const uint8_t* bytes, uint64_t len, Cubemap& out) {
    if (!bytes || len < 12) return false;
    uint64_t i = 0;
    for (;; ++i) {
        if (i + 12 > len) return false;
        if (std::memcmp(bytes + i, ktx1::kIdentifier, 12) == 0) break;
    }
    ktx1::Header h;
    if (!ktx1::readHeader(bytes + i, len - i, h)) return false;
    if (h.glType != kHalfFloat || h.internalFormat != kRgba16f) return false;
    const uint32_t w = h.width;
    if (w == 0 || h.faces != kCubeFaces || h.height != w) return false;
    const uint64_t dataOff = i + h.firstLevel() + 4;
    uint64_t texels, faceBytes, allBytes, end;
    if (!mul(w, w, texels) || !mul(texels, 8, faceBytes) || !mul(faceBytes, 6, allBytes) ||
        !add(dataOff, allBytes, end) || end > len)
        return false;
    try {
        Cubemap c;
        c.size = w;
        for (int k = 0; k < 6; ++k) {
            std::vector<float>& f = c.faces[k];
            f.resize(texels * 3);
            const uint8_t* p = bytes + dataOff + k * faceBytes;
            for (uint64_t t = 0; t < texels; ++t) {
                for (int ch = 0; ch < 3; ++ch) {
                    const uint8_t* q = p + t * 8 + ch * 2;
                    f[t * 3 + ch] = astc::halfToFloat(bytes::rd16(q));
                }
            }
        }
        out = std::move(c);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace ibl
