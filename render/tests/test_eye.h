// The plain eye of the render tests and benchmarks: at a point, looking down -Z, 90 degrees
// wide, reverse depth without a far plane, clip y down.
#pragma once

#include "render/renderer.h"

namespace gpu_test {

constexpr float kEyeNear = 0.05f;  // metres

// An eye at (x, y, z) with no rotation; its view matrix takes that point to the origin.
inline EyeView eyeAt(float x = 0, float y = 0, float z = 0) {
    EyeView v{};
    v.projection[0] = 1;
    v.projection[5] = -1;
    v.projection[11] = -1;
    v.projection[14] = kEyeNear;
    for (int i = 0; i < 4; ++i) v.view[i * 5] = 1;
    v.view[12] = -x;
    v.view[13] = -y;
    v.view[14] = -z;
    v.position[0] = x;
    v.position[1] = y;
    v.position[2] = z;
    return v;
}

}  // namespace gpu_test
