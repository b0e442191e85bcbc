/*
 * Decides which meshes and triangles of a scene can be seen from the places where someone may
 * stand or sit. bakeVisibility classes the meshes, puts boxes and world-space triangles into one
 * EyeSpotScene, gathers the eye spots and has testSpots run the depth test for them on the thread
 * pool. That test leaves its answer in the marks triSeen and meshSeen, which the last loop turns
 * into index lists and counts. The marks must be cleared before the test, and triangle numbers
 * must stay fixed from then on, because the marks are looked up by them.
 */
#include "bake/visibility_bake.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>

#include "bake/visbake_depth.h"
#include "bake/visbake_shaders.h"
#include "core/par_pool.h"
#include "shadertex/builtin_programs.h"

namespace {

using Spot = std::array<float, 3>;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kWalkable = 0x08;    // WalkSpan::flags bit of a span one can stand on
constexpr float kBlockMargin = 0.08f;  // a span blocks an edge walk this far above and below
constexpr int kMaxPasses = 6;          // grid passes of the spot cap
constexpr float kCapGrowth = 1.05f;    // extra growth of the spacing on each pass
constexpr float kBoxShare = 0.1f;      // a box grows by this share of its extent ...
constexpr float kBoxMargin = 0.25f;    // ... plus this many metres, on both sides
constexpr float kMaxSteps = 1e9f;      // cell counts beyond this are clamped
constexpr float kSeatEyes[3] = {0.5f, 0.8f, 1.1f};
constexpr int kDirs[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
constexpr int kOrderBits = 16;  // per floor axis of a spot's place on the hand-out curve
// Spots a thread takes at once: a patch of floor a few spots across, whose neighbours find
// most of what they see already marked; small enough that the threads finish together.
constexpr uint64_t kSpotRun = 16;

bool finite3(const Spot& p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

void addSpot(std::vector<Spot>& out, float x, float y, float z) {
    const Spot p{x, y, z};
    if (finite3(p)) out.push_back(p);  // the depth test works on finite spots only
}

// lroundf of a cell count, clamped so that a tiny or broken cell size stays an integer.
long roundCells(float q) {
    // std::clamp passes NaN through, and lroundf has no defined result for it, so it is caught
    // first.
    if (std::isnan(q)) return 0;
    return std::lroundf(std::clamp(q, -kMaxSteps, kMaxSteps));
}

// True when cellStart gives every cell a span range inside `spans`.
bool layoutFits(const WalkGrid& g) {
    if (g.width <= 0 || g.height <= 0) return false;
    const uint64_t cells = uint64_t(g.width) * uint64_t(g.height);
    if (g.cellStart.size() != cells + 1) return false;
    // Starts that never fall, with the last one inside `spans`, put every cell's range inside as
    // well. gridSpots indexes without further checks on the strength of this.
    for (size_t i = 0; i < cells; ++i)
        if (g.cellStart[i] > g.cellStart[i + 1]) return false;
    return g.cellStart[cells] <= g.spans.size();
}

// A view that borrows the grid, which must outlive it. Coordinates are 64-bit so that stepping far
// beyond the border cannot wrap before inside() rejects it; cell() may be called only for
// coordinates that inside() accepts.
struct GridView {
    const WalkGrid& g;
    bool inside(int64_t x, int64_t z) const {
        return x >= 0 && z >= 0 && x < g.width && z < g.height;
    }
    std::pair<uint32_t, uint32_t> cell(int64_t x, int64_t z) const {
        const size_t i = size_t(z) * size_t(g.width) + size_t(x);
        return {g.cellStart[i], g.cellStart[i + 1]};
    }
};

// The program cache's entry: (static vertex stage, solid fragment stage).
std::pair<bool, bool> testProgram(const HslScene& scene, const std::string& name) {
    const ShaderProgramSrc* program = findProgram(scene, name);
    std::string lower = name;
    for (char& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    // Names with these parts are never static, whatever their shader says. A program that is not
    // found is neither static nor solid, so its meshes end up kept.
    bool vertexStatic = false;
    if (lower.find("vege") == std::string::npos && lower.find("veg_") == std::string::npos &&
        lower.find("billboard") == std::string::npos && program)
        vertexStatic = visbake::staticVertexShader(program->vertex);
    const bool solid = program && visbake::solidFragmentShader(program->fragment);
    return {vertexStatic, solid};
}

// A mesh's world transform as the columns of a 3 x 4 matrix.
void worldTransform(const MeshData& m, float (&t)[12]) {
    // `placement` is read as a 4 x 4 matrix stored by columns; its fourth row is dropped.
    if (m.usePlacement) {
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 3; ++r) t[3 * c + r] = m.placement[4 * c + r];
        return;
    }
    // Quaternion to rotation matrix, one column per source row. It assumes unit length and does
    // not normalise. A quarter turn about z (z = w = 0.7071) gives the first column (0, 1, 0).
    const float x = m.rotation[0], y = m.rotation[1], z = m.rotation[2], w = m.rotation[3];
    const float rot[9] = {
        1 - 2 * (y * y + z * z), 2 * (x * y + z * w),     2 * (x * z - y * w),
        2 * (x * y - z * w),     1 - 2 * (x * x + z * z), 2 * (y * z + x * w),
        2 * (x * z + y * w),     2 * (y * z - x * w),     1 - 2 * (x * x + y * y)};
    // Scaling whole columns applies the scale before the rotation, along the mesh's own axes.
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) t[3 * c + r] = rot[3 * c + r] * m.scale[c];
    for (int r = 0; r < 3; ++r) t[9 + r] = m.translation[r];
}

// A vertex position compared by value: -0 equals +0; NaN is never stored or found.
struct PosKey {
    uint32_t b[3];
    bool operator==(const PosKey& o) const {
        return b[0] == o.b[0] && b[1] == o.b[1] && b[2] == o.b[2];
    }
};
struct PosHash {
    size_t operator()(const PosKey& k) const {
        uint64_t h = 1469598103934665603ull;
        for (uint32_t v : k.b) h = (h ^ v) * 1099511628211ull;
        return size_t(h);
    }
};
// On false, `k` may be partly written and must not be used.
bool posKey(const float* p, PosKey& k) {
    for (int a = 0; a < 3; ++a) {
        if (std::isnan(p[a])) return false;
        const float v = p[a] + 0.0f;  // -0 becomes +0
        std::memcpy(&k.b[a], &v, sizeof v);
    }
    return true;
}

// OH_VIS_SPOTS as a count: digits read as far as they go; none, or 0, count as 1.
uint64_t spotsSwitch(const char* text) {
    uint64_t n = 0;
    bool any = false;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        any = true;
        const uint64_t d = uint64_t(*p - '0');
        // Sticks at UINT64_MAX instead of wrapping. "12ab" gives 12, while "-5" has no leading
        // digit and gives 1.
        n = n > (UINT64_MAX - d) / 10 ? UINT64_MAX : n * 10 + d;
    }
    return any && n > 0 ? n : 1;
}

void fail(VisibilityResult& result, const char* reason) { result.reason = reason; }

}  // namespace

