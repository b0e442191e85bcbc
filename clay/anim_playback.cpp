// Clay animation playback: node-animated meshes, UV, tint and vertex animation at a time t.
//
// Every table of n frames is sampled the same way at a fractional position p: p wraps into
// [0, n), frame i = floor(p) blends towards frame i + 1 (the last towards the first) by p - i.
// While `playing` is set rigid node motion and UV motion go to the renderer as one matrix a
// mesh (GPU forms, vertices at their reference state); otherwise every pose is written into the
// vertex streams. Revision counters move only when a value changed. Nothing is allocated once
// the streams and `animWorlds` have their sizes (the diagnostics aside).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include "clay/loader_record.h"
#include "clay/node_math.h"
#include "core/c_number.h"

namespace {

using Mat4 = OpaLoader::Mat4;
using claymath::kIdentity;

constexpr float kFlat = 1e-9f;           // |det| at or below: posed on the CPU
constexpr float kNoRotation = 1e-6f;     // quaternion length at or below: no rotation
// At 30 frames a second a one-frame cycle is 0.033 s, far above this limit; it stops divisions by
// a cycle length near zero.
constexpr float kShortClip = 1e-4f;      // shortest usable cycle, seconds
constexpr double kNearIdentity = 0.05;   // frame 0's linear part for a scroll
constexpr double kSteadyLinear = 0.02;   // later frames' linear part for a scroll
constexpr double kWrapStep = 0.5;        // an offset step this large is a wrap
constexpr double kStill = 1e-6;          // mean step below which nothing moves
// A steady scroll moves slowly between frames, while a texture atlas jumps by whole cells. At 30
// frames a second this limit is 1.2 units a second.
constexpr double kFastest = 0.04;        // units a frame
constexpr double kMinRate = 1e-4;        // units a second
constexpr int32_t kScrollSamples = 64;
constexpr int32_t kDenseScroll = 65;     // below this every frame is checked
constexpr double kDefaultFlipSlow = 1;
constexpr double kDefaultMatLoop = 5;
constexpr float kTintProbes[] = {0, 0.25f, 0.5f, 0.75f, 1};
// Two rows of three: u' = m0 u + m1 v + m2 and v' = m3 u + m4 v + m5, so the offsets sit in slots
// 2 and 5.
constexpr float kUvIdentity[6] = {1, 0, 0, 0, 1, 0};

// Presence is what counts: a variable set to 0 still turns its switch on.
bool envSet(const char* name) { return std::getenv(name) != nullptr; }

// A missing, unreadable or non-finite value gives `fallback`, so callers get a finite double as
// long as their fallback is one.
double envNumber(const char* name, double fallback) {
    const char* v = std::getenv(name);
    double d = 0;
    size_t used = 0;
    if (!v || !strtodC(v, d, used) || !std::isfinite(d)) return fallback;
    return d;
}

// Read once per process, so changing the variable after the first call has no effect. It turns off
// the usual UV branch in animate and lets matLoop shorten tint cycles.
bool legacyAnim() {
    static const bool on = envSet("QMB_LEGACYANIM");
    return on;
}
// Stretches the cycle of UV tracks stepped frame by frame in the last UV branch: 2 makes a 4 s
// cycle last 8 s, unless clipSeconds caps it.
float flipSlow() {
    static const float f = float(envNumber("QMB_FLIPSLOW", kDefaultFlipSlow));
    return f;
}
// Upper bound in seconds for some tint cycles; zero or a negative value disables the bound.
float matLoop() {
    static const float s = float(envNumber("QMB_MATLOOP", kDefaultMatLoop));
    return s;
}
bool birdDebug() {
    static const bool on = envSet("QMB_BIRDDBG");
    return on;
}
bool matDebug() {
    static const bool on = envSet("QMB_MATDBG");
    return on;
}

// Tint node names already printed in this process; loads on several threads pose at once.
std::mutex g_tintSeenMutex;
// Hold g_tintSeenMutex for as long as the returned set is used: initialising the static is
// thread-safe, inserting into it is not.
std::unordered_set<std::string>& tintSeen() {
    static std::unordered_set<std::string> seen;
    return seen;
}

using claymath::Sample;
using claymath::sampleAt;

// Both frame indices must lie inside the table, even when w is 0, because the second frame is read
// regardless. There is no bounds check here, so callers first limit the frame count with
// usableFrames.
void blend(const float* v, const Sample& s, int32_t stride, float* out) {
    const float* a = v + size_t(s.first) * size_t(stride);
    const float* b = v + size_t(s.second) * size_t(stride);
    for (int32_t k = 0; k < stride; ++k) out[k] = a[k] * (1 - s.w) + b[k] * s.w;
}

// The truncated phase clamped to 0 .. n - 1 (phase may be anything).
int32_t frameOf(float phase, int32_t n) {
    // Written as a negation so that NaN also ends at frame 0.
    if (!(phase > 0)) return 0;
    // Settled before the cast, because converting a float beyond the int32 range is undefined.
    // With n = 4, 2.9 gives frame 2, while 3.0 and 1e20 both give frame 3.
    if (phase >= float(n - 1)) return n - 1;
    return std::min(int32_t(phase), n - 1);
}

// fmod(a, 1) with non-finite results as 0.
float wrap1(float a) {
    // fmod keeps the sign of its input, so -0.25 stays -0.25; callers that need a frame index add
    // n to a negative phase afterwards.
    const float r = std::fmod(a, 1.0f);
    return std::isfinite(r) ? r : 0;
}

// Phase in frames of a cycle of `d` seconds over n frames at time t; with no usable cycle,
// frameRate * t frames wrapped by n.
float cyclePhase(float t, float d, int32_t n, float frameRate) {
    // With t = 2.5, d = 2 and n = 60 the cycle is at 1.25, wrapped to 0.25, which is frame 15. A
    // negative t gives a negative phase.
    if (frameRate > 0 && d > kShortClip) return wrap1(t / d) * float(n);
    return std::fmod(frameRate * t, float(n));
}

// Comparing bit patterns makes an unchanged NaN count as equal, where a float comparison would
// report a change on every call. In exchange, 0 and -0 count as different.
uint32_t bitsOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// dst = m * src for `count` points; true when any value changed.
bool writePoints(const float* __restrict m, const float* __restrict src, float* __restrict dst,
                 size_t count) {
    // Differences are gathered with OR instead of an early exit, since every point has to be
    // written anyway and a loop without branches is easier to vectorise. The matrix is
    // column-major with its translation in 12 to 14, and `src` and `dst` must not overlap.
    uint32_t diff = 0;
    for (size_t k = 0; k < count; ++k) {
        const float x = src[3 * k], y = src[3 * k + 1], z = src[3 * k + 2];
        const float nx = m[0] * x + m[4] * y + m[8] * z + m[12];
        const float ny = m[1] * x + m[5] * y + m[9] * z + m[13];
        const float nz = m[2] * x + m[6] * y + m[10] * z + m[14];
        float* d = dst + 3 * k;
        // The old values must be compared before the next statement overwrites them.
        diff |= (bitsOf(d[0]) ^ bitsOf(nx)) | (bitsOf(d[1]) ^ bitsOf(ny)) |
                (bitsOf(d[2]) ^ bitsOf(nz));
        d[0] = nx, d[1] = ny, d[2] = nz;
    }
    return diff != 0;
}

// dst = 2 x 3 transform m of src for `count` pairs; true when any value changed.
bool writeUv(const float* __restrict m, const float* __restrict src, float* __restrict dst,
             size_t count) {
    uint32_t diff = 0;
    for (size_t k = 0; k < count; ++k) {
        const float u = src[2 * k], v = src[2 * k + 1];
        const float nu = m[0] * u + m[1] * v + m[2];
        const float nv = m[3] * u + m[4] * v + m[5];
        diff |= (bitsOf(dst[2 * k]) ^ bitsOf(nu)) | (bitsOf(dst[2 * k + 1]) ^ bitsOf(nv));
        dst[2 * k] = nu, dst[2 * k + 1] = nv;
    }
    return diff != 0;
}

// Compares bytes, so it follows the same notion of change as bitsOf. `n` counts floats, not points
// or pairs.
bool copyChanged(const float* src, float* dst, size_t n) {
    if (std::memcmp(src, dst, n * sizeof(float)) == 0) return false;
    std::memcpy(dst, src, n * sizeof(float));
    return true;
}

// Streams are not shrunk, so a mesh may hold more vertices than a record covers; the surplus keeps
// its values. Once the size is reached, later calls allocate nothing.
void grow(std::vector<float>& v, size_t n) {
    if (v.size() < n) v.resize(n, 0.0f);
}

// Determinant of the upper-left 3 x 3 part; translation plays no role. It is zero when a node's
// scale flattens an axis, in which case the world matrix has no inverse. Doubles keep the products
// of small scales from losing precision.
double det3(const Mat4& m) {
    return double(m[0]) * (double(m[5]) * m[10] - double(m[9]) * m[6]) -
           double(m[4]) * (double(m[1]) * m[10] - double(m[9]) * m[2]) +
           double(m[8]) * (double(m[1]) * m[6] - double(m[5]) * m[2]);
}

// Frames a track can be sampled over: its count, bounded by the values it holds.
int32_t usableFrames(int32_t frames, size_t values, size_t per) {
    // A track that claims 100 frames of 3 floats but holds 150 floats gives 50. Zero tells the
    // caller to leave the track alone.
    if (frames <= 0 || per == 0) return 0;
    return int32_t(std::min<uint64_t>(uint64_t(frames), values / per));
}

}  // namespace

