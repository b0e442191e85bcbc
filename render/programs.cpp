// Shader programs of the loaded scene: reflection, vertex layout, set and pipeline layouts,
// shader modules, the two shared descriptor sets, and the graphics pipelines per state.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/ascii.h"
#include "render/graphics_pipeline.h"
#include "render/renderer.h"
#include "shadertex/builtin_programs.h"
#include "shadertex/shader_bake.h"

namespace {

constexpr uint32_t kModelMatrixBytes = 64;
// The matrix is 16 floats, 64 bytes; four colour floats after it end at 64 + 16 = 80.
constexpr uint32_t kColorAfterMatrix = 80;  // a block this large gets the colour at 64
constexpr int32_t kColorOffset = 64;
// Weights of the pipeline key, where culling adds 1. The blend mode takes bits 1 to 3, so it must
// stay within 0..7 or it would run into the sky bit at 16.
constexpr uint32_t kKeyCutout = 32, kKeyPass = 64, kKeyBlend = 2, kKeySky = 16;
// Sets 0 and 1 are allocated once per program and shared by its draws; set 2 is the material set
// of a mesh.
constexpr int kSetCount = 3;

// Turns the reflection's resource kind into a Vulkan type; kind 0 and unknown kinds both become
// uniform buffers. Layouts and descriptor writes both go through it, because Vulkan requires the
// two types to match.
VkDescriptorType descriptorType(uint32_t kind) {
    switch (kind) {
        case 1: return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        case 2: return VK_DESCRIPTOR_TYPE_SAMPLER;
        case 3: return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        case 4: return VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        case 5: return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        default: return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    }
}

// Writes the words as raw little-endian 32-bit words; a file that cannot be opened is skipped.
void dumpWords(const std::string& path, const std::vector<uint32_t>& words) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fwrite(words.data(), 4, words.size(), f);
    std::fclose(f);
}

// Makes a program name usable as a single file name by replacing path separators, and colons when
// asked: "a/b:c" becomes "a_b_c" with `colon` set.
std::string dumpName(std::string name, bool colon) {
    for (char& c : name)
        if (c == '/' || c == '\\' || (colon && c == ':')) c = '_';
    return name;
}

}  // namespace

// Gives null for empty words, so an absent optional stage needs no special case at the call. The
// caller owns the module.
VkShaderModule HslRenderer::makeModule(const std::vector<uint32_t>& words) {
    if (words.empty() || !device_) return VK_NULL_HANDLE;
    VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    ci.codeSize = words.size() * 4;
    ci.pCode = words.data();
    VkShaderModule m = VK_NULL_HANDLE;
    if (vkCreateShaderModule(device_, &ci, nullptr, &m) != VK_SUCCESS) return VK_NULL_HANDLE;
    return m;
}

bool HslRenderer::stagesValid(const std::string& program,
                              std::initializer_list<const std::vector<uint32_t>*> stages) {
    for (const std::vector<uint32_t>* words : stages) {
        // An empty stage never becomes a module (makeModule gives null for it), so there is
        // nothing to validate.
        if (words->empty()) continue;
        std::string why;
        if (!render::moduleValid(shaderVerdicts, *words, why)) {
            std::fprintf(stderr, "[render] shader invalid: %s: %s\n", program.c_str(),
                         why.c_str());
            return false;
        }
    }
    return true;
}

