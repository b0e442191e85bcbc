/*
 * Works out byte ranges and sizes for texture uploads and shrinks half-float images on the CPU.
 * Block-compressed sources are measured level by level with astcLevelBytes, which both
 * planAstcUpload and chooseHdrLevel use to walk the data and stop at its end. Stored levels are
 * stepped through first where they exist; halveToCap reduces texels that are already decoded. No
 * state is kept between calls.
 */
#include "render/texture_plan.h"

#include <algorithm>

#include "render/half_float.h"
#include "shadertex/astc_decode.h"
#include "shadertex/tex_footprints.h"

namespace render {

uint64_t astcLevelBytes(uint32_t w, uint32_t h, uint32_t bw, uint32_t bh, uint32_t i) {
    const uint64_t lw = astc::levelSide(w, i), lh = astc::levelSide(h, i);
    // Partial blocks count as whole ones: 10 x 10 texels in 4 x 4 blocks take 3 x 3 blocks, 144
    // bytes.
    return ((lw + bw - 1) / bw) * ((lh + bh - 1) / bh) * kAstcBlockBytes;
}

bool planAstcUpload(const TexSource& src, AstcPlan& plan) {
    plan = AstcPlan{};
    if (src.blockWidth == 0 || src.blockHeight == 0 || src.data.empty() || src.width == 0 ||
        src.height == 0)
        return false;
    plan.layers = src.layers == kCubeFaces ? kCubeFaces : 1;
    plan.planned = std::min(astc::chainLevels(src.width, src.height), std::max(src.levels, 1u));
    uint64_t offset = 0;
    const uint64_t size = src.data.size();
    for (uint32_t i = 0; i < plan.planned; ++i) {
        const uint64_t bytes =
            astcLevelBytes(src.width, src.height, src.blockWidth, src.blockHeight, i);
        // A level is taken only if all its layers fit, so a cube never gets some faces of a level.
        // offset never passes size, so the subtraction cannot wrap.
        if (bytes * plan.layers > size - offset) break;
        for (uint32_t l = 0; l < plan.layers; ++l) {
            plan.regions.push_back(
                {i, l, offset, astc::levelSide(src.width, i), astc::levelSide(src.height, i)});
            offset += bytes;
        }
        plan.levels = i + 1;
    }
    return plan.levels > 0;
}

uint64_t cubeBytesNeeded(uint32_t side, uint32_t levels, uint32_t texelBytes) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < levels; ++i) {
        const uint64_t s = astc::levelSide(side, i);
        // With the side halving per level, side 4, three levels and 8-byte texels give 6 * (16 + 4
        // + 1) * 8 = 1008.
        total += kCubeFaces * s * s * texelBytes;
    }
    return total;
}

bool chooseHdrLevel(const TexSource& src, uint32_t cap, HdrLevel& out) {
    out = HdrLevel{};
    if (!astc::isFootprint(src.blockWidth, src.blockHeight)) return false;
    out.width = src.width;
    out.height = src.height;
    const uint32_t steps = src.levels >= 2 ? src.levels - 1 : 0;
    // A 4096 x 4096 source with three levels stops at level 2 (1024) for a cap of 1024, and also
    // for 512, because no smaller level is stored. The result can therefore still exceed the cap.
    while (out.level < steps && std::max(out.width, out.height) > cap) {
        // The level being skipped is measured, so this must come before level advances.
        out.offset +=
            astcLevelBytes(src.width, src.height, src.blockWidth, src.blockHeight, out.level);
        ++out.level;
        out.width = std::max(out.width / 2, 1u);
        out.height = std::max(out.height / 2, 1u);
    }
    // The sides are already those of the chosen level, hence index 0.
    const uint64_t bytes =
        astcLevelBytes(out.width, out.height, src.blockWidth, src.blockHeight, 0);
    // The offset is compared first so that the subtraction after it cannot wrap.
    return out.width > 0 && out.height > 0 && out.offset <= src.data.size() &&
           bytes <= src.data.size() - out.offset;
}

std::array<uint16_t, 24> solidCubeTexels(const float top[3], const float side[3],
                                         const float bottom[3]) {
    const float* faces[kCubeFaces] = {side, side, top, bottom, side, side};
    std::array<uint16_t, 24> out{};
    for (uint32_t f = 0; f < kCubeFaces; ++f) {
        for (int c = 0; c < 3; ++c) out[f * 4 + c] = halfFromFloat(faces[f][c]);
        out[f * 4 + 3] = kHalfOne;
    }
    return out;
}

void halveToCap(std::vector<uint16_t>& texels, uint32_t& w, uint32_t& h, uint32_t cap) {
    constexpr int kChannels = 4;
    // Halving a side of 1 would give 0, so the loop stops there even above the cap: with cap 2, 8
    // x 2 becomes 4 x 1 and stays so. 5 x 4 becomes 2 x 2, losing its fifth column.
    while (std::max(w, h) > cap && w != 1 && h != 1) {
        const uint32_t nw = w / 2, nh = h / 2;
        std::vector<uint16_t> next(size_t(nw) * nh * kChannels);
        for (uint32_t y = 0; y < nh; ++y) {
            for (uint32_t x = 0; x < nw; ++x) {
                for (int c = 0; c < kChannels; ++c) {
                    auto at = [&](uint32_t sx, uint32_t sy) {
                        return astc::halfToFloat(texels[(size_t(sy) * w + sx) * kChannels + c]);
                    };
                    const float sum = at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) +
                                      at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1);
                    next[(size_t(y) * nw + x) * kChannels + c] = halfFromFloat(sum * 0.25f);
                }
            }
        }
        // The next round reads the smaller image, so w and h must change together with the texels.
        texels.swap(next);
        w = nw;
        h = nh;
    }
}

}  // namespace render
