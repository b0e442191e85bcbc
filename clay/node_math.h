// Matrix helpers of the Clay model reader and playback: 4 x 4 column-major products and a
// node's local T * R * S. Pure functions.
#pragma once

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

}  // namespace claymath
