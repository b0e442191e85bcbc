// A check before stb_image reads a PNG: stb grows its data buffer to the length an IDAT chunk
// claims before it reads the chunk, so a file of a few bytes claiming a gigabyte chunk costs a
// gigabyte of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pngcheck {

inline constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
inline constexpr size_t kChunkHead = 8;    // a chunk's length and type
inline constexpr size_t kChunkFrame = 12;  // its length, type and CRC

// True when `data` (size bytes, may be hostile) is not a PNG, or when every chunk up to IEND
// lies inside it; false when a chunk claims more bytes than follow it. Any thread.
inline bool chunksFit(const uint8_t* data, size_t size) {
    if (size < sizeof kSignature || std::memcmp(data, kSignature, sizeof kSignature) != 0)
        return true;
    size_t at = sizeof kSignature;
    // stb acts on a chunk's length as soon as it has read the length and the type.
    while (size - at >= kChunkHead) {
        const uint8_t* c = data + at;
        const uint32_t length = uint32_t(c[0]) << 24 | uint32_t(c[1]) << 16 |
                                uint32_t(c[2]) << 8 | uint32_t(c[3]);
        if (size - at < kChunkFrame || length > size - at - kChunkFrame) return false;
        if (std::memcmp(c + 4, "IEND", 4) == 0) return true;
        at += kChunkFrame + length;
    }
    return true;  // a stream cut inside a chunk head is stb's own failure
}

}  // namespace pngcheck