namespace visbake_detail {

// Visits every walkable span and places spots in two patterns: a square lattice on open floor, and
// a denser diagonal one along edges, where spots are also pushed outwards past the floor. With
// cells of 0.05 m, a spacing of 0.35 and a reach of 0.4 give m = 7, half = 3 and reach = 8. An
// unfit grid layout adds nothing.
void gridSpots(const WalkGrid& g, float spacing, float edgeReach, const float (&eyes)[4],
               std::vector<Spot>& out) {
    if (!layoutFits(g)) return;
    const GridView view{g};
    const float c = g.params[0];
    const float maxStep = g.params[1];
    const long step = roundCells(spacing / c);
    const long m = step > 0 ? step : 1;
    const long half = m / 2;
    const long reach = std::max(1L, roundCells(edgeReach / c));
    auto centre = [&](int64_t cells, float origin) {
        return (static_cast<float>(cells) + 0.5f) * c + origin;
    };
    for (int64_t z = 0; z < g.height; ++z) {
        for (int64_t x = 0; x < g.width; ++x) {
            const auto [first, last] = view.cell(x, z);
            // With step <= 3 half may be 0, so it is tested first.
            const bool edgeTurn = step <= 3 || (x + z) % half == 0;
            for (uint32_t s = first; s < last; ++s) {
                const WalkSpan& span = g.spans[s];
                if (!(span.flags & kWalkable)) continue;
                const float h0 = span.hi;
                bool edge = false;
                for (const auto& d : kDirs) {
                    const int64_t nx = x + d[0], nz = z + d[1];
                    // A neighbour connects when one of its walkable spans has its top within
                    // maxStep of this one. A side without such a span, or outside the grid, makes
                    // this cell an edge.
                    bool connected = false;
                    if (view.inside(nx, nz)) {
                        const auto [a, b] = view.cell(nx, nz);
                        for (uint32_t k = a; k < b && !connected; ++k)
                            connected = (g.spans[k].flags & kWalkable) &&
                                        std::fabs(g.spans[k].hi - h0) <= maxStep;
                    }
                    if (connected) continue;
                    edge = true;
                    if (!edgeTurn) continue;
                    for (const float e : eyes) {
                        const float y = h0 + e;
                        // Walks outwards cell by cell at eye height and stops before the first
                        // span in the way, walkable or not. With a reach of 8 and a blocking span
                        // at n = 4 the spot lands 3 cells out. Leaving the grid keeps the full
                        // reach, so a spot may stand outside it.
                        long out_d = reach;
                        for (long n = 1; n <= reach; ++n) {
                            const int64_t cx = x + n * d[0], cz = z + n * d[1];
                            if (!view.inside(cx, cz)) break;  // nothing further can block
                            const auto [a, b] = view.cell(cx, cz);
                            bool blocks = false;
                            for (uint32_t k = a; k < b && !blocks; ++k)
                                blocks = g.spans[k].lo - kBlockMargin <= y &&
                                         y <= g.spans[k].hi + kBlockMargin;
                            if (blocks) {
                                out_d = n - 1;
                                break;
                            }
                        }
                        // Blocked at once: the spot would fall on this cell's own centre, which is
                        // added below anyway.
                        if (out_d == 0) continue;
                        addSpot(out, centre(x + out_d * d[0], g.originX), y,
                                centre(z + out_d * d[1], g.originZ));
                    }
                }
                // Edge cells follow the diagonal pattern and the others the lattice. Both count
                // from the grid's origin, so the choice does not depend on which cells were
                // visited before.
                const bool centres = edge ? edgeTurn : (x % m == 0 && z % m == 0);
                if (!centres) continue;
                for (const float e : eyes)
                    addSpot(out, centre(x, g.originX), h0 + e, centre(z, g.originZ));
            }
        }
    }
}

std::vector<Spot> eyeSpots(const WalkGrid* grid, const HomeWorld& world,
                           const VisibilityOptions& options, int* passes) {
    std::vector<Spot> spots;
    int made = 0;
    if (grid) {
        float spacing = options.spacing;
        for (;;) {
            spots.clear();
            gridSpots(*grid, spacing, options.edgeReach, options.eyeHeights, spots);
            ++made;
            // Only grid spots count against the cap; seats, spawns and hotspots are added later on
            // top of it. After the last pass the list is used even if it is still too long.
            if (spots.size() <= options.maxSpots || made >= kMaxPasses) break;
            // The number of spots on open floor falls with the square of the spacing, hence the
            // root. With 36000 spots and a cap of 9000, the spacing grows by 2 * 1.05, from 0.35
            // to 0.735.
            spacing *=
                std::sqrt(static_cast<float>(spots.size()) / static_cast<float>(options.maxSpots)) *
                kCapGrowth;
        }
    }
    if (passes) *passes = made;
    for (const WorldPoint& p : world.seats)
        for (const float e : kSeatEyes) addSpot(spots, p.pos[0], p.pos[1] + e, p.pos[2]);
    for (const auto* list : {&world.spawns, &world.hotspots})
        for (const WorldPoint& p : *list)
            for (const float e : options.eyeHeights)
                addSpot(spots, p.pos[0], p.pos[1] + e, p.pos[2]);

    if (const char* text = std::getenv("OH_VIS_SPOTS")) {
        const uint64_t n = spotsSwitch(text);
        const uint64_t count = spots.size();
        if (n < count) {
            std::vector<Spot> thin(n);
            // Picks evenly across the whole list, so that the spots of world points at its end are
            // thinned like the others. Taking 4 of 10 picks 0, 2, 5 and 7.
            for (uint64_t i = 0; i < n; ++i) {
                // i * count < count^2, well inside 64 bits for any list that fits in memory.
                thin[i] = spots[size_t(i * count / n)];
            }
            spots = std::move(thin);
        }
    }
    return spots;
}

std::vector<uint8_t> meshClasses(const HslScene& scene, const std::vector<ObjectEdit>* edits,
                                 const std::vector<int32_t>& keepMeshes, int* programTests) {
    const size_t count = scene.meshes.size();
    std::vector<uint8_t> untouched(count, 0);
    // Indices that name no mesh are ignored, so the lists need no check beforehand.
    auto mark = [&](int64_t i) {
        if (i >= 0 && uint64_t(i) < count) untouched[size_t(i)] = 1;
    };
    for (const int32_t i : scene.animatedMeshes) mark(i);
    for (const int32_t i : keepMeshes) mark(i);
    for (const HslAnimGroup& g : scene.animGroups)
        for (const int32_t i : g.meshes) mark(i);
    if (edits)
        for (const ObjectEdit& e : *edits) mark(e.index);

    // Meshes often share a program, so each name is tested once. Meshes ruled out by the checks
    // below never cost a test.
    std::map<std::string, std::pair<bool, bool>> cache;
    int tests = 0;
    std::vector<uint8_t> classes(count, visbake::kClassKept);
    for (size_t k = 0; k < count; ++k) {
        const MeshData& m = scene.meshes[k];
        if (untouched[k] || m.sky || m.overlay != 0 || m.skinned || m.hasVat ||
            !m.jointMatrices.empty() || m.indices.size() < 3 || m.positions.empty())
            continue;
        auto it = cache.find(m.program);
        if (it == cache.end()) {
            it = cache.emplace(m.program, testProgram(scene, m.program)).first;
            ++tests;
        }
        const auto [vertexStatic, solid] = it->second;
        if (!vertexStatic) continue;
        // See-through or cut-out surfaces cannot be relied on to hide what lies behind them. Such
        // a mesh is judged as a whole and adds no triangles to the depth test.
        if (m.blend || m.additive || m.cutout || m.alphaMask)
            classes[k] = visbake::kClassWhole;
        else
            classes[k] = solid ? visbake::kClassSolid : visbake::kClassWhole;
    }
    if (programTests) *programTests = tests;
    return classes;
}

std::vector<uint64_t> spotOrder(const std::vector<Spot>& spots) {
    const size_t n = spots.size();
    float lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    for (const Spot& p : spots)
        for (int a = 0; a < 2; ++a) {
            // With the running value as first argument, std::min and std::max drop a NaN in the
            // second, so a NaN coordinate does not spoil the extent.
            lo[a] = std::min(lo[a], p[size_t(2 * a)]);
            hi[a] = std::max(hi[a], p[size_t(2 * a)]);
        }
    const double cells = double((1u << kOrderBits) - 1);
    std::vector<std::pair<uint32_t, uint64_t>> keyed(n);  // (place on the curve, spot)
    for (size_t i = 0; i < n; ++i) {
        uint32_t cell[2];
        for (int a = 0; a < 2; ++a) {
            // In double: the extent of finite floats may overflow a float.
            const double extent = double(hi[a]) - double(lo[a]);
            double q = extent > 0 ? (double(spots[i][size_t(2 * a)]) - lo[a]) / extent * cells : 0;
            // Converting NaN or an out-of-range double to an integer is undefined, so both are
            // dealt with first. An infinite extent can produce NaN here, which goes to cell 0.
            cell[a] = uint32_t(std::clamp(std::isnan(q) ? 0.0 : q, 0.0, cells));
        }
        // For x cell 3 and z cell 1, x fills bits 0 and 2 and z fills bit 1, giving key 7. Two
        // axes of 16 bits just fill the 32-bit key.
        uint32_t key = 0;  // the two cell numbers' bits interleaved, x in the even ones
        for (int b = 0; b < kOrderBits; ++b)
            key |= ((cell[0] >> b) & 1u) << (2 * b) | ((cell[1] >> b) & 1u) << (2 * b + 1);
        keyed[i] = {key, uint64_t(i)};
    }
    // Equal keys fall back to the spot number, which makes the order the same on every run.
    std::sort(keyed.begin(), keyed.end());
    std::vector<uint64_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = keyed[i].second;
    return order;
}

void testSpots(visbake::EyeSpotScene& es, const VisProgress& progress) {
    const uint64_t spotCount = es.spots.size();
    if (spotCount == 0) return;
    const std::vector<uint64_t> order = spotOrder(es.spots);
    std::atomic<uint64_t> done{0};
    std::atomic<uint64_t> shownPercent{0};
    if (progress) progress(0, spotCount);
    par::Pool::get().forEach(
        spotCount,
        [&](uint64_t i) {
            visbake::testEyeSpot(es, order[size_t(i)]);
            if (!progress) return;
            const uint64_t d = done.fetch_add(1, std::memory_order_relaxed) + 1;
            const uint64_t percent = d * 100 / spotCount;
            uint64_t last = shownPercent.load(std::memory_order_relaxed);
            // The thread that raises shownPercent makes the call, so no percent is reported twice.
            // A failed exchange reloads `last`, and the loop ends once another thread has reported
            // as much. Calls from different threads may overlap, so the callback must be
            // thread-safe. With 300 spots, the third one finished reports 1 percent.
            while (percent > last) {
                if (shownPercent.compare_exchange_weak(last, percent)) {
                    progress(d, spotCount);
                    break;
                }
            }
        },
        kSpotRun);
}

}  // namespace visbake_detail

