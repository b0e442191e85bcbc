// The benchmarks' bare frame: the renderer's uploaded meshes drawn in its main pass with the
// first mesh's pipeline, one command buffer recorded and submitted by hand, without culling,
// sorting, statistics or the renderer's other passes. A reference beside HslRenderer::render;
// and the eyes and medians of the benchmarks that draw.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "render/renderer.h"
#include "render/tests/renderer_probe.h"
#include "render/tests/test_eye.h"

namespace benchdraw {

// One command buffer and fence of the renderer's device. `r` must be initialised with a
// scene uploaded and stay alive until `finish`.
struct BareFrame {
    HslRenderer& r;
    uint32_t width = 0, height = 0;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkPipeline pipe = VK_NULL_HANDLE;
    bool submitted = false;
};

// An eye at (x, y, z) looking down -Z, 90 degrees wide, reverse depth from 0.05 m.
using gpu_test::eyeAt;

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

inline double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// False when the scene is empty or a Vulkan object could not be made.
inline bool start(BareFrame& b) {
    if (b.r.gpuMeshes.empty()) return false;
    HslRendererProbe p{b.r};
    const HslRenderer::GpuMesh& first = b.r.gpuMeshes.front();
    b.pipe = b.r.pipelineFor(first.program, first.blend, first.cullBack, false, false,
                             HslRenderer::kCutNormal, first.variant);
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = p.commandPool();
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    return b.pipe && vkAllocateCommandBuffers(p.device(), &ai, &b.cmd) == VK_SUCCESS &&
           vkCreateFence(p.device(), &fci, nullptr, &b.fence) == VK_SUCCESS;
}

// Waits for the last submitted frame; the milliseconds waited (0 when none is pending).
inline double wait(BareFrame& b) {
    if (!b.submitted) return 0;
    const VkDevice dev = HslRendererProbe{b.r}.device();
    const auto t0 = std::chrono::steady_clock::now();
    vkWaitForFences(dev, 1, &b.fence, VK_TRUE, UINT64_MAX);
    vkResetFences(dev, 1, &b.fence);
    b.submitted = false;
    return msSince(t0);
}

// Records and submits one frame of every mesh (with `visibleOnly`, those the renderer's last
// frame found visible), after waiting for the one before; the milliseconds of recording and
// submitting.
inline double submit(BareFrame& b, bool visibleOnly) {
    wait(b);
    HslRendererProbe p{b.r};
    const auto t0 = std::chrono::steady_clock::now();
    const VkCommandBuffer cmd = b.cmd;
    vkResetCommandBuffer(cmd, 0);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &bi);
    VkClearValue clears[2] = {};
    clears[1].depthStencil = {0.0f, 0};
    VkRenderPassBeginInfo rp{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    rp.renderPass = p.mainPass();
    rp.framebuffer = p.mainFramebuffer();
    rp.renderArea = {{0, 0}, {b.width, b.height}};
    rp.clearValueCount = 2;
    rp.pClearValues = clears;
    vkCmdBeginRenderPass(cmd, &rp, VK_SUBPASS_CONTENTS_INLINE);
    const VkViewport vp{0, 0, float(b.width), float(b.height), 0, 1};
    const VkRect2D sc{{0, 0}, {b.width, b.height}};
    vkCmdSetViewport(cmd, 0, 1, &vp);
    vkCmdSetScissor(cmd, 0, 1, &sc);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, b.pipe);
    const HslRenderer::Program& prog = b.r.programs[size_t(b.r.gpuMeshes.front().program)];
    std::vector<uint8_t> push(prog.pushSize, 0);
    for (const HslRenderer::GpuMesh& g : b.r.gpuMeshes) {
        if (visibleOnly && !g.visible) continue;
        const VkDescriptorSet sets[3] = {prog.sharedSets[0], prog.sharedSets[1], g.materialSet};
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, prog.pipelineLayout, 0, 3,
                                sets, 0, nullptr);
        if (prog.pushWorldFromModel >= 0)
            std::memcpy(push.data() + prog.pushWorldFromModel, g.world, sizeof g.world);
        if (!push.empty())
            vkCmdPushConstants(cmd, prog.pipelineLayout,
                               VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                               uint32_t(push.size()), push.data());
        const VkDeviceSize zero = 0;
        vkCmdBindVertexBuffers(cmd, 0, 1, &g.vertexBuffer.buffer, &zero);
        vkCmdBindIndexBuffer(cmd, g.indexBuffer.buffer, 0, VK_INDEX_TYPE_UINT32);
        vkCmdDrawIndexed(cmd, g.indexCount, 1, 0, 0, 0);
    }
    vkCmdEndRenderPass(cmd);
    vkEndCommandBuffer(cmd);
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    b.submitted = vkQueueSubmit(p.queue(), 1, &si, b.fence) == VK_SUCCESS;
    return msSince(t0);
}

// Waits for the last frame and frees what `start` made.
inline void finish(BareFrame& b) {
    wait(b);
    HslRendererProbe p{b.r};
    if (b.fence) vkDestroyFence(p.device(), b.fence, nullptr);
    if (b.cmd) vkFreeCommandBuffers(p.device(), p.commandPool(), 1, &b.cmd);
    b.fence = VK_NULL_HANDLE;
    b.cmd = VK_NULL_HANDLE;
}

}  // namespace benchdraw
