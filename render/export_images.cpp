// The exported eye images a compositor in another process reads: their creation with memory
// exported as file descriptors, the views and framebuffers for drawing straight into them, and
// the copy of a finished frame into one of them.
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "render/renderer.h"
#include "render/vk_barrier.h"

namespace {

constexpr VkFormat kExportFormat = VK_FORMAT_R8G8B8A8_SRGB;
constexpr uint32_t kCopyUsage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
constexpr uint32_t kSystemUsage = kCopyUsage | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
// The bits add up as 1 + 2 + 4 = 7 for copying and sampling, and the colour attachment bit adds 16
// for 23. Changing either set stops the build here.
static_assert(kCopyUsage == 7 && kSystemUsage == 23);

}  // namespace

// Only system mode builds framebuffers over these images, so only there do they need the colour
// attachment bit. recordExportCopy needs no more than the transfer bits.
uint32_t HslRenderer::exportUsage() const { return systemMode ? kSystemUsage : kCopyUsage; }

// The subsampled flag needs all three conditions: a smooth foveated pass that draws directly into
// the exported image in system mode. If one is false, the image gets no create flags.
uint32_t HslRenderer::exportCreateFlags() const {
    return systemMode && directExport && smoothFoveation ? VK_IMAGE_CREATE_SUBSAMPLED_BIT_EXT : 0;
}

