// The walk grid: a walkable height field of one world on a regular x/z grid of square cells,
// each cell holding a short list of vertical spans with flags saying whether their tops can be
// stood on. Built from triangles by the builder (walk_build.h), stored as base64 text
// ("OWG" raw form, deflated) in the world description, and read back by decodeWalkGrid.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The build parameters, ten 32-bit floats in this order (copied into WalkGrid::params).
struct WalkParams {
    float cellSize = 0.1f;        // edge of a cell, metres
    float maxStep = 0.4f;         // largest height step a walker takes
    float headroom = 1.6f;        // free height needed above a floor
    float edgeMargin = 0.1f;      // floors nearer the edge than this are only edge band
    float fieldOffset = 0;        // subtracted from the clearance field of the queries
    float seamWidth = 0.25f;      // widest gap between floors that is bridged
    float maxSlope = 30;          // steepest walkable surface, degrees
    float minFloorArea = 0.5f;    // smallest explicit floor region kept without a site
    float range = 50;             // metres around the focus within which geometry counts
    float noInvisibleWalls = 0;   // 0.5 or more: no invisible walls
};
static_assert(sizeof(WalkParams) == 10 * sizeof(float));

// WalkSpan::flags bits.
namespace walkflag {
constexpr uint8_t kFloor = 0x01;     // flat enough, or an explicit floor
constexpr uint8_t kBlock = 0x02;     // from a blocking source
constexpr uint8_t kMark = 0x04;      // from an explicit floor source
constexpr uint8_t kWalk = 0x08;      // inner floor of a kept region
constexpr uint8_t kBridged = 0x10;   // added by seam bridging
constexpr uint8_t kLeftOut = 0x20;   // inner floor of a region left out
constexpr uint8_t kEdge = 0x40;      // walkable edge band
constexpr uint8_t kLedge = 0x80;     // floor of a removed pit or plateau
constexpr uint8_t kWalkable = kWalk | kEdge;
}  // namespace walkflag

// WalkSpan::extra bits.
namespace walkcut {
constexpr uint8_t kTop = 0x01;   // the top comes from cut-out geometry
constexpr uint8_t kAll = 0x02;   // every part comes from cut-out geometry
}  // namespace walkcut

struct WalkSpan {
    float lo = 0;
    float hi = 0;
    uint8_t flags = 0;
    uint8_t clearance = 0;  // centimetres to the edge of the walkable area, at most 255
    float smoothed = 0;     // hi smoothed over the neighbouring cells; never stored
    uint8_t extra = 0;      // cut-out bits
};

struct WalkGrid {
    float params[10] = {};
    float originX = 0;
    float originZ = 0;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> cellStart;  // width*height + 1 entries (none for the empty build)
    std::vector<WalkSpan> spans;
    double area = 0;

    // Recomputes every span's `smoothed` from `hi`: two passes averaging each walkable floor
    // with the nearest walkable floor within maxStep in each cell of its 3x3 neighbourhood.
    // Safe on any grid whose cellStart is consistent with spans. Rows run on the process-wide
    // worker pool (the result does not depend on it).
    void smoothHeights();

    // Queries (walk_queries.cpp). Constant and lock-free; every input may be any float: a
    // non-finite point finds no floor, no room, no push and no hit. Safe on any decoded grid;
    // a hand-made grid whose cellStart does not fit its size answers nothing.

    // Signed clearance (m) at (x, z) for the floor near y: > 0 inside the walkable area.
    // Writes the smoothed floor height and the clearance gradient (x, z) when asked.
    float field(float x, float z, float y, float* heightOut, float* gradOut) const;
    // A floor height in [y - down, y + up] at (x, z) into out; false when there is none.
    bool floorAt(float x, float z, float y, float up, float down, float& out) const;
    // Moves (x, z) by (dx, dz) at floor height y, sliding along the walkable area's edge.
    void move(float& x, float& z, float y, float dx, float dz) const;
    // True when (x, z) is inside, or was moved to a cell centre inside within radius.
    bool roomAt(float& x, float y, float& z, float radius) const;
    // The shortest push (x, z) that keeps a head of this radius clear of solid columns.
    bool headPush(float x, float y, float z, float radius, float push[2]) const;
    // First hit of origin + s * vec, s in [0, 1]: 0 none (t = 2), 1 a floor, 2 an obstacle.
    int trace(const float origin[3], const float vec[3], float& t, float normal[3]) const;

