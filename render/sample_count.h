// The MSAA sample count the eye targets use. Pure; any thread.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

namespace render {

// The largest of 8, 4 and 2 that is at most `wanted` and offered in both the colour and the
// depth sample-count masks; else 1.
constexpr uint32_t chooseSamples(uint32_t wanted, VkSampleCountFlags color,
                                 VkSampleCountFlags depth) {
    for (uint32_t s : {8u, 4u, 2u})
        if (s <= wanted && (color & s) && (depth & s)) return s;
    return 1;
}

}  // namespace render
