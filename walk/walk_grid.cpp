// The walk grid's stored text (writer and reader) and its height smoothing.
#include "walk/walk_grid.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "core/bytes.h"
#include "core/par_pool.h"
#include "walk/walk_raster.h"

namespace {
bool isWalkableSpan(const WalkSpan& s) { return (s.flags & walkflag::kWalkable) != 0; }
}  // namespace

namespace walkgrid_detail {
namespace {

constexpr float kHeightStep = 0.005f;       // heights are stored in 5 mm steps
constexpr int kLevel = 6;                   // zlib level of the writer
constexpr float kMinCellSize = 0.01f;
// Deflate expands at most 1032 to 1; a declared raw length beyond that cannot be honest.
constexpr uint64_t kDeflateRatio = 1032;
constexpr uint64_t kRatioSlack = 64;
constexpr size_t kHeaderValues = 13;
constexpr unsigned kMaxVarintBytes = 5;
constexpr size_t kMaxSpanReserve = size_t(1) << 24;  // spans reserved ahead of reading
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

uint32_t floatBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
float bitsFloat(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

void putVarint(std::vector<uint8_t>& out, uint32_t v) {
    while (v >= 0x80) {
        out.push_back(uint8_t(v | 0x80));
        v >>= 7;
    }
    out.push_back(uint8_t(v));
}

uint32_t zigzag(int32_t d) { return (uint32_t(d) << 1) ^ uint32_t(d >> 31); }
int32_t unzigzag(uint32_t z) { return int32_t((z >> 1) ^ (0u - (z & 1))); }

// Rounds to the nearest integer, halves away from zero, clamped to [lo, hi]; NaN gives 0.
int32_t roundClamped(float v, float lo, float hi) {
    if (!(v == v)) return 0;
    const float r = std::round(v);
    if (r <= lo) return int32_t(lo);
    if (r >= hi) return int32_t(hi);
    return int32_t(r);
}

// Cursor over the raw form; a read past the end sets `bad`, which stays set.
struct Cursor {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool bad = false;

    uint8_t byte() {
        if (at >= size) {
            bad = true;
            return 0;
        }
        return data[at++];
    }
    uint32_t u32() {
        uint32_t v = 0;
        if (!bytes::read32(data, size, at, v)) {
            bad = true;
            at = size;
            return 0;
        }
        at += 4;
        return v;
    }
    float f32() { return bitsFloat(u32()); }
    // Unsigned LEB128 of at most five bytes (a fifth byte's high bits are dropped).
    uint32_t varint() {
        if (size - at >= kMaxVarintBytes) {
            // Away from the end no byte needs a bounds check.
            const uint8_t* p = data + at;
            uint32_t v = p[0] & 0x7fu;
            if (p[0] < 0x80) {
                at += 1;
                return v;
            }
            for (unsigned i = 1; i < kMaxVarintBytes; ++i) {
                v |= uint32_t(p[i] & 0x7fu) << (7 * i);
                if (p[i] < 0x80 || i + 1 == kMaxVarintBytes) {
                    at += i + 1;
                    return v;
                }
            }
        }
        uint32_t v = 0;
        for (int i = 0; i < 5; ++i) {
            const uint8_t b = byte();
            if (bad) return 0;
            v |= uint32_t(b & 0x7f) << (7 * i);
            if (!(b & 0x80)) break;
        }
        return v;
    }
    size_t left() const { return size - at; }
};

std::vector<uint8_t> unb64(std::string_view text) {
    int8_t value[256];
    std::memset(value, -1, sizeof value);
    for (int i = 0; i < 64; ++i) value[uint8_t(kAlphabet[i])] = int8_t(i);
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t bits = 0;
    int pending = 0;
    for (char ch : text) {
        if (ch == '=') break;
        const int8_t v = value[uint8_t(ch)];
        if (v < 0) continue;  // white space, line breaks and foreign characters are skipped
        bits = (bits << 6) | uint32_t(v);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            out.push_back(uint8_t(bits >> pending));
        }
    }
    return out;
}

std::shared_ptr<WalkGrid> readRaw(const uint8_t* data, size_t size) {
    Cursor in{data, size};
    if (size < 4 || data[0] != 'O' || data[1] != 'W' || data[2] != 'G' || data[3] < '1' ||
        data[3] > '5')
        return nullptr;
    const int version = data[3] - '0';
    in.at = 4;
    auto grid = std::make_shared<WalkGrid>();
    float* p = grid->params;
    for (int k : {0, 1, 2, 3, 5, 6, 7, 8}) p[k] = in.f32();
    grid->originX = in.f32();
    grid->originZ = in.f32();
    grid->area = double(in.f32());
    p[9] = version >= 3 ? in.f32() : 1.0f;
    p[4] = version >= 4 ? in.f32() : p[3];
    const uint32_t w = in.varint();
    const uint32_t h = in.varint();
    if (in.bad) return nullptr;
    // NaN passes a plain "< 0.01" test, so the finite checks come first.
    if (!std::isfinite(p[0]) || p[0] < kMinCellSize || !std::isfinite(grid->originX) ||
        !std::isfinite(grid->originZ))
        return nullptr;
    if ((w | h) & 0x80000000u) return nullptr;
    const uint64_t cells = uint64_t(w) * h;
    // Every cell takes at least its count byte, so a larger claim cannot be honest.
    if (cells > kMaxCells || cells > in.left()) return nullptr;
    grid->width = int32_t(w);
    grid->height = int32_t(h);

    const uint8_t v1Clearance =
        uint8_t(roundClamped(p[3] * 200.0f, 0.0f, 255.0f));  // twice the margin, in cm
    grid->cellStart.resize(size_t(cells) + 1);
    // A span takes at least two varint bytes and its one to three bytes of flags.
    const size_t spanBytes = version >= 5 ? 5 : version >= 2 ? 4 : 3;
    grid->spans.reserve(std::min((in.left() - size_t(cells)) / spanBytes, kMaxSpanReserve));
    uint32_t base = 0;
    for (uint64_t i = 0; i < cells; ++i) {
        grid->cellStart[size_t(i)] = uint32_t(grid->spans.size());
        const uint32_t count = in.varint();
        if (in.bad || count > kMaxCellSpans) return nullptr;
        uint32_t ref = base;
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t dz = in.varint();
            const uint32_t dh = in.varint();
            WalkSpan s;
            s.flags = in.byte();
            if (version >= 2)
                s.clearance = in.byte();
            else
                s.clearance = (s.flags & walkflag::kWalk) ? v1Clearance : 0;
            if (version >= 5) s.extra = in.byte();
            if (in.bad) return nullptr;
            // Deltas wrap as 32-bit two's complement, as the writer makes them.
            const uint32_t loQ = ref + uint32_t(unzigzag(dz));
            const uint32_t hiQ = loQ + dh;
            s.lo = float(int32_t(loQ)) * kHeightStep;
            s.hi = float(int32_t(hiQ)) * kHeightStep;
            if (k == 0) base = loQ;
            ref = hiQ;
            grid->spans.push_back(s);
        }
    }
    grid->cellStart.back() = uint32_t(grid->spans.size());
    grid->smoothHeights();
    return grid;
}

}  // namespace

