// The scene upload: beginLoad prepares the scene-wide resources, loadStep uploads meshes
// within a time budget, each becoming one GpuMesh with its buffers, material set, variant and
// first pipeline; unload frees everything of the scene.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "core/ascii.h"
#include "core/hash_mat.h"
#include "core/par_pool.h"
#include "render/astc_formats.h"
#include "render/renderer.h"
#include "render/slivers.h"
#include "shadertex/astc_decode.h"
#include "shadertex/builtin_programs.h"
#include "shadertex/shader_bake.h"
#include "shadertex/tex_footprints.h"

namespace {

using Clock = std::chrono::steady_clock;

// beginLoad picks one of these two scales: an ambient of 0.5 stays 0.5 when it comes from probes
// and becomes 0.9 when it was stored.
constexpr float kProbeAmbientScale = 1.0f;
constexpr float kStoredAmbientScale = 1.8f;
constexpr uint32_t kSmallestMipSide = 15;  // levels wanted until a face is at most this wide
constexpr double kSlowMeshMs = 30.0;
// 256 matrices of 64 bytes fill these 16384 bytes exactly. The identity loop in uploadMesh relies
// on that, so this and kIdentityJoints must change together.
constexpr uint64_t kSkinningBytes = 16384;
constexpr uint32_t kIdentityJoints = 256;
constexpr uint64_t kBlockAlign = 256;
constexpr uint32_t kCubeFaces = 6;
// An ASTC block takes 16 bytes whatever its footprint, so the footprint changes the number of
// blocks in a face but not their size.
constexpr uint32_t kAstcBlockBytes = 16;
constexpr uint32_t kHalvesPerTexel = 4;
constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Time of the last mesh's pass-0 pipeline, for the slow-mesh line.
double g_loadPipeMs = 0;

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// True when the comma-separated list names (as a part) the program.
bool skipListed(const std::string& program) {
    const char* list = std::getenv("OH_SKIP");
    if (!list) return false;
    std::string items(list);
    size_t start = 0;
    while (start <= items.size()) {
        // Without a further comma find gives npos, which min turns into the end of the list, so
        // the last part is cut out like the others and start then passes the end.
        const size_t end = std::min(items.find(',', start), items.size());
        const std::string item = items.substr(start, end - start);
        // Empty parts, as in "a,,b", must be passed over: an empty string is found in any name and
        // would skip all programs.
        if (!item.empty() && program.find(item) != std::string::npos) return true;
        start = end + 1;
    }
    return false;
}

void transformPoint(const float m[16], const float p[3], float out[3]) {
    // Column-major, with the point's w taken as 1 and no divide by the resulting w, so it is right
    // for affine matrices and not for projections.
    for (int r = 0; r < 3; ++r) out[r] = m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r];
}

}  // namespace

// ---- Vertex interleaving and placement.

void HslRenderer::buildVertices(const Program& program, const MeshData& mesh,
                                std::vector<uint8_t>& vertices, std::vector<float>& normals) const {
    render::interleave(program.attrs, program.stride, mesh, vertices, normals);
}

void HslRenderer::measureMesh(GpuMesh& g, const MeshData& mesh, uint32_t vertexCount) {
    // The smaller count wins, so a vertex count larger than the positions held never reads past
    // them.
    const size_t n = std::min<size_t>(vertexCount, mesh.positions.size() / 3);
    // Summed in double, since a float sum over many vertices would lose the small terms.
    double sum[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        g.localMin[k] = 1e30f;
        g.localMax[k] = -1e30f;
    }
    for (size_t v = 0; v < n; ++v)
        for (int k = 0; k < 3; ++k) {
            const float x = mesh.positions[3 * v + k];
            g.localMin[k] = std::min(g.localMin[k], x);
            g.localMax[k] = std::max(g.localMax[k], x);
            sum[k] += x;
        }
    // Without vertices the centre is the origin, which avoids a division by zero; the box then
    // stays inverted.
    for (int k = 0; k < 3; ++k) g.localCentre[k] = n ? float(sum[k] / double(n)) : 0.0f;
    placeMesh(g);
}

