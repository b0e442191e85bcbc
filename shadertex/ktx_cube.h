// Image-based lighting cube maps stored as KTX 1.1 RGBA16F images inside a larger file.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace ibl {

struct Cubemap {
    uint32_t size = 0;                      // edge of every face in texels
    std::array<std::vector<float>, 6> faces;  // +X, -X, +Y, -Y, +Z, -Z; size * size RGB floats each
};

// Finds the first KTX 1.1 identifier in bytes[0, len) and turns the first mip level of that
// image into six faces of float RGB (alpha dropped, halves converted exactly). Accepts only
// a square, six-face cube of glType 0x140B (half float) and internal format 0x881A (RGBA16F)
// whose first level lies wholly inside the bytes; a second image later on is never looked at.
// `bytes` may be hostile and may be null when len is 0. On false `out` is unchanged.
// Any thread; no exception leaves it.
bool decodeCubemap(const uint8_t* bytes, uint64_t len, Cubemap& out);

}  // namespace ibl
