// Clips made by the project's own writer for tests, seeds and the benchmark: closed-form
// joint samples, bare tracks wrapped in a container, a fresh hash after a change.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "anim/acl_tracks.h"
#include "anim/hzanim_acl.h"
#include "core/bytes.h"

namespace acltest {

using Bytes = std::vector<uint8_t>;

// Bare tracks wrapped as hzAclEncode wraps them: 48-byte head, one byte a joint, the tracks
// at the next multiple of 16, an empty scalar list after them.
inline Bytes container(const Bytes& tracks, uint32_t joints) {
    const size_t off = (48 + joints + 15) / 16 * 16;
    const size_t body = (tracks.size() + 15) / 16 * 16 + 67;
    Bytes out(off + body + 5, 0);
    bytes::wr32(out.data(), kHzAclMagic);
    bytes::wr32(out.data() + 4, 6);
    bytes::wr32(out.data() + 8, joints);
    bytes::wr32(out.data() + 12, 48);
    bytes::wr32(out.data() + 16, uint32_t(off));
    bytes::wr32(out.data() + 20, uint32_t(body));
    std::memcpy(out.data() + off, tracks.data(), tracks.size());
    const Bytes scalars = acltracks::emptyScalarList();
    std::memcpy(out.data() + off + (tracks.size() + 15) / 16 * 16, scalars.data(), scalars.size());
    return out;
}

// Stores a fresh hash over the tracks at `off` (whose size field must lie inside `b`).
inline void rehash(Bytes& b, size_t off) {
    if (off + 8 > b.size()) return;
    const uint32_t size = bytes::rd32(b.data() + off);
    if (size < 8 || size > b.size() - off) return;
    bytes::wr32(b.data() + off + 4, acltracks::fnv1a(b.data() + off + 8, size - 8));
}

// Joint samples (rotation x, y, z, w, translation, scale) of a closed-form motion: joint j
// rotates about a tilted axis, slides and grows; every third joint holds still and every
// fifth keeps the identity, so all three sub-track kinds occur.
inline std::vector<float> motion(int joints, int samples) {
    std::vector<float> s(size_t(joints) * samples * 10);
    for (int k = 0; k < samples; ++k)
        for (int j = 0; j < joints; ++j) {
            float* o = &s[(size_t(k) * joints + j) * 10];
            const bool still = j % 3 == 2, identity = j % 5 == 4;
            const float a = still ? 0.3f : 0.05f * float(k) + 0.1f * float(j);
            const float ax[3] = {0.36f, 0.48f, 0.8f};
            const float h = identity ? 0.0f : a * 0.5f;
            for (int c = 0; c < 3; ++c) o[c] = ax[c] * std::sin(h);
            o[3] = std::cos(h);
            for (int c = 0; c < 3; ++c) o[4 + c] = identity ? 0.0f : float(j) + (still ? 0.5f : 0.01f * float(k * (c + 1)));
            for (int c = 0; c < 3; ++c) o[7 + c] = identity ? 1.0f : still ? 1.25f : 1.0f + 0.002f * float(k);
        }
    return s;
}

}  // namespace acltest