    // The boundary of the walkable area per floor level, by marching squares on the
    // clearance field over each 2 x 2 block of cells (blocks deep inside are passed over).
    // segment(a, b) gets each boundary piece (x, height, z each); fill(a, b, c, whole) gets the
    // inside of each lattice square as triangles, whole when the square lies wholly inside.
    // A grid whose cellStart does not fit its size reports nothing.
    template <class Fill, class Segment>
    void outline(Fill&& fill, Segment&& segment) const {
        outlineRows(0, height, fill, segment);
    }
    // outline of the blocks whose first cell row lies in row0..row1-1 only, in the same
    // order; bands of rows may be traced at once (the grid is only read).
    template <class Fill, class Segment>
    void outlineRows(int32_t row0, int32_t row1, Fill&& fill, Segment&& segment) const;
};

namespace walkgrid_detail {

// The span index range [first, end) of cell (cx, cz) of a grid whose cellStart fits its size,
// clamped to the spans present.
inline void cellSpans(const WalkGrid& g, int cx, int cz, uint32_t& first, uint32_t& end) {
    const size_t i = size_t(cz) * size_t(g.width) + size_t(cx);
    end = g.cellStart[i + 1] < g.spans.size() ? g.cellStart[i + 1] : uint32_t(g.spans.size());
    first = g.cellStart[i] < end ? g.cellStart[i] : end;
}

// The walkable span of cell (cx, cz) whose hi is nearest h within maxStep (the later one on a
// tie), or -1; cells outside the grid have none.
inline int64_t matchingSpan(const WalkGrid& g, int cx, int cz, float h) {
    if (cx < 0 || cz < 0 || cx >= g.width || cz >= g.height) return -1;
    uint32_t first, end;
    cellSpans(g, cx, cz, first, end);
    int64_t best = -1;
    float bestD = 0;
    for (uint32_t k = first; k < end; ++k) {
        const WalkSpan& s = g.spans[k];
        if (!(s.flags & walkflag::kWalkable)) continue;
        const float d = s.hi > h ? s.hi - h : h - s.hi;
        if (!(d <= g.params[1])) continue;
        if (best < 0 || d <= bestD) {
            best = k;
            bestD = d;
        }
    }
    return best;
}

}  // namespace walkgrid_detail

template <class Fill, class Segment>
void WalkGrid::outlineRows(int32_t row0, int32_t row1, Fill&& fill, Segment&& segment) const {
    constexpr int kLattice = 5;         // samples a side of a block's lattice
    constexpr float kDeepCells = 1.5f;  // clearance (in cells) that makes a block deep inside
    const float cell = params[0];
    if (!(cell > 0) || width < 2 || height < 2 ||
        cellStart.size() != size_t(width) * size_t(height) + 1 || cellStart.back() > spans.size())
        return;
    const float deep = kDeepCells * cell + params[4];
    auto cellSpans = [&](int cx, int cz, uint32_t& first, uint32_t& end) {
        walkgrid_detail::cellSpans(*this, cx, cz, first, end);
    };
    auto match = [&](int cx, int cz, float h) {
        return walkgrid_detail::matchingSpan(*this, cx, cz, h);
    };
    const int dx[4] = {0, 1, 1, 0}, dz[4] = {0, 0, 1, 1};
    float value[kLattice][kLattice];
    for (int i = std::max(row0, 0); i + 1 < height && i < row1; ++i)
        for (int j = 0; j + 1 < width; ++j)
            for (int c = 0; c < 4; ++c) {
                uint32_t first, end;
                cellSpans(j + dx[c], i + dz[c], first, end);
                for (uint32_t k = first; k < end; ++k) {
                    if (!(spans[k].flags & walkflag::kWalkable)) continue;
                    const float h = spans[k].hi;
                    // The four cells' matches; an earlier cell with one has this level done.
                    int64_t matched[4];
                    bool handled = false;
                    for (int e = 0; e < c && !handled; ++e) {
                        matched[e] = match(j + dx[e], i + dz[e], h);
                        handled = matched[e] >= 0;
                    }
                    if (handled) continue;
                    for (int e = c; e < 4; ++e) matched[e] = match(j + dx[e], i + dz[e], h);
                    float ch[4];
                    bool inside = true;
                    for (int e = 0; e < 4; ++e) {
                        const int64_t m = matched[e];
                        ch[e] = m >= 0 ? spans[size_t(m)].hi : h;
                        inside =
                            inside && m >= 0 && float(spans[size_t(m)].clearance) * 0.01f >= deep;
                    }
                    if (inside) continue;
                    bool any = false;
                    for (int b = 0; b < kLattice; ++b)
                        for (int a = 0; a < kLattice; ++a) {
                            const float x = originX + cell * (float(j) + 0.5f + float(a) / 4);
                            const float z = originZ + cell * (float(i) + 0.5f + float(b) / 4);
                            value[b][a] = field(x, z, h, nullptr, nullptr);
                            any = any || value[b][a] >= 0;
                        }
                    if (!any) continue;
                    // A point of the lattice at (a, b) in quarter cells, with its height.
                    auto point = [&](float a, float b, float* out) {
                        const float u = a / 4, w = b / 4;
                        out[0] = originX + cell * (float(j) + 0.5f + a / 4);
                        out[1] = (1 - w) * ((1 - u) * ch[0] + u * ch[1]) +
                                 w * ((1 - u) * ch[3] + u * ch[2]);
                        out[2] = originZ + cell * (float(i) + 0.5f + b / 4);
                    };
                    for (int b = 0; b + 1 < kLattice; ++b)
                        for (int a = 0; a + 1 < kLattice; ++a) {
                            const int ca[4] = {a, a + 1, a + 1, a}, cb[4] = {b, b, b + 1, b + 1};
                            float poly[8][3];
                            bool crossing[8];
                            bool leaving[8];
                            int count = 0, insideCorners = 0;
                            for (int e = 0; e < 4; ++e) {
                                const float fa = value[cb[e]][ca[e]];
                                const float fb = value[cb[(e + 1) % 4]][ca[(e + 1) % 4]];
                                if (fa >= 0) {
                                    point(float(ca[e]), float(cb[e]), poly[count]);
                                    crossing[count] = leaving[count] = false;
                                    ++count;
                                    ++insideCorners;
                                }
                                if ((fa >= 0) != (fb >= 0)) {
                                    const float r = fa / (fa - fb);
                                    const float pa =
                                        float(ca[e]) + r * float(ca[(e + 1) % 4] - ca[e]);
                                    const float pb =
                                        float(cb[e]) + r * float(cb[(e + 1) % 4] - cb[e]);
                                    point(pa, pb, poly[count]);
                                    crossing[count] = true;
                                    leaving[count] = fa >= 0;
                                    ++count;
                                }
                            }
                            for (int e = 2; e < count; ++e)
                                fill(poly[0], poly[e - 1], poly[e], insideCorners == 4);
                            for (int e = 0; e < count; ++e) {
                                if (!crossing[e] || !leaving[e]) continue;
                                const int next = (e + 1) % count;
                                if (crossing[next]) segment(poly[e], poly[next]);
                            }
                        }
                }
            }
}

