/*
 * Turns a MESH record into flat vertex arrays and one triangle index list, merging the parts of
 * its first group. parseRendMesh walks the FlatBuffers tables, checks a part completely, then
 * wraps its vertex bytes in a Stream whose accessors do no checks of their own. readLayout derives
 * attribute offsets from the descriptors, and byte sampling fills in what they leave open: the
 * place of uv0, swapped joint data and the index width. The readers write at `base`, the number of
 * vertices accepted so far, which moves on after a part is finished. A part that fails a check is
 * logged and skipped without touching the arrays.
 */
#include "import/rendmesh.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "import/fb_probe.h"

namespace {

using fbprobe::Data;
using fbprobe::Table;

constexpr size_t kMinRecord = 14;
constexpr uint64_t kMaxRecord = 0xFFFFFFF0u;
constexpr uint32_t kMaxPalette = 1023;
constexpr uint32_t kMaxDescriptors = 31;
// Positions are three floats at the start of a vertex, so a smaller stride cannot hold them.
constexpr uint32_t kMinStride = 12;
constexpr uint32_t kWideIndexVertices = 65536;  // from here on indices are always 32-bit
constexpr uint32_t kIndexSampleWords = 2048;
constexpr uint32_t kMinIndexSamples = 6;
constexpr uint32_t kJointSampleVertices = 64;
constexpr uint32_t kNormalSampleVertices = 32;
constexpr uint32_t kUvSampleVertices = 128;
constexpr uint32_t kUnitNormalMinStride = 40;  // strides above 39 may hold a normal at 12
constexpr uint32_t kPlainUvStride = 28;        // takes uv0 at 12 without a scan
constexpr uint32_t kVtxLogStride = 28;
constexpr uint32_t kVtxLogVertices = 1000;
// Indices over all parts, a bound of our own: parts may share one index buffer, so without
// it a small record could demand any amount of memory.
constexpr uint64_t kMaxIndices = kRendMeshMaxVertices;

// Attribute kinds as the descriptors number them. Positions have no entry because they are read
// from offset 0 regardless of the descriptors.
enum Semantic : uint8_t {
    kNormal = 1,
    kTangent = 2,
    kColor = 4,
    kTexCoord = 5,
    kJointIndices = 6,
    kJointWeights = 7,
    kJointIndicesAlt = 8,
};
constexpr uint8_t kFmtUnorm16x2 = 0x27;
constexpr uint8_t kFmtFloat2 = 0x31;

// Size in bytes of an attribute of format `fmt`.
uint32_t formatSize(uint8_t fmt) {
    // Gives 2, 4, 6 and 8 bytes for 0x20 to 0x23, and 4, 8, 12 and 16 for 0x30 to 0x33. Other
    // formats count as 4, including the pair of 16-bit values in 0x27.
    if (fmt >= 0x20 && fmt <= 0x23) return 2u * (fmt - 0x20u + 1u);
    if (fmt >= 0x30 && fmt <= 0x33) return 4u * (fmt - 0x30u + 1u);
    return 4;
}

// The offset is signed and 64 bits wide so that -1 can mark absence beside any u32 offset; test
// present() or fits() before using it.
struct Attr {
    int64_t off = -1;  // -1: absent
    uint8_t fmt = 0;
    bool present() const { return off >= 0; }
};

struct Descriptor {
    uint8_t semantic, format, set;
    uint32_t off;
};

struct Layout {
    std::vector<Descriptor> all;
    Attr normal, tangent, color, joints, weights;
    Attr uv[4];
};

// The first descriptor of a kind wins; later duplicates still take up space in the vertex but are
// not read.
void take(Attr& a, const Descriptor& d) {
    if (!a.present()) a = {int64_t(d.off), d.format};
}

// Descriptors store no offset, so it is the running sum of the sizes before them: formats 0x32,
// 0x31, 0x21 land at 0, 12 and 20. An invalid vector gives an empty layout, which sends the
// readers to their fallbacks.
Layout readLayout(const Data& d, const Table& vs) {
    Layout l;
    uint32_t count = 0;
    uint64_t first = 0;
    if (!fbprobe::vectorField(d, vs, 3, count, first) || count < 1 || count > kMaxDescriptors ||
        !d.has(first, 4ull * count))
        return l;
    uint32_t off = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = d.d + first + 4ull * i;
        const Descriptor desc{p[0], p[1], p[2], off};
        l.all.push_back(desc);
        switch (desc.semantic) {
            case kNormal: take(l.normal, desc); break;
            case kTangent: take(l.tangent, desc); break;
            case kColor: take(l.color, desc); break;
            case kTexCoord:
                if (desc.set < 4) take(l.uv[desc.set], desc);
                break;
            case kJointIndices:
            case kJointIndicesAlt: take(l.joints, desc); break;
            case kJointWeights: take(l.weights, desc); break;
            default: break;
        }
        // Must run for unknown kinds and unused sets as well, or the attributes after them would
        // be read from the wrong place.
        off += formatSize(desc.format);
    }
    return l;
}

