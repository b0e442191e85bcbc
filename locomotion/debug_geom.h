// The world debug geometry: what a home's world description holds (the walkable area of its
// walk grid with its outline, colliders, spawns, hotspots, seats, wall spots and gravity
// zones) as coloured triangles for the renderer's static guide overlay.
#pragma once

#include <cstdint>
#include <vector>

#include "core/guide_vertex.h"
#include "core/home_world.h"
#include "locomotion/guide.h"
#include "walk/walk_grid.h"

namespace debuggeom {

// Most mesh-collider edges drawn in one build, over all mesh colliders.
inline constexpr size_t kMaxMeshEdges = 25000;
// The width every line primitive is drawn with.
inline constexpr float kLineWidth = 0.012f;

// Clears `out` and fills it with the world's debug triangles; `grid` may be null (no walkable
// surface, no outline). The world may come from a hostile file: out-of-range mesh indices are
// skipped, degenerate directions fall back to fixed axes.
void build(const HomeWorld& world, const WalkGrid* grid, std::vector<GuideVertex>& out);
// build with the grid's rows taken `bandRows` (at least 1) at a time on the worker pool; the
// result does not depend on it (build's own choice is kBandRows). For tests.
void buildInBands(const HomeWorld& world, const WalkGrid* grid, uint64_t bandRows,
                  std::vector<GuideVertex>& out);
inline constexpr uint64_t kBandRows = 8;

// A segment from a to b as two crossed flat ribbons of `width` (12 vertices).
void line(std::vector<GuideVertex>& out, guide::P a, guide::P b, guide::C colour, float width);

// A horizontal circle around `centre` of `segments` line primitives.
void circle(std::vector<GuideVertex>& out, guide::P centre, float radius, guide::C colour,
            int segments);

}  // namespace debuggeom
