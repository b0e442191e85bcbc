// Test fixture writer: KTX 1.1 files (little-endian header, optional key/value bytes, each
// level a u32 image size and its bytes) and constant-colour ASTC void-extent blocks.
#pragma once

#include <cstdint>
#include <vector>

namespace ktxw {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kId[12] = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31,
                                    0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
inline constexpr uint32_t kAstc4x4 = 0x93B0;  // + footprint index for the others
inline constexpr uint32_t kAstc8x8 = 0x93B7;
inline constexpr uint32_t kRgba8 = 0x8058;

struct Ktx {
    uint32_t glType = 0;
    uint32_t glFormat = 0;
    uint32_t internalFormat = kAstc8x8;
    uint32_t width = 1;
    uint32_t height = 1;
    uint32_t levelCount = 1;  // the header's numberOfMipmapLevels (may be 0)
    Bytes keyValue;           // bytesOfKeyValueData is its size
    std::vector<Bytes> levels;
};

inline void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void set32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

inline Bytes build(const Ktx& k) {
    Bytes b(kId, kId + 12);
    put32(b, 0x04030201);
    put32(b, k.glType);
    put32(b, 1);
    put32(b, k.glFormat);
    put32(b, k.internalFormat);
    put32(b, 0x1908);
    put32(b, k.width);
    put32(b, k.height);
    put32(b, 0);
    put32(b, 0);
    put32(b, 1);
    put32(b, k.levelCount);
    put32(b, uint32_t(k.keyValue.size()));
    b.insert(b.end(), k.keyValue.begin(), k.keyValue.end());
    for (const Bytes& l : k.levels) {
        put32(b, uint32_t(l.size()));
        b.insert(b.end(), l.begin(), l.end());
    }
    return b;
}

// Offset of level i's image size in a file build() made (levels before it as given).
inline size_t levelAt(const Ktx& k, size_t i) {
    size_t at = 64 + k.keyValue.size();
    for (size_t j = 0; j < i; ++j) at += 4 + k.levels[j].size();
    return at;
}

// One LDR void-extent block: every texel of the block is (r, g, b, a).
inline Bytes voidExtent(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    Bytes o = {0xFC, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (uint8_t c : {r, g, b, a}) {
        const uint16_t v = uint16_t(c * 257);
        o.push_back(uint8_t(v));
        o.push_back(uint8_t(v >> 8));
    }
    return o;
}

// `blocks` copies of one block.
inline Bytes repeat(const Bytes& block, size_t blocks) {
    Bytes o;
    o.reserve(block.size() * blocks);
    for (size_t i = 0; i < blocks; ++i) o.insert(o.end(), block.begin(), block.end());
    return o;
}

}  // namespace ktxw
