// Clay material metadata: ".mat.txt" material descriptions and ".png.asset" texture
// identities beside the containers of a scene archive, read by OpaLoader::parseAssetMeta,
// and the material step that OpaLoader::applyMaterial runs for every submesh.
//
// The texts are searched by substring, case-sensitively and byte-wise; whatever a text
// lacks keeps the MatProps default. Texts may be hostile. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "clay/loader_record.h"

namespace claymat {

// The properties one ".mat.txt" text describes.
OpaLoader::MatProps parseMatText(std::string_view text);

// The first run of decimal digits after the first "AssetId:" of a ".png.asset" text; 0 when
// there is none (a run too long for 64 bits saturates).
uint64_t assetIdOf(std::string_view text);

}  // namespace claymat
