// Draws 100 frames of a synthetic scene of 500 meshes and about 2 M triangles at 1024 x 1024
// per eye, its base colour textures streamed in first, and prints the CPU time a frame
// (recording and submit, texture uploads excluded) and the GPU time from timestamps; beside
// them, in the same run, the CPU time of a bare loop recording and submitting the same 500
// draws with one pipeline. Runs without the validation layer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "render/renderer.h"
#include "render/tests/renderer_probe.h"
#include "shadertex/builtin_programs.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMeshes = 500;
constexpr int kGridSide = 46;  // 45 x 45 x 2 = 4050 triangles a mesh
constexpr uint32_t kEye = 1024;
constexpr int kFrames = 100;  // the first argument may ask for fewer
constexpr int kTextures = 20;
constexpr uint32_t kTextureSide = 64;

double ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

std::shared_ptr<const TexSource> solidTexture(int index) {
    auto t = std::make_shared<TexSource>();
    t->width = t->height = kTextureSide;
    t->blockWidth = t->blockHeight = 4;
    t->levels = 1;
    const uint8_t head[8] = {0xFC, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint16_t rgba[4] = {uint16_t(index * 3000), 40000, 20000, 0xFFFF};
    for (uint32_t i = 0; i < (kTextureSide / 4) * (kTextureSide / 4); ++i) {
        t->data.insert(t->data.end(), head, head + 8);
        const auto* c = reinterpret_cast<const uint8_t*>(rgba);
        t->data.insert(t->data.end(), c, c + 8);
    }
    return t;
}

MeshData gridMesh(int index, const std::string& program,
                  const std::shared_ptr<const TexSource>& tex) {
    MeshData m;
    m.name = "grid" + std::to_string(index);
    m.program = program;
    const int n = kGridSide;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const float fx = float(x) / (n - 1), fy = float(y) / (n - 1);
            m.positions.insert(m.positions.end(), {fx, 0.1f * float((x * 7 + y * 3) % 5), fy});
            m.uv0.insert(m.uv0.end(), {fx, fy});
        }
    for (int y = 0; y + 1 < n; ++y)
        for (int x = 0; x + 1 < n; ++x) {
            const uint32_t a = uint32_t(y * n + x), b = a + 1, c = a + uint32_t(n), d = c + 1;
            m.indices.insert(m.indices.end(), {a, c, b, b, c, d});
        }
    m.vertexCount = uint32_t(n * n);
    m.indexCount = uint32_t(m.indices.size());
    m.translation[0] = float(index % 25) * 1.1f - 13.0f;
    m.translation[2] = -float(index / 25) * 1.1f - 2.0f;
    m.hasBaseColor = 1;
    m.baseColorSource = tex;
    return m;
}

