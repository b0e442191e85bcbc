// Captures of the simulated SteamVR: reading a submitted Vulkan image back on the caller's own
// device and queue (the loader opened at run time, nothing linked), and writing PNG files.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

#include <stb_image_write.h>

#include "core/replace_file.h"
#include "platform/vr_sim_internal.h"

namespace vr::detail {
namespace {

// Copies one array layer of a Vulkan image into a byte vector and encodes such pixels as PNG.
// readImage checks the texture, opens the loader, lets lookUp fill a DeviceFns table and hands it
// to copyOut, which submits one copy into a host-visible buffer, waits for it and reads the
// mapping. What copyOut creates belongs to a ReadBack, so an early return cleans up too. writePng
// builds the file in memory before it touches the disk. Failures return false with a message in
// `error`. The constant serves both as bytes per pixel of the copy and as the channel count given
// to the encoder.
constexpr uint32_t kBytesPerPixel = 4;

// The entry points a read-back needs, looked up through the caller's instance and device.
struct DeviceFns {
    PFN_vkGetPhysicalDeviceMemoryProperties memoryProperties = nullptr;
    PFN_vkCreateCommandPool createCommandPool = nullptr;
    PFN_vkDestroyCommandPool destroyCommandPool = nullptr;
    PFN_vkAllocateCommandBuffers allocateCommandBuffers = nullptr;
    PFN_vkCreateBuffer createBuffer = nullptr;
    PFN_vkDestroyBuffer destroyBuffer = nullptr;
    PFN_vkGetBufferMemoryRequirements bufferRequirements = nullptr;
    PFN_vkAllocateMemory allocateMemory = nullptr;
    PFN_vkFreeMemory freeMemory = nullptr;
    PFN_vkBindBufferMemory bindBufferMemory = nullptr;
    PFN_vkMapMemory mapMemory = nullptr;
    PFN_vkUnmapMemory unmapMemory = nullptr;
    PFN_vkBeginCommandBuffer beginCommandBuffer = nullptr;
    PFN_vkEndCommandBuffer endCommandBuffer = nullptr;
    PFN_vkCmdPipelineBarrier cmdPipelineBarrier = nullptr;
    PFN_vkCmdCopyImageToBuffer cmdCopyImageToBuffer = nullptr;
    PFN_vkCreateFence createFence = nullptr;
    PFN_vkDestroyFence destroyFence = nullptr;
    PFN_vkQueueSubmit queueSubmit = nullptr;
    PFN_vkWaitForFences waitForFences = nullptr;
};

bool lookUp(void* lib, const VulkanTexture& t, DeviceFns& f) {
    auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(lib, "vkGetInstanceProcAddr"));
    if (!gipa) return false;
    auto gdpa = reinterpret_cast<PFN_vkGetDeviceProcAddr>(gipa(t.instance, "vkGetDeviceProcAddr"));
    // A physical-device function belongs to the instance, so it can't come from
    // vkGetDeviceProcAddr like the entries below.
    f.memoryProperties = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
        gipa(t.instance, "vkGetPhysicalDeviceMemoryProperties"));
    if (!gdpa || !f.memoryProperties) return false;
    bool ok = true;
    // Takes the pointer type from the field it fills, so the compiler can't notice a name paired
    // with the wrong field. One missing entry leaves `ok` false for good, and copyOut then never
    // runs.
    auto dev = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(gdpa(t.device, name));
        ok = ok && fn;
    };
    dev(f.createCommandPool, "vkCreateCommandPool");
    dev(f.destroyCommandPool, "vkDestroyCommandPool");
    dev(f.allocateCommandBuffers, "vkAllocateCommandBuffers");
    dev(f.createBuffer, "vkCreateBuffer");
    dev(f.destroyBuffer, "vkDestroyBuffer");
    dev(f.bufferRequirements, "vkGetBufferMemoryRequirements");
    dev(f.allocateMemory, "vkAllocateMemory");
    dev(f.freeMemory, "vkFreeMemory");
    dev(f.bindBufferMemory, "vkBindBufferMemory");
    dev(f.mapMemory, "vkMapMemory");
    dev(f.unmapMemory, "vkUnmapMemory");
    dev(f.beginCommandBuffer, "vkBeginCommandBuffer");
    dev(f.endCommandBuffer, "vkEndCommandBuffer");
    dev(f.cmdPipelineBarrier, "vkCmdPipelineBarrier");
    dev(f.cmdCopyImageToBuffer, "vkCmdCopyImageToBuffer");
    dev(f.createFence, "vkCreateFence");
    dev(f.destroyFence, "vkDestroyFence");
    dev(f.queueSubmit, "vkQueueSubmit");
    dev(f.waitForFences, "vkWaitForFences");
    return ok;
}

