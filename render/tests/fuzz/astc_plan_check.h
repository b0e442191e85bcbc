// One run of the texture upload planners over hostile bytes, shared by the fuzz target and its
// regression test: a header of sizes and counts, then the block data. Returns false (the
// caller aborts or fails) when a plan points outside the data it was given.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/bytes.h"
#include "render/texture_plan.h"

namespace astc_plan_check {

inline constexpr size_t kHeader = 12;
inline constexpr uint64_t kMaxHalvedTexels = 1u << 16;

inline bool run(const uint8_t* data, size_t size) {
    if (size < kHeader) return true;
    TexSource src;
    src.width = bytes::rd16(data);
    src.height = bytes::rd16(data + 2);
    src.blockWidth = data[4];
    src.blockHeight = data[5];
    src.levels = data[6];
    src.layers = data[7];
    const uint32_t cap = bytes::rd16(data + 8);
    src.data.assign(data + kHeader, data + size);

    render::AstcPlan plan;
    if (render::planAstcUpload(src, plan)) {
        if (plan.levels == 0 || plan.levels > plan.planned) return false;
        for (const auto& r : plan.regions) {
            const uint64_t bytes = render::astcLevelBytes(src.width, src.height, src.blockWidth,
                                                          src.blockHeight, r.level);
            if (r.level >= plan.levels || r.layer >= plan.layers ||
                r.offset + bytes > src.data.size())
                return false;
        }
        if (plan.regions.size() != size_t(plan.levels) * plan.layers) return false;
    }
    render::HdrLevel lv;
    if (render::chooseHdrLevel(src, cap, lv)) {
        const uint64_t bytes =
            render::astcLevelBytes(lv.width, lv.height, src.blockWidth, src.blockHeight, 0);
        if (lv.offset + bytes > src.data.size()) return false;
    }
    // The half-float halving over the data read as texels of the header's size.
    uint32_t w = std::max<uint32_t>(src.width & 0xFF, 1),
             h = std::max<uint32_t>(src.height & 0xFF, 1);
    const uint64_t values = uint64_t(w) * h * 4;
    if (uint64_t(w) * h <= kMaxHalvedTexels && values * 2 <= src.data.size()) {
        std::vector<uint16_t> texels(values);
        std::memcpy(texels.data(), src.data.data(), values * 2);
        render::halveToCap(texels, w, h, cap);
        if (texels.size() != uint64_t(w) * h * 4) return false;
    }
    return true;
}

}  // namespace astc_plan_check
