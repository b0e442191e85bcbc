// Bounded reads of the schema-less FlatBuffer records a home carries (hostile input). Every
// position is 64-bit, so no sum of outside values wraps, and every read is checked against
// the end of the data. Tables: an i32 back offset to a field table at V = table - offset
// (V at least 0, 4 bytes inside the data), whose u16 size is followed by u16 field entries.
#pragma once

#include <cstdint>

#include "core/bytes.h"

namespace fbprobe {

struct Data {
    const uint8_t* d = nullptr;
    uint64_t n = 0;

    bool has(uint64_t at, uint64_t len) const { return at <= n && len <= n - at; }
    bool u8(uint64_t at, uint8_t& v) const {
        if (!has(at, 1)) return false;
        v = d[at];
        return true;
    }
    bool u16(uint64_t at, uint16_t& v) const {
        if (!has(at, 2)) return false;
        v = bytes::rd16(d + at);
        return true;
    }
    bool u32(uint64_t at, uint32_t& v) const {
        if (!has(at, 4)) return false;
        v = bytes::rd32(d + at);
        return true;
    }
    bool u64(uint64_t at, uint64_t& v) const {
        if (!has(at, 8)) return false;
        v = bytes::rd64(d + at);
        return true;
    }
};

struct Table {
    uint64_t pos = 0;
    uint64_t vt = 0;
    uint16_t vtSize = 0;
    // Field entries the field table's size declares: size / 2 - 2, none below 4 bytes.
    uint32_t fieldCount() const { return vtSize / 2u >= 2u ? vtSize / 2u - 2u : 0u; }
};

// The table at `pos`: false when its back offset or its field table's first 4 bytes are
// outside the data.
inline bool openTable(const Data& d, uint64_t pos, Table& t) {
    uint32_t back = 0;
    if (!d.u32(pos, back)) return false;
    const int64_t vt = int64_t(pos) - int64_t(int32_t(back));
    if (vt < 0 || !d.has(uint64_t(vt), 4)) return false;
    t.pos = pos;
    t.vt = uint64_t(vt);
    t.vtSize = bytes::rd16(d.d + vt);
    return true;
}

// Position of field k: its entry lies inside the field table and the data and is not 0.
inline bool field(const Data& d, const Table& t, uint32_t k, uint64_t& pos) {
    uint16_t entry = 0;
    if (k >= t.fieldCount() || !d.u16(t.vt + 4 + 2ull * k, entry) || entry == 0) return false;
    pos = t.pos + entry;
    return true;
}

// The vector that the non-zero u32 offset at `pos` leads to: its count (readable) and the
// position of its first element (not checked).
inline bool vectorAt(const Data& d, uint64_t pos, uint32_t& count, uint64_t& first) {
    uint32_t off = 0;
    if (!d.u32(pos, off) || off == 0 || !d.u32(pos + off, count)) return false;
    first = pos + off + 4;
    return true;
}

// Field k of `t` as a vector.
inline bool vectorField(const Data& d, const Table& t, uint32_t k, uint32_t& count,
                        uint64_t& first) {
    uint64_t pos = 0;
    return field(d, t, k, pos) && vectorAt(d, pos, count, first);
}

// Table element i of a vector of tables whose first slot is at `first`: the slot lies
// inside the data and the table sits at the slot plus the slot's value.
inline bool element(const Data& d, uint64_t first, uint32_t i, Table& t) {
    const uint64_t slot = first + 4ull * i;
    uint32_t off = 0;
    return d.u32(slot, off) && openTable(d, slot + off, t);
}

}  // namespace fbprobe