// Joins the mesh's placement with its animation, the animation acting first on a vertex. The
// centre and the bounds are both read through g.world, so the product has to come first, and any
// change to model or anim needs this call again.
void HslRenderer::placeMesh(GpuMesh& g) {
    mat4mul4(g.model, g.anim, g.world);
    transformPoint(g.world, g.localCentre, g.worldCentre);
    updateBounds(g);
}

// Transforms the corners of the local box instead of the vertices, which costs the same for a mesh
// of any size. After a rotation the result can be larger than the mesh: a box from -1 to 1 turned
// by 45 degrees reaches about 1.41.
void HslRenderer::updateBounds(GpuMesh& g) {
    for (int k = 0; k < 3; ++k) {
        g.worldMin[k] = 1e30f;
        g.worldMax[k] = -1e30f;
    }
    // The three low bits of c choose max or min per axis: c = 5 takes max x, min y, max z.
    for (int c = 0; c < 8; ++c) {
        const float corner[3] = {(c & 1) ? g.localMax[0] : g.localMin[0],
                                 (c & 2) ? g.localMax[1] : g.localMin[1],
                                 (c & 4) ? g.localMax[2] : g.localMin[2]};
        float w[3];
        transformPoint(g.world, corner, w);
        for (int k = 0; k < 3; ++k) {
            g.worldMin[k] = std::min(g.worldMin[k], w[k]);
            g.worldMax[k] = std::max(g.worldMax[k], w[k]);
        }
    }
}

// The index counts gpuMeshes, not the scene's meshes, and must be in range; the two numberings
// part as soon as one mesh is skipped. The animation matrix is kept and applied again under the
// new placement.
void HslRenderer::setMeshWorld(size_t index, const float matrix[16]) {
    GpuMesh& g = gpuMeshes[index];
    std::memcpy(g.model, matrix, sizeof g.model);
    placeMesh(g);
}

// ---- Beginning a load.

