/*
 * Hashes bytes with MurmurHash3, and builds and multiplies column-major matrices, in plain
 * functions that share no state. The hash mixes whole 4-byte words, then the bytes left over, then
 * the length, and ends with a final scramble. The matrices trsMatrix writes have the layout
 * mat4mul4 takes, so placements can be chained by products.
 */
#include "core/hash_mat.h"

#include <cmath>
#include <cstring>

#include "core/bytes.h"

namespace {

// r must be 1 to 31; at 0 the right shift would be by 32, which is undefined.
inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

}  // namespace

uint32_t murmur3_x86_32(const void* data, uint64_t len, uint32_t seed) {
    const auto* p = static_cast<const uint8_t*>(data);
    const uint64_t nblocks = len / 4;
    const uint32_t c1 = 0xcc9e2d51u, c2 = 0x1b873593u;
    uint32_t h = seed;

    for (uint64_t i = 0; i < nblocks; ++i) {
        uint32_t k = bytes::rd32(p + i * 4);
        k *= c1;
        k = rotl32(k, 15);
        k *= c2;
        h ^= k;
        h = rotl32(h, 13);
        h = h * 5 + 0xe6546b64u;
    }

    const uint8_t* tail = p + nblocks * 4;
    uint32_t k = 0;
    // A length of 7 leaves 3 here, so bytes 6, 5 and 4 are folded in by falling through; a
    // multiple of 4 skips the tail.
    switch (len & 3) {
        case 3: k ^= uint32_t(tail[2]) << 16; [[fallthrough]];
        case 2: k ^= uint32_t(tail[1]) << 8; [[fallthrough]];
        case 1:
            k ^= tail[0];
            k *= c1;
            k = rotl32(k, 15);
            k *= c2;
            h ^= k;
    }

    h ^= uint32_t(len);
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

void mat4mul4(const float* a, const float* b, float* out) {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            float s = 0.0f;
            for (int k = 0; k < 4; ++k) s = std::fma(a[4 * k + r], b[4 * c + k], s);
            out[4 * c + r] = s;
        }
    }
}

void trsMatrix(const float t[3], const float q[4], const float s[3], float out[16]) {
    const float x = q[0], y = q[1], z = q[2], w = q[3];
    // Scaling a whole column applies the scale before the rotation. The upper 3x3 part is a pure
    // rotation times scale only for a quaternion of length 1.
    out[0] = (1 - 2 * y * y - 2 * z * z) * s[0];
    out[1] = (2 * x * y + 2 * z * w) * s[0];
    out[2] = (2 * x * z - 2 * y * w) * s[0];
    out[3] = 0;
    out[4] = (2 * x * y - 2 * z * w) * s[1];
    out[5] = (1 - 2 * x * x - 2 * z * z) * s[1];
    out[6] = (2 * y * z + 2 * x * w) * s[1];
    out[7] = 0;
    out[8] = (2 * x * z + 2 * y * w) * s[2];
    out[9] = (2 * y * z - 2 * x * w) * s[2];
    out[10] = (1 - 2 * x * x - 2 * y * y) * s[2];
    out[11] = 0;
    out[12] = t[0];
    out[13] = t[1];
    out[14] = t[2];
    out[15] = 1;
}
