// The walk grid reader over hostile text, with a 16 MiB ceiling on the declared raw length
// (1 MiB of text may legally inflate past the fuzzer's memory limit). A grid that reads must
// be consistent, encode again and read back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "walk/walk_grid.h"

namespace {
constexpr uint32_t kRawLimit = 16u << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto grid = walkgrid_detail::decodeWalkGridLimited(text, kRawLimit);
    if (!grid) return 0;
    if (grid->cellStart.size() != size_t(grid->width) * size_t(grid->height) + 1 ||
        grid->cellStart.back() != grid->spans.size())
        __builtin_trap();
    const auto again = decodeWalkGrid(encodeWalkGrid(*grid));
    if (!again || again->spans.size() != grid->spans.size() || again->width != grid->width)
        __builtin_trap();
    return 0;
}