// Fills animWorlds, index for index with animNodes. A local matrix starts from the node's own
// translation, rotation and scale, has those parts replaced for which a usable track exists, and
// is then multiplied onto the parent's world.
void OpaLoader::evalAnimNodes(float t) {
    animWorlds.resize(animNodes.size());
    if (!std::isfinite(t)) t = 0;
    // The position is left unwrapped because sampleAt wraps it by the frame count of the track at
    // hand, so channels of different lengths loop independently.
    const float f = frameRate * t;
    for (size_t i = 0; i < animNodes.size(); ++i) {
        const Node& n = animNodes[i];
        float tr[3], q[4], sc[3];
        std::copy_n(n.translation, 3, tr);
        std::copy_n(n.rotation, 4, q);
        std::copy_n(n.scale, 3, sc);
        // Tracks are found by name, so nodes with equal names move by the same tracks.
        auto it = nodeTracks.find(n.name);
        if (it != nodeTracks.end()) {
            const NodeTracks& nt = it->second;
            const Track& T = nt.translation;
            const Track& R = nt.rotation;
            const Track& S = nt.scale;
            // A channel that was not filled, or has another stride, leaves the node's static value
            // in place.
            if (T.stride == 3) {
                if (const int32_t k = usableFrames(T.frames, T.values.size(), 3))
                    blend(T.values.data(), sampleAt(f, k), 3, tr);
            }
            if (S.stride == 3) {
                if (const int32_t k = usableFrames(S.frames, S.values.size(), 3))
                    blend(S.values.data(), sampleAt(f, k), 3, sc);
            }
            if (R.stride == 4) {
                if (const int32_t k = usableFrames(R.frames, R.values.size(), 4)) {
                    const Sample s = sampleAt(f, k);
                    const float* a = R.values.data() + size_t(s.first) * 4;
                    const float* b = R.values.data() + size_t(s.second) * 4;
                    // The shorter way round: the second frame on the first's hemisphere.
                    const float dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
                    // q and -q are the same rotation. If the second frame is stored as exactly -a,
                    // a plain blend at w = 0.5 would be zero; with the sign flipped it gives a
                    // back.
                    const float sign = dot < 0 ? -1.0f : 1.0f;
                    for (int c = 0; c < 4; ++c) q[c] = a[c] * (1 - s.w) + sign * b[c] * s.w;
                }
            }
            // A linear blend of two unit quaternions is shorter than 1: halfway between
            // perpendicular ones the length is about 0.71. Unless normalised it would not be a
            // pure rotation.
            const float len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
            if (len <= kNoRotation) {
                q[0] = q[1] = q[2] = 0;
                q[3] = 1;
            } else {
                for (float& c : q) c /= len;
            }
        }
        const Mat4 local = claymath::trs(tr, q, sc);
        // The parent's world must already have been computed in this pass, so a parent is accepted
        // only at a lower index. With a negative, later or self-referring index the node is
        // treated as a root, which also rules out cycles.
        const int32_t p = n.parent;
        animWorlds[i] = p >= 0 && size_t(p) < i ? claymath::mul(animWorlds[size_t(p)], local)
                                                : local;
    }
}

