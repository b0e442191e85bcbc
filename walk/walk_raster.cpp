// Span raster, flattening and the band runner.
#include "walk/walk_raster.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <thread>

namespace walkgrid_detail {
namespace {

// Turns triangles into vertical spans per grid cell and packs them into flat arrays. A Raster
// covers a strip of rows: init empties it, triangle finds the height interval in each cell it
// meets, and add merges that interval into the cell's sorted linked list. flatten then joins
// rasters, in the order given, into one span array with a start index per cell. parallelBands is
// separate from the rasters and runs a function over bands of rows on several threads.
constexpr float kMergeGap = 0.1f;     // intervals nearer than this become one span
constexpr float kSameTop = 0.05f;     // tops this close count as one surface
constexpr float kCutOverlap = 0.15f;  // a solid top this near a cut-out top wins over it
constexpr float kWiden = 1e-4f;       // cells are widened by this for clipping
constexpr double kFlatArea = 1e-9;    // doubled xz area below which a triangle is edge-on
constexpr int kMaxThreads = 8;
constexpr int kMaxPoly = 12;          // a triangle clipped by four planes has at most 7

struct V3 {
    float x, y, z;
};

// Keeps the part of polygon `in` on one side of the plane x = bound (Axis 0) or z = bound
// (Axis 2): the side above the bound when Above, else below.
template <int Axis, bool Above>
int clip(const V3* in, int n, V3* out, float bound) {
    const auto coord = [](const V3& v) { return Axis == 0 ? v.x : v.z; };
    const auto inside = [bound](float c) { return Above ? c >= bound : c <= bound; };
    int m = 0;
    // Begins with the edge from the last corner to the first, so n must be at least 1. A convex
    // polygon gains at most one corner per plane, and out must be a different array from in.
    const V3* a = &in[n - 1];
    float ca = coord(*a);
    bool ia = inside(ca);
    for (int i = 0; i < n; ++i) {
        const V3& b = in[i];
        const float cb = coord(b);
        const bool ib = inside(cb);
        if (ia != ib) {
            // The ends lie on different sides, so cb - ca is not zero: from 0 to 4 with the bound
            // at 1, t is 0.25. The clipped coordinate is then set to the bound itself, free of
            // rounding.
            const float t = (bound - ca) / (cb - ca);
            V3 p{a->x + (b.x - a->x) * t, a->y + (b.y - a->y) * t, a->z + (b.z - a->z) * t};
            if (Axis == 0)
                p.x = bound;
            else
                p.z = bound;
            out[m++] = p;
        }
        if (ib) out[m++] = b;
        a = &b;
        ca = cb;
        ia = ib;
    }
    return m;
}

// floor(v) as an index clamped to [lo, hi] in floating point first; NaN gives lo.
int32_t cellIndex(float v, int32_t lo, int32_t hi) {
    if (!(v == v)) return lo;
    const float f = std::floor(v);
    return f <= float(lo) ? lo : f >= float(hi) ? hi : int32_t(f);
}

}  // namespace

void Raster::init(float ox, float oz, float c, int32_t w, int32_t first, int32_t n) {
    originX = ox;
    originZ = oz;
    cell = c;
    width = w;
    firstRow = first;
    rows = n;
    heads.assign(size_t(w) * size_t(n), -1);
    nodes.clear();
    nodes.reserve(2 * heads.size());
    freeHead = -1;
}

// Keeps each cell's list in rising order with gaps wider than kMergeGap. Nodes that overlap the
// interval or lie near it are absorbed, and it grows as this happens: with [0, 1] and [1.3, 2]
// stored, adding [1.05, 1.25] first gives [0, 1.25], which then reaches the second node and ends
// as [0, 2].
void Raster::add(int32_t at, float lo, float hi, uint8_t flags, int32_t source, uint8_t cut) {
    uint8_t f = flags, c = cut;
    int32_t s = source;
    int32_t prev = -1;
    int32_t cur = heads[size_t(at)];
    while (cur != -1) {
        RasterNode& n = nodes[size_t(cur)];
        if (n.lo > hi + kMergeGap) break;
        if (n.hi < lo - kMergeGap) {
            prev = cur;
            cur = n.next;
            continue;
        }
        bool done = false;
        // The value 2 in cut marks a cut-out, so here a solid meets a cut-out. The solid wins even
        // when its top is up to 0.15 lower: 1.0 beats a cut-out at 1.1, though the merged span
        // still reaches 1.1.
        if ((c & 2) != (n.cut & 2)) {
            if (!(c & 2) && hi >= n.hi - kCutOverlap) {
                c = 0;  // solid over cut-out: the solid surface keeps its flags and source
                done = true;
            } else if ((c & 2) && n.hi >= hi - kCutOverlap) {
                f = uint8_t((n.flags & 0x85) | (f & 0x7a));
                s = n.source;
                c = 0;
                done = true;
            }
        }
        if (!done) {
            // The higher top decides the 0x85 flag bits and the source; the 0x7a bits stay with
            // the interval being added. Cut value 1 goes with the top, while 2 survives only if
            // both have it. Tops within 0.05 combine their 0x85 bits, and the higher one gives the
            // source.
            if (n.hi > hi + kSameTop) {
                f = uint8_t((n.flags & 0x85) | (f & 0x7a));
                s = n.source;
                c = uint8_t((n.cut & 1) | (n.cut & c & 2));
            } else if (std::fabs(n.hi - hi) <= kSameTop) {
                f = uint8_t(f | (n.flags & 0x85));
                if (n.hi > hi) s = n.source;
                c = uint8_t(n.cut & c & 3);
            } else {
                c = uint8_t((c & 1) | (n.cut & c & 2));
            }
        }
        // This bit is carried over from each absorbed node, whichever top wins.
        f = uint8_t(f | (n.flags & 0x02));
        lo = std::min(lo, n.lo);
        hi = std::max(hi, n.hi);
        // Read before the node joins the free list, which reuses the same link.
        const int32_t next = n.next;
        if (prev == -1)
            heads[size_t(at)] = next;
        else
            nodes[size_t(prev)].next = next;
        n.next = freeHead;
        freeHead = cur;
        cur = next;
    }
    // Tests the flags passed in, after the merging, so that no merge can take this mark away or
    // leave a cut on it.
    if (flags & 0x10) {
        f = uint8_t(f | 0x11);
        c = 0;
    }
    int32_t idx;
    if (freeHead != -1) {
        idx = freeHead;
        freeHead = nodes[size_t(idx)].next;
    } else {
        idx = int32_t(nodes.size());
        nodes.push_back({});
    }
    // cur is the first node above the interval and prev the last below it, so linking between them
    // keeps the order.
    nodes[size_t(idx)] = {lo, hi, cur, s, f, c};
    if (prev == -1)
        heads[size_t(at)] = idx;
    else
        nodes[size_t(prev)].next = idx;
}

// Adds one interval for each cell the triangle covers. Cells wholly inside take their heights from
// the triangle's plane; the others are clipped, first to the row and then to the column. An
// edge-on triangle has no usable plane, so it gets its heights without one.
void Raster::triangle(const float* pa, const float* pb, const float* pc, uint8_t flags,
                      int32_t source, uint8_t cut) {
    const V3 t[3] = {{pa[0], pa[1], pa[2]}, {pb[0], pb[1], pb[2]}, {pc[0], pc[1], pc[2]}};
    const float minX = std::min({t[0].x, t[1].x, t[2].x}), maxX = std::max({t[0].x, t[1].x, t[2].x});
    const float minZ = std::min({t[0].z, t[1].z, t[2].z}), maxZ = std::max({t[0].z, t[1].z, t[2].z});
    const float minY = std::min({t[0].y, t[1].y, t[2].y}), maxY = std::max({t[0].y, t[1].y, t[2].y});
    // An infinite bound makes this sum infinite or NaN, so one test rejects it before indices are
    // computed.
    if (!std::isfinite(minX + maxX + minZ + maxZ + minY + maxY)) return;
    const float fx0 = (minX - originX) / cell, fx1 = (maxX - originX) / cell;
    const float fz0 = (minZ - originZ) / cell, fz1 = (maxZ - originZ) / cell;
    const int32_t lastRow = firstRow + rows - 1;
    if (rows <= 0 || width <= 0 || std::floor(fx1) < 0 || std::floor(fx0) > float(width - 1) ||
        std::floor(fz1) < float(firstRow) || std::floor(fz0) > float(lastRow))
        return;
    const int32_t c0 = cellIndex(fx0, 0, width - 1), c1 = cellIndex(fx1, 0, width - 1);
    const int32_t r0 = cellIndex(fz0, firstRow, lastRow), r1 = cellIndex(fz1, firstRow, lastRow);
    if (c0 > c1 || r0 > r1) return;
    if (std::floor(fx0) == std::floor(fx1) && std::floor(fz0) == std::floor(fz1)) {
        add((r0 - firstRow) * width + c0, minY, maxY, flags, source, cut);
        return;
    }

    // Doubled signed xz area; the height plane and inside-positive edge functions.
    const double x0 = t[0].x, z0 = t[0].z, y0 = t[0].y;
    const double ax = double(t[1].x) - x0, az = double(t[1].z) - z0, ay = double(t[1].y) - y0;
    const double bx = double(t[2].x) - x0, bz = double(t[2].z) - z0, by = double(t[2].y) - y0;
    const double area2 = ax * bz - bx * az;
    const bool planar = std::fabs(area2) > kFlatArea;
    double pa_ = 0, pb_ = 0;  // y = y0 + pa_*(x - x0) + pb_*(z - z0)
    double ex[3], ez[3], ek[3];  // edge i: ex*x + ez*z + ek >= 0 inside
    if (planar) {
        // Slopes of the plane in x and z. Corners (0, 0, 0), (2, 1, 0) and (0, 0, 2) give area2 =
        // 4, pa_ = 2 / 4 = 0.5 and pb_ = 0, so y = x / 2.
        pa_ = (bz * ay - az * by) / area2;
        pb_ = (ax * by - bx * ay) / area2;
        // The sign makes the edge functions positive inside for either winding.
        const double sgn = area2 > 0 ? 1.0 : -1.0;
        for (int i = 0; i < 3; ++i) {
            const V3& p = t[i];
            const V3& q = t[(i + 1) % 3];
            // (q.x - p.x)(z - p.z) - (q.z - p.z)(x - p.x)
            const double dx = double(q.x) - p.x, dz = double(q.z) - p.z;
            ex[i] = -dz * sgn;
            ez[i] = dx * sgn;
            ek[i] = (dz * p.x - dx * p.z) * sgn;
        }
    }
    const auto insideAt = [&](double x, double z) {
        for (int i = 0; i < 3; ++i)
            if (ex[i] * x + ez[i] * z + ek[i] < 0) return false;
        return true;
    };
    const auto planeAt = [&](double x, double z) { return y0 + pa_ * (x - x0) + pb_ * (z - z0); };

    V3 row[kMaxPoly], tmp[kMaxPoly], col[kMaxPoly];
    for (int32_t r = r0; r <= r1; ++r) {
        const float zs = originZ + float(r) * cell, ze = originZ + float(r + 1) * cell;
        int n;
        if (minZ >= zs - kWiden && maxZ <= ze + kWiden) {
            row[0] = t[0];  // the whole triangle lies in the row
            row[1] = t[1];
            row[2] = t[2];
            n = 3;
        } else {
            // The slight widening lets geometry on a border fall into the cells on both sides, so
            // rounding leaves no gap.
            n = clip<2, true>(t, 3, tmp, zs - kWiden);
            if (n < 3) continue;
            n = clip<2, false>(tmp, n, row, ze + kWiden);
            if (n < 3) continue;
        }
        float rx0 = row[0].x, rx1 = row[0].x;
        for (int i = 1; i < n; ++i) {
            rx0 = std::min(rx0, row[i].x);
            rx1 = std::max(rx1, row[i].x);
        }
        const int32_t k0 = cellIndex((rx0 - originX) / cell, c0, c1);
        const int32_t k1 = cellIndex((rx1 - originX) / cell, c0, c1);
        const int32_t base = (r - firstRow) * width;
        for (int32_t k = k0; k <= k1; ++k) {
            const float xs = originX + float(k) * cell, xe = originX + float(k + 1) * cell;
            float lo, hi;
            // A triangle is convex, so four inside corners put the whole cell inside, and a plane
            // over a square has its lowest and highest points at the corners.
            if (planar && insideAt(xs, zs) && insideAt(xe, zs) && insideAt(xs, ze) &&
                insideAt(xe, ze)) {
                const double h[4] = {planeAt(xs, zs), planeAt(xe, zs), planeAt(xs, ze),
                                     planeAt(xe, ze)};
                lo = float(std::min({h[0], h[1], h[2], h[3]}));
                hi = float(std::max({h[0], h[1], h[2], h[3]}));
            } else {
                const V3* poly = row;
                int m = n;
                if (rx0 < xs - kWiden || rx1 > xe + kWiden) {
                    m = clip<0, true>(row, n, tmp, xs - kWiden);
                    if (m < 3) continue;
                    m = clip<0, false>(tmp, m, col, xe + kWiden);
                    if (m < 3) continue;
                    poly = col;
                }
                lo = 1e30f;
                hi = -1e30f;
                for (int i = 0; i < m; ++i) {
                    lo = std::min(lo, poly[i].y);
                    hi = std::max(hi, poly[i].y);
                }
            }
            add(base + k, lo, hi, flags, source, cut);
        }
    }
}

// cellStart gets one entry per cell and a closing one: cells with 2, 0 and 1 spans give 0, 2, 2,
// 3. Rasters must come in row order for cells to be numbered row by row.
void flatten(const std::vector<Raster>& rasters, CellSpans& out) {
    size_t cells = 0, nodes = 0;
    for (const Raster& r : rasters) {
        cells += r.heads.size();
        nodes += r.nodes.size();
    }
    out.cellStart.clear();
    out.cellStart.reserve(cells + 1);
    out.spans.clear();
    out.spans.reserve(nodes);
    for (const Raster& r : rasters)
        for (int32_t h : r.heads) {
            out.cellStart.push_back(uint32_t(out.spans.size()));
            for (int32_t i = h; i != -1; i = r.nodes[size_t(i)].next) {
                const RasterNode& n = r.nodes[size_t(i)];
                out.spans.push_back({n.lo, n.hi, n.source, n.flags, n.cut});
            }
        }
    out.cellStart.push_back(uint32_t(out.spans.size()));
}

int hardwareThreads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : std::min<int>(int(n), kMaxThreads);
}

