/*
 * Turns skeleton and clip blobs into skinning matrices, one 4x4 column-major matrix a joint.
 * Skeleton parsing tries a counted layout, then an older one, and builds bind matrices and their
 * inverses from the joints. Clip parsing keeps an ACL handle if one can be made, and otherwise
 * decodes an older bit-packed layout into plain quaternion tracks. Sampling poses the joints at a
 * time, multiplies each by its inverse bind matrix, and falls back to identities when the data
 * cannot pose. Parsing must come first, as the sampler relies on the inverses and track sizes it
 * leaves.
 */
#include "anim/rend_rig.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "anim/hzanim_acl.h"
#include "core/bytes.h"

namespace {

constexpr size_t kMinSkelBlob = 26;
constexpr size_t kSkelHead = 12;  // magic, 4 unread bytes, u32 L
constexpr size_t kMaxCountedJoints = 1024;
constexpr uint32_t kMaxCountedName = 128;
constexpr uint32_t kMaxOlderName = 64;
constexpr size_t kJointRecordTail = 38;  // record bytes besides the name
constexpr size_t kOlderFloatsEnd = 34;   // name length field, 7 floats and 2 bytes, less k
constexpr std::string_view kJointPrefix = "joint_";
constexpr float kMinScale = 0.0001f;
constexpr float kMaxScale = 10000.0f;
constexpr float kTinyQuat = 1e-12f;
// The determinant grows with the cube of a uniform scale, so a joint whose scales multiply along
// its chain to less than about 0.0001 counts as singular.
constexpr float kTinyDeterminant = 1e-12f;
constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

constexpr size_t kMinClipBlob = 80;
constexpr size_t kMinOlderClip = 200;
constexpr uint64_t kDefaultBlock = 160;
constexpr uint64_t kBlockBytes = 96;
constexpr float kDefaultRate = 24;
constexpr float kMinRate = 1, kMaxRate = 240;
constexpr uint32_t kMaxEntries = 4096;
constexpr uint32_t kMaxStoredJoints = 4096;
constexpr uint32_t kMaxTime = 100000;
constexpr uint32_t kTimeUnitsPerEntry = 16;  // the clip length when T is unusable
constexpr uint64_t kFrameEntryBytes = 16;
constexpr uint64_t kRangeGroupBytes = 96;
constexpr uint32_t kMaxFractionBits = 30;
constexpr uint32_t kRawFloatBits = 32;

constexpr int kAclFloats = 8;  // a sampled joint: rotation w x y z, translation, scale
// |p| at or above this cannot be truncated to an int64; such times pose as t = 0.
constexpr double kMaxFramePosition = 9.0e18;

float f32(const uint8_t* p) {
    const uint32_t u = bytes::rd32(p);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// A scale outside the limits (or not a number) reads as 1.
float limitScale(float s) { return s >= kMinScale && s <= kMaxScale ? s : 1.0f; }

// Four floats as one value, so a column of a product is four vector operations on every
// target (the sampler runs for every joint of every rig each frame).
typedef float V4 __attribute__((vector_size(16)));
V4 load4(const float* p) {
    V4 v;
    // Copied rather than read through a V4 pointer, because the floats need not lie on the 16-byte
    // boundary that type assumes.
    std::memcpy(&v, p, sizeof v);
    return v;
}

// out = a * b, column-major 4x4; out may be a or b.
inline __attribute__((always_inline)) void mul(const float* a, const float* b, float* out) {
    const V4 a0 = load4(a), a1 = load4(a + 4), a2 = load4(a + 8), a3 = load4(a + 12);
    // Results gather here because `b` is read until the last column is done; writing straight to
    // `out` would spoil it when the two are the same.
    V4 col[4];
    for (int c = 0; c < 4; ++c)
        col[c] = a0 * b[4 * c] + a1 * b[4 * c + 1] + a2 * b[4 * c + 2] + a3 * b[4 * c + 3];
    std::memcpy(out, col, sizeof col);
}

// out = a * b for a b whose last row is (0, 0, 0, 1), as every local matrix: the terms of
// that row are left out. out may be a or b.
inline __attribute__((always_inline)) void mulLocal(const float* a, const float* b, float* out) {
    const V4 a0 = load4(a), a1 = load4(a + 4), a2 = load4(a + 8), a3 = load4(a + 12);
    V4 col[4];
    for (int c = 0; c < 3; ++c) col[c] = a0 * b[4 * c] + a1 * b[4 * c + 1] + a2 * b[4 * c + 2];
    col[3] = a0 * b[12] + a1 * b[13] + a2 * b[14] + a3;
    std::memcpy(out, col, sizeof col);
}

// Translation times rotation (w, x, y, z; normalised when not tiny) times uniform scale. The
// normalisation is folded into one factor: 2 / |q|^2 in place of 2 with a unit quaternion.
inline void localMatrix(const float* q, const float* t, float s, float* m) {
    const float w = q[0], x = q[1], y = q[2], z = q[3];
    const float len2 = w * w + x * x + y * y + z * z;
    // For q = (2, 0, 0, 2) and s = 1, len2 is 8 and k is 0.25, so m[0] = 1 - 0.25 * 4 = 0 and m[1]
    // = 0.25 * 4 = 1: a quarter turn about z, without a square root. A tiny q avoids the division
    // and leaves nearly a pure scale.
    const float k = len2 > kTinyQuat ? 2.0f / len2 : 2.0f;
    const float ks = k * s;
    m[0] = s - ks * (y * y + z * z);
    m[1] = ks * (x * y + w * z);
    m[2] = ks * (x * z - w * y);
    m[3] = 0;
    m[4] = ks * (x * y - w * z);
    m[5] = s - ks * (x * x + z * z);
    m[6] = ks * (y * z + w * x);
    m[7] = 0;
    m[8] = ks * (x * z + w * y);
    m[9] = ks * (y * z - w * x);
    m[10] = s - ks * (x * x + y * y);
    m[11] = 0;
    m[12] = t[0];
    m[13] = t[1];
    m[14] = t[2];
    m[15] = 1;
}

// Bind matrices in list order (a parent at or after its child reads as zeros) and their
// inverses (identity where singular). Sizes both vectors.
void buildMatrices(RendSkel& sk) {
    const size_t n = sk.joints.size();
    // The zeros matter: a joint that names a later parent, or itself, multiplies by a matrix not
    // yet filled in. Its own bind matrix then comes out as zeros, which cannot be inverted.
    sk.bind.assign(16 * n, 0.0f);
    sk.inverseBind.assign(16 * n, 0.0f);
    float local[16];
    for (size_t j = 0; j < n; ++j) {
        const RendJoint& jt = sk.joints[j];
        float* b = &sk.bind[16 * j];
        localMatrix(jt.rotation, jt.translation, jt.scale, local);
        // A negative parent, or one past the list, makes the joint a root.
        if (jt.parent >= 0 && size_t(jt.parent) < n)
            mul(&sk.bind[16 * size_t(jt.parent)], local, b);
        else
            std::memcpy(b, local, sizeof local);
        float* inv = &sk.inverseBind[16 * j];
        // A failed inversion has already written to `inv`, so the identity must replace all 16
        // values.
        if (!rs_invert(b, inv)) std::memcpy(inv, kIdentity, sizeof kIdentity);
    }
}

// Translation, rotation and scale of a record whose name ends at `p`.
void readPose(const uint8_t* p, RendJoint& j) {
    for (int c = 0; c < 3; ++c) j.translation[c] = f32(p + 4 * c);
    for (int c = 0; c < 4; ++c) j.rotation[c] = f32(p + 12 + 4 * c);
}

// Appends the older layout's joints to `out`; returns how many.
size_t readOlderSkel(const uint8_t* data, size_t size, RendSkel& out) {
    if (size < kSkelHead) return 0;
    // The records start at L + 16, where the counted layout has its count at L + 12. The sum is
    // 64-bit, so a large L fails the loop test instead of wrapping.
    uint64_t at = uint64_t(bytes::rd32(data + 8)) + kSkelHead + 4;
    size_t read = 0;
    while (at + 4 < size) {
        const uint32_t k = bytes::rd32(data + at);
        // A bad length or a cut-off record ends the list and keeps the joints read so far, unlike
        // the counted reader, which refuses the whole blob.
        if (k < 1 || k > kMaxOlderName || at + k + kOlderFloatsEnd > size) break;
        const std::string_view name(reinterpret_cast<const char*>(data + at + 4), k);
        // The first joint may have any name; from the second on, a name without the prefix marks
        // the end of the list.
        if (read > 0 && name.substr(0, kJointPrefix.size()) != kJointPrefix) break;
        RendJoint j;
        j.name = std::string(name);
        const uint8_t* p = data + at + 4 + k;
        readPose(p, j);
        // The length test above reaches only to k + 34, so the last record may lack its scale
        // (ending at k + 36) or its parent (ending at k + 38). These then read as 1 and as joint
        // 0.
        j.scale = at + k + 36 <= size ? limitScale(f32(p + 28)) : 1.0f;
        j.parent = at + k + kJointRecordTail <= size ? int16_t(bytes::rd16(p + 32)) : 0;
        out.joints.push_back(std::move(j));
        ++read;
        at += k + kJointRecordTail;
    }
    return read;
}

// Older clip layout: the fields before the frames.
struct OlderClip {
    uint64_t P = 0;
    uint32_t entries = 1;
    uint64_t frameTable = 0, rangeTable = 0;
    uint32_t slots = 0;   // c
    uint32_t stored = 0;  // t
};

// MSB-first bit reader over a span the caller has checked.
struct Bits {
    const uint8_t* p;
    uint64_t bit = 0;
    // From the byte 10110000, take(3) gives 101 = 5 and then take(2) gives 10 = 2. The position
    // carries over from call to call, so values must be read in stored order.
    uint32_t take(uint32_t n) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; ++i, ++bit)
            v = v << 1 | uint32_t(p[bit >> 3] >> (7 - (bit & 7)) & 1u);
        return v;
    }
};

