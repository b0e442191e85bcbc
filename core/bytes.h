// Little-endian reads and writes of 16/32/64-bit values, the project's one copy.
// `rd*`/`wr*` take a pointer the caller has already bounds-checked; `read*` check that
// `at` plus the value's size lies inside `size` (no overflow) and return false otherwise,
// leaving `out` untouched. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bytes {

inline uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t rd32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t rd64(const uint8_t* p) { return uint64_t(rd32(p)) | uint64_t(rd32(p + 4)) << 32; }

inline void wr16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void wr32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void wr64(uint8_t* p, uint64_t v) {
    wr32(p, uint32_t(v));
    wr32(p + 4, uint32_t(v >> 32));
}

// True when [at, at + n) lies inside a buffer of `size` bytes.
inline bool fits(size_t size, size_t at, size_t n) { return at <= size && n <= size - at; }

inline bool read16(const uint8_t* data, size_t size, size_t at, uint16_t& out) {
    if (!fits(size, at, 2)) return false;
    out = rd16(data + at);
    return true;
}
inline bool read32(const uint8_t* data, size_t size, size_t at, uint32_t& out) {
    if (!fits(size, at, 4)) return false;
    out = rd32(data + at);
    return true;
}
inline bool read64(const uint8_t* data, size_t size, size_t at, uint64_t& out) {
    if (!fits(size, at, 8)) return false;
    out = rd64(data + at);
    return true;
}

// Appends the value to `out`.
inline void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
inline void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
inline void put64(std::vector<uint8_t>& out, uint64_t v) {
    put32(out, uint32_t(v));
    put32(out, uint32_t(v >> 32));
}

}  // namespace bytes
