// Four-lane float and integer vectors for the eye-spot depth test (GCC vector extensions: SSE2
// on x86-64, NEON on AArch64), and the few lane operations it needs. Every lane computes the
// same IEEE operations as the scalar code, so a lane's results are bit for bit the scalar ones;
// the file that uses them is compiled without floating-point contraction.
#pragma once

#include <cstdint>

namespace visbake::lanes {

constexpr int kLanes = 4;
using F4 = float __attribute__((vector_size(16)));
using I4 = int32_t __attribute__((vector_size(16)));

inline F4 splat(float x) { return F4{x, x, x, x}; }
inline I4 splat(int32_t x) { return I4{x, x, x, x}; }

// Unaligned load and store of four floats.
inline F4 load(const float* p) {
    F4 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
inline void store(float* p, F4 v) { __builtin_memcpy(p, &v, sizeof v); }
inline void store(int32_t* p, I4 v) { __builtin_memcpy(p, &v, sizeof v); }

// Lane by lane m ? a : b, for a mask of all-ones or all-zero lanes (a comparison's result).
inline F4 select(I4 m, F4 a, F4 b) { return m ? a : b; }
inline I4 select(I4 m, I4 a, I4 b) { return m ? a : b; }
// The scalar counterparts, so that one template serves a float and a lane vector.
inline float select(bool m, float a, float b) { return m ? a : b; }

// std::min and std::max lane by lane, with their answer when a value is NaN.
template <class T>
T minOf(T a, T b) {
    return select(b < a, b, a);
}
template <class T>
T maxOf(T a, T b) {
    return select(a < b, b, a);
}
#if defined(__SSE2__)
// SSE's minimum and maximum give the second operand unless the first is less (greater): the
// same answers, signed zeros and NaN included, in one instruction.
template <>
inline F4 minOf(F4 a, F4 b) {
    return __builtin_ia32_minps(b, a);
}
template <>
inline F4 maxOf(F4 a, F4 b) {
    return __builtin_ia32_maxps(b, a);
}
#endif

// |v| lane by lane as v < 0 ? -v : v (a NaN and -0 stay as they are).
inline F4 absOf(F4 v) { return select(v < 0.0f, -v, v); }

// The lanes of a mask as bits, lane i as bit i.
inline int bits(I4 m) {
#if defined(__SSE2__)
    return __builtin_ia32_movmskps(reinterpret_cast<F4>(m));
#else
    return (m[0] & 1) | (m[1] & 2) | (m[2] & 4) | (m[3] & 8);
#endif
}

// The mask whose lane i is set where bit i of `b` is (bits' inverse).
inline I4 maskOf(int b) { return (splat(b) & I4{1, 2, 4, 8}) != 0; }

// For x clamped into [lo, hi] first (NaN to lo), with integral lo and hi well inside the int
// range: floor and ceil of the clamped value, which are those of x clamped afterwards.
inline I4 clampedFloor(F4 x, float lo, float hi) {
    const F4 c = maxOf(splat(lo), minOf(x, splat(hi)));
    const I4 t = __builtin_convertvector(c, I4);      // toward zero
    return t + (__builtin_convertvector(t, F4) > c);  // a true lane is -1
}
inline I4 clampedCeil(F4 x, float lo, float hi) {
    const F4 c = maxOf(splat(lo), minOf(x, splat(hi)));
    const I4 t = __builtin_convertvector(c, I4);
    return t - (__builtin_convertvector(t, F4) < c);
}

}  // namespace visbake::lanes
