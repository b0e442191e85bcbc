/*
 * Reads the opening of an OPAA container and provides the bounded cursor that parses what follows.
 * readHeader checks the magic, sets the cursor at the payload and reads version and type name; its
 * caller goes on with the same cursor. A read that does not fit returns 0 and clears ok, which no
 * reader sets again, so a caller can read several values and test ok once.
 */
#include "clay/opaa_container.h"

#include <cstring>

#include "core/bytes.h"
#include "shadertex/astc_decode.h"

namespace {
constexpr size_t kStartField = 16;
constexpr uint64_t kVersionTail = 4;
}  // namespace

uint8_t OpaLoader::Cur::u8() {
    if (!bytes::fits(size, pos, 1)) {
        ok = 0;
        return 0;
    }
    return data[pos++];
}

uint16_t OpaLoader::Cur::u16() {
    uint16_t v = 0;
    if (!bytes::read16(data, size, pos, v)) {
        ok = 0;
        return 0;
    }
    pos += 2;
    return v;
}

uint32_t OpaLoader::Cur::u32() {
    uint32_t v = 0;
    if (!bytes::read32(data, size, pos, v)) {
        ok = 0;
        return 0;
    }
    pos += 4;
    return v;
}

int32_t OpaLoader::Cur::i32() { return int32_t(u32()); }

uint64_t OpaLoader::Cur::u64() {
    uint64_t v = 0;
    if (!bytes::read64(data, size, pos, v)) {
        ok = 0;
        return 0;
    }
    pos += 8;
    return v;
}

float OpaLoader::Cur::f32() {
    const uint32_t b = u32();
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

void OpaLoader::Cur::skip(uint64_t n) {
    if (pos > size || n > size - pos) {
        pos = size;
        ok = 0;
        return;
    }
    pos += n;
}

std::string OpaLoader::Cur::str() {
    if (u16() != opaa::kStringMarker) {
        ok = 0;
        return {};
    }
    uint64_t n = u16();
    // A length of 0xFFFF announces a 32-bit length: 70000 is stored as 0xFFFF, then 70000.
    if (n == 0xFFFF) n = u32();
    if (!ok || pos > size || n > size - pos) {
        skip(n);
        ok = 0;
        return {};
    }
    std::string s(reinterpret_cast<const char*>(data + pos), size_t(n));
    pos += n;
    return s;
}

float OpaLoader::h2f(uint16_t h) { return astc::halfToFloat(h); }

namespace opaa {

bool isContainer(const uint8_t* data, size_t size) {
    return data && size >= kMinBytes && std::memcmp(data, kMagic, sizeof kMagic) == 0;
}

uint64_t payloadStart(const uint8_t* data, size_t size) {
    const uint32_t h = bytes::rd32(data + kStartField);
    return h >= kDefaultStart && h < size ? h : kDefaultStart;
}

bool readHeader(const uint8_t* data, size_t size, Header& h, OpaLoader::Cur& cur) {
    if (!isContainer(data, size)) return false;
    cur = OpaLoader::Cur{data, size, payloadStart(data, size), 1};
    h.version = cur.u32();
    uint16_t next = 0;
    // Peeks without moving the cursor: when the string marker does not follow the version at once,
    // four bytes are stepped over first. The true below tells only that the magic matched, so
    // callers test cur.ok.
    if (!bytes::read16(data, size, cur.pos, next) || next != kStringMarker) cur.skip(kVersionTail);
    h.type = cur.str();
    return true;
}

}  // namespace opaa
