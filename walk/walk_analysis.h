// The builder's analysis of the flattened spans: clear floors, seam bridging, links, step
// cuts and ledges (walk_floors.cpp), then edge clearance, regions and the final flags
// (walk_regions.cpp). Internal to the builder.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "walk/walk_build.h"
#include "walk/walk_raster.h"

namespace walkgrid_detail {

constexpr int kDdx[4] = {-1, 0, 1, 0};  // link directions: -x, +z, +x, -z
constexpr int kDdz[4] = {0, 1, 0, -1};

struct Analysis {
    // Inputs.
    float c = 0.1f, step = 0.4f, head = 1.6f, margin = 0.1f, seam = 0.25f, minFloorArea = 0.5f;
    float originX = 0, originZ = 0;
    int32_t width = 0, height = 0;
    int32_t bands = 1;
    int threads = 1;
    std::vector<Raster>* rasters = nullptr;   // the raster bands, in row order
    std::vector<int32_t> bandOfRow;           // raster band owning each row
    std::vector<WalkSite> sites;              // the world's sites (finite ones)
    WalkSite focus{};

    // Floors, seams and links.
    CellSpans cs;
    std::vector<uint8_t> clear;
    std::vector<std::array<int32_t, 4>> links;
    std::vector<int32_t> spanX, spanZ;
    std::vector<int32_t> component;
    std::vector<double> compArea, compPerimeter;
    std::vector<uint8_t> compMark;
    double bridgedArea = 0;
    std::chrono::steady_clock::time_point bridged;  // when seam bridging ended

    // Clearance and regions.
    std::vector<float> distance;  // metres to the edge; 0 unless clear
    std::vector<uint8_t> inner;
    std::vector<int32_t> region;
    std::vector<uint8_t> regionFlag;
    std::vector<double> regionArea;
    double keptArea = 0, leftOutArea = 0;
    int32_t keptRegions = 0, leftOutRegions = 0;

    // The `lo` of the span after i in its cell, 1e30 for the last (cellEnd: the cell's end).
    float nextLo(uint32_t i, uint32_t cellEnd) const {
        return i + 1 < cellEnd ? cs.spans[i + 1].lo : 1e30f;
    }
};

// Clear floors, seam bridging (flattens again), links, components, step cuts and ledges.
void floorsAndLinks(Analysis& a);
// Edge sites, clearance distances, inner floors, regions, the edge band and final flags.
void clearanceAndRegions(Analysis& a);

}  // namespace walkgrid_detail
