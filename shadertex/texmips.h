// Complete mip chains for LDR ASTC textures that ship their base level only.
//
// Level 0 is decoded to RGBA8, halved level by level with a 2 x 2 box filter and every new
// level is compressed again (astc-encoder, fast quality) in the same footprint. Any thread
// may call these; calls share nothing. No exception leaves them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/tex_source.h"

namespace texmips {

// True when `t` may get a mip chain: not HDR, one layer, levels 0 or 1, the larger side
// above 256, both sides in 1..16384, a footprint of astc::kFootprints, at least L bytes.
bool eligible(const TexSource& t);

// A new texture holding t's first L bytes followed by newly encoded levels 1.. of the
// complete chain; levels = the chain count. `threads` encoder threads (0 = hardware count;
// contexts use at most 16). Empty when `t` is not eligible or any step fails. `t` is only
// read and may hold hostile block data.
std::shared_ptr<const TexSource> withMips(const TexSource& t, uint32_t threads);

// Threads that encode a level of `texels` texels for an encoder thread count `threads`
// (0 = hardware count): min(max(R, 1), 16) when R > 1 and the level has 65536 texels or
// more, else 1.
uint32_t levelThreads(uint32_t threads, uint64_t texels);

// One 2 x 2 box-filter step: `src` holds W x H RGBA8 texels (W, H >= 1); `dst` becomes
// max(W >> 1, 1) x max(H >> 1, 1) texels, each channel (a + b + c + d + 2) >> 2 of the
// texels at clamped columns 2x, 2x + 1 and rows 2y, 2y + 1. May throw std::bad_alloc.
void halve(const uint8_t* src, uint32_t W, uint32_t H, std::vector<uint8_t>& dst);

}  // namespace texmips
