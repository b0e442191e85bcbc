// GPU memory of the renderer: blocks carved first fit, dedicated allocations, buffers, images,
// staged device buffers, retirement and the upload batch.
// allocMemory and freeMemory take allocMutex and may run on texture workers; the rest runs on
// the owning thread.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "render/renderer.h"
#include "render/vk_barrier.h"
#include "shadertex/tex_footprints.h"

namespace {

// Floor for the alignment of carved ranges. Vulkan's alignments are powers of two, so the larger
// of the two values satisfies both.
constexpr uint64_t kMinAlignment = 16;
constexpr double kMiB = 1024.0 * 1024.0;

// The steady clock keeps the logged durations right when the system time is changed.
double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// Bit i of bits says whether the resource may live in memory type i: 0b1010 leaves types 1 and 3
// to look at. The flags must all be present, and extra ones do no harm.
uint32_t HslRenderer::memoryType(uint32_t bits, uint32_t flags) const {
    for (uint32_t i = 0; i < memProps.memoryTypeCount; ++i)
        if ((bits & (1u << i)) && (memProps.memoryTypes[i].propertyFlags & flags) == flags)
            return i;
    return 0;
}

// Coherent memory is required because mapped writes are then visible to the GPU without explicit
// flushes. The first pass skips device-local types, which leaves those heaps to GPU resources; the
// second accepts them, as on devices with unified memory where no other host-visible type exists.
uint32_t HslRenderer::hostMemoryType(uint32_t bits) const {
    constexpr uint32_t host =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    for (uint32_t i = 0; i < memProps.memoryTypeCount; ++i) {
        const uint32_t f = memProps.memoryTypes[i].propertyFlags;
        if ((bits & (1u << i)) && (f & host) == host && !(f & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT))
            return i;
    }
    for (uint32_t i = 0; i < memProps.memoryTypeCount; ++i)
        if ((bits & (1u << i)) && (memProps.memoryTypes[i].propertyFlags & host) == host) return i;
    return 0;
}

// Large requests get a memory object of their own, smaller ones a range of a shared block, with a
// new block made when no existing one fits. Callers read a null memory in the result as failure,
// and hand offset, size and fromBlock back to freeMemory unchanged.
HslRenderer::AllocResult HslRenderer::allocMemory(const VkMemoryRequirements& req, uint32_t type,
                                                  bool forBuffers, bool mapped) {
    AllocResult out;
    const uint64_t size = req.size;
    // This path touches no block, so it runs without allocMutex and a slow driver allocation does
    // not hold up other threads.
    if (size >= kDedicatedFrom) {
        const auto t0 = std::chrono::steady_clock::now();
        VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        ai.allocationSize = size;
        ai.memoryTypeIndex = type;
        VkDeviceMemory mem = VK_NULL_HANDLE;
        if (vkAllocateMemory(device_, &ai, nullptr, &mem) != VK_SUCCESS) return out;
        std::fprintf(stderr, "[render] dedicated %.1f MB: %.1f ms\n", double(size) / kMiB,
                     msSince(t0));
        g_allocCount.fetch_add(1);
        void* ptr = nullptr;
        // A failed mapping still returns the memory, with mapped null; the caller has to check for
        // that and free it, as createBuffer does.
        if (mapped && vkMapMemory(device_, mem, 0, VK_WHOLE_SIZE, 0, &ptr) != VK_SUCCESS)
            ptr = nullptr;
        out.memory = mem;
        out.size = size;
        out.mapped = ptr;
        return out;
    }
    const uint64_t alignment = std::max<uint64_t>(req.alignment, kMinAlignment);
    // Held to the end, across the creation of a new block too, so two threads short of space do
    // not each allocate one and the block list cannot change during the search.
    std::lock_guard<std::mutex> lock(allocMutex);
    auto carve = [&](MemoryBlock& b) {
        uint64_t offset = 0;
        if (!render::carveFirstFit(b.free, size, alignment, offset)) return false;
        out.memory = b.memory;
        out.offset = offset;
        out.size = size;
        // Vulkan allows one mapping per memory object at a time, so a block is mapped whole and
        // each range gets a pointer into that mapping.
        out.mapped = b.mapped ? static_cast<uint8_t*>(b.mapped) + offset : nullptr;
        out.fromBlock = true;
        return true;
    };
    for (auto& b : memoryBlocks) {
        // A block serves one memory type, one mapping state and either buffers or images. Keeping
        // linear buffers away from optimally tiled images also keeps bufferImageGranularity out of
        // the offset calculation.
        if (b.type != type || b.forBuffers != forBuffers || (b.mapped != nullptr) != mapped ||
            b.free.empty())
            continue;
        if (carve(b)) return out;
    }
    const auto t0 = std::chrono::steady_clock::now();
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = kBlockSize;
    ai.memoryTypeIndex = type;
    MemoryBlock block;
    if (vkAllocateMemory(device_, &ai, nullptr, &block.memory) != VK_SUCCESS) return out;
    if (mapped &&
        vkMapMemory(device_, block.memory, 0, VK_WHOLE_SIZE, 0, &block.mapped) != VK_SUCCESS) {
        // Kept, an unmappable block would serve no request of its kind, and every later
        // mapped request would allocate another.
        vkFreeMemory(device_, block.memory, nullptr);
        return out;
    }
    std::fprintf(stderr, "[render] memory block %zu: type %u %s, %.1f ms\n", memoryBlocks.size(),
                 type, forBuffers ? "buffers" : "images", msSince(t0));
    // Counts memory objects, not ranges: a block adds one however many resources it holds, and
    // returning a range subtracts nothing.
    g_allocCount.fetch_add(1);
    block.size = kBlockSize;
    block.type = type;
    block.forBuffers = forBuffers;
    block.free.emplace(0, kBlockSize);
    memoryBlocks.push_back(std::move(block));
    // Carves from the stored block, as the local one has been moved from. The result is not
    // tested: a fresh block fits the request as long as kDedicatedFrom does not exceed kBlockSize.
    carve(memoryBlocks.back());
    return out;
}

// The size must be the one allocMemory reported, not the resource's own. If a 100-byte buffer was
// given 112 bytes, returning 100 would lose 12 and keep the range from merging with the free one
// after it.
void HslRenderer::freeMemory(VkDeviceMemory memory, uint64_t offset, uint64_t size, bool fromBlock,
                             bool mapped) {
    if (!memory) return;
    if (!fromBlock) {
        // For a range of a block the mapped flag has no effect: the block stays mapped because
        // other ranges may be in use through the same pointer.
        if (mapped) vkUnmapMemory(device_, memory);
        vkFreeMemory(device_, memory, nullptr);
        g_allocCount.fetch_sub(1);
        return;
    }
    std::lock_guard<std::mutex> lock(allocMutex);
    for (auto& b : memoryBlocks) {
        if (b.memory == memory) {
            // A block that becomes entirely free stays allocated here and serves later requests.
            render::returnRange(b.free, offset, size);
            return;
        }
    }
}

// Creates the buffer, finds memory for it and binds the two. A failure at any step undoes the
// earlier ones and returns an empty Buffer, so callers test the buffer handle.
HslRenderer::Buffer HslRenderer::createBuffer(uint64_t size, VkBufferUsageFlags usage,
                                              bool hostVisible) {
    Buffer b;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    bi.usage = usage;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (size == 0 || !device_ || vkCreateBuffer(device_, &bi, nullptr, &b.buffer) != VK_SUCCESS) {
        std::fprintf(stderr, "[render] buffer of %llu bytes refused\n", (unsigned long long)size);
        return Buffer{};
    }
    VkMemoryRequirements req{};
    vkGetBufferMemoryRequirements(device_, b.buffer, &req);
    const uint32_t type = hostVisible
                              ? hostMemoryType(req.memoryTypeBits)
                              : memoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    const AllocResult a = allocMemory(req, type, true, hostVisible);
    // The order matters: binding is tried only once there is memory and, for a host-visible
    // buffer, a pointer to write through.
    const bool ok = a.memory && (!hostVisible || a.mapped) &&
                    vkBindBufferMemory(device_, b.buffer, a.memory, a.offset) == VK_SUCCESS;
    if (!ok) {
        std::fprintf(stderr, "[render] buffer of %llu bytes: no memory\n",
                     (unsigned long long)size);
        vkDestroyBuffer(device_, b.buffer, nullptr);
        freeMemory(a.memory, a.offset, a.size, a.fromBlock, a.mapped != nullptr && !a.fromBlock);
        return Buffer{};
    }
    b.memory = a.memory;
    b.mapped = a.mapped;
    b.size = size;
    b.offset = a.offset;
    // Kept beside size because the driver's requirement may be larger, and freeMemory needs that
    // figure.
    b.allocSize = a.size;
    b.fromBlock = a.fromBlock;
    // A range from a block may hold the bytes of an earlier buffer. Device-local buffers are not
    // cleared.
    if (hostVisible) std::memset(b.mapped, 0, size);
    return b;
}

// Frees at once, so the GPU must be done with the buffer; retire is the way for one that recorded
// commands still use. The reset makes a second call harmless.
void HslRenderer::destroy(Buffer& b) {
    if (b.buffer) vkDestroyBuffer(device_, b.buffer, nullptr);
    freeMemory(b.memory, b.offset, b.allocSize, b.fromBlock, b.mapped != nullptr);
    b = Buffer{};
}

void HslRenderer::destroy(Image& img) {
    // The view goes before its image, and the image before the memory it is bound to.
    if (img.view) vkDestroyImageView(device_, img.view, nullptr);
    if (img.image) vkDestroyImage(device_, img.image, nullptr);
    freeMemory(img.memory, img.offset, img.size, img.fromBlock, false);
    img = Image{};
}

VkCommandBuffer HslRenderer::beginOneShot() {
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = commandPool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    if (vkAllocateCommandBuffers(device_, &ai, &cmd) != VK_SUCCESS) return VK_NULL_HANDLE;
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &bi);
    return cmd;
}