void HslRenderer::makeReflectionCube(const HslScene& s) {
    const auto start = Clock::now();
    const MeshData* src = nullptr;
    // The scene has one cube, so the first mesh with a reflection size supplies it and later ones
    // are not looked at.
    for (const MeshData& m : s.meshes)
        if (m.skyReflectionSize != 0) {
            src = &m;
            break;
        }
    if (src) {
        const uint32_t side = src->skyReflectionSize;
        const uint32_t m = std::max<uint32_t>(src->skyReflectionMips, 1);
        // Counts levels until the next side would be 15 or less. A side of 256 passes 128, 64, 32
        // and 16 and stops at 8, giving 5 levels, 256 down to 16.
        uint32_t wanted = 1;
        while ((side >> wanted) > kSmallestMipSide) ++wanted;
        const TexSource* tex = src->skyReflectionSource.get();
        // A source with an unknown footprint can be neither uploaded as it is nor decoded, so it
        // ends at the solid cube below.
        const bool knownFootprint =
            tex && astc::footprintIndex(tex->blockWidth, tex->blockHeight) >= 0;
        bool astcMade = false;
        // The blocks go to the GPU as they are only if the source itself holds the wanted levels.
        // With fewer, the decoded path passes both counts to createCubeTexture.
        if (astcHdr && knownFootprint && m >= wanted) {
            reflectionCube =
                createAstcTexture(*tex, render::astcHdrFormatFor(tex->blockWidth, tex->blockHeight));
            // A failed creation is not the end: the decode to half floats is tried next.
            astcMade = reflectionCube.image != VK_NULL_HANDLE;
        }
        if (!astcMade) {
            std::vector<uint16_t> decoded;
            const std::vector<uint16_t>* data = nullptr;
            if (tex && knownFootprint) {
                // Faces lie level by level, six a level; each job decodes one (level, face).
                std::vector<uint64_t> blockOffsets, halfOffsets;
                std::vector<uint32_t> sides;
                uint64_t blocks = 0, halves = 0;
                // Levels past the full chain would only repeat 1x1 faces: the decode stops there.
                const uint32_t levels = std::min(m, astc::chainLevels(side, side));
                for (uint32_t l = 0; l < levels; ++l) {
                    const uint32_t fs = std::max(1u, side >> l);
                    // Blocks are rounded up on both axes, as a partly covered block is stored
                    // whole: a 10 wide face in 4x4 blocks takes 3 * 3 * 16 = 144 bytes.
                    const uint64_t faceBlocks =
                        uint64_t((fs + tex->blockWidth - 1) / tex->blockWidth) *
                        ((fs + tex->blockHeight - 1) / tex->blockHeight) * kAstcBlockBytes;
                    for (uint32_t f = 0; f < kCubeFaces; ++f) {
                        // Offsets are noted before the totals grow, so entry j is where face j
                        // begins, and the totals end up as the full sizes.
                        blockOffsets.push_back(blocks);
                        halfOffsets.push_back(halves);
                        sides.push_back(fs);
                        blocks += faceBlocks;
                        halves += uint64_t(fs) * fs * kHalvesPerTexel;
                    }
                }
                // Data shorter than the levels need is not decoded at all, since the jobs would
                // read past its end.
                if (tex->data.size() >= blocks) {
                    // Sized in full before the jobs start. Each job writes its own range of it, so
                    // no lock is needed, but nothing may resize it while they run.
                    decoded.assign(halves, 0);
                    std::atomic<bool> ok{true};
                    par::Pool::get().forEach(sides.size(), [&](uint64_t j) {
                        try {
                            // The next face's start is this face's end; the last face has no next
                            // and ends at the total.
                            const uint64_t end =
                                j + 1 < sides.size() ? blockOffsets[j + 1] : blocks;
                            std::vector<uint16_t> face;
                            const uint32_t fs = sides[j];
                            if (!astc::decodeASTCHalf(tex->data.data() + blockOffsets[j],
                                                      uint32_t(end - blockOffsets[j]), fs, fs,
                                                      tex->blockWidth, tex->blockHeight, face) ||
                                face.size() != uint64_t(fs) * fs * kHalvesPerTexel) {
                                ok.store(false);
                                return;
                            }
                            std::memcpy(decoded.data() + halfOffsets[j], face.data(),
                                        face.size() * 2);
                        } catch (...) {
                            ok.store(false);  // the pool's bodies must not throw
                        }
                    });
                    // One face that failed or came out with the wrong size rejects the whole
                    // decode, so no cube is made with black faces among good ones.
                    if (ok.load()) data = &decoded;
                }
            } else if (!tex) {
                // Without a compressed source the mesh may carry ready half floats, which are used
                // as they stand.
                data = &src->skyReflectionHalf;
            }
            if (data && !data->empty())
                reflectionCube = createCubeTexture(data->data(), data->size() * 2, side,
                                                   VK_FORMAT_R16G16B16A16_SFLOAT, m, wanted);
        }
        if (reflectionCube.image)
            std::fprintf(stderr,
                         "[render] IBL reflection cube from the skybox reflectionMap (%u^2, %u "
                         "mips, %u levels, %s, %.0f ms)\n",
                         side, m, std::max(m, wanted), astcMade ? "ASTC HDR" : "RGBA16F",
                         msSince(start));
    }
    // Reached when no mesh names a map, when its data is unusable and when the texture could not
    // be created. The colours come from ambient, which must therefore be set before this method
    // runs.
    if (!reflectionCube.image) {
        float top[3], sides[3], bottom[3];
        render::constantCubeColours(ambient, top, sides, bottom);
        reflectionCube = createSolidCube(top, sides, bottom);
    }
}

constexpr unsigned kValidationThreads = 4;  // beside the main, loader and texture threads

