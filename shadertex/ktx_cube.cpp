/*
 * Searches a byte range for an embedded KTX 1.1 cube map and converts its first level to float RGB
 * faces. Layout and size are checked before anything is allocated, so a false width cannot request
 * more memory than the input's length justifies.
 */
#include "ktx_cube.h"

#include <cstring>

#include "astc_decode.h"
#include "core/bytes.h"

namespace ibl {

namespace {

constexpr uint8_t kKtx1Id[12] = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31,
                                 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};

// a * b into r; false when the product does not fit in 64 bits.
bool mul(uint64_t a, uint64_t b, uint64_t& r) { return !__builtin_mul_overflow(a, b, &r); }
bool add(uint64_t a, uint64_t b, uint64_t& r) { return !__builtin_add_overflow(a, b, &r); }

}  // namespace

bool decodeCubemap(const uint8_t* bytes, uint64_t len, Cubemap& out) {
    if (!bytes || len < 12) return false;
    uint64_t i = 0;
    for (;; ++i) {
        // The identifier may start at any byte, so the search moves one byte at a time.
        if (i + 12 > len) return false;
        if (std::memcmp(bytes + i, kKtx1Id, 12) == 0) break;
    }
    // The header fields read below end at offset 64.
    if (len - i < 64) return false;
    const uint8_t* h = bytes + i;
    if (bytes::rd32(h + 16) != 0x140B || bytes::rd32(h + 28) != 0x881A) return false;
    const uint32_t w = bytes::rd32(h + 36);
    if (w == 0 || bytes::rd32(h + 52) != 6 || bytes::rd32(h + 40) != w) return false;
    // Skips the header, the key/value data and the 4-byte imageSize, which is not read; sizes
    // follow from the width.
    const uint64_t dataOff = i + 64 + uint64_t(bytes::rd32(h + 60)) + 4;
    uint64_t texels, faceBytes, allBytes, end;
    // A width of 256 gives 65536 texels, 524288 bytes a face and 3145728 in all. Huge widths would
    // wrap without the checked products.
    if (!mul(w, w, texels) || !mul(texels, 8, faceBytes) || !mul(faceBytes, 6, allBytes) ||
        !add(dataOff, allBytes, end) || end > len)
        return false;
    try {
        // Filled locally and moved at the end, so a failed allocation leaves `out` alone.
        Cubemap c;
        c.size = w;
        for (int k = 0; k < 6; ++k) {
            std::vector<float>& f = c.faces[k];
            f.resize(texels * 3);
            const uint8_t* p = bytes + dataOff + k * faceBytes;
            for (uint64_t t = 0; t < texels; ++t) {
                for (int ch = 0; ch < 3; ++ch) {
                    // Texels are 8 bytes and alpha, the last two, is skipped: green of texel 5 is
                    // read at 42 and stored at index 16.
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