float storedValue(Bits& b, uint8_t w) {
    if (w == 0) return 0.0f;
    // A width of 3 holding 5 gives 5 / 7, about 0.714, so the fraction runs from 0 to 1 inclusive.
    // Wider values are the 32 bits of a float.
    if (w <= kMaxFractionBits) return float(double(b.take(w)) / double((1u << w) - 1));
    const uint32_t u = b.take(kRawFloatBits);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Decodes the older frames into `tracks` (c slots a frame); returns the frames kept.
uint32_t decodeFrames(const uint8_t* data, uint64_t size, const OlderClip& h,
                      std::vector<float>& tracks) {
    const uint32_t t = h.stored, c = h.slots;
    // Minimum and range of x, y, z per stored joint; ranges are 0 from t rounded down to 4 on.
    std::vector<float> mins(3 * size_t(t)), ranges(3 * size_t(t), 0.0f);
    // With t = 6 only joints 0 to 3 have ranges; joints 4 and 5 keep a range of 0.
    const uint32_t ranged = t / 4 * 4;
    auto rangeFloat = [&](uint32_t j, uint32_t index) {
        // Four joints share a 96-byte group of six rows of four floats: the minimum of x, y, z,
        // then the range of x, y, z. Joint 5 with index 3 lies at 96 + 4 * (12 + 1) = 148 in the
        // table.
        const uint64_t at =
            h.P + h.rangeTable + kRangeGroupBytes * (j / 4) + 4 * (4 * index + j % 4);
        // Checked here as well, because the caller sizes the table by `slots`, and `stored` can be
        // larger.
        return at + 4 <= size ? f32(data + at) : 0.0f;
    };
    for (uint32_t j = 0; j < t; ++j)
        for (uint32_t a = 0; a < 3; ++a) {
            mins[3 * j + a] = rangeFloat(j, a);
            if (j < ranged) ranges[3 * j + a] = rangeFloat(j, 3 + a);
        }
    auto frameStart = [&](uint32_t k) -> uint64_t {
        const uint64_t e = h.P + h.frameTable + kFrameEntryBytes * k;
        // The frame's offset is the last 4 bytes of its 16-byte entry. An entry outside the blob
        // reads as offset 0.
        return h.P + (e + kFrameEntryBytes <= size ? bytes::rd32(data + e + 12) : 0u);
    };
    std::vector<float> xyz(3 * size_t(t));
    uint32_t kept = 0;
    uint64_t start = frameStart(0);
    for (uint32_t k = 0; k < h.entries; ++k) {
        const uint64_t next = k + 1 < h.entries ? frameStart(k + 1) : size;
        // A frame is t width bytes followed by packed bits from d on, and it ends where the next
        // one starts.
        const uint64_t end = std::min(next, size), d = start + t;
        const uint64_t here = start;
        // Advanced before any `continue`, so a skipped frame does not hold up the ones after it.
        start = next;
        // Passing this test also proves that the width bytes lie inside the blob. It drops frames
        // whose successor starts too early.
        if (end <= d) continue;
        const uint8_t* widths = data + here;
        uint64_t runBits = 0;
        // This is the bit count for one axis. Widths 8 and 40 give 8 + 32 = 40 bits, so the three
        // axes need 120 bits, or 15 bytes. The check below lets the bit reader go without bounds
        // tests of its own.
        for (uint32_t j = 0; j < t; ++j)
            runBits += widths[j] <= kMaxFractionBits ? widths[j] : kRawFloatBits;
        if (runBits == 0 || 3 * runBits > 8 * (end - d)) continue;
        Bits bits{data + d};
        // The axis loop is the outer one because the bits hold x of every joint, then y, then z.
        for (uint32_t a = 0; a < 3; ++a)
            for (uint32_t j = 0; j < t; ++j)
                xyz[3 * j + a] = storedValue(bits, widths[j]) * ranges[3 * j + a] + mins[3 * j + a];
        // Slot 0 has no stored rotation and gets the identity; slot s takes stored joint s - 1,
        // and slots beyond the stored joints are identities too.
        tracks.insert(tracks.end(), {1, 0, 0, 0});
        for (uint32_t s = 1; s < c; ++s) {
            if (s - 1 >= t) {
                tracks.insert(tracks.end(), {1, 0, 0, 0});
                continue;
            }
            const float x = xyz[3 * (s - 1)], y = xyz[3 * (s - 1) + 1], z = xyz[3 * (s - 1) + 2];
            // Only x, y and z are stored; w is the non-negative root that makes the length 1. For
            // (0.6, 0, 0), r = 0.64 and w = 0.8. Rounding can push r below 0, and w is then 0.
            const float r = 1 - x * x - y * y - z * z;
            tracks.insert(tracks.end(), {r > 0 ? std::sqrt(r) : 0.0f, x, y, z});
        }
        ++kept;
    }
    return kept;
}

// `n` must be at least 1. Rate and joints are written before the last checks, so `clip` must not
// be used after a false return.
bool parseOlderClip(const uint8_t* data, size_t size, int32_t n, RendClip& clip) {
    if (size < kMinOlderClip || bytes::rd32(data) != kHzAclMagic) return false;
    OlderClip h;
    const uint64_t o = bytes::rd32(data + 16);
    // A usable offset leaves over 96 bytes for the block. The default of 160 needs the 200-byte
    // minimum for the unguarded reads, which end at B + 36 = 196; fields further on have their own
    // size checks.
    const uint64_t B = o != 0 && o + kBlockBytes < size ? o : kDefaultBlock;
    const float rate = f32(data + B + 24);
    clip.rate = rate >= kMinRate && rate <= kMaxRate ? rate : kDefaultRate;
    const uint32_t e = bytes::rd32(data + B + 32);
    h.entries = e >= 1 && e <= kMaxEntries ? e : 1;
    h.P = B + 32;
    h.frameTable = B + 72 <= size ? bytes::rd32(data + B + 68) : 0;
    h.rangeTable = B + 84 <= size ? bytes::rd32(data + B + 80) : 0;
    const uint32_t F = bytes::rd32(data + 8);
    // A clip of 30 joints on a skeleton of 50 gives 30 slots, and one of 80 gives 50. A count that
    // is not positive as a signed number falls back to the skeleton's.
    h.slots = int32_t(F) >= 1 ? std::min(uint32_t(n), F) : uint32_t(n);
    h.stored = F >= 1 && F <= kMaxStoredJoints ? F : h.slots;
    // Refuses a range table that cannot cover the slots in groups of four, the last group counted
    // whole.
    if (h.P + h.rangeTable + kRangeGroupBytes * ((uint64_t(h.slots) + 3) / 4) > size) return false;
    clip.joints = int32_t(h.slots);
    std::vector<float> tracks;
    const uint32_t frames = decodeFrames(data, size, h, tracks);
    if (frames == 0) return false;
    // The length follows an array of entries - 1 u32 values, so its place moves with the entry
    // count.
    const uint64_t tAt = B + 84 + 4 * uint64_t(h.entries - 1);
    uint32_t T = tAt + 4 <= size ? bytes::rd32(data + tAt) : 0;
    if (T < h.entries || T > kMaxTime) T = kTimeUnitsPerEntry * h.entries;
    clip.frames = frames;
    // The kept frames are spread over T / 24 seconds: 10 frames with T = 160 play at 24 * 10 / 160
    // = 1.5 a second. Dropped frames therefore do not shorten the clip.
    clip.rate = kDefaultRate * float(frames) / float(T);
    clip.tracks = std::move(tracks);
    return true;
}

// Per-thread temporaries of the sampler, grown once to the largest rig seen.
struct Scratch {
    std::vector<float> local;  // kAclFloats a joint
    std::vector<float> world;  // 16 a joint
};
// Being thread_local, it lets several threads sample at once. Old values stay in it, so a caller
// must write an element before reading it, and the reference is shared by later calls on the same
// thread.
Scratch& scratch(size_t joints) {
    thread_local Scratch s;
    if (s.local.size() < kAclFloats * joints) s.local.resize(kAclFloats * joints);
    if (s.world.size() < 16 * joints) s.world.resize(16 * joints);
    return s;
}

void sampleCompressed(const RendSkel& sk, const RendClip& clip, float t, float* out) {
    const size_t n = sk.joints.size();
    Scratch& s = scratch(n);
    const int k =
        hzAclSampleLocal(clip.acl.get(), t, s.local.data(), int(std::min<size_t>(n, INT32_MAX)));
    // Only the first `sampled` joints hold fresh values in `s.local`; the rest may be left over
    // from another rig.
    const size_t sampled = std::min(size_t(std::max(k, 0)), n);
    float local[16];
    for (size_t j = 0; j < n; ++j) {
        const RendJoint& jt = sk.joints[j];
        if (j < sampled) {
            const float* p = &s.local[kAclFloats * j];
            localMatrix(p, p + 4, limitScale(p[7]), local);
        } else {
            // A joint the clip does not reach keeps its bind translation but takes no rotation and
            // a scale of 1.
            std::memcpy(local, kIdentity, sizeof kIdentity);
            std::memcpy(local + 12, jt.translation, 3 * sizeof(float));
        }
        float* w = &s.world[16 * j];
        if (jt.parent >= 0 && size_t(jt.parent) < n) {
            // A parent at or after its child has no world matrix yet: it counts as zeros.
            if (size_t(jt.parent) < j)
                mulLocal(&s.world[16 * size_t(jt.parent)], local, w);
            else
                std::fill(w, w + 16, 0.0f);
        } else {
            std::memcpy(w, local, sizeof local);
        }
        // The inverse bind matrix takes a vertex from the bind pose into joint space and the world
        // matrix brings it back posed, so a joint still in its bind pose gives the identity.
        mul(w, &sk.inverseBind[16 * j], out + 16 * j);
    }
}

// Rotation tracks without a parent chain: each joint's clip rotation placed at its bind
// translation and scale, as the older homes were posed.
void sampleOlder(const RendSkel& sk, const RendClip& clip, float t, float* out) {
    const size_t n = sk.joints.size();
    const uint64_t F = clip.frames, m = uint64_t(clip.joints);
    double p = double(t) * double(clip.rate);
    if (!(std::fabs(p) < kMaxFramePosition)) p = 0;  // not finite or past int64
    const int64_t i = int64_t(p);
    // With F = 10, p = 11.25 gives frame 1, next frame 2 and a = 0.25. At p = 9.5 the last frame
    // blends into frame 0, so the clip loops without a jump.
    int64_t f0 = i % int64_t(F);
    if (f0 < 0) f0 += int64_t(F);
    const uint64_t f1 = (uint64_t(f0) + 1) % F;
    const float a = float(p - double(i));
    float local[16];
    for (size_t j = 0; j < n; ++j) {
        // Joints beyond the clip's slots share the rotation of its last slot.
        const uint64_t slot = std::min<uint64_t>(j, m - 1);
        const float* q0 = &clip.tracks[4 * (uint64_t(f0) * m + slot)];
        const float* q1 = &clip.tracks[4 * (f1 * m + slot)];
        const float dot = q0[0] * q1[0] + q0[1] * q1[1] + q0[2] * q1[2] + q0[3] * q1[3];
        // q and -q are the same rotation; flipping one when the dot product is negative makes the
        // blend take the shorter way. The result is not of unit length, which localMatrix
        // corrects.
        const float sign = dot < 0 ? -1.0f : 1.0f;
        float q[4];
        for (int c = 0; c < 4; ++c) q[c] = (1 - a) * q0[c] + a * sign * q1[c];
        const RendJoint& jt = sk.joints[j];
        localMatrix(q, jt.translation, jt.scale, local);
        mul(local, &sk.inverseBind[16 * j], out + 16 * j);
    }
}

}  // namespace

