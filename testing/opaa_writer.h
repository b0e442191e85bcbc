// Test fixture writer: OPAA containers (the 48-byte framing with its payload start at byte
// 16) and their length-prefixed strings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace opaaw {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kHeaderBytes = 48;

// The string form: FFFF, u16 length (FFFF and a u32 length when `wide` or when it does not fit
// in 16 bits), the bytes.
inline Bytes str(const std::string& s, bool wide = false) {
    Bytes b = {0xFF, 0xFF};
    const size_t n = s.size();
    if (wide || n >= 0xFFFF) {
        b.insert(b.end(), {0xFF, 0xFF});
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(n >> (8 * i)));
    } else {
        b.push_back(uint8_t(n));
        b.push_back(uint8_t(n >> 8));
    }
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

// "OPAA", zeros, the u32 payload start `start` at byte 16, zeros up to byte `pad`
// (at least 48), then the payload.
inline Bytes container(const Bytes& payload, uint32_t start = kHeaderBytes,
                       uint32_t pad = kHeaderBytes) {
    Bytes b(pad < kHeaderBytes ? kHeaderBytes : pad, 0);
    b[0] = 'O', b[1] = 'P', b[2] = 'A', b[3] = 'A';
    for (int i = 0; i < 4; ++i) b[16 + size_t(i)] = uint8_t(start >> (8 * i));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// A typed payload: u32 version, the 4 bytes that precede the type name unless `bare`, the
// type name, then `body`.
inline Bytes typed(uint32_t version, const std::string& type, const Bytes& body,
                   bool bare = false) {
    Bytes b;
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(version >> (8 * i)));
    if (!bare) b.insert(b.end(), {1, 0, 0, 0});
    const Bytes s = str(type);
    b.insert(b.end(), s.begin(), s.end());
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

}  // namespace opaaw