// Blocks until the GPU is idle or the long bound runs out, so when the wait succeeds the caller
// may destroy what the commands used.
void HslRenderer::submitOneShot(VkCommandBuffer cmd) {
    vkEndCommandBuffer(cmd);
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    if (vkQueueSubmit(queue_, 1, &si, VK_NULL_HANDLE) == VK_ERROR_DEVICE_LOST) deviceLost.store(1);
    // A command buffer the GPU may still run is not freed.
    if (waitGpuIdle(longWaitNs, "upload")) vkFreeCommandBuffers(device_, commandPool, 1, &cmd);
}

// Joins the upload recording that is open, or starts a command buffer of its own. The caller
// passes oneShot on to uploadEnd, which decides by it whether to submit now or leave that to the
// owner of the recording.
VkCommandBuffer HslRenderer::uploadBegin(bool& oneShot) {
    oneShot = uploadCmd == VK_NULL_HANDLE;
    return oneShot ? beginOneShot() : uploadCmd;
}

void HslRenderer::uploadEnd(VkCommandBuffer cmd, bool oneShot, Buffer& stagingBuffer) {
    if (oneShot && cmd) submitOneShot(cmd);
    // After a one-shot submission no upload command buffer is open: retire destroys at once.
    retire(stagingBuffer);
}