// What one read-back made, destroyed in reverse whatever happened.
struct ReadBack {
    // Held by reference: the table must outlive this object, because the destructor calls through
    // it.
    const DeviceFns& f;
    VkDevice device;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    // Null handles mark steps that were never reached. The buffer goes before the memory bound to
    // it, and destroying the pool also frees the command buffer allocated from it, which is why
    // that has no field here.
    ~ReadBack() {
        if (fence) f.destroyFence(device, fence, nullptr);
        if (buffer) f.destroyBuffer(device, buffer, nullptr);
        if (memory) f.freeMemory(device, memory, nullptr);
        if (pool) f.destroyCommandPool(device, pool, nullptr);
    }
};

// Blocks until the GPU has finished the copy. Vulkan wants submissions to one queue serialized, so
// no other thread may use t.queue meanwhile. `rgba` changes only on success.
bool copyOut(const DeviceFns& f, const VulkanTexture& t, uint32_t layer, std::vector<uint8_t>& rgba,
             std::string& error) {
    ReadBack rb{f, t.device};
    // Widened before multiplying, so the product is 64-bit: 2048 x 2048 x 4 is 16777216 bytes,
    // while 40000 x 40000 x 4 would wrap in 32 bits.
    const VkDeviceSize size = VkDeviceSize(t.width) * t.height * kBytesPerPixel;
    VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pci.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    // Command buffers from this pool may only be submitted to queues of this family, so it has to
    // be the family of t.queue.
    pci.queueFamilyIndex = t.queueFamily;
    if (f.createCommandPool(t.device, &pci, nullptr, &rb.pool) != VK_SUCCESS) {
        error = "vkCreateCommandPool failed";
        return false;
    }
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = size;
    bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (f.createBuffer(t.device, &bci, nullptr, &rb.buffer) != VK_SUCCESS) {
        error = "vkCreateBuffer failed";
        return false;
    }
    VkMemoryRequirements req{};
    f.bufferRequirements(t.device, rb.buffer, &req);
    VkPhysicalDeviceMemoryProperties props{};
    f.memoryProperties(t.physicalDevice, &props);
    // Coherent memory lets the mapping be read without vkInvalidateMappedMemoryRanges.
    const VkMemoryPropertyFlags want =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    uint32_t type = UINT32_MAX;
    // Takes the lowest type that the buffer allows and that has both flags. With memoryTypeBits
    // 0b110, type 1 device-local only and type 2 visible and coherent, the result is 2.
    for (uint32_t i = 0; i < props.memoryTypeCount && type == UINT32_MAX; ++i)
        if ((req.memoryTypeBits & (1u << i)) && (props.memoryTypes[i].propertyFlags & want) == want)
            type = i;
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = type;
    // The type is tested first, so UINT32_MAX, meaning none found, never reaches vkAllocateMemory.
    if (type == UINT32_MAX || f.allocateMemory(t.device, &mai, nullptr, &rb.memory) != VK_SUCCESS ||
        f.bindBufferMemory(t.device, rb.buffer, rb.memory, 0) != VK_SUCCESS) {
        error = "no host-visible memory for the read-back";
        return false;
    }
    VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cai.commandPool = rb.pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    if (f.allocateCommandBuffers(t.device, &cai, &cmd) != VK_SUCCESS) {
        error = "vkAllocateCommandBuffers failed";
        return false;
    }
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    f.beginCommandBuffer(cmd, &begin);
    // Waits for everything the queue ran before: the frame that drew the image.
    VkMemoryBarrier before{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    before.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    before.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    f.cmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                         1, &before, 0, nullptr, 0, nullptr);
    // The zeroed bufferRowLength and bufferImageHeight mean tightly packed rows, which is the
    // layout `size` was computed for.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, layer, 1};
    region.imageExtent = {t.width, t.height, 1};
    // No barrier here changes the layout, so the caller must hand the image over already in
    // TRANSFER_SRC_OPTIMAL; it is still in that layout afterwards.
    f.cmdCopyImageToBuffer(cmd, t.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, rb.buffer, 1,
                           &region);
    VkMemoryBarrier after{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    // The fence tells that the copy has ended but doesn't make its writes visible to the CPU; this
    // barrier to the host stage does.
    after.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    after.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    f.cmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                         &after, 0, nullptr, 0, nullptr);
    if (f.endCommandBuffer(cmd) != VK_SUCCESS) {
        error = "vkEndCommandBuffer failed";
        return false;
    }
    VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (f.createFence(t.device, &fci, nullptr, &rb.fence) != VK_SUCCESS) {
        error = "vkCreateFence failed";
        return false;
    }
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    VkResult r = f.queueSubmit(t.queue, 1, &si, rb.fence);
    if (r != VK_SUCCESS) {
        error = "vkQueueSubmit " + std::to_string(int(r));
        // Nothing was queued, so nothing waits on what the destructor frees.
        return false;
    }
    // The wait has to come before the mapping is read and before the destructor frees the buffer
    // and pool the copy uses.
    r = f.waitForFences(t.device, 1, &rb.fence, VK_TRUE, UINT64_MAX);
    if (r != VK_SUCCESS) {
        error = "vkWaitForFences " + std::to_string(int(r));
        return false;
    }
    void* mapped = nullptr;
    if (f.mapMemory(t.device, rb.memory, 0, size, 0, &mapped) != VK_SUCCESS) {
        error = "vkMapMemory failed";
        return false;
    }
    // Bytes are taken in the image's own channel order, without conversion: a BGRA image would
    // arrive as BGRA.
    rgba.assign(static_cast<const uint8_t*>(mapped), static_cast<const uint8_t*>(mapped) + size);
    f.unmapMemory(t.device, rb.memory);
    return true;
}

