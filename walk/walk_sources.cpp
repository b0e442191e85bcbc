// The walk sources of a scene and its world: drawn meshes, colliders and their shapes, the
// invisible-wall test, and the walk sites.
#include "walk/walk_sources.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <string>

#include "core/hash_mat.h"
#include "walk/walk_hash.h"

namespace {

// Scene meshes and world colliders are turned into one list of triangle sources for buildWalkGrid,
// together with the points people start from. bakeWalkGrid drives it: drawn meshes come first,
// then the colliders that neither repeat a known mesh nor turn out to be walls nothing drawn
// stands behind. Sources only point at vertex and index data held by the scene, the world or a
// local store of shape meshes, so these must outlive the build.
constexpr float kDrawnMaxExtent = 200;  // metres: larger drawn meshes are sky domes and skirts
constexpr double kHorizontalUp = 0.9;   // |unit normal y| above this: a horizontal triangle
constexpr double kMinHorizontalArea = 4;     // m2 of horizontal cut-out that make a floor
constexpr double kHorizontalShare = 0.8;
constexpr float kWallMinHeight = 1.5f;       // metres: lower boxes are never invisible walls
constexpr double kWallGrow = 0.3;            // metres around a candidate box
constexpr double kWallMaxTriangle = 40;      // metres: larger triangles never back a wall
constexpr float kSampleStep = 0.3f;          // metres between face samples
constexpr int kMaxSamplesPerAxis = 12;
// Squared, because distance2 returns squared metres.
constexpr double kCoverDistance2 = 0.0225;   // (0.15 m)^2
constexpr double kMinCoveredShare = 0.2;
constexpr float kMinExitOffset = 0.05f;      // metres: a shorter seat exit counts as none
constexpr float kDefaultExitZ = -0.5f;
constexpr float kSeatDrop = 0.45f;           // stand-up point below the seat point
constexpr float kNoWallsFrom = 0.5f;         // noInvisibleWalls at or above this: none
constexpr int kRings = 9;                    // sphere and capsule shape meshes
constexpr int kRingPoints = 12;
constexpr float kPi = 3.14159265358979f;
// Cell numbers stay far inside int64_t, so the differences and products formed from them do not
// overflow.
constexpr int64_t kCellClamp = int64_t(1) << 40;  // keeps cell numbers finite and small
// 21 bits for each axis, three of which fit one 64-bit key.
constexpr uint64_t kCellMask = 0x1FFFFF;

// The 36 indices of a box over corners numbered by their +x, +y, +z bits.
constexpr uint32_t kBoxIndices[36] = {0, 1, 3, 0, 3, 2, 4, 6, 7, 4, 7, 5, 0, 4, 5, 0, 5, 1,
                                      2, 3, 7, 2, 7, 6, 0, 2, 6, 0, 6, 4, 1, 5, 7, 1, 7, 3};

// See-through meshes whose lower-cased name holds one of these are effects, not surfaces.
constexpr const char* kEffectWords[] = {
    "fog",  "cloud", "mist",  "haze",  "smoke", "ray",   "shaft", "beam",     "glow",
    "light", "splash", "waterfall", "particle", "dust", "flare", "halo", "volum", "spray",
    "steam", "fx", "card", "decal", "shadow", "water", "sky"};
static_assert(sizeof(kEffectWords) / sizeof(kEffectWords[0]) == 25);

const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Column-major 4x4 matrix times a point, with the translation in elements 12 to 14.
void xform(const float* m, float x, float y, float z, float out[3]) {
    out[0] = m[0] * x + m[4] * y + m[8] * z + m[12];
    out[1] = m[1] * x + m[5] * y + m[9] * z + m[13];
    out[2] = m[2] * x + m[6] * y + m[10] * z + m[14];
}

// "vertices/indices/first x,y,z/last x,y,z" in world space, never truncated.
std::string signature(size_t vertices, size_t indices, const float* pos, const float* m) {
    // Needs at least one vertex, as the last one is read at vertices - 1. A mesh of 4 vertices and
    // 6 indices from the origin to (1, 0, 1) gives "4/6/0.00,0.00,0.00/1.00,0.00,1.00".
    float a[3], b[3];
    xform(m, pos[0], pos[1], pos[2], a);
    const float* last = pos + 3 * (vertices - 1);
    xform(m, last[0], last[1], last[2], b);
    const char* fmt = "%zu/%zu/%.2f,%.2f,%.2f/%.2f,%.2f,%.2f";
    // The first call only measures the text, so that the string can be sized before the second
    // call writes it.
    const int n = std::snprintf(nullptr, 0, fmt, vertices, indices, a[0], a[1], a[2], b[0], b[1], b[2]);
    std::string s(size_t(n > 0 ? n : 0), '\0');
    std::snprintf(s.data(), s.size() + 1, fmt, vertices, indices, a[0], a[1], a[2], b[0], b[1], b[2]);
    return s;
}

// Alpha-tested meshes are cut-out unless mostly a horizontal surface of some size.
uint8_t cutoutFlag(const MeshData& mesh, const float* m) {
    // Returns 1 for cut-out and 0 for solid. With 5 m2 of horizontal area out of 6, both limits (4
    // and 4.8) are met and the mesh counts as solid; a flat piece of 3 m2 stays cut-out.
    if (!mesh.cutout) return 0;
    if (mesh.indices.size() < 3) return 1;
    const uint64_t floats = mesh.positions.size();
    const float* p = mesh.positions.data();
    double total = 0, horizontal = 0;
    for (size_t i = 0; i + 3 <= mesh.indices.size(); i += 3) {
        const uint64_t a = mesh.indices[i], b = mesh.indices[i + 1], c = mesh.indices[i + 2];
        // Triangles that point past the vertex data are left out; the 64-bit sums cannot wrap for
        // 32-bit indices.
        if (a * 3 + 2 >= floats || b * 3 + 2 >= floats || c * 3 + 2 >= floats) continue;
        float pa[3], pb[3], pc[3];
        xform(m, p[3 * a], p[3 * a + 1], p[3 * a + 2], pa);
        xform(m, p[3 * b], p[3 * b + 1], p[3 * b + 2], pb);
        xform(m, p[3 * c], p[3 * c + 1], p[3 * c + 2], pc);
        const double ux = double(pb[0]) - pa[0], uy = double(pb[1]) - pa[1], uz = double(pb[2]) - pa[2];
        const double vx = double(pc[0]) - pa[0], vy = double(pc[1]) - pa[1], vz = double(pc[2]) - pa[2];
        const double cx = uy * vz - uz * vy, cy = uz * vx - ux * vz, cz = ux * vy - uy * vx;
        const double len = std::sqrt(cx * cx + cy * cy + cz * cz);
        total += 0.5 * len;
        // The absolute value lets triangles facing down count as horizontal too, and the length
        // test avoids dividing by zero.
        if (len > 0 && std::fabs(cy / len) > kHorizontalUp) horizontal += 0.5 * len;
    }
    return horizontal >= kMinHorizontalArea && horizontal >= kHorizontalShare * total ? 0 : 1;
}

// Number of the 1 m cell holding v, so -0.5 gives -1. Values beyond the clamp, and NaN, go to its
// ends.
int64_t cellNumber(double v) {
    const double f = std::floor(v);
    if (!(f > -double(kCellClamp))) return -kCellClamp;  // also NaN
    if (f > double(kCellClamp)) return kCellClamp;
    return int64_t(f);
}

// Packs the low 21 bits of each number, so keys differ for cells less than 2^21 apart on every
// axis; -1 becomes 0x1FFFFF.
uint64_t cellKey(int64_t x, int64_t y, int64_t z) {
    return ((uint64_t(x) & kCellMask) << 42) | ((uint64_t(y) & kCellMask) << 21) |
           (uint64_t(z) & kCellMask);
}

struct Vec {
    double x, y, z;
};
Vec sub(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec along(Vec a, Vec d, double s) { return {a.x + d.x * s, a.y + d.y * s, a.z + d.z * s}; }

// Squared distance from p to the closest point of triangle abc (by its Voronoi regions).
double distance2(Vec p, Vec a, Vec b, Vec c) {
    // The tests go through corners and edges before the inside. For corners (0,0,0), (1,0,0),
    // (0,1,0) and p = (0.25, 0.25, 2), va is 0.5 and vb and vc are 0.25, so the closest point is
    // (0.25, 0.25, 0) and the result is 4.
    const Vec ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
    const double d1 = dot(ab, ap), d2 = dot(ac, ap);
    Vec q;
    if (d1 <= 0 && d2 <= 0) {
        q = a;
    } else {
        const Vec bp = sub(p, b);
        const double d3 = dot(ab, bp), d4 = dot(ac, bp);
        const Vec cp = sub(p, c);
        const double d5 = dot(ab, cp), d6 = dot(ac, cp);
        const double vc = d1 * d4 - d3 * d2, vb = d5 * d2 - d1 * d6, va = d3 * d6 - d5 * d4;
        if (d3 >= 0 && d4 <= d3) {
            q = b;
        } else if (vc <= 0 && d1 >= 0 && d3 <= 0) {
            q = along(a, ab, d1 / (d1 - d3));
        } else if (d6 >= 0 && d5 <= d6) {
            q = c;
        } else if (vb <= 0 && d2 >= 0 && d6 <= 0) {
            q = along(a, ac, d2 / (d2 - d6));
        } else if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
            q = along(b, sub(c, b), (d4 - d3) / ((d4 - d3) + (d5 - d6)));
        } else {
            const double den = 1.0 / (va + vb + vc);
            q = along(along(a, ab, vb * den), ac, vc * den);
        }
    }
    const Vec d = sub(p, q);
    return dot(d, d);
}

int samplesAlong(float half) {
    const float v = 2.0f * half / kSampleStep;
    if (!(v >= 1)) return 1;
    if (v >= float(kMaxSamplesPerAxis)) return kMaxSamplesPerAxis;
    return int(v);
}

// The middle of the k-th of n equal parts of [-half, half]; with n = 2 and half = 1 the samples
// lie at -0.5 and 0.5, never on the box's edges.
float sampleAt(int k, int n, float half) { return ((float(k) + 0.5f) / float(n) * 2 - 1) * half; }

}  // namespace

