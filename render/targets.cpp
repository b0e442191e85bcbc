// Eye targets: the two-layer colour, MSAA and depth images, the scene and colour-only render
// passes, the fragment density map, the smooth-foveation pass, the shared samplers, default
// textures and shared buffers. Owning thread only; setFoveationStrength may wait for idle.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render/foveation.h"
#include "render/graphics_pipeline.h"
#include "render/renderer.h"
#include "render/vk_barrier.h"

namespace {

// Builds the images, framebuffers and passes for drawing both eyes at once, then keeps the density
// map in step with gaze and strength. createTargets is the hub: it makes the smooth pass if
// wanted, then the passes, then images matching the foveation mode those passes settled on. With
// smooth foveation the scene resolves into fovSource and recordFovPass filters that into another
// image; otherwise the scene pass writes finalColor itself. Density data is uploaded once and
// shifted by offsets, or rewritten by updateDensity when its key changes. destroyTargets must run
// before createTargets is called again, since handles are overwritten without being released.
constexpr VkFormat kColorFormat = VK_FORMAT_R8G8B8A8_SRGB;
// Views in this format read the stored sRGB bytes with no decode to linear. They are legal on an
// sRGB image only because finalColor is created with the mutable-format flag.
constexpr VkFormat kLayerViewFormat = VK_FORMAT_R8G8B8A8_UNORM;
constexpr VkFormat kDepthFormat = VK_FORMAT_D32_SFLOAT;
// Far above the length of a real mip chain, so the upper clamp never hides the small mips.
constexpr float kMaxLod = 1000.0f;
// Two floats, the inverse eye width and height. The pipeline layout's push range and the bytes
// pushed in recordFovPass must both stay at this size.
constexpr uint32_t kFovPushBytes = 8;

const uint32_t kFovVert[] =
#include "render/fov_vert.inc"
    ;
const uint32_t kFovFrag[] =
#include "render/fov_frag.inc"
    ;

// One subpass drawing the views of `mask` (the mask pointed to must outlive the result).
VkRenderPassMultiviewCreateInfo multiviewInfo(const uint32_t& mask) {
    VkRenderPassMultiviewCreateInfo mv{VK_STRUCTURE_TYPE_RENDER_PASS_MULTIVIEW_CREATE_INFO};
    mv.subpassCount = 1;
    mv.pViewMasks = &mask;
    // The correlation mask repeats the view mask: it tells the driver that these views look at
    // nearly the same scene and may be rendered together.
    mv.correlationMaskCount = 1;
    mv.pCorrelationMasks = &mask;
    return mv;
}

}  // namespace

