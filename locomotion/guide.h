// The guide geometry: the teleport arc with its landing marker, the seat markers and the seat
// pointer, as triangles of GuideVertex (three vertices a triangle, no indices), and the soft
// shapes it is drawn with, which the world debug geometry shares.
#pragma once

#include <functional>
#include <vector>

#include "core/guide_vertex.h"
#include "locomotion/locomotion.h"

namespace guide {

// A point or direction (world metres).
struct P {
    float x = 0, y = 0, z = 0;
};
// A straight-alpha RGBA colour in [0, 1].
struct C {
    float r = 0, g = 0, b = 0, a = 0;
};

inline P operator+(P a, P b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline P operator-(P a, P b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline P operator*(P a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline float dot(P a, P b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline P cross(P a, P b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// v / |v|; (0, 1, 0) when |v| <= 1e-9.
P norm(P v);

// Appends the triangles (a, b, c) and (a, c, d), each vertex with its colour.
void quad(std::vector<GuideVertex>& out, P a, C ca, P b, C cb, P c, C cc, P d, C cd);

// A soft ring around `centre` in the plane of the unit vectors u and v, from radius r0 to r1:
// full alpha halfway, alpha 0 at both edges; 12 vertices a segment.
void ring(std::vector<GuideVertex>& out, P centre, P u, P v, float r0, float r1, C colour,
          int segments);

// A soft V with its tip at `tip` pointing along `dir`, arms at 45 degrees spread along `side`
// (unit vectors), each arm `width` wide; 24 vertices.
void chevron(std::vector<GuideVertex>& out, P tip, P dir, P side, float length, float width,
             C colour);

// Maps a distance s along a line and its fraction s / L to a half-width or a colour.
using WidthRule = std::function<float(float s, float f)>;
using ColourRule = std::function<C(float s, float f)>;

// A soft line along the polyline `points` (at least two), turned to face `eye`: the rules'
// colour along the line, alpha 0 at both sides; 12 vertices a segment, nothing for fewer
// than two points.
void ribbon(std::vector<GuideVertex>& out, const std::vector<P>& points, P eye,
            const WidthRule& widthRule, const ColourRule& colourRule);

// The comfort vignette: a black ring on a plane 0.25 m ahead of `eye` along `forward`, from
// `inner` (alpha 0) to `outer` (alpha `alpha`), radii read as distances at 1 m; nothing when
// segments < 1.
void vignette(std::vector<GuideVertex>& out, P eye, P forward, P right, P up, float inner,
              float outer, float alpha, int segments);

}  // namespace guide

// Appends the guide's triangles for `g` seen from `head` (world x, y, z) at time t (seconds,
// only for animation) to out; never clears it. An arc with a non-finite point is not drawn
// (nor its landing marker). Stateless.
void buildGuide(const LocoGuide& g, const float head[3], float t, std::vector<GuideVertex>& out);
