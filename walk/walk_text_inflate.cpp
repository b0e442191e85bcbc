// The inflate step of the walk grid's stored text, bounded by what the declared grid can need.
#include <zlib.h>

#include <algorithm>
#include <limits>

#include "walk/walk_grid.h"

namespace walkgrid_detail {
namespace {

constexpr size_t kHeadBytes = 4 + 13 * 4 + 2 * 5;  // magic, most header floats, two varints
constexpr size_t kPiece = size_t(1) << 16;         // output bytes asked of zlib at a time
constexpr uint64_t kMaxCountBytes = 2;             // a count of at most 4096 as a varint
constexpr uint64_t kMaxVarintBytes = 5;            // a 32-bit varint

// Reads a varint at `at`; false when the bytes end first or it runs past 32 bits.
bool headVarint(const uint8_t* raw, size_t have, size_t& at, uint32_t& v) {
    v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
        if (at >= have) return false;
        const uint8_t b = raw[at++];
        v |= uint32_t(b & 0x7f) << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}

// The largest raw form a grid of the header's width and height can take: kNoBound while the
// header is not all there yet (`ended` false), 0 when it cannot start a valid grid.
constexpr uint64_t kNoBound = std::numeric_limits<uint64_t>::max();
uint64_t rawBound(const uint8_t* raw, size_t have, bool ended) {
    if (have < 4) return ended ? 0 : kNoBound;
    if (raw[0] != 'O' || raw[1] != 'W' || raw[2] != 'G' || raw[3] < '1' || raw[3] > '5') return 0;
    const int version = raw[3] - '0';
    const size_t floats = version >= 4 ? 13 : version == 3 ? 12 : 11;
    size_t at = 4 + floats * 4;
    uint32_t w = 0, h = 0;
    if (!headVarint(raw, have, at, w) || !headVarint(raw, have, at, h))
        return ended || have >= kHeadBytes ? 0 : kNoBound;
    const uint64_t spanTail = version >= 5 ? 3 : version >= 2 ? 2 : 1;
    const uint64_t perCell = kMaxCountBytes + kMaxCellSpans * (2 * kMaxVarintBytes + spanTail);
    const uint64_t cells = uint64_t(w) * h;
    if (cells > kMaxCells) return 0;
    return at + cells * perCell;
}

}  // namespace

bool inflateWalkText(const uint8_t* stream, size_t size, uint32_t n, std::vector<uint8_t>& raw,
                     size_t* inflated) {
    raw.clear();
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(stream);
    z.avail_in = uInt(std::min<size_t>(size, std::numeric_limits<uInt>::max()));
    uint64_t limit = n;  // lowered to the grid's bound once the header is out
    bool bounded = false, ok = false;
    int rc = Z_OK;
    while (true) {
        // One byte past the limit is asked for, so that an overlong stream shows itself.
        const size_t want =
            std::min<uint64_t>(bounded ? kPiece : kHeadBytes, limit + 1 - raw.size());
        const size_t at = raw.size();
        raw.resize(at + want);
        z.next_out = raw.data() + at;
        z.avail_out = uInt(want);
        rc = inflate(&z, Z_NO_FLUSH);
        raw.resize(at + (want - z.avail_out));
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        const bool ended = rc == Z_STREAM_END;
        if (!bounded) {
            const uint64_t b = rawBound(raw.data(), raw.size(), ended);
            if (b == 0) break;
            if (b != kNoBound) {
                bounded = true;
                limit = std::min(limit, b);
            }
        }
        if (raw.size() > limit) break;
        if (ended) {
            ok = raw.size() == n;
            break;
        }
        if (z.avail_out != 0 && z.avail_in == 0) break;  // the stream is cut short
    }
    if (inflated) *inflated = raw.size();
    inflateEnd(&z);
    if (!ok) raw.clear();
    return ok;
}

}  // namespace walkgrid_detail