// Separates tracks that slide a texture steadily from those that step through cells. On true, u
// and v hold the mean rate in units a second. On false they may still hold a rate that was too
// small, so the caller must go by the result.
bool OpaLoader::uvScrollRate(const UVTrack& track, float& u, float& v) const {
    u = v = 0;
    const int32_t n = usableFrames(track.frames, track.values.size(), 6);
    if (n <= 1 || !(frameRate > 0)) return false;
    const float* m = track.values.data();
    // The comparisons are negated so that a NaN in the matrix rejects the track.
    if (!(std::fabs(double(m[0]) - 1) <= kNearIdentity && std::fabs(double(m[4]) - 1) <= kNearIdentity &&
          std::fabs(double(m[1])) <= kNearIdentity && std::fabs(double(m[3])) <= kNearIdentity))
        return false;
    // Long tracks are sampled: 200 frames give a step of 3, so frames 3, 6 and on to 198 are
    // compared with frame 0. The offsets further down are still read for all frames.
    const int32_t step = n < kDenseScroll ? 1 : n / kScrollSamples;
    for (int32_t k = step; k < n; k += step) {
        const float* f = m + size_t(k) * 6;
        for (int c : {0, 1, 3, 4})
            if (!(std::fabs(double(f[c]) - double(m[c])) <= kSteadyLinear)) return false;
    }
    double sumU = 0, sumV = 0, sumAbs = 0;
    int64_t pairs = 0;
    for (int32_t k = 1; k < n; ++k) {
        const double du = double(m[size_t(k) * 6 + 2]) - double(m[size_t(k - 1) * 6 + 2]);
        const double dv = double(m[size_t(k) * 6 + 5]) - double(m[size_t(k - 1) * 6 + 5]);
        // An offset going from 0.98 to 0.01 is a step of -0.97, which is the texture coming round
        // and not motion. Counting it would cancel the steps before it, so the pair is left out of
        // both the sums and the divisor.
        if (std::fabs(du) > kWrapStep || std::fabs(dv) > kWrapStep) continue;
        ++pairs;
        sumU += du;
        sumV += dv;
        sumAbs += std::fabs(du) + std::fabs(dv);
    }
    if (pairs == 0) return false;
    const double mu = sumU / double(pairs), mv = sumV / double(pairs);
    const double meanAbs = sumAbs / double(pairs);
    // Rejects motion that mostly cancels itself. Steps alternating between +0.01 and -0.01 have a
    // mean of 0 but a mean size of 0.01. A steady diagonal of 0.01 on both axes passes: 0.014
    // against 0.02 / 4.
    if (meanAbs > kStill && std::hypot(mu, mv) < meanAbs / 4) return false;
    if (std::fabs(mu) > kFastest || std::fabs(mv) > kFastest) return false;
    double ru = double(frameRate) * mu, rv = double(frameRate) * mv;
    const double length = double(n) / double(frameRate);
    // A track longer than the clip is sped up to finish within it: 120 frames at 30 a second last
    // 4 s, so a 2 s clip doubles the rate.
    if (clipSeconds > 0 && double(clipSeconds) < length) {
        ru *= length / double(clipSeconds);
        rv *= length / double(clipSeconds);
    }
    u = float(ru);
    v = float(rv);
    return std::hypot(ru, rv) >= kMinRate;
}

