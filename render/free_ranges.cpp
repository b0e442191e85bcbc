/*
 * Carving takes space out of the map and returning puts it back, both keeping the entries apart,
 * so freed neighbours merge at once and need no later pass.
 */
#include "render/free_ranges.h"

namespace render {

bool carveFirstFit(FreeRanges& free, uint64_t size, uint64_t alignment, uint64_t& offset) {
    for (auto it = free.begin(); it != free.end(); ++it) {
        const uint64_t o = it->first, len = it->second;
        // Division lets alignment be any value above 0: o = 100 and alignment = 48 give 147 / 48 *
        // 48 = 144.
        const uint64_t u = (o + alignment - 1) / alignment * alignment;
        if (u < o || o + len < u + size || u + size < u) continue;
        // Erasing invalidates it, hence the copies in o and len.
        free.erase(it);
        if (u > o) free.emplace(o, u - o);
        if (u + size < o + len) free.emplace(u + size, o + len - u - size);
        offset = u;
        return true;
    }
    return false;
}

void returnRange(FreeRanges& free, uint64_t offset, uint64_t size) {
    auto next = free.find(offset + size);
    if (next != free.end()) {
        size += next->second;
        free.erase(next);
    }
    auto after = free.lower_bound(offset);
    if (after != free.begin()) {
        auto before = std::prev(after);
        if (before->first + before->second == offset) {
            before->second += size;
            return;
        }
    }
    free.emplace(offset, size);
}

}  // namespace render
