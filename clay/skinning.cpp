// Clay skinning: clip poses at a time, the per-record skin worker (CPU positions, or a joint
// palette with bounds while the player poses the scene) and the move of eligible skins to
// skinning on the GPU.
//
// An influence is usable when its weight is finite and above 0 and its joint is one of the
// record's joints. A vertex whose usable weights sum below 1e-4 stays at its bind position;
// a sum within 0.1% of 1 is taken as 1, any other divides the blend.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "clay/loader_record.h"
#include "clay/node_math.h"
#include "core/par_pool.h"

namespace {

using Mat4 = OpaLoader::Mat4;
using claymath::kIdentity;

constexpr size_t kMatrixFloats = 16;
constexpr size_t kBoxFloats = 6;
constexpr uint32_t kInfluences = 4;
constexpr float kNoWeight = 1e-4f;
constexpr float kUnitLow = 0.999f;
constexpr float kUnitHigh = 1.001f;
constexpr int32_t kMaxGpuJoints = 256;  // joint indices are stored as bytes
constexpr float kWeightScale = 255.0f;
constexpr int32_t kWeightSum = 255;
constexpr float kEmptyLow = 1e30f;
constexpr float kEmptyHigh = -1e30f;
// Vertices a thread poses at once: large enough to amortise taking a run, small enough
// that a few big skins spread over every thread.
constexpr uint64_t kSkinRunVertices = 2048;

// Finite, above 0 (NaN fails both tests) and naming one of the joints.
inline bool usable(float w, int32_t k, int32_t joints) {
    return w > 0 && w < INFINITY && uint32_t(k) < uint32_t(joints);
}

// Four floats side by side (SIMD lanes where the target has them).
typedef float V4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));

V4 load4(const float* p) {
    V4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint32_t bitsOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// out = a * b for column-major 4 x 4 matrices given as 16 floats.
void mul(const float* a, const float* b, float* out) {
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            float s = 0;
            for (int k = 0; k < 4; ++k) s += a[4 * k + r] * b[4 * c + k];
            out[4 * c + r] = s;
        }
}

void growBox(float* box, float x, float y, float z) {
    box[0] = std::min(box[0], x);
    box[1] = std::min(box[1], y);
    box[2] = std::min(box[2], z);
    box[3] = std::max(box[3], x);
    box[4] = std::max(box[4], y);
    box[5] = std::max(box[5], z);
}

void emptyBox(float* box) {
    box[0] = box[1] = box[2] = kEmptyLow;
    box[3] = box[4] = box[5] = kEmptyHigh;
}

// The palette of the executing thread, reused between calls.
std::vector<float>& threadPalette() {
    thread_local std::vector<float> palette;
    return palette;
}

}  // namespace

void OpaLoader::poseClips(float t) {
    clipPoses.resize(clips.size());
    for (size_t c = 0; c < clips.size(); ++c) {
        const AnimClip& clip = clips[c];
        std::vector<float>& pose = clipPoses[c];
        const uint64_t bones = uint64_t(std::max(clip.bones, 0));
        const uint64_t frames = uint64_t(std::max(clip.frames, 0));
        if (frames == 0 || clip.bones < 0 || bones > clip.parents.size() ||
            clip.matrices.size() / kMatrixFloats / (bones ? bones : 1) < frames) {
            pose.clear();
            continue;
        }
        pose.resize(bones * kMatrixFloats);
        const claymath::Sample s = claymath::sampleAt(frameRate * t, clip.frames);
        const float* a = clip.matrices.data() + uint64_t(s.first) * bones * kMatrixFloats;
        const float* b = clip.matrices.data() + uint64_t(s.second) * bones * kMatrixFloats;
        float local[kMatrixFloats];
        for (uint64_t j = 0; j < bones; ++j) {
            for (size_t e = 0; e < kMatrixFloats; ++e)
                local[e] = a[j * kMatrixFloats + e] * (1 - s.w) + b[j * kMatrixFloats + e] * s.w;
            float* out = pose.data() + j * kMatrixFloats;
            // Compared unsigned: a parent of -1 counts as none.
            const uint32_t p = uint32_t(clip.parents[j]);
            if (p < j)
                mul(pose.data() + uint64_t(p) * kMatrixFloats, local, out);
            else
                std::memcpy(out, local, sizeof local);
        }
    }
}

