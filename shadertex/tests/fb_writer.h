// A small FlatBuffers writer for building shader containers in the tests: tables with a
// vtable just before them, offsets pointing forward, 4-byte slots for every field.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fbw {

struct Node;
using Ref = std::shared_ptr<Node>;

struct Field {
    enum Kind { Absent, U16, U32, Offset } kind = Absent;
    uint32_t value = 0;
    Ref ref;
};

struct Node {
    enum Kind { Table, Vector, Bytes } kind = Table;
    std::vector<Field> fields;  // tables
    std::vector<Ref> elems;     // vectors of tables
    std::vector<uint8_t> bytes; // byte vectors and strings (with its count)
    bool terminate = false;     // strings carry a zero byte after their count
};

inline Field none() { return {}; }
inline Field u16(uint32_t v) { return {Field::U16, v, nullptr}; }
inline Field u32(uint32_t v) { return {Field::U32, v, nullptr}; }
inline Field off(Ref r) { return {Field::Offset, 0, std::move(r)}; }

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
inline Ref words(const std::vector<uint32_t>& w) {  // a vector of u32 scalars
    std::vector<uint8_t> b;
    for (uint32_t x : w)
        for (int k = 0; k < 4; ++k) b.push_back(uint8_t(x >> (8 * k)));
    auto n = bytes(std::move(b));
    n->elems.clear();
    n->fields = {u32(uint32_t(w.size()))};  // marks a count of words rather than bytes
    return n;
}

struct Builder {
    std::vector<uint8_t> out;

    void align() {
        while (out.size() % 4) out.push_back(0);
    }
    void put32(uint32_t v) {
        for (int k = 0; k < 4; ++k) out.push_back(uint8_t(v >> (8 * k)));
    }
    void put16(uint32_t v) {
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    }
    void patch(size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) out[at + k] = uint8_t(v >> (8 * k));
    }

    // Writes `n` and everything it refers to; returns its position.
    size_t write(const Node& n) {
        align();
        if (n.kind == Node::Bytes) {
            const size_t at = out.size();
            const bool wordVector = !n.fields.empty();
            put32(wordVector ? n.fields[0].value : uint32_t(n.bytes.size()));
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
        const size_t vt = out.size();
        const size_t nf = n.fields.size();
        put16(uint32_t(4 + 2 * nf));
        put16(uint32_t(4 + 4 * nf));
        for (size_t i = 0; i < nf; ++i) put16(n.fields[i].kind == Field::Absent ? 0 : uint32_t(4 + 4 * i));
        align();
        const size_t at = out.size();
        put32(uint32_t(int32_t(at - vt)));
        for (const Field& f : n.fields) put32(f.kind == Field::Offset ? 0 : f.value);
        for (size_t i = 0; i < nf; ++i)
            if (n.fields[i].kind == Field::Offset) {
                const size_t slot = at + 4 + 4 * i;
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