EyeView eyeAt(float x) {
    EyeView v{};
    v.projection[0] = 1;
    v.projection[5] = -1;
    v.projection[11] = -1;
    v.projection[14] = 0.05f;
    for (int i = 0; i < 4; ++i) v.view[i * 5] = 1;
    // Eye at (x, 6, 12) looking down -Z.
    v.view[12] = -x;
    v.view[13] = -6.0f;
    v.view[14] = -12.0f;
    v.position[0] = x;
    v.position[1] = 6.0f;
    v.position[2] = 12.0f;
    return v;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, kFrames) : kFrames;
    HslScene scene;
    addClayPrograms(scene);
    std::string program;
    for (const auto& [name, p] : scene.programs)
        if (name.find("skinned") == std::string::npos) {
            program = name;
            break;
        }
    std::vector<std::shared_ptr<const TexSource>> textures;
    for (int i = 0; i < kTextures; ++i) textures.push_back(solidTexture(i));
    uint64_t triangles = 0;
    for (int i = 0; i < kMeshes; ++i) {
        scene.meshes.push_back(gridMesh(i, program, textures[size_t(i % kTextures)]));
        triangles += scene.meshes.back().indices.size() / 3;
    }

    HslRenderer r;
    r.msaa = 1;
    if (!r.init(kEye, kEye)) {
        std::fprintf(stderr, "frame bench: no Vulkan device\n");
        return 1;
    }
    if (!r.load(scene)) {
        std::fprintf(stderr, "frame bench: the scene did not upload\n");
        return 1;
    }
    r.finishStreaming();
    const EyeView eyes[2] = {eyeAt(-0.032f), eyeAt(0.032f)};
    // One frame to settle pipelines and the preload.
    r.render(eyes, 0);
    std::vector<double> cpu, gpu;
    uint64_t drawnTriangles = 0;
    uint32_t draws = 0;
    for (int f = 0; f < frames; ++f) {
        r.render(eyes, float(f) / 90.0f);
        cpu.push_back(r.recordMs + r.submitMs);
        if (f > 0) gpu.push_back(r.gpuFrameMs);  // read one frame late
        drawnTriangles = r.triangles;
        draws = r.draws;
    }
    r.waitFrame();

    // The bare loop: the same draws, one pipeline, no culling, sorting or statistics.
    HslRendererProbe p{r};
    const HslRenderer::GpuMesh& first = r.gpuMeshes.front();
    const HslRenderer::Program& prog = r.programs[size_t(first.program)];
    const VkPipeline pipe = r.pipelineFor(first.program, first.blend, first.cullBack, false,
                                          false, HslRenderer::kCutNormal, first.variant);
    VkDevice dev = p.device();
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = p.commandPool();
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    fci.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    std::vector<double> bare;
    if (pipe && vkAllocateCommandBuffers(dev, &ai, &cmd) == VK_SUCCESS &&
        vkCreateFence(dev, &fci, nullptr, &fence) == VK_SUCCESS) {
        for (int f = 0; f < frames; ++f) {
            vkWaitForFences(dev, 1, &fence, VK_TRUE, UINT64_MAX);
            vkResetFences(dev, 1, &fence);
            const auto t0 = Clock::now();
            vkResetCommandBuffer(cmd, 0);
            VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
            bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
            vkBeginCommandBuffer(cmd, &bi);
            VkClearValue clears[2] = {};
            clears[1].depthStencil = {0.0f, 0};
            VkRenderPassBeginInfo rp{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
            rp.renderPass = p.mainPass();
            rp.framebuffer = p.mainFramebuffer();
            rp.renderArea = {{0, 0}, {kEye, kEye}};
            rp.clearValueCount = 2;
            rp.pClearValues = clears;
            vkCmdBeginRenderPass(cmd, &rp, VK_SUBPASS_CONTENTS_INLINE);
            const VkViewport vp{0, 0, float(kEye), float(kEye), 0, 1};
            const VkRect2D sc{{0, 0}, {kEye, kEye}};
            vkCmdSetViewport(cmd, 0, 1, &vp);
            vkCmdSetScissor(cmd, 0, 1, &sc);
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
            std::vector<uint8_t> push(prog.pushSize, 0);
            for (const HslRenderer::GpuMesh& g : r.gpuMeshes) {
                const VkDescriptorSet sets[3] = {prog.sharedSets[0], prog.sharedSets[1],
                                                 g.materialSet};
                vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, prog.pipelineLayout,
                                        0, 3, sets, 0, nullptr);
                if (prog.pushWorldFromModel >= 0)
                    std::memcpy(push.data() + prog.pushWorldFromModel, g.world, 64);
                if (!push.empty())
                    vkCmdPushConstants(cmd, prog.pipelineLayout,
                                       VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT,
                                       0, uint32_t(push.size()), push.data());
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
            vkQueueSubmit(p.queue(), 1, &si, fence);
            bare.push_back(ms(t0, Clock::now()));
        }
        vkWaitForFences(dev, 1, &fence, VK_TRUE, UINT64_MAX);
    }
    if (fence) vkDestroyFence(dev, fence, nullptr);
    if (cmd) vkFreeCommandBuffers(dev, p.commandPool(), 1, &cmd);
    r.unload();
    r.shutdown();

    const double ours = median(cpu), loop = median(bare);
    std::printf("scene: %d meshes, %llu triangles, %u x %u per eye, %d textures streamed first\n",
                kMeshes, (unsigned long long)triangles, kEye, kEye, kTextures);
    std::printf("last frame: %u draws, %llu triangles drawn\n", draws,
                (unsigned long long)drawnTriangles);
    std::printf("frame CPU (record + submit) median %.3f ms, worst %.3f ms over %d frames\n", ours,
                cpu.empty() ? 0.0 : *std::max_element(cpu.begin(), cpu.end()), frames);
    std::printf("frame GPU from timestamps median %.2f ms (the driver's CPU time here)\n",
                median(gpu));
    std::printf("bare loop of the same %d draws, one pipeline: median %.3f ms; ratio %.2fx\n",
                kMeshes, loop, loop > 0 ? ours / loop : 0.0);
    return 0;
}
