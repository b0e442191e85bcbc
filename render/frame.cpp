// One stereo frame: the wait for the previous frame, the per-frame CPU work, the recording of
// the scene pass with culling and the fixed draw order, the submit, and the read-back of an eye.
// Everything here runs on the owning thread.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/hash_mat.h"
#include "render/renderer.h"
#include "render/vk_barrier.h"

namespace {

using Clock = std::chrono::steady_clock;

// Queries 0 upward hold the per-draw stamps and the last four, 8188 to 8191, the frame's own.
// prepareFrame reads those four as one range starting at kQueryStart, so they must stay
// consecutive and in this order.
constexpr uint32_t kTimestampQueries = 8192;
constexpr uint32_t kQueryStart = 8188;
constexpr uint32_t kQueryUploads = 8189;
constexpr uint32_t kQueryScene = 8190;
constexpr uint32_t kQueryEnd = 8191;
// recordFrame passes one of these three budgets to pumpTextures: 3 ms in normal running, 14 ms
// while textures are being preloaded, 40 ms when the view is hidden during the preload.
constexpr double kUploadBudgetMs = 3.0;
constexpr double kPreloadBudgetMs = 14.0;
constexpr double kHiddenPreloadBudgetMs = 40.0;
constexpr double kSlowFrameMs = 40.0;
constexpr double kSlowGpuMs = 30.0;
constexpr double kSlowPrepMs = 20.0;
constexpr uint32_t kGpuAverageFrames = 900;
constexpr uint32_t kCullLogFrame = 120;
constexpr uint32_t kCostTraceFrames = 60;
constexpr float kSkyScale = 5000.0f;
// Added to a cutout's sort key so that it lands behind the solid meshes. With distance keys this
// holds while squared distances stay below 1e12, that is, within a million units of the eyes.
constexpr double kCutoutKey = 1e12;
constexpr double kBytesPerMiB = 1024.0 * 1024.0;

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Draw order of the opaque meshes: 0 keeps list order and skips the cutout prepass, 1 sorts by
// distance, other values sort by index with the cutouts last. Text that is no number gives 0
// through atoi, not the default of 2.
int orderSetting() {
    const char* v = std::getenv("OH_ORDER");
    return v ? std::atoi(v) : 2;
}

// Squared distance from p to the box, 0 inside.
double boxDistance2(const float p[3], const float mn[3], const float mx[3]) {
    double d = 0;
    for (int i = 0; i < 3; ++i) {
        // The clamp gives the nearest point of the box on this axis. For p = 5 and a box from 1 to
        // 3 it is 3, which adds 4; a p between the two bounds adds nothing.
        const double c = std::clamp(p[i], mn[i], mx[i]);
        d += (p[i] - c) * (p[i] - c);
    }
    return d;
}

// Frustum planes of clip = projection x view without a far plane: left, right, bottom, top,
// near, each (a, b, c, d) with inside where a x + b y + c z + d >= 0.
void frustumPlanes(const EyeView& v, float planes[5][4]) {
    float m[16];
    mat4mul4(v.projection, v.view, m);
    // Matrices are stored by columns, so element i of row r lies at i * 4 + r.
    auto row = [&](int r, int i) { return m[i * 4 + r]; };
    for (int i = 0; i < 4; ++i) {
        planes[0][i] = row(3, i) + row(0, i);
        planes[1][i] = row(3, i) - row(0, i);
        planes[2][i] = row(3, i) + row(1, i);
        planes[3][i] = row(3, i) - row(1, i);
        // Depth is reversed, 1 at the near plane and 0 far away, so the near test is z <= w. The
        // planes are not normalised: only the sign of the result means anything, not its size.
        planes[4][i] = row(3, i) - row(2, i);
    }
}

// Keeps the box unless it lies wholly behind one plane. A box near a frustum edge can be outside
// and still pass, which costs a needless draw but never drops a mesh that is in view.
bool boxInside(const float planes[5][4], const float mn[3], const float mx[3]) {
    for (int p = 0; p < 5; ++p) {
        float corner[3];
        // Picks the corner farthest along the plane's normal. If even that corner is behind the
        // plane, the other seven are too, so one test per plane is enough.
        for (int i = 0; i < 3; ++i) corner[i] = planes[p][i] >= 0 ? mx[i] : mn[i];
        if (planes[p][0] * corner[0] + planes[p][1] * corner[1] + planes[p][2] * corner[2] +
                planes[p][3] <
            0)
            return false;
    }
    return true;
}

}  // namespace

