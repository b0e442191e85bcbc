// Vulkan formats of the fourteen ASTC 2D footprints, row by row in the order of
// astc::kFootprints. Pure; any thread.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "shadertex/tex_footprints.h"

namespace render {

struct AstcFormatRow {
    VkFormat unorm;
    VkFormat srgb;
};

inline constexpr AstcFormatRow kFormats[14] = {
    {VK_FORMAT_ASTC_4x4_UNORM_BLOCK, VK_FORMAT_ASTC_4x4_SRGB_BLOCK},
    {VK_FORMAT_ASTC_5x4_UNORM_BLOCK, VK_FORMAT_ASTC_5x4_SRGB_BLOCK},
    {VK_FORMAT_ASTC_5x5_UNORM_BLOCK, VK_FORMAT_ASTC_5x5_SRGB_BLOCK},
    {VK_FORMAT_ASTC_6x5_UNORM_BLOCK, VK_FORMAT_ASTC_6x5_SRGB_BLOCK},
    {VK_FORMAT_ASTC_6x6_UNORM_BLOCK, VK_FORMAT_ASTC_6x6_SRGB_BLOCK},
    {VK_FORMAT_ASTC_8x5_UNORM_BLOCK, VK_FORMAT_ASTC_8x5_SRGB_BLOCK},
    {VK_FORMAT_ASTC_8x6_UNORM_BLOCK, VK_FORMAT_ASTC_8x6_SRGB_BLOCK},
    {VK_FORMAT_ASTC_8x8_UNORM_BLOCK, VK_FORMAT_ASTC_8x8_SRGB_BLOCK},
    {VK_FORMAT_ASTC_10x5_UNORM_BLOCK, VK_FORMAT_ASTC_10x5_SRGB_BLOCK},
    {VK_FORMAT_ASTC_10x6_UNORM_BLOCK, VK_FORMAT_ASTC_10x6_SRGB_BLOCK},
    {VK_FORMAT_ASTC_10x8_UNORM_BLOCK, VK_FORMAT_ASTC_10x8_SRGB_BLOCK},
    {VK_FORMAT_ASTC_10x10_UNORM_BLOCK, VK_FORMAT_ASTC_10x10_SRGB_BLOCK},
    {VK_FORMAT_ASTC_12x10_UNORM_BLOCK, VK_FORMAT_ASTC_12x10_SRGB_BLOCK},
    {VK_FORMAT_ASTC_12x12_UNORM_BLOCK, VK_FORMAT_ASTC_12x12_SRGB_BLOCK},
};

// The footprint's UNORM or SRGB format; VK_FORMAT_UNDEFINED for any other footprint.
constexpr VkFormat astcFormatFor(uint32_t bw, uint32_t bh, bool srgb) {
    const int i = astc::footprintIndex(bw, bh);
    if (i < 0) return VK_FORMAT_UNDEFINED;
    return srgb ? kFormats[i].srgb : kFormats[i].unorm;
}

// The footprint's HDR (SFLOAT) format; VK_FORMAT_UNDEFINED for any other footprint.
constexpr VkFormat astcHdrFormatFor(uint32_t bw, uint32_t bh) {
    const int i = astc::footprintIndex(bw, bh);
    if (i < 0) return VK_FORMAT_UNDEFINED;
    return VkFormat(VK_FORMAT_ASTC_4x4_SFLOAT_BLOCK + i);
}

}  // namespace render
