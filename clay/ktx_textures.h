// Clay textures: ".png.opa" entries of a scene archive, each an OPAA container whose payload
// (at the payload start) is a KTX 1.1 file of ASTC blocks. OpaLoader::loadTextures keeps
// every texture's whole chain compressed in a shared TexSource and decodes only a preview of
// at most 256 texels a side; OpaLoader::Tex::full decodes level 0 when asked.
//
// OpaLoader::decodeKtxBaseMip(data, size, rgba, width, height, keepBlocks, blockWidth,
// blockHeight, levels, maxSize, outWidth, outHeight): `width` and `height` get the level-0
// size. Without `keepBlocks`, or for a format outside the ASTC ranges (decoded as 8 x 8
// blocks, nothing kept), level 0 is decoded directly. With it, every level must carry its
// exact block size inside the file; then `keepBlocks` holds all levels back to back, the
// footprint and level count are written, and with `maxSize` > 0 the first level whose longer
// side is at most maxSize (else the last) is decoded, or for one level larger than twice
// maxSize a mosaic of every s-th block; its size goes to outWidth and outHeight. A chain
// that does not check out empties `keepBlocks`, leaves the other outputs and decodes level 0.
#pragma once

#include <cstdint>

#include "clay/loader_record.h"

namespace claytex {

inline constexpr uint32_t kPreviewMax = 256;          // longest preview side
inline constexpr char kTextureTag[] = ".png.opa";     // in an entry's base name
inline constexpr uint32_t kAlphaBelow = 128;          // a texel counts as cut out below this
inline constexpr uint32_t kAlphaCutPercent = 3;       // more than this share sets alphaCut

}  // namespace claytex
