// Stand-ins until the rig readers are built: every blob is refused, so homes load their rigged
// meshes as static ones, and sampling gives the rest pose.
#include "anim/rend_rig.h"

namespace {
constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

bool parseRendSkel(const uint8_t*, size_t, RendSkel&) { return false; }

bool parseRendClip(const uint8_t*, size_t, int32_t, RendClip&) { return false; }

void sampleRendClip(const RendSkel& skeleton, const RendClip&, float, std::vector<float>& out) {
    out.resize(skeleton.joints.size() * 16);
    for (size_t j = 0; j < skeleton.joints.size(); ++j)
        for (int k = 0; k < 16; ++k) out[16 * j + size_t(k)] = kIdentity[k];
}
