// Matrix helpers of the Clay model reader and playback: 4 x 4 column-major products, a
// node's local T * R * S and the frame sampling rule of every animation table. Pure functions.
#pragma once

#include <cmath>
#include <cstdint>

#include "clay/loader_record.h"

namespace claymath {

using Mat4 = OpaLoader::Mat4;

inline constexpr Mat4 kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

inline Mat4 mul(const Mat4& a, const Mat4& b) {
    Mat4 r{};
    for (int c = 0; c < 4; ++c)
        for (int row = 0; row < 4; ++row) {
            float s = 0;
            for (int k = 0; k < 4; ++k) s += a[size_t(4 * k + row)] * b[size_t(4 * c + k)];
            r[size_t(4 * c + row)] = s;
        }
    return r;
}

// T * R * S from a translation, a quaternion (x, y, z, w) taken as given (not normalised) and
// a scale.
inline Mat4 trs(const float* t, const float* q, const float* s) {
    const float x = q[0], y = q[1], z = q[2], w = q[3];
    Mat4 m{};
    m[0] = (1 - 2 * (y * y + z * z)) * s[0];
    m[1] = 2 * (x * y + z * w) * s[0];
    m[2] = 2 * (x * z - y * w) * s[0];
    m[4] = 2 * (x * y - z * w) * s[1];
    m[5] = (1 - 2 * (x * x + z * z)) * s[1];
    m[6] = 2 * (y * z + x * w) * s[1];
    m[8] = 2 * (x * z + y * w) * s[2];
    m[9] = 2 * (y * z - x * w) * s[2];
    m[10] = (1 - 2 * (x * x + y * y)) * s[2];
    m[12] = t[0];
    m[13] = t[1];
    m[14] = t[2];
    m[15] = 1;
    return m;
}

inline Mat4 localMatrix(const OpaLoader::Node& n) { return trs(n.translation, n.rotation, n.scale); }

// Where a table of n frames is sampled at position p: p wraps into [0, n); frame `first`
// blends towards `second` (the last frame towards the first) by `w`.
struct Sample {
    int32_t first = 0;
    int32_t second = 0;
    float w = 0;
};

// No float becomes an integer before it is known to lie in [0, n].
inline Sample sampleAt(float p, int32_t n) {
    Sample s;
    if (n <= 1 || !std::isfinite(p)) return s;
    const float fn = float(n);
    p = std::fmod(p, fn);
    if (p < 0) p += fn;
    if (!(p >= 0 && p < fn)) {  // p == n after a tiny negative remainder (or float rounding)
        s.first = n - 1;
        return s;
    }
    s.first = int32_t(p);
    if (s.first >= n) {
        s.first = n - 1;
        return s;
    }
    s.w = p - float(s.first);
    s.second = s.first + 1 < n ? s.first + 1 : 0;
    return s;
}

}  // namespace claymath
