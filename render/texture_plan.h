// CPU-side planning of texture uploads: which ASTC levels and layers a source holds whole,
// the bytes a cube needs, which stored level an HDR source is decoded from, and the halving
// of half-float texels down to the decode cap. Pure; any thread; sources may be hostile.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/tex_source.h"

namespace render {

inline constexpr uint32_t kAstcBlockBytes = 16;
inline constexpr uint32_t kCubeFaces = 6;

struct AstcRegion {
    uint32_t level;
    uint32_t layer;
    uint64_t offset;  // in TexSource::data
    uint32_t width;   // texels of the level
    uint32_t height;
};

struct AstcPlan {
    uint32_t layers = 1;   // 6 for a cube source, else 1
    uint32_t levels = 0;   // levels wholly inside the data: the image is made with these only
    uint32_t planned = 0;  // min(chain length, max(TexSource::levels, 1))
    std::vector<AstcRegion> regions;  // level by level, the layers of a level in order
};

// Bytes of one layer of level i in bw x bh blocks, in 64 bits. bw and bh must not be 0.
uint64_t astcLevelBytes(uint32_t w, uint32_t h, uint32_t bw, uint32_t bh, uint32_t i);

// Plans the copies of a source's blocks. False when the footprint has a zero side, the data
// is empty, a side is 0 or level 0 is not wholly inside the data.
bool planAstcUpload(const TexSource& src, AstcPlan& plan);

// Bytes of levels 0 to levels - 1 of a cube of side s, six faces a level.
uint64_t cubeBytesNeeded(uint32_t side, uint32_t levels, uint32_t texelBytes);

struct HdrLevel {
    uint32_t level = 0;
    uint64_t offset = 0;  // of the level's blocks in TexSource::data
    uint32_t width = 0;
    uint32_t height = 0;
};

// The stored level an HDR source is decoded from: level 0, stepping down while further levels
// exist and the longer side exceeds `cap`. False when the footprint is not one of the fourteen
// or that level's blocks do not lie inside the data.
bool chooseHdrLevel(const TexSource& src, uint32_t cap, HdrLevel& out);

// The six RGBA16F texels of a constant cube, faces +X, -X, +Y, -Y, +Z, -Z: side, side, top,
// bottom, side, side, each colour truncated to half with alpha 1.
std::array<uint16_t, 24> solidCubeTexels(const float top[3], const float side[3],
                                         const float bottom[3]);

// Halves RGBA half-float texels (4 values each) while the longer side exceeds `cap` and
// neither side is 1: each new texel is the single-precision mean of the 2 x 2 texels above it
// (an odd last row or column is dropped), truncated back to half. `texels` holds at least
// w x h x 4 values.
void halveToCap(std::vector<uint16_t>& texels, uint32_t& w, uint32_t& h, uint32_t cap);

}  // namespace render
