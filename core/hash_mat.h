// Small shared helpers: name hashing, the content hash and 4x4 matrix products.
#pragma once

#include <cstddef>
#include <cstdint>

// MurmurHash3 x86 32-bit. `data` may be null when `len` is 0. The body is read as
// little-endian words whatever the host order; the low 32 bits of `len` are mixed in.
// Name keys in this system use seed 0.
uint32_t murmur3_x86_32(const void* data, uint64_t len, uint32_t seed);

// The project's 64-bit FNV-1a variant: start value kFnvStart (not the published offset
// basis), prime 0x100000001b3, over bytes. Pass a previous result as `h` to continue.
constexpr uint64_t kFnvStart = 0x14650fb0739d0383ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;
inline uint64_t fnv1a64(const void* data, size_t len, uint64_t h = kFnvStart) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < len; ++i) {
        h ^= p[i];
        h *= kFnvPrime;
    }
    return h;
}

// out = a x b for column-major 4x4 matrices (element (r, c) at 4c + r). Each element is
// accumulated k = 0..3 from 0 with one fused multiply-add per step, so the result is the
// same on every machine. `out` must not overlap `a` or `b`.
void mat4mul4(const float* a, const float* b, float* out);

// The column-major matrix of a placement: scale `s` first, then rotation `q` (quaternion x, y,
// z, w, used as given), then translation `t`.
void trsMatrix(const float t[3], const float q[4], const float s[3], float out[16]);
