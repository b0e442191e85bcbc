// Test-only writer of walk grid raw forms of any version (1 to 5), spans given in 5 mm units,
// so the reader's handling of older texts and of hand-made damage can be checked.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "walk/walk_grid.h"

namespace gridtest {

struct QSpan {
    int32_t lo = 0, hi = 0;  // 5 mm steps
    uint8_t flags = 0, clearance = 0, extra = 0;
};

struct RawGrid {
    int version = 5;
    float params[10] = {0.1f, 0.4f, 1.6f, 0.1f, 0.0f, 0.25f, 30.0f, 0.5f, 50.0f, 0.0f};
    float originX = 0, originZ = 0, area = 0;
    uint32_t width = 0, height = 0;
    std::vector<std::vector<QSpan>> cells;  // width*height lists (or fewer, to cut a text short)
};

inline void varint(std::vector<uint8_t>& out, uint32_t v) {
    while (v >= 0x80) {
        out.push_back(uint8_t(v | 0x80));
        v >>= 7;
    }
    out.push_back(uint8_t(v));
}

inline void f32(std::vector<uint8_t>& out, float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(u >> (8 * i)));
}

inline std::vector<uint8_t> raw(const RawGrid& g) {
    std::vector<uint8_t> out = {'O', 'W', 'G', uint8_t('0' + g.version)};
    for (int k : {0, 1, 2, 3, 5, 6, 7, 8}) f32(out, g.params[k]);
    f32(out, g.originX);
    f32(out, g.originZ);
    f32(out, g.area);
    if (g.version >= 3) f32(out, g.params[9]);
    if (g.version >= 4) f32(out, g.params[4]);
    varint(out, g.width);
    varint(out, g.height);
    uint32_t base = 0;
    for (const std::vector<QSpan>& cell : g.cells) {
        varint(out, uint32_t(cell.size()));
        uint32_t ref = base;
        for (size_t k = 0; k < cell.size(); ++k) {
            const QSpan& s = cell[k];
            const int32_t d = int32_t(uint32_t(s.lo) - ref);
            varint(out, (uint32_t(d) << 1) ^ uint32_t(d >> 31));
            varint(out, uint32_t(s.hi) - uint32_t(s.lo));
            out.push_back(s.flags);
            if (g.version >= 2) out.push_back(s.clearance);
            if (g.version >= 5) out.push_back(s.extra);
            if (k == 0) base = uint32_t(s.lo);
            ref = uint32_t(s.hi);
        }
    }
    return out;
}

inline std::string text(const RawGrid& g) { return walkgrid_detail::packRaw(raw(g)); }

}  // namespace gridtest
