// Test writer of light-probe files: an "LPRB" FlatBuffer whose root table's field 2 holds the
// vector of spherical-harmonics values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/bytes.h"

namespace probew {

// The root table at 20 with field 2 pointing at `values`; padded with zeros to 80 bytes, or
// cut to `size` when that is below 80.
inline std::vector<uint8_t> probes(const std::vector<float>& values, size_t size = 80) {
    std::vector<uint8_t> b;
    bytes::put32(b, 20);
    b.insert(b.end(), {'L', 'P', 'R', 'B'});
    for (uint16_t v : {10, 12, 0, 0, 4}) bytes::put16(b, v);  // field table at 8
    bytes::put16(b, 0);
    bytes::put32(b, 12);  // root at 20: back to the field table
    bytes::put32(b, 4);   // field 2 at 24: the vector 4 bytes on
    bytes::put32(b, uint32_t(values.size()));
    for (float v : values) {
        uint32_t w;
        std::memcpy(&w, &v, 4);
        bytes::put32(b, w);
    }
    b.resize(std::max<size_t>(b.size(), 80), 0);
    if (size < 80) b.resize(size);
    return b;
}

}  // namespace probew