// The grid's text: base64 of (u32 raw length, zlib stream of the raw "OWG5" form). Returns ""
// when compression fails or the raw form would exceed 2^30 bytes (the reader refuses those).
std::string encodeWalkGrid(const WalkGrid& grid);

// Reads a grid text of format versions 1 to 5. The text may be hostile: any damage gives an
// empty pointer (never a partly filled grid, never an exception). The result is smoothed.
std::shared_ptr<WalkGrid> decodeWalkGrid(std::string_view text);

namespace walkgrid_detail {

// Standard base64 with '=' padding and no line breaks.
std::string b64(const std::vector<uint8_t>& bytes);

// The largest raw length a text may declare.
constexpr uint32_t kMaxRawBytes = 1u << 30;
constexpr uint64_t kMaxCells = 1ull << 26;  // largest width*height a text may declare
constexpr uint32_t kMaxCellSpans = 4096;    // most spans one stored cell may hold

// Inflates the zlib `stream` (hostile) into `raw`, which must come out exactly `n` bytes. The
// output grows in pieces and stops at the first byte past min(n, the largest raw form the
// width and height in its header can take), so a text that claims more than its grid can need
// is refused having inflated at most that bound plus one byte. False (raw empty) on any
// damage; `inflated` (may be null) receives the bytes inflated.
bool inflateWalkText(const uint8_t* stream, size_t size, uint32_t n, std::vector<uint8_t>& raw,
                     size_t* inflated = nullptr);

// decodeWalkGrid with a lower ceiling on the declared raw length (for fuzzing, where 1 MiB of
// text may legally inflate past the fuzzer's memory limit).
std::shared_ptr<WalkGrid> decodeWalkGridLimited(std::string_view text, uint32_t maxRawBytes);

// WalkGrid::smoothHeights with its rows spread over `threads` threads (same result);
// kSmoothOnPool runs them on the process-wide worker pool.
constexpr int kSmoothOnPool = 0;
void smoothHeights(WalkGrid& grid, int threads);

// The raw (uncompressed) form that encodeWalkGrid deflates.
std::vector<uint8_t> rawWalkGrid(const WalkGrid& grid);

// Wraps a raw form as a text: base64 of (u32 length, zlib stream). Empty when compression
// fails. Also used by tests to write raw forms of older versions.
std::string packRaw(const std::vector<uint8_t>& raw);

// Heights in 5 mm steps, halves away from zero; values beyond the 32-bit range clamp and NaN
// gives 0.
int32_t quantHeight(float value);

}  // namespace walkgrid_detail
