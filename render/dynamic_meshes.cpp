// Meshes that move: once a frame the GPU copies of dynamic meshes are brought up to date from
// the scene's MeshData (only what changed), and rig groups are sampled into skinning blocks.
// Everything here runs on the owning thread except the rebuild jobs, which run on the
// process-wide worker pool, each writing only its own mesh's mapped vertex buffer.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "anim/rend_rig.h"
#include "core/par_pool.h"
#include "render/renderer.h"

namespace {

constexpr size_t kFloatsPerMatrix = 16;
constexpr size_t kBytesPerMatrix = kFloatsPerMatrix * sizeof(float);
constexpr size_t kMaxRigJoints = 256;
constexpr uint64_t kTracePeriod = 600;
constexpr uint64_t kTracePhase = 300;

bool envSet(const char* name) { return std::getenv(name) != nullptr; }

// Copies `bytes` into a mapped skinning block, cut to the block's size.
void copyIntoBlock(const HslRenderer::Buffer& block, const void* src, size_t bytes) {
    if (!block.mapped) return;
    std::memcpy(block.mapped, src, std::min<uint64_t>(bytes, block.size));
}

}  // namespace

void HslRenderer::setDynamicMeshes(const std::vector<int32_t>& meshIndices) {
    dynamicMeshes = std::set<int32_t>(meshIndices.begin(), meshIndices.end());
}

void HslRenderer::refreshDynamicMeshes(bool collect, bool apply) {
    if (!scene) return;
    if (collect) collectDynamic();
    if (apply) applyDynamic();
}

void HslRenderer::collectDynamic() {
    static const bool noSkip = envSet("OH_NO_DYN_SKIP");
    static const bool trace = envSet("OH_DYN_TRACE");
    static uint64_t passes = 0;
    const bool tracePass = trace && passes++ % kTracePeriod == kTracePhase;
    dynJobs.clear();
    skinUpdates.clear();
    dynExamined = dynRebuilt = 0;
    const std::vector<MeshData>& meshes = scene->meshes;
    for (GpuMesh& g : gpuMeshes) {
        if (!g.dynamic || g.meshIndex < 0 || size_t(g.meshIndex) >= meshes.size()) continue;
        const MeshData& m = meshes[size_t(g.meshIndex)];
        ++dynExamined;
        std::memcpy(g.color, m.color, sizeof g.color);
        std::memcpy(g.uvTransform, m.uvTransform, sizeof g.uvTransform);
        if (g.skinRevision != int32_t(m.animBoundsRevision) && g.skinBuffer >= 0 &&
            !m.jointMatrices.empty()) {
            g.skinRevision = int32_t(m.animBoundsRevision);
            skinUpdates.push_back(&g);
            for (int k = 0; k < 3; ++k) {
                g.localMin[k] = m.animBoundsMin[k];
                g.localMax[k] = m.animBoundsMax[k];
                g.localCentre[k] = (m.animBoundsMin[k] + m.animBoundsMax[k]) * 0.5f;
            }
            placeMesh(g);
        }
        if (std::memcmp(g.anim, m.animMatrix, sizeof g.anim) != 0) {
            std::memcpy(g.anim, m.animMatrix, sizeof g.anim);
            placeMesh(g);
        }
        const bool positions = g.positionsRevision != m.positionsRevision;
        const bool uvs = g.uvRevision != m.uvRevision;
        g.positionsRevision = m.positionsRevision;
        g.uvRevision = m.uvRevision;
        DynJob job{&g, &m, positions || noSkip, uvs || noSkip};
        if (!job.positions && !job.uvs) continue;
        dynJobs.push_back(job);
        ++dynRebuilt;
        if (tracePass)
            std::fprintf(stderr, "[render] dyn rebuild '%s': %u verts, %s%s\n", m.name.c_str(),
                         m.vertexCount, job.positions ? "positions " : "", job.uvs ? "uvs" : "");
    }
    // Re-measuring moved meshes is the pass's heavy part: each job's own mesh, in parallel,
    // done before the pass returns.
    par::Pool::get().forEach(dynJobs.size(), [this](uint64_t i) {
        const DynJob& job = dynJobs[i];
        if (job.positions) measureMesh(*job.mesh, *job.data, render::vertexCountOf(*job.data));
    });
}

