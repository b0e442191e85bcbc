// Test helper: builds a walk grid cell by cell (spans with flags, clearance and cut-out bits),
// with an optional brute-force clearance for flat walkable floors.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "walk/walk_grid.h"

namespace gridtest {

constexpr uint8_t kWalkFloor = walkflag::kFloor | walkflag::kWalk;

struct CellGrid {
    int w, h;
    float c;
    float ox, oz;
    std::vector<std::vector<WalkSpan>> cells;

    CellGrid(int width, int height, float cell = 0.1f, float originX = 0, float originZ = 0)
        : w(width), h(height), c(cell), ox(originX), oz(originZ), cells(size_t(width * height)) {}

    std::vector<WalkSpan>& at(int cx, int cz) { return cells[size_t(cz * w + cx)]; }

    void span(int cx, int cz, float lo, float hi, uint8_t flags, uint8_t clearance = 0,
              uint8_t extra = 0) {
        WalkSpan s;
        s.lo = lo;
        s.hi = hi;
        s.flags = flags;
        s.clearance = clearance;
        s.extra = extra;
        s.smoothed = hi;
        std::vector<WalkSpan>& list = at(cx, cz);
        list.push_back(s);
        std::sort(list.begin(), list.end(),
                  [](const WalkSpan& a, const WalkSpan& b) { return a.lo < b.lo; });
    }

    // Walkable floor slabs (0.1 m thick) at height y over cells [x0, x1] x [z0, z1].
    void floor(int x0, int z0, int x1, int z1, float y) {
        for (int j = z0; j <= z1; ++j)
            for (int i = x0; i <= x1; ++i) span(i, j, y - 0.1f, y, kWalkFloor);
    }

    // A solid column (not walkable) over the cells, from lo to hi.
    void column(int x0, int z0, int x1, int z1, float lo, float hi, uint8_t extra = 0) {
        for (int j = z0; j <= z1; ++j)
            for (int i = x0; i <= x1; ++i) span(i, j, lo, hi, walkflag::kFloor, 0, extra);
    }

    // Sets every walkable span's clearance to its centre's distance to the nearest cell
    // (inside or outside the grid) without a walkable span within maxStep, minus half a cell.
    void clearances(float maxStep = 0.4f) {
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i)
                for (WalkSpan& s : at(i, j)) {
                    if (!(s.flags & walkflag::kWalkable)) continue;
                    // Outside the grid counts as no floor.
                    float best = c * float(std::min({i + 1, j + 1, w - i, h - j}));
                    for (int jj = 0; jj < h; ++jj)
                        for (int ii = 0; ii < w; ++ii) {
                            bool has = false;
                            for (const WalkSpan& o : at(ii, jj))
                                has |= (o.flags & walkflag::kWalkable) &&
                                       std::fabs(o.hi - s.hi) <= maxStep;
                            if (has) continue;
                            const float d = c * std::hypot(float(ii - i), float(jj - j));
                            best = std::min(best, d);
                        }
                    const float cm = (best - 0.5f * c) * 100.0f;
                    s.clearance = uint8_t(std::clamp(std::lround(cm), 0L, 255L));
                }
    }

    WalkGrid finish(float fieldOffset = 0, bool smooth = true) const {
        WalkGrid g;
        const float params[10] = {c, 0.4f, 1.6f, 0.1f, fieldOffset, 0.25f, 30, 0.5f, 50, 0};
        std::copy(params, params + 10, g.params);
        g.originX = ox;
        g.originZ = oz;
        g.width = w;
        g.height = h;
        for (const std::vector<WalkSpan>& list : cells) {
            g.cellStart.push_back(uint32_t(g.spans.size()));
            for (const WalkSpan& s : list) {
                g.spans.push_back(s);
                if (s.flags & walkflag::kWalkable) g.area += double(c) * c;
            }
        }
        g.cellStart.push_back(uint32_t(g.spans.size()));
        if (smooth) g.smoothHeights();
        return g;
    }
};

}  // namespace gridtest
