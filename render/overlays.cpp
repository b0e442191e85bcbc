// What is drawn over the scene inside its pass: the debug views (wireframe, mesh identity, GPU
// cost heat map, overdraw), the selection highlight and the guide triangles, plus the switch
// that picks meshes for verbose upload logs. Everything here runs on the owning thread.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "core/hash_mat.h"
#include "render/debug_colours.h"
#include "render/graphics_pipeline.h"
#include "render/renderer.h"

namespace {

const uint32_t kDebugVert[] =
#include "render/debug_vert.inc"
    ;
const uint32_t kDebugFrag[] =
#include "render/debug_frag.inc"
    ;
const uint32_t kGuideVert[] =
#include "render/guide_vert.inc"
    ;
const uint32_t kGuideFrag[] =
#include "render/guide_frag.inc"
    ;
const uint32_t kSelectionVert[] =
#include "render/selection_vert.inc"
    ;
const uint32_t kSelectionFrag[] =
#include "render/selection_frag.inc"
    ;

using Clock = std::chrono::steady_clock;

// 52 floats: a clip matrix for each of two eyes (32), the world matrix (16) and a colour (4).
// drawDebug writes them in that order.
constexpr uint64_t kDebugRecordBytes = 208;
// Added to the mesh count when the record buffer is sized, so a few more meshes do not force a new
// buffer.
constexpr uint64_t kDebugSpareMeshes = 8;
constexpr float kNudge = 1.0015f;
constexpr uint32_t kGuideStride = sizeof(GuideVertex);
constexpr uint64_t kGuideMinBytes = 65536;
constexpr float kGuideBehindAlpha = 0.25f;
// Three floats of position and two of texture coordinate, matching the five floats per vertex that
// setSelection writes.
constexpr uint32_t kSelectionStride = 20;
constexpr uint64_t kSelectionUniformBytes = 256;
// Just one matrix of the 256 byte buffer is bound and written.
constexpr uint64_t kSelectionMvpBytes = 64;
constexpr float kSelectionFillAlpha = 0.12f;
constexpr double kSlowSelectionMs = 3.0;
constexpr uint32_t kOnesAnswered = 6;
constexpr int32_t kMaxDebugView = 4;

// These values take the low four bits of the pipeline key in debugPipeline, so a new style must
// stay below 16. They are not the blend numbers of OverlayState, to which debugPipeline translates
// them.
enum DebugStyle : int32_t { kSolid = 0, kBlended = 1, kLines = 2, kAdditive = 3 };

const float kWireSeeThrough[4] = {0.35f, 0.70f, 1.0f, 0.55f};
const float kWireCutout[4] = {0.45f, 0.95f, 0.45f, 0.55f};
const float kWirePlain[4] = {0.92f, 0.95f, 0.92f, 0.55f};
// Added once per layer drawn, so ten layers give 0.9 red, 0.45 green and 0.18 blue: red fills up
// first, then green, then blue.
const float kOverdraw[4] = {0.09f, 0.045f, 0.018f, 1.0f};
const uint8_t kOrange[4] = {255, 138, 31, 255};

// The third row of a column-major matrix scaled, moving reverse depth towards the viewer.
void nudgeDepth(float m[16]) {
    // Elements 2, 6, 10 and 14 give clip z, while w is left alone, so the depth after the divide
    // grows by the same factor: 0.5 becomes 0.50075. With reverse depth larger is nearer, which
    // lets an overlay win against the very surface it lies on.
    for (int c = 0; c < 4; ++c) m[4 * c + 2] *= kNudge;
}

// Bit 1 hides blended meshes, 2 cut-outs, 8 dynamic ones and 16 those neither blended nor cut-out;
// bit 4 is not tested here. One match is enough, so a dynamic cut-out goes with either 2 or 8.
bool hiddenByFlags(uint32_t flags, const HslRenderer::GpuMesh& g) {
    if (flags == 0) return false;
    const bool seeThrough = g.blend != 0;
    return ((flags & 1) && seeThrough) || ((flags & 2) && g.cutout) || ((flags & 8) && g.dynamic) ||
           ((flags & 16) && !seeThrough && !g.cutout);
}

}  // namespace

