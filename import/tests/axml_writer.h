// Test writer of compiled Android XML: a string pool (UTF-8 or UTF-16) and start-element
// chunks with typed attributes, laid out as the platform's build tools write them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace axml {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint8_t kTypeString = 3;
constexpr uint8_t kTypeInt = 0x10;

struct Attr {
    uint32_t name = 0;     // string index
    uint32_t raw = kNone;  // string index of the raw value
    uint8_t type = kTypeString;
    uint32_t data = 0;
};

struct Element {
    uint32_t name = 0;  // string index
    std::vector<Attr> attrs;
};

struct Doc {
    std::vector<std::string> strings;  // UTF-8 text
    bool utf8 = true;
    std::vector<Bytes> chunksBefore;  // written between the pool and the elements
    std::vector<Element> elements;
};

// The chunks a build tool writes before the root element: the resource-id map of the
// attribute names and the start of the "android" namespace.
inline std::vector<Bytes> usualChunksBefore() {
    Bytes map, ns;
    bytes::put16(map, 0x0180);
    bytes::put16(map, 8);
    bytes::put32(map, 8 + 4 * 3);
    for (uint32_t id : {0x0101021bu, 0x0101021cu, 0x01010003u}) bytes::put32(map, id);
    bytes::put16(ns, 0x0100);
    bytes::put16(ns, 16);
    bytes::put32(ns, 24);
    bytes::put32(ns, 1);
    bytes::put32(ns, 0xFFFFFFFFu);
    bytes::put32(ns, 1);  // prefix
    bytes::put32(ns, 2);  // uri
    return {map, ns};
}

// The UTF-16 units of UTF-8 text (sequences of up to three bytes).
inline std::vector<uint16_t> utf16(const std::string& s) {
    std::vector<uint16_t> out;
    for (size_t i = 0; i < s.size();) {
        const uint8_t c = uint8_t(s[i]);
        if (c < 0x80) {
            out.push_back(c);
            i += 1;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
            out.push_back(uint16_t((c & 0x1F) << 6 | (uint8_t(s[i + 1]) & 0x3F)));
            i += 2;
        } else {
            out.push_back(uint16_t((c & 0x0F) << 12 | (uint8_t(s[i + 1]) & 0x3F) << 6 |
                                   (uint8_t(s[i + 2]) & 0x3F)));
            i += 3;
        }
    }
    return out;
}

inline void pad4(Bytes& b) {
    while (b.size() % 4) b.push_back(0);
}

inline Bytes pool(const Doc& d) {
    Bytes data;
    std::vector<uint32_t> offsets;
    for (const std::string& s : d.strings) {
        offsets.push_back(uint32_t(data.size()));
        if (d.utf8) {
            for (size_t n : {utf16(s).size(), s.size()}) {  // characters, then bytes
                if (n > 0x7F) data.push_back(uint8_t(0x80 | (n >> 8)));
                data.push_back(uint8_t(n));
            }
            data.insert(data.end(), s.begin(), s.end());
            data.push_back(0);
        } else {
            const std::vector<uint16_t> u = utf16(s);
            if (u.size() > 0x7FFF) bytes::put16(data, uint16_t(0x8000 | (u.size() >> 16)));
            bytes::put16(data, uint16_t(u.size()));
            for (uint16_t x : u) bytes::put16(data, x);
            bytes::put16(data, 0);
        }
    }
    pad4(data);
    Bytes p;
    const uint32_t stringsStart = 28 + 4 * uint32_t(d.strings.size());
    bytes::put16(p, 1);
    bytes::put16(p, 28);
    bytes::put32(p, stringsStart + uint32_t(data.size()));
    bytes::put32(p, uint32_t(d.strings.size()));
    bytes::put32(p, 0);  // styles
    bytes::put32(p, d.utf8 ? 1u << 8 : 0);
    bytes::put32(p, stringsStart);
    bytes::put32(p, 0);
    for (uint32_t o : offsets) bytes::put32(p, o);
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

inline Bytes element(const Element& e) {
    Bytes c;
    bytes::put16(c, 0x0102);
    bytes::put16(c, 16);
    bytes::put32(c, 36 + 20 * uint32_t(e.attrs.size()));
    bytes::put32(c, 1);      // line
    bytes::put32(c, kNone);  // comment
    bytes::put32(c, kNone);  // namespace
    bytes::put32(c, e.name);
    bytes::put16(c, 20);  // attribute start
    bytes::put16(c, 20);  // attribute size
    bytes::put16(c, uint16_t(e.attrs.size()));
    for (int i = 0; i < 3; ++i) bytes::put16(c, 0);  // id, class, style
    for (const Attr& a : e.attrs) {
        bytes::put32(c, kNone);
        bytes::put32(c, a.name);
        bytes::put32(c, a.raw);
        bytes::put16(c, 8);
        c.push_back(0);
        c.push_back(a.type);
        bytes::put32(c, a.data);
    }
    return c;
}

inline Bytes build(const Doc& d) {
    Bytes out;
    bytes::put16(out, 3);
    bytes::put16(out, 8);
    bytes::put32(out, 0);  // size, below
    const Bytes p = pool(d);
    out.insert(out.end(), p.begin(), p.end());
    for (const Bytes& c : d.chunksBefore) out.insert(out.end(), c.begin(), c.end());
    for (const Element& e : d.elements) {
        const Bytes c = element(e);
        out.insert(out.end(), c.begin(), c.end());
    }
    bytes::wr32(out.data() + 4, uint32_t(out.size()));
    return out;
}

// The usual root: strings 0 "manifest", 1 "package", 2 "versionName", 3 the package name,
// 4 the version, 5 "versionCode"; the usual chunks, then one element with three attributes.
inline Doc manifest(const std::string& package, const std::string& version, bool utf8 = true) {
    Doc d;
    d.strings = {"manifest", "package", "versionName", package, version, "versionCode"};
    d.utf8 = utf8;
    d.chunksBefore = usualChunksBefore();
    d.elements = {{0, {{5, kNone, kTypeInt, 7}, {1, 3}, {2, 4}}}};
    return d;
}

}  // namespace axml
