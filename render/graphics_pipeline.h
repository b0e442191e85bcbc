// One graphics pipeline of the renderer's fixed shape: a vertex and a fragment stage, at most
// one vertex binding, viewport and scissor set at draw time, one colour attachment. Callable
// on any thread that may create objects on the device.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

namespace render {

// What differs between the renderer's graphics pipelines.
struct PipelineShape {
    VkShaderModule vertex = VK_NULL_HANDLE;
    VkShaderModule fragment = VK_NULL_HANDLE;
    const VkSpecializationInfo* vertexSpec = nullptr;
    const VkSpecializationInfo* fragmentSpec = nullptr;
    // One binding of `stride` bytes a vertex with `attrCount` attributes; none when zero.
    uint32_t stride = 0;
    const VkVertexInputAttributeDescription* attrs = nullptr;
    uint32_t attrCount = 0;
    VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPolygonMode polygon = VK_POLYGON_MODE_FILL;
    VkCullModeFlags cull = VK_CULL_MODE_NONE;
    VkFrontFace frontFace = VK_FRONT_FACE_CLOCKWISE;
    uint32_t samples = 1;
    VkBool32 alphaToCoverage = VK_FALSE;
    // Null: the pass has no depth attachment.
    const VkPipelineDepthStencilStateCreateInfo* depth = nullptr;
    VkPipelineColorBlendAttachmentState blend{};
    float blendConstants[4] = {0, 0, 0, 0};
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkRenderPass pass = VK_NULL_HANDLE;
};

// Creates the pipeline of `shape` for subpass 0 of its pass through `cache` (may be null)
// into `pipeline`, which is VK_NULL_HANDLE when creation fails; returns Vulkan's result.
// The caller owns the pipeline.
VkResult createGraphicsPipeline(VkDevice device, VkPipelineCache cache,
                                const PipelineShape& shape, VkPipeline& pipeline);

}  // namespace render