void HslRenderer::beginLoad(const HslScene& s) {
    // Comes first, because the steps below fill scene-wide state that freeing the old scene would
    // otherwise undo.
    unload();
    if (!selectionEdgePipeline) createSelectionPipelines();
    summaryLogged = 0;
    uploadComplete = false;
    // Only the address is kept: the scene must stay alive and in place after this call, as
    // loadStep and later setSelection read its meshes.
    scene = &s;
    const float scale = s.ambientFromProbes ? kProbeAmbientScale : kStoredAmbientScale;
    for (int k = 0; k < 3; ++k) ambient[k] = s.ambient[k] * scale;
    sceneConstants = shaderbake::sceneConstants(s.programs, uint32_t(kSharedBufferBytes[0]),
                                                uint32_t(kSharedBufferBytes[1]));
    variantsMadeNow = 0;
    variantsBaked = 0;
    // The copy is cut to the smaller of the two sizes, so light data larger than the buffer cannot
    // run past it.
    if (sharedBuffers[1].mapped)
        std::memcpy(sharedBuffers[1].mapped, sceneConstants.lightBytes.data(),
                    std::min<size_t>(sceneConstants.lightBytes.size(), sharedBuffers[1].size));
    // Cleared so that nothing the previous scene left in these two buffers is read by the new one.
    for (int i : {2, 3})
        if (sharedBuffers[i].mapped) std::memset(sharedBuffers[i].mapped, 0, sharedBuffers[i].size);
    // Has to follow the ambient loop above, since the fallback cube is coloured from it.
    makeReflectionCube(s);
    validateAhead(s.programs);
    nextMesh = 0;
    skippedMeshes = 0;
    loadStart = Clock::now();
}

void HslRenderer::validateAhead(const std::map<std::string, ShaderProgramSrc>& programs) {
    // Every stage programFor and the baked variants will hand to the driver, validated on a
    // few threads while the upload runs: the upload then mostly finds its verdicts ready.
    std::vector<std::vector<uint32_t>> modules;
    for (const auto& [name, src] : programs) {
        // A builtin program that is not prepared adds no stages of its own here, though its
        // variants are still added below.
        if (!isBuiltinProgram(src) || src.prepared) {
            modules.push_back(src.vertex);
            modules.push_back(src.fragment);
            // Prepared programs bring their derived stages along; for the others they are derived
            // here, on the calling thread, before the workers start.
            modules.push_back(src.prepared ? src.invariantVertex
                                           : shaderbake::invariantPosition(src.vertex));
            modules.push_back(src.prepared ? src.alphaOnlyFragment
                                           : shaderbake::alphaOnly(src.fragment));
        }
        for (const ShaderProgramSrc::Variant& v : src.variants) {
            modules.push_back(v.fragment);
            modules.push_back(v.alphaOnlyFragment);
        }
    }
    const unsigned threads = std::min(kValidationThreads, std::thread::hardware_concurrency());
    // The list holds copies of the code words and is moved in, so the validation does not depend
    // on the scene's own vectors.
    render::startValidation(shaderVerdicts, std::move(modules), threads);
}