namespace render {

// Hashes the id into hue and strength, so a mesh keeps its colour from frame to frame while
// neighbouring ids land far apart. The unsigned multiplications wrap around, which the hash relies
// on.
void meshIdColour(uint32_t id, float alpha, float out[4]) {
    uint32_t h = id * 0x9E3779B1u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    // The low ten bits give a hue from 0 to 6 inclusive. 1023 gives exactly 6, which the remainder
    // below folds back to sector 0, the same red as hue 0.
    const float H = float(h & 0x3FF) / 1023.0f * 6.0f;
    // The next eight bits give a strength from 0.45 to 0.85, so no colour comes out grey.
    const float C = 0.45f + 0.4f * float((h >> 10) & 0xFF) / 255.0f;
    const float X = C * (1.0f - std::fabs(std::fmod(H, 2.0f) - 1.0f));
    const int k = int(H) % 6;
    static const int kSector[6][3] = {{0, 1, 2}, {1, 0, 2}, {2, 0, 1},
                                      {2, 1, 0}, {1, 2, 0}, {0, 2, 1}};
    // Per sector which of (C, X, 0) each channel takes.
    const float vals[3] = {C, X, 0.0f};
    // Adding 1 - C lifts the strongest channel to 1 before the scaling, so it ends at 0.9 for any
    // id, while the weakest lies between 0.135 and 0.495.
    for (int c = 0; c < 3; ++c) out[c] = (vals[kSector[k][c]] + (1.0f - C)) * 0.9f;
    out[3] = alpha;
}

// Maps a cost to green, yellow and red on a logarithmic scale that spans a factor of 50 and ends
// at scaleMs. A cost that is unknown or negative is grey, so it cannot be taken for a cheap mesh.
void costColour(float cost, bool known, float scaleMs, float out[4]) {
    if (!known || cost < 0) {
        out[0] = out[1] = out[2] = 0.5f;
        out[3] = 0.75f;
        return;
    }
    constexpr float kLn50 = 3.912023f;
    // The floor keeps the lower end above zero, so neither the division nor the logarithm below
    // can fail for a scale of 0.
    const float lo = std::max(scaleMs, 0.0001f) / 50.0f;
    // t runs from 0 to 2. With a scale of 5 ms the low end is 0.1 ms: 0.1 or less gives 0 (green),
    // about 0.71 gives 1 (yellow), 5 or more gives 2 (red).
    const float t = 2.0f * std::clamp(std::log(std::max(cost, lo) / lo) / kLn50, 0.0f, 1.0f);
    out[0] = std::min(t, 1.0f);
    out[1] = 0.85f * std::min(2.0f - t, 1.0f) + 0.1f;
    out[2] = 0.12f;
    out[3] = 0.75f;
}

// Brings any number into 0 to 4: negatives turn the view off and larger ones become 4. View 1
// needs line polygons, so without wireframe support it becomes view 2.
int32_t wantedDebugView(int32_t view, bool wireframe) {
    if (view == 1) return wireframe ? 1 : 2;
    if (view > kMaxDebugView) return kMaxDebugView;
    return view <= 0 ? 0 : view;
}

}  // namespace render

// ---- Overlay pipelines.

