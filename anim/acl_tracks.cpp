// ACL compressed transform tracks: validity check, structural pass, sampling, lossless writer.
// Compiled without contracted multiply-adds (acl_fp.cmake): every product and sum rounds on
// its own, in the order the format's own decoder uses, so results match it bit for bit.
#include "anim/acl_tracks.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/bytes.h"

namespace acltracks {

namespace {

using bytes::rd16;
using bytes::rd32;

constexpr uint8_t kTransformTracks = 12;     // track type qvvf
constexpr size_t kTracksHeader = 32;         // the transform tracks header starts here
constexpr size_t kTransformHeaderSize = 52;
// A stripped clip's segment header has the same first 16 bytes plus one word at offset 16, the
// stored-sample bits that inspect reads.
constexpr size_t kPlainSegmentHeader = 16;
constexpr size_t kStrippedSegmentHeader = 20;
constexpr uint32_t kRotationDropWVariable = 3;
constexpr uint32_t kFlagHasScale = 1u << 0;
constexpr uint32_t kFlagDefaultScaleOne = 1u << 1;
constexpr uint32_t kFlagScaleVariable = 1u << 2;
constexpr uint32_t kFlagTranslationVariable = 1u << 3;
constexpr uint32_t kRotationFormatShift = 4;
constexpr uint32_t kRotationFormatMask = 0xF;
constexpr uint32_t kFlagDatabase = 1u << 8;
constexpr uint32_t kFlagTrivialDefaults = 1u << 9;
constexpr uint32_t kFlagStripped = 1u << 10;
constexpr uint32_t kFlagWrap = 1u << 30;
// With at most 23 bits, a packed integer and its divisor 2^n - 1 both fit a float's 24-bit
// significand, so neither is rounded before the multiplication.
constexpr uint32_t kMaxBitCount = 23;
constexpr uint32_t kRawComponentBits = 32;
constexpr uint32_t kMaxStrippedSamples = 32;
// encode appends this many zero bytes, so even the last raw component of its stream leaves more
// than eight bytes to load and readBits stays on its fast path.
constexpr uint32_t kTrailingPadding = 15;
constexpr uint32_t kFnvBasis = 0x811C9DC5u;
constexpr uint32_t kFnvPrime = 0x01000193u;
constexpr float kByteScale = 1.0f / 255.0f;
constexpr float kU16Scale = 1.0f / 65535.0f;

// 1 / (2^n - 1) as float32, the factor that turns an n-bit integer into [0, 1].
constexpr auto kBitScale = [] {
    struct Table {
        float v[kMaxBitCount + 1];
    } t{};
    // Entry 0 stays zero and is not used: keyValue handles bit count 0 before it looks up a scale.
    // Entry 8, for example, is 1/255.
    for (uint32_t n = 1; n <= kMaxBitCount; ++n) t.v[n] = 1.0f / float((1u << n) - 1u);
    return t;
}();

inline float f32(const uint8_t* p) {
    uint32_t u = rd32(p);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Rounds up to a multiple of `to`: 5 to 4 gives 8, and 8 stays 8. `to` must not be zero.
inline uint64_t roundUp(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

// `n` (1 to 32) bits MSB first from bit `bit` of the buffer; the caller checked the range.
[[gnu::always_inline]] inline uint32_t readBits(const uint8_t* d, size_t size, uint64_t bit, uint32_t n) {
    // Loads the eight bytes that hold the first bit, shifts away the bits before it, then keeps
    // the top n. For bit 13 and n = 5 it loads from byte 1, shifts left by 5 and right by 59. At
    // most 7 + 32 = 39 bits are needed, so one load is enough. n = 0 would shift by 64, which is
    // undefined.
    const size_t at = size_t(bit >> 3);
    uint64_t w = 0;
    if (at + 8 <= size) [[likely]] {
        std::memcpy(&w, d + at, 8);
        // The stream is MSB first, so the first byte in memory must become the top byte of the
        // word.
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    } else {
        // Near the end of a buffer without trailing padding: bytes past it read as zero.
        for (size_t i = 0; i < 8; ++i) w = w << 8 | (at + i < size ? d[at + i] : 0);
    }
    return uint32_t((w << (bit & 7)) >> (64 - n));
}

inline float bitsToFloat(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Rebuilds w from the unit length of the quaternion. Rounding can push the squares slightly above
// 1, and fabs keeps the root from becoming NaN then. The result is never negative, which is why
// encode flips quaternions to a non-negative w. The order of the subtractions affects the last
// bit.
inline float dropWToW(float x, float y, float z) {
    return std::sqrt(std::fabs(((1.0f - x * x) - y * y) - z * z));
}

// Bits of one sample of an animated sub-track with format byte `b`.
inline uint32_t subTrackBits(uint32_t b, uint32_t raw) { return b == raw ? 3 * kRawComponentBits : 3 * b; }

}  // namespace

// Each byte is XORed in before the multiplication, which wraps modulo 2^32. Zero bytes of input
// return the basis.
uint32_t fnv1a(const uint8_t* p, size_t n) {
    uint32_t h = kFnvBasis;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * kFnvPrime;
    return h;
}

// The order matters: the caller's size is checked before any field is read, and the size field is
// checked before it limits the hash. The hash comes last because it walks the whole buffer.
bool valid(const uint8_t* data, size_t size) {
    if (!data || size < kMinBufferSize) return false;
    if (reinterpret_cast<uintptr_t>(data) % 16 != 0) return false;
    const uint32_t bufferSize = rd32(data);
    if (bufferSize < kMinBufferSize || bufferSize > size) return false;
    if (rd32(data + 8) != kTag || data[14] != 0) return false;
    const uint16_t version = rd16(data + 12);
    if (version < kFirstVersion || version > kLastVersion) return false;
    // The hash starts at byte 8, so it leaves out the size and itself. bufferSize is at least 32
    // here, so the subtraction cannot wrap.
    return fnv1a(data + 8, bufferSize - 8) == rd32(data + 4);
}

// Clamped clips have one interval fewer than samples, while wrapping clips add the interval from
// the last sample back to the first. With 31 samples at 30 per second that is 1 second clamped and
// 31/30 wrapped.
float duration(uint16_t version, uint32_t flags, uint32_t samples, float rate) {
    // The wrap bit counts only from version 8 on; inspect applies the same condition, and the two
    // must agree.
    const bool wrap = version >= 8 && (flags & kFlagWrap);
    if (!wrap) {
        if (samples == 0) return 0;
        if (samples == 1) return INFINITY;
        return float(samples - 1) / rate;
    }
    if (samples == 0 || samples == 0xFFFFFFFFu) return 0;
    return float(samples) / rate;
}

// Every early return leaves decodable false, because it is set by the last statement only. Header
// fields read up to that point stay filled in, but the segment list is moved in only on success.
void inspect(const uint8_t* d, size_t avail, Layout& L) {
    L = Layout();
    if (!d || avail < kMinBufferSize) return;
    const uint32_t size = rd32(d);
    // Both headers, 32 + 52 = 84 bytes, must fit before the fields below are read; this is
    // stricter than the 32 bytes valid asks for.
    if (size < kTracksHeader + kTransformHeaderSize || size > avail) return;
    // Written with a subtraction so that no sum can overflow: for size 100, at = 90 and n = 11
    // fail because 11 > 10.
    const auto inside = [size](uint64_t at, uint64_t n) { return at <= size && n <= size - at; };

    L.version = rd16(d + 12);
    L.trackCount = rd32(d + 16);
    L.sampleCount = rd32(d + 20);
    L.rate = f32(d + 24);
    L.flags = rd32(d + 28);
    const uint32_t flags = L.flags;
    if (d[15] != kTransformTracks || L.version < kFirstVersion || L.version > kLastVersion) return;
    // Sample counts of zero must stop here, since sample computes N - 1 on unsigned values and
    // divides by the rate.
    if (!(std::isfinite(L.rate) && L.rate > 0) || L.trackCount == 0 || L.sampleCount == 0) return;
    L.hasScale = flags & kFlagHasScale;
    // One encoding is decoded: rotations without w and variable bit counts for every type. The
    // scale format matters only when the clip has scale.
    if (((flags >> kRotationFormatShift) & kRotationFormatMask) != kRotationDropWVariable ||
        !(flags & kFlagTranslationVariable) || (L.hasScale && !(flags & kFlagScaleVariable)) ||
        (flags & kFlagDatabase))
        return;
    L.wrap = L.version >= 8 && (flags & kFlagWrap);
    L.stripped = flags & kFlagStripped;
    L.defaultScale = (flags & kFlagDefaultScaleOne) ? 1.0f : 0.0f;
    // The format byte that marks raw floats is 32 up to version 8 and 31 after it. The components
    // themselves take 32 bits either way.
    L.rawBits = L.version <= 8 ? 32 : 31;

    // Offsets stored in the buffer count from here, byte 32, so each one gets kTracksHeader added
    // before use.
    const uint8_t* T = d + kTracksHeader;
    const uint32_t segmentCount = rd32(T);
    const uint32_t formatCount = rd32(T + 4);
    for (int t = 0; t < 3; ++t) {
        L.animated[t] = rd32(T + 8 + 4 * t);
        L.constants[t] = rd32(T + 20 + 4 * t);
    }
    const uint32_t segmentsAt = rd32(T + 36), typesAt = rd32(T + 40);
    const uint32_t constantsAt = rd32(T + 44), rangesAt = rd32(T + 48);
    // Without scale there is no third set of type words to check these counts against, and they
    // would still shift the sizes computed below.
    if (!L.hasScale && (L.animated[2] || L.constants[2])) return;
    if (segmentCount == 0) return;

    // Sub-track types: two bits a track, the first track of a word in its top bits.
    const uint64_t words = (uint64_t(L.trackCount) + 15) / 16;
    const int typeCount = L.hasScale ? 3 : 2;
    // Widened to 64 bits first, since a stored offset near 2^32 would wrap and seem to lie inside
    // the buffer.
    const uint64_t typesOff = kTracksHeader + uint64_t(typesAt);
    // This also bounds the loops below: a huge track count fails here unless the buffer really
    // holds its type words.
    if (!inside(typesOff, 4 * words * typeCount)) return;
    for (int t = 0; t < typeCount; ++t) {
        uint32_t count[3] = {};
        for (uint32_t i = 0; i < L.trackCount; ++i) {
            // Each type has its own run of `words` words. With 20 tracks there are two a type, so
            // the translation kind of track 17 is in word 1 * 2 + 1 = 3, shifted down by (15 - 1)
            // * 2 = 28.
            const uint32_t word = rd32(d + typesOff + 4 * (t * words + i / 16));
            const uint32_t kind = (word >> ((15 - i % 16) * 2)) & 3;
            // The value 3 is no kind and would index past count.
            if (kind > kAnimated) return;
            if (i < uint32_t(kMaxDecodedTracks)) {
                L.kind[i][t] = uint8_t(kind);
                // The index is the number of earlier tracks of the same kind. Only tracks below
                // 256 get here, so it is at most 255 and fits a byte.
                L.index[i][t] = uint8_t(count[kind]);
            }
            // Tracks past the decoded limit are still counted, because the totals must match the
            // header.
            ++count[kind];
        }
        // Region sizes come from the header counts and indices from the type words, so a mismatch
        // would let an index point outside its region.
        if (count[kConstant] != L.constants[t] || count[kAnimated] != L.animated[t]) return;
    }

    // Rotation format bytes fill whole groups of four, so 5 animated rotations take 8 bytes and
    // the translation bytes start at 8.
    L.rotationFormats = uint32_t(roundUp(L.animated[0], 4));
    const uint64_t animatedTotal = uint64_t(L.animated[0]) + L.animated[1] + L.animated[2];
    if (uint64_t(L.rotationFormats) + L.animated[1] + L.animated[2] != formatCount) return;
    const uint64_t constOff = kTracksHeader + uint64_t(constantsAt);
    // A constant of any type takes three floats, 12 bytes; a rotation's w is not stored.
    if (!inside(constOff, 12 * (uint64_t(L.constants[0]) + L.constants[1] + L.constants[2]))) return;
    L.constantAt[0] = uint32_t(constOff);
    L.constantAt[1] = uint32_t(constOff + 12ull * L.constants[0]);
    L.constantAt[2] = uint32_t(constOff + 12ull * (uint64_t(L.constants[0]) + L.constants[1]));
    const uint64_t rangeOff = kTracksHeader + uint64_t(rangesAt);
    // A clip range is three minimums and three extents, 24 bytes for each animated sub-track.
    if (!inside(rangeOff, 24 * animatedTotal)) return;
    L.clipRangeAt[0] = uint32_t(rangeOff);
    L.clipRangeAt[1] = uint32_t(rangeOff + 24ull * L.animated[0]);
    L.clipRangeAt[2] = uint32_t(rangeOff + 24ull * (uint64_t(L.animated[0]) + L.animated[1]));

    // Segment starts: 0, then strictly increasing, all inside the clip.
    const uint64_t startsOff = kTracksHeader + kTransformHeaderSize;
    // The start table directly follows the transform header and exists only with several segments;
    // a lone segment starts at 0.
    if (segmentCount > 1) {
        if (!inside(startsOff, 4ull * segmentCount)) return;
        if (rd32(d + startsOff) != 0) return;
        for (uint32_t s = 1; s < segmentCount; ++s) {
            const uint32_t st = rd32(d + startsOff + 4ull * s);
            // Strict order below the sample count means no segment is empty, and findSegment
            // depends on the sorting and on the first start being 0.
            if (st <= rd32(d + startsOff + 4ull * (s - 1)) || st >= L.sampleCount) return;
        }
    }
    const uint64_t headerSize = L.stripped ? kStrippedSegmentHeader : kPlainSegmentHeader;
    const uint64_t headersOff = kTracksHeader + uint64_t(segmentsAt);
    // Must come before the allocation below, as it limits segmentCount to what the buffer can
    // hold.
    if (!inside(headersOff, headerSize * segmentCount)) return;

    const uint32_t raw = L.rawBits;
    std::vector<Segment> segments(segmentCount);
    uint64_t previousEnd = 0;  // segment data follow one another, so the pass stays linear
    for (uint32_t s = 0; s < segmentCount; ++s) {
        Segment& g = segments[s];
        const uint8_t* h = d + headersOff + headerSize * s;
        g.start = segmentCount > 1 ? rd32(d + startsOff + 4ull * s) : 0;
        // A segment ends where the next one starts and the last ends with the clip: starts 0 and
        // 16 in a clip of 30 samples give 16 and 14.
        const uint32_t next = s + 1 < segmentCount ? rd32(d + startsOff + 4ull * (s + 1)) : L.sampleCount;
        g.samples = next - g.start;
        g.poseBits = rd32(h);
        g.rotationBits = rd32(h + 4);
        g.translationBits = rd32(h + 8);
        uint64_t storedSamples = g.samples;
        if (L.stripped) {
            // The keyframe search needs the segment's first and last sample present.
            g.stored = rd32(h + 16);
            const uint32_t first = 1u << 31;
            // The limit of 32 samples is tested first, which keeps the shift at 31 or less.
            if (g.samples > kMaxStrippedSamples || !(g.stored & first) || !(g.stored & (first >> (g.samples - 1))))
                return;
            // Dropped samples take no room in the stream, so its length follows from the set bits.
            storedSamples = uint32_t(std::popcount(g.stored));
        }
        const uint64_t formatsOff = kTracksHeader + uint64_t(rd32(h + 12));
        if (formatsOff < previousEnd || !inside(formatsOff, formatCount)) return;
        g.formats = uint32_t(formatsOff);
        uint64_t bits[3] = {};
        for (int t = 0; t < 3; ++t) {
            // The padding bytes after the last rotation format are skipped, whatever they hold.
            const uint64_t first = t == 0 ? 0 : t == 1 ? L.rotationFormats : L.rotationFormats + L.animated[1];
            for (uint32_t a = 0; a < L.animated[t]; ++a) {
                const uint32_t b = d[formatsOff + first + a];
                if (b != raw && b > kMaxBitCount) return;
                if (b == 0 && segmentCount == 1) return;  // no segment range to hold the value
                bits[t] += subTrackBits(b, raw);
            }
        }
        // sample uses the header's bit counts to find each part of a frame but advances by the
        // format bytes within it, so both must agree. Scale bits have no field of their own and
        // are the remainder of poseBits.
        if (bits[0] != g.rotationBits || bits[1] != g.translationBits ||
            bits[0] + bits[1] + bits[2] != g.poseBits)
            return;
        uint64_t streamOff = formatsOff + formatCount;
        if (segmentCount > 1) {
            // Segment ranges are 2-byte aligned and take six bytes for each format byte, padding
            // included, which keeps every rotation group 24 bytes long.
            const uint64_t rangesOff = roundUp(streamOff, 2);
            if (!inside(rangesOff, 6ull * formatCount)) return;
            g.ranges = uint32_t(rangesOff);
            streamOff = rangesOff + 6ull * formatCount;
        }
        streamOff = roundUp(streamOff, 4);
        // Frames follow one another without padding, and only the whole stream is rounded up to
        // bytes: 3 samples of 45 bits make 135 bits, or 17 bytes.
        const uint64_t streamBytes = (storedSamples * g.poseBits + 7) / 8;
        if (!inside(streamOff, streamBytes)) return;
        g.stream = uint32_t(streamOff);
        previousEnd = streamOff + streamBytes;
    }
    L.segments = std::move(segments);
    L.decodedTracks = std::min<uint32_t>(L.trackCount, kMaxDecodedTracks);
    L.decodable = true;
}

namespace {

// What every sub-track of one sample needs.
struct Ctx {
    const Layout& L;
    const uint8_t* d;
    // The size field of the buffer, which tells readBits where its eight-byte load would run past
    // the end.
    size_t size;
    bool several;  // more than one segment: segment ranges exist
};

// Index of an animated sub-track's format byte (and of its segment range entry).
template <int T>
inline uint32_t formatIndex(const Layout& L, uint32_t a) {
    // With 5 animated rotations, padded to 8, and 3 animated translations, translation 1 has index
    // 9 and scale 0 has index 11.
    if constexpr (T == 0) return a;
    if constexpr (T == 1) return L.rotationFormats + a;
    return L.rotationFormats + L.animated[1] + a;
}

// Clip range of animated sub-track `a`: rotations in groups of four (structure of arrays),
// vectors one by one.
template <int T>
[[gnu::always_inline]] inline void clipRange(const Ctx& c, uint32_t a, float mn[3], float ext[3]) {
    if constexpr (T == 0) {
        const uint32_t group = a / 4, lane = a % 4;
        // The last group is packed to its real width, unlike the format bytes and segment ranges,
        // which are padded. With 6 rotations, group 1 has width 2, so rotation 5 starts at byte 96
        // + 4 = 100, its minimums are at 100, 108 and 116, and its extents begin at 124.
        const uint32_t width = std::min<uint32_t>(4, c.L.animated[0] - group * 4);
        const uint8_t* r = c.d + c.L.clipRangeAt[0] + 96ull * group + 4 * lane;
        for (int k = 0; k < 3; ++k) {
            mn[k] = f32(r + 4 * width * k);
            ext[k] = f32(r + 4 * width * (3 + k));
        }
    } else {
        const uint8_t* r = c.d + c.L.clipRangeAt[T] + 24ull * a;
        for (int k = 0; k < 3; ++k) {
            mn[k] = f32(r + 4 * k);
            ext[k] = f32(r + 12 + 4 * k);
        }
    }
}

// One animated sub-track in one segment: its bit count and what the segment range gives.
struct Quant {
    uint32_t b;
    float u0[3];              // bit count 0: the value held through the segment
    // Fractions of the clip range, not track units. They stay unset for raw data, for bit count 0
    // and in clips with one segment.
    float segMin[3], segExt[3];
};

// Reads the format byte and, where one applies, the segment range of one sub-track. The result
// holds for the whole segment, so animatedPair can use it for both keys.
template <int T>
[[gnu::always_inline]] inline void quant(const Ctx& c, const Segment& g, uint32_t a, Quant& q) {
    const uint32_t f = formatIndex<T>(c.L, a);
    q.b = c.d[g.formats + f];
    // Raw values skip both ranges, and a single segment has no range bytes. Bit count 0 cannot
    // occur with a single segment, because inspect refuses it.
    if (!c.several || q.b == c.L.rawBits) return;
    if constexpr (T == 0) {
        const uint32_t lane = a % 4;
        // These groups are always four lanes wide, 24 bytes, even when the last one is only partly
        // used.
        const uint8_t* r = c.d + g.ranges + 24ull * (a / 4);
        // For lane 2 and component 1 the high byte is r[10] and the low byte r[14].
        if (q.b == 0) {
            // 16-bit fractions, high byte in the min row, low byte in the next one.
            for (int k = 0; k < 3; ++k) q.u0[k] = float(uint32_t(r[8 * k + lane]) << 8 | r[8 * k + 4 + lane]) * kU16Scale;
        } else {
            for (int k = 0; k < 3; ++k) {
                q.segMin[k] = float(r[4 * k + lane]) * kByteScale;
                q.segExt[k] = float(r[12 + 4 * k + lane]) * kByteScale;
            }
        }
    } else {
        // f already counts the padded rotation entries, so the vector entries start after the last
        // full rotation group.
        const uint8_t* r = c.d + g.ranges + 6ull * f;
        if (q.b == 0) {
            for (int k = 0; k < 3; ++k) q.u0[k] = float(rd16(r + 2 * k)) * kU16Scale;
        } else {
            for (int k = 0; k < 3; ++k) {
                q.segMin[k] = float(r[k]) * kByteScale;
                q.segExt[k] = float(r[3 + k]) * kByteScale;
            }
        }
    }
}

// The value at bit `bit` of the stream; advances `bit` past the sample.
[[gnu::always_inline]] inline void keyValue(const Ctx& c, const Quant& q, const float mn[3], const float ext[3], uint64_t& bit,
                     float v[3]) {
    // Raw components are final values and pass neither range.
    if (q.b == c.L.rawBits) {
        for (int k = 0; k < 3; ++k) v[k] = bitsToFloat(readBits(c.d, c.size, bit + 32 * k, 32));
        bit += 3 * kRawComponentBits;
        return;
    }
    float u[3];
    // A held value has no bits in the stream, so `bit` must stay where it is.
    if (q.b == 0) {
        for (int k = 0; k < 3; ++k) u[k] = q.u0[k];
    } else {
        // The integer becomes a fraction of the segment range, then of the clip range, then a
        // value. Take 8 bits holding 255: that is 1; with segment extent 0.5 and minimum 0.2 it
        // becomes 0.7; with clip extent 10 and minimum -5 the result is 2.
        const float scale = kBitScale.v[q.b];
        for (int k = 0; k < 3; ++k) u[k] = float(readBits(c.d, c.size, bit + uint64_t(q.b) * k, q.b)) * scale;
        bit += 3 * q.b;
        if (c.several)
            for (int k = 0; k < 3; ++k) u[k] = u[k] * q.segExt[k] + q.segMin[k];
    }
    for (int k = 0; k < 3; ++k) v[k] = u[k] * ext[k] + mn[k];
}

// Animated sub-track `a` of type T at both keys; bit0/bit1 are the keys' running offsets.
template <int T>
[[gnu::always_inline]] inline void animatedPair(const Ctx& c, uint32_t a, const Segment& g0, const Segment& g1, uint64_t& bit0,
                         uint64_t& bit1, float va[3], float vb[3]) {
    // The clip range belongs to the whole clip, so one read serves both keys even when they lie in
    // different segments.
    float mn[3], ext[3];
    clipRange<T>(c, a, mn, ext);
    Quant q0{};
    quant<T>(c, g0, a, q0);
    keyValue(c, q0, mn, ext, bit0, va);
    // Comparing addresses is enough, as both references point into the same segment list. The
    // second key then reuses the format and range already read.
    if (&g1 == &g0) {
        keyValue(c, q0, mn, ext, bit1, vb);
    } else {
        Quant q1{};
        quant<T>(c, g1, a, q1);
        keyValue(c, q1, mn, ext, bit1, vb);
    }
}

// Finds the first segment that starts after the key and steps back one. With starts 0, 16 and 32,
// key 16 gives 2 and then 1. Since the first start is 0, the subtraction cannot go below zero.
inline uint32_t findSegment(const Layout& L, uint32_t key) {
    const auto it = std::upper_bound(L.segments.begin(), L.segments.end(), key,
                                     [](uint32_t k, const Segment& s) { return k < s.start; });
    return uint32_t(it - L.segments.begin()) - 1;
}

// In this form finite inputs give exactly a at alpha 0 and exactly b at alpha 1.
inline float lerp(float a, float b, float alpha) { return b * alpha + (a - a * alpha); }

// Default and constant sub-tracks take nothing from the stream, so the bit offsets move only in
// the animated branch.
template <int T>
[[gnu::always_inline]] inline void vectorTrack(const Ctx& c, uint8_t kind, uint32_t index, float def, const Segment& g0,
                        const Segment& g1, uint64_t& bit0, uint64_t& bit1, float alpha, float v[3]) {
    if (kind == kDefault) {
        v[0] = v[1] = v[2] = def;
    } else if (kind == kConstant) {
        const uint8_t* p = c.d + c.L.constantAt[T] + 12ull * index;
        for (int k = 0; k < 3; ++k) v[k] = f32(p + 4 * k);
    } else {
        float a[3], b[3];
        animatedPair<T>(c, index, g0, g1, bit0, bit1, a, b);
        for (int k = 0; k < 3; ++k) v[k] = lerp(a[k], b[k], alpha);
    }
}

}  // namespace

int sample(const Layout& L, const uint8_t* d, float t, Rounding rounding, Transform* out, int maxTracks) {
    if (!L.decodable || !d || !out || maxTracks <= 0 || !std::isfinite(t)) return 0;
    const uint32_t N = L.sampleCount;
    const float R = L.rate;
    // A clamped clip of one sample gets length 0 here, although duration reports it as infinite,
    // so any finite t lands on its only key.
    const float D = L.wrap ? float(N) / R : (N > 1 ? float(N - 1) / R : 0.0f);
    if (t < 0) t = 0;
    if (t > D) t = D;

    // Clip-level keys and alpha.
    float x = t * R;
    // Converting a float of 2^32 or more to uint32_t is undefined, so the range is tested first.
    uint32_t k0 = x < 4294967296.0f ? uint32_t(x) : 0xFFFFFFFFu;
    uint32_t k1;
    if (L.wrap) {
        // Reached when t equals the full wrapped duration: 30 samples at 30 per second and t = 1
        // give x = 30, past the last key 29, so the pose is that of key 0.
        if (k0 > N - 1) {
            x = 0;
            k0 = k1 = 0;
        } else {
            // The last key of a wrapping clip blends towards key 0.
            k1 = k0 + 1 >= N ? 0 : k0 + 1;
        }
    } else {
        k0 = std::min(k0, N - 1);  // only a rate near the float limits gets here past the end
        k1 = std::min(k0 + 1, N - 1);
    }
    float alpha = x - float(k0);
    // Rounding moves alpha but keeps both keys; Nearest sends exactly 0.5 to 1. It must come
    // before the stripped branch, which places the rounded position between stored samples.
    switch (rounding) {
    case Rounding::None: break;
    case Rounding::Floor: alpha = 0; break;
    case Rounding::Ceil: alpha = 1; break;
    case Rounding::Nearest: alpha = std::floor(alpha + 0.5f); break;
    }

    const uint32_t s0 = findSegment(L, k0);
    const uint32_t s1 = (L.wrap && k1 == 0) ? 0 : findSegment(L, k1);
    const Segment& g0 = L.segments[s0];
    const Segment& g1 = L.segments[s1];
    uint32_t p0 = k0 - g0.start, p1 = k1 - g1.start;
    if (L.stripped) {
        // Only the stored samples remain: interpolate between the nearest stored neighbours.
        const float si = alpha + float(k0);
        // Say samples 0, 3 and 7 are stored and the position is 5.5, so p0 = 5 and p1 = 6. The
        // first mask keeps samples 0 to 5 and its lowest set bit gives 3; the second keeps samples
        // from 6 on and its highest gives 7. Neither masked value is zero, because inspect
        // requires the first and last sample of a segment.
        const uint32_t j0 = 31 - uint32_t(std::countr_zero(g0.stored & (0xFFFFFFFFu << (31 - p0))));
        const uint32_t j1 = uint32_t(std::countl_zero(g1.stored & (0xFFFFFFFFu >> p1)));
        const uint32_t c0 = g0.start + j0, c1 = g1.start + j1;
        // Equal keys would divide by zero. In the example above alpha becomes (5.5 - 3) / (7 - 3)
        // = 0.625. c0 lies after c1 only when a wrapping clip goes from its last sample to its
        // first, which are one step apart.
        if (c0 == c1)
            alpha = 0;
        else if (c0 < c1)
            alpha = (si - float(c0)) / float(c1 - c0);
        else
            alpha = si - float(c0);
        // Turns a sample index into a frame number in the stream by counting the stored samples
        // before it: 3 becomes frame 1 and 7 becomes frame 2.
        p0 = uint32_t(std::popcount(g0.stored & ~(0xFFFFFFFFu >> j0)));
        p1 = uint32_t(std::popcount(g1.stored & ~(0xFFFFFFFFu >> j1)));
    }
    // Running bit offsets of the rotation, translation and scale parts of each key's frame.
    const uint64_t f0 = uint64_t(g0.stream) * 8 + uint64_t(p0) * g0.poseBits;
    const uint64_t f1 = uint64_t(g1.stream) * 8 + uint64_t(p1) * g1.poseBits;
    // A frame holds all rotations, then all translations, then all scales, but the loop below goes
    // track by track, so each part needs its own offset for each key.
    uint64_t r0 = f0, r1 = f1;
    uint64_t t0 = f0 + g0.rotationBits, t1 = f1 + g1.rotationBits;
    uint64_t c0 = t0 + g0.translationBits, c1 = t1 + g1.translationBits;

    const Ctx c{L, d, rd32(d), L.segments.size() > 1};
    const int n = std::min<int>(int(L.decodedTracks), maxTracks);
    const float defaultScale = L.defaultScale;
    // Tracks must be visited in order from 0, since an animated sub-track is found only by the
    // bits that earlier ones have consumed. Stopping early is fine.
    for (int i = 0; i < n; ++i) {
        Transform& o = out[i];
        const uint32_t ri = L.index[i][0];
        switch (L.kind[i][0]) {
        case kDefault:
            o.rotation[0] = o.rotation[1] = o.rotation[2] = 0;
            o.rotation[3] = 1;
            break;
        case kConstant: {
            const uint32_t group = ri / 4, lane = ri % 4;
            // Constant rotations are grouped like the clip ranges: full groups take 48 bytes and
            // the last is packed to its real width.
            const uint32_t width = std::min<uint32_t>(4, L.constants[0] - group * 4);
            const uint8_t* p = d + L.constantAt[0] + 48ull * group + 4 * lane;
            const float qx = f32(p), qy = f32(p + 4 * width), qz = f32(p + 8 * width);
            o.rotation[0] = qx;
            o.rotation[1] = qy;
            o.rotation[2] = qz;
            o.rotation[3] = dropWToW(qx, qy, qz);
            break;
        }
        default: {
            float a[4], b[4];
            animatedPair<0>(c, ri, g0, g1, r0, r1, a, b);
            // w is rebuilt for each key before blending, because the dot product and the blend
            // need all four components.
            a[3] = dropWToW(a[0], a[1], a[2]);
            b[3] = dropWToW(b[0], b[1], b[2]);
            const float dot = ((a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]) + a[3] * b[3];
            const float sign = std::signbit(dot) ? -1.0f : 1.0f;  // the shorter way round
            float q[4];
            // q and -q are the same rotation, so negating b changes only the path taken between
            // the keys.
            for (int k = 0; k < 4; ++k) q[k] = lerp(a[k], b[k] * sign, alpha);
            const float len2 = ((q[0] * q[0] + q[1] * q[1]) + q[2] * q[2]) + q[3] * q[3];
            // A blend of two unit quaternions is generally shorter than 1, so it is scaled back to
            // unit length.
            const float inv = 1.0f / std::sqrt(len2);
            for (int k = 0; k < 4; ++k) o.rotation[k] = q[k] * inv;
            break;
        }
        }
        vectorTrack<1>(c, L.kind[i][1], L.index[i][1], 0.0f, g0, g1, t0, t1, alpha, o.translation);
        if (L.hasScale)
            vectorTrack<2>(c, L.kind[i][2], L.index[i][2], defaultScale, g0, g1, c0, c1, alpha, o.scale);
        else
            o.scale[0] = o.scale[1] = o.scale[2] = defaultScale;
    }
    return n;
}

// Works in passes: normalise rotations, classify sub-tracks, compute all offsets, then write the
// regions and finally the size and hash. The offsets depend on the counts, so classification has
// to come first.
std::vector<uint8_t> encode(const float* samples, uint32_t J, uint32_t N, float rate) {
    if (!samples || J == 0 || N == 0 || !(std::isfinite(rate) && rate > 0)) return {};
    constexpr int kStride = 10;
    const auto at = [&](uint32_t s, uint32_t j) { return samples + (size_t(s) * J + j) * kStride; };

    // Normalised rotations with w made non-negative; only x, y, z are stored.
    std::vector<float> rot(size_t(N) * J * 4);
    for (uint32_t s = 0; s < N; ++s)
        for (uint32_t j = 0; j < J; ++j) {
            const float* q = at(s, j);
            // Normalised in double, rounded once: the stored value is the nearest float to
            // the unit quaternion (a float normalisation can move an already unit one).
            double len2 = 0;
            for (int c = 0; c < 4; ++c) len2 += double(q[c]) * double(q[c]);
            const double len = std::sqrt(len2);
            float* r = &rot[(size_t(s) * J + j) * 4];
            for (int c = 0; c < 4; ++c) r[c] = float(double(q[c]) / len);
            // Negating all four components keeps the rotation, and the decoder can only rebuild a
            // non-negative w.
            if (std::signbit(r[3]))
                for (int c = 0; c < 4; ++c) r[c] = -r[c];
        }
    // value(t, s, j) -> pointer to the 4 (rotation) or 3 components of sub-track type t.
    const auto value = [&](int t, uint32_t s, uint32_t j) -> const float* {
        return t == 0 ? &rot[(size_t(s) * J + j) * 4] : at(s, j) + (t == 1 ? 4 : 7);
    };
    const float kDefaults[3][4] = {{0, 0, 0, 1}, {0, 0, 0, 0}, {1, 1, 1, 0}};
    std::vector<uint8_t> kinds[3];
    uint32_t animated[3] = {}, constants[3] = {};
    for (int t = 0; t < 3; ++t) {
        const int comps = t == 0 ? 4 : 3;
        kinds[t].resize(J);
        for (uint32_t j = 0; j < J; ++j) {
            bool isDefault = true, isConstant = true;
            const float* first = value(t, 0, j);
            for (uint32_t s = 0; s < N; ++s) {
                const float* v = value(t, s, j);
                for (int c = 0; c < comps; ++c) {
                    // Comparison is exact, with no tolerance. A sub-track equal to its default
                    // throughout is also constant, and default wins below because it stores
                    // nothing.
                    if (v[c] != kDefaults[t][c]) isDefault = false;
                    if (v[c] != first[c]) isConstant = false;
                }
            }
            const uint8_t k = isDefault ? kDefault : isConstant ? kConstant : kAnimated;
            kinds[t][j] = k;
            if (k == kConstant) ++constants[t];
            if (k == kAnimated) ++animated[t];
        }
    }
    // If every scale is 1, the clip is written without scale and the third set of type words is
    // left out.
    const bool hasScale = animated[2] || constants[2];
    const int typeCount = hasScale ? 3 : 2;
    if (!hasScale) std::fill(kinds[2].begin(), kinds[2].end(), uint8_t(kDefault));

    const uint64_t words = (uint64_t(J) + 15) / 16;
    // All these offsets count from byte 32, so only total adds the tracks header. One track with
    // just its rotation animated over 2 samples gives types at 68, constants and ranges at 76,
    // data at 100, stream at 104 and a total of 32 + 104 + 24 + 15 = 175.
    const uint64_t typesAt = kTransformHeaderSize + kPlainSegmentHeader;
    const uint64_t constantsAt = typesAt + 4 * words * typeCount;
    const uint64_t rangesAt = constantsAt + 12 * (uint64_t(constants[0]) + constants[1] + constants[2]);
    const uint64_t animatedTotal = uint64_t(animated[0]) + animated[1] + animated[2];
    const uint64_t dataAt = rangesAt + 24 * animatedTotal;
    const uint64_t formatCount = roundUp(animated[0], 4) + animated[1] + animated[2];
    const uint64_t streamAt = roundUp(dataAt + formatCount, 4);
    const uint64_t frameBytes = 12 * animatedTotal;
    const uint64_t total = kTracksHeader + streamAt + frameBytes * N + kTrailingPadding;
    // The size field and the offsets are 32 bits wide, so a larger clip yields an empty vector.
    if (total > 0xFFFFFFFFu) return {};

    // The zero fill is needed: type words are built with OR, and the padding bytes are never
    // written but are hashed.
    std::vector<uint8_t> out(total, 0);
    uint8_t* o = out.data();
    const auto putF = [](uint8_t* p, float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        bytes::wr32(p, u);
    };
    bytes::wr32(o + 8, kTag);
    bytes::wr16(o + 12, 10);
    o[14] = 0;
    o[15] = kTransformTracks;
    bytes::wr32(o + 16, J);
    bytes::wr32(o + 20, N);
    putF(o + 24, rate);
    // These bits meet what inspect requires. The wrap bit stays clear, so sample clamps at the
    // last sample.
    const uint32_t flags = (hasScale ? kFlagHasScale : 0) | kFlagDefaultScaleOne | kFlagScaleVariable |
                           kFlagTranslationVariable | kRotationDropWVariable << kRotationFormatShift |
                           kFlagTrivialDefaults;
    bytes::wr32(o + 28, flags);

    uint8_t* T = o + kTracksHeader;
    bytes::wr32(T, 1);
    bytes::wr32(T + 4, uint32_t(formatCount));
    for (int t = 0; t < 3; ++t) {
        bytes::wr32(T + 8 + 4 * t, animated[t]);
        bytes::wr32(T + 20 + 4 * t, constants[t]);
    }
    bytes::wr32(T + 32, 0xFFFFFFFFu);
    bytes::wr32(T + 36, uint32_t(kTransformHeaderSize));
    bytes::wr32(T + 40, uint32_t(typesAt));
    bytes::wr32(T + 44, uint32_t(constantsAt));
    bytes::wr32(T + 48, uint32_t(rangesAt));
    uint8_t* seg = T + kTransformHeaderSize;
    // Every animated sub-track is raw, so it takes three 32-bit components, 96 bits a frame.
    bytes::wr32(seg, uint32_t(96 * animatedTotal));
    bytes::wr32(seg + 4, 96 * animated[0]);
    bytes::wr32(seg + 8, 96 * animated[1]);
    bytes::wr32(seg + 12, uint32_t(dataAt));

    for (int t = 0; t < typeCount; ++t)
        for (uint32_t j = 0; j < J; ++j) {
            uint8_t* w = T + typesAt + 4 * (t * words + j / 16);
            bytes::wr32(w, rd32(w) | uint32_t(kinds[t][j]) << ((15 - j % 16) * 2));
        }

    // Constants (rotations x, y, z in groups of four), then clip ranges (rotations grouped
    // the same way), each from the sub-track's own samples.
    uint8_t* c = T + constantsAt;
    // The two pointers run through separate regions side by side, and the loop over types keeps
    // both in the order rotation, translation, scale.
    uint8_t* r = T + rangesAt;
    for (int t = 0; t < 3; ++t) {
        std::vector<uint32_t> list[2];
        for (uint32_t j = 0; j < J; ++j)
            if (kinds[t][j] != kDefault) list[kinds[t][j] == kConstant ? 0 : 1].push_back(j);
        // Rotations are written row by row, all x of a group, then y, then z, with a narrower last
        // group, as sample reads them.
        for (size_t g = 0; g < list[0].size(); g += (t == 0 ? 4 : 1)) {
            const size_t width = t == 0 ? std::min<size_t>(4, list[0].size() - g) : 1;
            for (int comp = 0; comp < 3; ++comp)
                for (size_t l = 0; l < width; ++l, c += 4) putF(c, value(t, 0, list[0][g + l])[comp]);
        }
        for (size_t g = 0; g < list[1].size(); g += (t == 0 ? 4 : 1)) {
            const size_t width = t == 0 ? std::min<size_t>(4, list[1].size() - g) : 1;
            float mn[4][3], mx[4][3];
            for (size_t l = 0; l < width; ++l)
                for (int comp = 0; comp < 3; ++comp) {
                    mn[l][comp] = mx[l][comp] = value(t, 0, list[1][g + l])[comp];
                    for (uint32_t s = 1; s < N; ++s) {
                        const float v = value(t, s, list[1][g + l])[comp];
                        mn[l][comp] = std::min(mn[l][comp], v);
                        mx[l][comp] = std::max(mx[l][comp], v);
                    }
                }
            // Three rows of minimums, then three of extents, the layout clipRange reads. Raw
            // samples do not use them when decoded, but inspect still expects the region.
            for (int row = 0; row < 6; ++row)
                for (size_t l = 0; l < width; ++l, r += 4)
                    putF(r, row < 3 ? mn[l][row] : mx[l][row - 3] - mn[l][row - 3]);
        }
    }

    // Segment data: every animated sub-track raw, float bits big-endian frame by frame.
    uint8_t* f = T + dataAt;
    // The raw marker for versions above 8; it must match the version written above.
    const uint8_t rawByte = 31;
    std::fill(f, f + animated[0], rawByte);
    // Starts after the rotation padding, whose bytes stay zero.
    std::fill(f + roundUp(animated[0], 4), f + formatCount, rawByte);
    uint8_t* s8 = T + streamAt;
    // Frame, then type, then track is the order that sample's running offsets follow.
    for (uint32_t s = 0; s < N; ++s)
        for (int t = 0; t < 3; ++t)
            for (uint32_t j = 0; j < J; ++j) {
                if (kinds[t][j] != kAnimated) continue;
                for (int comp = 0; comp < 3; ++comp, s8 += 4) {
                    uint32_t u;
                    std::memcpy(&u, &value(t, s, j)[comp], 4);
                    s8[0] = uint8_t(u >> 24);
                    s8[1] = uint8_t(u >> 16);
                    s8[2] = uint8_t(u >> 8);
                    s8[3] = uint8_t(u);
                }
            }

    // Written last, because the hash covers everything from byte 8 to the end, padding included.
    bytes::wr32(o, uint32_t(total));
    bytes::wr32(o + 4, fnv1a(o + 8, total - 8));
    return out;
}

// The size is 32 + 20 + 15 bytes: header, scalar header and trailing padding. The result can pass
// valid, but it is below the 84 bytes inspect needs, so it is never decodable.
std::vector<uint8_t> emptyScalarList() {
    constexpr uint32_t kSize = 67;
    constexpr uint32_t kScalarHeaderSize = 20;
    std::vector<uint8_t> out(kSize, 0);
    uint8_t* o = out.data();
    bytes::wr32(o, kSize);
    bytes::wr32(o + 8, kTag);
    bytes::wr16(o + 12, 10);
    // With no tracks there is no data, so all four words hold the same value, the size of the
    // scalar header.
    for (int i = 0; i < 4; ++i) bytes::wr32(o + kTracksHeader + 4 + 4 * i, kScalarHeaderSize);
    bytes::wr32(o + 4, fnv1a(o + 8, kSize - 8));
    return out;
}

}  // namespace acltracks