void OpaLoader::skinMeshes() {
    if (skinSerial < 0) {
        std::vector<uint64_t> named;
        named.reserve(skinRecs.size());
        for (const SkinRec& r : skinRecs) named.push_back(r.mesh);
        std::sort(named.begin(), named.end());
        skinSerial = std::adjacent_find(named.begin(), named.end()) != named.end() ? 1 : 0;
    }
    if (skinSerial == 1) {
        for (uint64_t i = 0; i < skinRecs.size(); ++i) skinRecord(i);
        return;
    }
    // Palettes record by record, then the vertices in runs across records, so that a few
    // large skins still spread over every thread; each run writes only its own vertices.
    par::Pool& pool = par::Pool::get();
    const uint64_t records = skinRecs.size();
    skinPalettes.resize(records);
    skinCounts.resize(records);
    pool.forEach(records, [this](uint64_t i) { skinCounts[i] = skinPalette(i, skinPalettes[i]); });
    skinChunks.clear();
    for (uint64_t i = 0; i < records; ++i) {
        for (uint64_t v = 0; v < skinCounts[i]; v += kSkinRunVertices)
            skinChunks.push_back(SkinChunk{i, v, std::min(skinCounts[i], v + kSkinRunVertices), 0});
        skinCounts[i] = 0;
    }
    pool.forEach(
        skinChunks.size(),
        [this](uint64_t k) {
            SkinChunk& c = skinChunks[k];
            c.changed = skinVertices(c.record, skinPalettes[c.record].data(), c.begin, c.end);
        },
        1);
    for (const SkinChunk& c : skinChunks) skinCounts[c.record] |= c.changed;
    for (uint64_t i = 0; i < records; ++i)
        if (skinCounts[i]) ++meshes[skinRecs[i].mesh].positionsRevision;
}

void OpaLoader::skinRecord(uint64_t index) {
    std::vector<float>& palette = threadPalette();
    const uint64_t count = skinPalette(index, palette);
    if (count > 0 && skinVertices(index, palette.data(), 0, count))
        ++meshes[skinRecs[index].mesh].positionsRevision;
}

uint64_t OpaLoader::skinPalette(uint64_t index, std::vector<float>& palette) {
    if (index >= skinRecs.size()) return 0;
    SkinRec& r = skinRecs[index];
    if (r.clip < 0 || size_t(r.clip) >= clips.size() || size_t(r.clip) >= clipPoses.size() ||
        r.mesh >= meshes.size() || r.jointCount < 1)
        return 0;
    // A record short of a bone or an inverse bind for each joint (a damaged stream) is skipped.
    if (r.jointBones.size() < size_t(r.jointCount) ||
        r.inverseBind.size() / kMatrixFloats < size_t(r.jointCount))
        return 0;
    const std::vector<float>& pose = clipPoses[size_t(r.clip)];
    if (pose.empty()) return 0;
    const uint64_t bones = pose.size() / kMatrixFloats;
    const size_t joints = size_t(r.jointCount);

    palette.resize(joints * kMatrixFloats);
    for (size_t j = 0; j < joints; ++j) {
        float* out = palette.data() + j * kMatrixFloats;
        const int32_t b = j < r.jointBones.size() ? r.jointBones[j] : -1;
        if (b < 0 || uint64_t(b) >= bones || r.inverseBind.size() < (j + 1) * kMatrixFloats)
            std::copy(kIdentity.begin(), kIdentity.end(), out);
        else
            mul(pose.data() + uint64_t(b) * kMatrixFloats, r.inverseBind.data() + j * kMatrixFloats,
                out);
    }

    MeshData& mesh = meshes[r.mesh];
    if (playing && r.gpu) {
        if (mesh.jointMatrices.size() == palette.size() &&
            std::memcmp(mesh.jointMatrices.data(), palette.data(),
                        palette.size() * sizeof(float)) == 0)
            return 0;
        mesh.jointMatrices.assign(palette.begin(), palette.end());
        float box[kBoxFloats];
        std::copy_n(r.staticBounds, kBoxFloats, box);
        for (size_t j = 0; j < joints && (j + 1) * kBoxFloats <= r.jointBounds.size(); ++j) {
            const float* jb = r.jointBounds.data() + j * kBoxFloats;
            if (!(jb[0] <= jb[3])) continue;
            const float* m = palette.data() + j * kMatrixFloats;
            for (int corner = 0; corner < 8; ++corner) {
                const float x = jb[corner & 1 ? 3 : 0];
                const float y = jb[corner & 2 ? 4 : 1];
                const float z = jb[corner & 4 ? 5 : 2];
                growBox(box, m[0] * x + m[4] * y + m[8] * z + m[12],
                        m[1] * x + m[5] * y + m[9] * z + m[13],
                        m[2] * x + m[6] * y + m[10] * z + m[14]);
            }
        }
        std::copy_n(box, 3, mesh.animBoundsMin);
        std::copy_n(box + 3, 3, mesh.animBoundsMax);
        ++mesh.animBoundsRevision;
        return 0;
    }

    const size_t count = r.bindPositions.size() / 3;
    if (mesh.positions.size() < 3 * count) mesh.positions.resize(3 * count, 0.0f);
    return count;
}

