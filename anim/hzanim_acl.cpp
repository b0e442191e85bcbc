// The rig clip handle over ACL compressed transform tracks, and the container writer.
#include "anim/hzanim_acl.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "anim/acl_tracks.h"
#include "core/bytes.h"

// `tracks` points into `bytes`, so a copied struct would point into the other's buffer, and
// `bytes` must not be resized once the pointer is set.
struct HzAclClip {
    HzAclBytes bytes;              // the container as given
    const uint8_t* tracks = nullptr;  // the compressed tracks inside `bytes`
    acltracks::Layout layout;      // what the structural pass found
};

namespace {

constexpr size_t kDataOffsetField = 16;
constexpr size_t kTrackAlign = 16;
constexpr float kMinWrapDuration = 0.000001f;
constexpr int kFloatsPerJoint = 8;

// Container written by hzAclEncode.
constexpr uint32_t kEncodedKind = 6;
constexpr size_t kJointBytesAt = 48;
constexpr char kClipName[] = "Take 001";
constexpr size_t kClipNameAt = 32;
constexpr size_t kContainerTail = 5;

size_t roundUp16(size_t v) { return (v + 15) / 16 * 16; }

bool conjugateRotations() {
    static const bool conj = std::getenv("QMB_QCONJ") != nullptr;
    return conj;
}

}  // namespace

HzAclClip* hzAclCreate(const uint8_t* data, size_t size) {
    // The size test comes before the reads: 80 bytes cover the magic and the offset field.
    if (!data || size < kHzAclMinContainer || bytes::rd32(data) != kHzAclMagic) return nullptr;
    const uint32_t offset = bytes::rd32(data + kDataOffsetField);
    // The buffer starts on a 16-byte boundary, so an offset that is a multiple of 16 keeps the
    // tracks on one. The sum is taken in 64 bits because an offset near 2^32 could wrap and pass.
    if (offset % kTrackAlign != 0 || uint64_t(offset) + 16 > size) return nullptr;
    auto* clip = new HzAclClip;
    // Copied before the tracks are checked, so the checks and later reads see the aligned copy and
    // not the caller's pointer.
    clip->bytes.assign(data, data + size);
    clip->tracks = clip->bytes.data() + offset;
    if (!acltracks::valid(clip->tracks, size - offset)) {
        delete clip;
        return nullptr;
    }
    acltracks::inspect(clip->tracks, size - offset, clip->layout);
    return clip;
}

void hzAclDestroy(HzAclClip* clip) { delete clip; }

const HzAclBytes& hzAclBytes(const HzAclClip* clip) {
    static const HzAclBytes* const empty = new HzAclBytes();
    return clip ? clip->bytes : *empty;
}

int hzAclJointCount(const HzAclClip* clip) {
    if (!clip) return 0;
    // A count above INT_MAX is capped, as the cast would otherwise turn it negative.
    return int(std::min<uint32_t>(bytes::rd32(clip->tracks + 16), INT_MAX));
}

float hzAclDuration(const HzAclClip* clip) {
    if (!clip) return 0;
    const uint8_t* t = clip->tracks;
    float rate;
    std::memcpy(&rate, t + 24, 4);
    return acltracks::duration(bytes::rd16(t + 12), bytes::rd32(t + 28), bytes::rd32(t + 20), rate);
}

float hzAclSampleRate(const HzAclClip* clip) {
    if (!clip) return kHzAclNullRate;
    float rate;
    std::memcpy(&rate, clip->tracks + 24, 4);
    return rate;
}

int hzAclSampleLocal(const HzAclClip* clip, float t, float* out, int limit) {
    if (!clip || !clip->tracks || !out || limit <= 0 || !clip->layout.decodable) return 0;
    // A time or duration that is not finite would make the key index an out-of-range cast.
    if (!std::isfinite(t)) return 0;
    const float d = hzAclDuration(clip);
    // With d = 2, t = 5 wraps to 1; t = -0.5 keeps its sign through fmod and has d added, giving
    // 1.5. A duration of nearly zero skips this, since fmod by zero gives NaN.
    if (d > kMinWrapDuration) {
        t = std::fmod(t, d);
        if (t < 0) t += d;
    }
    acltracks::Transform pose[acltracks::kMaxDecodedTracks];
    // The limit is capped at the length of `pose`, a fixed array on the stack.
    const int n = acltracks::sample(clip->layout, clip->tracks, t, acltracks::Rounding::None, pose,
                                    std::min(limit, acltracks::kMaxDecodedTracks));
    if (n <= 0) return 0;
    const float sign = conjugateRotations() ? -1.0f : 1.0f;
    for (int i = 0; i < n; ++i) {
        const acltracks::Transform& p = pose[i];
        float* o = out + size_t(i) * kFloatsPerJoint;
        // The decoder puts w last and the caller wants it first. Negating x, y and z conjugates
        // the rotation. Only the x scale is passed on, so a joint's scale is taken as uniform.
        o[0] = p.rotation[3];
        o[1] = sign * p.rotation[0];
        o[2] = sign * p.rotation[1];
        o[3] = sign * p.rotation[2];
        o[4] = p.translation[0];
        o[5] = p.translation[1];
        o[6] = p.translation[2];
        o[7] = p.scale[0];
    }
    return n;
}

std::vector<uint8_t> hzAclEncode(const float* samples, const int32_t* parents, int joints, int sampleCount,
                                 float rate, float shell) {
    (void)parents;
    (void)shell;
    if (joints <= 0 || sampleCount <= 0 || !samples) return {};
    const std::vector<uint8_t> tracks = acltracks::encode(samples, uint32_t(joints), uint32_t(sampleCount), rate);
    if (tracks.empty()) return {};
    const std::vector<uint8_t> scalars = acltracks::emptyScalarList();
    // 20 joints end at 48 + 20 = 68, so the tracks start at 80, a multiple of 16 as hzAclCreate
    // demands.
    const size_t off = roundUp16(kJointBytesAt + size_t(joints));
    const size_t body = roundUp16(tracks.size()) + scalars.size();
    if (body > UINT32_MAX || off > UINT32_MAX) return {};
    std::vector<uint8_t> out(off + body + kContainerTail, 0);
    uint8_t* o = out.data();
    bytes::wr32(o, kHzAclMagic);
    bytes::wr32(o + 4, kEncodedKind);
    bytes::wr32(o + 8, uint32_t(joints));
    bytes::wr32(o + 12, uint32_t(kJointBytesAt));
    bytes::wr32(o + 16, uint32_t(off));
    bytes::wr32(o + 20, uint32_t(body));
    // The terminating zero is not counted: the name fills bytes 32 to 39, clear of the joint bytes
    // at 48.
    bytes::wr32(o + 24, uint32_t(sizeof(kClipName) - 1));
    std::memcpy(o + kClipNameAt, kClipName, sizeof(kClipName) - 1);
    std::fill(o + kJointBytesAt, o + kJointBytesAt + joints, uint8_t(1));
    std::memcpy(o + off, tracks.data(), tracks.size());
    std::memcpy(o + off + roundUp16(tracks.size()), scalars.data(), scalars.size());
    return out;
}
