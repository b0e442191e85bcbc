// One ASTC-compressed texture as it travels through the system.
//
// Shared between scene records, the texture mip cache and the renderer as
// std::shared_ptr<const TexSource>; never changed after it is shared.
// The level layout of `data` and the decoders live with the texture pipeline.
#pragma once

#include <cstdint>
#include <vector>

struct TexSource {
    std::vector<uint8_t> data;  // blocks of every level and layer, level 0 first
    uint32_t width = 0;         // level-0 width in texels
    uint32_t height = 0;        // level-0 height in texels
    uint32_t blockWidth = 0;    // ASTC footprint
    uint32_t blockHeight = 0;
    uint32_t levels = 0;        // 0 and 1 both mean level 0 only
    uint8_t hdr = 0;            // HDR-profile blocks
    uint32_t layers = 1;        // 1, or 6 for a cube (+X, -X, +Y, -Y, +Z, -Z)
};
