// The check of the compressed rig clip fuzz target, shared with the regression test that
// replays kept inputs (anim/tests/fuzz_regress_test.cpp). Any bytes are taken as a clip
// container when they open with its magic, else as bare compressed tracks wrapped in one;
// the tracks then get a fresh hash, so the structural pass (not the hash) meets the damage.
// Returns an empty string when every promise of the handle held, else the first one broken;
// `decoded` (may be null) tells whether some sample decoded joints. Memory faults and
// undefined behaviour are left to the sanitizers.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "anim/acl_tracks.h"
#include "anim/hzanim_acl.h"
#include "core/bytes.h"

namespace aclfuzz {

constexpr size_t kHeadBytes = 48;
constexpr size_t kScalarListBytes = 67;
constexpr int kLimit = 300;  // above the 256 joints a sample can hold
constexpr float kSentinel = 12345.0f;

// The input as a container with freshly hashed tracks (when their size field fits).
inline std::vector<uint8_t> asContainer(const uint8_t* data, size_t size) {
    std::vector<uint8_t> c;
    size_t off = 0;
    if (size >= 4 && bytes::rd32(data) == kHzAclMagic) {
        c.assign(data, data + size);
        if (size >= 20) off = bytes::rd32(data + 16);
    } else {
        off = 64;
        c.assign(off, 0);
        bytes::wr32(c.data(), kHzAclMagic);
        bytes::wr32(c.data() + 16, uint32_t(off));
        c.insert(c.end(), data, data + size);
        c.resize(off + (size + 15) / 16 * 16 + kScalarListBytes, 0);
    }
    if (off <= c.size() && c.size() - off >= 8) {
        const uint32_t n = bytes::rd32(c.data() + off);
        if (n >= 8 && n <= c.size() - off) bytes::wr32(c.data() + off + 4, acltracks::fnv1a(c.data() + off + 8, n - 8));
    }
    return c;
}

inline std::string clipInput(const uint8_t* data, size_t size, bool* decoded = nullptr) {
    if (decoded) *decoded = false;
    // The unchanged bytes first: nearly always refused by the hash.
    if (HzAclClip* raw = hzAclCreate(size ? data : nullptr, size)) hzAclDestroy(raw);

    const std::vector<uint8_t> c = asContainer(data, size);
    HzAclClip* clip = hzAclCreate(c.data(), c.size());
    if (!clip) return {};
    std::string err;
    const HzAclBytes& kept = hzAclBytes(clip);
    if (kept.size() != c.size() || std::memcmp(kept.data(), c.data(), c.size()) != 0)
        err = "the handle's bytes differ from the container";
    if (reinterpret_cast<uintptr_t>(kept.data()) % 16 != 0) err = "the handle's copy is not 16-byte aligned";
    if (hzAclJointCount(clip) < 0) err = "negative joint count";

    std::vector<float> out(size_t(kLimit) * 8 + 8), again(out.size());
    const float d = hzAclDuration(clip);
    const float times[] = {0.0f, 0.37f, -1.0f, 2.5f, 1e9f, d, std::nextafter(d, 0.0f), NAN, INFINITY, -INFINITY};
    for (float t : times) {
        for (int limit : {kLimit, 1}) {
            std::fill(out.begin(), out.end(), kSentinel);
            const int n = hzAclSampleLocal(clip, t, out.data(), limit);
            if (n < 0 || n > limit || n > acltracks::kMaxDecodedTracks) err = "joint count out of range";
            if (n > 0 && !std::isfinite(t)) err = "a time that is not finite decoded joints";
            if (n > 0 && decoded) *decoded = true;
            const size_t written = size_t(n > 0 ? n : 0) * 8;
            for (size_t i = written; i < out.size(); ++i)
                if (std::memcmp(&out[i], &kSentinel, 4) != 0) {
                    err = "wrote past the joints it reported";
                    break;
                }
            // Sampling keeps no state: the same time gives the same bits.
            std::fill(again.begin(), again.end(), kSentinel);
            if (hzAclSampleLocal(clip, t, again.data(), limit) != n ||
                std::memcmp(out.data(), again.data(), written * 4) != 0)
                err = "a second sample at the same time differs";
        }
    }
    hzAclDestroy(clip);
    return err;
}

inline int verdict(const std::string& err) {
    if (err.empty()) return 0;
    std::fprintf(stderr, "acl_clip: %s\n", err.c_str());
    std::abort();
}

}  // namespace aclfuzz
