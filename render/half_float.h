// The renderer's float-to-half conversion: the mantissa truncated, the sign kept, exponents
// above the half range giving infinity, those at or below its smallest normal a signed zero
// (no subnormals), and a NaN a quiet NaN with its sign. Pure; any thread.
#pragma once

#include <bit>
#include <cstdint>

namespace render {

inline constexpr uint16_t kHalfInfinity = 0x7C00;
inline constexpr uint16_t kHalfQuietNaN = 0x7E00;
inline constexpr uint16_t kHalfOne = 0x3C00;

constexpr uint16_t halfFromFloat(float f) {
    constexpr int kExponentRebase = 127 - 15;  // float bias minus half bias
    constexpr int kLargestHalfExponent = 30;
    const uint32_t b = std::bit_cast<uint32_t>(f);
    const uint16_t sign = uint16_t((b >> 16) & 0x8000u);
    const int exponent = int((b >> 23) & 0xFFu);
    const uint32_t mantissa = b & 0x7FFFFFu;
    if (exponent == 0xFF) return uint16_t(sign | (mantissa ? kHalfQuietNaN : kHalfInfinity));
    const int e = exponent - kExponentRebase;
    if (e > kLargestHalfExponent) return uint16_t(sign | kHalfInfinity);
    if (e <= 0) return sign;
    return uint16_t(sign | (uint32_t(e) << 10) | (mantissa >> 13));
}

}  // namespace render