// Returns true once all meshes are handled, or when there is no scene, and false while more
// remain. The budget is tested after a mesh, so each call handles at least one and a large mesh
// can overrun it.
bool HslRenderer::loadStep(double budgetMs) {
    static const bool noBatch = std::getenv("OH_NO_UPLOAD_BATCH") != nullptr;
    if (!scene) return true;
    const auto start = Clock::now();
    const size_t total = scene->meshes.size();
    while (nextMesh < total) {
        // Reset for each mesh, otherwise one that is skipped before its pipeline would be logged
        // with the time of the mesh before it.
        g_loadPipeMs = 0;
        if (!noBatch) beginUploadBatch();
        const auto meshStart = Clock::now();
        const MeshData& mesh = scene->meshes[nextMesh];
        if (!uploadMesh(mesh, int32_t(nextMesh))) ++skippedMeshes;
        // Limits what a long step can pile up: past the threshold the staged copies are submitted
        // before the next mesh adds to them.
        if (batchBytes > kBatchFlushBytes) flushUploadBatch();
        const double took = msSince(meshStart);
        if (took > kSlowMeshMs)
            std::fprintf(stderr, "[render] slow mesh upload %.1f ms (pipeline %.1f): '%s' [%s]\n",
                         took, g_loadPipeMs, mesh.name.c_str(), mesh.program.c_str());
        // Advanced before the budget test, so a break resumes with the next mesh; a skipped mesh
        // is passed in the same way and not tried again.
        ++nextMesh;
        // The closing flush counts against the budget too.
        if (msSince(start) + flushMsPerByte * double(batchBytes) > budgetMs) break;
    }
    // Read before the flush, so that the rate below is measured against the bytes this flush
    // submits.
    const uint64_t staged = batchBytes;
    const auto flushStart = Clock::now();
    flushUploadBatch();
    if (staged) {
        // The flush's own time (it submits and does not wait for the copies): learn its cost
        // per staged byte.
        const double rate = msSince(flushStart) / double(staged);
        // The first measurement is taken whole, later ones are averaged with the old rate: 4e-6
        // and 2e-6 ms give 3e-6 ms per byte, so a million staged bytes are then forecast at 3 ms.
        flushMsPerByte = flushMsPerByte > 0 ? 0.5 * (flushMsPerByte + rate) : rate;
    }
    if (nextMesh < total) return false;
    // loadStep may be called again after the end and comes through here each time; the flag keeps
    // the summary to one line per load.
    if (!summaryLogged) {
        size_t variants = 0;
        for (const Program& p : programs) variants += p.variants.size();
        std::fprintf(stderr,
                     "[render] uploaded %zu meshes (%zu skipped), %zu shader programs (%zu "
                     "specialized: %zu baked, %zu made now) in %.1fs\n",
                     gpuMeshes.size(), size_t(skippedMeshes), programs.size(), variants,
                     variantsBaked, variantsMadeNow, msSince(loadStart) / 1000.0);
        summaryLogged = 1;
        uploadComplete = true;
    }
    return true;
}

// Blocks until the scene is up: the budget of 1e9 ms is over eleven days, so one step normally
// does it all. The result is false when no mesh was uploaded, even though the load itself ran to
// its end.
bool HslRenderer::load(const HslScene& s) {
    beginLoad(s);
    while (!loadStep(1e9)) {
    }
    return !gpuMeshes.empty();
}

float HslRenderer::loadProgress() const {
    // No scene or an empty one counts as finished, which also avoids dividing by zero. Otherwise
    // skipped meshes count as progress: 3 of 12 handled gives 0.25.
    if (!scene || scene->meshes.empty()) return 1.0f;
    return float(double(nextMesh) / double(scene->meshes.size()));
}

// ---- One mesh.

void HslRenderer::dropMesh(GpuMesh& g) {
    // The batch may still copy into this mesh's buffers.
    flushUploadBatch();
    releaseBatches(true);
    destroy(g.vertexBuffer);
    destroy(g.indexBuffer);
    for (Buffer& b : g.blockBuffers) destroy(b);
    for (Image& img : g.images) destroy(img);
    g.blockBuffers.clear();
    g.images.clear();
    // The set is null when the failure came before its allocation. It is nulled afterwards so that
    // a second call does not free it twice.
    if (g.materialSet) vkFreeDescriptorSets(device_, descriptorPool, 1, &g.materialSet);
    g.materialSet = VK_NULL_HANDLE;
}