// A ready placement matrix wins; translation, rotation and scale are combined only without one.
void meshMatrix(const MeshData& mesh, float out[16]) {
    if (mesh.usePlacement) {
        std::memcpy(out, mesh.placement, sizeof mesh.placement);
        return;
    }
    trsMatrix(mesh.translation, mesh.rotation, mesh.scale, out);
}

// Returns 0 for meshes that are no walk source, 1 for opaque ones and 2 for see-through ones. The
// name matters only for blended meshes.
int walkMeshUse(const MeshData& mesh) {
    if (mesh.sky || mesh.additive || mesh.overlay != 0 || mesh.indices.empty() || mesh.positions.empty())
        return 0;
    if (!mesh.blend) return 1;
    std::string lower = mesh.name;
    for (char& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    // Matches anywhere in the name, so a blended "Skylight" is dropped while "Window_Glass"
    // returns 2.
    for (const char* word : kEffectWords)
        if (lower.find(word) != std::string::npos) return 0;
    return 2;
}

namespace walksrc_detail {

// Reads the mesh number in front of the first colon: "12:wall" gives 12 if the scene has more than
// 12 meshes. Anything else gives -1, as does a reference containing "#floor", whose drawn mesh
// therefore stays a source of its own.
int64_t referencedMesh(const std::string& reference, size_t meshCount) {
    // Numbers of 18 digits also fit int64_t, so the sum below cannot overflow.
    constexpr size_t kMaxDigits = 18;  // more cannot name a mesh of any real scene
    if (reference.empty() || reference.find("#floor") != std::string::npos) return -1;
    const size_t colon = reference.find(':');
    if (colon == std::string::npos || colon == 0 || colon > kMaxDigits) return -1;
    int64_t n = 0;
    for (size_t i = 0; i < colon; ++i) {
        const char ch = reference[i];
        if (ch < '0' || ch > '9') return -1;
        n = n * 10 + (ch - '0');
    }
    return uint64_t(n) < meshCount ? n : -1;
}

// Writes the shape's triangles already in world space, which is why bakeWalkGrid pairs them with
// the identity matrix. Kinds other than box, sphere and capsule leave both lists empty.
void walkShapeMesh(const WorldCollider& collider, std::vector<float>& positions,
                   std::vector<uint32_t>& indices) {
    positions.clear();
    indices.clear();
    const float* m = collider.world;
    float p[3];
    if (collider.kind == WorldCollider::kBox) {
        const float* h = collider.half;
        for (int c = 0; c < 8; ++c) {
            // Corner numbers must follow the bit order kBoxIndices expects: corner 5 is +x, -y,
            // +z.
            xform(m, c & 1 ? h[0] : -h[0], c & 2 ? h[1] : -h[1], c & 4 ? h[2] : -h[2], p);
            positions.insert(positions.end(), p, p + 3);
        }
        indices.assign(std::begin(kBoxIndices), std::end(kBoxIndices));
        return;
    }
    if (collider.kind != WorldCollider::kSphere && collider.kind != WorldCollider::kCapsule) return;
    const float r = collider.radius;
    // `length` is the straight part without the caps: radius 0.5 and length 1 put the top at 1 and
    // the bottom at -1.
    const float h = collider.kind == WorldCollider::kCapsule ? collider.length * 0.5f : 0.0f;
    constexpr int kUpperRings = 5;  // rings 0..4 sit on the upper cap
    for (int ring = 0; ring < kRings; ++ring) {
        const float theta = float(ring) * kPi / float(kRings - 1);
        const float rho = r * std::sin(theta);
        // Upper rings move up by h and lower ones down, so the strip between rings 4 and 5 spans
        // the capsule's straight part. With h = 0 the rings form a plain sphere.
        const float y = r * std::cos(theta) + (ring < kUpperRings ? h : -h);
        for (int s = 0; s < kRingPoints; ++s) {
            const float phi = float(s) * 2 * kPi / float(kRingPoints);
            xform(m, rho * std::cos(phi), y, rho * std::sin(phi), p);
            positions.insert(positions.end(), p, p + 3);
        }
    }
    for (uint32_t ring = 0; ring + 1 < uint32_t(kRings); ++ring)
        for (uint32_t s = 0; s < uint32_t(kRingPoints); ++s) {
            // The remainder joins the last point of a ring to its first. Two triangles fill each
            // gap between neighbouring rings; at the poles, where a ring shrinks to a point, one
            // of them has no area.
            const uint32_t a = ring * kRingPoints + s, b = ring * kRingPoints + (s + 1) % kRingPoints;
            indices.insert(indices.end(), {a, a + kRingPoints, b, b, a + kRingPoints, b + kRingPoints});
        }
}

// Returns one byte per collider, 1 for boxes to leave out. Points are sampled on the sides of tall
// boxes, drawn triangles are sorted into the cells of those samples, and a box with too few
// samples close to a triangle is flagged.
std::vector<uint8_t> invisibleWalls(const HomeWorld& world, const std::vector<WalkSource>& sources) {
    const auto& colliders = world.colliders;
    std::vector<uint8_t> flags(colliders.size(), 0);

    // Tall undrawn-looking boxes, with their world boxes grown.
    struct Candidate {
        size_t collider;
        double lo[3], hi[3];
    };
    std::vector<Candidate> candidates;
    for (size_t i = 0; i < colliders.size(); ++i) {
        const WorldCollider& c = colliders[i];
        // Only solid boxes that name no mesh can be invisible walls; a mesh reference already ties
        // a box to something drawn.
        if (c.kind != WorldCollider::kBox || c.role != WorldCollider::kSolid || !c.mesh.empty()) continue;
        const float* ycol = c.world + 4;
        // The length of the matrix's y column is the scale along the box's own y axis, so a scaled
        // box is judged by its real height.
        const float height = 2 * c.half[1] * std::sqrt(ycol[0] * ycol[0] + ycol[1] * ycol[1] + ycol[2] * ycol[2]);
        if (!(height >= kWallMinHeight)) continue;
        Candidate cand{i, {HUGE_VAL, HUGE_VAL, HUGE_VAL}, {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL}};
        for (int k = 0; k < 8; ++k) {
            float p[3];
            xform(c.world, k & 1 ? c.half[0] : -c.half[0], k & 2 ? c.half[1] : -c.half[1],
                  k & 4 ? c.half[2] : -c.half[2], p);
            for (int a = 0; a < 3; ++a) {
                cand.lo[a] = std::min(cand.lo[a], double(p[a]));
                cand.hi[a] = std::max(cand.hi[a], double(p[a]));
            }
        }
        for (int a = 0; a < 3; ++a) {
            // Growing the box lets triangles standing just off its faces pass the overlap test
            // below.
            cand.lo[a] -= kWallGrow;
            cand.hi[a] += kWallGrow;
        }
        candidates.push_back(cand);
    }
    if (candidates.empty()) return flags;

    // Samples on the four vertical faces of each candidate, and the 1 m cells they fall in.
    struct Sample {
        Vec p;
        uint32_t cell;  // dense number of its cell; ~0 when not finite
    };
    std::vector<std::vector<Sample>> samples(candidates.size());
    // Room for the largest possible number of cells, 4 faces of 12 by 12 samples per candidate,
    // each in a cell of its own.
    walkhash::U64Map cellIds(candidates.size() * 4 * kMaxSamplesPerAxis * kMaxSamplesPerAxis);
    std::vector<std::array<int64_t, 3>> cells;
    for (size_t ci = 0; ci < candidates.size(); ++ci) {
        const WorldCollider& c = colliders[candidates[ci].collider];
        const float* h = c.half;
        const int nx = samplesAlong(h[0]), ny = samplesAlong(h[1]), nz = samplesAlong(h[2]);
        auto add = [&](float x, float y, float z) {
            float w[3];
            xform(c.world, x, y, z, w);
            Sample s{{w[0], w[1], w[2]}, ~0u};
            if (std::isfinite(w[0]) && std::isfinite(w[1]) && std::isfinite(w[2])) {
                const int64_t cx = cellNumber(w[0]), cy = cellNumber(w[1]), cz = cellNumber(w[2]);
                bool added = false;
                // The id offered is the next free index of `cells`, so ids stay dense and can
                // index perCell directly.
                s.cell = cellIds.findOrAdd(cellKey(cx, cy, cz), uint32_t(cells.size()), added);
                if (added) cells.push_back({cx, cy, cz});
            }
            samples[ci].push_back(s);
        };
        // The faces across the box's x axis, then those across its z axis. Top and bottom are not
        // sampled, since a floor touching the box would make it look drawn.
        for (float side : {h[0], -h[0]})
            for (int j = 0; j < ny; ++j)
                for (int k = 0; k < nz; ++k) add(side, sampleAt(j, ny, h[1]), sampleAt(k, nz, h[2]));
        for (float side : {h[2], -h[2]})
            for (int j = 0; j < nx; ++j)
                for (int k = 0; k < ny; ++k) add(sampleAt(j, nx, h[0]), sampleAt(k, ny, h[1]), side);
    }

    // Triangles near a candidate, registered in the sampled cells their boxes touch.
    std::vector<std::array<Vec, 3>> tris;
    std::vector<std::vector<uint32_t>> perCell(cells.size());
    std::vector<float> world3;
    for (const WalkSource& src : sources) {
        if (!src.positions || !src.indices) continue;
        world3.resize(size_t(src.vertexCount) * 3);
        for (uint64_t v = 0; v < src.vertexCount; ++v)
            xform(src.transform, src.positions[3 * v], src.positions[3 * v + 1], src.positions[3 * v + 2],
                  &world3[size_t(3 * v)]);
        for (uint64_t i = 0; i + 3 <= src.indexCount; i += 3) {
            const uint32_t ia = src.indices[i], ib = src.indices[i + 1], ic = src.indices[i + 2];
            if (ia >= src.vertexCount || ib >= src.vertexCount || ic >= src.vertexCount) continue;
            const float* pa = &world3[3 * size_t(ia)];
            const float* pb = &world3[3 * size_t(ib)];
            const float* pc = &world3[3 * size_t(ic)];
            double lo[3], hi[3];
            bool small = true;
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min({double(pa[a]), double(pb[a]), double(pc[a])});
                hi[a] = std::max({double(pa[a]), double(pb[a]), double(pc[a])});
                // The limit also bounds the cell loops below, to 41 cells along an axis.
                small = small && hi[a] - lo[a] <= kWallMaxTriangle;  // false for NaN
            }
            if (!small) continue;
            bool near = false;
            for (const Candidate& cand : candidates) {
                if (lo[0] <= cand.hi[0] && hi[0] >= cand.lo[0] && lo[1] <= cand.hi[1] &&
                    hi[1] >= cand.lo[1] && lo[2] <= cand.hi[2] && hi[2] >= cand.lo[2]) {
                    near = true;
                    break;
                }
            }
            if (!near) continue;
            const auto t = uint32_t(tris.size());
            tris.push_back({Vec{pa[0], pa[1], pa[2]}, Vec{pb[0], pb[1], pb[2]}, Vec{pc[0], pc[1], pc[2]}});
            int64_t c0[3], c1[3];
            for (int a = 0; a < 3; ++a) {
                c0[a] = cellNumber(lo[a]);
                c1[a] = cellNumber(hi[a]);
            }
            // Takes the cheaper way to find the sampled cells: a triangle over 27 cells is looked
            // up 27 times if there are at least that many sampled cells; otherwise the list of
            // sampled cells is scanned.
            const uint64_t span = uint64_t(c1[0] - c0[0] + 1) * uint64_t(c1[1] - c0[1] + 1) *
                                  uint64_t(c1[2] - c0[2] + 1);
            if (span <= cells.size()) {
                for (int64_t x = c0[0]; x <= c1[0]; ++x)
                    for (int64_t y = c0[1]; y <= c1[1]; ++y)
                        for (int64_t z = c0[2]; z <= c1[2]; ++z) {
                            const uint32_t id = cellIds.find(cellKey(x, y, z), ~0u);
                            // Cells without samples are not stored, as no sample would ever read
                            // their triangles.
                            if (id != ~0u) perCell[id].push_back(t);
                        }
            } else {
                for (size_t id = 0; id < cells.size(); ++id) {
                    const auto& q = cells[id];
                    if (q[0] >= c0[0] && q[0] <= c1[0] && q[1] >= c0[1] && q[1] <= c1[1] &&
                        q[2] >= c0[2] && q[2] <= c1[2])
                        perCell[id].push_back(t);
                }
            }
        }
    }

    // A candidate that less than a fifth of its samples find drawn triangles near is a wall
    // nothing drawn shows.
    for (size_t ci = 0; ci < candidates.size(); ++ci) {
        size_t covered = 0;
        for (const Sample& s : samples[ci]) {
            // A sample that is not finite stays uncovered but still counts in the total.
            if (s.cell == ~0u) continue;
            for (uint32_t t : perCell[s.cell]) {
                if (distance2(s.p, tris[t][0], tris[t][1], tris[t][2]) < kCoverDistance2) {
                    ++covered;
                    // One close triangle is enough, and stopping here counts each sample once.
                    break;
                }
            }
        }
        // With 100 samples, 19 covered ones flag the box and 20 do not.
        if (double(covered) < kMinCoveredShare * double(samples[ci].size()))
            flags[candidates[ci].collider] = 1;
    }
    return flags;
}

// Collects spawns, hotspots and the points where people stand up from seats; seedRegions later
// keeps the regions near them.
std::vector<WalkSite> walkSites(const HomeWorld& world) {
    std::vector<WalkSite> sites;
    for (const WorldPoint& p : world.spawns) sites.push_back({p.pos[0], p.pos[1], p.pos[2]});
    for (const WorldPoint& p : world.hotspots) sites.push_back({p.pos[0], p.pos[1], p.pos[2]});
    for (const WorldPoint& seat : world.seats) {
        float x = seat.exit[0], z = seat.exit[2];
        // The negation also sends a NaN exit to the default of half a metre along -z. The exit's
        // height is not used.
        if (!(std::sqrt(x * x + z * z) >= kMinExitOffset)) {
            x = 0;
            z = kDefaultExitZ;
        }
        const float cy = std::cos(seat.yaw), sy = std::sin(seat.yaw);
        // Turns the exit about the vertical axis by the seat's yaw in radians: at a quarter turn,
        // (0, -0.5) becomes (-0.5, 0).
        const float rx = x * cy + z * sy, rz = -x * sy + z * cy;
        sites.push_back({seat.pos[0] + rx, seat.pos[1] - kSeatDrop, seat.pos[2] + rz});
    }
    return sites;
}

}  // namespace walksrc_detail

