// Vertex clustering of collision meshes: one pass over the vertices into grid cells, one over
// the triangles, then compaction of the clusters the kept triangles use.
#include "walk/simplify.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "walk/walk_hash.h"

namespace {

// Three fields of 21 bits fill 63 bits, so a triple fits one 64-bit key.
constexpr int kCellBits = 21;
constexpr double kCellBias = double(1 << 20);             // cell 0 is the most negative
constexpr double kCellMax = double((1 << kCellBits) - 1);  // outermost cells take the rest
constexpr uint32_t kNoCluster = ~0u;
constexpr uint32_t kMaxPackedCluster = (1u << kCellBits) - 1;
constexpr double kSliverFactor = 0.02;  // |cross| below 0.02 t^2: area below 0.01 t^2
constexpr size_t kBigCollider = 3000;   // indices above which a collider is thinned
constexpr float kWorldTolerance = 0.025f;
constexpr float kMinScale = 0.000001f;

uint64_t cellOf(float coord, float t) {
    const double c = std::floor(double(coord / t)) + kCellBias;
    return uint64_t(c <= 0 ? 0 : c >= kCellMax ? kCellMax : c);
}

// Each argument must be below 2^21, or its bits would run into the next field and different
// triples could share a key.
uint64_t pack3(uint64_t a, uint64_t b, uint64_t c) {
    return (a << (2 * kCellBits)) | (b << kCellBits) | c;
}

}  // namespace

void simplifySurfaceMesh(std::vector<float>& positions, std::vector<uint32_t>& indices,
                         float tolerance) {
    // Written as a negated comparison so that a NaN tolerance is turned away too.
    if (!(tolerance > 0) || indices.size() < 3 || positions.size() < 3) return;
    const size_t n = positions.size() / 3;
    const float t = tolerance;

    // Clusters by first appearance, with double sums.
    walkhash::U64Map cells(n);
    std::vector<uint32_t> clusterOf(n, kNoCluster);
    std::vector<double> sums;
    std::vector<uint32_t> counts;
    sums.reserve(n * 3);
    counts.reserve(n);
    const float* p = positions.data();
    for (size_t v = 0; v < n; ++v) {
        const float x = p[3 * v], y = p[3 * v + 1], z = p[3 * v + 2];
        // Such a vertex keeps kNoCluster, by which the triangle pass recognises and drops its
        // triangles.
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) continue;
        const uint64_t key = pack3(cellOf(x, t), cellOf(y, t), cellOf(z, t));
        bool added = false;
        // A new cell is given the current length of `counts` as its cluster number, so `sums` and
        // `counts` must grow together.
        const uint32_t k = cells.findOrAdd(key, uint32_t(counts.size()), added);
        if (added) {
            sums.insert(sums.end(), {double(x), double(y), double(z)});
            counts.push_back(1);
        } else {
            sums[3 * k] += x;
            sums[3 * k + 1] += y;
            sums[3 * k + 2] += z;
            ++counts[k];
        }
        clusterOf[v] = k;
    }
    const size_t clusters = counts.size();
    std::vector<float> centre(clusters * 3);
    // The mean of the vertices is used, not the middle of the cell, so a flat floor keeps its
    // height instead of moving to the grid.
    for (size_t k = 0; k < clusters; ++k)
        for (int a = 0; a < 3; ++a) centre[3 * k + a] = float(sums[3 * k + a] / double(counts[k]));
    // Swapping with an empty vector releases the memory, which clear() would not.
    std::vector<double>().swap(sums);

    // Triangles that still span an area, in order.
    const double minCross = kSliverFactor * double(t) * double(t);
    const double minCross2 = minCross * minCross;
    std::vector<uint32_t> kept;
    kept.reserve(indices.size());
    // One or two leftover indices are ignored: 8 indices are read as 6.
    const size_t whole = indices.size() / 3 * 3;
    for (size_t i = 0; i < whole; i += 3) {
        const uint32_t a = indices[i], b = indices[i + 1], c = indices[i + 2];
        if (a >= n || b >= n || c >= n) continue;
        const uint32_t k0 = clusterOf[a], k1 = clusterOf[b], k2 = clusterOf[c];
        if (k0 == kNoCluster || k1 == kNoCluster || k2 == kNoCluster) continue;
        if (k0 == k1 || k1 == k2 || k0 == k2) continue;
        const float* p0 = &centre[3 * size_t(k0)];
        const float* p1 = &centre[3 * size_t(k1)];
        const float* p2 = &centre[3 * size_t(k2)];
        const double ux = double(p1[0]) - p0[0], uy = double(p1[1]) - p0[1], uz = double(p1[2]) - p0[2];
        const double vx = double(p2[0]) - p0[0], vy = double(p2[1]) - p0[1], vz = double(p2[2]) - p0[2];
        const double cx = uy * vz - uz * vy, cy = uz * vx - ux * vz, cz = ux * vy - uy * vx;
        // The cross product's length is twice the triangle's area, measured between the cluster
        // centres rather than the original corners.
        if (!(cx * cx + cy * cy + cz * cz >= minCross2)) continue;
        kept.insert(kept.end(), {k0, k1, k2});
    }

    // One triangle per set of three clusters, the first in its winding.
    if (clusters <= kMaxPackedCluster && !kept.empty()) {
        walkhash::U64Map seen(kept.size() / 3);
        size_t out = 0;
        for (size_t i = 0; i < kept.size(); i += 3) {
            uint32_t s[3] = {kept[i], kept[i + 1], kept[i + 2]};
            // Three swaps sort the copy: 7, 2, 5 becomes 2, 7, 5 and then 2, 5, 7. The order in
            // `kept` stays as it was, so the surviving triangle keeps its winding, and a later one
            // facing the other way counts as a repeat.
            if (s[0] > s[1]) std::swap(s[0], s[1]);
            if (s[1] > s[2]) std::swap(s[1], s[2]);
            if (s[0] > s[1]) std::swap(s[0], s[1]);
            bool added = false;
            seen.findOrAdd(pack3(s[0], s[1], s[2]), 0, added);
            if (!added) continue;
            // `out` never passes `i`, so writing in place cannot overwrite a triangle not yet
            // read.
            kept[out] = kept[i];
            kept[out + 1] = kept[i + 1];
            kept[out + 2] = kept[i + 2];
            out += 3;
        }
        kept.resize(out);
    }

    // Compaction: clusters numbered by first use in the kept triangles.
    std::vector<uint32_t> renumber(clusters, kNoCluster);
    std::vector<float> newPositions;
    newPositions.reserve(std::min(clusters, kept.size()) * 3);
    for (uint32_t& k : kept) {
        uint32_t& r = renumber[k];
        if (r == kNoCluster) {
            r = uint32_t(newPositions.size() / 3);
            newPositions.insert(newPositions.end(), &centre[3 * size_t(k)], &centre[3 * size_t(k)] + 3);
        }
        k = r;
    }
    positions.swap(newPositions);
    indices.swap(kept);
    if (indices.empty()) positions.clear();
}