// Returns false for a mesh left out. The mesh joins gpuMeshes in the last step, so until then
// gpuMeshes.size() is the index it will get, and a failure leaves the list as it was.
bool HslRenderer::uploadMesh(const MeshData& mesh, int32_t index) {
    static std::set<std::string> statesLogged;
    if (mesh.overlay != 0 || skipListed(mesh.program)) return false;
    const char* name = mesh.name.c_str();
    const uint32_t n = render::vertexCountOf(mesh);
    if (n == 0 || mesh.indices.empty()) {
        std::fprintf(stderr, "[render] skip '%s': no geometry\n", name);
        return false;
    }
    const ShaderProgramSrc* src = findProgram(*scene, mesh.program);
    // A sky mesh without its own program takes the first one, in name order, whose name contains
    // "skybox".
    if (!src && mesh.sky)
        for (const auto& [pname, p] : scene->programs)
            if (has(asciiLower(pname), "skybox")) {
                src = &p;
                break;
            }
    if (!src) {
        std::fprintf(stderr, "[render] skip '%s': no shader program for '%s'\n", name,
                     mesh.program.c_str());
        return false;
    }
    const int32_t pi = programFor(*src);
    if (pi < 0) {
        std::fprintf(stderr, "[render] skip '%s': program failed\n", name);
        return false;
    }

    // Indices past the vertices: the triangles holding them collapse to vertex 0.
    const std::vector<uint32_t>* indices = &mesh.indices;
    // Declared out here because indices may point into it until the index buffer has been filled.
    std::vector<uint32_t> repaired;
    if (render::repairIndices(mesh.indices, n, repaired)) {
        std::fprintf(stderr, "[render] mesh '%s': indices past its %u vertices dropped\n", name, n);
        indices = &repaired;
    }
    // Triangles of no area draw nothing but can stall a software rasteriser for minutes. They
    // are left out only where the vertex stage is known to place vertices as given (this
    // build's own static programs): a home's shader or a skin may yet give them an area.
    std::vector<uint32_t> thinned;
    uint32_t slivers = 0;
    const Program& prog = programs[size_t(pi)];
    // Dynamic meshes are left out too: their vertices can be rewritten later, so a triangle flat
    // now need not stay flat. The test runs after the repair, on indices already brought into
    // range.
    if (prog.builtin && !prog.skinned && !mesh.skinned && mesh.vatTexels.empty() &&
        !dynamicMeshes.count(index) &&
        render::dropSlivers(*indices, mesh.positions, n, thinned, slivers)) {
        std::fprintf(stderr, "[render] mesh '%s': %u triangles of no area left out\n", name,
                     slivers);
        indices = &thinned;
    }

    std::vector<uint8_t> vertices;
    std::vector<float> normals;
    buildVertices(programs[size_t(pi)], mesh, vertices, normals);

    GpuMesh g;
    g.program = pi;
    g.meshIndex = index;
    if (debugMesh(mesh)) {
        g.debug = 1;
        g.name = mesh.name;
    }
    // Undoes a half-built mesh and returns false for the caller to pass on. It is meant for
    // failures before the push at the end, while gpuMeshes.size() still names this mesh.
    auto skip = [&](const char* reason) {
        // Slots bound before the failure would name the next mesh uploaded in this place.
        for (auto it = waitingSlots.begin(); it != waitingSlots.end();) {
            auto& slots = it->second;
            slots.erase(std::remove_if(slots.begin(), slots.end(),
                                       [&](const TexSlot& t) { return t.mesh == gpuMeshes.size(); }),
                        slots.end());
            it = slots.empty() ? waitingSlots.erase(it) : std::next(it);
        }
        dropMesh(g);
        std::fprintf(stderr, "[render] skip '%s': %s\n", name, reason);
        return false;
    };
    // Dynamic meshes get a mapped buffer that the CPU can write again; the others go to device
    // memory through the upload path.
    if (dynamicMeshes.count(index)) {
        g.vertexBuffer = createBuffer(vertices.size(), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, true);
        if (g.vertexBuffer.mapped)
            std::memcpy(g.vertexBuffer.mapped, vertices.data(), vertices.size());
        g.dynamic = 1;
    } else {
        g.vertexBuffer = createDeviceBuffer(vertices.data(), vertices.size(),
                                            VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    }
    g.indexCount = uint32_t(indices->size());
    // Has to precede the index buffer, as Vulkan does not allow a buffer of size zero.
    if (g.indexCount == 0) return skip("no geometry");  // nothing left after the repair
    g.indexBuffer = createDeviceBuffer(indices->data(), indices->size() * 4,
                                       VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
    if (!g.vertexBuffer.buffer || !g.indexBuffer.buffer) return skip("no memory for its vertices");

    // A full placement matrix wins over translation, rotation and scale, which are then ignored.
    if (mesh.usePlacement) std::memcpy(g.model, mesh.placement, sizeof g.model);
    else render::composeTrs(mesh.translation, mesh.rotation, mesh.scale, g.model);
    std::memcpy(g.anim, kIdentity, sizeof g.anim);
    std::memcpy(g.color, mesh.color, sizeof g.color);
    std::memcpy(g.uvTransform, mesh.uvTransform, sizeof g.uvTransform);
    g.positionsRevision = mesh.positionsRevision;
    g.uvRevision = mesh.uvRevision;
    // 0 is opaque, 1 alpha blending, 2 additive. The additive flag has no effect on a mesh that
    // does not blend.
    g.blend = mesh.blend ? 1 + int32_t(mesh.additive != 0) : 0;
    g.sky = mesh.sky;
    g.cullBack = 0;

    const Program& program = programs[size_t(pi)];
    bool cut = mesh.alphaMask != 0;
    // The name search is for opaque meshes alone: a blended mesh counts as cut-out only through
    // its own alphaMask.
    if (!cut && g.blend == 0)
        for (const spv::Resource& r : program.sets[2])
            cut = cut || has(asciiLower(r.name), "alphamask");
    if (cut && !std::getenv("OH_NO_A2C")) {
        g.cutout = 1;
        // An alpha-blended cut-out is drawn as opaque with coverage taken from its alpha; an
        // additive one keeps its blending.
        if (g.blend == 1) g.blend = 0;
    }
    if (statesLogged.insert(program.name).second)
        std::fprintf(stderr, "[render]   pipeline state %s: blend %d a2c %d (first mesh '%s')\n",
                     program.name.c_str(), g.blend, int(g.cutout), name);
    // Needs model and anim, both filled above, because it also computes the world box.
    measureMesh(g, mesh, n);

    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = descriptorPool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &program.setLayouts[2];
    if (!program.setLayouts[2] ||
        vkAllocateDescriptorSets(device_, &ai, &g.materialSet) != VK_SUCCESS) {
        g.materialSet = VK_NULL_HANDLE;
        return skip("no descriptor set");
    }

    // Set 2: the material's blocks, filled as the package bake fills them, then textures.
    const shaderbake::BlockMap blocks =
        shaderbake::set2Blocks(program.sets[2], program.skinned, mesh, program.name, ambient);
    // writes keeps pointers into the two info vectors, so they must never grow past their reserve.
    // The total counts each descriptor of the set, including those that later get no write, and is
    // therefore enough.
    size_t total = 0;
    for (const spv::Resource& r : program.sets[2]) total += r.count;
    std::vector<VkWriteDescriptorSet> writes;
    std::vector<VkDescriptorBufferInfo> bufferInfos;
    std::vector<VkDescriptorImageInfo> imageInfos;
    bufferInfos.reserve(total);
    imageInfos.reserve(total);
    for (const spv::Resource& r : program.sets[2]) {
        if (r.count == 0) continue;
        VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstSet = g.materialSet;
        w.dstBinding = r.binding;
        w.descriptorCount = r.count;
        if (r.kind == 0 || r.kind == 1) {
            w.descriptorType =
                r.kind == 1 ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
            const shaderbake::Set2 kind = shaderbake::set2Kind(r, program.skinned);
            // Sizes are rounded up to 256 with 256 as the least: 0 and 100 give 256, 300 gives
            // 512.
            const uint64_t bytes = kind == shaderbake::Set2::skinning
                                       ? kSkinningBytes
                                       : std::max<uint64_t>((uint64_t(r.size) + kBlockAlign - 1) /
                                                                kBlockAlign * kBlockAlign,
                                                            kBlockAlign);
            Buffer b = createBuffer(bytes,
                                    r.kind == 1 ? VK_BUFFER_USAGE_STORAGE_BUFFER_BIT
                                                : VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                                    true);
            if (!b.buffer || !b.mapped) {
                // Not yet in g.blockBuffers, so dropMesh would not find it and it has to be
                // destroyed here.
                destroy(b);
                return skip("no memory for its material buffers");
            }
            uint8_t* dst = static_cast<uint8_t*>(b.mapped);
            auto known = blocks.find(r.binding);
            if (kind == shaderbake::Set2::skinning) {
                // All joints start as identity, so one without a matrix leaves its vertices in
                // place: two joints given write 128 bytes and the other 254 stay identity.
                for (uint32_t j = 0; j < kIdentityJoints; ++j)
                    std::memcpy(dst + 64 * j, kIdentity, sizeof kIdentity);
                if (!mesh.jointMatrices.empty())
                    std::memcpy(dst, mesh.jointMatrices.data(),
                                std::min<size_t>(mesh.jointMatrices.size() * 4, kSkinningBytes));
                // Taken before the push below, so the size is the index this buffer is about to
                // get.
                g.skinBuffer = int32_t(g.blockBuffers.size());
            } else if (r.kind == 0 && known != blocks.end()) {
                // The bytes the variant key hashes are the bytes the shader reads.
                std::memcpy(dst, known->second.data(), known->second.size());
            } else {
                shaderbake::fillSet2(r, kind, mesh, program.name, ambient, dst);
            }
            g.blockBuffers.push_back(b);
            // The address of the first entry about to be added. All elements of an array binding
            // share the one buffer.
            w.pBufferInfo = bufferInfos.data() + bufferInfos.size();
            for (uint32_t i = 0; i < r.count; ++i)
                bufferInfos.push_back({b.buffer, 0, VK_WHOLE_SIZE});
        } else {
            if (r.kind == 5) continue;  // storage images get no write
            static const VkDescriptorType kTypes[] = {
                VK_DESCRIPTOR_TYPE_SAMPLER, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
                VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER};
            if (r.kind > 4) continue;
            // Kinds 2, 3 and 4 map to the table's three entries in order; the tests above keep
            // other kinds from indexing it.
            w.descriptorType = kTypes[r.kind - 2];
            const std::string rn = asciiLower(r.name);
            VkSampler sampler = VK_NULL_HANDLE;
            if (r.kind == 2 || r.kind == 4)
                sampler = has(rn, "shadow") ? shadowSampler : anisoSampler;
            VkImageView view = VK_NULL_HANDLE;
            if (r.kind != 2) {
                // textureFor reports a texture still to come through this flag and deferredKey, so
                // the flag is cleared before the call and both are read right after it.
                textureDeferred = false;
                view = textureFor(r, g, mesh);
                if (textureDeferred) {
                    // The placeholder is bound now; the streamed texture replaces it later.
                    waitingSlots[deferredKey].push_back(
                        {uint64_t(gpuMeshes.size()), r.binding, r.count, uint32_t(w.descriptorType),
                         sampler});
                    textureDeferred = false;
                }
                // Leaves the binding unwritten, so a null view is not handed to the driver.
                if (!view) continue;
            }
            w.pImageInfo = imageInfos.data() + imageInfos.size();
            for (uint32_t i = 0; i < r.count; ++i)
                imageInfos.push_back({sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
        }
        writes.push_back(w);
    }
    if (!writes.empty())
        vkUpdateDescriptorSets(device_, uint32_t(writes.size()), writes.data(), 0, nullptr);

    // Takes the same blocks that filled the uniform buffers above, so the variant agrees with what
    // the shader reads.
    g.variant = variantFor(pi, blocks);
    const auto pipeStart = Clock::now();
    // Called for its effect, the result being unused: the cost of making the pipeline falls into
    // the load and not into the first draw.
    pipelineFor(pi, g.blend, g.cullBack, g.sky, g.cutout, kCutNormal, g.variant);
    g_loadPipeMs = msSince(pipeStart);

    // Must come before the push, while the size is still this mesh's own index.
    gpuIndexOfMesh[index] = gpuMeshes.size();
    gpuMeshes.push_back(std::move(g));
    return true;
}