// Reflects both stages, validates the words, builds the layouts and modules, then appends the
// finished program and fills its shared sets. Nothing enters `programs` until the modules exist,
// so a failure has only local objects to clean up.
int32_t HslRenderer::programFor(const ShaderProgramSrc& src) {
    auto found = programIndex.find(src.name);
    if (found != programIndex.end()) return found->second;
    // Entered as failed before any work, so each early return below leaves -1 behind; only the end
    // of the function overwrites it.
    programIndex[src.name] = -1;

    // The dump comes before reflection and validation, so stages that are then rejected can be
    // examined too.
    if (const char* dir = std::getenv("OH_DUMP_SPV")) {
        const std::string base = std::string(dir) + "/" + dumpName(src.name, true);
        dumpWords(base + ".vert.spv", src.vertex);
        dumpWords(base + ".frag.spv", src.fragment);
    }
    spv::Module vertex, fragment;
    if (!spv::reflect(src.vertex, vertex) || !spv::reflect(src.fragment, fragment)) {
        std::fprintf(stderr, "[render] reflect failed: %s\n", src.name.c_str());
        return -1;
    }
    // Stages that reach the driver: a home's words are validated before any Vulkan object is
    // made (the driver trusts them); only stages derived from this build's own words skip it.
    const bool builtin = isBuiltinProgram(src);
    // A prepared source brings its derived stages along; for others they are derived here from the
    // original words.
    std::vector<uint32_t> vertexWords =
        src.prepared ? src.invariantVertex : shaderbake::invariantPosition(src.vertex);
    std::vector<uint32_t> alphaWords =
        src.prepared ? src.alphaOnlyFragment : shaderbake::alphaOnly(src.fragment);
    // Validation is skipped only for a built-in program whose derived stages were made just above.
    // A prepared source has all four stages checked, even when isBuiltinProgram accepts it.
    if (!(builtin && !src.prepared) &&
        !stagesValid(src.name, {&src.vertex, &src.fragment, &vertexWords, &alphaWords}))
        return -1;

    Program p;
    p.name = src.name;
    // Only the address is kept, so `src` must stay in place for as long as this program entry is
    // used.
    p.src = &src;
    p.multiview = vertex.multiview;
    p.clay = src.name.rfind("builtin/clay", 0) == 0;
    p.builtin = builtin && !src.prepared;
    render::layoutFor(vertex.inputs, p.attrs, p.stride);
    shaderbake::mergedSets(vertex, fragment, p.sets);
    p.skinned = shaderbake::skinnedProgram(vertex);

    // A set without resources still gets an empty layout, because the pipeline layout finds sets
    // by position and set 2 must stay at index 2.
    for (int s = 0; s < kSetCount; ++s) {
        std::vector<VkDescriptorSetLayoutBinding> bindings;
        for (const spv::Resource& r : p.sets[s]) {
            VkDescriptorSetLayoutBinding b{};
            b.binding = r.binding;
            b.descriptorType = descriptorType(r.kind);
            b.descriptorCount = r.count;
            // The list merges both stages, so each binding is made visible to both rather than
            // tracking which one uses it.
            b.stageFlags = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
            bindings.push_back(b);
        }
        VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        li.bindingCount = uint32_t(bindings.size());
        li.pBindings = bindings.data();
        if (vkCreateDescriptorSetLayout(device_, &li, nullptr, &p.setLayouts[s]) != VK_SUCCESS)
            p.setLayouts[s] = VK_NULL_HANDLE;
    }
    // Keeps the longest member list that any program declares for set 0, binding 0. After lists of
    // 12 and 20 members the 20 stay, and a later one of 15 changes nothing; on a tie the earlier
    // stays.
    for (const spv::Resource& r : p.sets[0])
        if (r.binding == 0 && (r.kind == 0 || r.kind == 1) &&
            r.members.size() > globalMembers.size())
            globalMembers = r.members;

    // One range serves both stages, so it takes the larger size, rounded up to the multiple of 4
    // that Vulkan demands: 70 becomes 73 & ~3 = 72.
    p.pushSize = (std::max(vertex.pushConstantSize, fragment.pushConstantSize) + 3) & ~3u;
    for (const spv::Module* m : {&vertex, &fragment})
        for (const spv::Member& member : m->pushConstants) {
            // For the matrix and the colour the first matching member wins, vertex stage before
            // fragment stage; for the two UV rows the last one wins. Matching ignores ASCII case.
            const std::string n = asciiLower(member.name);
            if (n.find("worldfrommodel") != std::string::npos && p.pushWorldFromModel < 0)
                p.pushWorldFromModel = int32_t(member.offset);
            else if (n.find("color") != std::string::npos && p.pushColor < 0)
                p.pushColor = int32_t(member.offset);
            else if (n == "uvtransformu")
                p.pushUvTransformU = int32_t(member.offset);
            else if (n == "uvtransformv")
                p.pushUvTransformV = int32_t(member.offset);
        }
    // Without a matching name the offsets are assumed from the block's size: 64 bytes give a
    // matrix at 0, and 80 or more also a colour at 64. A 72-byte block gets only the matrix; an
    // offset left at -1 means there is no such member.
    if (p.pushWorldFromModel < 0 && p.pushSize >= kModelMatrixBytes) p.pushWorldFromModel = 0;
    if (p.pushColor < 0 && p.pushSize >= kColorAfterMatrix) p.pushColor = kColorOffset;

    VkPushConstantRange range{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                              p.pushSize};
    VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pli.setLayoutCount = kSetCount;
    pli.pSetLayouts = p.setLayouts;
    // Vulkan forbids a range of size 0, so a program without push constants passes no range at
    // all.
    pli.pushConstantRangeCount = p.pushSize ? 1 : 0;
    pli.pPushConstantRanges = &range;
    if (vkCreatePipelineLayout(device_, &pli, nullptr, &p.pipelineLayout) != VK_SUCCESS)
        p.pipelineLayout = VK_NULL_HANDLE;

    p.vertexModule = makeModule(vertexWords);
    p.alphaOnlyModule = makeModule(alphaWords);
    p.fragmentModule = makeModule(src.fragment);
    p.specBlocks = shaderbake::blockPairs(src.fragment);

    // The alpha-only module is not required: without it the program still draws, and pipelineFor
    // merely gives null for the prepass. On failure everything is destroyed here, since
    // destroyPrograms only reaches programs already in the list.
    if (!p.vertexModule || !p.fragmentModule) {
        std::fprintf(stderr, "[render] shader module failed: %s\n", src.name.c_str());
        for (VkShaderModule m : {p.vertexModule, p.fragmentModule, p.alphaOnlyModule})
            if (m) vkDestroyShaderModule(device_, m, nullptr);
        if (p.pipelineLayout) vkDestroyPipelineLayout(device_, p.pipelineLayout, nullptr);
        for (VkDescriptorSetLayout l : p.setLayouts)
            if (l) vkDestroyDescriptorSetLayout(device_, l, nullptr);
        return -1;
    }

    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = descriptorPool;
    // Takes the first two layouts only; set 2 is not allocated here. If allocation fails the
    // program is kept with null sets, which writeSharedSets skips.
    ai.descriptorSetCount = 2;
    ai.pSetLayouts = p.setLayouts;
    if (vkAllocateDescriptorSets(device_, &ai, p.sharedSets) != VK_SUCCESS)
        p.sharedSets[0] = p.sharedSets[1] = VK_NULL_HANDLE;

    std::fprintf(stderr, "[render] program %s: %zu inputs (stride %u), sets %zu/%zu/%zu, push %u, "
                 "multiview %d\n", p.name.c_str(), p.attrs.size(), p.stride, p.sets[0].size(),
                 p.sets[1].size(), p.sets[2].size(), p.pushSize, int(p.multiview));
    for (const VertexAttr& a : p.attrs)
        std::fprintf(stderr, "[render]     attr loc %u role %d fmt %d off %u size %u int %d\n",
                     a.location, int(a.role), int(a.format), a.offset, a.size, int(a.isInt));
    // The size before the append is the new program's index. Callers keep that index rather than a
    // reference, because a later append may move the whole vector.
    const int32_t index = int32_t(programs.size());
    programs.push_back(std::move(p));
    programIndex[src.name] = index;
    writeSharedSets(programs.back());
    return index;
}