// Two orders of work exist. Normally the previous frame is awaited first and recording follows; in
// the early order the commands are recorded first and the wait comes just before the submit.
// frameSubmitted is cleared at the top, so each early return reports that nothing was submitted.
void HslRenderer::render(const EyeView eyes[2], float time) {
    const auto t0 = Clock::now();
    frameSubmitted = false;
    if (deviceLost.load() || !device_ || !frameCmds[0]) return;
    const bool early = canRecordEarly();
    // The two command buffers take turns, so the early order can record one while the GPU may
    // still be executing the other.
    frameIndex ^= 1u;
    frameCmd = frameCmds[frameIndex];
    if (!early) {
        if (!prepareFrame(eyes, time, false, t0)) return;
        recordFrame(eyes, false);
    } else {
        // The early order splits the two flags of this call: the first is passed here, ahead of
        // recording, and the second in prepareFrame, after the fence wait. The normal order passes
        // both at once in prepareFrame.
        refreshDynamicMeshes(true, false);
        recordFrame(eyes, true);
        // When the wait fails here, the commands just recorded are dropped without being
        // submitted.
        if (!prepareFrame(eyes, time, true, t0)) return;
    }
    const auto submitStart = Clock::now();
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &frameCmd;
    VkTimelineSemaphoreSubmitInfo ti{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO};
    // The timeline value this submit will signal. It is stored in frameSerial only once the submit
    // has succeeded; otherwise someone waiting for frameSerial would wait for a value that nothing
    // signals.
    const uint64_t next = frameSerial + 1;
    if (timeline) {
        ti.signalSemaphoreValueCount = 1;
        ti.pSignalSemaphoreValues = &next;
        si.pNext = &ti;
        si.signalSemaphoreCount = 1;
        si.pSignalSemaphores = &timeline;
    }
    recordedEarly = early;
    const VkResult r = vkQueueSubmit(queue_, 1, &si, frameFence);
    const auto submitEnd = Clock::now();
    if (r == VK_SUCCESS) {
        if (timeline) frameSerial = next;
        submitFailed = false;
        frameSubmitted = true;
    } else {
        // prepareFrame has already reset the fence, and a failed submit will never signal it. This
        // flag makes the next prepareFrame and readback skip a wait that could only time out.
        frameNotSubmitted = true;
        submitFailed = true;
        if (r == VK_ERROR_DEVICE_LOST) deviceLost.store(1);
        std::fprintf(stderr, "[render] frame not submitted: %d%s\n", int(r),
                     r == VK_ERROR_DEVICE_LOST ? " (device lost: the GPU was reset)" : "");
    }
    submitMs = msBetween(submitStart, submitEnd);
    frameMs = msBetween(t0, Clock::now());
    if (frameMs > kSlowFrameMs)
        std::fprintf(stderr,
                     "[render] slow frame %.1f ms: wait-GPU %.1f, prep %.1f, texture uploads "
                     "%.1f, record %.1f, submit %.1f (%zu drawn)\n",
                     frameMs, early ? 0.0 : waitMs,
                     readbackMs + animationMs + globalsMs + dynamicMs, uploadMs, recordMs,
                     submitMs, size_t(drawn));
}