// Fills a device-local buffer through a host-visible one. Inside an open recording the copy is
// only recorded, so the target holds its data once that command buffer has run.
HslRenderer::Buffer HslRenderer::createDeviceBuffer(const void* data, uint64_t size,
                                                    VkBufferUsageFlags usage) {
    Buffer stage = createBuffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
    if (!stage.buffer) return Buffer{};
    // Null data gives a buffer of zeros, since createBuffer has already cleared the staging
    // memory.
    if (data) std::memcpy(stage.mapped, data, size);
    Buffer target = createBuffer(size, usage | VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);
    if (!target.buffer) {
        destroy(stage);
        return Buffer{};
    }
    bool oneShot = false;
    VkCommandBuffer cmd = uploadBegin(oneShot);
    if (!cmd) {
        destroy(stage);
        destroy(target);
        return Buffer{};
    }
    const VkBufferCopy region{0, 0, size};
    vkCmdCopyBuffer(cmd, stage.buffer, target.buffer, 1, &region);
    uploadEnd(cmd, oneShot, stage);
    return target;
}

// With no recording open the buffer is destroyed now. Otherwise it joins the staging list of the
// batch or of the frame, according to which of them owns the open command buffer.
void HslRenderer::retire(Buffer& b) {
    if (!b.buffer && !b.memory) return;
    if (!uploadCmd) {
        destroy(b);
        return;
    }
    if (uploadCmd == batchCmd) {
        batchBytes += b.size;
        batchStaging.push_back(b);
    } else {
        frameStaging.push_back(b);
    }
    // The list now owns the handles; left in the caller's copy, they could be destroyed twice.
    b = Buffer{};
}