float bitsToFloat(uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

// IEEE half to float; a NaN becomes the quiet NaN 0x7FC00000.
float halfToFloat(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000u) << 16;
    uint32_t exp = (h >> 10) & 0x1Fu;
    uint32_t mant = h & 0x3FFu;
    if (exp == 0x1F) return bitsToFloat(mant ? 0x7FC00000u : sign | 0x7F800000u);
    // Rebiases the exponent from 15 to 127, hence 112: 0x3C00 has exponent 15, becomes 127 and
    // reads as 1.0.
    if (exp != 0) return bitsToFloat(sign | (exp + 112) << 23 | mant << 13);
    if (mant == 0) return bitsToFloat(sign);
    // Subnormal halves are normal floats, so the mantissa is shifted up until its leading bit
    // reaches bit 10. For 0x0001 that takes ten shifts, leaving exponent 103, which is 2^-24.
    exp = 113;
    while (!(mant & 0x400u)) {
        mant <<= 1;
        --exp;
    }
    return bitsToFloat(sign | exp << 23 | (mant & 0x3FFu) << 13);
}

// A view of one part's vertices that owns nothing. The caller must have checked that n * stride
// bytes exist, that `i` is below n and that the bytes read at `off` end within the stride.
struct Stream {
    const uint8_t* v;  // first vertex
    uint32_t n;        // vertices
    uint32_t stride;
    const uint8_t* at(uint32_t i, uint64_t off) const { return v + uint64_t(i) * stride + off; }
    float f32(uint32_t i, uint64_t off) const { return bitsToFloat(bytes::rd32(at(i, off))); }
    float f16(uint32_t i, uint64_t off) const { return halfToFloat(bytes::rd16(at(i, off))); }
};

// Whether the first vertices all hold a unit vector as three floats at offset 12.
bool unitNormalsAt12(const Stream& s) {
    if (s.stride < 24) return false;
    for (uint32_t i = 0; i < std::min(s.n, kNormalSampleVertices); ++i) {
        const float x = s.f32(i, 12), y = s.f32(i, 16), z = s.f32(i, 20);
        const float len = std::sqrt(x * x + y * y + z * z);
        // Written as a negated range so that a NaN length fails too.
        if (!(len > 0.9f && len < 1.1f)) return false;
    }
    return true;
}