// Threads take the next band from a shared counter, so a slow band does not hold up the others,
// and the calling thread works too. A failing band does not stop the rest; of several exceptions,
// the one from the lowest band is thrown.
void parallelBands(int32_t rows, int32_t bands, const std::function<void(int32_t, int32_t, int32_t)>& f,
                   int threads) {
    if (bands <= 0) return;
    threads = std::max(1, std::min({bands, threads, kMaxThreads}));
    std::atomic<int32_t> next{0};
    // A band's exception (an allocation failing) is kept in its own slot and thrown again
    // on the calling thread once every thread has finished.
    std::vector<std::exception_ptr> failed(static_cast<size_t>(bands));
    const auto drain = [&] {
        for (;;) {
            const int32_t b = next.fetch_add(1, std::memory_order_acq_rel);
            if (b >= bands) return;
            try {
                // The 64-bit product cannot overflow, and bands meet without gaps: 10 rows in 3
                // bands give 0 to 3, 3 to 6 and 6 to 10.
                f(int32_t(int64_t(b) * rows / bands), int32_t(int64_t(b + 1) * rows / bands), b);
            } catch (...) {
                failed[size_t(b)] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(size_t(threads - 1));
    for (int i = 1; i < threads; ++i) workers.emplace_back(drain);
    drain();
    // Joining must come before failed is read. Each slot is written by one thread only, so no lock
    // is needed.
    for (std::thread& w : workers) w.join();
    for (const std::exception_ptr& e : failed)
        if (e) std::rethrow_exception(e);
}

}  // namespace walkgrid_detail