void simplifyWorldMeshes(HomeWorld& world) {
    size_t before = 0, after = 0;
    for (WorldCollider& c : world.colliders) {
        if (c.kind != WorldCollider::kTriangleMesh || c.simplified) continue;
        // Set before the size test, so small colliders are marked as well. Without the mark a
        // second call would cluster the averaged vertices again.
        c.simplified = 1;
        // Exactly 1000 triangles (3000 indices) stay as they are; 1001 are thinned.
        if (c.indices.size() <= kBigCollider) continue;
        before += c.indices.size() / 3;
        // The longest of the matrix's three axis columns. Using the largest keeps a cell within
        // 2.5 cm along every axis; less stretched axes get finer cells.
        float scale = 0;
        for (int axis = 0; axis < 3; ++axis) {
            const float* col = c.world + 4 * axis;
            const float len = std::sqrt(col[0] * col[0] + col[1] * col[1] + col[2] * col[2]);
            // A matrix with a non-finite element counts as unscaled: no NaN or zero tolerance.
            if (!std::isfinite(len)) {
                scale = 1;
                break;
            }
            if (len > scale) scale = len;
        }
        // The mesh is thinned in its own units, so a scale of 2 gives 0.0125, which is 2.5 cm in
        // the world. A scale near zero falls back to the plain tolerance instead of dividing by
        // it.
        const float t = scale > kMinScale ? kWorldTolerance / scale : kWorldTolerance;
        simplifySurfaceMesh(c.positions, c.indices, t);
        after += c.indices.size() / 3;
    }
    if (after < before)
        std::fprintf(stderr, "[world] mesh colliders simplified: %zu -> %zu triangles\n", before, after);
}
