// FlatBuffer test writer with the pieces the home record tests need beyond
// shadertex/tests/fb_writer.h: scalars of 1, 2, 4 and 8 bytes, inline structs, vectors of
// scalars or structs with their element count, and a file identifier after the root offset.
// Tables put their field table just before them and their fields in order, each aligned to
// its size (at most 4); offsets point forward.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "testing/fb_writer.h"

namespace fbx {

struct Node;
using Ref = std::shared_ptr<Node>;

struct Field {
    enum Kind { Absent, Inline, Offset } kind = Absent;
    std::vector<uint8_t> bytes;  // Inline: the field's bytes as stored
    Ref ref;
};

struct Node {
    enum Kind { Table, Vector, Blob } kind = Table;
    std::vector<Field> fields;   // tables
    std::vector<Ref> elems;      // vectors of tables
    std::vector<uint8_t> bytes;  // blobs: the elements' bytes after the count
    uint32_t count = 0;          // blobs: the stored element count
};

inline Field none() { return {}; }
inline Field raw(std::vector<uint8_t> b) { return {Field::Inline, std::move(b), nullptr}; }
inline Field u8(uint8_t v) { return raw({v}); }
inline Field u16(uint16_t v) { return raw({uint8_t(v), uint8_t(v >> 8)}); }
inline Field u32(uint32_t v) {
    std::vector<uint8_t> b;
    bytes::put32(b, v);
    return raw(std::move(b));
}
inline Field i32(int32_t v) { return u32(uint32_t(v)); }
inline Field u64(uint64_t v) {
    std::vector<uint8_t> b;
    bytes::put64(b, v);
    return raw(std::move(b));
}
inline Field off(Ref r) { return {Field::Offset, {}, std::move(r)}; }

inline Ref table(std::vector<Field> fields) {
    auto n = std::make_shared<Node>();
    n->fields = std::move(fields);
    return n;
}
inline Ref vec(std::vector<Ref> elems) {
    auto n = std::make_shared<Node>();
    n->kind = Node::Vector;
    n->elems = std::move(elems);
    return n;
}
// A vector of `count` scalars or structs whose bytes are `b`.
inline Ref blob(uint32_t count, std::vector<uint8_t> b) {
    auto n = std::make_shared<Node>();
    n->kind = Node::Blob;
    n->count = count;
    n->bytes = std::move(b);
    return n;
}
inline Ref bytesVec(std::vector<uint8_t> b) {
    const uint32_t n = uint32_t(b.size());
    return blob(n, std::move(b));
}
inline Ref str(const std::string& s) { return bytesVec(std::vector<uint8_t>(s.begin(), s.end())); }
inline Ref words(const std::vector<uint32_t>& w) {
    std::vector<uint8_t> b;
    for (uint32_t x : w) bytes::put32(b, x);
    return blob(uint32_t(w.size()), std::move(b));
}

struct Builder : fbw::Builder {
    // Writes `n` and everything it refers to; returns its position.
    size_t write(const Node& n) {
        align();
        const size_t at = out.size();
        if (n.kind == Node::Blob) {
            put32(n.count);
            out.insert(out.end(), n.bytes.begin(), n.bytes.end());
            return at;
        }
        if (n.kind == Node::Vector) {
            put32(uint32_t(n.elems.size()));
            const size_t slots = out.size();
            out.resize(out.size() + 4 * n.elems.size());
            for (size_t i = 0; i < n.elems.size(); ++i)
                patch(slots + 4 * i, uint32_t(write(*n.elems[i]) - (slots + 4 * i)));
            return at;
        }
        // Field positions from the table start: the back offset, then each field aligned.
        std::vector<size_t> pos(n.fields.size(), 0);
        size_t end = 4;
        for (size_t i = 0; i < n.fields.size(); ++i) {
            const Field& f = n.fields[i];
            if (f.kind == Field::Absent) continue;
            const size_t size = f.kind == Field::Offset ? 4 : f.bytes.size();
            const size_t a = size >= 4 ? 4 : size;
            if (a > 1) end = (end + a - 1) / a * a;
            pos[i] = end;
            end += size;
        }
        const size_t vt = at;
        put16(uint32_t(4 + 2 * n.fields.size()));
        put16(uint32_t(end));
        for (size_t p : pos) put16(uint32_t(p));
        align();
        const size_t t = out.size();
        put32(uint32_t(t - vt));
        out.resize(t + end, 0);
        for (size_t i = 0; i < n.fields.size(); ++i)
            if (n.fields[i].kind == Field::Inline)
                std::copy(n.fields[i].bytes.begin(), n.fields[i].bytes.end(),
                          out.begin() + t + pos[i]);
        for (size_t i = 0; i < n.fields.size(); ++i)
            if (n.fields[i].kind == Field::Offset) {
                const size_t slot = t + pos[i];
                patch(slot, uint32_t(write(*n.fields[i].ref) - slot));
            }
        return t;
    }
};

// The buffer of `root`: its u32 position first, then `ident` (4 characters, or none).
inline std::vector<uint8_t> build(const Ref& root, const std::string& ident = {}) {
    Builder b;
    b.put32(0);
    b.out.insert(b.out.end(), ident.begin(), ident.end());
    b.patch(0, uint32_t(b.write(*root)));
    return b.out;
}

}  // namespace fbx
