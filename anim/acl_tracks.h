// Reader, sampler and lossless writer of ACL compressed transform tracks (uniformly sampled,
// format versions 7 to 10). The rig clip handle (hzanim_acl.h) is built on it; tests and the
// benchmark use it directly to sample with every rounding policy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace acltracks {

constexpr uint32_t kTag = 0xAC11AC11u;
constexpr uint16_t kFirstVersion = 7;
constexpr uint16_t kLastVersion = 10;
constexpr size_t kMinBufferSize = 32;   // raw buffer header and tracks header
constexpr int kMaxDecodedTracks = 256;  // tracks past this index are never decoded

// How the interpolation alpha between the two nearest samples is rounded.
enum class Rounding : uint8_t { None = 0, Floor = 1, Ceil = 2, Nearest = 3 };

// Sub-track kinds of the packed type words.
enum Kind : uint8_t { kDefault = 0, kConstant = 1, kAnimated = 2 };

// One decoded track in local space: rotation x, y, z, w; translation; scale.
struct Transform {
    float rotation[4];
    float translation[3];
    float scale[3];
};

// One segment as the structural pass found it; every offset is absolute in the buffer and
// every range it names lies inside the buffer.
struct Segment {
    uint32_t start = 0;      // clip-relative index of the first sample
    uint32_t samples = 0;    // samples of the segment
    uint32_t stored = 0;     // stored-sample bits, bit 31 = sample 0 (stripped clips only)
    uint32_t poseBits = 0;   // bits of one key frame
    uint32_t rotationBits = 0;
    uint32_t translationBits = 0;
    uint32_t formats = 0;    // format-per-track bytes
    uint32_t ranges = 0;     // segment range bytes (several segments only)
    uint32_t stream = 0;     // animated bit stream
};

// What the structural pass keeps: header facts, region offsets and, for tracks 0 to 255,
// each sub-track's kind and its index among the constants or animated ones of its type.
struct Layout {
    bool decodable = false;
    uint16_t version = 0;
    uint32_t trackCount = 0;
    uint32_t sampleCount = 0;
    float rate = 0;
    uint32_t flags = 0;
    bool wrap = false;
    bool hasScale = false;
    bool stripped = false;
    float defaultScale = 1;
    uint32_t rawBits = 0;           // the format byte meaning raw float components
    uint32_t animated[3] = {};      // rotations, translations, scales
    uint32_t constants[3] = {};
    uint32_t constantAt[3] = {};    // first constant value of each type
    uint32_t clipRangeAt[3] = {};   // first clip range entry of each type
    uint32_t rotationFormats = 0;   // rotation format bytes, padded to a multiple of 4
    uint32_t decodedTracks = 0;     // min(track count, 256)
    uint8_t kind[kMaxDecodedTracks][3] = {};
    uint8_t index[kMaxDecodedTracks][3] = {};
    std::vector<Segment> segments;
};

// FNV-1a 32-bit hash of `n` bytes.
uint32_t fnv1a(const uint8_t* p, size_t n);

// ACL's validity check with the hash: 16-byte aligned address, tag, algorithm 0, versions 7
// to 10, size field within `size` and at least 32, hash of bytes 8 to the buffer's end.
// `data` may be hostile.
bool valid(const uint8_t* data, size_t size);

// The structural pass over a buffer that passed `valid`: checks every offset, count, type
// word, format byte, segment start and stored-sample set against the buffer size. Fills
// `out` (decodable false when the buffer is not one this reader decodes: other formats, a
// database, scalar tracks, or damage). Allocates the segment list; hostile input allowed.
void inspect(const uint8_t* data, size_t size, Layout& out);

// Duration in seconds as ACL reports it (infinite for one sample under the clamp policy).
float duration(uint16_t version, uint32_t flags, uint32_t samples, float rate);

// Samples the tracks of an inspected buffer at time `t` (clamped to the clip), writing
// min(decoded tracks, maxTracks) transforms; returns that count, or 0 when the layout is not
// decodable, t is not finite, or maxTracks <= 0. Reads only ranges `inspect` checked;
// allocates nothing and changes nothing but `out`, so any thread may call it.
int sample(const Layout& layout, const uint8_t* data, float t, Rounding rounding, Transform* out,
           int maxTracks);

// The lossless buffer of version 10: one segment, raw animated sub-tracks, default and
// constant sub-tracks found by exact equality, clamp policy. `samples` holds sampleCount x
// trackCount x 10 floats (rotation x, y, z, w, translation, scale), sample by sample. Empty
// when a count is 0, samples is null or the rate is not finite and above 0.
std::vector<uint8_t> encode(const float* samples, uint32_t trackCount, uint32_t sampleCount, float rate);

// The 67-byte empty scalar track list of version 10.
std::vector<uint8_t> emptyScalarList();

}  // namespace acltracks