void HslRenderer::beginUploadBatch() {
    // Batches do not nest, and none starts while another upload recording, such as a frame's, is
    // open.
    if (batchCmd || uploadCmd || !device_) return;
    // Frees the staging memory of finished batches before this one asks for more.
    releaseBatches(false);
    VkCommandBuffer cmd = beginOneShot();
    if (!cmd) return;
    // The two being equal is how retire recognises a batch.
    batchCmd = uploadCmd = cmd;
    batchBytes = 0;
}

// Closes the batch and submits it with its staging buffers attached to a fence, normally without
// waiting; later calls of releaseBatches free them once the fence has signalled.
void HslRenderer::flushUploadBatch() {
    if (!batchCmd) return;
    // One global barrier covers the copies to every target, whether it is read next as indices,
    // vertices, uniforms, shader data or a transfer source.
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_INDEX_READ_BIT | VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT |
                       VK_ACCESS_UNIFORM_READ_BIT | VK_ACCESS_SHADER_READ_BIT |
                       VK_ACCESS_TRANSFER_READ_BIT;
    // Later submissions to this queue (the frames that draw these meshes) are inside the
    // barrier's second scope, so the copies need no wait on the CPU.
    vkCmdPipelineBarrier(batchCmd, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &mb, 0, nullptr, 0, nullptr);
    PendingBatch done;
    done.cmd = batchCmd;
    done.staging = std::move(batchStaging);
    batchStaging.clear();
    // The recording is closed to new uploads before it is ended, since nothing may be recorded
    // after vkEndCommandBuffer.
    batchCmd = uploadCmd = VK_NULL_HANDLE;
    batchBytes = 0;
    vkEndCommandBuffer(done.cmd);
    const VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (vkCreateFence(device_, &fi, nullptr, &done.fence) != VK_SUCCESS)
        done.fence = VK_NULL_HANDLE;
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &done.cmd;
    const VkResult submitted = vkQueueSubmit(queue_, 1, &si, done.fence);
    if (submitted == VK_ERROR_DEVICE_LOST) deviceLost.store(1);
    if (submitted != VK_SUCCESS || !done.fence) {
        // No fence that will signal: wait for the queue as a one-shot submission does.
        if (!waitGpuIdle(longWaitNs, "upload")) {
            pendingBatches.push_back(std::move(done));  // kept: the GPU may still use them
            return;
        }
        if (done.fence) vkDestroyFence(device_, done.fence, nullptr);
        // A null fence tells releaseBatches that there is nothing to ask or wait for.
        done.fence = VK_NULL_HANDLE;
        pendingBatches.push_back(std::move(done));
        releaseBatches(true);
        return;
    }
    pendingBatches.push_back(std::move(done));
    releaseBatches(false);
}

// Removes the batches the GPU has finished. With wait set each fence is given up to longWaitNs;
// without it the fences are only polled, so the call does not block on the GPU.
void HslRenderer::releaseBatches(bool wait) {
    std::erase_if(pendingBatches, [&](PendingBatch& b) {
        if (b.fence) {
            // After a wait that ran out the GPU counts as stuck: its batches are kept.
            if (gpuStuck) return false;
            VkResult st = wait ? render::waitForFences(device_, 1, &b.fence, longWaitNs)
                               : vkGetFenceStatus(device_, b.fence);
            if (st == VK_TIMEOUT && wait) gpuWaitRanOut("upload", longWaitNs);
            // The wait reports an unsignalled fence as VK_TIMEOUT and the poll as VK_NOT_READY;
            // either way the batch stays in the list for a later call.
            if (st == VK_TIMEOUT || st == VK_NOT_READY) return false;
            // A lost device runs nothing more: its batches count as done.
            if (st == VK_ERROR_DEVICE_LOST) deviceLost.store(1);
            vkDestroyFence(device_, b.fence, nullptr);
        }
        vkFreeCommandBuffers(device_, commandPool, 1, &b.cmd);
        for (Buffer& s : b.staging) destroy(s);
        return true;
    });
}

