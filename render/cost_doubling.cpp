/*
 * Keeps rings of frame times, 48 slots for frames with nothing doubled and 6 for each mesh, and
 * takes a mesh's cost from their minima as its doubled frames arrive.
 */
#include "render/cost_doubling.h"

#include <algorithm>

namespace render {

void CostDoubling::reset() {
    std::fill(std::begin(baseline), std::end(baseline), kEmpty);
    baselineWrites = 0;
    doubledTimes.clear();
    doubledCounts.clear();
}

void CostDoubling::record(int32_t doubled, float drawsMs, size_t meshes,
                          std::vector<float>& meshCost) {
    if (meshCost.size() != meshes) {
        meshCost.assign(meshes, -1.0f);
        doubledTimes.assign(meshes * kSamples, kEmpty);
        doubledCounts.assign(meshes, 0);
    }
    if (doubled < 0) {
        baseline[baselineWrites++ % kBaselineSlots] = drawsMs;
        return;
    }
    const size_t m = size_t(doubled);
    if (m >= meshCost.size() || m >= doubledCounts.size()) return;
    float* samples = &doubledTimes[m * kSamples];
    samples[doubledCounts[m]++ % kSamples] = drawsMs;
    const float base = *std::min_element(std::begin(baseline), std::end(baseline));
    // Minima shed frames slowed by other work: baseline 8.0 with samples 8.9, 8.4 and 9.1 gives
    // 0.4 ms. Unset slots hold 1e9, so a real time wins.
    if (base < kUsable && doubledCounts[m] >= kSamplesNeeded)
        meshCost[m] = std::max(0.0f, *std::min_element(samples, samples + kSamples) - base);
}

}  // namespace render