int32_t quantHeight(float value) {
    // The largest float below 2^31 and -2^31 bound the conversion.
    return roundClamped(value / kHeightStep, -2147483648.0f, 2147483520.0f);
}

std::string b64(const std::vector<uint8_t>& bytes) {
    std::string out;
    out.reserve(4 * ((bytes.size() + 2) / 3));
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
    }
    const size_t rest = bytes.size() - i;
    if (rest) {
        uint32_t v = uint32_t(bytes[i]) << 16;
        if (rest == 2) v |= uint32_t(bytes[i + 1]) << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::vector<uint8_t> rawWalkGrid(const WalkGrid& g) {
    std::vector<uint8_t> raw = {'O', 'W', 'G', '5'};
    const float header[kHeaderValues] = {g.params[0], g.params[1], g.params[2], g.params[3],
                                         g.params[5], g.params[6], g.params[7], g.params[8],
                                         g.originX,   g.originZ,   float(g.area), g.params[9],
                                         g.params[4]};
    for (float f : header) bytes::put32(raw, floatBits(f));
    putVarint(raw, uint32_t(g.width));
    putVarint(raw, uint32_t(g.height));
    uint32_t base = 0;
    for (size_t i = 1; i < g.cellStart.size(); ++i) {
        const uint32_t first = g.cellStart[i - 1];
        // Entries the spans cannot back (only a hand-made grid has them) give no cell spans.
        const uint32_t end = std::max(first, g.cellStart[i]);
        const uint32_t count = end <= g.spans.size() ? end - first : 0;
        putVarint(raw, count);
        uint32_t ref = base;
        for (uint32_t k = 0; k < count; ++k) {
            const WalkSpan& s = g.spans[first + k];
            const int32_t loQ = quantHeight(s.lo);
            const int64_t up = int64_t(quantHeight(s.hi)) - loQ;
            const uint32_t dh = up < 0 ? 0 : uint32_t(up);
            putVarint(raw, zigzag(int32_t(uint32_t(loQ) - ref)));
            putVarint(raw, dh);
            raw.push_back(s.flags);
            raw.push_back(s.clearance);
            raw.push_back(s.extra);
            if (k == 0) base = uint32_t(loQ);
            // The next span is coded against the top as written, which the reader rebuilds.
            ref = uint32_t(loQ) + dh;
        }
        if (raw.size() > kMaxRawBytes) return raw;
    }
    return raw;
}

std::string packRaw(const std::vector<uint8_t>& raw) {
    uLongf bound = compressBound(uLong(raw.size()));
    std::vector<uint8_t> packed(4 + size_t(bound));
    bytes::wr32(packed.data(), uint32_t(raw.size()));
    if (compress2(packed.data() + 4, &bound, raw.data(), uLong(raw.size()), kLevel) != Z_OK)
        return "";
    packed.resize(4 + size_t(bound));
    return b64(packed);
}

std::shared_ptr<WalkGrid> decodeWalkGridLimited(std::string_view text, uint32_t maxRawBytes) {
    try {
        const std::vector<uint8_t> packed = unb64(text);
        if (packed.size() < 8) return nullptr;
        const uint32_t n = bytes::rd32(packed.data());
        const uint64_t stream = packed.size() - 4;
        if (n > maxRawBytes || n > kMaxRawBytes || n > kDeflateRatio * stream + kRatioSlack ||
            n < 4)
            return nullptr;
        std::vector<uint8_t> raw;
        if (!inflateWalkText(packed.data() + 4, size_t(stream), n, raw)) return nullptr;
        return readRaw(raw.data(), raw.size());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace walkgrid_detail

std::string encodeWalkGrid(const WalkGrid& grid) {
    try {
        const std::vector<uint8_t> raw = walkgrid_detail::rawWalkGrid(grid);
        if (raw.size() > walkgrid_detail::kMaxRawBytes) return "";
        return walkgrid_detail::packRaw(raw);
    } catch (const std::bad_alloc&) {
        return "";
    }
}

std::shared_ptr<WalkGrid> decodeWalkGrid(std::string_view text) {
    return walkgrid_detail::decodeWalkGridLimited(text, walkgrid_detail::kMaxRawBytes);
}

namespace {

// Cells with more walkable spans than this are searched through a sorted copy, so that a
// grid of crowded cells (only a hostile text makes them) smooths in n log n.
constexpr uint32_t kSmallCell = 8;

// The walkable spans of every cell, for the neighbour searches of the smoothing passes.
struct WalkableIndex {
    std::vector<uint32_t> start;   // per cell, into `items`
    std::vector<uint32_t> items;   // span indices; ascending in small cells
    std::vector<float> keys;       // crowded cells: `hi` of items, ascending, one per value
    std::vector<uint32_t> end;     // per cell, the end of its items (crowded: of its values)
};

// The walkable span of cell `c` whose hi is nearest `h` within `step` (on equal differences
// the later span); -1 when there is none.
int64_t nearest(const WalkableIndex& ix, const std::vector<WalkSpan>& spans, size_t c, float h,
                float step) {
    const uint32_t b = ix.start[c], e = ix.end[c];
    int64_t best = -1;
    float bestD = 0;
    const auto consider = [&](uint32_t idx) {
        const float d = std::fabs(spans[idx].hi - h);
        if (!(d <= step)) return;
        if (best < 0 || d < bestD || (d == bestD && idx > best)) {
            best = idx;
            bestD = d;
        }
    };
    if (ix.start[c + 1] - b <= kSmallCell) {
        for (uint32_t k = b; k < e; ++k) consider(ix.items[k]);
        return best;
    }
    // Sorted by hi with one entry per value (the latest span of it): differences grow away
    // from h on both sides, so each side stops at the first entry worse than the best.
    const float* keys = ix.keys.data();
    const uint32_t at = uint32_t(std::lower_bound(keys + b, keys + e, h) - keys);
    for (uint32_t k = at; k > b; --k) {
        const float d = std::fabs(keys[k - 1] - h);
        if (best >= 0 && d > bestD) break;
        if (!(d <= step)) break;
        consider(ix.items[k - 1]);
    }
    for (uint32_t k = at; k < e; ++k) {
        const float d = std::fabs(keys[k] - h);
        if (best >= 0 && d > bestD) break;
        if (!(d <= step)) break;
        consider(ix.items[k]);
    }
    return best;
}

WalkableIndex indexWalkable(const WalkGrid& g) {
    WalkableIndex ix;
    const size_t cells = g.cellStart.size() - 1;
    ix.start.resize(cells + 1);
    ix.items.reserve(g.spans.size());
    ix.keys.resize(0);
    for (size_t c = 0; c < cells; ++c) {
        ix.start[c] = uint32_t(ix.items.size());
        for (uint32_t i = g.cellStart[c]; i < g.cellStart[c + 1]; ++i)
            if (isWalkableSpan(g.spans[i])) ix.items.push_back(i);
    }
    ix.start[cells] = uint32_t(ix.items.size());
    ix.keys.resize(ix.items.size());
    ix.end.assign(ix.start.begin() + 1, ix.start.end());
    std::vector<uint32_t> order;
    for (size_t c = 0; c < cells; ++c) {
        const uint32_t b = ix.start[c], e = ix.start[c + 1];
        if (e - b <= kSmallCell) continue;
        order.assign(ix.items.begin() + b, ix.items.begin() + e);
        std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
            return g.spans[x].hi < g.spans[y].hi;
        });
        // Keep the latest span of each value.
        uint32_t n = 0;
        for (size_t k = 0; k < order.size(); ++k) {
            const float hk = g.spans[order[k]].hi;
            if (n > 0 && ix.keys[b + n - 1] == hk) {
                ix.items[b + n - 1] = std::max(ix.items[b + n - 1], order[k]);
                continue;
            }
            ix.keys[b + n] = hk;
            ix.items[b + n] = order[k];
            ++n;
        }
        ix.end[c] = b + n;
    }
    return ix;
}

}  // namespace

void walkgrid_detail::smoothHeights(WalkGrid& g, int threads) {
    for (WalkSpan& s : g.spans) s.smoothed = s.hi;
    if (g.cellStart.empty() || g.width <= 0 || g.height <= 0 ||
        g.cellStart.size() != size_t(g.width) * size_t(g.height) + 1 ||
        g.cellStart.back() > g.spans.size())
        return;
    if (std::none_of(g.spans.begin(), g.spans.end(), isWalkableSpan)) return;
    const float step = g.params[1];
    const WalkableIndex ix = indexWalkable(g);
    const int32_t width = g.width, height = g.height;
    const std::vector<uint32_t>& cellStart = g.cellStart;
    std::vector<WalkSpan>& spans = g.spans;
    std::vector<float> next(spans.size());
    // Each pass reads only the previous pass's values, so its rows may run on threads.
    const auto passRows = [&](int32_t r0, int32_t r1, int32_t) {
        for (int32_t cz = r0; cz < r1; ++cz) {
            for (int32_t cx = 0; cx < width; ++cx) {
                const size_t cell = size_t(cz) * size_t(width) + size_t(cx);
                for (uint32_t i = cellStart[cell]; i < cellStart[cell + 1]; ++i) {
                    const WalkSpan& s = spans[i];
                    if (!isWalkableSpan(s)) {
                        next[i] = s.smoothed;
                        continue;
                    }
                    double sum = 0;
                    int count = 0;
                    for (int32_t z = std::max(0, cz - 1); z <= std::min(height - 1, cz + 1); ++z)
                        for (int32_t x = std::max(0, cx - 1); x <= std::min(width - 1, cx + 1);
                             ++x) {
                            const int64_t t = nearest(
                                ix, spans, size_t(z) * size_t(width) + size_t(x), s.hi, step);
                            if (t < 0) continue;
                            sum += spans[size_t(t)].smoothed;
                            ++count;
                        }
                    // Its own cell always answers unless maxStep is negative or NaN.
                    next[i] = count ? float(sum / count) : s.smoothed;
                }
            }
        }
    };
    for (int pass = 0; pass < 2; ++pass) {
        if (threads == kSmoothOnPool)
            par::Pool::get().forEach(uint64_t(height), [&](uint64_t row) {
                passRows(int32_t(row), int32_t(row) + 1, 0);
            });
        else if (threads > 1)
            parallelBands(height, threads, passRows, threads);
        else
            passRows(0, height, 0);
        for (size_t i = 0; i < spans.size(); ++i) spans[i].smoothed = next[i];
    }
}

void WalkGrid::smoothHeights() {
    walkgrid_detail::smoothHeights(*this, walkgrid_detail::kSmoothOnPool);
}