// The first offset from 12 on whose half-float pairs look like texture coordinates.
uint32_t scanUvOffset(const Stream& s) {
    const uint32_t samples = std::min(s.n, kUvSampleVertices);
    // A slot qualifies when at least 95 percent of the sampled vertices hold finite values between
    // -4 and 16 and one axis varies by more than 0.02. The second test rules out padding and
    // constants. With 128 samples, 121 must be plausible.
    for (uint32_t off = 12; off + 4 <= s.stride; off += 4) {
        uint32_t counted = 0;
        float lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
        for (uint32_t i = 0; i < samples; ++i) {
            const float uv[2] = {s.f16(i, off), s.f16(i, off + 2)};
            bool ok = true;
            for (float c : uv) ok = ok && std::isfinite(c) && c > -4.0f && c < 16.0f;
            if (!ok) continue;
            ++counted;
            for (int c = 0; c < 2; ++c) {
                lo[c] = std::min(lo[c], uv[c]);
                hi[c] = std::max(hi[c], uv[c]);
            }
        }
        const bool spread = counted && (hi[0] - lo[0] > 0.02f || hi[1] - lo[1] > 0.02f);
        if (spread && counted >= uint32_t(0.95 * samples)) return off;
    }
    // Nothing qualified. At a stride of 12 this offset lies past the vertex, and the caller's
    // range check then gives zero coordinates.
    return 12;
}

// A declared attribute beats guessing. Otherwise a stride of 40 or more with unit normals at 12
// puts uv0 right behind them, at 12 + 12 = 24.
uint32_t uv0Offset(const Stream& s, const Layout& l) {
    if (l.uv[0].present()) return uint32_t(l.uv[0].off);
    if (s.stride >= kUnitNormalMinStride) return unitNormalsAt12(s) ? 24 : scanUvOffset(s);
    return s.stride == kPlainUvStride ? 12 : scanUvOffset(s);
}

bool fits(const Stream& s, const Attr& a, uint32_t bytesNeeded) {
    return a.present() && uint64_t(a.off) + bytesNeeded <= s.stride;
}

// Texture coordinates of set 1 to 3 into `out` at `base`, when the attribute fits.
void readTexCoords(const Stream& s, const Attr& a, uint64_t base, std::vector<float>& out) {
    if (!fits(s, a, a.fmt == kFmtFloat2 ? 8 : 4)) return;
    // Sized by vertex total rather than appended, so earlier parts that lacked this set get zeros.
    // A part without the set adds nothing, and the array can therefore end up shorter than the
    // vertex count.
    out.resize(2 * (base + s.n));
    for (uint32_t i = 0; i < s.n; ++i)
        for (uint32_t c = 0; c < 2; ++c) {
            float v;
            if (a.fmt == kFmtUnorm16x2)
                v = bytes::rd16(s.at(i, a.off + 2 * c)) / 65535.0f;
            else if (a.fmt == kFmtFloat2)
                v = s.f32(i, a.off + 4 * c);
            else
                v = s.f16(i, a.off + 2 * c);
            // Format 0x27 maps 0 to 65535 onto 0 to 1, format 0x31 is two floats, and the rest are
            // taken as half floats.
            out[2 * (base + i) + c] = v;
        }
}

// Normals or tangents: zero-filled for the part, then read when the attribute fits.
void readVectors(const Stream& s, const Attr& a, uint32_t comps, uint64_t base,
                 std::vector<float>& out) {
    out.resize(comps * (base + s.n), 0.0f);
    if (!a.present() || a.fmt < 0x20 || a.fmt > 0x3F || !fits(s, a, formatSize(a.fmt))) return;
    const bool half = a.fmt < 0x30;
    const uint32_t each = half ? 2 : 4;
    // The low digit of the format names the component count less one, capped at what the output
    // holds: a four-component normal yields three. Components the format does not supply keep
    // their zeros.
    uint32_t n = std::min(uint32_t(a.fmt & 0xFu) + 1, comps);
    // Formats 0x24.. are 4 bytes yet name more components: read only what the vertex holds.
    while (n && uint64_t(a.off) + uint64_t(n) * each > s.stride) --n;
    for (uint32_t i = 0; i < s.n; ++i)
        for (uint32_t c = 0; c < n; ++c)
            out[comps * (base + i) + c] = half ? s.f16(i, a.off + 2 * c) : s.f32(i, a.off + 4 * c);
}

