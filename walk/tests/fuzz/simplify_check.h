// The collider simplification over hostile bytes: a tolerance, then vertex floats and indices
// (reduced to a small range so that most of them name a vertex). The result must hold only
// valid, used vertices with finite coordinates and triangles over three distinct vertices.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "walk/simplify.h"

namespace simplifyfuzz {

constexpr size_t kMaxVertices = 1 << 16;

inline bool holds(const uint8_t* data, size_t size) {
    if (size < 8) return true;
    float t;
    uint32_t split;
    std::memcpy(&t, data, 4);
    std::memcpy(&split, data + 4, 4);
    data += 8;
    size -= 8;
    const size_t floatBytes = size == 0 ? 0 : (split % (size + 1)) / 4 * 4;
    std::vector<float> pos(floatBytes / 4);
    if (!pos.empty()) std::memcpy(pos.data(), data, floatBytes);
    const size_t vertices = pos.size() / 3;
    std::vector<uint32_t> idx((size - floatBytes) / 4);
    for (size_t i = 0; i < idx.size(); ++i) {
        uint32_t v;
        std::memcpy(&v, data + floatBytes + 4 * i, 4);
        idx[i] = (v & 0x80000000u) ? v : v % uint32_t(vertices + 2);  // mostly in range
    }
    if (vertices > kMaxVertices) return true;
    const std::vector<float> pos0 = pos;
    const std::vector<uint32_t> idx0 = idx;
    simplifySurfaceMesh(pos, idx, t);
    if (!(t > 0) || idx0.size() < 3 || pos0.size() < 3)  // untouched, bit for bit
        return idx == idx0 && pos.size() == pos0.size() &&
               (pos.empty() || std::memcmp(pos.data(), pos0.data(), pos.size() * 4) == 0);
    if (idx.size() % 3 != 0 || idx.size() > idx0.size() / 3 * 3) return false;
    if (idx.empty() != pos.empty() || pos.size() % 3 != 0) return false;
    std::vector<uint8_t> used(pos.size() / 3, 0);
    for (size_t i = 0; i < idx.size(); i += 3) {
        const uint32_t a = idx[i], b = idx[i + 1], c = idx[i + 2];
        if (a >= used.size() || b >= used.size() || c >= used.size()) return false;
        if (a == b || b == c || a == c) return false;
        used[a] = used[b] = used[c] = 1;
    }
    for (uint8_t u : used)
        if (!u) return false;
    for (float f : pos)
        if (!std::isfinite(f)) return false;
    return true;
}

}  // namespace simplifyfuzz
