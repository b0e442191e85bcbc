// The checks of the rig skeleton and rig clip fuzz targets, shared with the regression test
// that replays kept inputs and every truncation of the seeds. Each returns an empty string
// when every promise of the reader held, else the first one broken; `read` (may be null)
// tells whether the bytes were taken. Memory faults and undefined behaviour are left to the
// sanitizers.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "anim/hzanim_acl.h"
#include "anim/rend_rig.h"

namespace rigfuzz {

constexpr size_t kMaxCountedJoints = 1024;
constexpr size_t kMaxName = 128;
constexpr int32_t kSkeletonSizes[] = {1, 3, 17, 300};

// Samples the rig at a few times, hostile ones included; checks the size of the output.
inline std::string sampleChecks(const RendSkel& sk, const RendClip& clip) {
    std::vector<float> out;
    const float times[] = {0.0f, 0.4f, -3.0f, 1e7f, NAN, INFINITY, -INFINITY};
    for (float t : times) {
        sampleRendClip(sk, clip, t, out);
        if (out.size() != 16 * sk.joints.size()) return "sampled output of the wrong size";
    }
    return {};
}

inline std::string skeletonInput(const uint8_t* data, size_t size, bool* read = nullptr) {
    if (read) *read = false;
    RendSkel sk;
    const bool ok = parseRendSkel(size ? data : nullptr, size, sk);
    if (!ok) return sk.joints.empty() && sk.bind.empty() ? "" : "a refused blob left joints";
    if (read) *read = true;
    const size_t n = sk.joints.size();
    if (n == 0) return "a skeleton without joints";
    if (sk.bind.size() != 16 * n || sk.inverseBind.size() != 16 * n)
        return "matrices not 16 a joint";
    for (const RendJoint& j : sk.joints) {
        if (j.name.empty() || j.name.size() > kMaxName) return "a name length out of range";
        if (!(j.scale >= 0.0001f && j.scale <= 10000.0f)) return "a scale out of its limits";
    }
    RendSkel counted;
    if (parseRendSkelV203(data, size, counted) && counted.joints.size() > kMaxCountedJoints)
        return "more counted joints than 1024";
    // Pose it with a still older clip of one slot.
    RendClip still;
    still.joints = 1;
    still.frames = 1;
    still.tracks = {1, 0, 0, 0};
    return sampleChecks(sk, still);
}

inline std::string clipInput(const uint8_t* data, size_t size, bool* read = nullptr) {
    if (read) *read = false;
    for (int32_t n : kSkeletonSizes) {
        RendClip clip;
        if (!parseRendClip(size ? data : nullptr, size, n, clip)) {
            if (!clip.tracks.empty() || clip.acl) return "a refused blob left tracks or a handle";
            continue;
        }
        if (read) *read = true;
        if (!clip.acl) {
            if (clip.joints < 1 || clip.joints > n) return "slots out of 1 to n";
            if (clip.frames == 0) return "an older clip without frames";
            if (clip.tracks.size() != 4 * size_t(clip.frames) * size_t(clip.joints))
                return "tracks not 4 floats a slot a frame";
            if (!(clip.rate > 0) || !std::isfinite(clip.rate)) return "a rate that is not positive";
            for (size_t f = 0; f < clip.frames; ++f) {
                const float* q = &clip.tracks[4 * f * size_t(clip.joints)];
                if (q[0] != 1 || q[1] != 0 || q[2] != 0 || q[3] != 0)
                    return "slot 0 not the identity";
            }
        } else if (clip.aclJoints != uint32_t(hzAclJointCount(clip.acl.get()))) {
            return "aclJoints differs from the handle";
        }
        // A skeleton of n joints in a chain, identity bind pose.
        RendSkel sk;
        sk.joints.resize(size_t(n));
        for (int32_t j = 0; j < n; ++j) sk.joints[size_t(j)].parent = j - 1;
        sk.inverseBind.assign(16 * size_t(n), 0.0f);
        for (int32_t j = 0; j < n; ++j)
            for (int d = 0; d < 4; ++d) sk.inverseBind[16 * size_t(j) + size_t(5 * d)] = 1;
        const std::string err = sampleChecks(sk, clip);
        if (!err.empty()) return err;
    }
    return {};
}

inline int verdict(const char* target, const std::string& err) {
    if (err.empty()) return 0;
    std::fprintf(stderr, "%s: %s\n", target, err.c_str());
    std::abort();
}

}  // namespace rigfuzz
