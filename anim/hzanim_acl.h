// Compressed rig clips: a handle on a rig clip container holding ACL compressed transform
// tracks, its queries, sampling of local joint transforms, and a writer of such containers.
// Every function accepts a null handle. A handle is never changed after hzAclCreate, so any
// number of threads may sample one handle at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "core/anim_handle.h"

constexpr uint32_t kHzAclMagic = 0xA34912B6u;
constexpr size_t kHzAclMinContainer = 80;
constexpr float kHzAclNullRate = 30;

// Allocates on 16-byte boundaries: the compressed tracks must lie at such an address.
template <class T>
struct HzAclAlignedAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlign{16};
    HzAclAlignedAllocator() = default;
    template <class U>
    HzAclAlignedAllocator(const HzAclAlignedAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
    void deallocate(T* p, size_t) { ::operator delete(p, kAlign); }
    template <class U>
    bool operator==(const HzAclAlignedAllocator<U>&) const { return true; }
};
using HzAclBytes = std::vector<uint8_t, HzAclAlignedAllocator<uint8_t>>;

// A new handle owning a copy of the container, or null when `data` (may be hostile) is not a
// container with valid ACL tracks: size below 80, wrong magic, data offset (u32 at 16) not a
// multiple of 16 or past size - 16, tracks' size field below 32 or past the end, tag,
// algorithm, version (7 to 10) or hash wrong. Tracks this reader cannot decode still make a
// handle; it samples nothing. Free it with hzAclDestroy.
HzAclClip* hzAclCreate(const uint8_t* data, size_t size);

// The container exactly as given to hzAclCreate (16-byte aligned); for null, one shared
// empty vector that lives to the end of the process.
const HzAclBytes& hzAclBytes(const HzAclClip* clip);

// Stored track count (0 for null).
int hzAclJointCount(const HzAclClip* clip);
// Duration in seconds: (n - 1) / rate under the clamp policy (infinite for one sample),
// n / rate under wrap; 0 for null or no samples.
float hzAclDuration(const HzAclClip* clip);
// The tracks' sample rate; 30 for null.
float hzAclSampleRate(const HzAclClip* clip);

// Samples joints 0 to min(tracks, 256, limit) - 1 at `t` seconds, wrapped into the clip, and
// writes 8 floats a joint: rotation w, x, y, z, translation x, y, z, scale x. The rotation is
// conjugated when QMB_QCONJ is set (read once per process). Returns the joints written; 0
// for null, a clip that cannot be decoded, a time that is not finite, or limit <= 0.
// Allocates nothing.
int hzAclSampleLocal(const HzAclClip* clip, float t, float* out, int limit);

// A container holding `joints` lossless tracks of `sampleCount` samples at `rate`: `samples`
// holds sampleCount x joints x 10 floats (rotation x, y, z, w, translation, scale), sample
// by sample. `parents` and `shell` describe the rig for a lossy compressor; the lossless
// tracks carry neither. Empty when a count is not positive, samples is null or the rate is
// not finite and above 0.
std::vector<uint8_t> hzAclEncode(const float* samples, const int32_t* parents, int joints, int sampleCount,
                                 float rate, float shell);