std::vector<WalkSource> drawnWalkSources(const HslScene& scene, const HomeWorld& world,
                                         bool useColliderRefs) {
    // With useColliderRefs, meshes that a collider refers to are left out, because the collider
    // stands in for them. Without it the list is closer to what is drawn, as the wall test needs.
    const size_t count = scene.meshes.size();
    std::vector<uint8_t> covered(count, 0);
    if (useColliderRefs)
        for (const WorldCollider& c : world.colliders) {
            const int64_t m = walksrc_detail::referencedMesh(c.mesh, count);
            if (m >= 0) covered[size_t(m)] = 1;
        }
    // Meshes of animation groups are left out in both modes, as if covered; indices outside the
    // mesh list are ignored.
    for (const HslAnimGroup& g : scene.animGroups)
        for (int32_t m : g.meshes)
            if (m >= 0 && size_t(m) < count) covered[size_t(m)] = 1;
    const bool merged = scene.sources.size() > 1;
    std::vector<WalkSource> out;
    for (size_t i = 0; i < count; ++i) {
        const MeshData& mesh = scene.meshes[i];
        const int use = walkMeshUse(mesh);
        if (use == 0 || covered[i]) continue;
        // In a scene merged from several sources, only meshes of source 0 are used; a mesh without
        // an entry in meshSource stays.
        if (merged && i < scene.meshSource.size() && scene.meshSource[i] != 0) continue;
        WalkSource s;
        // Borrowed pointers: the scene's meshes must not change or go away while the source is in
        // use.
        s.positions = mesh.positions.data();
        s.vertexCount = mesh.positions.size() / 3;
        s.indices = mesh.indices.data();
        s.indexCount = mesh.indices.size();
        meshMatrix(mesh, s.transform);
        s.role = 0;
        s.seeThrough = use == 2 ? 1 : 0;
        s.cutout = cutoutFlag(mesh, s.transform);
        // Mesh ids are plain mesh indices; bakeWalkGrid numbers colliders after them.
        s.id = int32_t(i);
        s.maxExtent = kDrawnMaxExtent;
        s.bounds = 1;
        out.push_back(s);
    }
    return out;
}

