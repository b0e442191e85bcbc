// The content key under which decoded RGBA8 images are shared between meshes. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace render {

// Equal for equal bytes, size and colour space; unlikely to meet another image's key. It
// never leaves the process.
uint64_t textureContentKey(const uint8_t* bytes, size_t count, uint32_t width, uint32_t height,
                           bool srgb);

}  // namespace render
