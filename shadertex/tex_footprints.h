// The fourteen ASTC 2D block footprints and the level layout of TexSource::data.
//
// Every reader that names or infers a footprint uses kFootprints: index k is the
// footprint of the GL formats 0x93B0 + k (linear RGBA) and 0x93D0 + k (sRGB alpha).
// All functions here are pure, take no lock and may run on any thread.
#pragma once

#include <cstdint>

#include "core/tex_source.h"

namespace astc {

struct Footprint {
    uint32_t w;
    uint32_t h;
};

inline constexpr Footprint kFootprints[14] = {
    {4, 4},  {5, 4},  {5, 5},  {6, 5},   {6, 6},   {8, 5},    {8, 6},
    {8, 8},  {10, 5}, {10, 6}, {10, 8},  {10, 10}, {12, 10},  {12, 12},
};

// Index of bw x bh in kFootprints, or -1 when it is not one of the fourteen.
constexpr int footprintIndex(uint32_t bw, uint32_t bh) {
    for (int i = 0; i < 14; ++i)
        if (kFootprints[i].w == bw && kFootprints[i].h == bh) return i;
    return -1;
}

// True when bw x bh is one of the fourteen footprints.
constexpr bool isFootprint(uint32_t bw, uint32_t bh) { return footprintIndex(bw, bh) >= 0; }

// Byte size of one image of w x h texels in bw x bh blocks: 16 bytes per block, computed
// in 32-bit unsigned arithmetic (wraps for sizes no accepted texture reaches). bw and bh
// must not be 0.
constexpr uint32_t imageBytes(uint32_t w, uint32_t h, uint32_t bw, uint32_t bh) {
    return ((w + bw - 1) / bw) * ((h + bh - 1) / bh) * 16u;
}

// Level-0 size L of a texture (one layer). bw and bh must not be 0.
inline uint32_t levelZeroBytes(const TexSource& t) {
    return imageBytes(t.width, t.height, t.blockWidth, t.blockHeight);
}

// Number of levels of a complete mip chain: 1 + floor(log2(max(w, h))); 0 when both are 0.
constexpr uint32_t chainLevels(uint32_t w, uint32_t h) {
    uint32_t m = w > h ? w : h;
    uint32_t n = 0;
    while (m) {
        ++n;
        m >>= 1;
    }
    return n;
}

// Side of level i for a level-0 side s: max(s >> i, 1). i may be any value.
constexpr uint32_t levelSide(uint32_t s, uint32_t i) {
    const uint32_t v = i >= 32 ? 0 : s >> i;
    return v ? v : 1;
}

// Byte size of one image of level i. bw and bh must not be 0.
constexpr uint32_t levelBytes(uint32_t w, uint32_t h, uint32_t bw, uint32_t bh, uint32_t i) {
    return imageBytes(levelSide(w, i), levelSide(h, i), bw, bh);
}

// Sum of the sizes of levels 0 to levels - 1 for one layer, in 64 bits. bw and bh must not be 0.
constexpr uint64_t chainBytes(uint32_t w, uint32_t h, uint32_t bw, uint32_t bh, uint32_t levels) {
    uint64_t s = 0;
    for (uint32_t i = 0; i < levels; ++i) s += levelBytes(w, h, bw, bh, i);
    return s;
}

}  // namespace astc