void appendBytes(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    out->insert(out->end(), static_cast<const uint8_t*>(data),
                static_cast<const uint8_t*>(data) + size);
}

}  // namespace

bool readImage(const VulkanTexture& t, uint32_t layer, std::vector<uint8_t>& rgba,
               std::string& error) {
    // queueFamily and layer aren't tested, since 0 is a valid value for both.
    if (!t.image || !t.device || !t.physicalDevice || !t.instance || !t.queue || !t.width ||
        !t.height) {
        error = "incomplete texture";
        return false;
    }
    void* lib = ::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        error = "no libvulkan";
        return false;
    }
    DeviceFns f;
    // The pointers in `f` lead into the library, so copyOut and its ReadBack must be done before
    // dlclose.
    bool ok = lookUp(lib, t, f);
    if (!ok)
        error = "missing Vulkan entry points";
    else
        ok = copyOut(f, t, layer, rgba, error);
    ::dlclose(lib);
    return ok;
}

// `rgba` must hold w * h * 4 bytes, rows from the top without padding.
bool writePng(const std::filesystem::path& path, uint32_t w, uint32_t h, const uint8_t* rgba,
              bool replace, std::string& error) {
    std::vector<uint8_t> png;
    if (!stbi_write_png_to_func(appendBytes, &png, int(w), int(h), int(kBytesPerPixel), rgba,
                                int(w * kBytesPerPixel))) {
        error = "PNG encoding failed";
        return false;
    }
    std::error_code ec;
    // The result is ignored on purpose of flow: a bare file name has an empty parent, and a
    // directory that can't be made shows up as a failed write below.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (replace)
        return replacefile::replaceWith(path.string(), png.data(), png.size(),
                                        replacefile::PartName::Shared, error);
    FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = f && std::fwrite(png.data(), 1, png.size(), f) == png.size();
    // Buffered bytes may reach the disk only at fclose, so a full disk can surface here after
    // fwrite reported success.
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) error = "can't write " + path.string();
    return ok;
}

// Works byte by byte: "main/left eye" becomes "main_left_eye", and a two-byte UTF-8 letter becomes
// "__". Distinct keys can meet in one name, as "a/b" and "a_b" do.
std::string fileSafe(const std::string& key) {
    std::string o = key;
    for (char& c : o) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!keep) c = '_';
    }
    return o.empty() ? "_" : o;
}

}  // namespace vr::detail