// Makes an image, its memory and a view of all its levels and layers. The size is checked first,
// since exceeding a device limit is invalid use in Vulkan and not an error it must report.
HslRenderer::Image HslRenderer::createImage2D(uint32_t w, uint32_t h, uint32_t layers,
                                              uint32_t levels, VkSampleCountFlagBits sampleBits,
                                              VkFormat format, VkImageUsageFlags usage,
                                              VkImageAspectFlags aspect, VkImageViewType viewType,
                                              VkImageCreateFlags flags) {
    const bool cube =
        viewType == VK_IMAGE_VIEW_TYPE_CUBE || viewType == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
    const uint32_t maxSide = cube ? maxImageCube : maxImage2D;
    // Cubes have their own side limit and need square faces, with layers counting faces: an array
    // of two cubes has 12.
    if (w == 0 || h == 0 || layers == 0 || levels == 0 || std::max(w, h) > maxSide ||
        levels > astc::chainLevels(w, h) || (cube && (w != h || layers % 6 != 0)) || !device_) {
        std::fprintf(stderr, "[render] image %ux%u x%u, %u mips refused\n", w, h, layers, levels);
        return Image{};
    }
    Image img;
    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.flags = flags;
    ci.imageType = viewType == VK_IMAGE_VIEW_TYPE_3D ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
    ci.format = format;
    ci.extent = {w, h, 1};
    ci.mipLevels = levels;
    ci.arrayLayers = layers;
    ci.samples = sampleBits;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(device_, &ci, nullptr, &img.image) != VK_SUCCESS) {
        std::fprintf(stderr, "[render] image %ux%u: create failed\n", w, h);
        return Image{};
    }
    VkMemoryRequirements req{};
    vkGetImageMemoryRequirements(device_, img.image, &req);
    uint32_t type = memoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    bool lazy = false;
    // Transient attachments prefer lazily allocated memory, which a tile-based GPU may never have
    // to back if the contents stay in tile memory. Without such a type the device-local choice
    // stands.
    if (usage & VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT) {
        for (uint32_t i = 0; i < memProps.memoryTypeCount && !lazy; ++i) {
            if ((req.memoryTypeBits & (1u << i)) &&
                (memProps.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT)) {
                type = i;
                lazy = true;
            }
        }
    }
    const bool attachment =
        usage & (VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    bool ok = false;
    // Attachments get their own memory object whatever their size, so destroying a render target
    // gives its memory back to the driver and leaves no gap in a block. The offset stays 0.
    if (attachment || lazy) {
        VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        ai.allocationSize = req.size;
        ai.memoryTypeIndex = type;
        if (vkAllocateMemory(device_, &ai, nullptr, &img.memory) == VK_SUCCESS) {
            g_allocCount.fetch_add(1);
            img.size = req.size;
            ok = true;
        } else {
            img.memory = VK_NULL_HANDLE;
        }
    } else {
        const AllocResult a = allocMemory(req, type, false, false);
        img.memory = a.memory;
        img.offset = a.offset;
        img.size = a.size;
        img.fromBlock = a.fromBlock;
        ok = a.memory != VK_NULL_HANDLE;
    }
    if (!ok || vkBindImageMemory(device_, img.image, img.memory, img.offset) != VK_SUCCESS) {
        std::fprintf(stderr, "[render] image %ux%u: no memory\n", w, h);
        // Copes with a half-built image: null handles are skipped, and the memory goes back the
        // way fromBlock says.
        destroy(img);
        return Image{};
    }
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = img.image;
    vi.viewType = viewType;
    vi.format = format;
    vi.subresourceRange = {aspect, 0, levels, 0, layers};
    if (vkCreateImageView(device_, &vi, nullptr, &img.view) != VK_SUCCESS) {
        // Makes sure destroy sees no view to release after the failed call, while the image and
        // its memory are still freed.
        img.view = VK_NULL_HANDLE;
        destroy(img);
        return Image{};
    }
    return img;
}