// The caller sizes `out` to 4 * (base + n) bytes first and makes sure that four bytes at `off` fit
// in the stride.
void copyBytes4(const Stream& s, uint64_t off, uint64_t base, std::vector<uint8_t>& out) {
    for (uint32_t i = 0; i < s.n; ++i) std::memcpy(&out[4 * (base + i)], s.at(i, off), 4);
}

uint64_t byteSum(const Stream& s, const Attr& a) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < std::min(s.n, kJointSampleVertices); ++i)
        for (int b = 0; b < 4; ++b) sum += s.at(i, a.off)[b];
    return sum;
}

// Has three sources in order of preference: both declared attributes, the packed bytes of a stride
// of 28 or more, and a default for unskinned parts once an earlier part has filled either array.
void readJoints(const Stream& s, const Layout& l, uint64_t base, std::vector<uint8_t>& idx,
                std::vector<uint8_t>& wgt) {
    constexpr uint32_t kPackedJointsStride = 28;  // bytes 20..23 indices, 24..27 weights
    const size_t total = 4 * (base + s.n);
    if (fits(s, l.joints, 4) && fits(s, l.weights, 4)) {
        const uint64_t m = std::min(s.n, kJointSampleVertices);
        const uint64_t half = 128 * m;
        // Weights that add up to 255 per vertex exceed the threshold of 128, while small joint
        // numbers stay below it. Over 64 vertices the limit is 8192 and full weights give 16320.
        // The roles are exchanged when both sums contradict the declaration.
        const bool swapped = byteSum(s, l.joints) > half && byteSum(s, l.weights) < half;
        idx.resize(total);
        wgt.resize(total);
        copyBytes4(s, uint64_t(swapped ? l.weights.off : l.joints.off), base, idx);
        copyBytes4(s, uint64_t(swapped ? l.joints.off : l.weights.off), base, wgt);
    } else if (s.stride >= kPackedJointsStride || !idx.empty() || !wgt.empty()) {
        idx.resize(total);
        wgt.resize(total);
        if (s.stride >= kPackedJointsStride) {
            copyBytes4(s, 20, base, idx);
            copyBytes4(s, 24, base, wgt);
        } else {
            // Binds the vertices fully to joint 0, so the arrays stay in step with the positions
            // of a mesh whose other parts are skinned.
            for (uint64_t i = base; i < base + s.n; ++i) {
                std::memset(&idx[4 * i], 0, 4);
                const uint8_t one[4] = {255, 0, 0, 0};
                std::memcpy(&wgt[4 * i], one, 4);
            }
        }
    }
}

// Decides the index width from `b`, the buffer's byte count. Below 65536 vertices a 32-bit index
// has a zero upper half, whereas in a pair of 16-bit indices that half is the second index and
// seldom zero. Of 100 sampled words 97 must have it zero; fewer than six samples count as 16-bit.
bool wideIndices(const Data& d, uint64_t first, uint32_t b, uint32_t n) {
    if (b % 4 != 0 || b < 12) return false;
    if (n >= kWideIndexVertices) return true;
    uint32_t sampled = 0, zeroHigh = 0;
    for (uint32_t i = 0; i < std::min(b / 4, kIndexSampleWords); ++i) {
        uint32_t w = 0;
        if (!d.u32(first + 4ull * i, w)) break;
        ++sampled;
        if ((w >> 16) == 0) ++zeroHigh;
    }
    return sampled >= kMinIndexSamples && uint64_t(zeroHigh) * 100 >= uint64_t(sampled) * 97;
}

// A variable that is set but empty counts as set.
bool envSet(const char* name) { return std::getenv(name) != nullptr; }