// Inverts by cofactors: `out` first receives the adjugate, then is divided by the determinant.
// `out` must not be `m`, since entries of `m` are read after the first writes. On false it holds
// the undivided adjugate.
bool rs_invert(const float* m, float* out) {
    out[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] +
             m[9] * m[7] * m[14] + m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    out[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] -
             m[8] * m[7] * m[14] - m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    out[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] +
             m[8] * m[7] * m[13] + m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    out[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] -
              m[8] * m[6] * m[13] - m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    out[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] -
             m[9] * m[3] * m[14] - m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    out[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] +
             m[8] * m[3] * m[14] + m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    out[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] -
             m[8] * m[3] * m[13] - m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    out[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] +
              m[8] * m[2] * m[13] + m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    out[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
             m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    out[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] -
             m[4] * m[3] * m[14] - m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    out[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] +
              m[4] * m[3] * m[13] + m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    out[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] -
              m[4] * m[2] * m[13] - m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    out[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] -
             m[5] * m[3] * m[10] - m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    out[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
             m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    out[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
              m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    out[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
              m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    const float det = m[0] * out[0] + m[1] * out[4] + m[2] * out[8] + m[3] * out[12];
    if (std::fabs(det) < kTinyDeterminant) return false;
    const float inv = 1.0f / det;
    for (int i = 0; i < 16; ++i) out[i] *= inv;
    return true;
}

bool parseRendSkelV203(const uint8_t* data, size_t size, RendSkel& out) {
    if (size < kSkelHead) return false;
    // The u16 joint count follows L bytes after the 12-byte head.
    uint64_t at = uint64_t(bytes::rd32(data + 8)) + kSkelHead;
    if (at + 2 > size) return false;
    const size_t n = bytes::rd16(data + at);
    if (n == 0 || n > kMaxCountedJoints) return false;
    at += 2;
    // Joints are read into a local list, so `out` stays unchanged when a later record is refused.
    std::vector<RendJoint> joints(n);
    for (RendJoint& j : joints) {
        if (at + 6 > size) return false;
        const uint32_t k = bytes::rd32(data + at + 2);
        // A record is a u16 parent, a u32 name length, the name, 7 pose floats and a scale: 2 + 4
        // + k + 28 + 4 = k + 38 bytes. This one test covers the reads below.
        if (k < 1 || k > kMaxCountedName || at + k + kJointRecordTail > size) return false;
        const uint8_t* name = data + at + 6;
        // A byte outside printable ASCII refuses the blob, which lets parseRendSkel try the older
        // layout.
        if (!std::all_of(name, name + k, [](uint8_t b) { return b >= 0x20 && b <= 0x7E; }))
            return false;
        j.parent = int16_t(bytes::rd16(data + at));
        j.name.assign(reinterpret_cast<const char*>(name), k);
        readPose(name + k, j);
        j.scale = limitScale(f32(name + k + 28));
        at += k + kJointRecordTail;
    }
    out.joints = std::move(joints);
    buildMatrices(out);
    return true;
}

bool parseRendSkel(const uint8_t* data, size_t size, RendSkel& out) {
    if (!data || size < kMinSkelBlob) return false;
    if (std::memcmp(data, "Skel", 4) != 0 && std::memcmp(data, "lekS", 4) != 0) return false;
    RendSkel counted;
    // A counted reading with a single joint is not accepted, and the older layout is tried
    // instead. The separate `counted` keeps such a reading out of `out`.
    if (parseRendSkelV203(data, size, counted) && counted.joints.size() >= 2) {
        out = std::move(counted);
        return true;
    }
    if (readOlderSkel(data, size, out) == 0) return false;
    buildMatrices(out);
    return true;
}

bool parseRendClip(const uint8_t* data, size_t size, int32_t skeletonJoints, RendClip& out) {
    if (!data || size < kMinClipBlob || skeletonJoints < 1) return false;
    // Both layouts begin with the same magic, so the ACL checks decide: a container they refuse
    // gets a second reading as the older layout.
    if (HzAclClip* h = hzAclCreate(data, size)) {
        // The shared pointer frees the handle through hzAclDestroy when its last owner goes.
        out.acl = std::shared_ptr<HzAclClip>(h, hzAclDestroy);
        out.aclJoints = uint32_t(hzAclJointCount(h));
        out.rate = hzAclSampleRate(h);
        return true;
    }
    return parseOlderClip(data, size, skeletonJoints, out);
}

void sampleRendClip(const RendSkel& skeleton, const RendClip& clip, float seconds,
                    std::vector<float>& out) {
    const size_t n = skeleton.joints.size();
    out.resize(16 * n);
    if (n == 0) return;
    const uint64_t frames = clip.frames, slots = clip.joints > 0 ? uint64_t(clip.joints) : 0;
    // Dividing the track size avoids the overflow that slots * frames * 4 could have. With 3 slots
    // and 10 frames it takes 120 floats to pass, which keeps the indexing in sampleOlder inside
    // the tracks.
    const bool olderUsable = frames > 0 && slots > 0 && clip.tracks.size() / 4 / slots >= frames;
    // Setting QMB_SKINID turns posing off; it is looked up on each call that has usable data.
    // Identity matrices leave the mesh in its bind shape.
    const bool pose = skeleton.inverseBind.size() >= 16 * n && (clip.acl || olderUsable) &&
                      !std::getenv("QMB_SKINID");
    if (!pose) {
        for (size_t j = 0; j < n; ++j) std::memcpy(&out[16 * j], kIdentity, sizeof kIdentity);
        return;
    }
    // A clip with an ACL handle is sampled through it even if older tracks are present.
    if (clip.acl)
        sampleCompressed(skeleton, clip, seconds, out.data());
    else
        sampleOlder(skeleton, clip, seconds, out.data());
}
