// Test access to the renderer's private state, and a read-back of image texels through a
// copy into a host buffer (one-shot submission; the device is idle afterwards).
#pragma once

#include <cstring>
#include <vector>

#include "render/renderer.h"
#include "render/vk_barrier.h"

// Opens the renderer's private state to tests and reads device memory back into plain byte
// vectors. Most members just return a field of the renderer they refer to, so they show its state
// at the moment of the call. The read functions go further: they create a host-visible buffer,
// record a copy between begin and submit, take the bytes from the mapped memory and destroy the
// buffer. They therefore need an initialised renderer, while the plain accessors need only an
// object.
struct HslRendererProbe {
    // Held by reference: the renderer must outlive the probe, and even const accessors can hand
    // out state that the caller may change, as shaderVerdicts does.
    HslRenderer& r;

    VkDevice device() const { return r.device_; }
    VkQueue queue() const { return r.queue_; }
    VkCommandPool commandPool() const { return r.commandPool; }
    uint32_t samples() const { return r.samples; }
    bool astcNative() const { return r.astcNative; }
    bool foveated() const { return r.foveated; }
    bool smooth() const { return r.smoothFoveation; }
    VkPipelineLayout guideLayout() const { return r.guideLayout; }
    VkSemaphore timeline() const { return r.timeline; }
    VkQueryPool timestamps() const { return r.timestampPool; }
    VkPipelineCache pipelineCache() const { return r.pipelineCache; }
    render::ShaderVerdicts& shaderVerdicts() const { return r.shaderVerdicts; }
    const HslRenderer::Buffer& staging() const { return r.staging; }
    const std::vector<HslRenderer::MemoryBlock>& blocks() const { return r.memoryBlocks; }
    VkCommandBuffer uploadCmd() const { return r.uploadCmd; }
    uint64_t batchBytes() const { return r.batchBytes; }
    size_t batchStaging() const { return r.batchStaging.size(); }
    size_t pendingBatches() const { return r.pendingBatches.size(); }
    void releaseBatches(bool wait) { r.releaseBatches(wait); }
    const HslRenderer::Image& finalColor() const { return r.finalColor; }
    const HslRenderer::Image& msaaColor() const { return r.msaaColor; }
    const HslRenderer::Image& depth() const { return r.depth; }
    VkImageView layerView(int i) const { return r.layerViews[i]; }
    VkRenderPass mainPass() const { return r.mainPass; }
    VkRenderPass exportPass() const { return r.exportPass; }
    VkFramebuffer mainFramebuffer() const { return r.mainFramebuffer; }
    uint32_t eyeWidth() const { return r.eyeWidth; }
    uint32_t eyeHeight() const { return r.eyeHeight; }
    const HslRenderer::Image& whiteTexture() const { return r.whiteTexture; }
    const HslRenderer::Image& blackTexture() const { return r.blackTexture; }
    const HslRenderer::Image& clearTexture() const { return r.clearTexture; }
    const HslRenderer::Image& whiteClearTexture() const { return r.whiteClearTexture; }
    const HslRenderer::Image& flatNormalTexture() const { return r.flatNormalTexture; }
    const HslRenderer::Image& whiteCube() const { return r.whiteCube; }
    const HslRenderer::Image& white3D() const { return r.white3D; }
    const HslRenderer::Image& shadowDepth() const { return r.shadowDepth; }
    const HslRenderer::Buffer& sharedBuffer(int i) const { return r.sharedBuffers[i]; }
    const HslRenderer::Image& reflectionCube() const { return r.reflectionCube; }
    const float* ambient() const { return r.ambient; }
    size_t textureImages() const { return r.textureImages.size(); }
    size_t pictures() const { return r.pictures.size(); }
    VkSampler anisoSampler() const { return r.anisoSampler; }
    size_t keptSources() const { return r.keptSources.size(); }
    // Searches all texture images by view handle. The pointer leads into the renderer's own
    // container, so it is good only while that entry stays there; an unknown view gives null.
    const HslRenderer::Image* textureByView(VkImageView v) const {
        for (const auto& [key, img] : r.textureImages)
            if (img.view == v) return &img;
        return nullptr;
    }

