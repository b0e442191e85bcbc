/*
 * Turns a shape into Vulkan's create-info structures, which live on the stack and point at each
 * other and at the shape's own arrays, then makes one pipeline from them. Nothing is kept after
 * the call, so the shape and what it points to need to last only until it returns.
 */
#include "render/graphics_pipeline.h"

namespace render {

VkResult createGraphicsPipeline(VkDevice device, VkPipelineCache cache,
                                const PipelineShape& shape, VkPipeline& pipeline) {
    VkPipelineShaderStageCreateInfo stages[2] = {
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = shape.vertex;
    stages[0].pName = "main";
    stages[0].pSpecializationInfo = shape.vertexSpec;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = shape.fragment;
    stages[1].pName = "main";
    stages[1].pSpecializationInfo = shape.fragmentSpec;
    const VkVertexInputBindingDescription binding{0, shape.stride, VK_VERTEX_INPUT_RATE_VERTEX};
    VkPipelineVertexInputStateCreateInfo vi{
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    // With stride 0 both counts stay zero and attrs is ignored; the vertex shader then has to make
    // its positions without vertex input, for example from the vertex index.
    if (shape.stride != 0) {
        vi.vertexBindingDescriptionCount = 1;
        vi.pVertexBindingDescriptions = &binding;
        vi.vertexAttributeDescriptionCount = shape.attrCount;
        vi.pVertexAttributeDescriptions = shape.attrs;
    }
    VkPipelineInputAssemblyStateCreateInfo ia{
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = shape.topology;
    VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    // The counts are fixed here although the rectangles are dynamic; the null viewport and scissor
    // pointers are allowed because of the dynamic states below.
    vp.viewportCount = 1;
    vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.polygonMode = shape.polygon;
    rs.cullMode = shape.cull;
    rs.frontFace = shape.frontFace;
    // Widths other than 1.0 need the wideLines feature.
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms{
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    // Each sample count flag has the value of its count, so 4 becomes VK_SAMPLE_COUNT_4_BIT; the
    // number must be a power of two.
    ms.rasterizationSamples = VkSampleCountFlagBits(shape.samples);
    ms.alphaToCoverageEnable = shape.alphaToCoverage;
    VkPipelineColorBlendStateCreateInfo cb{
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    // Has to equal the number of colour attachments in the subpass.
    cb.attachmentCount = 1;
    cb.pAttachments = &shape.blend;
    for (int k = 0; k < 4; ++k) cb.blendConstants[k] = shape.blendConstants[k];
    const VkDynamicState dyn[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dy{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dy.dynamicStateCount = 2;
    dy.pDynamicStates = dyn;
    VkGraphicsPipelineCreateInfo gi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    gi.stageCount = 2;
    gi.pStages = stages;
    gi.pVertexInputState = &vi;
    gi.pInputAssemblyState = &ia;
    gi.pViewportState = &vp;
    gi.pRasterizationState = &rs;
    gi.pMultisampleState = &ms;
    gi.pDepthStencilState = shape.depth;
    gi.pColorBlendState = &cb;
    gi.pDynamicState = &dy;
    gi.layout = shape.layout;
    gi.renderPass = shape.pass;
    pipeline = VK_NULL_HANDLE;
    const VkResult rc = vkCreateGraphicsPipelines(device, cache, 1, &gi, nullptr, &pipeline);
    if (rc != VK_SUCCESS) pipeline = VK_NULL_HANDLE;
    return rc;
}

}  // namespace render