// Makes the clear, draw and resolve pass with colour at attachment 0 and depth at 1; with MSAA the
// resolve target follows at 2. The framebuffer in createTargets must list its views in this same
// order. It has a side effect: when the foveated form can't be made it clears `foveated` and
// builds the plain form, so callers must read that flag again afterwards. Returns null when the
// plain form fails too.
VkRenderPass HslRenderer::sceneRenderPass(VkImageLayout finalLayout, bool forExport) {
    const bool ms = samples > 1;
    const VkSampleCountFlagBits sc = VkSampleCountFlagBits(samples);
    // One bit per view: 2 views give (1 << 2) - 1 = 3, so each draw is broadcast to layers 0 and
    // 1.
    const uint32_t mask = (1u << views) - 1;
    VkAccessFlags dstAccess = VK_ACCESS_TRANSFER_READ_BIT;
    VkPipelineStageFlags dstStage = VK_PIPELINE_STAGE_TRANSFER_BIT;
    // A shader-read final layout means the smooth pass samples the result, so the outgoing
    // dependency must cover fragment reads; any other layout gets the transfer form.
    if (finalLayout == VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL) {
        dstAccess = VK_ACCESS_SHADER_READ_BIT;
        dstStage = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
    }
    // The export pass keeps the main pass's dependencies: pipelines made for the main pass
    // draw in it only while both passes stay compatible. The compositor's reads are ordered
    // by the frame's completion, not by this pass.
    (void)forExport;
    // With MSAA, attachment 0 is only an intermediate: its samples are resolved inside the pass
    // and then dropped, which lets the image be transient. The final layout and the store then
    // belong to the resolve attachment instead.
    const VkImageLayout colorFinal = ms ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL : finalLayout;
    const VkAttachmentStoreOp colorStore =
        ms ? VK_ATTACHMENT_STORE_OP_DONT_CARE : VK_ATTACHMENT_STORE_OP_STORE;

    // The second-version structures carry the view mask in the subpass itself, so multiviewInfo
    // isn't needed on this path.
    if (foveated) {
        VkAttachmentDescription2 att[4]{};
        for (auto& a : att) a.sType = VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2;
        att[0] = {VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2,
                  nullptr,
                  0,
                  kColorFormat,
                  sc,
                  VK_ATTACHMENT_LOAD_OP_CLEAR,
                  colorStore,
                  VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                  VK_ATTACHMENT_STORE_OP_DONT_CARE,
                  VK_IMAGE_LAYOUT_UNDEFINED,
                  colorFinal};
        // Depth is cleared at the start and never stored, since nothing reads it after the pass.
        // That is what allows its image to have transient usage.
        att[1] = {VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2,
                  nullptr,
                  0,
                  kDepthFormat,
                  sc,
                  VK_ATTACHMENT_LOAD_OP_CLEAR,
                  VK_ATTACHMENT_STORE_OP_DONT_CARE,
                  VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                  VK_ATTACHMENT_STORE_OP_DONT_CARE,
                  VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
        uint32_t n = 2;
        if (ms)
            att[n++] = {VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2,
                        nullptr,
                        0,
                        kColorFormat,
                        VK_SAMPLE_COUNT_1_BIT,
                        VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                        VK_ATTACHMENT_STORE_OP_STORE,
                        VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                        VK_ATTACHMENT_STORE_OP_DONT_CARE,
                        VK_IMAGE_LAYOUT_UNDEFINED,
                        finalLayout};
        // The density map goes last, so its index depends on the sample count: 2 without MSAA, 3
        // with it. The framebuffer appends its view last for the same reason.
        const uint32_t densityIndex = n;
        // The map is an input, so it is loaded and keeps its layout. It must already be in the
        // density-map layout when the pass begins, which the closing barriers in uploadDensity and
        // updateDensity bring about.
        att[n++] = {VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2,
                    nullptr,
                    0,
                    densityFormat,
                    VK_SAMPLE_COUNT_1_BIT,
                    VK_ATTACHMENT_LOAD_OP_LOAD,
                    VK_ATTACHMENT_STORE_OP_DONT_CARE,
                    VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                    VK_ATTACHMENT_STORE_OP_DONT_CARE,
                    VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT,
                    VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT};
        VkAttachmentReference2 colorRef{VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, 0,
                                        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                        VK_IMAGE_ASPECT_COLOR_BIT};
        VkAttachmentReference2 depthRef{VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, 1,
                                        VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                                        VK_IMAGE_ASPECT_DEPTH_BIT};
        // Index 2 is the resolve target only with MSAA. Without it that slot holds the density
        // map, so this reference must then stay unused.
        VkAttachmentReference2 resolveRef{VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, 2,
                                          VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                          VK_IMAGE_ASPECT_COLOR_BIT};
        VkSubpassDescription2 sub{VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2};
        sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        sub.viewMask = mask;
        sub.colorAttachmentCount = 1;
        sub.pColorAttachments = &colorRef;
        sub.pResolveAttachments = ms ? &resolveRef : nullptr;
        sub.pDepthStencilAttachment = &depthRef;
        // Makes the colour writes, resolves included, visible to the stage that reads the image
        // after the pass.
        VkSubpassDependency2 dep{VK_STRUCTURE_TYPE_SUBPASS_DEPENDENCY_2};
        dep.srcSubpass = 0;
        dep.dstSubpass = VK_SUBPASS_EXTERNAL;
        dep.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        dep.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        dep.dstStageMask = dstStage;
        dep.dstAccessMask = dstAccess;
        VkRenderPassFragmentDensityMapCreateInfoEXT fdm{
            VK_STRUCTURE_TYPE_RENDER_PASS_FRAGMENT_DENSITY_MAP_CREATE_INFO_EXT};
        fdm.fragmentDensityMapAttachment = {densityIndex,
                                            VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT};
        VkRenderPassCreateInfo2 rp{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2};
        rp.pNext = &fdm;
        rp.attachmentCount = n;
        rp.pAttachments = att;
        rp.subpassCount = 1;
        rp.pSubpasses = &sub;
        rp.dependencyCount = 1;
        rp.pDependencies = &dep;
        rp.correlatedViewMaskCount = 1;
        rp.pCorrelatedViewMasks = &mask;
        VkRenderPass pass = VK_NULL_HANDLE;
        // On failure control falls through to the plain pass below. Clearing `foveated` here keeps
        // the later image and framebuffer steps from adding a density map that the plain pass has
        // no slot for.
        if (vkCreateRenderPass2(device_, &rp, nullptr, &pass) == VK_SUCCESS) return pass;
        std::fprintf(stderr, "[render] foveated render pass failed: foveation off\n");
        foveated = false;
        destroy(densityMap);
    }

    VkAttachmentDescription att[3]{};
    att[0] = {0,
              kColorFormat,
              sc,
              VK_ATTACHMENT_LOAD_OP_CLEAR,
              colorStore,
              VK_ATTACHMENT_LOAD_OP_DONT_CARE,
              VK_ATTACHMENT_STORE_OP_DONT_CARE,
              VK_IMAGE_LAYOUT_UNDEFINED,
              colorFinal};
    att[1] = {0,
              kDepthFormat,
              sc,
              VK_ATTACHMENT_LOAD_OP_CLEAR,
              VK_ATTACHMENT_STORE_OP_DONT_CARE,
              VK_ATTACHMENT_LOAD_OP_DONT_CARE,
              VK_ATTACHMENT_STORE_OP_DONT_CARE,
              VK_IMAGE_LAYOUT_UNDEFINED,
              VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    // Filled in whatever the sample count, but counted only with MSAA: attachmentCount is 2
    // otherwise, and the pass never sees this entry.
    att[2] = {0,
              kColorFormat,
              VK_SAMPLE_COUNT_1_BIT,
              VK_ATTACHMENT_LOAD_OP_DONT_CARE,
              VK_ATTACHMENT_STORE_OP_STORE,
              VK_ATTACHMENT_LOAD_OP_DONT_CARE,
              VK_ATTACHMENT_STORE_OP_DONT_CARE,
              VK_IMAGE_LAYOUT_UNDEFINED,
              finalLayout};
    VkAttachmentReference colorRef{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkAttachmentReference depthRef{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    VkAttachmentReference resolveRef{2, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription sub{};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &colorRef;
    sub.pResolveAttachments = ms ? &resolveRef : nullptr;
    sub.pDepthStencilAttachment = &depthRef;
    VkSubpassDependency dep{};
    dep.srcSubpass = 0;
    dep.dstSubpass = VK_SUBPASS_EXTERNAL;
    dep.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dep.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    dep.dstStageMask = dstStage;
    dep.dstAccessMask = dstAccess;
    // Must live until vkCreateRenderPass returns, because both the create info and this structure
    // hold pointers to locals.
    const VkRenderPassMultiviewCreateInfo mv = multiviewInfo(mask);
    VkRenderPassCreateInfo rp{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    rp.pNext = &mv;
    rp.attachmentCount = ms ? 3 : 2;
    rp.pAttachments = att;
    rp.subpassCount = 1;
    rp.pSubpasses = &sub;
    rp.dependencyCount = 1;
    rp.pDependencies = &dep;
    VkRenderPass pass = VK_NULL_HANDLE;
    if (vkCreateRenderPass(device_, &rp, nullptr, &pass) != VK_SUCCESS) {
        std::fprintf(stderr, "[render] scene render pass failed\n");
        return VK_NULL_HANDLE;
    }
    return pass;
}

// A single-sample pass with one colour attachment for the full-screen filter. The old contents are
// not loaded, because the triangle covers every pixel; a draw that left gaps would leave undefined
// pixels there.
VkRenderPass HslRenderer::colorOnlyPass(VkImageLayout finalLayout) {
    VkAttachmentDescription att{0,
                                kColorFormat,
                                VK_SAMPLE_COUNT_1_BIT,
                                VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                                VK_ATTACHMENT_STORE_OP_STORE,
                                VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                                VK_ATTACHMENT_STORE_OP_DONT_CARE,
                                VK_IMAGE_LAYOUT_UNDEFINED,
                                finalLayout};
    VkAttachmentReference colorRef{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription sub{};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &colorRef;
    const bool general = finalLayout == VK_IMAGE_LAYOUT_GENERAL;
    VkSubpassDependency deps[2]{};
    // The incoming dependency makes the scene pass's colour output visible to this pass's fragment
    // shader, which samples it. Without it the filter could read fovSource before the scene has
    // finished writing.
    deps[0].srcSubpass = VK_SUBPASS_EXTERNAL;
    deps[0].dstSubpass = 0;
    deps[0].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    deps[0].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    deps[0].dstStageMask = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
    deps[0].dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    // The outgoing half follows the final layout: a transfer-source image is about to be copied,
    // so transfer reads must wait for the colour writes.
    deps[1].srcSubpass = 0;
    deps[1].dstSubpass = VK_SUBPASS_EXTERNAL;
    deps[1].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    deps[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    deps[1].dstStageMask =
        general ? VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT : VK_PIPELINE_STAGE_TRANSFER_BIT;
    deps[1].dstAccessMask = general ? VK_ACCESS_MEMORY_READ_BIT : VK_ACCESS_TRANSFER_READ_BIT;
    const uint32_t mask = (1u << views) - 1;
    const VkRenderPassMultiviewCreateInfo mv = multiviewInfo(mask);
    VkRenderPassCreateInfo rp{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    rp.pNext = &mv;
    rp.attachmentCount = 1;
    rp.pAttachments = &att;
    rp.subpassCount = 1;
    rp.pSubpasses = &sub;
    rp.dependencyCount = 2;
    rp.pDependencies = deps;
    VkRenderPass pass = VK_NULL_HANDLE;
    if (vkCreateRenderPass(device_, &rp, nullptr, &pass) != VK_SUCCESS) return VK_NULL_HANDLE;
    return pass;
}

// Also run after a resize: passes and the smooth pipeline are kept, while images, views and
// framebuffers are made anew at the current eye size. Handles stay null where a creation fails, so
// users of mainFramebuffer and fovFramebuffer must check them.
void HslRenderer::createTargets() {
    // Read once per process, and only its presence counts: setting the variable to 0 still turns
    // blocky mode on.
    static const bool blocky = std::getenv("OH_BLOCKY_FOV") != nullptr;
    // The smooth pass's pipeline is made before anything depends on it; when it cannot be
    // made, smooth foveation stays off for good and the scene pass writes finalColor.
    if (foveated && !blocky && !fovUnavailable && !fovPipeline && !createFovPass())
        fovUnavailable = true;
    smoothFoveation = render::smoothFoveationFor(foveated, blocky, fovPipeline != VK_NULL_HANDLE);

    // Passes first (they survive a resize): a foveated pass that fails turns foveation off,
    // and the images below are then made without the density-map flags.
    if (!mainPass) {
        // With smooth foveation the next reader is the filter's fragment shader; otherwise the
        // finished image is a copy source.
        mainPass = sceneRenderPass(smoothFoveation ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL
                                                   : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                   false);
        // sceneRenderPass turned foveation off while building for the smooth path, so the pass
        // just made ends in the shader-read layout. With no filter pass to follow, it is replaced
        // by one that ends as a transfer source.
        if (!foveated && smoothFoveation) {
            smoothFoveation = false;
            if (mainPass) vkDestroyRenderPass(device_, mainPass, nullptr);
            mainPass = sceneRenderPass(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, false);
        }
    }
    if (systemMode && !exportPass) {
        // The exported image is written either by the scene pass itself or by the filter. The
        // filter form is needed only when smooth foveation is on and directExport is off.
        exportPass = (!smoothFoveation || directExport)
                         ? sceneRenderPass(VK_IMAGE_LAYOUT_GENERAL, true)
                         : colorOnlyPass(VK_IMAGE_LAYOUT_GENERAL);
    }

    // Images used with density-map offsets must be created with this flag, so it goes on the
    // colour, depth and density images alike.
    const VkImageCreateFlags offsetFlag =
        fdmOffsets ? VK_IMAGE_CREATE_FRAGMENT_DENSITY_MAP_OFFSET_BIT_QCOM : 0;
    // Subsampled images keep coarse regions at their reduced resolution, so they can be read
    // properly only through a sampler with the matching flag. That is why finalColor, which is
    // also copied and viewed per layer, does not get it.
    const VkImageCreateFlags subsampled = smoothFoveation ? VK_IMAGE_CREATE_SUBSAMPLED_BIT_EXT : 0;
    const VkSampleCountFlagBits sc = VkSampleCountFlagBits(samples);
    if (smoothFoveation)
        fovSource =
            createImage2D(eyeWidth, eyeHeight, views, 1, VK_SAMPLE_COUNT_1_BIT, kColorFormat,
                          VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                          VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_VIEW_TYPE_2D_ARRAY,
                          offsetFlag | VK_IMAGE_CREATE_SUBSAMPLED_BIT_EXT);
    finalColor = createImage2D(eyeWidth, eyeHeight, views, 1, VK_SAMPLE_COUNT_1_BIT, kColorFormat,
                               VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                   VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                               VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_VIEW_TYPE_2D_ARRAY,
                               offsetFlag | VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT);
    // Single-layer views for the first two layers at most, the number of slots filled here. The
    // image test in the condition skips the loop when finalColor could not be made.
    for (uint32_t l = 0; l < views && l < 2 && finalColor.image; ++l) {
        VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = finalColor.image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = kLayerViewFormat;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, l, 1};
        if (vkCreateImageView(device_, &vi, nullptr, &layerViews[l]) != VK_SUCCESS)
            layerViews[l] = VK_NULL_HANDLE;
    }
    if (samples > 1)
        msaaColor = createImage2D(
            eyeWidth, eyeHeight, views, 1, sc, kColorFormat,
            VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT,
            VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_VIEW_TYPE_2D_ARRAY, offsetFlag | subsampled);
    depth = createImage2D(
        eyeWidth, eyeHeight, views, 1, sc, kDepthFormat,
        VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT,
        VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_VIEW_TYPE_2D_ARRAY, offsetFlag | subsampled);
    // A new image has undefined contents, so the written flag and key are reset before anything
    // else. With offsets on, writeDensityMap fills it now; with them off, the first updateDensity
    // call does.
    if (foveated) {
        densityWritten = false;
        densityKey = render::kNoDensityKey;
        densityWidth = render::densityMapSide(eyeWidth, densityTexel, fdmOffsets);
        densityHeight = render::densityMapSide(eyeHeight, densityTexel, fdmOffsets);
        densityMap = createImage2D(
            densityWidth, densityHeight, views, 1, VK_SAMPLE_COUNT_1_BIT, densityFormat,
            VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_FRAGMENT_DENSITY_MAP_BIT_EXT,
            VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_VIEW_TYPE_2D_ARRAY, offsetFlag);
        writeDensityMap();
    }

    // From here on the scene's output is whichever image the main pass was built to end in:
    // fovSource for the filter to sample, or finalColor directly.
    const Image& colorTarget = smoothFoveation ? fovSource : finalColor;
    std::vector<VkImageView> att;
    if (samples > 1)
        att = {msaaColor.view, depth.view, colorTarget.view};
    else
        att = {colorTarget.view, depth.view};
    if (foveated) att.push_back(densityMap.view);
    // One missing image would make the framebuffer invalid, so the pass and every attachment view
    // are checked first; otherwise mainFramebuffer is left as it was, which is null after
    // destroyTargets.
    const bool complete = mainPass && std::all_of(att.begin(), att.end(), [](VkImageView v) {
                              return v != VK_NULL_HANDLE;
                          });
    if (complete) {
        VkFramebufferCreateInfo fi{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
        fi.renderPass = mainPass;
        fi.attachmentCount = uint32_t(att.size());
        fi.pAttachments = att.data();
        fi.width = eyeWidth;
        fi.height = eyeHeight;
        // Multiview requires a framebuffer layer count of 1, even though each attachment view
        // spans all the views' layers; the view mask selects the layer.
        fi.layers = 1;
        if (vkCreateFramebuffer(device_, &fi, nullptr, &mainFramebuffer) != VK_SUCCESS)
            mainFramebuffer = VK_NULL_HANDLE;
    }

    if (smoothFoveation && finalColor.view && fovSource.view) {
        VkFramebufferCreateInfo fi{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
        fi.renderPass = fovPass;
        fi.attachmentCount = 1;
        fi.pAttachments = &finalColor.view;
        fi.width = eyeWidth;
        fi.height = eyeHeight;
        fi.layers = 1;
        if (vkCreateFramebuffer(device_, &fi, nullptr, &fovFramebuffer) != VK_SUCCESS)
            fovFramebuffer = VK_NULL_HANDLE;
        // The sampler is left null because the set layout holds fovSampler as an immutable one.
        // The write must be repeated here after each resize, since fovSource has a new view, and
        // no pending command buffer may still be using the set.
        VkDescriptorImageInfo ii{VK_NULL_HANDLE, fovSource.view,
                                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstSet = fovSet;
        w.dstBinding = 0;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w.pImageInfo = &ii;
        vkUpdateDescriptorSets(device_, 1, &w, 0, nullptr);
    }
}

// Releases whatever depends on the eye size and leaves the passes and smooth pipeline alone. The
// GPU must have finished with these objects. Layer views and framebuffers go before the images
// they refer to, and their handles are nulled so that a second call skips them.
void HslRenderer::destroyTargets() {
    for (auto& v : layerViews) {
        if (v) vkDestroyImageView(device_, v, nullptr);
        v = VK_NULL_HANDLE;
    }
    if (mainFramebuffer) vkDestroyFramebuffer(device_, mainFramebuffer, nullptr);
    if (fovFramebuffer) vkDestroyFramebuffer(device_, fovFramebuffer, nullptr);
    mainFramebuffer = fovFramebuffer = VK_NULL_HANDLE;
    for (Image* img : {&msaaColor, &depth, &finalColor, &densityMap, &fovSource}) destroy(*img);
}

// Turns each eye's gaze centre into density-map texels. With a single view both entries come from
// eye 0, so the key built from them never depends on an unused second gaze.
void HslRenderer::fdmCentres(int32_t x[2], int32_t y[2]) const {
    for (int e = 0; e < 2; ++e) {
        const int src = views > 1 ? e : 0;
        x[e] = render::densityCentre(gazeCentres[src][0], eyeWidth, densityTexel);
        y[e] = render::densityCentre(gazeCentres[src][1], eyeHeight, densityTexel);
    }
}

// Uses the same inputs as the key in updateDensity. Once the map has been written and offsets are
// off, comparing this with densityKey shows whether a rewrite is due.
uint64_t HslRenderer::fdmWantKey() const {
    int32_t x[2], y[2];
    fdmCentres(x, y);
    return render::densityKeyFor(x, y, foveationStrength);
}

// Computes the density values for one layer at the current strength. The centre is given in map
// texels, not in eye pixels.
void HslRenderer::densityTexels(float cx, float cy, std::vector<float>& out) const {
    render::densityPairs(foveationStrength, cx, cy, densityTexel, eyeWidth, densityWidth,
                         densityHeight, out);
}

void HslRenderer::packDensity(const std::vector<float>& pairs, std::vector<uint8_t>& out) const {
    render::packDensityPairs(densityFormat, pairs, densityWidth * densityHeight, out);
}

// Writes all layers of the map through its own upload rather than the frame's command buffer.
// `bytes` must hold `views` layers packed one after another, as the single copy region spans them
// all.
void HslRenderer::uploadDensity(const std::vector<uint8_t>& bytes) {
    Buffer host = createBuffer(bytes.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
    if (!host.buffer) return;
    std::memcpy(host.mapped, bytes.data(), bytes.size());
    bool oneShot = false;
    VkCommandBuffer cmd = uploadBegin(oneShot);
    // The host buffer is still owned here, so it is released on this exit; on the normal path it
    // is handed to uploadEnd instead.
    if (!cmd) {
        destroy(host);
        return;
    }
    // An undefined old layout discards the previous contents, which is fine because the copy
    // overwrites the whole map. It also makes this work for a fresh image and for one already in
    // use as a density map.
    render::imageBarrier(cmd, densityMap.image, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                         VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_IMAGE_ASPECT_COLOR_BIT, views, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, views};
    region.imageExtent = {densityWidth, densityHeight, 1};
    vkCmdCopyBufferToImage(cmd, host.buffer, densityMap.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                           1, &region);
    render::imageBarrier(
        cmd, densityMap.image, VK_ACCESS_TRANSFER_WRITE_BIT,
        VK_ACCESS_FRAGMENT_DENSITY_MAP_READ_BIT_EXT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
        VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT, VK_IMAGE_ASPECT_COLOR_BIT, views,
        VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_DENSITY_PROCESS_BIT_EXT);
    uploadEnd(cmd, oneShot, host);
}

// Fills the map for offset mode, where one pattern centred in the map serves all gaze positions
// and densityOffsets moves it. Without offsets the pattern depends on gaze, so only the key is
// reset and updateDensity does the writing.
void HslRenderer::writeDensityMap() {
    if (!foveated || !densityMap.image) return;
    if (!fdmOffsets) {
        densityKey = render::kNoDensityKey;
        return;
    }
    std::vector<float> pairs;
    // Integer halves: a map 33 texels wide is centred on texel 16.
    densityTexels(float(densityWidth / 2), float(densityHeight / 2), pairs);
    std::vector<uint8_t> bytes;
    // The same pattern is packed once per view, giving identical layers; differences between the
    // eyes come from their offsets.
    for (uint32_t l = 0; l < views; ++l) packDensity(pairs, bytes);
    uploadDensity(bytes);
}

// Rewrites the map in the frame's command buffer when gaze or strength has moved it to a new key.
// `cmd` must be outside a render pass, since copies are not allowed inside one, and must come
// before the scene pass that reads the map.
void HslRenderer::updateDensity(VkCommandBuffer cmd) {
    if (!foveated || fdmOffsets || !densityMap.image) return;
    int32_t x[2], y[2];
    fdmCentres(x, y);
    const uint64_t key = render::densityKeyFor(x, y, foveationStrength);
    // Built lazily, so a frame with an unchanged key does no density computation.
    auto layers = [&] {
        std::vector<uint8_t> bytes;
        std::vector<float> pairs;
        for (uint32_t e = 0; e < views; ++e) {
            densityTexels(float(x[e]), float(y[e]), pairs);
            packDensity(pairs, bytes);
        }
        return bytes;
    };
    // The first write goes through uploadDensity, which accepts an image of undefined layout.
    // Later writes can then rely on the map already being in the density-map layout.
    if (!densityWritten) {
        uploadDensity(layers());
        densityWritten = true;
        densityKey = key;
        return;
    }
    if (key == densityKey) return;
    constexpr uint64_t kStagingAlign = 16;
    const std::vector<uint8_t> bytes = layers();
    // Rounds the cursor up to a multiple of 16: a cursor of 100 gives 115 / 16 = 7, so the data
    // starts at 112; a cursor of 96 stays at 96.
    const uint64_t at = (stagingCursor + kStagingAlign - 1) / kStagingAlign * kStagingAlign;
    // When the staging space is used up the map keeps its previous pattern. The key is not updated
    // either, so the next call tries again.
    if (!staging.mapped || at + bytes.size() > kStagingSize) return;
    std::memcpy(static_cast<uint8_t*>(staging.mapped) + at, bytes.data(), bytes.size());
    stagingCursor = at + bytes.size();
    const bool never = densityKey == render::kNoDensityKey && !densityWritten;
    // Waits for earlier density reads before the copy overwrites the map; the barrier after the
    // copy does the reverse for the coming pass.
    render::imageBarrier(
        cmd, densityMap.image, VK_ACCESS_FRAGMENT_DENSITY_MAP_READ_BIT_EXT,
        VK_ACCESS_TRANSFER_WRITE_BIT,
        never ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT,
        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT, views,
        VK_PIPELINE_STAGE_FRAGMENT_DENSITY_PROCESS_BIT_EXT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkBufferImageCopy region{};
    region.bufferOffset = at;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, views};
    region.imageExtent = {densityWidth, densityHeight, 1};
    vkCmdCopyBufferToImage(cmd, staging.buffer, densityMap.image,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    render::imageBarrier(
        cmd, densityMap.image, VK_ACCESS_TRANSFER_WRITE_BIT,
        VK_ACCESS_FRAGMENT_DENSITY_MAP_READ_BIT_EXT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
        VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT, VK_IMAGE_ASPECT_COLOR_BIT, views,
        VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_DENSITY_PROCESS_BIT_EXT);
    // State is changed only after the copy has been recorded, so the early returns above leave the
    // old key in force.
    densityWritten = true;
    densityKey = key;
    densityChanged = true;
}

// Gives, per layer, how far the centred pattern must shift to sit on that eye's gaze. It takes the
// device's offset granularity for each axis, since offsets must be multiples of it.
void HslRenderer::densityOffsets(VkOffset2D out[2]) const {
    for (int l = 0; l < 2; ++l) {
        out[l].x = render::densityOffset(gazeCentres[l][0], eyeWidth, densityTexel, densityWidth,
                                         offsetGranularity[0]);
        out[l].y = render::densityOffset(gazeCentres[l][1], eyeHeight, densityTexel, densityHeight,
                                         offsetGranularity[1]);
    }
}

void HslRenderer::setFoveationStrength(float s) {
    s = render::roundFoveationStrength(s);
    // Compared after rounding, so small changes that round to the current strength cost neither a
    // GPU wait nor a rewrite.
    if (s == foveationStrength) return;
    foveationStrength = s;
    // The integer level follows the strength; lround takes halves away from zero, so a strength of
    // 2.5 is reported as level 3.
    foveationLevel = int32_t(std::lround(s));
    // In offset mode no per-frame rewrite happens, so the map is refilled here, after waiting for
    // frames that may still read it.
    if (foveated && device_ && fdmOffsets && waitGpuIdle(frameWaitNs, "density map"))
        writeDensityMap();
    // Forces a mismatch, so without offsets the next updateDensity writes a map for the new
    // strength.
    densityKey = render::kNoDensityKey;
}

// Whole-step form of setFoveationStrength: level 5 is clamped to 3 and becomes strength 3.0. The
// early return compares strengths, not levels, so going from strength 2.6 (level 3) to level 3
// still takes effect.
void HslRenderer::setFoveationLevel(int32_t level) {
    foveationLevel = std::clamp(level, 0, 3);
    const float s = float(foveationLevel);
    if (s == foveationStrength) return;
    foveationStrength = s;
    if (foveated && device_ && fdmOffsets && waitGpuIdle(frameWaitNs, "density map"))
        writeDensityMap();
    densityKey = render::kNoDensityKey;
}

// Builds the filter's objects in dependency order: sampler, set layout, pipeline layout and set,
// then the pipeline. Each step is skipped when its handle exists or what it needs is missing, so a
// failure early on shows up as a null pipeline at the end. Returns true at once when the pipeline
// is already there.
bool HslRenderer::createFovPass() {
    if (fovPipeline) return true;
    if (!fovPass) fovPass = colorOnlyPass(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    if (!fovSampler) {
        VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        // Needed for reading subsampled images. The flag also restricts the rest of the sampler:
        // equal min and mag filters, nearest mip mode and clamped addressing, so these settings
        // can't be changed freely.
        si.flags = VK_SAMPLER_CREATE_SUBSAMPLED_BIT_EXT;
        si.magFilter = si.minFilter = VK_FILTER_LINEAR;
        si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
        si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        if (vkCreateSampler(device_, &si, nullptr, &fovSampler) != VK_SUCCESS)
            fovSampler = VK_NULL_HANDLE;
    }
    if (fovSampler && !fovSetLayout) {
        // The sampler is baked into the layout as immutable, which Vulkan requires for a
        // subsampled one. It must therefore outlive the layout.
        VkDescriptorSetLayoutBinding b{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                       VK_SHADER_STAGE_FRAGMENT_BIT, &fovSampler};
        VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        li.bindingCount = 1;
        li.pBindings = &b;
        if (vkCreateDescriptorSetLayout(device_, &li, nullptr, &fovSetLayout) != VK_SUCCESS)
            fovSetLayout = VK_NULL_HANDLE;
    }
    if (fovSetLayout && !fovLayout) {
        VkPushConstantRange push{VK_SHADER_STAGE_FRAGMENT_BIT, 0, kFovPushBytes};
        VkPipelineLayoutCreateInfo pi{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        pi.setLayoutCount = 1;
        pi.pSetLayouts = &fovSetLayout;
        pi.pushConstantRangeCount = 1;
        pi.pPushConstantRanges = &push;
        if (vkCreatePipelineLayout(device_, &pi, nullptr, &fovLayout) != VK_SUCCESS)
            fovLayout = VK_NULL_HANDLE;
    }
    if (fovSetLayout && !fovDescriptorPool) {
        VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1};
        VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        // A single set is enough: it is allocated once and repointed by createTargets whenever
        // fovSource is recreated.
        pi.maxSets = 1;
        pi.poolSizeCount = 1;
        pi.pPoolSizes = &size;
        if (vkCreateDescriptorPool(device_, &pi, nullptr, &fovDescriptorPool) == VK_SUCCESS) {
            VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
            ai.descriptorPool = fovDescriptorPool;
            ai.descriptorSetCount = 1;
            ai.pSetLayouts = &fovSetLayout;
            if (vkAllocateDescriptorSets(device_, &ai, &fovSet) != VK_SUCCESS)
                fovSet = VK_NULL_HANDLE;
        } else {
            fovDescriptorPool = VK_NULL_HANDLE;
        }
    }
    VkShaderModule modules[2] = {};
    const uint32_t* code[2] = {kFovVert, kFovFrag};
    // sizeof gives the byte count codeSize wants, which works only while the shader code stays a
    // true array and not a pointer.
    const size_t sizes[2] = {sizeof kFovVert, sizeof kFovFrag};
    for (int i = 0; i < 2; ++i) {
        VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        mi.codeSize = sizes[i];
        mi.pCode = code[i];
        if (vkCreateShaderModule(device_, &mi, nullptr, &modules[i]) != VK_SUCCESS)
            modules[i] = VK_NULL_HANDLE;
    }
    if (fovPass && fovLayout && fovSet && modules[0] && modules[1]) {
        // A full-screen triangle made in the vertex stage: no vertex input, no depth.
        render::PipelineShape shape;
        shape.vertex = modules[0];
        shape.fragment = modules[1];
        shape.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
        shape.blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                     VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
        shape.layout = fovLayout;
        shape.pass = fovPass;
        render::createGraphicsPipeline(device_, pipelineCache, shape, fovPipeline);
    }
    // Modules are needed only while the pipeline is being created, so they are released whether or
    // not that succeeded.
    for (VkShaderModule m : modules)
        if (m) vkDestroyShaderModule(device_, m, nullptr);
    std::fprintf(
        stderr, "[render] smooth foveation: %s\n",
        fovPipeline ? "the coarse regions filtered (subsampled targets)" : "pipeline failed");
    return fovPipeline != VK_NULL_HANDLE;
}

// Records the filter from fovSource, already bound through fovSet, into the given framebuffer. The
// scene pass must have been recorded first, leaving fovSource in the shader-read layout. Does
// nothing without a pipeline.
void HslRenderer::recordFovPass(VkFramebuffer framebuffer, VkRenderPass pass) {
    if (!fovPipeline) return;
    // No clear values are given, because the colour-only pass does not clear its attachment.
    VkRenderPassBeginInfo bi{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    bi.renderPass = pass;
    bi.framebuffer = framebuffer;
    bi.renderArea = {{0, 0}, {eyeWidth, eyeHeight}};
    vkCmdBeginRenderPass(frameCmd, &bi, VK_SUBPASS_CONTENTS_INLINE);
    const VkViewport viewport{0, 0, float(eyeWidth), float(eyeHeight), 0, 1};
    const VkRect2D scissor{{0, 0}, {eyeWidth, eyeHeight}};
    vkCmdSetViewport(frameCmd, 0, 1, &viewport);
    vkCmdSetScissor(frameCmd, 0, 1, &scissor);
    vkCmdBindPipeline(frameCmd, VK_PIPELINE_BIND_POINT_GRAPHICS, fovPipeline);
    vkCmdBindDescriptorSets(frameCmd, VK_PIPELINE_BIND_POINT_GRAPHICS, fovLayout, 0, 1, &fovSet, 0,
                            nullptr);
    // Size of one pixel in texture coordinates: an eye 2000 pixels wide gives 0.0005. The eye size
    // must be nonzero.
    const float inv[2] = {1.0f / float(eyeWidth), 1.0f / float(eyeHeight)};
    vkCmdPushConstants(frameCmd, fovLayout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof inv, inv);
    // Three vertices with no vertex buffer; the pass's view mask repeats the draw for each eye
    // layer.
    vkCmdDraw(frameCmd, 3, 1, 0, 0);
    vkCmdEndRenderPass(frameCmd);
}

// Makes a one-texel depth texture holding the far value 1.0, left in the layout that fragment
// shaders sample from. The clear is a transfer command, hence the transfer-destination usage and
// the barriers on both sides. If no command buffer is available, the image is destroyed before
// returning.
HslRenderer::Image HslRenderer::createShadowDepth() {
    Image img = createImage2D(1, 1, 1, 1, VK_SAMPLE_COUNT_1_BIT, kDepthFormat,
                              VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                              VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_VIEW_TYPE_2D, 0);
    if (!img.image) return img;
    bool oneShot = false;
    VkCommandBuffer cmd = uploadBegin(oneShot);
    if (!cmd) {
        destroy(img);
        return img;
    }
    render::imageBarrier(cmd, img.image, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_ASPECT_DEPTH_BIT, 1,
                         VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    const VkClearDepthStencilValue far{1.0f, 0};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
    vkCmdClearDepthStencilImage(cmd, img.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &far, 1,
                                &range);
    render::imageBarrier(cmd, img.image, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_ASPECT_DEPTH_BIT, 1,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    // The clear needs no source data, so an empty buffer is passed where uploadDensity passes its
    // host buffer.
    Buffer none;
    uploadEnd(cmd, oneShot, none);
    return img;
}

// Creates the samplers, small stand-by textures and buffers that do not depend on eye size. A
// sampler that fails is left null and the rest are still made.
void HslRenderer::createSharedResources() {
    VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    si.magFilter = si.minFilter = VK_FILTER_LINEAR;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    si.maxLod = kMaxLod;
    const char* minLod = std::getenv("OH_MIN_LOD");
    // Text that isn't a number parses as 0, the same as an unset variable. A value of 2 keeps
    // sampling from using mips 0 and 1.
    si.minLod = minLod ? std::strtof(minLod, nullptr) : 0.0f;
    if (vkCreateSampler(device_, &si, nullptr, &repeatSampler) != VK_SUCCESS)
        repeatSampler = VK_NULL_HANDLE;
    // `si` is reused, so this sampler differs from repeatSampler only in anisotropy, and not at
    // all when the device lacks support.
    if (anisotropySupported) {
        si.anisotropyEnable = VK_TRUE;
        // Keeps the value between 1 and the device limit: a request of 16 with a limit of 8 gives
        // 8, and 0.5 gives 1.
        si.maxAnisotropy =
            anisotropy < 1 ? 1.0f : std::min(anisotropy, std::max(maxSamplerAnisotropy, 1.0f));
    }
    if (vkCreateSampler(device_, &si, nullptr, &anisoSampler) != VK_SUCCESS)
        anisoSampler = VK_NULL_HANDLE;
    VkSamplerCreateInfo sh{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sh.magFilter = sh.minFilter = VK_FILTER_LINEAR;
    sh.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sh.addressModeU = sh.addressModeV = sh.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sh.compareEnable = VK_TRUE;
    // With comparison on and this operator, each lookup returns 1.0 whatever depth is stored.
    sh.compareOp = VK_COMPARE_OP_ALWAYS;
    sh.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
    if (vkCreateSampler(device_, &sh, nullptr, &shadowSampler) != VK_SUCCESS)
        shadowSampler = VK_NULL_HANDLE;

    // The flat colour is a normal pointing straight out: unpacked as 2c - 1, 128 gives about 0.004
    // and 255 gives 1.
    const uint8_t white[4] = {255, 255, 255, 255}, black[4] = {0, 0, 0, 255},
                  clear[4] = {0, 0, 0, 0}, whiteClear[4] = {255, 255, 255, 0},
                  flat[4] = {128, 128, 255, 255};
    whiteTexture = createTexture(white, 1, 1, true);
    blackTexture = createTexture(black, 1, 1, true);
    clearTexture = createTexture(clear, 1, 1, true);
    whiteClearTexture = createTexture(whiteClear, 1, 1, true);
    flatNormalTexture = createTexture(flat, 1, 1, false);
    const float one[3] = {1, 1, 1};
    whiteCube = createSolidCube(one, one, one);
    white3D = createSolid3D(white);
    shadowDepth = createShadowDepth();
    // Both usages are set so that a buffer can be bound as either a uniform or a storage block.
    for (int i = 0; i < 4; ++i)
        sharedBuffers[i] = createBuffer(
            kSharedBufferBytes[i],
            VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
}
