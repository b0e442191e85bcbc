// The free-range bookkeeping of one memory block: an ordered map from offset to length whose
// ranges never touch or overlap. Pure; the caller holds the allocator's lock.
#pragma once

#include <cstdint>
#include <map>

namespace render {

using FreeRanges = std::map<uint64_t, uint64_t>;

// First fit by ascending offset of `size` bytes at a multiple of `alignment` (a power of two
// or any value above 0). On success removes the range, puts back the pieces before and after
// the carved part, sets `offset` and returns true; false leaves the map unchanged.
bool carveFirstFit(FreeRanges& free, uint64_t size, uint64_t alignment, uint64_t& offset);

// Returns [offset, offset + size) to the map, merging with a free range that starts right
// after it and with one that ends right at offset.
void returnRange(FreeRanges& free, uint64_t offset, uint64_t size);

}  // namespace render