// Replaces whatever `images` holds with `count` exported images, one array layer per view, and
// fills in the memory type and device UUID that go with them. A false return after an image fails
// means the partly built set went through destroyExportImages. The caller must provide 16 writable
// bytes for the UUID.
bool HslRenderer::createExportImages(uint32_t count, std::vector<ExportImage>& images,
                                     uint32_t& memoryTypeIndex, uint8_t deviceUuid[16]) {
    if (!images.empty()) destroyExportImages(images);
    if (!device_) return false;
    auto getFd =
        reinterpret_cast<PFN_vkGetMemoryFdKHR>(vkGetDeviceProcAddr(device_, "vkGetMemoryFdKHR"));
    if (!getFd) {
        std::fprintf(stderr, "[render] system mode: no VK_KHR_external_memory_fd\n");
        return false;
    }
    // Opaque file descriptors can be imported only on the same physical device, so its UUID is
    // handed out with the images.
    VkPhysicalDeviceIDProperties idp{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES};
    VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    p2.pNext = &idp;
    vkGetPhysicalDeviceProperties2(physical_, &p2);
    std::memcpy(deviceUuid, idp.deviceUUID, VK_UUID_SIZE);

    for (uint32_t i = 0; i < count; ++i) {
        VkExternalMemoryImageCreateInfo ext{VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO};
        ext.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
        VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        ci.pNext = &ext;
        ci.flags = exportCreateFlags();
        ci.imageType = VK_IMAGE_TYPE_2D;
        ci.format = kExportFormat;
        ci.extent = {eyeWidth, eyeHeight, 1};
        ci.mipLevels = 1;
        ci.arrayLayers = views;
        ci.samples = VK_SAMPLE_COUNT_1_BIT;
        ci.tiling = VK_IMAGE_TILING_OPTIMAL;
        ci.usage = exportUsage();
        ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        ExportImage e;
        bool ok = vkCreateImage(device_, &ci, nullptr, &e.image) == VK_SUCCESS;
        if (ok) {
            VkMemoryRequirements req{};
            vkGetImageMemoryRequirements(device_, e.image, &req);
            uint32_t type = 0;
            // Takes the first device-local type the image allows. With memoryTypeBits 0b0110 and
            // only type 2 device-local, type 0 fails the mask, type 1 fails the property test and
            // type 2 is chosen.
            for (uint32_t t = 0; t < memProps.memoryTypeCount; ++t) {
                if ((req.memoryTypeBits & (1u << t)) &&
                    (memProps.memoryTypes[t].propertyFlags &
                     VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) {
                    type = t;
                    break;
                }
            }
            // The allocation belongs to this one image, which is why its size is exactly the
            // required size and the bind offset is 0. The export info must be chained at
            // allocation, or no descriptor can be obtained from the memory later.
            VkMemoryDedicatedAllocateInfo ded{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
            ded.image = e.image;
            VkExportMemoryAllocateInfo exp{VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO};
            exp.pNext = &ded;
            exp.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
            VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
            ai.pNext = &exp;
            ai.allocationSize = req.size;
            ai.memoryTypeIndex = type;
            ok = vkAllocateMemory(device_, &ai, nullptr, &e.memory) == VK_SUCCESS;
            if (ok) ok = vkBindImageMemory(device_, e.image, e.memory, 0) == VK_SUCCESS;
            if (ok) {
                VkMemoryGetFdInfoKHR fi{VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR};
                fi.memory = e.memory;
                fi.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
                int fd = -1;
                // Resetting to -1 on failure keeps an undefined value from being closed later as
                // if it were a descriptor. A successful call gives this process a new descriptor
                // that it must close.
                if (getFd(device_, &fi, &fd) != VK_SUCCESS) fd = -1;
                e.fd = fd;
                ok = fd >= 0;
            }
            // Importing opaque memory requires the same allocation size and memory type index, so
            // both are recorded.
            e.size = req.size;
            memoryTypeIndex = type;
        }
        // Pushed even when a step failed, so that the cleanup below also releases the handles this
        // image did get.
        images.push_back(e);
        if (!ok) {
            std::fprintf(stderr, "[render] export image %u could not be made\n", i);
            destroyExportImages(images);
            return false;
        }
    }
    // These two lists run parallel to `images` by index. They must be filled before
    // createExportFramebuffers, which walks exportVkImages. No image has a defined layout yet, so
    // each starts as not initialised.
    exportVkImages.clear();
    for (const ExportImage& e : images) exportVkImages.push_back(e.image);
    exportInitialised.assign(images.size(), false);
    if (systemMode) createExportFramebuffers();
    return true;
}

void HslRenderer::destroyExportImages(std::vector<ExportImage>& images) {
    if (images.empty()) return;
    // If the wait fails, nothing is released and the lists stay as they are, because destroying an
    // image the GPU still uses is invalid. Without a device, only the descriptors are closed.
    if (device_ && !waitGpuIdle(longWaitNs, "export images")) return;  // may still be in use
    for (ExportImage& e : images) {
        if (e.fd >= 0) close(e.fd);
        if (device_ && e.image) vkDestroyImage(device_, e.image, nullptr);
        if (device_ && e.memory) vkFreeMemory(device_, e.memory, nullptr);
    }
    destroyExportFramebuffers();
    images.clear();
    exportVkImages.clear();
    exportInitialised.clear();
    targetImage = -1;
}

// Builds one view and one framebuffer per exported image, all or nothing: on failure both lists
// end up empty while the images themselves remain. It does nothing until exportPass exists, and
// calling it again replaces the earlier set.
void HslRenderer::createExportFramebuffers() {
    destroyExportFramebuffers();
    if (!device_ || !exportPass || exportVkImages.empty()) return;
    // Without direct export the smooth-foveation pass writes the image: only its view.
    const bool viewOnly = smoothFoveation && !directExport;
    bool ok = true;
    for (VkImage image : exportVkImages) {
        VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
        vi.format = kExportFormat;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, views};
        VkImageView view = VK_NULL_HANDLE;
        if (vkCreateImageView(device_, &vi, nullptr, &view) != VK_SUCCESS) {
            ok = false;
            break;
        }
        // Stored before the framebuffer is attempted, so a failure further down still finds this
        // view and destroys it.
        exportViews.push_back(view);
        std::vector<VkImageView> att;
        if (viewOnly)
            att = {view};
        else if (samples > 1)
            att = {msaaColor.view, depth.view, view};
        else
            att = {view, depth.view};
        // Attachment order has to match exportPass. With one sample and foveation the list is
        // image, depth, density map; with four samples it is multisampled colour, depth, image as
        // third, then density map.
        if (foveated && !viewOnly) att.push_back(densityMap.view);
        // A target that has not been created yet has a null view, which counts as failure instead
        // of reaching vkCreateFramebuffer.
        for (VkImageView a : att) ok = ok && a != VK_NULL_HANDLE;
        VkFramebuffer fb = VK_NULL_HANDLE;
        if (ok) {
            VkFramebufferCreateInfo fi{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
            fi.renderPass = exportPass;
            fi.attachmentCount = uint32_t(att.size());
            fi.pAttachments = att.data();
            fi.width = eyeWidth;
            fi.height = eyeHeight;
            fi.layers = 1;
            ok = vkCreateFramebuffer(device_, &fi, nullptr, &fb) == VK_SUCCESS;
        }
        if (!ok) break;
        exportFramebuffers.push_back(fb);
    }
    if (!ok) {
        destroyExportFramebuffers();
        return;
    }
    std::fprintf(stderr, "[render] frames drawn straight into the compositor's %zu images (no copy)\n",
                 exportFramebuffers.size());
}

void HslRenderer::destroyExportFramebuffers() {
    for (VkFramebuffer fb : exportFramebuffers)
        if (fb) vkDestroyFramebuffer(device_, fb, nullptr);
    for (VkImageView v : exportViews)
        if (v) vkDestroyImageView(device_, v, nullptr);
    exportFramebuffers.clear();
    exportViews.clear();
    exportTarget = -1;
}

// Records into frameCmd, so the command buffer must be recording and outside a render pass.
// `index` is not checked and must lie within exportVkImages. The copy converts nothing and covers
// every view layer at full eye size.
void HslRenderer::recordExportCopy(uint32_t index) {
    VkImage dst = exportVkImages[index];
    const bool first = !exportInitialised[index];
    // The finished eye image ends its pass as a transfer source.
    render::imageBarrier(frameCmd, finalColor.image, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                         VK_ACCESS_TRANSFER_READ_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT, views,
                         VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT);
    // On first use the old layout is UNDEFINED, since the image has never been transitioned; its
    // contents may be discarded because the copy overwrites all of it. Later copies start from
    // GENERAL, the layout the last barrier below leaves behind.
    render::imageBarrier(frameCmd, dst, VK_ACCESS_MEMORY_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                         first ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_GENERAL,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT, views,
                         VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkImageCopy c{};
    c.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, views};
    c.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, views};
    c.extent = {eyeWidth, eyeHeight, 1};
    vkCmdCopyImage(frameCmd, finalColor.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    render::imageBarrier(frameCmd, dst, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_MEMORY_READ_BIT,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                         VK_IMAGE_ASPECT_COLOR_BIT, views, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
    // Set when the commands are recorded, so a later recording names GENERAL as the old layout.
    // That holds only if this command buffer is executed first.
    exportInitialised[index] = true;
}
