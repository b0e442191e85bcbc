// The builder's analysis of the flattened spans: clear floors, seam bridging, links, step
// cuts and ledges (walk_floors.cpp), then edge clearance, regions and the final flags
// (walk_regions.cpp). Internal to the builder.
#pragma once

#include <algorithm>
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

// True when every link has its way back: a cell's clear spans lie at least headroom apart,
// so with 2*maxStep below headroom each neighbour offers a span one candidate only.
inline bool linksAreMutual(const Analysis& a) { return 2 * (a.step + 1e-4f) < a.head; }

// The connected parts of the spans with member(i) under the links for which joins(i, l)
// holds, numbered in the order of their first span (as fills started in span order number
// them when links are mutual). label gets each member's part, -1 for the others; returns
// the number of parts.
template <class Member, class Joins>
int32_t labelParts(const Analysis& a, Member member, Joins joins, std::vector<int32_t>& label) {
    const size_t n = a.cs.spans.size();
    std::vector<int32_t> parent(n, -1);
    const auto find = [&](int32_t x) {
        while (parent[size_t(x)] != x) {
            parent[size_t(x)] = parent[size_t(parent[size_t(x)])];
            x = parent[size_t(x)];
        }
        return x;
    };
    for (size_t i = 0; i < n; ++i)
        if (member(uint32_t(i))) parent[i] = int32_t(i);
    for (size_t i = 0; i < n; ++i) {
        if (parent[i] < 0) continue;
        for (int32_t l : a.links[i]) {
            if (l < 0 || parent[size_t(l)] < 0 || !joins(uint32_t(i), uint32_t(l))) continue;
            const int32_t ra = find(int32_t(i)), rb = find(l);
            if (ra != rb) parent[size_t(std::max(ra, rb))] = std::min(ra, rb);
        }
    }
    label.assign(n, -1);
    std::vector<int32_t> rootLabel(n, -1);
    int32_t count = 0;
    for (size_t i = 0; i < n; ++i) {
        if (parent[i] < 0) continue;
        const int32_t r = find(int32_t(i));
        if (rootLabel[size_t(r)] < 0) rootLabel[size_t(r)] = count++;
        label[i] = rootLabel[size_t(r)];
    }
    return count;
}

// The same parts found by fills: in span order every member without a part starts one and
// takes in, through an explicit stack, the members its links reach where joins(u, l) holds.
template <class Member, class Joins>
int32_t fillParts(const Analysis& a, Member member, Joins joins, std::vector<int32_t>& label) {
    const size_t n = a.cs.spans.size();
    label.assign(n, -1);
    int32_t count = 0;
    std::vector<uint32_t> stack;
    for (uint32_t i = 0; i < n; ++i) {
        if (!member(i) || label[i] >= 0) continue;
        label[i] = count;
        stack.assign(1, i);
        while (!stack.empty()) {
            const uint32_t u = stack.back();
            stack.pop_back();
            for (int32_t l : a.links[u])
                if (l >= 0 && label[size_t(l)] < 0 && member(uint32_t(l)) && joins(u, uint32_t(l))) {
                    label[size_t(l)] = count;
                    stack.push_back(uint32_t(l));
                }
        }
        ++count;
    }
    return count;
}

// The parts by unions when links are mutual (the faster way to the same answer), else by
// fills.
template <class Member, class Joins>
int32_t findParts(const Analysis& a, Member member, Joins joins, std::vector<int32_t>& label) {
    return linksAreMutual(a) ? labelParts(a, member, joins, label) : fillParts(a, member, joins, label);
}

// Clear floors, seam bridging (flattens again), links, components, step cuts and ledges.
void floorsAndLinks(Analysis& a);
// Edge sites, clearance distances, inner floors, regions, the edge band and final flags.
void clearanceAndRegions(Analysis& a);

}  // namespace walkgrid_detail