bool bakeVisibility(const HslScene& scene, const HomeWorld& world, const WalkGrid* grid,
                    const std::vector<ObjectEdit>* edits, VisibilityResult& result,
                    const VisibilityOptions& options) {
    const Clock::time_point t0 = Clock::now();
    const size_t meshCount = scene.meshes.size();
    // Cleared and sized before any refusal, so a false return leaves an entry for each mesh with
    // nothing replaced.
    result = VisibilityResult();
    result.keptIndices.assign(meshCount, {});
    result.replaced.assign(meshCount, 0);

    // Written as a negated comparison so that a NaN area is refused too.
    if (!grid || !(grid->area > 0)) {
        fail(result, "no walkable area");
        return false;
    }
    if (!world.gravity.empty()) {
        fail(result, "gravity zones (you can stand on walls)");
        return false;
    }

    visbake::EyeSpotScene es;
    es.faceSize = options.faceSize;
    es.classes = visbake_detail::meshClasses(scene, edits, options.keepMeshes, nullptr);
    es.boxes.assign(meshCount, {});
    // triStart[k] is where mesh k's triangles begin in es.tris. Only solid meshes add any, one
    // record per triangle in index order, so triangle t of a solid mesh is always
    // es.tris[triStart[k] + t]. The marks are read back through this.
    std::vector<uint64_t> triStart(meshCount + 1, 0);
    for (size_t k = 0; k < meshCount; ++k) {
        const MeshData& m = scene.meshes[k];
        triStart[k] = es.tris.size();
        const size_t tris = m.indices.size() / 3;
        result.totalTris += tris;
        // A reference, so that the demotion to kept further down reaches es.classes and is seen by
        // the last loop.
        uint8_t& cls = es.classes[k];
        if (cls == visbake::kClassKept) continue;
        float t[12];
        worldTransform(m, t);
        float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
        bool ok = true;
        for (size_t tri = 0; tri < tris && ok; ++tri) {
            visbake::Tri rec;
            for (int v = 0; v < 3 && ok; ++v) {
                // 64-bit: 3 * i + 2 must not wrap for a large index.
                const uint64_t i = m.indices[3 * tri + size_t(v)];
                if (3 * i + 2 >= m.positions.size()) {
                    ok = false;
                    break;
                }
                const float* p = &m.positions[size_t(3 * i)];
                for (int a = 0; a < 3; ++a) {
                    const float w = t[a] * p[0] + t[3 + a] * p[1] + t[6 + a] * p[2] + t[9 + a];
                    if (!std::isfinite(w)) ok = false;
                    rec.v[3 * v + a] = w;
                    lo[a] = std::min(lo[a], w);
                    hi[a] = std::max(hi[a], w);
                }
            }
            // A whole mesh still runs through all its vertices, for the box and the checks, but
            // adds no triangles.
            if (!ok || cls != visbake::kClassSolid) continue;
            rec.mesh = int32_t(k);
            rec.first = int32_t(std::min<uint64_t>(3 * tri, INT32_MAX));
            es.tris.push_back(rec);
        }
        if (!ok) {  // indices past the vertices, or a vertex that is not finite: kept
            cls = visbake::kClassKept;
            // Takes back the triangles pushed before the bad vertex turned up, so the mesh leaves
            // none behind in the depth test.
            es.tris.resize(size_t(triStart[k]));
            continue;
        }
        std::array<float, 6>& box = es.boxes[k];
        for (int a = 0; a < 3; ++a) {
            // A side 2 m long grows by 0.2 + 0.25 = 0.45 m at each end. The fixed part gives even
            // a perfectly flat mesh a box with some depth.
            const float grow = (hi[a] - lo[a]) * kBoxShare + kBoxMargin;
            box[size_t(a)] = lo[a] - grow;
            box[size_t(a) + 3] = hi[a] + grow;
        }
    }
    triStart[meshCount] = es.tris.size();

    es.spots = visbake_detail::eyeSpots(grid, world, options, nullptr);
    if (es.spots.empty()) {
        fail(result, "nowhere to stand");
        return false;
    }
    result.spots = es.spots.size();

    visbake::clearMarks(es);
    visbake_detail::testSpots(es, options.progress);

    // Corner positions of the current mesh's seen triangles. Positions are compared rather than
    // indices, because vertices at one place may be stored several times and would make touching
    // triangles look unconnected.
    std::unordered_set<PosKey, PosHash> seenPositions;
    for (size_t k = 0; k < meshCount; ++k) {
        const MeshData& m = scene.meshes[k];
        const uint64_t tris = m.indices.size() / 3;
        const uint8_t cls = es.classes[k];
        if (cls == visbake::kClassKept) {
            result.keptTris += tris;
            continue;
        }
        if (cls == visbake::kClassWhole) {
            if (es.meshSeen[k].load(std::memory_order_relaxed)) {
                result.keptTris += tris;
            } else {
                // Replaced with an empty index list means that the whole mesh goes.
                result.replaced[k] = 1;
                ++result.emptied;
            }
            continue;
        }
        const uint64_t base = triStart[k];
        seenPositions.clear();
        uint64_t seen = 0;
        for (uint64_t t = 0; t < tris; ++t) {
            if (!es.triSeen[size_t(base + t)].load(std::memory_order_relaxed)) continue;
            ++seen;
            for (int v = 0; v < 3; ++v) {
                PosKey key;
                if (posKey(&m.positions[size_t(3 * uint64_t(m.indices[3 * t + v]))], key))
                    seenPositions.insert(key);
            }
        }
        // Nothing to remove: `replaced` stays 0, which tells the reader of the result to leave the
        // mesh's own indices in place.
        if (seen == tris) {
            result.keptTris += tris;
            continue;
        }
        // Read once per process; changing the variable later has no effect.
        static const bool noRing = std::getenv("OH_VIS_NORING") != nullptr;
        std::vector<uint32_t>& kept = result.keptIndices[k];
        // Keeps the seen triangles and also each unseen one that shares a corner position with
        // them. The set is no longer added to here, so this is a single ring that does not spread
        // across the mesh. Triangles keep their order and winding.
        for (uint64_t t = 0; t < tris; ++t) {
            bool keep = es.triSeen[size_t(base + t)].load(std::memory_order_relaxed) != 0;
            for (int v = 0; v < 3 && !keep && !noRing; ++v) {
                PosKey key;
                keep = posKey(&m.positions[size_t(3 * uint64_t(m.indices[3 * t + v]))], key) &&
                       seenPositions.count(key) != 0;
            }
            if (!keep) continue;
            kept.insert(kept.end(), m.indices.begin() + ptrdiff_t(3 * t),
                        m.indices.begin() + ptrdiff_t(3 * t + 3));
        }
        result.replaced[k] = 1;
        result.keptTris += kept.size() / 3;
        if (kept.empty())
            ++result.emptied;
        else
            ++result.thinned;
    }

    // Taken before the debug listing, so printing does not count towards the time.
    result.ms =
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()) /
        1e6;
    if (std::getenv("OH_VIS_DEBUG")) {
        // Indexed by class value, so the labels must stay in the order of the class constants.
        static const char* const kLabels[3] = {"kept ", "whole", "solid"};
        for (size_t k = 0; k < meshCount; ++k) {
            const MeshData& m = scene.meshes[k];
            const size_t tris = m.indices.size() / 3;
            // An empty keptIndices entry means "all gone" only when `replaced` is set; otherwise
            // the mesh keeps all its triangles.
            const size_t kept = result.replaced[k] ? result.keptIndices[k].size() / 3 : tris;
            std::fprintf(stderr, "[optimize] %-50s %s %6zu -> %6zu tris  [%s]\n", m.name.c_str(),
                         kLabels[es.classes[k]], tris, kept, m.program.c_str());
        }
    }
    return true;
}