std::shared_ptr<const WalkGrid> bakeWalkGrid(const HslScene& scene, const HomeWorld& world,
                                             const WalkParams& params, WalkReport* report) {
    std::vector<WalkSource> sources = drawnWalkSources(scene, world, true);
    // Signatures of everything taken so far, used below to recognise colliders that repeat a drawn
    // mesh.
    std::set<std::string> seen;
    for (const WalkSource& s : sources)
        if (s.vertexCount > 0)
            seen.insert(signature(size_t(s.vertexCount), size_t(s.indexCount), s.positions, s.transform));

    std::vector<uint8_t> walls(world.colliders.size(), 0);
    // The test gets its own list, including meshes that colliders refer to. With `sources`
    // instead, a box in front of such a mesh would seem to have nothing drawn behind it.
    if (!(params.noInvisibleWalls >= kNoWallsFrom))
        walls = walksrc_detail::invisibleWalls(world, drawnWalkSources(scene, world, false));

    std::deque<std::pair<std::vector<float>, std::vector<uint32_t>>> shapes;  // stable addresses
    const size_t meshCount = scene.meshes.size();
    for (size_t i = 0; i < world.colliders.size(); ++i) {
        const WorldCollider& c = world.colliders[i];
        if (walls[i]) continue;
        const size_t vertices = c.positions.size() / 3;
        // The insert both tests and records, so a second identical solid collider is dropped as
        // well as one that repeats a drawn mesh. Counts and world end points must all agree to two
        // decimals.
        if (c.kind == WorldCollider::kTriangleMesh && c.role == WorldCollider::kSolid && vertices > 0 &&
            !seen.insert(signature(vertices, c.indices.size(), c.positions.data(), c.world)).second)
            continue;
        if (c.role == WorldCollider::kTrigger) continue;
        WalkSource s;
        s.role = c.role;
        // Follows the mesh ids, so one number tells both apart: with 10 meshes, collider 3 gets
        // 13.
        s.id = int32_t(meshCount + i);
        s.maxExtent = 0;
        s.bounds = 1;
        if (c.kind == WorldCollider::kTriangleMesh) {
            if (c.positions.empty() || c.indices.empty()) continue;
            s.positions = c.positions.data();
            s.vertexCount = vertices;
            s.indices = c.indices.data();
            s.indexCount = c.indices.size();
            std::memcpy(s.transform, c.world, sizeof s.transform);
        } else if (c.kind == WorldCollider::kBox || c.kind == WorldCollider::kSphere ||
                   c.kind == WorldCollider::kCapsule) {
            // Filled before its pointers are taken, and kept in `shapes` until the grid is built.
            shapes.emplace_back();
            walksrc_detail::walkShapeMesh(c, shapes.back().first, shapes.back().second);
            s.positions = shapes.back().first.data();
            s.vertexCount = shapes.back().first.size() / 3;
            s.indices = shapes.back().second.data();
            s.indexCount = shapes.back().second.size();
            std::memcpy(s.transform, kIdentity, sizeof s.transform);
        } else {
            continue;
        }
        sources.push_back(s);
    }

    const std::vector<WalkSite> sites = walksrc_detail::walkSites(world);
    std::shared_ptr<WalkGrid> grid = buildWalkGrid(sources, sites, params, report);
    // A grid without cells has no walkable area: no grid.
    if (!grid || grid->width <= 0 || grid->height <= 0) return nullptr;
    return grid;
}
