// Posing of a glTF home: the node hierarchy sampled on one timeline, CPU skinning of skinned
// primitives, and node-animated primitives on the CPU or through a per-mesh matrix.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "core/c_number.h"
#include "core/hash_mat.h"
#include "gltf/gltf_home.h"

namespace {

using Mat4 = GltfLoader::Mat4;
// Four floats in one register (SSE, NEON): one column of a joint matrix, lane 3 unused.
typedef float F4 __attribute__((vector_size(16)));
using Columns = std::array<F4, 4>;

constexpr Mat4 kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
// Bounds the recursion of WorldEval::world; the ancestors past it count as the identity.
constexpr int kMaxParentDepth = 256;
constexpr float kMinLoop = 1e-4f;
constexpr float kLoopMargin = 0.001f;
constexpr float kLateStart = 0.05f;
constexpr float kMinWeightTotal = 1e-5f;
constexpr float kMinQuatLength = 1e-8f;
// A uniform scale of 0.01 has determinant 1e-6 and passes; 0.0005 gives 1.25e-10 and counts as
// flat.
constexpr double kMinDeterminant = 1e-9;
constexpr float kLooseWeight = 0.1f;
// Compared with squared distances, so it stands for 1e15 units.
constexpr float kFarAway = 1e30f;
constexpr uint32_t kJmDbgVertex = 1427;
constexpr float kEmptyBox = 1e9f;

// Switches read once per process (function-local statics: loaders pose on several threads).
bool globalLoop() {
    // Presence alone counts: setting the variable to 0 turns the switch on as well.
    static const bool v = std::getenv("QMB_GLTF_GLOBALLOOP") != nullptr;
    return v;
}
bool skinDebug() {
    static const bool v = std::getenv("QMB_SKINDBG") != nullptr;
    return v;
}
bool paletteDebug() {
    static const bool v = std::getenv("QMB_JMDBG") != nullptr;
    return v;
}

// The first pose of the process takes QMB_REANCHOR ("x,y,z"); fields that do not parse keep
// their value.
std::once_flag g_firstPose;
void takeReanchorSwitch(float out[3]) {
    const char* env = std::getenv("QMB_REANCHOR");
    if (!env) return;
    std::string_view rest(env);
    for (int k = 0; k < 3; ++k) {
        const size_t comma = rest.find(',');
        const std::string_view field = rest.substr(0, comma);
        double v = 0;
        size_t used = 0;
        if (strtodC(field, v, used)) out[k] = float(v);
        // Fewer than three fields are accepted: "1,2" sets x and y and leaves z as it was.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
}

// out = a * b (column-major; out may not be a or b). Plain products: posing runs every frame,
// and std::fma (core's mat4mul4) is a library call on baseline x86-64.
void multiply(const float* a, const float* b, float* out) {
    for (int c = 0; c < 4; ++c)
        for (int row = 0; row < 4; ++row)
            out[4 * c + row] = a[row] * b[4 * c] + a[4 + row] * b[4 * c + 1] +
                               a[8 + row] * b[4 * c + 2] + a[12 + row] * b[4 * c + 3];
}

double det3(const float* m) {
    return double(m[0]) * (double(m[5]) * m[10] - double(m[9]) * m[6]) -
           double(m[4]) * (double(m[1]) * m[10] - double(m[9]) * m[2]) +
           double(m[8]) * (double(m[1]) * m[6] - double(m[5]) * m[2]);
}

// Inverse of an affine matrix whose 3 x 3 determinant is d (not near 0).
void affineInverse(const float* m, double d, float* out) {
    const double a = m[0], b = m[4], c = m[8], e = m[1], f = m[5], g = m[9], h = m[2], i = m[6],
                 k = m[10];
    // The cofactors over d, written in transposed order, so each group of three is one column of
    // the inverse.
    const double inv[9] = {(f * k - g * i) / d, (g * h - e * k) / d, (e * i - f * h) / d,
                           (c * i - b * k) / d, (a * k - c * h) / d, (b * h - a * i) / d,
                           (b * g - c * f) / d, (c * e - a * g) / d, (a * f - b * e) / d};
    // inv is column-major: inv[3 * col + row].
    for (int col = 0; col < 3; ++col) {
        for (int row = 0; row < 3; ++row) out[4 * col + row] = float(inv[3 * col + row]);
        out[4 * col + 3] = 0;
    }
    // The inverse translation is minus the inverted 3 x 3 applied to the translation: scale 2 with
    // translation 6 gives scale 0.5 with translation -3.
    for (int row = 0; row < 3; ++row)
        out[12 + row] = float(-(inv[row] * m[12] + inv[3 + row] * m[13] + inv[6 + row] * m[14]));
    out[15] = 1;
}

// `count` points of `in` through m into `out` (resized by the caller); true when a value
// changed.
bool transformInto(const float* m, const float* in, size_t count, float* out) {
    bool changed = false;
    for (size_t v = 0; v < count; ++v) {
        const float x = in[3 * v], y = in[3 * v + 1], z = in[3 * v + 2];
        for (int r = 0; r < 3; ++r) {
            const float p = m[r] * x + m[4 + r] * y + m[8 + r] * z + m[12 + r];
            float& o = out[3 * v + r];
            // Bits are compared, not values: a NaN with the same bits counts as unchanged, where
            // != would report a change on each call, while 0 and -0 differ.
            if (std::memcmp(&o, &p, sizeof p) != 0) {
                o = p;
                changed = true;
            }
        }
    }
    return changed;
}

// The sampler's value at time s into out (`components` floats, at most 4).
void sample(const GltfLoader::GSampler& sp, float s, float* out) {
    // Limited to 4 because the caller's buffer and the local a and b hold four floats.
    const size_t c = size_t(std::clamp(sp.components, 1, 4));
    const std::vector<float>& vals = sp.values;
    // One key's components; those past the end of the values read as 0, so a sampler with too few
    // values stays in bounds.
    auto value = [&](size_t key, float* o) {
        for (size_t j = 0; j < c; ++j) {
            const size_t at = key * c + j;
            o[j] = at < vals.size() ? vals[at] : 0.0f;
        }
    };
    const std::vector<float>& times = sp.times;
    const size_t k = times.size();
    // Outside the keys the first or last one is held; nothing is extrapolated.
    if (k == 0 || s <= times[0]) return value(0, out);
    if (s >= times[k - 1]) return value(k - 1, out);
    size_t i = 0;
    while (i + 1 < k && !(times[i] <= s && s < times[i + 1])) ++i;
    // Reached only with a NaN in s or the key times: otherwise the first key lies below s and the
    // last above it, so some pair of neighbours encloses s.
    if (i + 1 >= k) return value(k - 1, out);
    if (sp.step) return value(i, out);
    float a[4], b[4];
    value(i, a);
    value(i + 1, b);
    const float span = times[i + 1] - times[i];
    // Keys at 1 and 3 with s = 1.5 give f = 0.25.
    const float f = span > 0 ? (s - times[i]) / span : 0.0f;
    if (c == 4) {
        // Four components are taken as a quaternion. q and -q are the same rotation, so a negative
        // dot product means that blending would go the long way round; flipping b takes the short
        // one.
        const float dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
        if (dot < 0)
            for (float& x : b) x = -x;
    }
    for (size_t j = 0; j < c; ++j) out[j] = a[j] + (b[j] - a[j]) * f;
    // A straight blend of two unit quaternions is too short: halfway between keys 90 degrees apart
    // its length is about 0.92. Held and stepped keys returned above and stay as stored.
    if (c == 4) {
        const float len =
            std::sqrt(out[0] * out[0] + out[1] * out[1] + out[2] * out[2] + out[3] * out[3]);
        if (len > kMinQuatLength)
            for (size_t j = 0; j < 4; ++j) out[j] /= len;
    }
}

struct Trs {
    float t[3], r[4], s[3];
    int32_t parent;
};

// Memoised world matrices; a node is marked before its parent is evaluated, so a parent cycle
// meets the node's still-zero matrix.
struct WorldEval {
    const std::vector<Trs>& trs;
    std::vector<Mat4>& out;
    std::vector<uint8_t> marked;

    // World matrix of node i as parent world times local. The result is kept in out, so the order
    // in which nodes are asked for does not matter and a shared ancestor is computed once.
    Mat4 world(int32_t i, int depth) {
        if (i < 0 || size_t(i) >= trs.size() || depth > kMaxParentDepth) return kIdentity;
        if (marked[size_t(i)]) return out[size_t(i)];
        marked[size_t(i)] = 1;
        const Trs& n = trs[size_t(i)];
        Mat4 local;
        trsMatrix(n.t, n.r, n.s, local.data());
        if (n.parent >= 0) {
            // Taken as a copy: for a node that is its own parent it would be out[i] itself, which
            // multiply may not read while writing.
            const Mat4 parent = world(n.parent, depth + 1);
            multiply(parent.data(), local.data(), out[size_t(i)].data());
        } else {
            out[size_t(i)] = local;
        }
        return out[size_t(i)];
    }
};

// A node out of range stands for the identity. The pointer leads into worlds, so it must not
// outlive that vector.
const float* worldOf(const std::vector<Mat4>& worlds, int32_t node) {
    return node >= 0 && size_t(node) < worlds.size() ? worlds[size_t(node)].data()
                                                     : kIdentity.data();
}

}  // namespace

float GltfLoader::chTime(int32_t node, float t) const {
    if (globalLoop()) return t;
    // nodeLoop is filled by nodeWorlds; until then the length is 0 and t comes back unchanged.
    // With a duration of 10 and a node loop of 4, t = 9 gives 1, so a short animation repeats by
    // itself. A loop of 9.9995 is within the margin of the full timeline and is not wrapped.
    const float L = node >= 0 && size_t(node) < nodeLoop.size() ? nodeLoop[size_t(node)] : 0.0f;
    return L > kMinLoop && L < duration - kLoopMargin ? std::fmod(t, L) : t;
}

std::vector<GltfLoader::Mat4> GltfLoader::nodeWorlds(float t) {
    const size_t n = nodes.size();
    auto valid = [&](const GChannel& ch) {
        return ch.node >= 0 && size_t(ch.node) < n && ch.sampler >= 0 &&
               size_t(ch.sampler) < samplers.size();
    };
    // Built once and kept while the node count stays the same, so channels and samplers must be
    // complete before the first pose.
    if (nodeLoop.size() != n) {
        nodeLoop.assign(n, 0.0f);
        for (const GChannel& ch : channels) {
            if (!valid(ch)) continue;
            const std::vector<float>& times = samplers[size_t(ch.sampler)].times;
            if (!times.empty())
                nodeLoop[size_t(ch.node)] = std::max(nodeLoop[size_t(ch.node)], times.back());
        }
        // A node whose animation starts late keeps to the home's timeline.
        for (const GChannel& ch : channels) {
            if (!valid(ch)) continue;
            const std::vector<float>& times = samplers[size_t(ch.sampler)].times;
            // This needs a pass of its own: inside the loop above, a later channel of the same
            // node would raise the 0 again.
            if (!times.empty() && times[0] > kLateStart) nodeLoop[size_t(ch.node)] = 0;
        }
    }
    // Starts from the document's own transforms, so the parts of a node that no channel drives
    // keep them.
    std::vector<Trs> trs(n);
    for (size_t i = 0; i < n; ++i) {
        const GNode& g = nodes[i];
        std::memcpy(trs[i].t, g.translation, sizeof trs[i].t);
        std::memcpy(trs[i].r, g.rotation, sizeof trs[i].r);
        std::memcpy(trs[i].s, g.scale, sizeof trs[i].s);
        trs[i].parent = g.parent;
    }
    // Channels are applied in list order, so when two clips drive the same property of a node the
    // later one wins.
    for (const GChannel& ch : channels) {
        if (!valid(ch)) continue;
        const GSampler& sp = samplers[size_t(ch.sampler)];
        float v[4];
        sample(sp, chTime(ch.node, t), v);
        Trs& d = trs[size_t(ch.node)];
        // The numbers are those readAnimations hands out: 0 translation, 1 rotation, 2 scale.
        float* target = ch.path == 0 ? d.t : ch.path == 1 ? d.r : d.s;
        const int dims = ch.path == 1 ? 4 : 3;
        // The copy is limited by both sides: a four-component sampler on a translation writes
        // three floats, a scalar one changes x alone.
        const int c = std::min(std::clamp(sp.components, 1, 4), dims);
        std::copy_n(v, c, target);
    }
    std::vector<Mat4> out(n);  // zero matrices until computed
    WorldEval eval{trs, out, std::vector<uint8_t>(n, 0)};
    for (size_t i = 0; i < n; ++i) eval.world(int32_t(i), 0);
    return out;
}

void GltfLoader::animate(float t) {
    // Written as a negation so that a NaN duration leaves too; fmod by 0 or NaN would turn each
    // sampled time into NaN.
    if (!(duration > 0) || (skinned.empty() && nodeAnims.empty())) return;
    std::call_once(g_firstPose, [this] { takeReanchorSwitch(reanchor); });
    t = std::fmod(t, duration);
    const std::vector<Mat4> worlds = nodeWorlds(t);
    const size_t meshCount = meshes.size();

    // The GPU-form decisions, once per loader, on its first pose while playing.
    if (playing && !nodeAnims.empty() && nodeAnims[0].state < 0) {
        // A mesh with a skin record stays out of the matrix form, because skinning already
        // rewrites its positions.
        std::vector<uint8_t> isSkinned(meshCount, 0);
        for (const SkinnedRec& r : skinned)
            if (r.mesh >= 0 && size_t(r.mesh) < meshCount) isSkinned[size_t(r.mesh)] = 1;
        // Time 0 is the reference pose: in matrix form the positions are stored once in that pose
        // and animMatrix carries them on from there.
        const std::vector<Mat4> first = nodeWorlds(0);
        for (NodeAnimRec& r : nodeAnims) {
            const float* w0 = worldOf(first, r.node);
            std::memcpy(r.bindWorld, w0, sizeof r.bindWorld);
            const double d = det3(w0);
            if (std::fabs(d) < kMinDeterminant || !std::isfinite(d)) {
                std::memcpy(r.bindWorldInverse, kIdentity.data(), sizeof r.bindWorldInverse);
                // A flattened node has no usable inverse, so state 0 makes the loop below
                // transform its vertices on the CPU for each pose.
                r.state = 0;
            } else {
                affineInverse(w0, d, r.bindWorldInverse);
                r.state = r.mesh >= 0 && size_t(r.mesh) < meshCount && !isSkinned[size_t(r.mesh)];
            }
        }
    }

    std::vector<Columns> palette;  // columns of each joint matrix
    for (SkinnedRec& r : skinned) {
        if (r.skin < 0 || size_t(r.skin) >= skins.size()) continue;
        if (r.mesh < 0 || size_t(r.mesh) >= meshCount) continue;
        const size_t nv = r.vertexCount;
        // The vertex loop indexes these arrays without checks, so a record too short for nv
        // vertices is passed over.
        if (r.bindPositions.size() / 3 < nv || r.joints.size() / 4 < nv || r.weights.size() / 4 < nv)
            continue;
        const GSkin& skin = skins[size_t(r.skin)];
        palette.resize(skin.joints.size());
        for (size_t j = 0; j < skin.joints.size(); ++j) {
            Mat4 ibm = kIdentity;
            // Elements missing from inverseBind keep their identity value; with none at all, the
            // joint matrix is the joint's world matrix alone.
            for (size_t e = 0; e < 16; ++e)
                if (16 * j + e < skin.inverseBind.size()) ibm[e] = skin.inverseBind[16 * j + e];
            Mat4 m;
            // The inverse bind matrix takes a vertex into the joint's space, and the joint's world
            // matrix brings it out again in the current pose. The transform of the mesh's own node
            // plays no part.
            multiply(worldOf(worlds, skin.joints[j]), ibm.data(), m.data());
            for (int col = 0; col < 4; ++col)
                palette[j][size_t(col)] = F4{m[4 * col], m[4 * col + 1], m[4 * col + 2], 0};
        }
        MeshData& mesh = meshes[size_t(r.mesh)];
        if (paletteDebug() && r.skin == 0 && nv > kJmDbgVertex && !palette.empty()) {
            const Columns& p = palette[0];
            std::fprintf(stderr,
                         "[JMDBG] mesh%d t=%.3f jm0.c0=(%.3f,%.3f,%.3f) jm0.c1=(%.3f,%.3f,%.3f) "
                         "jm0.t=(%.2f,%.2f,%.2f)\n",
                         r.mesh, double(t), double(p[0][0]), double(p[0][1]), double(p[0][2]),
                         double(p[1][0]), double(p[1][1]), double(p[1][2]), double(p[3][0]),
                         double(p[3][1]), double(p[3][2]));
            const size_t v = kJmDbgVertex;
            // This runs before the vertices are skinned, so the position printed as out is that of
            // the previous pose.
            const bool have = mesh.positions.size() >= 3 * v + 3;
            std::fprintf(stderr,
                         "[JMDBG]   vert1427 slots: j=(%d,%d,%d,%d) w=(%.3f,%.3f,%.3f,%.3f) "
                         "base=(%.2f,%.2f,%.2f) out=(%.2f,%.2f,%.2f)\n",
                         r.joints[4 * v], r.joints[4 * v + 1], r.joints[4 * v + 2],
                         r.joints[4 * v + 3], double(r.weights[4 * v]),
                         double(r.weights[4 * v + 1]), double(r.weights[4 * v + 2]),
                         double(r.weights[4 * v + 3]), double(r.bindPositions[3 * v]),
                         double(r.bindPositions[3 * v + 1]), double(r.bindPositions[3 * v + 2]),
                         have ? double(mesh.positions[3 * v]) : 0.0,
                         have ? double(mesh.positions[3 * v + 1]) : 0.0,
                         have ? double(mesh.positions[3 * v + 2]) : 0.0);
        }
        bool changed = false;
        if (mesh.positions.size() != 3 * nv) {
            mesh.positions.resize(3 * nv);
            changed = true;
        }
        const size_t joints = palette.size();
        const float* bind = r.bindPositions.data();
        const uint8_t* jb = r.joints.data();
        const float* wb = r.weights.data();
        float* out = mesh.positions.data();
        // Added after the blend, to the vertices of each skinned mesh alike; node-animated meshes
        // do not get it.
        const F4 shift = {reanchor[0], reanchor[1], reanchor[2], 0};
        for (size_t v = 0; v < nv; ++v) {
            const float x = bind[3 * v], y = bind[3 * v + 1], z = bind[3 * v + 2];
            F4 acc = {0, 0, 0, 0};
            float total = 0;
            for (int s = 0; s < 4; ++s) {
                const float w = wb[4 * v + s];
                const uint8_t j = jb[4 * v + s];
                // The negated test also drops NaN weights. A joint number past the palette is
                // skipped without adding to total.
                if (!(w > 0) || j >= joints) continue;
                const Columns& m = palette[j];
                acc += w * (m[0] * x + m[1] * y + m[2] * z + m[3]);
                total += w;
            }
            // Dividing by total makes up for skipped slots and for weights that do not sum to 1:
            // 0.5 and 0.25 count as two thirds and one third. A vertex without usable weights
            // keeps its bind position.
            const F4 posed = (total > kMinWeightTotal ? acc / total : F4{x, y, z, 0}) + shift;
            // Written only where a value changed (bit for bit), so revisions move on change.
            float* o = out + 3 * v;
            if (std::memcmp(o, &posed, 3 * sizeof(float)) != 0) {
                std::memcpy(o, &posed, 3 * sizeof(float));
                changed = true;
            }
        }
        if (changed) ++mesh.positionsRevision;
        if (skinDebug()) {
            // The box starts inside out, so the first vertex sets both of its corners.
            float lo[3] = {kEmptyBox, kEmptyBox, kEmptyBox};
            float hi[3] = {-kEmptyBox, -kEmptyBox, -kEmptyBox};
            for (size_t v = 0; v < nv; ++v)
                for (int k = 0; k < 3; ++k) {
                    lo[k] = std::min(lo[k], out[3 * v + k]);
                    hi[k] = std::max(hi[k], out[3 * v + k]);
                }
            log("[SKINDBG] mesh#%d nv=%u skinned bbox=[%.2f,%.2f,%.2f]..[%.2f,%.2f,%.2f] "
                "(extent %.2f,%.2f,%.2f)",
                r.mesh, r.vertexCount, double(lo[0]), double(lo[1]), double(lo[2]),
                double(hi[0]), double(hi[1]), double(hi[2]), double(hi[0] - lo[0]),
                double(hi[1] - lo[1]), double(hi[2] - lo[2]));
        }
    }

    for (NodeAnimRec& r : nodeAnims) {
        if (r.mesh < 0 || size_t(r.mesh) >= meshCount) continue;
        MeshData& mesh = meshes[size_t(r.mesh)];
        const float* w = worldOf(worlds, r.node);
        const size_t count = r.basePositions.size() / 3;
        bool changed = false;
        if (mesh.positions.size() != 3 * count) {
            mesh.positions.resize(3 * count);
            changed = true;
        }
        if (playing && r.state == 1) {
            // The first pose in matrix form writes the vertices in the time 0 pose. Later poses
            // change animMatrix alone, so positionsRevision stands still.
            if (!r.prepared) {
                changed |= transformInto(r.bindWorld, r.basePositions.data(), count,
                                         mesh.positions.data());
                r.prepared = 1;
            }
            // The inverse undoes the time 0 pose already in the positions and w applies the
            // current one, so at t = 0 the product is close to the identity.
            multiply(w, r.bindWorldInverse, mesh.animMatrix);
        } else {
            changed |= transformInto(w, r.basePositions.data(), count, mesh.positions.data());
            // The positions now hold this very pose: the matrix must be the identity or they would
            // move twice, and clearing prepared makes the next pose in matrix form write the
            // reference pose again.
            r.prepared = 0;
            std::memcpy(mesh.animMatrix, kIdentity.data(), sizeof mesh.animMatrix);
        }
        if (changed) ++mesh.positionsRevision;
    }
}

int32_t GltfLoader::autoBindLooseVertsRec(SkinnedRec& r) const {
    const size_t nv = r.vertexCount;
    if (r.skin < 0 || size_t(r.skin) >= skins.size() || nv == 0 || r.weights.size() / 4 < nv ||
        r.joints.size() / 4 < nv || r.bindPositions.size() / 3 < nv)
        return 0;
    std::vector<uint8_t> weighted(nv, 0);
    std::vector<size_t> donors;
    for (size_t v = 0; v < nv; ++v) {
        const float* w = &r.weights[4 * v];
        if (w[0] + w[1] + w[2] + w[3] > kLooseWeight) {
            weighted[v] = 1;
            // Donors are fixed before anything is copied, so a rebound vertex never serves as the
            // source for another.
            donors.push_back(v);
        }
    }
    if (donors.empty()) return 0;
    int32_t rebound = 0;
    const float* p = r.bindPositions.data();
    for (size_t v = 0; v < nv; ++v) {
        if (weighted[v]) continue;
        float best = kFarAway;
        size_t from = nv;  // none nearer than kFarAway: the vertex is left as it is
        for (size_t d : donors) {
            const float dx = p[3 * d] - p[3 * v], dy = p[3 * d + 1] - p[3 * v + 1],
                        dz = p[3 * d + 2] - p[3 * v + 2];
            const float dist = dx * dx + dy * dy + dz * dz;
            // Strictly less, so the first of equally near donors wins and a NaN distance is never
            // chosen. The search compares each loose vertex with each donor, so its cost is the
            // product of the two counts.
            if (dist < best) {
                best = dist;
                from = d;
            }
        }
        if (from == nv) continue;
        std::copy_n(&r.joints[4 * from], 4, &r.joints[4 * v]);
        std::copy_n(&r.weights[4 * from], 4, &r.weights[4 * v]);
        ++rebound;
    }
    return rebound;
}
