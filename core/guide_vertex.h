// One vertex of the guide and debug geometry drawn over the eye images: a world-space
// position and a straight-alpha RGBA colour (28 bytes).
#pragma once

struct GuideVertex {
    float pos[3];
    float color[4];
};
static_assert(sizeof(GuideVertex) == 28);
