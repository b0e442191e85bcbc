// The process-wide cap on the side of textures the renderer decodes on the CPU.
// Both functions may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

// The cap set by setTextureCap; -2 while none was set.
extern std::atomic<int32_t> g_textureCap;

// The largest side, in texels, of a texture decoded on the CPU: the set cap, else OH_MAX_TEX
// (decimal, read once) or 2048; 0 or a negative value means no cap (0xFFFFFFFF).
uint32_t maxDecodedSide();

// From now on `cap` replaces OH_MAX_TEX for the whole process.
void setTextureCap(uint32_t cap);