VkPipeline HslRenderer::overlayPipeline(const OverlayState& st) {
    // Callers may pass handles that failed to be created; they get a null pipeline back and have
    // to test for it.
    if (!device_ || !mainPass || !st.vertex || !st.fragment || !st.layout) return VK_NULL_HANDLE;
    render::PipelineShape shape;
    shape.vertex = st.vertex;
    shape.fragment = st.fragment;
    shape.vertexSpec = st.vertexSpec;
    shape.fragmentSpec = st.fragmentSpec;
    shape.stride = st.stride;
    shape.attrs = st.attrs.data();
    shape.attrCount = uint32_t(st.attrs.size());
    shape.topology = st.topology;
    shape.polygon = st.polygon;
    // The sample count has to match that of the pass the overlays are drawn in.
    shape.samples = samples;
    // The shape holds a pointer to this local, so it must live until the pipeline has been created
    // below.
    VkPipelineDepthStencilStateCreateInfo ds{
        VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    ds.depthTestEnable = st.depthTest;
    ds.depthWriteEnable = st.depthWrite;
    // With the test off the compare does not matter and Vulkan writes no depth either, whatever
    // depthWrite says.
    ds.depthCompareOp = st.depthTest ? st.compare : VK_COMPARE_OP_ALWAYS;
    shape.depth = &ds;
    VkPipelineColorBlendAttachmentState& att = shape.blend;
    att.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                         VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    // Blend 1 mixes by the source's alpha, 2 adds, 3 mixes by a constant alpha and 0 overwrites.
    if (st.blend != 0) {
        att.blendEnable = VK_TRUE;
        att.srcColorBlendFactor = st.blend == 2   ? VK_BLEND_FACTOR_ONE
                                  : st.blend == 3 ? VK_BLEND_FACTOR_CONSTANT_ALPHA
                                                  : VK_BLEND_FACTOR_SRC_ALPHA;
        att.dstColorBlendFactor = st.blend == 2   ? VK_BLEND_FACTOR_ONE
                                  : st.blend == 3 ? VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA
                                                  : VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        att.colorBlendOp = VK_BLEND_OP_ADD;
        // The target's alpha is kept as the scene left it.
        att.srcAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
        att.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        att.alphaBlendOp = VK_BLEND_OP_ADD;
    }
    // The constant-alpha factors read the fourth blend constant alone, so the other three can stay
    // as they are. The fill then counts 0.12 and the scene behind it 0.88.
    if (st.blend == 3) shape.blendConstants[3] = kSelectionFillAlpha;
    shape.layout = st.layout;
    shape.pass = mainPass;
    VkPipeline pipeline = VK_NULL_HANDLE;
    render::createGraphicsPipeline(device_, pipelineCache, shape, pipeline);
    return pipeline;
}

// ---- Debug views.

void HslRenderer::setDebugView(int32_t view) {
    int32_t w = render::wantedDebugView(view, wireframe);
    // The shared objects are made on first use, with debugLayout as the sign that they exist. If
    // that fails the view falls back to off, and a later call tries again.
    if (w != 0 && !debugLayout && !createDebug()) w = 0;
    if (w != debugView) std::fprintf(stderr, "[render] debug view %d\n", w);
    // The measured costs belong to view 3: choosing it again keeps them, changing to another view
    // drops them.
    if (w != 3) meshCost.clear();
    // Reset on each call, even when the view does not change, so a measurement under way starts
    // over.
    costDoubling.reset();
    doubledMesh = -1;
    debugView = w;
}

// Makes the layouts, the descriptor set and the shaders that the debug views share;
// sizeDebugBuffer and debugPipeline add the buffer and the pipelines later. A failure part of the
// way undoes the earlier steps, so either all of it exists or none.
bool HslRenderer::createDebug() {
    if (!device_) return false;
    const VkDescriptorSetLayoutBinding b{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                                         VK_SHADER_STAGE_VERTEX_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = 1;
    li.pBindings = &b;
    if (vkCreateDescriptorSetLayout(device_, &li, nullptr, &debugSetLayout) != VK_SUCCESS) {
        debugSetLayout = VK_NULL_HANDLE;
        // Nothing else has been made at this point, so unlike the later failures there is nothing
        // to undo.
        return false;
    }
    VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &debugSetLayout;
    if (vkCreatePipelineLayout(device_, &pli, nullptr, &debugLayout) != VK_SUCCESS) {
        // After a failed call the handle's value cannot be relied on; nulled, it is passed over by
        // destroyDebug.
        debugLayout = VK_NULL_HANDLE;
        destroyDebug();
        return false;
    }
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = descriptorPool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &debugSetLayout;
    if (vkAllocateDescriptorSets(device_, &ai, &debugSet) != VK_SUCCESS) {
        debugSet = VK_NULL_HANDLE;
        destroyDebug();
        return false;
    }
    debugShaders[0] =
        makeModule(std::vector<uint32_t>(std::begin(kDebugVert), std::end(kDebugVert)));
    debugShaders[1] =
        makeModule(std::vector<uint32_t>(std::begin(kDebugFrag), std::end(kDebugFrag)));
    if (!debugShaders[0] || !debugShaders[1]) {
        std::fprintf(stderr, "[render] debug view shaders failed\n");
        destroyDebug();
        return false;
    }
    return true;
}

// Tests and nulls each handle, so it copes with a half-finished createDebug and with being called
// twice. It does not wait for the GPU: no frame using these objects may still be running.
void HslRenderer::destroyDebug() {
    if (!device_) return;
    for (auto& [key, p] : debugPipelines)
        if (p) vkDestroyPipeline(device_, p, nullptr);
    debugPipelines.clear();
    destroy(debugBuffer);
    for (VkShaderModule& m : debugShaders) {
        if (m) vkDestroyShaderModule(device_, m, nullptr);
        m = VK_NULL_HANDLE;
    }
    // Goes back to the shared pool on its own, since the pool also serves the scene's material
    // sets.
    if (debugSet) vkFreeDescriptorSets(device_, descriptorPool, 1, &debugSet);
    debugSet = VK_NULL_HANDLE;
    if (debugLayout) vkDestroyPipelineLayout(device_, debugLayout, nullptr);
    debugLayout = VK_NULL_HANDLE;
    if (debugSetLayout) vkDestroyDescriptorSetLayout(device_, debugSetLayout, nullptr);
    debugSetLayout = VK_NULL_HANDLE;
    debugCount = debugCapacity = 0;
}

// Finds or makes the pipeline that draws a program's meshes in a debug style. The key holds the
// position's format and offset, the stride and the style, not the program, so programs with the
// same vertex layout share one.
VkPipeline HslRenderer::debugPipeline(int32_t program, int32_t style) {
    if (program < 0 || size_t(program) >= programs.size() || !debugLayout) return VK_NULL_HANDLE;
    const Program& p = programs[size_t(program)];
    const VertexAttr* pos = nullptr;
    for (const VertexAttr& a : p.attrs)
        if (a.role == VertexRole::Position && !a.isInt) {
            pos = &a;
            break;
        }
    // Without a float position there is nothing to feed the debug vertex shader, so such a mesh is
    // missing from the debug views.
    if (!pos) return VK_NULL_HANDLE;
    // Style from bit 0, format from 4, offset from 24, stride from 40. The parts stay apart as
    // long as the format is below 2^20 and the offset below 2^16.
    const uint64_t key = uint64_t(style) | (uint64_t(pos->format) << 4) |
                         (uint64_t(pos->offset) << 24) | (uint64_t(p.stride) << 40);
    const auto found = debugPipelines.find(key);
    if (found != debugPipelines.end()) return found->second;
    // Handed to the fragment shader as a constant: 1 for the two filled styles, 0 for lines and
    // overdraw, where the plain colour matters.
    const int32_t shading = style == kSolid || style == kBlended ? 1 : 0;
    const VkSpecializationMapEntry entry{0, 0, sizeof(int32_t)};
    VkSpecializationInfo spec{1, &entry, sizeof shading, &shading};
    OverlayState st;
    st.vertex = debugShaders[0];
    st.fragment = debugShaders[1];
    // Points to locals of this call, which is enough because overlayPipeline is done with them
    // when it returns.
    st.fragmentSpec = &spec;
    st.stride = p.stride;
    st.attrs = {{0, 0, pos->format, pos->offset}};
    st.polygon = style == kLines ? VK_POLYGON_MODE_LINE : VK_POLYGON_MODE_FILL;
    // Overdraw has to count hidden layers too, so it ignores depth.
    st.depthTest = style != kAdditive;
    // Solid meshes write depth so that they hide one another; the other styles leave the depth as
    // they find it.
    st.depthWrite = style == kSolid;
    st.blend = style == kSolid ? 0 : style == kAdditive ? 2 : 1;
    st.layout = debugLayout;
    const VkPipeline pipeline = overlayPipeline(st);
    debugPipelines[key] = pipeline;  // a failure is remembered and not tried again
    return pipeline;
}

// Makes room for the records before a frame draws them and must run before drawDebugOverlay.
// Vulkan wants the set idle while it is rewritten, so no frame still running may use it.
void HslRenderer::sizeDebugBuffer() {
    if (debugView == 0 || !debugSet) return;
    // 100 meshes give 2 * 108 = 216 records, or 44928 bytes. The buffer grows when this is
    // exceeded and does not shrink.
    const uint64_t want = 2 * (uint64_t(gpuMeshes.size()) + kDebugSpareMeshes);
    if (debugBuffer.buffer && debugCapacity >= want) return;
    destroy(debugBuffer);
    // Zero until the new buffer is mapped, so after a failure drawDebug finds no room and draws
    // nothing.
    debugCapacity = 0;
    debugBuffer = createBuffer(want * kDebugRecordBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
    if (!debugBuffer.mapped) return;
    debugCapacity = uint32_t(want);
    const VkDescriptorBufferInfo info{debugBuffer.buffer, 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = debugSet;
    w.dstBinding = 0;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w.pBufferInfo = &info;
    vkUpdateDescriptorSets(device_, 1, &w, 0, nullptr);
}

// Writes one record into the mapped buffer and draws the mesh with it. The record must stay
// untouched until the GPU has run the frame, so each draw takes a new one.
void HslRenderer::drawDebug(const GpuMesh& mesh, int32_t style, const float color[4],
                            const EyeView eyes[2], bool nudge) {
    // When the records run out the remaining meshes are left out of the view; nothing is written
    // past the buffer.
    if (debugCount >= debugCapacity || !debugBuffer.mapped || mesh.program < 0) return;
    const VkPipeline pipe = debugPipeline(mesh.program, style);
    if (!pipe) return;
    float record[kDebugRecordBytes / sizeof(float)];
    // Both eyes' matrices go into the one record, eye 0 at float 0 and eye 1 at float 16, so a
    // single draw carries what both need.
    for (int e = 0; e < 2; ++e) {
        float clip[16];
        mat4mul4(eyes[e].projection, eyes[e].view, clip);
        mat4mul4(clip, mesh.world, record + 16 * e);
        // Changes the clip matrices alone; the world matrix copied below stays exact.
        if (nudge) nudgeDepth(record + 16 * e);
    }
    std::memcpy(record + 32, mesh.world, 16 * sizeof(float));
    std::memcpy(record + 48, color, 4 * sizeof(float));
    std::memcpy(static_cast<uint8_t*>(debugBuffer.mapped) + debugCount * kDebugRecordBytes, record,
                kDebugRecordBytes);
    vkCmdBindPipeline(frameCmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
    vkCmdBindDescriptorSets(frameCmd, VK_PIPELINE_BIND_POINT_GRAPHICS, debugLayout, 0, 1, &debugSet,
                            0, nullptr);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(frameCmd, 0, 1, &mesh.vertexBuffer.buffer, &zero);
    vkCmdBindIndexBuffer(frameCmd, mesh.indexBuffer.buffer, 0, VK_INDEX_TYPE_UINT32);
    // The last argument is the first instance, so the instance index starts at debugCount, the
    // number of the record just written.
    vkCmdDrawIndexed(frameCmd, mesh.indexCount, 1, 0, 0, debugCount);
    ++debugCount;
}

// Draws all meshes that take part in the chosen view, through the debug pipelines instead of their
// own. sizeDebugBuffer must have run for the current mesh count.
void HslRenderer::drawDebugOverlay(const EyeView eyes[2]) {
    if (debugView == 0 || !debugBuffer.mapped) return;
    // One filter for all the views: what the user hid or the scene does not show is not drawn here
    // either, and the sky would cover everything.
    auto takesPart = [&](const GpuMesh& g) {
        return g.shown && g.visible && !g.sky && !hiddenByFlags(hideFlags, g);
    };
    float colour[4];
    const size_t n = gpuMeshes.size();
    if (debugView == 2) {
        // Opaque and cut-out meshes first, solid; see-through ones after them, blended.
        for (int pass = 0; pass < 2; ++pass)
            for (size_t i = 0; i < n; ++i) {
                const GpuMesh& g = gpuMeshes[i];
                if (!takesPart(g) || (g.blend != 0) != (pass == 1)) continue;
                // The scene's mesh index is preferred, as it does not depend on how many earlier
                // meshes were skipped; the position in the list serves where there is none.
                const uint32_t id = uint32_t(g.meshIndex >= 0 ? g.meshIndex : int32_t(i));
                render::meshIdColour(id, pass == 0 ? 1.0f : 0.5f, colour);
                drawDebug(g, pass == 0 ? kSolid : kBlended, colour, eyes, false);
                // Views 2 and 4 add their triangles to the frame's count; the wireframe and the
                // heat map do not.
                triangles += g.indexCount / 3;
            }
    } else {
        for (size_t i = 0; i < n; ++i) {
            const GpuMesh& g = gpuMeshes[i];
            if (!takesPart(g)) continue;
            if (debugView == 1) {
                const float* c = g.blend != 0 ? kWireSeeThrough
                                 : g.cutout   ? kWireCutout
                                              : kWirePlain;
                // Lines lie exactly on the surface the scene has drawn, so they are nudged forward
                // to pass the depth test steadily.
                drawDebug(g, kLines, c, eyes, true);
            } else if (debugView == 3) {
                // Costs may not have been measured for all meshes yet; those past the end of the
                // list are passed as unknown and turn grey.
                render::costColour(i < meshCost.size() ? meshCost[i] : -1.0f, i < meshCost.size(),
                                   costScaleMs, colour);
                drawDebug(g, kBlended, colour, eyes, true);
            } else if (debugView == 4) {
                drawDebug(g, kAdditive, kOverdraw, eyes, false);
                triangles += g.indexCount / 3;
            }
        }
    }
    // The scene's draws rebind what they need after the overlay.
    boundPipeline = VK_NULL_HANDLE;
    boundLayout = VK_NULL_HANDLE;
    boundShared[0] = boundShared[1] = VK_NULL_HANDLE;
    boundVertex = boundIndex = VK_NULL_HANDLE;
}

// ---- Guide.

void HslRenderer::createGuidePipelines() {
    // The layout has to exist already, as it is not made here.
    if (!device_ || !guideLayout) return;
    const VkShaderModule vert =
        makeModule(std::vector<uint32_t>(std::begin(kGuideVert), std::end(kGuideVert)));
    const VkShaderModule frag =
        makeModule(std::vector<uint32_t>(std::begin(kGuideFrag), std::end(kGuideFrag)));
    if (vert && frag) {
        OverlayState st;
        st.vertex = vert;
        st.fragment = frag;
        st.stride = kGuideStride;
        // Position in the first 12 bytes and colour in the next 16; GuideVertex must keep this
        // order.
        st.attrs = {{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},
                    {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 12}};
        st.blend = 1;
        st.layout = guideLayout;
        const VkSpecializationMapEntry entry{0, 0, sizeof(float)};
        const float front = 1.0f, behind = kGuideBehindAlpha;
        // The two pipelines differ in this vertex constant, an alpha factor of 1 or 0.25, and in
        // the depth compare.
        VkSpecializationInfo frontSpec{1, &entry, sizeof front, &front};
        VkSpecializationInfo behindSpec{1, &entry, sizeof behind, &behind};
        st.vertexSpec = &frontSpec;
        // With reverse depth, greater or equal means in front of the scene and less means behind
        // it. The two compares are complementary, so no part of the guide is drawn by both
        // pipelines.
        st.compare = VK_COMPARE_OP_GREATER_OR_EQUAL;
        guidePipeline = overlayPipeline(st);
        st.vertexSpec = &behindSpec;
        st.compare = VK_COMPARE_OP_LESS;
        guideBehindPipeline = overlayPipeline(st);
    }
    // Vulkan no longer needs the modules once the pipelines are made, so they go whether or not
    // that worked.
    if (vert) vkDestroyShaderModule(device_, vert, nullptr);
    if (frag) vkDestroyShaderModule(device_, frag, nullptr);
    // The pipeline for the visible parts is the one that counts: without the other, drawGuide
    // leaves out the hidden parts.
    if (!guidePipeline) {
        std::fprintf(stderr, "[render] guide shaders failed: no teleport arc\n");
        // Takes the layout with it, so a further createGuidePipelines returns at once until there
        // is a layout again.
        destroyGuide();
    }
}

void HslRenderer::destroyGuide() {
    if (!device_) return;
    for (Buffer& b : guideBuffers) destroy(b);
    destroy(staticGuide);
    staticGuideCount = 0;
    for (VkPipeline* p : {&guidePipeline, &guideBehindPipeline}) {
        if (*p) vkDestroyPipeline(device_, *p, nullptr);
        *p = VK_NULL_HANDLE;
    }
    if (guideLayout) vkDestroyPipelineLayout(device_, guideLayout, nullptr);
    guideLayout = VK_NULL_HANDLE;
}

// Replaces the guide that stays the same from frame to frame; an empty list removes it. The
// vertices are copied to device memory once, unlike those of guide, which drawGuide copies each
// frame.
void HslRenderer::setStaticGuide(const std::vector<GuideVertex>& vertices) {
    if (!device_) return;
    if (staticGuide.buffer) {
        // If the wait fails the old guide stays as it was, count included, and goes on being
        // drawn.
        if (!waitGpuIdle(frameWaitNs, "guide")) return;  // the old guide may still be drawn
        destroy(staticGuide);
    }
    staticGuideCount = 0;
    if (vertices.empty() || !guidePipeline) return;
    const uint64_t bytes = uint64_t(vertices.size()) * kGuideStride;
    staticGuide = createDeviceBuffer(vertices.data(), bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    // Set after the buffer exists, so a failed creation leaves the count at 0 and drawGuide passes
    // over it.
    if (staticGuide.buffer) staticGuideCount = uint32_t(bytes / kGuideStride);
}

void HslRenderer::drawGuide(const EyeView eyes[2]) {
    if (!guidePipeline) return;
    // Two matrices of 64 bytes make 128, the most push constant space that Vulkan promises on any
    // device.
    float push[32];
    for (int e = 0; e < 2; ++e) mat4mul4(eyes[e].projection, eyes[e].view, push + 16 * e);
    const VkDeviceSize zero = 0;
    auto drawBoth = [&](VkBuffer buffer, uint32_t count) {
        vkCmdBindVertexBuffers(frameCmd, 0, 1, &buffer, &zero);
        vkCmdPushConstants(frameCmd, guideLayout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof push, push);
        // The hidden parts first at a quarter of their alpha, then the visible ones.
        if (guideBehindPipeline) {
            vkCmdBindPipeline(frameCmd, VK_PIPELINE_BIND_POINT_GRAPHICS, guideBehindPipeline);
            vkCmdDraw(frameCmd, count, 1, 0, 0);
        }
        vkCmdBindPipeline(frameCmd, VK_PIPELINE_BIND_POINT_GRAPHICS, guidePipeline);
        vkCmdDraw(frameCmd, count, 1, 0, 0);
    };
    if (staticGuideCount != 0) drawBoth(staticGuide.buffer, staticGuideCount);
    if (!guide.empty()) {
        const uint64_t bytes = uint64_t(guide.size()) * kGuideStride;
        // Two buffers take turns by the frame's parity, so writing this frame's vertices does not
        // touch those the previous frame may still be reading.
        Buffer& b = guideBuffers[frameIndex & 1];
        if (!b.buffer || b.size < bytes) {
            destroy(b);
            // Made half as large again as needed, with 64 KiB as the least, so a slowly growing
            // guide does not get a new buffer each frame: 100000 bytes give 150000, 1000 give
            // 65536.
            b = createBuffer(std::max(bytes * 3 / 2, kGuideMinBytes),
                             VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, true);
        }
        if (b.mapped) {
            std::memcpy(b.mapped, guide.data(), bytes);
            drawBoth(b.buffer, uint32_t(bytes / kGuideStride));
        }
    }
    // Forgets the cached pipeline and vertex buffer, which were replaced here. No index buffer was
    // bound, so that entry still holds.
    boundPipeline = VK_NULL_HANDLE;
    boundVertex = VK_NULL_HANDLE;
}

// ---- Selection.

void HslRenderer::createSelectionPipelines() {
    // Makes what is missing and keeps what is there, so beginLoad and setSelection can both call
    // it. If a needed object cannot be made, the whole selection state is torn down and the next
    // call starts again.
    if (!device_ || !mainPass) return;
    if (!selectionSetLayout) {
        const VkDescriptorSetLayoutBinding b[2] = {
            {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr},
            {1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
             nullptr}};
        VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        li.bindingCount = 2;
        li.pBindings = b;
        if (vkCreateDescriptorSetLayout(device_, &li, nullptr, &selectionSetLayout) != VK_SUCCESS)
            selectionSetLayout = VK_NULL_HANDLE;
    }
    if (selectionSetLayout && !selectionLayout) {
        VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        pli.setLayoutCount = 1;
        pli.pSetLayouts = &selectionSetLayout;
        if (vkCreatePipelineLayout(device_, &pli, nullptr, &selectionLayout) != VK_SUCCESS)
            selectionLayout = VK_NULL_HANDLE;
    }
    // A single orange texel: all vertices have texture coordinate 0, and any coordinate would give
    // the same colour.
    if (!selectionTexture.view)
        selectionTexture = createTextureFmt(kOrange, 1, 1, VK_FORMAT_R8G8B8A8_SRGB);
    if (!selectionUniform.buffer)
        selectionUniform =
            createBuffer(kSelectionUniformBytes, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true);
    // No pipeline is made from, and no draw binds, an object that is missing.
    if (!selectionSetLayout || !selectionLayout || !selectionTexture.view ||
        !selectionUniform.mapped || !anisoSampler) {
        destroySelection();
        return;
    }
    // The set is written once. Later frames change the contents of the uniform buffer and not the
    // binding.
    if (!selectionSet) {
        VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        ai.descriptorPool = descriptorPool;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &selectionSetLayout;
        if (vkAllocateDescriptorSets(device_, &ai, &selectionSet) != VK_SUCCESS) {
            selectionSet = VK_NULL_HANDLE;
            destroySelection();
            return;
        }
        const VkDescriptorBufferInfo bi{selectionUniform.buffer, 0, kSelectionMvpBytes};
        const VkDescriptorImageInfo ii{anisoSampler, selectionTexture.view,
                                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        VkWriteDescriptorSet w[2] = {{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET},
                                     {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
        w[0].dstSet = w[1].dstSet = selectionSet;
        w[0].dstBinding = 0;
        w[0].descriptorCount = 1;
        w[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        w[0].pBufferInfo = &bi;
        w[1].dstBinding = 1;
        w[1].descriptorCount = 1;
        w[1].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w[1].pImageInfo = &ii;
        vkUpdateDescriptorSets(device_, 2, w, 0, nullptr);
    }
    const VkShaderModule vert =
        makeModule(std::vector<uint32_t>(std::begin(kSelectionVert), std::end(kSelectionVert)));
    const VkShaderModule frag =
        makeModule(std::vector<uint32_t>(std::begin(kSelectionFrag), std::end(kSelectionFrag)));
    if (!vert || !frag) {
        std::fprintf(stderr, "[render] selection shaders failed\n");
        if (vert) vkDestroyShaderModule(device_, vert, nullptr);
        if (frag) vkDestroyShaderModule(device_, frag, nullptr);
        destroySelection();
        return;
    }
    // One state serves both pipelines: opaque lines for the edges first, then topology and blend
    // are changed for the faint fill.
    OverlayState st;
    st.vertex = vert;
    st.fragment = frag;
    st.stride = kSelectionStride;
    st.attrs = {{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0}, {1, 0, VK_FORMAT_R32G32_SFLOAT, 12}};
    st.layout = selectionLayout;
    st.topology = VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    st.blend = 0;
    if (!selectionEdgePipeline) selectionEdgePipeline = overlayPipeline(st);
    st.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    st.blend = 3;
    if (!selectionFillPipeline) selectionFillPipeline = overlayPipeline(st);
    vkDestroyShaderModule(device_, vert, nullptr);
    vkDestroyShaderModule(device_, frag, nullptr);
}

// Drops the highlight of one mesh and keeps the pipelines for the next. The GPU must be done with
// the buffers, which setSelection makes sure of by waiting first.
void HslRenderer::destroySelectionBuffers() {
    destroy(selectionVertices);
    destroy(selectionEdges);
    destroy(selectionTriangles);
    selectionEdgeCount = selectionTriangleCount = 0;
    selection = -1;
    hasSelection = false;
}

void HslRenderer::destroySelection() {
    if (!device_) return;
    destroySelectionBuffers();
    destroy(selectionUniform);
    destroy(selectionTexture);
    for (VkPipeline* p : {&selectionEdgePipeline, &selectionFillPipeline}) {
        if (*p) vkDestroyPipeline(device_, *p, nullptr);
        *p = VK_NULL_HANDLE;
    }
    // Freed before its layouts and while the pool is still there.
    if (selectionSet) vkFreeDescriptorSets(device_, descriptorPool, 1, &selectionSet);
    selectionSet = VK_NULL_HANDLE;
    if (selectionLayout) vkDestroyPipelineLayout(device_, selectionLayout, nullptr);
    selectionLayout = VK_NULL_HANDLE;
    if (selectionSetLayout) vkDestroyDescriptorSetLayout(device_, selectionSetLayout, nullptr);
    selectionSetLayout = VK_NULL_HANDLE;
}

// Moves the highlight to a mesh, given by its index in gpuMeshes; -1 or an index out of range
// removes it. The index is recorded only when all buffers exist, so after a failure the same index
// can be asked for again.
void HslRenderer::setSelection(int32_t index) {
    if (index == selection) return;
    const auto start = Clock::now();
    if (!selectionEdgePipeline) createSelectionPipelines();
    // Without both pipelines nothing changes, not even an earlier selection.
    if (!selectionEdgePipeline || !selectionFillPipeline) return;
    if (selectionVertices.buffer || selectionEdges.buffer || selectionTriangles.buffer) {
        // Only a submitted frame signals the fence; after a failed submit or a lost device
        // waiting would never end (a lost device keeps no selection either way).
        if (!frameNotSubmitted && !deviceLost.load() &&
            !waitFence(frameFence, frameWaitNs, "frame"))
            return;  // the buffers may still be in use: kept until shut-down
        destroySelectionBuffers();
    }
    selection = -1;
    selectionEdgeCount = selectionTriangleCount = 0;
    if (deviceLost.load()) return;
    if (index < 0 || size_t(index) >= gpuMeshes.size() || !scene) return;
    // The geometry is read from the scene's mesh and not from the GPU, so the scene must still be
    // alive here.
    const int32_t meshIndex = gpuMeshes[size_t(index)].meshIndex;
    if (meshIndex < 0 || size_t(meshIndex) >= scene->meshes.size()) return;
    const MeshData& m = scene->meshes[size_t(meshIndex)];
    if (m.positions.size() <= 2 || m.indices.size() <= 2) return;
    const uint32_t v = uint32_t(std::min<size_t>(m.positions.size() / 3, UINT32_MAX));
    // Five floats a vertex, all zero to begin with: the position fills the first three and the
    // texture coordinate stays 0.
    std::vector<float> vertices(size_t(v) * 5, 0.0f);
    for (size_t i = 0; i < v; ++i) std::memcpy(&vertices[5 * i], &m.positions[3 * i], 12);
    std::vector<uint32_t> tris, edges;
    std::unordered_set<uint64_t> seen;
    // An incomplete triangle at the end of the list is left out: 8 indices give two triangles.
    for (size_t t = 0; t + 2 < m.indices.size(); t += 3) {
        const uint32_t a = m.indices[t], b = m.indices[t + 1], c = m.indices[t + 2];
        // A triangle with an index out of range is dropped whole, as drawing it would read past
        // the vertices.
        if (a >= v || b >= v || c >= v) continue;
        tris.insert(tris.end(), {a, b, c});
        for (const auto& [p, q] : {std::pair{a, b}, std::pair{b, c}, std::pair{c, a}}) {
            // With the smaller index first an edge gets the same key from either direction, so
            // neighbours share it: triangles 0 1 2 and 2 1 3 give five edges, not six.
            const uint32_t lo = std::min(p, q), hi = std::max(p, q);
            if (seen.insert(uint64_t(lo) << 32 | hi).second) edges.insert(edges.end(), {lo, hi});
        }
    }
    if (tris.empty()) return;
    selectionVertices = createDeviceBuffer(vertices.data(), vertices.size() * sizeof(float),
                                           VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    selectionEdges = createDeviceBuffer(edges.data(), edges.size() * sizeof(uint32_t),
                                        VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
    selectionTriangles = createDeviceBuffer(tris.data(), tris.size() * sizeof(uint32_t),
                                            VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
    // All or nothing: drawSelection tests the vertex buffer alone and counts on the other two
    // being there.
    if (!selectionVertices.buffer || !selectionEdges.buffer || !selectionTriangles.buffer) {
        destroySelectionBuffers();
        return;
    }
    selection = index;
    hasSelection = true;
    // Both are counts of indices, as the draw calls want them; the log line divides by 2 and 3.
    selectionEdgeCount = uint32_t(edges.size());
    selectionTriangleCount = uint32_t(tris.size());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (ms > kSlowSelectionMs)
        std::fprintf(stderr,
                     "[render] selection highlight built in %.1f ms (%u edges, %u "
                     "triangles)\n",
                     ms, selectionEdgeCount / 2, selectionTriangleCount / 3);
}

void HslRenderer::drawSelection(const EyeView eyes[2]) {
    if (selection < 0 || size_t(selection) >= gpuMeshes.size() || !selectionSet ||
        !selectionUniform.mapped || !selectionVertices.buffer)
        return;
    const GpuMesh& g = gpuMeshes[size_t(selection)];
    // A hidden mesh keeps its selection, and the highlight returns when the mesh is shown again.
    if (!g.shown) return;
    float clip[16], mvp[16];
    mat4mul4(eyes[0].projection, eyes[0].view, clip);
    mat4mul4(clip, g.world, mvp);
    nudgeDepth(mvp);
    // Computed from g.world each time, so the highlight follows a mesh that moves. One matrix
    // serves both draws below.
    std::memcpy(selectionUniform.mapped, mvp, sizeof mvp);
    vkCmdBindDescriptorSets(frameCmd, VK_PIPELINE_BIND_POINT_GRAPHICS, selectionLayout, 0, 1,
                            &selectionSet, 0, nullptr);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(frameCmd, 0, 1, &selectionVertices.buffer, &zero);
    // The fill goes first, so that the edges are drawn over it and keep their full colour.
    vkCmdBindPipeline(frameCmd, VK_PIPELINE_BIND_POINT_GRAPHICS, selectionFillPipeline);
    vkCmdBindIndexBuffer(frameCmd, selectionTriangles.buffer, 0, VK_INDEX_TYPE_UINT32);
    vkCmdDrawIndexed(frameCmd, selectionTriangleCount, 1, 0, 0, 0);
    vkCmdBindPipeline(frameCmd, VK_PIPELINE_BIND_POINT_GRAPHICS, selectionEdgePipeline);
    vkCmdBindIndexBuffer(frameCmd, selectionEdges.buffer, 0, VK_INDEX_TYPE_UINT32);
    vkCmdDrawIndexed(frameCmd, selectionEdgeCount, 1, 0, 0, 0);
    boundPipeline = VK_NULL_HANDLE;
    boundVertex = boundIndex = VK_NULL_HANDLE;
    boundLayout = VK_NULL_HANDLE;
}

// ---- Verbose upload logs.

bool HslRenderer::debugMeshRule(const char* value, const std::string& name, uint32_t& onesAsked) {
    // Decides whether a mesh gets verbose logs. Unset means none, exactly "1" means the first few
    // asked about, and anything else is a list of name parts. "1,door" is such a list and matches
    // names with a 1 in them.
    if (!value) return false;
    // The count is compared before it grows, so calls one to six give true and the seventh false.
    // The caller owns the counter, and the other forms leave it alone.
    if (std::strcmp(value, "1") == 0) return onesAsked++ < kOnesAnswered;
    const std::string all = value;
    size_t from = 0;
    while (from <= all.size()) {
        const size_t comma = std::min(all.find(',', from), all.size());
        const std::string part = all.substr(from, comma - from);
        // An empty part would match any name, so a stray comma must not count.
        if (!part.empty() && name.find(part) != std::string::npos) return true;
        from = comma + 1;
    }
    return false;
}

bool HslRenderer::debugMesh(const MeshData& mesh) {
    // Read once per run, and the counter beside it is never reset: with "1" the six answers are
    // spent on the first scene that has enough meshes.
    static const char* value = std::getenv("OH_DEBUG");
    static uint32_t onesAsked = 0;
    return debugMeshRule(value, mesh.name, onesAsked);
}