void HslRenderer::applyDynamic() {
    for (GpuMesh* g : skinUpdates) {
        if (g->skinBuffer < 0 || size_t(g->skinBuffer) >= g->blockBuffers.size()) continue;
        const MeshData& m = scene->meshes[size_t(g->meshIndex)];
        copyIntoBlock(g->blockBuffers[size_t(g->skinBuffer)], m.jointMatrices.data(),
                      m.jointMatrices.size() * sizeof(float));
    }
    if (dynJobs.empty()) return;
    par::Pool::get().forEach(dynJobs.size(), [this](uint64_t i) { rebuildDynamic(dynJobs[i]); });
}

void HslRenderer::rebuildDynamic(const DynJob& job) const {
    static const bool full = envSet("OH_DYN_FULL");
    // Each worker keeps its own scratch from frame to frame: a steady animation allocates
    // nothing once these have grown.
    thread_local std::vector<uint8_t> scratchVertices;
    thread_local std::vector<float> scratchNormals;
    const GpuMesh& g = *job.mesh;
    const MeshData& m = *job.data;
    if (g.program < 0 || size_t(g.program) >= programs.size()) return;
    const Program& prog = programs[size_t(g.program)];
    const uint64_t n = render::vertexCountOf(m);
    const Buffer& vb = g.vertexBuffer;
    if (full || !vb.mapped || vb.size < uint64_t(prog.stride) * n) {
        buildVertices(prog, m, scratchVertices, scratchNormals);
        // Bytes that do not fit the buffer are never written.
        if (vb.mapped && scratchVertices.size() <= vb.size)
            std::memcpy(vb.mapped, scratchVertices.data(), scratchVertices.size());
        return;
    }
    uint32_t roles = 0;
    if (job.positions)
        roles |= render::roleBit(VertexRole::Position) | render::roleBit(VertexRole::Normal);
    if (job.uvs) {
        roles |= render::roleBit(VertexRole::Uv0);
        // Without coordinates of its own the lightmap reads the first texture coordinates.
        if (m.lightmapUv.size() < 2 * n) roles |= render::roleBit(VertexRole::LightmapUv);
    }
    render::rewriteRoles(prog.attrs, prog.stride, m, roles, static_cast<uint8_t*>(vb.mapped),
                         scratchNormals);
}

void HslRenderer::updateAnimations(float time) {
    if (!scene || scene->animGroups.empty()) return;
    const std::vector<HslAnimGroup>& groups = scene->animGroups;
    // Sampling is the heavy part: each group into its own buffer on the pool. The copies
    // into the blocks then run in group order, so a mesh that two groups name still ends
    // with the later group's pose.
    rigMatrices.resize(groups.size());
    par::Pool::get().forEach(groups.size(), [&](uint64_t i) {
        sampleRendClip(groups[i].skeleton, groups[i].clip, time, rigMatrices[i]);
    });
    for (size_t i = 0; i < groups.size(); ++i) {
        const std::vector<float>& pose = rigMatrices[i];
        const size_t joints = std::min(pose.size() / kFloatsPerMatrix, kMaxRigJoints);
        if (joints == 0) continue;
        for (int32_t meshIndex : groups[i].meshes) {
            const auto it = gpuIndexOfMesh.find(meshIndex);
            if (it == gpuIndexOfMesh.end() || it->second >= gpuMeshes.size()) continue;
            const GpuMesh& g = gpuMeshes[it->second];
            if (g.skinBuffer < 0 || size_t(g.skinBuffer) >= g.blockBuffers.size()) continue;
            copyIntoBlock(g.blockBuffers[size_t(g.skinBuffer)], pose.data(),
                          joints * kBytesPerMatrix);
        }
    }
}
