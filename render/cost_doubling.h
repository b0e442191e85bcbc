// GPU cost of single meshes on tile-based GPUs, where one draw cannot be timed on its own: on
// two frames of three one mesh is drawn twice, and its cost is the smallest frame time with
// it doubled less the smallest frame time without. Pure; the renderer's owning thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace render {

struct CostDoubling {
    static constexpr size_t kBaselineSlots = 48;
    static constexpr size_t kSamples = 6;
    static constexpr uint32_t kSamplesNeeded = 3;
    static constexpr float kEmpty = 1e9f;
    static constexpr float kUsable = 1e8f;

    float baseline[kBaselineSlots];
    uint32_t baselineWrites = 0;
    std::vector<float> doubledTimes;      // kSamples a mesh, kEmpty unset
    std::vector<uint32_t> doubledCounts;  // samples taken a mesh
    uint64_t frames = 0;
    size_t cursor = 0;

    CostDoubling() { reset(); }
    // Forgets every measurement (a new debug view): empty baseline and samples.
    void reset();
    // The mesh to draw twice this frame, -1 none: on frames whose count is not a multiple of
    // 3, the next of `meshes` after the cursor (round robin) for which eligible(i) holds.
    template <class Eligible>
    int32_t choose(size_t meshes, const Eligible& eligible) {
        const uint64_t frame = frames++;
        if (frame % 3 == 0 || meshes == 0) return -1;
        for (size_t step = 0; step < meshes; ++step) {
            cursor = (cursor + 1) % meshes;
            if (eligible(cursor)) return int32_t(cursor);
        }
        return -1;
    }
    // Takes the draws time of a frame in which `doubled` was drawn twice (-1 none) and, once
    // the mesh has three samples and a baseline exists, sets its cost (at least 0). meshCost
    // not of `meshes` entries is refilled with -1 and the samples are dropped first.
    void record(int32_t doubled, float drawsMs, size_t meshes, std::vector<float>& meshCost);
};

}  // namespace render