// Applies one UV transform either as a matrix for the renderer or by rewriting uv0 from baseUv.
// Only one of the two may carry the transform at a time, otherwise it would act twice. `baseUv`
// must hold at least `count` pairs and uv0 must have been grown to that size.
void OpaLoader::uvByMatrix(UVAnimRec& rec, MeshData& mesh, size_t count, const float m[6]) {
    // Such a mesh takes the CPU path even while `playing` is set.
    const bool lightmapShort = mesh.hasLightmap && mesh.lightmapUv.size() < 2 * count;
    if (playing && !lightmapShort) {
        // The stream may still hold transformed values from an earlier CPU pose, so the reference
        // UVs are put back once before the matrix takes over. Later calls then change just the six
        // floats.
        if (!rec.baked) {
            if (count > 0 && copyChanged(rec.baseUv.data(), mesh.uv0.data(), 2 * count))
                ++mesh.uvRevision;
            rec.baked = 1;
        }
        std::copy_n(m, 6, mesh.uvTransform);
        return;
    }
    // The stream is about to hold the transformed UVs, so the matrix must be neutral. Clearing
    // `baked` makes the next matrix call restore the reference UVs.
    std::copy_n(kUvIdentity, 6, mesh.uvTransform);
    rec.baked = 0;
    if (count > 0 && writeUv(m, rec.baseUv.data(), mesh.uv0.data(), count)) ++mesh.uvRevision;
}

