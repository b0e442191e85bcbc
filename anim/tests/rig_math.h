// Double-precision rig maths for tests: the local matrix of a joint transform and products,
// computed independently of the float code under test.
#pragma once

#include <array>
#include <cmath>
#include <vector>

namespace rigtest {

using M4 = std::array<double, 16>;  // column-major

inline M4 identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

inline M4 mul(const M4& a, const M4& b) {
    M4 o{};
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k) o[4 * c + r] += a[4 * k + r] * b[4 * c + k];
    return o;
}

inline M4 fromFloats(const float* m) {
    M4 o;
    for (int i = 0; i < 16; ++i) o[i] = m[i];
    return o;
}

// Translation x rotation (w, x, y, z, normalised) x uniform scale, via the rotated basis.
inline M4 trs(const double* q, const double* t, double s) {
    double w = q[0], x = q[1], y = q[2], z = q[3];
    const double len = std::sqrt(w * w + x * x + y * y + z * z);
    if (len * len > 1e-12) w /= len, x /= len, y /= len, z /= len;
    M4 o = identity();
    // Each column is the image of a basis vector under v -> q v q*.
    for (int c = 0; c < 3; ++c) {
        double v[3] = {0, 0, 0};
        v[c] = 1;
        // t = 2 (q.xyz x v); v' = v + w t + q.xyz x t
        const double tx = 2 * (y * v[2] - z * v[1]), ty = 2 * (z * v[0] - x * v[2]),
                     tz = 2 * (x * v[1] - y * v[0]);
        const double r[3] = {v[0] + w * tx + (y * tz - z * ty), v[1] + w * ty + (z * tx - x * tz),
                             v[2] + w * tz + (x * ty - y * tx)};
        for (int k = 0; k < 3; ++k) o[4 * c + k] = s * r[k];
    }
    for (int k = 0; k < 3; ++k) o[12 + k] = t[k];
    return o;
}

inline M4 trsF(const float* q, const float* t, float s) {
    const double qd[4] = {q[0], q[1], q[2], q[3]}, td[3] = {t[0], t[1], t[2]};
    return trs(qd, td, s);
}

// Largest element difference, scaled down for elements above 1 in magnitude.
inline double maxError(const M4& want, const float* got) {
    double e = 0;
    for (int i = 0; i < 16; ++i)
        e = std::fmax(e, std::fabs(want[i] - got[i]) / std::fmax(1.0, std::fabs(want[i])));
    return e;
}

}  // namespace rigtest
