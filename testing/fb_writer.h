// A small FlatBuffers writer for building containers in the tests: tables with their vtable
// just before them, offsets pointing forward. Scalars of up to 4 bytes take a 4-byte slot (as
// do absent fields), 64-bit scalars an 8-byte slot and inline structs their own bytes, each
// aligned to its size (structs to the alignment given) from the start of the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"

namespace fbw {

struct Node;
using Ref = std::shared_ptr<Node>;

struct Field {
    enum Kind { Absent, U16, U32, U64, Struct, Offset } kind = Absent;
    uint64_t value = 0;
    Ref ref;
    std::vector<uint8_t> bytes;  // inline structs
    uint32_t align = 4;          // inline structs

    size_t size() const { return kind == U64 ? 8 : kind == Struct ? bytes.size() : 4; }
    size_t alignment() const { return kind == U64 ? 8 : kind == Struct ? align : 4; }
};

struct Node {
    enum Kind { Table, Vector, Bytes } kind = Table;
    std::vector<Field> fields;   // tables
    std::vector<Ref> elems;      // vectors of tables
    std::vector<uint8_t> bytes;  // byte vectors and strings (with its count)
    bool terminate = false;      // strings carry a zero byte after their count
    uint32_t count = 0;          // scalar and struct vectors: elements (0: a count of bytes)
    uint32_t align = 4;          // scalar and struct vectors: alignment of the elements
};

inline Field none() { return {}; }
inline Field u16(uint32_t v) { return {Field::U16, v, nullptr, {}, 4}; }
inline Field u32(uint32_t v) { return {Field::U32, v, nullptr, {}, 4}; }
inline Field u64(uint64_t v) { return {Field::U64, v, nullptr, {}, 8}; }
// An inline struct: its bytes as the schema lays them out, aligned to `align` (1, 2, 4 or 8).
inline Field inlineStruct(std::vector<uint8_t> b, uint32_t align) {
    return {Field::Struct, 0, nullptr, std::move(b), align};
}
inline Field off(Ref r) { return {Field::Offset, 0, std::move(r), {}, 4}; }

inline Ref table(std::vector<Field> fields) {
    auto n = std::make_shared<Node>();
    n->kind = Node::Table;
    n->fields = std::move(fields);
    return n;
}
inline Ref vec(std::vector<Ref> elems) {
    auto n = std::make_shared<Node>();
    n->kind = Node::Vector;
    n->elems = std::move(elems);
    return n;
}
inline Ref bytes(std::vector<uint8_t> b) {
    auto n = std::make_shared<Node>();
    n->kind = Node::Bytes;
    n->bytes = std::move(b);
    return n;
}
inline Ref str(const std::string& s) {
    auto n = bytes(std::vector<uint8_t>(s.begin(), s.end()));
    n->terminate = true;
    return n;
}
// A vector of u32 (words) or u64 (words64) scalars.
template <class T>
Ref scalars(const std::vector<T>& w) {
    std::vector<uint8_t> b;
    for (T x : w) {
        if constexpr (sizeof(T) == 8)
            bytes::put64(b, x);
        else
            bytes::put32(b, x);
    }
    auto n = bytes(std::move(b));
    n->count = uint32_t(w.size());
    n->align = sizeof(T);
    return n;
}
inline Ref words(const std::vector<uint32_t>& w) { return scalars(w); }
inline Ref words64(const std::vector<uint64_t>& w) { return scalars(w); }
// A vector of inline structs, each `elems[i]` laid out as the schema says (all one size).
inline Ref structs(const std::vector<std::vector<uint8_t>>& elems, uint32_t align) {
    std::vector<uint8_t> b;
    for (const auto& e : elems) b.insert(b.end(), e.begin(), e.end());
    auto n = bytes(std::move(b));
    n->count = uint32_t(elems.size());
    n->align = align;
    return n;
}

struct Builder {
    std::vector<uint8_t> out;

    void pad(size_t align) {
        while (out.size() % align) out.push_back(0);
    }
    void align() { pad(4); }
    void put32(uint32_t v) { bytes::put32(out, v); }
    void put16(uint32_t v) { bytes::put16(out, uint16_t(v)); }
    void patch(size_t at, uint32_t v) { bytes::wr32(out.data() + at, v); }

    // Writes `n` and everything it refers to; returns its position.
    size_t write(const Node& n) {
        align();
        if (n.kind == Node::Bytes) {
            // The elements after the 4-byte count land on their alignment.
            while ((out.size() + 4) % n.align) out.push_back(0);
            const size_t at = out.size();
            put32(n.count ? n.count : uint32_t(n.bytes.size()));
            out.insert(out.end(), n.bytes.begin(), n.bytes.end());
            if (n.terminate) out.push_back(0);
            return at;
        }
        if (n.kind == Node::Vector) {
            const size_t at = out.size();
            put32(uint32_t(n.elems.size()));
            std::vector<size_t> slots;
            for (size_t i = 0; i < n.elems.size(); ++i) {
                slots.push_back(out.size());
                put32(0);
            }
            for (size_t i = 0; i < n.elems.size(); ++i)
                patch(slots[i], uint32_t(write(*n.elems[i]) - slots[i]));
            return at;
        }
        // Lays the fields out after the table's 4-byte vtable offset, then writes the vtable
        // and the table.
        const size_t nf = n.fields.size();
        const size_t vt = out.size();
        const size_t at = (vt + 4 + 2 * nf + 3) / 4 * 4;
        std::vector<size_t> where(nf);
        size_t pos = at + 4;
        for (size_t i = 0; i < nf; ++i) {
            const size_t a = n.fields[i].alignment();
            pos = (pos + a - 1) / a * a;
            where[i] = pos - at;
            pos += n.fields[i].size();
        }
        put16(uint32_t(4 + 2 * nf));
        put16(uint32_t(pos - at));
        for (size_t i = 0; i < nf; ++i)
            put16(n.fields[i].kind == Field::Absent ? 0 : uint32_t(where[i]));
        align();
        put32(uint32_t(int32_t(at - vt)));
        for (size_t i = 0; i < nf; ++i) {
            const Field& f = n.fields[i];
            while (out.size() < at + where[i]) out.push_back(0);
            if (f.kind == Field::U64)
                bytes::put64(out, f.value);
            else if (f.kind == Field::Struct)
                out.insert(out.end(), f.bytes.begin(), f.bytes.end());
            else
                put32(f.kind == Field::Offset ? 0 : uint32_t(f.value));
        }
        for (size_t i = 0; i < nf; ++i)
            if (n.fields[i].kind == Field::Offset) {
                const size_t slot = at + where[i];
                patch(slot, uint32_t(write(*n.fields[i].ref) - slot));
            }
        return at;
    }
};

inline std::vector<uint8_t> build(const Ref& root) {
    Builder b;
    b.put32(0);
    b.patch(0, uint32_t(b.write(*root)));
    return b.out;
}

}  // namespace fbw