// Poses the whole scene at time t. The blocks run in a fixed order and share `meshes`; node worlds
// have to be evaluated before the node-animated meshes that read them. Every pose starts from
// reference data and not from the previous pose, so calls may jump in time without building up
// error.
void OpaLoader::animate(float t) {
    if (animRecs.empty() && skinRecs.empty() && uvAnimRecs.empty() && vatRecs.empty()) return;
    // With fewer than two frames nothing moves. Vertex animation is exempt because its frame count
    // is the height of its own table.
    if (animMaxFrames < 2 && vatRecs.empty()) return;
    if (!std::isfinite(t)) t = 0;

    // Node-animated meshes.
    if (!animRecs.empty()) {
        // A negative mode means undecided. The first record can stand for all, since the loop
        // below decides every record in one go, on the first call with `playing` set.
        if (playing && animRecs[0].mode < 0) {
            evalAnimNodes(0);
            // A matrix mesh relies on its positions staying at the time 0 pose. A mesh that one of
            // these other records also writes is therefore kept on the CPU.
            std::vector<uint8_t> other(meshes.size(), 0);  // skinned or vertex-animated
            for (const SkinRec& r : skinRecs)
                if (r.mesh < other.size()) other[r.mesh] = 1;
            for (const VatRec& r : vatRecs)
                if (r.mesh < other.size()) other[r.mesh] = 1;
            for (AnimRec& r : animRecs) {
                const bool valid = r.node >= 0 && size_t(r.node) < animWorlds.size();
                const Mat4& w0 = valid ? animWorlds[size_t(r.node)] : kIdentity;
                std::copy(w0.begin(), w0.end(), r.bindWorld);
                const bool alone = r.mesh >= other.size() || !other[r.mesh];
                // Mode 1 needs an invertible time 0 world, because animMatrix is built from its
                // inverse. A uniform scale of 0.01 has a determinant of 1e-6 and qualifies; a
                // scale of 0 on one axis does not.
                r.mode = std::fabs(det3(w0)) > double(kFlat) && alone ? 1 : 0;
                Mat4 inv;
                mat4affineInverse(w0, inv);
                std::copy(inv.begin(), inv.end(), r.invBindWorld);
            }
        }
        // Has to come after the set-up above, which left the time 0 worlds in animWorlds.
        evalAnimNodes(t);
        const bool bird = birdDebug();
        for (size_t k = 0; k < animRecs.size(); ++k) {
            AnimRec& r = animRecs[k];
            // The mesh index is checked before use; a node index out of range instead falls back
            // to the identity, leaving the mesh at its base positions.
            if (r.mesh >= meshes.size()) continue;
            MeshData& mesh = meshes[r.mesh];
            const bool valid = r.node >= 0 && size_t(r.node) < animWorlds.size();
            const Mat4& w = valid ? animWorlds[size_t(r.node)] : kIdentity;
            const size_t count = r.basePositions.size() / 3;
            grow(mesh.positions, 3 * count);
            if (playing && r.mode == 1) {
                // The time 0 pose is written once and stays in the stream while the matrix does
                // the moving, so positionsRevision stops changing during playback.
                if (!r.baked && count > 0 &&
                    writePoints(r.bindWorld, r.basePositions.data(), mesh.positions.data(), count))
                    ++mesh.positionsRevision;
                r.baked = 1;
                Mat4 inv;
                std::copy_n(r.invBindWorld, 16, inv.begin());
                // The vertices already contain the time 0 world, so it is undone first and the
                // current world applied after it. If the node stood at x = 2 and is now at x = 5,
                // the matrix moves the stored vertices by 3.
                const Mat4 a = claymath::mul(w, inv);
                std::copy(a.begin(), a.end(), mesh.animMatrix);
            } else {
                if (count > 0 &&
                    writePoints(w.data(), r.basePositions.data(), mesh.positions.data(), count))
                    ++mesh.positionsRevision;
                // Makes the next playing call write the time 0 pose again, since the stream now
                // holds the pose at t. The identity below keeps that pose from being moved a
                // second time.
                r.baked = 0;
                std::copy(kIdentity.begin(), kIdentity.end(), mesh.animMatrix);
            }
            if (bird && count > 0) {
                float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
                // The box covers the base positions, before the node's world is applied; the
                // node's translation is printed beside it.
                for (size_t i = 0; i < 3 * count; ++i) {
                    lo[i % 3] = std::min(lo[i % 3], r.basePositions[i]);
                    hi[i % 3] = std::max(hi[i % 3], r.basePositions[i]);
                }
                const double diag = std::sqrt(double(hi[0] - lo[0]) * (hi[0] - lo[0]) +
                                              double(hi[1] - lo[1]) * (hi[1] - lo[1]) +
                                              double(hi[2] - lo[2]) * (hi[2] - lo[2]));
                std::fprintf(stderr,
                             "[BIRDDBG] mesh#%zu node=%u  nodeWt=(%.2f,%.2f,%.2f)  "
                             "baseAABB=(%.2f,%.2f,%.2f)..(%.2f,%.2f,%.2f)  diag=%.2f\n",
                             size_t(r.mesh), unsigned(r.node), double(w[12]), double(w[13]),
                             double(w[14]), double(lo[0]), double(lo[1]), double(lo[2]),
                             double(hi[0]), double(hi[1]), double(hi[2]), diag);
            }
        }
    }

    // Clip poses and skinned meshes.
    poseClips(t);
    skinMeshes();

    // UV animation.
    const bool legacy = legacyAnim();
    const bool matDbg = matDebug();
    for (UVAnimRec& r : uvAnimRecs) {
        // Records with the same node name share one track, including its cached scroll verdict.
        auto it = uvTracks.find(r.node);
        if (it == uvTracks.end() || r.mesh >= meshes.size()) continue;
        UVTrack& track = it->second;
        const int32_t n = usableFrames(track.frames, track.values.size(), 6);
        if (n <= 0) continue;
        MeshData& mesh = meshes[r.mesh];
        const size_t count = r.baseUv.size() / 2;
        grow(mesh.uv0, 2 * count);
        // A negative state means not yet classified. The verdict and the rate stay in the track,
        // so its frames are scanned once and not on every pose.
        if (track.scrollState < 0) {
            track.scrollRate[0] = track.scrollRate[1] = 0;
            float su = 0, sv = 0;
            if (n <= 1 || !(frameRate > 0)) {
                track.scrollState = 0;
            } else if (uvScrollRate(track, su, sv)) {
                track.scrollState = 1;
                track.scrollRate[0] = su;
                track.scrollRate[1] = sv;
            } else {
                track.scrollState = 0;
            }
        }
        const float* v = track.values.data();
        const float length = frameRate > 0 ? float(n) / frameRate : 0;
        float m[6];
        if (frameRate > 0 && length > kShortClip && !legacy) {
            float phase = wrap1(t / length) * float(n);
            // At t = -0.5 with a length of 2 s and 60 frames the phase is -15, which the next line
            // turns into frame 45.
            if (phase < 0) phase += float(n);
            const int32_t i = frameOf(phase, n);
            const bool scroll = track.scrollState == 1;
            if (scroll) {
                Sample s;
                s.first = i;
                // The last frame blends towards the first, which closes the loop.
                s.second = i + 1 < n ? i + 1 : 0;
                // A tiny negative phase plus n can round to n itself. frameOf then gives n - 1 and
                // w becomes 1, which lands on frame 0 as a wrap should.
                s.w = std::clamp(phase - float(i), 0.0f, 1.0f);
                blend(v, s, 6, m);
            } else {
                // Frames of a stepped track are held, because a matrix halfway between two cells
                // would show parts of both.
                std::copy_n(v + size_t(i) * 6, 6, m);
            }
            uvByMatrix(r, mesh, count, m);
            if (matDbg && count > 0)
                std::fprintf(stderr,
                             "[MATDBG] t=%.2f mesh#%zu '%s' CLIP fr=%d/%d clip=%.2fs %s "
                             "off=(%.3f,%.3f) uv0=(%.4f,%.4f)\n",
                             double(t), size_t(r.mesh), r.node.c_str(), i, n, double(length),
                             scroll ? "scroll" : "atlas", double(m[2]), double(m[5]),
                             double(mesh.uv0[0]), double(mesh.uv0[1]));
        } else if (track.scrollState == 1) {
            // A scroll track gets here when the branch above is ruled out, as in legacy mode.
            // Dropping whole units keeps the offset within (-1, 1), so its fraction does not lose
            // precision as t grows; a repeating texture looks the same.
            const float ou = wrap1(t * track.scrollRate[0]), ov = wrap1(t * track.scrollRate[1]);
            const float s[6] = {1, 0, ou, 0, 1, ov};
            std::copy_n(s, 6, m);
            uvByMatrix(r, mesh, count, m);
            if (matDbg && count > 0)
                std::fprintf(stderr,
                             "[MATDBG] t=%.2f mesh#%zu '%s' SCROLL rate=(%.4f,%.4f) "
                             "uv0=(%.4f,%.4f)\n",
                             double(t), size_t(r.mesh), r.node.c_str(),
                             double(track.scrollRate[0]), double(track.scrollRate[1]),
                             double(mesh.uv0[0]), double(mesh.uv0[1]));
        } else {
            // Without a positive frame rate `length` is 0, and cyclePhase falls back to frameRate
            // * t.
            float d = length * flipSlow();
            // A 4 s track slowed by 2 would take 8 s; a clip of 3 s cuts that to 3 s, and all
            // frames play within it.
            if (clipSeconds > 0 && clipSeconds < d) d = clipSeconds;
            float phase = cyclePhase(t, d, n, frameRate);
            if (phase < 0) phase += float(n);
            const int32_t i = frameOf(phase, n);
            std::copy_n(v + size_t(i) * 6, 6, m);
            uvByMatrix(r, mesh, count, m);
            if (matDbg && count > 0)
                std::fprintf(stderr,
                             "[MATDBG] t=%.2f mesh#%zu '%s' FLIP fr=%d/%d M=[%.3f %.3f] "
                             "uv0=(%.4f,%.4f)\n",
                             double(t), size_t(r.mesh), r.node.c_str(), i, n, double(m[2]),
                             double(m[5]), double(mesh.uv0[0]), double(mesh.uv0[1]));
        }
    }

    // Tint animation.
    for (const TintRec& r : tintRecs) {
        // Tint records are matched to tracks by node name, like the UV records.
        auto it = tintTracks.find(r.node);
        if (it == tintTracks.end() || r.mesh >= meshes.size()) continue;
        const TintTrack& track = it->second;
        const int32_t n = usableFrames(track.frames, track.values.size(), 4);
        if (n <= 0) continue;
        float d = frameRate > 0 ? float(n) / frameRate : 0;
        const float loop = matLoop();
        // In legacy mode 240 frames at 30 a second, 8 s in all, are squeezed into the default 5 s.
        // For a single frame the length has no effect on the colour.
        if ((n <= 1 || legacy) && loop > 0 && loop < d) d = loop;
        const float phase = cyclePhase(t, d, n, frameRate);
        // Writes straight into the mesh colour; no revision counter is raised here.
        blend(track.values.data(), sampleAt(phase, n), 4, meshes[r.mesh].color);
        // Looked up on every pass, unlike the cached switches, so the variable is seen even if it
        // is set after the first pose.
        if (envSet("QMB_TINTDBG")) {
            std::lock_guard<std::mutex> lock(g_tintSeenMutex);
            // `second` is true just for a newly inserted name, so a node is reported once however
            // many meshes or passes use it.
            if (tintSeen().insert(r.node).second) {
                const float* a = track.values.data();
                float lo = a[3], hi = a[3];
                for (int32_t f = 1; f < n; ++f) {
                    lo = std::min(lo, a[size_t(f) * 4 + 3]);
                    hi = std::max(hi, a[size_t(f) * 4 + 3]);
                }
                double at[5];
                // Adding 0.5 before the cast rounds to the nearest frame: with 60 frames the 0.25
                // probe is 14.75 and reads frame 15. Slot 3 of a frame is its alpha.
                for (int k = 0; k < 5; ++k)
                    at[k] = a[size_t(int32_t(float(n - 1) * kTintProbes[k] + 0.5f)) * 4 + 3];
                std::fprintf(stderr,
                             "[TINTDBG] '%s' nf=%d alpha[min=%.3f max=%.3f]  @0=%.3f @25=%.3f "
                             "@50=%.3f @75=%.3f @100=%.3f\n",
                             r.node.c_str(), n, double(lo), double(hi), at[0], at[1], at[2],
                             at[3], at[4]);
            }
        }
    }

    // Vertex animation, always on the CPU.
    for (const VatRec& r : vatRecs) {
        const VatData* d = r.data;
        if (!d || d->width <= 0 || d->height <= 0 || r.mesh >= meshes.size()) continue;
        const uint64_t width = uint64_t(d->width);
        // Counts the complete rows by division, because multiplying width, height and 3 could
        // overflow. Passing this check is what keeps the row pointers below inside the table.
        if (d->positions.size() / 3 / width < uint64_t(d->height)) continue;
        // Positions past the last frame hold it; before the first, the first holds.
        const float pos = vatFrameRate * t;
        Sample s;
        if (!(pos > 0)) {
            s = {};
        } else if (pos >= float(d->height)) {
            s.first = d->height - 1;
        } else {
            // A position of 3.25 in a table of 10 rows mixes rows 3 and 4 with a weight of 0.25.
            s.first = std::min(int32_t(pos), d->height - 1);
            s.second = s.first + 1 < d->height ? s.first + 1 : 0;
            s.w = pos - float(s.first);
        }
        MeshData& mesh = meshes[r.mesh];
        const size_t count = r.basePositions.size() / 3;
        grow(mesh.positions, 3 * count);
        if (r.basePositions.size() < 3) continue;
        // The row offset is computed in 64 bits, since row times width can exceed 32 bits.
        const float* rowA = d->positions.data() + uint64_t(s.first) * width * 3;
        const float* rowB = d->positions.data() + uint64_t(s.second) * width * 3;
        const float* m = r.world;
        uint32_t diff = 0;
        for (size_t k = 0; k < count; ++k) {
            // A vertex with no column, or with one outside the table, uses column 0, so the read
            // stays inside its row.
            int64_t c = k < r.columns.size() ? r.columns[k] : 0;
            if (c < 0 || uint64_t(c) >= width) c = 0;
            const float* a = rowA + size_t(c) * 3;
            const float* b = rowB + size_t(c) * 3;
            // The table holds offsets, not finished positions: the blended offset is added to the
            // base position first, and the record's world matrix is applied to the sum.
            const float x = r.basePositions[3 * k] + a[0] * (1 - s.w) + b[0] * s.w;
            const float y = r.basePositions[3 * k + 1] + a[1] * (1 - s.w) + b[1] * s.w;
            const float z = r.basePositions[3 * k + 2] + a[2] * (1 - s.w) + b[2] * s.w;
            const float nx = m[0] * x + m[4] * y + m[8] * z + m[12];
            const float ny = m[1] * x + m[5] * y + m[9] * z + m[13];
            const float nz = m[2] * x + m[6] * y + m[10] * z + m[14];
            float* o = mesh.positions.data() + 3 * k;
            // Same bitwise change test as in writePoints, again ahead of the overwrite.
            diff |= (bitsOf(o[0]) ^ bitsOf(nx)) | (bitsOf(o[1]) ^ bitsOf(ny)) |
                    (bitsOf(o[2]) ^ bitsOf(nz));
            o[0] = nx, o[1] = ny, o[2] = nz;
        }
        // Raised at most once per record, however many vertices moved, and not at all when the
        // pose is the same as before.
        if (diff) ++mesh.positionsRevision;
    }
}
