/*
 * Turns values into little-endian bytes and back. The wider forms are built on the 32-bit ones:
 * floats travel as their bit pattern, and strings as a length followed by bytes. On the reading
 * side each primitive checks the bytes left before it moves, so composite reads inherit the sticky
 * failure.
 */
#include "core/bakeio.h"

#include "core/bytes.h"

namespace bakeio {

void Writer::u32(uint32_t v) {
    uint8_t b[4];
    bytes::wr32(b, v);
    out->insert(out->end(), b, b + 4);
}

void Writer::f32(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    u32(u);
}

void Writer::u64(uint64_t v) {
    uint8_t b[8];
    bytes::wr64(b, v);
    out->insert(out->end(), b, b + 8);
}

void Writer::fa(const float* v, size_t n) {
    for (size_t i = 0; i < n; ++i) f32(v[i]);
}

void Writer::raw(const void* p, size_t n) {
    // An empty vector may hand over a null pointer, so nothing is done with it.
    if (n == 0) return;
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out->insert(out->end(), b, b + n);
}

void Writer::str(const std::string& s) {
    u32(uint32_t(s.size()));
    raw(s.data(), s.size());
}

uint8_t Reader::u8() {
    if (failed || remaining() < 1) {
        failed = true;
        return 0;
    }
    return *cur++;
}

uint32_t Reader::u32() {
    if (failed || remaining() < 4) {
        failed = true;
        return 0;
    }
    const uint32_t v = bytes::rd32(cur);
    cur += 4;
    return v;
}

float Reader::f32() {
    // After a failure the bits are 0, which is 0.0f.
    const uint32_t u = u32();
    float v;
    std::memcpy(&v, &u, 4);
    return v;
}

uint64_t Reader::u64() {
    if (failed || remaining() < 8) {
        failed = true;
        return 0;
    }
    const uint64_t v = bytes::rd64(cur);
    cur += 8;
    return v;
}

void Reader::fa(float* v, size_t n) {
    for (size_t i = 0; i < n; ++i) v[i] = f32();
}

std::string Reader::str() {
    const uint32_t n = u32();
    if (failed || n > remaining()) {
        failed = true;
        return {};
    }
    std::string s(reinterpret_cast<const char*>(cur), n);
    cur += n;
    return s;
}

uint32_t Reader::count(size_t leastBytes) {
    const uint32_t n = u32();
    // Dividing avoids an overflowing product. With 10 bytes left and 4 an entry, a count of 2
    // passes and 3 fails.
    if (failed || n > remaining() / leastBytes) {
        failed = true;
        return 0;
    }
    return n;
}

}  // namespace bakeio