    // Returned by reference so that a test can set the flag as well as read it; texturePreload
    // works the same way.
    bool& frameNotSubmitted() { return r.frameNotSubmitted; }
    VkFence frameFence() const { return r.frameFence; }
    uint32_t selectionEdgeCount() const { return r.selectionEdgeCount; }
    uint32_t selectionTriangleCount() const { return r.selectionTriangleCount; }
    bool wireframe() const { return r.wireframe; }
    bool tiler() const { return r.tiler; }
    bool memoryBudget() const { return r.memoryBudget; }
    bool& texturePreload() { return r.texturePreload; }
    // The key is the source's address together with the sRGB flag, so one source wanted in both
    // colour spaces has two separate entries. No entry counts as 0.
    size_t waitingSlots(const TexSource* s, bool srgb) const {
        auto it = r.waitingSlots.find({s, srgb});
        return it == r.waitingSlots.end() ? 0 : it->second.size();
    }
    // Takes textureMutex while counting, so the size is not read in the middle of a change made
    // under that lock.
    size_t readyResults() {
        std::lock_guard<std::mutex> lock(r.textureMutex);
        return r.textureResults.size();
    }
    size_t workers() const { return r.textureWorkers.size(); }

    VkCommandBuffer begin() { return r.beginOneShot(); }
    void submit(VkCommandBuffer cmd) { r.submitOneShot(cmd); }

    // Texels of one level of `layers` layers starting at `layer`, read from an image in
    // `layout` (left in that layout), `texel` bytes each, tightly packed layer after layer.
    std::vector<uint8_t> read(VkImage image, VkImageLayout layout, uint32_t level, uint32_t layer,
                              uint32_t layers, uint32_t w, uint32_t h, uint32_t texel,
                              VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT,
                              uint32_t imageLayers = 0) {
        // Widening w first makes the whole product 64-bit. Six 32 x 32 layers of 8-byte texels
        // come to 49152 bytes.
        const uint64_t bytes = uint64_t(w) * h * texel * layers;
        HslRenderer::Buffer host = r.createBuffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
        VkCommandBuffer cmd = begin();
        // The barriers cover layers from 0 up to this count, not just those copied. Without
        // imageLayers, layer 2 with one layer gives 3, so layers 0 to 2 must all be in `layout` at
        // this level.
        const uint32_t all = imageLayers ? imageLayers : layer + layers;
        VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        // Together with the all-commands source stage this makes any earlier device write visible
        // to the copy, whichever pass or transfer made it.
        b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
        b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        b.oldLayout = layout;
        b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        b.subresourceRange = {aspect, level, 1, 0, all};
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &b);
        // Zeroed row length and image height mean tightly packed rows in Vulkan, which is what
        // lets callers index the result by w, h and texel alone.
        VkBufferImageCopy c{};
        c.imageSubresource = {aspect, level, layer, layers};
        c.imageExtent = {w, h, 1};
        vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, host.buffer, 1,
                               &c);
        // The swap turns the same barrier round and puts the image back in `layout`. That layout
        // must be a valid target of a transition, so undefined will not do.
        std::swap(b.oldLayout, b.newLayout);
        b.srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1, &b);
        // The mapped bytes hold the texels only once the copy has run, so the submission has to
        // come before the memcpy, and destroying the buffer after both.
        submit(cmd);
        std::vector<uint8_t> out(bytes);
        std::memcpy(out.data(), host.mapped, bytes);
        r.destroy(host);
        return out;
    }

    // The bytes of a buffer, copied into a host buffer first.
    std::vector<uint8_t> readBuffer(VkBuffer buffer, uint64_t size) {
        // Going through a host buffer lets a test read device-local memory too. The source must
        // have been created with transfer-source usage, and size must not run past its end.
        HslRenderer::Buffer host = r.createBuffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
        VkCommandBuffer cmd = begin();
        const VkBufferCopy region{0, 0, size};
        vkCmdCopyBuffer(cmd, buffer, host.buffer, 1, &region);
        submit(cmd);
        std::vector<uint8_t> out(size);
        std::memcpy(out.data(), host.mapped, size);
        r.destroy(host);
        return out;
    }
};