bool OpaLoader::skinVertices(uint64_t index, const float* palette, uint64_t begin, uint64_t end) {
    const SkinRec& r = skinRecs[index];
    MeshData& mesh = meshes[r.mesh];
    const size_t count = size_t(end);
    // Influences past the stored lists are unused.
    const size_t weighted =
        std::min({count, r.jointIndices.size() / kInfluences, r.weights.size() / kInfluences});
    const float* __restrict bind = r.bindPositions.data();
    const int32_t* __restrict ji = r.jointIndices.data();
    const float* __restrict wt = r.weights.data();
    const float* __restrict pal = palette;
    float* __restrict dst = mesh.positions.data();
    const int32_t jc = r.jointCount;
    uint32_t diff = 0;
    for (size_t v = size_t(begin); v < count; ++v) {
        const float x = bind[3 * v], y = bind[3 * v + 1], z = bind[3 * v + 2];
        V4 acc = {0, 0, 0, 0};
        float total = 0;
        if (v < weighted) {
            // Each slot transforms the point by a whole column-major matrix at once (lanes
            // x, y, z and one unused); an unusable slot reads joint 0 and is masked to +0,
            // so slots add in order exactly as if it were skipped.
            const float* w4 = wt + kInfluences * v;
            const int32_t* j4 = ji + kInfluences * v;
            for (uint32_t k = 0; k < kInfluences; ++k) {
                const float w = w4[k];
                const bool ok = usable(w, j4[k], jc);
                const float* m = pal + size_t(ok ? j4[k] : 0) * kMatrixFloats;
                const V4 t = load4(m) * x + load4(m + 4) * y + load4(m + 8) * z + load4(m + 12);
                const I4 keep = ok ? I4{-1, -1, -1, -1} : I4{0, 0, 0, 0};
                acc += V4(I4(t * w) & keep);
                total += ok ? w : 0.0f;
            }
        }
        const float ax = acc[0], ay = acc[1], az = acc[2];
        float nx = x, ny = y, nz = z;
        if (total >= kNoWeight) {
            if (total >= kUnitLow && total <= kUnitHigh) {
                nx = ax, ny = ay, nz = az;
            } else {
                nx = ax / total, ny = ay / total, nz = az / total;
            }
        }
        float* d = dst + 3 * v;
        diff |= (bitsOf(d[0]) ^ bitsOf(nx)) | (bitsOf(d[1]) ^ bitsOf(ny)) |
                (bitsOf(d[2]) ^ bitsOf(nz));
        d[0] = nx, d[1] = ny, d[2] = nz;
    }
    return diff != 0;
}

void OpaLoader::prepareGpuSkin() {
    std::vector<uint32_t> perMesh(meshes.size(), 0);
    for (const SkinRec& r : skinRecs)
        if (r.mesh < perMesh.size()) ++perMesh[r.mesh];
    std::vector<uint8_t> animated(meshes.size(), 0);
    for (const AnimRec& r : animRecs)
        if (r.mesh < animated.size()) animated[r.mesh] = 1;
    for (const VatRec& r : vatRecs)
        if (r.mesh < animated.size()) animated[r.mesh] = 1;

    size_t moved = 0;
    for (SkinRec& r : skinRecs) {
        if (r.mesh >= meshes.size() || r.jointCount < 1 || r.jointCount > kMaxGpuJoints ||
            perMesh[r.mesh] != 1 || animated[r.mesh])
            continue;
        MeshData& mesh = meshes[r.mesh];
        const size_t count = r.bindPositions.size() / 3;
        if (r.jointIndices.size() < kInfluences * count || r.weights.size() < kInfluences * count ||
            mesh.positions.size() != 3 * count || mesh.vertexCount != count)
            continue;
        mesh.bindPositions = r.bindPositions;
        mesh.jointIndices.assign(kInfluences * count, 0);
        mesh.jointWeights.assign(kInfluences * count, 0);
        r.jointBounds.resize(size_t(r.jointCount) * kBoxFloats);
        for (size_t j = 0; j < size_t(r.jointCount); ++j) emptyBox(r.jointBounds.data() + j * kBoxFloats);
        const int32_t jc = r.jointCount;
        for (size_t v = 0; v < count; ++v) {
            const float* p = r.bindPositions.data() + 3 * v;
            const int32_t* ji = r.jointIndices.data() + kInfluences * v;
            const float* wt = r.weights.data() + kInfluences * v;
            float total = 0;
            for (uint32_t k = 0; k < kInfluences; ++k)
                if (usable(wt[k], ji[k], jc)) total += wt[k];
            if (!(total >= kNoWeight)) {
                growBox(r.staticBounds, p[0], p[1], p[2]);
                continue;
            }
            int32_t b[kInfluences] = {0, 0, 0, 0};
            int32_t sum = 0;
            uint32_t largest = kInfluences;
            for (uint32_t k = 0; k < kInfluences; ++k) {
                if (!usable(wt[k], ji[k], jc)) continue;
                // 0..255: in double, adding one half is exact, so truncation rounds halves up.
                b[k] = int32_t(double(wt[k] / total * kWeightScale) + 0.5);
                sum += b[k];
                mesh.jointIndices[kInfluences * v + k] = uint8_t(ji[k]);
                growBox(r.jointBounds.data() + size_t(ji[k]) * kBoxFloats, p[0], p[1], p[2]);
                if (largest == kInfluences || b[k] > b[largest]) largest = k;
            }
            b[largest] += kWeightSum - sum;
            for (uint32_t k = 0; k < kInfluences; ++k)
                mesh.jointWeights[kInfluences * v + k] = uint8_t(b[k]);
        }
        r.gpu = 1;
        ++moved;
    }
    if (moved > 0) log("GPU skinning: %zu of %zu skinned meshes", moved, skinRecs.size());
}