void HslRenderer::writeSharedSets(Program& p) {
    static bool lightMembersLogged = false;
    // Spelled in lower case because they are compared whole with lower-cased member names.
    static const char* const kUnitLightMembers[] = {
        "ibldiffusetint", "iblreflectiontint", "externalaverageluminance",
        "iblreflectionluminanceinverse", "iblreflectionmaxadaptationfactor"};
    // Reserved up front: the writes point into these vectors.
    size_t total = 0;
    for (int s = 0; s < 2; ++s)
        for (const spv::Resource& r : p.sets[s]) total += r.count;
    std::vector<VkWriteDescriptorSet> writes;
    std::vector<VkDescriptorBufferInfo> buffers;
    std::vector<VkDescriptorImageInfo> images;
    // Each resource adds its count to one of the two lists at most, so `total` bounds both and
    // neither reallocates while writes hold pointers into it.
    buffers.reserve(total);
    images.reserve(total);
    for (int s = 0; s < 2; ++s) {
        if (!p.sharedSets[s]) continue;
        for (const spv::Resource& r : p.sets[s]) {
            if (r.kind == 5 || r.count == 0) continue;  // storage images get no write
            const std::string n = asciiLower(r.name);
            VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            w.dstSet = p.sharedSets[s];
            w.dstBinding = r.binding;
            w.descriptorCount = r.count;
            w.descriptorType = descriptorType(r.kind);
            if (r.kind == 0 || r.kind == 1) {
                // Set 1 always uses buffer 1. In set 0 the name is tested before the binding, so a
                // name with "item" at binding 1 gets buffer 2, not 3; whatever matches nothing
                // gets the scene uniforms in buffer 0.
                Buffer* b = &sharedBuffers[1];
                if (s == 0) {
                    if (n.find("item") != std::string::npos) b = &sharedBuffers[2];
                    else if (n.find("grid") != std::string::npos || r.binding == 1)
                        b = &sharedBuffers[3];
                    else b = &sharedBuffers[0];
                } else {
                    if (!lightMembersLogged)
                        for (const spv::Member& m : r.members)
                            std::fprintf(stderr, "[render] lightUniforms member %s @%u (%u bytes)\n",
                                         m.name.c_str(), m.offset, m.size);
                    for (const spv::Member& m : r.members) {
                        const std::string mn = asciiLower(m.name);
                        const bool unit = std::any_of(
                            std::begin(kUnitLightMembers), std::end(kUnitLightMembers),
                            [&](const char* k) { return mn == k; });
                        // Offsets come from the shader, so a member reaching past the buffer is
                        // skipped. The sum is made in 64 bits: in 32 bits, offset 0xFFFFFFF0 plus
                        // 32 would wrap to 16 and pass the test.
                        if (!unit || m.isInt || !b->mapped ||
                            uint64_t(m.offset) + m.size > b->size)
                            continue;
                        const float one = 1.0f;
                        // Fills the member float by float: 12 bytes take writes at 0, 4 and 8. A
                        // remainder shorter than 4 bytes is left alone.
                        for (uint32_t o = 0; o + 4 <= m.size; o += 4)
                            std::memcpy(static_cast<uint8_t*>(b->mapped) + m.offset + o, &one, 4);
                    }
                }
                if (!b->buffer) continue;
                // Address of the entry about to be added; it holds because of the reservation
                // above. Every element of an array binding then gets the same buffer.
                w.pBufferInfo = buffers.data() + buffers.size();
                for (uint32_t i = 0; i < r.count; ++i)
                    buffers.push_back({b->buffer, 0, VK_WHOLE_SIZE});
            } else {
                VkSampler sampler = VK_NULL_HANDLE;
                if (r.kind == 2 || r.kind == 4)
                    sampler = n.find("shadow") != std::string::npos ? shadowSampler : repeatSampler;
                VkImageView view = VK_NULL_HANDLE;
                if (r.kind != 2) {
                    // Depth and shadow resources are matched first. The others get a default of
                    // the dimension the shader declares: a cube (plain white for names with
                    // "diff", else the reflection cube), a 3D texture or a 2D one.
                    if (r.depth || n.find("shadow") != std::string::npos) view = shadowDepth.view;
                    else if (r.viewType == 2)
                        view = n.find("diff") != std::string::npos ? whiteCube.view
                                                                   : reflectionCube.view;
                    else if (r.viewType == 1) view = white3D.view;
                    else view = whiteTexture.view;
                    if (!view) continue;
                }
                w.pImageInfo = images.data() + images.size();
                for (uint32_t i = 0; i < r.count; ++i)
                    images.push_back({sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
            }
            writes.push_back(w);
        }
        // Raised after the whole set, not inside the loop, so the members of all its buffers are
        // logged the first time.
        if (s == 1 && !p.sets[1].empty()) lightMembersLogged = true;
    }
    // Vulkan reads the writes and the arrays they point to during this call, so the local vectors
    // may go afterwards.
    if (!writes.empty())
        vkUpdateDescriptorSets(device_, uint32_t(writes.size()), writes.data(), 0, nullptr);
}

uint32_t HslRenderer::pipelineKey(int32_t blend, bool cullBack, bool sky, bool cutout,
                                  CutPass pass) {
    // Blend 2 with back-face culling, cut-out, in the prepass gives 32 + 64 + 4 + 1 = 101.
    return uint32_t(cutout) * kKeyCutout + uint32_t(pass) * kKeyPass + uint32_t(blend) * kKeyBlend +
           uint32_t(cullBack) + uint32_t(sky) * kKeySky;
}

// Looks the state up in the program's or variant's own map and builds the pipeline on a miss, so
// the first draw with a new state pays for its creation.
VkPipeline HslRenderer::pipelineFor(int32_t program, int32_t blend, bool cullBack, bool sky,
                                    bool cutout, CutPass pass, int32_t variant) {
    if (program < 0 || size_t(program) >= programs.size()) return VK_NULL_HANDLE;
    Program& p = programs[size_t(program)];
    const bool ownStages = variant < 0 || size_t(variant) >= p.variants.size();
    // The key does not hold the variant, so variants need maps of their own; in a common one, two
    // different fragment stages would share a key.
    std::map<uint32_t, VkPipeline>& store =
        ownStages ? p.pipelines : p.variants[size_t(variant)].pipelines;
    const uint32_t key = pipelineKey(blend, cullBack, sky, cutout, pass);
    auto found = store.find(key);
    if (found != store.end()) return found->second;
    const VkShaderModule fragmentModule =
        ownStages ? (pass == kCutPrepass ? p.alphaOnlyModule : p.fragmentModule)
                  : (pass == kCutPrepass ? p.variants[size_t(variant)].alphaOnlyModule
                                         : p.variants[size_t(variant)].fragmentModule);
    if (!fragmentModule) return VK_NULL_HANDLE;

    // Neither switch is part of the key, so pipelines already stored keep the setting they were
    // built with.
    static const bool skyFirst = std::getenv("OH_SKY_FIRST") != nullptr;
    const bool ccw = std::getenv("OH_CCW") != nullptr;

    // The shape only points at this array and at the depth state below, so both must live until
    // createGraphicsPipeline returns.
    std::vector<VkVertexInputAttributeDescription> attrs;
    for (const VertexAttr& a : p.attrs) attrs.push_back({a.location, 0, a.format, a.offset});
    render::PipelineShape shape;
    shape.vertex = p.vertexModule;
    shape.fragment = fragmentModule;
    shape.stride = p.stride;
    shape.attrs = attrs.data();
    shape.attrCount = uint32_t(attrs.size());
    shape.cull = cullBack ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE;
    shape.frontFace = ccw ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE;
    shape.samples = samples;
    // Coverage from alpha needs several samples and an opaque draw. Programs with "animvege" in
    // their name get it even when the mesh is not marked as cut-out.
    shape.alphaToCoverage =
        samples > 1 && blend == 0 &&
        (cutout || asciiLower(p.name).find("animvege") != std::string::npos);

    // 1 is straight alpha and 2 is additive; any other value draws opaque.
    const bool blended = blend == 1 || blend == 2;
    VkPipelineDepthStencilStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    ds.depthTestEnable = sky ? !skyFirst : VK_TRUE;
    // The sky and blended surfaces leave depth alone so that they hide nothing drawn later. The
    // colour pass of a cut-out needs no write, as its prepass has already laid down the depth.
    ds.depthWriteEnable = !sky && !blended && pass != kCutColor;
    // Depth is reversed, so nearer means greater. Equality must pass too, or the colour pass would
    // fail against the depth its own prepass wrote.
    ds.depthCompareOp = VK_COMPARE_OP_GREATER_OR_EQUAL;
    shape.depth = &ds;
    VkPipelineColorBlendAttachmentState& att = shape.blend;
    // The prepass produces depth only, but its alpha-only fragment stage still runs.
    att.colorWriteMask = pass == kCutPrepass ? 0
                                             : VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                                   VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    if (blended) {
        // With source 0.8, alpha 0.25 and target 0.4, straight alpha gives 0.2 + 0.75 * 0.4 = 0.5
        // and additive gives 0.2 + 0.4 = 0.6.
        const VkBlendFactor dst =
            blend == 2 ? VK_BLEND_FACTOR_ONE : VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        att.blendEnable = VK_TRUE;
        att.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
        att.dstColorBlendFactor = dst;
        att.colorBlendOp = VK_BLEND_OP_ADD;
        att.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        att.dstAlphaBlendFactor = dst;
        att.alphaBlendOp = VK_BLEND_OP_ADD;
    }
    shape.layout = p.pipelineLayout;
    shape.pass = mainPass;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const VkResult rc = render::createGraphicsPipeline(device_, pipelineCache, shape, pipeline);
    if (rc != VK_SUCCESS)
        std::fprintf(stderr, "[render] pipeline for %s failed: %d\n", p.name.c_str(), int(rc));
    // Stored after a failure as well, so a mesh drawn every frame does not repeat the attempt and
    // its log line.
    store[key] = pipeline;
    return pipeline;
}

// The GPU must have finished with all of these objects before this runs, since nothing here waits.
// Null handles from partly built programs are passed over.
void HslRenderer::destroyPrograms() {
    for (Program& p : programs) {
        for (auto& [key, pl] : p.pipelines)
            if (pl) vkDestroyPipeline(device_, pl, nullptr);
        for (ProgramVariant& v : p.variants) {
            for (auto& [key, pl] : v.pipelines)
                if (pl) vkDestroyPipeline(device_, pl, nullptr);
            for (VkShaderModule m : {v.fragmentModule, v.alphaOnlyModule})
                if (m) vkDestroyShaderModule(device_, m, nullptr);
        }
        if (p.sharedSets[0] || p.sharedSets[1]) {
            // One of the two may be null; vkFreeDescriptorSets ignores null entries.
            const VkDescriptorSet sets[2] = {p.sharedSets[0], p.sharedSets[1]};
            vkFreeDescriptorSets(device_, descriptorPool, 2, sets);
        }
        if (p.pipelineLayout) vkDestroyPipelineLayout(device_, p.pipelineLayout, nullptr);
        for (VkDescriptorSetLayout l : p.setLayouts)
            if (l) vkDestroyDescriptorSetLayout(device_, l, nullptr);
        for (VkShaderModule m : {p.vertexModule, p.fragmentModule, p.alphaOnlyModule})
            if (m) vkDestroyShaderModule(device_, m, nullptr);
    }
    programs.clear();
    // Clearing the names also forgets failures, so a program that failed before is tried again on
    // its next request. Program indices held elsewhere are invalid from here on.
    programIndex.clear();
}
