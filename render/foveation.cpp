/*
 * Computes how coarsely each part of an eye image is shaded, as density pairs around a gaze point,
 * and packs them into the texel format of a density map. Strength and centre are first rounded to
 * steps, so small gaze changes give the same key and the same map. densityOffset serves the other
 * approach, where a map centred on the eye is shifted in pixels. The functions share no state.
 */
#include "render/foveation.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "render/half_float.h"

namespace render {

namespace {

// Radii (in half eye widths) of the full-density and half-density regions per strength step.
constexpr float kFull[4] = {1.6f, 0.62f, 0.46f, 0.34f};
constexpr float kHalf[4] = {2.2f, 0.95f, 0.74f, 0.58f};
// Horizontal and vertical density per band outward from the full-density region.
constexpr float kAcross[5] = {1.0f, 1.0f, 0.5f, 0.5f, 0.25f};
constexpr float kDown[5] = {1.0f, 0.5f, 0.5f, 0.25f, 0.25f};
constexpr float kOuterDensity = 0.25f;
constexpr int kLastBand = 4;
constexpr uint32_t kKeyMask = 0xFFF;

}  // namespace

float roundFoveationStrength(float s) {
    return std::round(std::clamp(s, 0.0f, kMaxFoveationStrength) * kStrengthSteps) / kStrengthSteps;
}

// A negative gaze means the middle of the eye. With eyeSide 2000 and 32-pixel texels that is 1000
// / 32 = 31.25, so texel 31.
int32_t densityCentre(float gaze, uint32_t eyeSide, uint32_t densityTexel) {
    const float c = gaze < 0 ? float(eyeSide / 2) : gaze;
    return int32_t(std::lround(c / float(densityTexel)));
}

// Each coordinate takes 12 bits, with strength from bit 48 up. The mask stops a negative centre
// from spilling into its neighbours: -1 becomes 0xFFF. Centres 4096 texels apart would share a
// key.
uint64_t densityKeyFor(const int32_t x[2], const int32_t y[2], float strength) {
    const uint64_t s = uint64_t(std::lround(strength * kStrengthSteps));
    return (uint64_t(y[1]) & kKeyMask) | (uint64_t(x[1]) & kKeyMask) << 12 |
           (uint64_t(y[0]) & kKeyMask) << 24 | (uint64_t(x[0]) & kKeyMask) << 36 | s << 48;
}

void densityPairs(float strength, float cx, float cy, uint32_t densityTexel, uint32_t eyeWidth,
                  uint32_t mapWidth, uint32_t mapHeight, std::vector<float>& out) {
    out.assign(size_t(2) * mapWidth * mapHeight, 1.0f);
    const float s = std::clamp(strength, 0.0f, kMaxFoveationStrength);
    if (s <= 0 || eyeWidth == 0) return;
    // Capping k at 2 keeps k + 1 inside the tables. Strength 1.5 gives k = 1 and t = 0.5, so full
    // = 0.54, half = 0.845 and span = 0.4575.
    const int k = std::min(int(std::floor(s)), 2);
    const float t = s - float(k);
    const float full = kFull[k] + t * (kFull[k + 1] - kFull[k]);
    const float half = kHalf[k] + t * (kHalf[k + 1] - kHalf[k]);
    const float span = 1.5f * (half - full);
    const float scale = float(densityTexel) / float(eyeWidth);
    for (uint32_t y = 0; y < mapHeight; ++y) {
        for (uint32_t x = 0; x < mapWidth; ++x) {
            const float dx = (float(x) + 0.5f - cx) * scale;
            // Height is also divided by the eye width, which keeps the regions circular in pixels.
            const float dy = (float(y) + 0.5f - cy) * scale;
            const float r = 2.0f * std::sqrt(dx * dx + dy * dy);
            // Truncation gives 0 on both sides of the full radius, so the added 1 separates them.
            // At strength 1.5, r = 0.7 gives 1.39, then band 2 and density 0.5 by 0.5; r = 0.5
            // gives band 0, full density.
            int band = int(std::trunc((r - full) / span * 4.0f)) + (r >= full ? 1 : 0);
            float across = 1.0f, down = 1.0f;
            if (band > kLastBand) {
                across = down = kOuterDensity;
            } else if (band >= 0) {
                across = kAcross[band];
                down = kDown[band];
            }
            const size_t i = (size_t(y) * mapWidth + x) * 2;
            out[i] = across;
            out[i + 1] = down;
        }
    }
}

uint32_t densityTexelBytes(VkFormat format) {
    switch (format) {
        case VK_FORMAT_R32G32_SFLOAT: return 8;
        case VK_FORMAT_R16G16_SFLOAT: return 4;
        default: return 2;
    }
}

// Appends to `out` without clearing it, and stops early if the pairs run out. In the 8-bit case
// 0.5 becomes 128.
void packDensityPairs(VkFormat format, const std::vector<float>& pairs, uint32_t texels,
                      std::vector<uint8_t>& out) {
    constexpr float kUnormMax = 255.0f;
    for (uint32_t t = 0; t < texels && size_t(t) * 2 + 1 < pairs.size(); ++t) {
        for (int c = 0; c < 2; ++c) {
            const float v = pairs[size_t(t) * 2 + c];
            if (format == VK_FORMAT_R32G32_SFLOAT) {
                uint8_t b[4];
                std::memcpy(b, &v, 4);
                out.insert(out.end(), b, b + 4);
            } else if (format == VK_FORMAT_R16G16_SFLOAT) {
                const uint16_t h = halfFromFloat(v);
                out.push_back(uint8_t(h));
                out.push_back(uint8_t(h >> 8));
            } else {
                out.push_back(uint8_t(std::lround(std::clamp(v, 0.0f, 1.0f) * kUnormMax)));
            }
        }
    }
}

// Rounds the shift to a multiple of the granularity, with 0 treated as 1. For gaze 1100, 63 texels
// of 32 pixels and granularity 64, 1100 - 1008 = 92 becomes 64.
int32_t densityOffset(float gaze, uint32_t eyeSide, uint32_t densityTexel, uint32_t mapSide,
                      uint32_t granularity) {
    const float c = gaze < 0 ? float(eyeSide) / 2.0f : gaze;
    const float g = float(std::max(granularity, 1u));
    const float centred = float(densityTexel) * float(mapSide) / 2.0f;
    return int32_t(g * std::round((c - centred) / g));
}

}  // namespace render
