// One image memory barrier, recorded alone. Records into a command buffer the caller owns and
// records on its own thread.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

namespace render {

// Records one vkCmdPipelineBarrier with a single image barrier over levels
// [baseLevel, baseLevel + levels) and layers [0, layers), queue ownership unchanged.
inline void imageBarrier(VkCommandBuffer cmd, VkImage image, VkAccessFlags srcAccess,
                         VkAccessFlags dstAccess, VkImageLayout oldLayout, VkImageLayout newLayout,
                         VkImageAspectFlags aspect, uint32_t layers, VkPipelineStageFlags srcStage,
                         VkPipelineStageFlags dstStage, uint32_t baseLevel = 0,
                         uint32_t levels = 1) {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = srcAccess;
    b.dstAccessMask = dstAccess;
    b.oldLayout = oldLayout;
    b.newLayout = newLayout;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {aspect, baseLevel, levels, 0, layers};
    vkCmdPipelineBarrier(cmd, srcStage, dstStage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

}  // namespace render