void logFormats(const Layout& l) {
    std::fprintf(stderr, "[RMFMT] %u attrs:", unsigned(l.all.size()));
    for (const Descriptor& a : l.all)
        std::fprintf(stderr, " [sem%u fmt0x%02x idx%u @%u]", a.semantic, a.format, a.set, a.off);
    if (l.joints.present() || l.weights.present())
        std::fprintf(stderr, "  boneIdx@%d boneWgt@%d\n", int(l.joints.off), int(l.weights.off));
    else
        std::fprintf(stderr, " uv0@%d uv1@%d\n", int(l.uv[0].off), int(l.uv[1].off));
}

// Prints vertex 1 beside vertex 0, so the part needs at least two vertices; the caller tests for
// that.
void logSlots(const Stream& s, const char* name, uint32_t uvOff) {
    std::fprintf(stderr, "[RMFMT] %s part stride=%u uvOff_detected=%u nVerts=%u normAt12=%d\n",
                 name, s.stride, uvOff, s.n, int(unitNormalsAt12(s)));
    for (uint32_t off = 0; off + 4 <= s.stride; off += 4)
        std::fprintf(
            stderr, "   @%2u f32=%11.4f  f16v0=(%8.3f,%8.3f) f16v1=(%8.3f,%8.3f) i16=(%6d,%6d)\n",
            off, s.f32(0, off), s.f16(0, off), s.f16(0, off + 2), s.f16(1, off), s.f16(1, off + 2),
            int(int16_t(bytes::rd16(s.at(0, off)))), int(int16_t(bytes::rd16(s.at(0, off + 2)))));
}

// `pos` points at this part's first position, not at the start of the whole array. The raw dump
// reads 28 bytes per vertex, which the caller's stride test covers.
void logVertices(const Stream& s, uint32_t p, const float* pos) {
    float lo[3], hi[3];
    for (int c = 0; c < 3; ++c) lo[c] = hi[c] = pos[c];
    for (uint32_t i = 0; i < s.n; ++i)
        for (int c = 0; c < 3; ++c) {
            lo[c] = std::min(lo[c], pos[3 * i + c]);
            hi[c] = std::max(hi[c], pos[3 * i + c]);
        }
    std::fprintf(stderr, "[RMVTX] part%u bounds x[%.2f,%.2f] y[%.2f,%.2f] z[%.2f,%.2f]\n", p, lo[0],
                 hi[0], lo[1], hi[1], lo[2], hi[2]);
    for (uint32_t i = 0; i < 4 && i < s.n; ++i) {
        std::fprintf(stderr, "  v%d pos=(%.3f,%.3f,%.3f) raw=", int(i), pos[3 * i], pos[3 * i + 1],
                     pos[3 * i + 2]);
        for (int b = 0; b < 28; ++b) std::fprintf(stderr, "%02x", s.at(i, 0)[b]);
        std::fprintf(stderr, "\n");
    }
}

// Follows root field 2 to its first table and takes the u32 vector in that table's field 0. `out`
// is left alone unless the whole vector is valid.
void readPalette(const Data& d, const Table& root, std::vector<uint32_t>& out) {
    uint32_t count = 0, values = 0;
    uint64_t first = 0, at = 0;
    Table t;
    if (!fbprobe::vectorField(d, root, 2, count, first) || count < 1 ||
        !fbprobe::element(d, first, 0, t) || !fbprobe::vectorField(d, t, 0, values, at) ||
        values < 1 || values > kMaxPalette || !d.has(at, 4ull * values))
        return;
    out.resize(values);
    for (uint32_t i = 0; i < values; ++i) out[i] = bytes::rd32(d.d + at + 4ull * i);
}

}  // namespace

