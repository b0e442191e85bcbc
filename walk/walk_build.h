// The walk grid builder: triangle meshes and walk sites in, a cropped, smoothed WalkGrid out,
// with statistics for the walk world's log.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "walk/walk_grid.h"

// One triangle mesh handed to the builder; the arrays are the caller's and must stay valid
// during the build.
struct WalkSource {
    const float* positions = nullptr;  // x, y, z a vertex, local space
    uint64_t vertexCount = 0;
    const uint32_t* indices = nullptr;  // three a triangle
    uint64_t indexCount = 0;
    float transform[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  // column-major
    int32_t role = 0;        // 3 ignored, 2 and 4 blocking, 1 and 5 explicit floor
    uint8_t seeThrough = 0;  // never a floor surface
    uint8_t cutout = 0;      // alpha-tested geometry
    int32_t id = 0;          // the spans' source; key of WalkReport::blockers
    float maxExtent = 0;     // > 0: ignored when its world box is longer in any axis
    uint8_t bounds = 0;      // widens the grid's extent
};

struct WalkReport {
    double keptArea = 0;
    double bridgedArea = 0;
    double leftOutArea = 0;
    int32_t keptRegions = 0;
    int32_t leftOutRegions = 0;
    std::vector<std::pair<int32_t, int32_t>> blockers;  // (source id, edge cells), most first
    uint32_t openEdges = 0;
    uint64_t triangles = 0;
    uint64_t spans = 0;
    int32_t width = 0, height = 0;
    double totalMs = 0;
    double rasterMs = 0;
    double bridgeMs = 0;
};

using WalkSite = std::array<float, 3>;

// Builds the walk grid of `sources` around `sites` (the first site, or `focus` when given, is
// the focus point). Never fails: without geometry the grid is empty. Sources are trusted to
// hold vertexCount*3 floats and indexCount indices; indices past vertexCount, non-finite
// coordinates and non-finite sites are skipped. Runs on up to eight threads.
std::shared_ptr<WalkGrid> buildWalkGrid(const std::vector<WalkSource>& sources,
                                        const std::vector<WalkSite>& sites,
                                        const WalkParams& params, WalkReport* report = nullptr,
                                        const WalkSite* focus = nullptr);

namespace walkgrid_detail {

// The band count of a grid of `height` rows on `threads` hardware threads: one band per 16
// rows (one below 16 rows), at most four per thread.
int32_t bandCount(int32_t height, int threads);

// buildWalkGrid with the hardware thread count given (1 to 8; the result does not depend
// on it).
std::shared_ptr<WalkGrid> buildWalkGrid(const std::vector<WalkSource>& sources,
                                        const std::vector<WalkSite>& sites,
                                        const WalkParams& params, WalkReport* report,
                                        const WalkSite* focus, int threads);

}  // namespace walkgrid_detail
