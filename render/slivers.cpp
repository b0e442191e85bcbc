/*
 * Filters an index buffer in two passes that share one triangle test. The first pass only
 * searches, so a mesh without slivers costs no allocation or copy. Once one is found, the second
 * copies the prefix before it and appends the surviving triangles in their order.
 */
#include "render/slivers.h"

#include <algorithm>
#include <cmath>

namespace render {
namespace {

bool isSliver(const float* a, const float* b, const float* c) {
    const double e1[3] = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
    const double e2[3] = {double(c[0]) - a[0], double(c[1]) - a[1], double(c[2]) - a[2]};
    const double e3[3] = {double(c[0]) - b[0], double(c[1]) - b[1], double(c[2]) - b[2]};
    const double cx = e1[1] * e2[2] - e1[2] * e2[1];
    const double cy = e1[2] * e2[0] - e1[0] * e2[2];
    const double cz = e1[0] * e2[1] - e1[1] * e2[0];
    const double twiceArea = std::sqrt(cx * cx + cy * cy + cz * cz);
    auto len2 = [](const double* e) { return e[0] * e[0] + e[1] * e[1] + e[2] * e[2]; };
    const double longest2 = std::max({len2(e1), len2(e2), len2(e3)});
    // Three equal points give 0 <= 0 and count as a sliver, as do (0,0,0), (1,0,0), (0.5,1e-7,0),
    // where 1e-7 <= 1e-6 * 1.
    if (!std::isfinite(twiceArea) || !std::isfinite(longest2)) return false;
    // width / longest = twiceArea / longest^2
    return twiceArea <= kSliverWidth * longest2;
}

}  // namespace

bool dropSlivers(const std::vector<uint32_t>& indices, const std::vector<float>& xyz, uint32_t n,
                 std::vector<uint32_t>& out, uint32_t& dropped) {
    if (xyz.size() < size_t(n) * 3) return false;
    const size_t whole = indices.size() / 3 * 3;
    auto sliverAt = [&](size_t t) {
        const uint32_t i0 = indices[t], i1 = indices[t + 1], i2 = indices[t + 2];
        // A triangle with an index out of range is kept, since its positions cannot be read.
        if (i0 >= n || i1 >= n || i2 >= n) return false;
        return isSliver(&xyz[size_t(i0) * 3], &xyz[size_t(i1) * 3], &xyz[size_t(i2) * 3]);
    };
    size_t first = 0;
    while (first < whole && !sliverAt(first)) first += 3;
    if (first == whole) return false;
    // `out` must not be the same vector as `indices`, which is still read below.
    out.assign(indices.begin(), indices.begin() + long(first));
    out.reserve(whole);
    dropped = 0;
    for (size_t t = first; t < whole; t += 3) {
        if (sliverAt(t)) {
            ++dropped;
            continue;
        }
        out.insert(out.end(), indices.begin() + long(t), indices.begin() + long(t + 3));
    }
    return true;
}

}  // namespace render