bool parseRendMesh(const uint8_t* data, size_t size, std::vector<float>& positions,
                   std::vector<float>& uv0, std::vector<uint32_t>& indices,
                   std::vector<uint8_t>* jointIndices, std::vector<uint8_t>* jointWeights,
                   const char* meshName, std::vector<float>* uv1,
                   std::vector<uint32_t>* jointPalette, std::vector<uint8_t>* colors,
                   std::vector<float>* uv2, std::vector<float>* uv3, std::vector<float>* normals,
                   std::vector<float>* tangents) {
    // The size test comes first because the tag at bytes 4 to 7 is read straight from the data.
    if (size < kMinRecord || size > kMaxRecord || std::memcmp(data + 4, "MESH", 4) != 0)
        return false;
    const Data d{data, size};
    Table root, group;
    if (!fbprobe::openTable(d, bytes::rd32(data), root)) return false;
    if (jointPalette) readPalette(d, root, *jointPalette);

    uint32_t groups = 0, partCount = 0;
    uint64_t groupFirst = 0, partsFirst = 0;
    if (!fbprobe::vectorField(d, root, 1, groups, groupFirst) || groups < 1 ||
        !fbprobe::element(d, groupFirst, 0, group) ||
        !fbprobe::vectorField(d, group, 0, partCount, partsFirst))
        return false;
    // Only the slots that fit in the data are parts.
    const uint64_t slots = partsFirst <= d.n ? (d.n - partsFirst) / 4 : 0;
    // A huge stored count is cut to the slots that can exist, which bounds the loop and its log
    // lines.
    const uint32_t parts = uint32_t(std::min<uint64_t>(partCount, slots));

    const bool structLog = envSet("QMB_RMSTRUCT"), fmtLog = envSet("QMB_RMFMT"),
               vtxLog = envSet("QMB_RMVTX");
    const char* uvOverride = std::getenv("QMB_UVOFF");
    const char* name = meshName ? meshName : "?";
    const bool sculpture = meshName && std::strstr(meshName, "culptur") != nullptr;
    // Indices are appended to what the vector already holds, so the cap and the final result are
    // measured from here.
    const size_t firstIndex = indices.size();
    uint64_t base = 0;

    for (uint32_t p = 0; p < parts; ++p) {
        std::string why;
        char buf[96];
        Table part, vs;
        uint32_t streams = 0, ibCount = 0, vbCount = 0, n = 0, stride = 0;
        uint64_t streamsFirst = 0, ib = 0, vb = 0, pos = 0;
        // The order of this chain matters: a step uses values the earlier ones found, and n is
        // known to be nonzero before the division. The first failure sets `why`, and a non-empty
        // `why` drops the part below.
        if (!fbprobe::element(d, partsFirst, p, part)) {
            why = "part table uoffset invalid";
        } else if (!fbprobe::vectorField(d, part, 0, streams, streamsFirst) || streams < 1) {
            why = "no vertex-stream vector (field 0)";
        } else if (!fbprobe::element(d, streamsFirst, 0, vs)) {
            why = "VS[0] uoffset invalid";
        } else if (!fbprobe::vectorField(d, part, 1, ibCount, ib) || ibCount == 0) {
            why = "no index buffer (field 1)";
        } else if (!fbprobe::field(d, vs, 1, pos) || !d.u32(pos, n)) {
            why = "no vertex_count field";
        } else if (!fbprobe::vectorField(d, vs, 2, vbCount, vb) || n == 0) {
            why = "no vertex buffer / 0 verts";
        } else if (vbCount % n != 0) {
            std::snprintf(buf, sizeof buf, "vbCount %u not divisible by nVerts %u", vbCount, n);
            why = buf;
        } else if (stride = vbCount / n; base + n > kRendMeshMaxVertices) {
            why = "vertex total over cap";
        } else if (stride < kMinStride || !d.has(vb, uint64_t(n) * stride)) {
            std::snprintf(buf, sizeof buf, "stride=%u (<12 min) or vbuf OOB (nVerts=%u)", stride,
                          n);
            why = buf;
        }
        const bool wide = why.empty() && wideIndices(d, ib, ibCount, n);
        const uint64_t width = wide ? 4 : 2;
        // An index buffer that claims more than the record holds is shortened, not rejected.
        const uint64_t indexCount =
            why.empty() ? std::min<uint64_t>(ibCount / width, (d.n - ib) / width) : 0;
        // Tested before any array grows, so a dropped part leaves the outputs as they were.
        if (why.empty() && indices.size() - firstIndex + indexCount > kMaxIndices)
            why = "index total over cap";
        // `base` stays put for a dropped part, so the vertices of the next one follow the last
        // accepted part without a gap.
        if (!why.empty()) {
            std::fprintf(stderr, "[MESHDROP] %s : part %u/%u DROPPED — %s\n", name, p, parts,
                         why.c_str());
            continue;
        }

        const Stream s{d.d + vb, n, stride};
        if (structLog)
            std::fprintf(stderr, "[RMSTRUCT] part %u/%u nVerts=%u stride=%u ibCount=%u base=%u\n",
                         p, parts, n, stride, ibCount, unsigned(base));
        const Layout layout = readLayout(d, vs);
        if (structLog) logFormats(layout);
        uint64_t uvOff = uv0Offset(s, layout);
        // The override may be any number, which is why the offset is tested against the stride
        // before uv0 is read.
        if (uvOverride) uvOff = std::strtoull(uvOverride, nullptr, 10);
        if (fmtLog && sculpture && n > 1) logSlots(s, name, uint32_t(uvOff));

        positions.resize(3 * (base + n));
        uv0.resize(2 * (base + n));
        const bool hasUv = bytes::fits(stride, uvOff, 4);
        for (uint32_t i = 0; i < n; ++i) {
            for (int c = 0; c < 3; ++c) positions[3 * (base + i) + c] = s.f32(i, 4 * c);
            for (int c = 0; c < 2; ++c)
                uv0[2 * (base + i) + c] = hasUv ? s.f16(i, uvOff + 2 * c) : 0.0f;
        }
        if (vtxLog && stride >= kVtxLogStride && n > kVtxLogVertices)
            logVertices(s, p, &positions[3 * base]);
        if (uv1) readTexCoords(s, layout.uv[1], base, *uv1);
        if (normals) readVectors(s, layout.normal, 3, base, *normals);
        if (tangents) readVectors(s, layout.tangent, 4, base, *tangents);
        if (uv2) readTexCoords(s, layout.uv[2], base, *uv2);
        if (uv3) readTexCoords(s, layout.uv[3], base, *uv3);
        // Colours grow like the extra coordinate sets: a part without them adds nothing, and
        // earlier gaps are zero.
        if (colors && fits(s, layout.color, 4)) {
            colors->resize(4 * (base + n));
            copyBytes4(s, uint64_t(layout.color.off), base, *colors);
        }
        // Joint data is read when the caller wants both arrays; passing one alone leaves it
        // unfilled.
        if (jointIndices && jointWeights) readJoints(s, layout, base, *jointIndices, *jointWeights);

        if (structLog) std::fprintf(stderr, "[RMSTRUCT]   indices %s\n", wide ? "u32" : "u16");
        const size_t at = indices.size();
        indices.resize(at + indexCount);
        for (uint64_t i = 0; i < indexCount; ++i) {
            const uint32_t v = wide ? bytes::rd32(d.d + ib + 4 * i) : bytes::rd16(d.d + ib + 2 * i);
            // Part-local indices become global ones, and an index outside the part falls back to
            // its first vertex. With base 100 and n 50, index 7 gives 107 and index 60 gives 100,
            // so no index points past the vertices written.
            indices[at + i] = uint32_t(base) + (v < n ? v : 0);
        }
        // Comes last because the readers above all place their data by the old value.
        base += n;
    }
    // Success needs at least one accepted part and one index. On false the arrays may already hold
    // vertices, so the caller should not use them.
    return base > 0 && indices.size() > firstIndex;
}