// Waits for the previous frame, then does the work that must not overlap with it: reading its
// timestamps, releasing its staging buffers and updating the per-frame data. A false return means
// the wait failed and the caller must not submit.
bool HslRenderer::prepareFrame(const EyeView eyes[2], float time, bool early,
                               Clock::time_point t0) {
    // 1. The previous frame's fence; a frame that was never submitted is not waited for.
    if (!frameNotSubmitted && !waitFence(frameFence, frameWaitNs, "frame")) return false;
    frameNotSubmitted = false;
    // Reset only after a successful wait, because vkQueueSubmit needs an unsignalled fence. After
    // a failed wait the fence is left alone and the next frame can wait for it again.
    vkResetFences(device_, 1, &frameFence);
    densityChanged = false;
    const auto waited = Clock::now();
    waitMs = msBetween(t0, waited);

    // 4. Frame timestamps, read one frame late without waiting.
    if (timestampPool && timestampsPending) {
        // Without the wait flag the call returns VK_NOT_READY when a stamp is missing. That
        // frame's figures are then skipped and the CPU does not stall.
        uint64_t q[4] = {};
        if (vkGetQueryPoolResults(device_, timestampPool, kQueryStart, 4, sizeof q, q,
                                  sizeof(uint64_t), VK_QUERY_RESULT_64_BIT) == VK_SUCCESS) {
            // timestampPeriod is in nanoseconds per tick, so the factor turns ticks into
            // milliseconds: at a period of 1, 3,000,000 ticks are 3 ms.
            const double p = timestampPeriod * 1e-6;
            const double uploads = double(q[1] - q[0]) * p;
            // Draw time runs from the end of the uploads to the end of the frame, so uploads plus
            // draws equals the whole span q[3] - q[0].
            const double drawsMs = double(q[3] - q[1]) * p;
            gpuCopyMs = float(double(q[3] - q[2]) * p);
            gpuUploadMs = float(uploads);
            gpuFrameMs = float(uploads + drawsMs);
            ++gpuFramesMeasured;
            if (uploads + drawsMs > kSlowGpuMs || waitMs > kSlowFrameMs)
                std::fprintf(stderr,
                             "[render] GPU frame: uploads %.1f ms (%u textures, %.1f MB), draws "
                             "%.1f ms; CPU waited %.1f ms; %d allocations so far\n",
                             uploads, frameUploads, double(frameUploadBytes) / kBytesPerMiB,
                             drawsMs, waitMs, g_allocCount.load());
            // In the cost view a tile-based GPU gets no per-draw stamps from drawMesh. The draw
            // time of the whole frame is recorded instead, together with the mesh that was drawn
            // twice, and costDoubling works on that.
            if (tiler && debugView == 3) {
                costDoubling.record(doubledMesh, float(drawsMs), gpuMeshes.size(), meshCost);
                static const bool costTrace = std::getenv("OH_COST_TRACE") != nullptr;
                static uint32_t traced = 0;
                if (costTrace && traced < kCostTraceFrames) {
                    ++traced;
                    std::fprintf(stderr,
                                 "[render] cost trace: doubled %d frame %.3f ms (slot %d)\n",
                                 doubledMesh, drawsMs, exportTarget);
                }
            }
            gpuSum += gpuFrameMs;
            gpuWorst = std::max<double>(gpuWorst, gpuFrameMs);
            // The sum, the worst value and the count restart after each 900 measured frames, so
            // the printed figures describe that stretch and not the whole run.
            if (++gpuFrames == kGpuAverageFrames) {
                std::fprintf(stderr,
                             "[render] GPU: %.2f ms a frame on average, %.2f ms at worst (%ux%u "
                             "per eye, %ux MSAA)\n",
                             gpuSum / gpuFrames, gpuWorst, eyeWidth, eyeHeight, samples);
                gpuSum = gpuWorst = 0;
                gpuFrames = 0;
            }
        }
        // Cleared even if the read failed: a result that comes late is dropped, since the next
        // recorded frame resets the queries anyway.
        timestampsPending = false;
    }

    // 5. Per-draw timestamps.
    if (!timedDraws.empty() && timestampPool && nextQuery > 0) {
        // Value and availability per query: a driver may write one query of a multiview
        // timestamp only, so a draw counts when both queries it reads are there.
        std::vector<uint64_t> q(2 * size_t(nextQuery));
        // Each query fills two 64-bit words, its value at 2i and its availability at 2i + 1, which
        // is why the stride is 16 bytes.
        const VkResult got = vkGetQueryPoolResults(
            device_, timestampPool, 0, nextQuery, q.size() * 8, q.data(), 2 * sizeof(uint64_t),
            VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
        // VK_NOT_READY is accepted because the queries that did finish are still filled in; the
        // availability words tell them apart below.
        if (got == VK_SUCCESS || got == VK_NOT_READY) {
            if (debugView == 3 && meshCost.size() != gpuMeshes.size())
                meshCost.assign(gpuMeshes.size(), -1.0f);
            std::vector<std::pair<double, size_t>> costs;
            double sum = 0;
            for (const auto& [m, first] : timedDraws) {
                // A timestamp inside a multiview pass takes one query per view, so the end stamps
                // begin at first + views. With 2 views and first = 8, the start is query 8 (a =
                // 16) and the end query 10 (b = 20).
                const size_t a = 2 * size_t(first), b = 2 * (size_t(first) + views);
                if (b + 1 >= q.size() || !q[a + 1] || !q[b + 1]) continue;
                const double cost = double(q[b] - q[a]) * timestampPeriod * 1e-6;
                sum += cost;
                costs.emplace_back(cost, m);
                // A negative cost means not yet measured, so the first sample is taken as it is.
                // Later samples are smoothed: an old cost of 2.0 ms and a new one of 4.0 give 0.6
                // + 1.7 = 2.3 ms.
                if (debugView == 3 && m < meshCost.size())
                    meshCost[m] = meshCost[m] < 0 ? float(cost)
                                                  : float(0.15 * cost + 0.85 * meshCost[m]);
            }
            // The list of the six costliest draws is left out in the cost view, where each mesh's
            // cost goes to meshCost instead.
            if ((sum > kSlowGpuMs || waitMs > kSlowFrameMs) && debugView != 3) {
                std::sort(costs.begin(), costs.end(),
                          [](const auto& a, const auto& b) { return a.first > b.first; });
                std::string list;
                char line[512];
                for (size_t i = 0; i < costs.size() && i < 6; ++i) {
                    const GpuMesh& g = gpuMeshes[costs[i].second];
                    const char* name = "?";
                    if (scene && g.meshIndex >= 0 && size_t(g.meshIndex) < scene->meshes.size())
                        name = scene->meshes[size_t(g.meshIndex)].name.c_str();
                    std::snprintf(line, sizeof line, "\n    %.1f ms  %s  [%s]", costs[i].first,
                                  name,
                                  g.program >= 0 ? programs[size_t(g.program)].name.c_str() : "");
                    list += line;
                }
                std::fprintf(stderr, "[render] GPU frame %.1f ms over %zu draws; costliest:%s\n",
                             sum, timedDraws.size(), list.c_str());
            }
        }
        timedDraws.clear();
    }

    // 6. The last frame's staging.
    for (Buffer& b : frameStaging) destroy(b);
    // These buffers fed the previous frame's copies, so they may be destroyed only below the fence
    // wait.
    frameStaging.clear();
    // Must come after the per-draw read-back above, which takes nextQuery as the number of queries
    // to fetch.
    nextQuery = 0;
    stagingCursor = 0;
    debugCount = 0;
    sizeDebugBuffer();

    // 8. Per-frame CPU work.
    const auto t1 = Clock::now();
    updateAnimations(time);
    const auto t2 = Clock::now();
    updateGlobals(eyes, time);
    const auto t3 = Clock::now();
    refreshDynamicMeshes(!early, true);
    const auto t4 = Clock::now();
    // Counted from the end of the fence wait, so a slow GPU shows in waitMs and does not trigger
    // the slow-prep message below.
    readbackMs = msBetween(waited, t1);
    animationMs = msBetween(t1, t2);
    globalsMs = msBetween(t2, t3);
    dynamicMs = msBetween(t3, t4);
    if (msBetween(waited, t4) > kSlowPrepMs)
        std::fprintf(stderr,
                     "[render] slow prep: profiler readback %.1f, animations %.1f, globals %.1f "
                     "ms\n",
                     readbackMs, animationMs, globalsMs + dynamicMs);
    return true;
}

// Marks each mesh visible when its world box may be seen by either eye, and asks for the textures
// of those that will be drawn. It must run before the draws of the frame, because drawMesh and the
// sorting read the visible flag.
void HslRenderer::cullMeshes(const EyeView eyes[2]) {
    static uint32_t frameCount = 0;
    // The counter is static and grows by one each call, so the culling details are printed once
    // per process, on the 120th call.
    const bool logNow = ++frameCount == kCullLogFrame;
    float planes[2][5][4];
    frustumPlanes(eyes[0], planes[0]);
    frustumPlanes(eyes[1], planes[1]);
    drawn = 0;
    for (GpuMesh& g : gpuMeshes) {
        bool in = false;
        // Sky meshes skip the box test because drawMesh places them around the eyes with a matrix
        // of its own, which the world box does not describe. A sky that is not shown is still
        // marked visible here; drawMesh rejects it by its shown flag.
        if (g.sky) in = true;
        else if (g.shown)
            in = boxInside(planes[0], g.worldMin, g.worldMax) ||
                 boxInside(planes[1], g.worldMin, g.worldMax);
        g.visible = in ? 1 : 0;
        if (g.shown && in) {
            ++drawn;
            // Only meshes in view ask for textures, so loading follows the gaze. recordFrame has
            // already pumped this frame's uploads by now, so these requests wait for a later pump.
            requestTextures(g);
        }
        if (logNow && g.debug)
            std::fprintf(stderr,
                         "[render] [cull] %s eye %.2f %.2f %.2f | visible %d inView %d dynamic "
                         "%d | world box %.2f %.2f %.2f .. %.2f %.2f %.2f\n",
                         g.name.c_str(), eyes[0].position[0], eyes[0].position[1],
                         eyes[0].position[2], int(g.shown), int(g.visible), int(g.dynamic),
                         g.worldMin[0], g.worldMin[1], g.worldMin[2], g.worldMax[0],
                         g.worldMax[1], g.worldMax[2]);
    }
}

// Records one mesh into frameCmd, inside the scene pass and after cullMeshes. It binds only what
// differs from the bound* fields, so other code that binds state into frameCmd between two calls
// must keep those fields true. A mesh that fails one of the checks at the top is skipped silently.
void HslRenderer::drawMesh(size_t index, CutPass pass, const float centre[3]) {
    static const bool noBindCache = std::getenv("OH_NO_BIND_CACHE") != nullptr;
    static const bool profDraws = std::getenv("OH_PROF_DRAWS") != nullptr;
    GpuMesh& g = gpuMeshes[index];
    // Debug views 2 and 4 draw no meshes at all; what they show is the clear colour and whatever
    // is drawn after the meshes.
    if (!g.shown || !g.visible || debugView == 2 || debugView == 4) return;
    const bool seeThrough = g.blend != 0 && !g.sky;
    // A bit mask: 1 hides blended meshes, 2 cutouts, 4 sky, 8 dynamic meshes and 16 plain opaque
    // ones. A value of 5, for example, hides blended meshes and sky.
    if (hideFlags != 0) {
        if ((hideFlags & 1) && seeThrough) return;
        if ((hideFlags & 2) && g.cutout) return;
        if ((hideFlags & 4) && g.sky) return;
        if ((hideFlags & 8) && g.dynamic) return;
        if ((hideFlags & 16) && !seeThrough && !g.cutout && !g.sky) return;
    }
    if (g.program < 0 || size_t(g.program) >= programs.size()) return;
    const Program& prog = programs[size_t(g.program)];
    if (g.blend != 0 && !g.sky && g.color[3] <= 0 && prog.clay) return;
    // The prepass is left out so that a cutout drawn in two passes is counted once.
    if (pass != kCutPrepass) triangles += g.indexCount / 3;
    const VkPipeline pipe =
        pipelineFor(g.program, g.blend, g.cullBack, g.sky, g.cutout, pass, g.variant);
    if (!pipe) return;
    // Forgetting the bound state before each mesh forces every bind to be recorded again, which
    // shows whether a fault comes from the cache.
    if (noBindCache) {
        boundPipeline = VK_NULL_HANDLE;
        boundLayout = VK_NULL_HANDLE;
        boundShared[0] = boundShared[1] = VK_NULL_HANDLE;
        boundVertex = boundIndex = VK_NULL_HANDLE;
    }
    if (pipe != boundPipeline) {
        vkCmdBindPipeline(frameCmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
        boundPipeline = pipe;
        ++pipelineBinds;
    }
    // Sets 0 and 1 stay bound across pipeline changes as long as the layout is the same, so then
    // only the material set at index 2 is replaced. With another layout all three are bound again,
    // because Vulkan may treat the earlier bindings as disturbed.
    if (prog.pipelineLayout == boundLayout && prog.sharedSets[0] == boundShared[0] &&
        prog.sharedSets[1] == boundShared[1]) {
        vkCmdBindDescriptorSets(frameCmd, VK_PIPELINE_BIND_POINT_GRAPHICS, prog.pipelineLayout, 2,
                                1, &g.materialSet, 0, nullptr);
    } else {
        const VkDescriptorSet sets[3] = {prog.sharedSets[0], prog.sharedSets[1], g.materialSet};
        vkCmdBindDescriptorSets(frameCmd, VK_PIPELINE_BIND_POINT_GRAPHICS, prog.pipelineLayout, 0,
                                3, sets, 0, nullptr);
        boundLayout = prog.pipelineLayout;
        boundShared[0] = prog.sharedSets[0];
        boundShared[1] = prog.sharedSets[1];
    }
    ++draws;
    if (prog.pushSize > 0) {
        // The block is built whole and zero-filled, so fields that the program does not have stay
        // 0. A negative offset means the field is absent, and each field is written only if it
        // fits: the matrix at offset 0 needs a pushSize of at least 64.
        std::vector<uint8_t> push(prog.pushSize, 0);
        if (prog.pushWorldFromModel >= 0 && uint32_t(prog.pushWorldFromModel) + 64 <= prog.pushSize) {
            float m[16];
            // The sky ignores its own world matrix. It is scaled by 5000 and moved to the midpoint
            // between the eyes, so walking never brings the viewer closer to it.
            if (g.sky) {
                const float sky[16] = {kSkyScale, 0, 0, 0, 0, kSkyScale, 0, 0, 0, 0, kSkyScale,
                                       0, centre[0], centre[1], centre[2], 1};
                std::memcpy(m, sky, sizeof m);
            } else {
                std::memcpy(m, g.world, sizeof m);
            }
            std::memcpy(push.data() + prog.pushWorldFromModel, m, sizeof m);
        }
        if (prog.pushColor >= 0 && uint32_t(prog.pushColor) + 16 <= prog.pushSize)
            std::memcpy(push.data() + prog.pushColor, g.color, 16);
        // Each row of the UV transform is three floats, U first and V from the fourth float on.
        // They are written together or not at all.
        if (prog.pushUvTransformU >= 0 && prog.pushUvTransformV >= 0 &&
            uint32_t(prog.pushUvTransformU) + 12 <= prog.pushSize &&
            uint32_t(prog.pushUvTransformV) + 12 <= prog.pushSize) {
            std::memcpy(push.data() + prog.pushUvTransformU, g.uvTransform, 12);
            std::memcpy(push.data() + prog.pushUvTransformV, g.uvTransform + 3, 12);
        }
        vkCmdPushConstants(frameCmd, prog.pipelineLayout,
                           VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                           prog.pushSize, push.data());
    }
    if (g.vertexBuffer.buffer != boundVertex) {
        const VkDeviceSize zero = 0;
        vkCmdBindVertexBuffers(frameCmd, 0, 1, &g.vertexBuffer.buffer, &zero);
        boundVertex = g.vertexBuffer.buffer;
    }
    if (g.indexBuffer.buffer != boundIndex) {
        vkCmdBindIndexBuffer(frameCmd, g.indexBuffer.buffer, 0, VK_INDEX_TYPE_UINT32);
        boundIndex = g.indexBuffer.buffer;
    }
    // The prepass draw returns before the timing and the doubling, so measured costs cover only
    // the later colour draw.
    if (pass == kCutPrepass) {
        vkCmdDrawIndexed(frameCmd, g.indexCount, 1, 0, 0, 0);
        return;
    }
    // doubledMesh is -1 when no mesh is chosen, which matches no index.
    const int drawsOfMesh = int32_t(index) == doubledMesh ? 2 : 1;
    // Keeps the per-draw stamps below the frame's four. With 2 views a draw takes 4 queries, so
    // the last one that fits starts at 8180 and ends at 8183; later draws are still drawn, but
    // untimed.
    const bool timed = (profDraws || (debugView == 3 && !tiler)) && timestampPool &&
                       nextQuery + 2 * views <= kQueryStart - views;
    if (timed) {
        vkCmdWriteTimestamp(frameCmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, timestampPool,
                            nextQuery);
        for (int i = 0; i < drawsOfMesh; ++i) vkCmdDrawIndexed(frameCmd, g.indexCount, 1, 0, 0, 0);
        // The end stamp starts at nextQuery + views because the start stamp has used one query for
        // each view. prepareFrame relies on the same spacing.
        vkCmdWriteTimestamp(frameCmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, timestampPool,
                            nextQuery + views);
        timedDraws.emplace_back(index, nextQuery);
        nextQuery += 2 * views;
    } else {
        for (int i = 0; i < drawsOfMesh; ++i) vkCmdDrawIndexed(frameCmd, g.indexCount, 1, 0, 0, 0);
    }
}

// Records the whole frame into frameCmd: texture uploads, density map, scene pass, then the smooth
// or copy step. The environment switches are static, so they are read on the first call and stay
// fixed for the process.
void HslRenderer::recordFrame(const EyeView eyes[2], bool early) {
    static const int order = orderSetting();
    static const bool twoPass = std::getenv("OH_NO_CUT_PREPASS") == nullptr;
    static const bool skyFirst = std::getenv("OH_SKY_FIRST") != nullptr;
    static const char* clearText = std::getenv("OH_CLEAR");
    const auto recordStart = Clock::now();
    draws = pipelineBinds = 0;
    triangles = 0;
    // A command buffer starts with nothing bound, so handles remembered from the last frame would
    // make drawMesh skip binds that are needed.
    boundPipeline = VK_NULL_HANDLE;
    boundLayout = VK_NULL_HANDLE;
    boundShared[0] = boundShared[1] = VK_NULL_HANDLE;
    boundVertex = boundIndex = VK_NULL_HANDLE;

    vkResetCommandBuffer(frameCmd, 0);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(frameCmd, &bi);
    if (timestampPool) {
        // Queries must be reset before they are written again, and the reset has to be recorded
        // outside a render pass. It takes effect only when the GPU runs it.
        vkCmdResetQueryPool(frameCmd, timestampPool, 0, kTimestampQueries);
        vkCmdWriteTimestamp(frameCmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, timestampPool,
                            kQueryStart);
    }

    // Texture uploads within the frame's budget.
    uploadCmd = frameCmd;
    frameUploads = 0;
    frameUploadBytes = 0;
    texturesUploaded = 0;
    // The early order pumps no textures: prepareFrame runs after recording there, and it destroys
    // the buffers in frameStaging and rewinds stagingCursor.
    if (!early)
        pumpTextures(texturePreload ? (viewHidden ? kHiddenPreloadBudgetMs : kPreloadBudgetMs)
                                    : kUploadBudgetMs);
    // Clearing the flag makes this message appear once per preload and brings the budget back to 3
    // ms.
    if (texturePreload && texturesPending() == 0) {
        texturePreload = false;
        std::fprintf(stderr, "[render] all %zu textures loaded\n", preloadTotal);
        if (memoryBudget) {
            VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{
                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
            VkPhysicalDeviceMemoryProperties2 mp{
                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2};
            mp.pNext = &budget;
            vkGetPhysicalDeviceMemoryProperties2(physical_, &mp);
            for (uint32_t h = 0; h < mp.memoryProperties.memoryHeapCount; ++h) {
                if (!(mp.memoryProperties.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT))
                    continue;
                std::fprintf(stderr,
                             "[render] VRAM heap %u: this app uses %.0f MB of a %.0f MB budget "
                             "(heap %.0f MB)\n",
                             h, double(budget.heapUsage[h]) / kBytesPerMiB,
                             double(budget.heapBudget[h]) / kBytesPerMiB,
                             double(mp.memoryProperties.memoryHeaps[h].size) / kBytesPerMiB);
            }
        }
    }
    // The upload target is withdrawn before the render pass begins, since Vulkan allows no copies
    // into images inside one.
    uploadCmd = VK_NULL_HANDLE;
    if (timestampPool)
        vkCmdWriteTimestamp(frameCmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, timestampPool,
                            kQueryUploads);
    const auto uploadsDone = Clock::now();
    uploadMs = msBetween(recordStart, uploadsDone);

    // Clear values.
    float clear[4] = {clearColor[0], clearColor[1], clearColor[2], 1.0f};
    if (clearText) {
        float c[3];
        // All three numbers must parse, or the normal clear colour stays. Only the first 12 bytes
        // are replaced, so alpha remains 1.
        if (std::sscanf(clearText, "%f,%f,%f", &c[0], &c[1], &c[2]) == 3)
            std::memcpy(clear, c, sizeof c);
    }
    if (debugView == 4) {
        const float black[4] = {0, 0, 0, 1};
        std::memcpy(clear, black, sizeof clear);
    } else if (debugView == 2) {
        const float grey[4] = {0.03f, 0.03f, 0.035f, 1};
        std::memcpy(clear, grey, sizeof clear);
    }

    // System mode draws straight into the chosen export image when it has a framebuffer (the
    // smooth-foveation pass writes it when foveation is smooth without direct export).
    exportTarget = -1;
    // targetImage may be negative or past the list of export images; then nothing is exported and
    // the scene stays in the renderer's own targets.
    const bool exportChosen = targetImage >= 0 && size_t(targetImage) < exportVkImages.size();
    const bool direct = systemMode && exportChosen &&
                        size_t(targetImage) < exportFramebuffers.size();
    // With smooth foveation and no direct export, the scene goes to the main framebuffer and the
    // smooth pass writes the export image afterwards. In the other direct cases the scene pass
    // itself writes the export image.
    const bool fovWritesExport = direct && smoothFoveation && !directExport;
    const bool sceneDirect = direct && !fovWritesExport;
    VkRenderPass scenePass = sceneDirect ? exportPass : mainPass;
    VkFramebuffer sceneFramebuffer =
        sceneDirect ? exportFramebuffers[size_t(targetImage)] : mainFramebuffer;
    // Recorded ahead of the render pass because the map has to be complete before the pass reads
    // it. In offset mode the map is not rewritten here; it is shifted when the pass ends.
    if (foveated && !fdmOffsets) updateDensity(frameCmd);
    const bool ms = samples > 1;
    VkClearValue clears[3] = {};
    std::memcpy(clears[0].color.float32, clear, sizeof clear);
    // Depth is reversed, so 0 is the farthest value and anything nearer has a larger one.
    clears[1].depthStencil = {0.0f, 0};
    if (ms) std::memcpy(clears[2].color.float32, clear, sizeof clear);
    // Without a pass or framebuffer nothing is drawn, but the uploads and timestamps are still
    // recorded and the frame can be submitted.
    const bool passOk = scenePass && sceneFramebuffer;
    if (passOk) {
        VkRenderPassBeginInfo rp{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
        rp.renderPass = scenePass;
        rp.framebuffer = sceneFramebuffer;
        rp.renderArea = {{0, 0}, {eyeWidth, eyeHeight}};
        rp.clearValueCount = ms ? 3 : 2;
        rp.pClearValues = clears;
        vkCmdBeginRenderPass(frameCmd, &rp, VK_SUBPASS_CONTENTS_INLINE);
        frameViewport = {0, 0, float(eyeWidth), float(eyeHeight), 0.0f, 1.0f};
        const VkRect2D scissor{{0, 0}, {eyeWidth, eyeHeight}};
        vkCmdSetViewport(frameCmd, 0, 1, &frameViewport);
        vkCmdSetScissor(frameCmd, 0, 1, &scissor);

        cullMeshes(eyes);
        // Tile-based GPUs in the cost view: the mesh drawn twice this frame.
        doubledMesh = debugView == 3 && tiler
                          ? costDoubling.choose(gpuMeshes.size(),
                                                [&](size_t i) {
                                                    const GpuMesh& g = gpuMeshes[i];
                                                    return g.shown && g.visible && !g.sky;
                                                })
                          : -1;

        // The midpoint of the eyes serves both views, so the sky position and the sort order are
        // shared by the two eyes in the one multiview draw.
        const float centre[3] = {(eyes[0].position[0] + eyes[1].position[0]) * 0.5f,
                                 (eyes[0].position[1] + eyes[1].position[1]) * 0.5f,
                                 (eyes[0].position[2] + eyes[1].position[2]) * 0.5f};
        const size_t n = gpuMeshes.size();
        // Here the sky keeps the normal viewport and its own depth, and the opaque meshes are
        // drawn over it.
        if (skyFirst)
            for (size_t i = 0; i < n; ++i)
                if (gpuMeshes[i].sky) drawMesh(i, kCutNormal, centre);
        if (order == 0) {
            for (size_t i = 0; i < n; ++i)
                if (gpuMeshes[i].blend == 0 && !gpuMeshes[i].sky)
                    drawMesh(i, kCutNormal, centre);
        } else {
            std::vector<std::pair<double, size_t>> opaque;
            for (size_t i = 0; i < n; ++i) {
                const GpuMesh& g = gpuMeshes[i];
                if (g.blend != 0 || g.sky || !g.shown || !g.visible) continue;
                double key = order == 1 ? boxDistance2(centre, g.worldMin, g.worldMax)
                                        : double(i);
                // With index keys, a cutout at index 5 gets 1e12 + 5 and so comes after a solid
                // mesh at index 900, while cutouts keep their order among themselves.
                if (g.cutout) key += kCutoutKey;
                opaque.emplace_back(key, i);
            }
            // The stable sort keeps list order for equal keys, such as several boxes that contain
            // the eyes and all have distance 0. Otherwise their order could change from frame to
            // frame.
            std::stable_sort(opaque.begin(), opaque.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            // With the prepass on, the sorted list is walked three times: solid meshes, then
            // cutouts through their alpha-only module, then the colour of the cutouts. Solid
            // meshes go first so that their depth can already reject hidden cutout pixels.
            if (!twoPass) {
                for (const auto& [key, i] : opaque) drawMesh(i, kCutNormal, centre);
            } else {
                for (const auto& [key, i] : opaque)
                    if (!gpuMeshes[i].cutout) drawMesh(i, kCutNormal, centre);
                for (const auto& [key, i] : opaque) {
                    GpuMesh& g = gpuMeshes[i];
                    if (!g.cutout) continue;
                    const Program& prog = programs[size_t(g.program)];
                    // A valid variant decides with its own alpha-only module, even if the base
                    // program has one and the variant does not.
                    const bool alphaOnly =
                        g.variant >= 0 && size_t(g.variant) < prog.variants.size()
                            ? prog.variants[size_t(g.variant)].alphaOnlyModule != VK_NULL_HANDLE
                            : prog.alphaOnlyModule != VK_NULL_HANDLE;
                    // Remembered for the last walk: a cutout without a prepass must be drawn with
                    // kCutNormal, because kCutColor counts on the depth that the prepass laid
                    // down.
                    g.noPrepass = alphaOnly ? 0 : 1;
                    if (alphaOnly) drawMesh(i, kCutPrepass, centre);
                }
                for (const auto& [key, i] : opaque)
                    if (gpuMeshes[i].cutout)
                        drawMesh(i, gpuMeshes[i].noPrepass ? kCutNormal : kCutColor, centre);
            }
        }
        if (!skyFirst) {
            // Each run of sky meshes at the far plane (depth 0 in reverse depth).
            bool inRun = false;
            VkViewport far = frameViewport;
            // A depth range of 0 to 0 pins the sky to the cleared far value whatever its geometry,
            // so it shows only where nothing nearer was drawn. Drawing it after the opaque meshes
            // saves shading the covered pixels.
            far.minDepth = far.maxDepth = 0.0f;
            for (size_t i = 0; i < n; ++i) {
                if (!gpuMeshes[i].sky) {
                    // The viewport changes only at the ends of a run. With sky at indices 3 and 4,
                    // the far viewport is set at 3 and the normal one comes back at 5.
                    if (inRun) vkCmdSetViewport(frameCmd, 0, 1, &frameViewport);
                    inRun = false;
                    continue;
                }
                if (!inRun) vkCmdSetViewport(frameCmd, 0, 1, &far);
                inRun = true;
                drawMesh(i, kCutNormal, centre);
            }
            // Handles a list that ends in sky; otherwise the blended meshes and overlays would be
            // drawn at the far plane.
            if (inRun) vkCmdSetViewport(frameCmd, 0, 1, &frameViewport);
        }
        // This list hides the clear colour of the same name, which has already been copied into
        // clears. It also takes in meshes that are not visible; drawMesh drops those.
        std::vector<std::pair<double, size_t>> clear;
        for (size_t i = 0; i < n; ++i) {
            const GpuMesh& g = gpuMeshes[i];
            if (g.blend == 0 || g.sky) continue;
            double d = 0;
            for (int k = 0; k < 3; ++k)
                d += double(g.worldCentre[k] - centre[k]) * (g.worldCentre[k] - centre[k]);
            clear.emplace_back(d, i);
        }
        // Blending depends on order, so the farthest centre goes first. The order is by whole
        // mesh, not by triangle.
        std::stable_sort(clear.begin(), clear.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& [d, i] : clear) drawMesh(i, kCutNormal, centre);
        drawDebugOverlay(eyes);
        drawSelection(eyes);
        drawGuide(eyes);

        // The density offsets are handed over at the end of the pass, one per view, which needs
        // vkCmdEndRenderPass2 with the structure chained to it. The array has room for two views.
        if (foveated && fdmOffsets) {
            VkOffset2D offsets[2];
            densityOffsets(offsets);
            VkSubpassFragmentDensityMapOffsetEndInfoQCOM oi{
                VK_STRUCTURE_TYPE_SUBPASS_FRAGMENT_DENSITY_MAP_OFFSET_END_INFO_QCOM};
            oi.fragmentDensityOffsetCount = views;
            oi.pFragmentDensityOffsets = offsets;
            VkSubpassEndInfo ei{VK_STRUCTURE_TYPE_SUBPASS_END_INFO};
            ei.pNext = &oi;
            vkCmdEndRenderPass2(frameCmd, &ei);
        } else {
            vkCmdEndRenderPass(frameCmd);
        }
        // The smooth pass is a render pass of its own, so it follows the end of the scene pass. It
        // writes either the export image or the renderer's own final framebuffer, and is skipped
        // when the scene went straight to the export image.
        if (fovWritesExport && fovPipeline)
            recordFovPass(exportFramebuffers[size_t(targetImage)], exportPass);
        else if (smoothFoveation && fovPipeline && fovFramebuffer && !sceneDirect)
            recordFovPass(fovFramebuffer, fovPass);
        // exportTarget tells readback which image holds the frame. In the other case the finished
        // eye image is copied to the chosen export image, if there is one.
        if (direct) {
            exportTarget = targetImage;
            exportInitialised[size_t(targetImage)] = true;
        } else if (exportChosen && finalColor.image) {
            recordExportCopy(uint32_t(targetImage));
        }
    }
    // Outside the check of the pass, so that all four frame stamps are written even when nothing
    // was drawn; prepareFrame reads them as one range and gets nothing if one is missing.
    if (timestampPool) {
        vkCmdWriteTimestamp(frameCmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, timestampPool,
                            kQueryScene);
        vkCmdWriteTimestamp(frameCmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, timestampPool,
                            kQueryEnd);
        timestampsPending = true;
    }
    vkEndCommandBuffer(frameCmd);
    recordMs = msBetween(uploadsDone, Clock::now());
}

// Copies one eye of the last frame to the CPU and blocks until the GPU is done, so it is no call
// for the frame loop. On failure it returns false and leaves `out` as it was.
bool HslRenderer::readback(uint32_t eye, std::vector<uint8_t>& out) {
    if (!device_ || deviceLost.load() || !finalColor.image || eye >= views) return false;
    // The last frame's fence only when that frame was submitted; a lost device is a failure.
    if (!frameNotSubmitted && !waitFence(frameFence, frameWaitNs, "frame")) return false;
    // Four bytes a pixel with no padding between rows; 2000 x 2000 pixels take 16,000,000 bytes.
    // The first factor is widened so that the product is formed in 64 bits.
    const uint64_t bytes = uint64_t(eyeWidth) * eyeHeight * 4;
    Buffer host = createBuffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    if (!host.buffer || !host.mapped) {
        destroy(host);
        return false;
    }
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = commandPool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(device_, &ai, &cmd) != VK_SUCCESS) {
        destroy(host);
        return false;
    }
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &bi);
    // The export image the last frame drew into (general layout), else the eye image.
    const bool fromExport = exportTarget >= 0 && size_t(exportTarget) < exportVkImages.size();
    const VkImage source = fromExport ? exportVkImages[size_t(exportTarget)] : finalColor.image;
    const VkImageLayout layout =
        fromExport ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    // The layout stays the same on both sides. The barrier is there only so that the colour writes
    // are finished and visible before the copy reads them.
    render::imageBarrier(cmd, source, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                         VK_ACCESS_TRANSFER_READ_BIT, layout, layout, VK_IMAGE_ASPECT_COLOR_BIT,
                         views, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkBufferImageCopy c{};
    // Each eye is one array layer, so the eye number picks the layer.
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, eye, 1};
    c.imageExtent = {eyeWidth, eyeHeight, 1};
    vkCmdCopyImageToBuffer(cmd, source, layout, host.buffer, 1, &c);
    vkEndCommandBuffer(cmd);
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    VkResult r = vkQueueSubmit(queue_, 1, &si, VK_NULL_HANDLE);
    // The submit has no fence, so the whole GPU is awaited. A failed submit skips this wait and
    // goes on to the clean-up below, where nothing is in flight.
    if (r == VK_SUCCESS && !waitGpuIdle(frameWaitNs, "read-back")) {
        // The copy may still run: its buffers are left to the process's end.
        std::fprintf(stderr, "[render] read-back failed: the GPU did not finish\n");
        return false;
    }
    // Freed before the result is looked at, so success and a failed submit both give the command
    // buffer back.
    vkFreeCommandBuffers(device_, commandPool, 1, &cmd);
    if (r != VK_SUCCESS) {
        if (r == VK_ERROR_DEVICE_LOST) deviceLost.store(1);
        std::fprintf(stderr, "[render] read-back failed: %d\n", int(r));
        destroy(host);
        return false;
    }
    out.assign(static_cast<const uint8_t*>(host.mapped),
               static_cast<const uint8_t*>(host.mapped) + bytes);
    destroy(host);
    return true;
}

// Lists measured meshes by falling cost, at most n of them, as (milliseconds, meshIndex).
// Unmeasured entries hold -1 and are left out, so the list can be shorter than n, and it is empty
// before the cost view has measured anything.
std::vector<std::pair<float, int32_t>> HslRenderer::costliest(uint64_t n) const {
    std::vector<std::pair<float, int32_t>> out;
    // Both sizes are checked because meshCost is brought to the mesh count only while costs are
    // being measured, and may differ from it in between.
    for (size_t i = 0; i < meshCost.size() && i < gpuMeshes.size(); ++i)
        if (meshCost[i] > 0) out.emplace_back(meshCost[i], gpuMeshes[i].meshIndex);
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    if (out.size() > n) out.resize(size_t(n));
    return out;
}
