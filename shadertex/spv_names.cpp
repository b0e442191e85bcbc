/*
 * Reads a SPIR-V module instruction by instruction, collects its types, variables and decorations
 * by id, and works out from them what each variable should be called. `spirvSet2ImageBindings`
 * gathers the material image bindings of one stage into a list that can grow across stages.
 * `rehydrateSpirvNames` uses that list, through the reflection, to tell which image name belongs
 * to which binding, so the list should be complete before any stage is renamed. Resources are
 * recognised by set, binding and byte offset. New instructions collect in a separate buffer and go
 * into the module in one insertion at the end.
 */
#include "shadertex/spv_names.h"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "shadertex/spv_ops.h"

using namespace spvop;

namespace {

// Sets below this one are looked up in `fixedTable`; this set is resolved from the reflection of
// the container instead.
constexpr uint32_t kMaterialSet = 2;  // the descriptor set of a home's own images and blocks

using OffsetNames = std::vector<std::pair<uint32_t, std::string>>;

// What to call the resource at one fixed (set, binding). `members` takes precedence over
// `singleMember`, and both apply only when the variable's type is a struct and `blockType` is not
// empty.
struct Fixed {
    std::string variable;
    std::string blockType;  // empty: none
    // Not owned: points at one of the function-local static tables below, which live until the
    // program ends.
    const OffsetNames* members = nullptr;
    std::string singleMember;  // empty: none
};

// Keyed by byte offset, not by member index, so a stage that declares only some of the members
// still gets the right names: a struct whose second member sits at offset 596 has that member
// named "time".
const OffsetNames& globalUniforms() {
    static const OffsetNames t = {
        {0, "clipFromWorld"},
        {128, "skyBoxClipFromWorld"},
        {256, "viewFromWorld"},
        {384, "worldCameraPos"},
        {416, "lightingParams"},
        {432, "lightingParams2"},
        {448, "defaultLightprobes"},
        {592, "whitePoint"},
        {596, "time"},
        {600, "debugVisMode"},
        {604, "reverseZ"},
        {608, "worldTime"},
        {612, "configUniform0"},
        {616, "configUniform1"},
        {620, "configUniform2"},
        {624, "auxUniform0"},
        {640, "auxUniform1"},
        {656, "viewportOffset"},
        {664, "viewportSize"},
        {672, "fogColor"},
        {688, "fogStart"},
        {692, "fogDensity"},
        {696, "fogLinearScale"},
        {700, "fogLinearOffset"},
        {704, "skyboxFogParameters"},
        {720, "reserved0"},
    };
    return t;
}

// Works like the table above, for the block at set 1, binding 0. The offsets must be the ones the
// shaders carry in their Offset decorations, since a member whose offset has no entry stays
// unnamed.
const OffsetNames& lightUniforms() {
    static const OffsetNames t = {
        {0, "shadowmapMVP"},
        {64, "distantLightRadiantIntensity"},
        {80, "distantLightDir"},
        {96, "numPointLights"},
        {100, "numSpotLights"},
        {104, "reserved0"},
        {108, "reserved1"},
        {112, "iblReflectionTint"},
        {128, "iblDiffuseTint"},
        {144, "externalAverageLuminance"},
        {160, "auxLightUniformReserved1"},
        {168, "iblReflectionMaxAdaptationFactor"},
        {172, "iblReflectionLuminanceInverse"},
        {176, "auxLightUniformReserved2"},
        {192, "shadowFlags"},
        {196, "shadowEdgeFadeDistance"},
        {200, "shadowStrengthDiffuse"},
        {204, "shadowStrengthSpecular"},
        {208, "shadowDiffuseExtraRolloffMin"},
        {212, "shadowReceiverOrientationFactor"},
        {216, "shadowPcfTapCount"},
        {220, "shadowPcfRadius"},
        {224, "shadowmapDimensions"},
        {232, "shadowmapDimensionsInverse"},
        {240, "numDistantLights"},
        {244, "multishadowsReserved1"},
        {248, "multishadowsReserved2"},
        {252, "multishadowsReserved3"},
        {256, "distantLightIntensities"},
        {320, "distantLightDirections"},
        {384, "shadowmapAtlasRects"},
        {448, "worldToShadowmapTransforms"},
        {704, "worldAbsoluteOrigin"},
        {716, "reserved2"},
        {720, "lightGridDimensions"},
        {736, "lightGridRangeParams"},
        {752, "lightGridClipFromWorld"},
        {816, "lightGridViewFromWorld"},
        {880, "lightGridFrustumRatios"},
        {896, "cascadeOrigins"},
        {960, "cascadeAnchors"},
        {1024, "cascadeCount"},
        {1028, "cascadeRatio"},
        {1032, "cascadeMaxRange"},
        {1036, "cascadeRatioLog2Reciprocal"},
        {1040, "cascadeCountReciprocal"},
        {1044, "cascadeBlendWidth"},
        {1048, "cascadeReserved3"},
        {1052, "cascadeReserved4"},
    };
    return t;
}

// Key is (descriptor set, binding). Built once on first use, which C++ makes thread-safe for a
// function-local static, and only read afterwards.
const std::map<std::pair<uint32_t, uint32_t>, Fixed>& fixedTable() {
    static const std::map<std::pair<uint32_t, uint32_t>, Fixed> t = {
        {{0, 0}, {"globalUniforms", "GlobalUniforms", &globalUniforms(), ""}},
        {{0, 1}, {"linearWrapSampler", "", nullptr, ""}},
        {{1, 0}, {"lightUniforms", "LightUniforms", &lightUniforms(), ""}},
        {{1, 1}, {"sbLightItems", "sbLightItemsTag", nullptr, "elements"}},
        {{1, 2}, {"globalIblDiffuseCubeMap", "", nullptr, ""}},
        {{1, 3}, {"globalIblReflectionCubeMap", "", nullptr, ""}},
        {{1, 4}, {"globalShadowMapSampler", "", nullptr, ""}},
        {{1, 5}, {"globalShadowMapTexture", "", nullptr, ""}},
        {{1, 6}, {"lightGridCells", "LightGridCellsTag", nullptr, "data"}},
    };
    return t;
}

// Indexed by the sampler's rank among the set-2 samplers of a stage, sorted by binding, not by the
// binding itself.
const char* const kSamplers[] = {"linearAniso4xSampler", "linearAniso2xSampler"};
// Fallback block names indexed directly by set-2 binding 0 to 2. The bound tested before the
// lookup in `rehydrateSpirvNames` is a literal 3 and must change together with this array.
const char* const kSet2Default[] = {"matParams", "lightprobesParams", "lightBakerParams"};

// The size test comes first so that `w[0]` is never read from an empty vector; it also demands at
// least one word after the header.
bool isSpirv(const std::vector<uint32_t>& w) {
    return w.size() > kHeaderWords && w[0] == kSpirvMagic;
}

// Name of a vertex input from its semantic code.
std::string semanticName(uint32_t code) {
    // The low byte is the kind of input and bits 16 to 23 its index; the other bits are ignored.
    // For example 0x00010005 gives kind 5, index 1, hence "inLightmapUv", while 0x00020005 gives
    // "inUv2".
    const uint32_t semantic = code & 0xFF;
    const uint32_t index = (code >> 16) & 0xFF;
    switch (semantic) {
        case 0: return "inPos";
        case 1: return "inNorm";
        case 2: return "inTangent";
        case 4: return index == 0 ? "inColor" : "inColor" + std::to_string(index);
        case 5:
            if (index == 0) return "inUv";
            if (index == 1) return "inLightmapUv";
            return "inUv" + std::to_string(index);
        case 6:
        case 8: return "inBoneIndices";
        case 7: return "inBoneWeights";
        // Kinds without a case, such as 3, keep their number in the name: "inAttr3".
        default: return "inAttr" + std::to_string(semantic);
    }
}

// Appends a SPIR-V literal string: four characters per word, the first in the lowest byte, always
// ended by a zero byte.
void appendString(std::vector<uint32_t>& out, const std::string& s) {
    // The extra word guarantees room for the terminator: 5 characters take 2 words, and 8
    // characters take 3, the last one all zero. `Names` computes its instruction lengths with the
    // same formula, so the two must stay in step.
    const size_t words = s.size() / 4 + 1;
    const size_t at = out.size();
    // Filling with zeros matters twice: the loop ORs bytes in, and the bytes left over become
    // terminator and padding. The cast to uint8_t below keeps a negative char from sign-extending
    // over its neighbours.
    out.resize(at + words, 0);
    for (size_t i = 0; i < s.size(); ++i)
        out[at + i / 4] |= uint32_t(uint8_t(s[i])) << (8 * (i % 4));
}

// The part of a type declaration needed for naming. `memberTypes` keeps declaration order, so its
// index is also the member index that OpMemberName expects.
struct TypeRec {
    uint32_t op = 0;
    uint32_t element = 0;               // arrays; 0 unknown
    std::vector<uint32_t> memberTypes;  // structs
};

// Operands of one OpVariable, kept until the whole module has been walked and the types and
// decorations can be looked up.
struct Var {
    uint32_t id, pointerType, storage;
};

// Buffer of finished OpName and OpMemberName instructions. It adds no ids, only refers to existing
// ones, so the id bound in the module header stays valid.
struct Names {
    std::vector<uint32_t> run;
    void name(uint32_t id, const std::string& s) {
        // An empty name means "not known" and produces no instruction; callers rely on this for
        // unreadable image names and for blocks without a name.
        if (s.empty()) return;
        // Word count is opcode word plus target id plus string: "inPos" gives 2 + 5 / 4 + 1 = 4.
        run.push_back(opWord(uint32_t(2 + s.size() / 4 + 1), OpName));
        run.push_back(id);
        appendString(run, s);
    }
    void member(uint32_t id, uint32_t index, const std::string& s) {
        if (s.empty()) return;
        // One word more than OpName, for the member index.
        run.push_back(opWord(uint32_t(3 + s.size() / 4 + 1), OpMemberName));
        run.push_back(id);
        run.push_back(index);
        appendString(run, s);
    }
};

}  // namespace

// Collects everything in one walk and resolves variables afterwards, so the result does not depend
// on the order of declarations. `bindings` is not touched until the walk is known to have reached
// the end, and earlier contents are kept, which lets the caller pass the same vector for each
// stage.
void spirvSet2ImageBindings(const std::vector<uint32_t>& w, std::vector<uint32_t>& bindings) {
    if (!isSpirv(w)) return;
    std::unordered_map<uint32_t, uint32_t> images;  // id -> 1
    std::unordered_map<uint32_t, uint32_t> arrays;  // id -> element
    std::unordered_map<uint32_t, uint32_t> pointers;
    std::vector<std::pair<uint32_t, uint32_t>> vars;
    std::unordered_map<uint32_t, uint32_t> binding, set;
    InstrWalk walk(w);
    for (Instr in; walk.next(in);) {
        const uint32_t wc = in.wordCount, op = in.opcode;
        const uint32_t* o = in.w;
        // The word-count tests here and below guard the operand reads: a short instruction is
        // skipped instead of read past its end.
        if ((op == OpTypeImage || op == OpTypeSampledImage) && wc >= 2) images[o[1]] = 1;
        if ((op == OpTypeArray || op == OpTypeRuntimeArray) && wc >= 3) arrays[o[1]] = o[2];
        if (op == OpTypePointer && wc >= 4) pointers[o[1]] = o[3];
        if (op == OpVariable && wc >= 4 && o[3] == ScUniformConstant) vars.push_back({o[2], o[1]});
        if (op == OpDecorate && wc >= 4) {
            if (o[2] == DecBinding) binding[o[1]] = o[3];
            if (o[2] == DecDescriptorSet) set[o[1]] = o[3];
        }
    }
    if (walk.broken()) return;
    for (const auto& [id, ptr] : vars) {
        auto p = pointers.find(ptr);
        uint32_t type = p == pointers.end() ? 0 : p->second;
        // Peels arrays off to reach the element type. The cap also ends the loop when a malformed
        // module declares an array that contains itself; the type is then still an array and the
        // variable is dropped below.
        for (int k = 0; k < 8; ++k) {
            auto a = arrays.find(type);
            if (a == arrays.end()) break;
            type = a->second;
        }
        if (!images.count(type)) continue;
        auto s = set.find(id);
        auto b = binding.find(id);
        if (s == set.end() || s->second != kMaterialSet || b == binding.end()) continue;
        // Inserting at the lower bound keeps the list sorted without repeats: adding 3 to {1, 4}
        // gives {1, 3, 4}, and adding 4 again changes nothing.
        auto at = std::lower_bound(bindings.begin(), bindings.end(), b->second);
        if (at == bindings.end() || *at != b->second) bindings.insert(at, b->second);
    }
}

// Works in three steps: refuse a module that already has names, walk it once to fill the lookup
// tables, then name variable by variable. `w` is modified only by the last statement, so each
// early return leaves it as it was.
void rehydrateSpirvNames(std::vector<uint32_t>& w, const RendShadReflection& refl) {
    if (!isSpirv(w)) return;
    InstrWalk named(w);
    for (Instr in; named.next(in);)
        if (in.opcode == OpName || in.opcode == OpMemberName) return;

    // 0 stands for "not found yet"; it cannot be a real position because the module header comes
    // first.
    size_t insertAt = 0;
    // Starts as a value that is no execution model, so a module without an entry point is not
    // taken for a vertex stage. With several entry points the first one decides.
    uint32_t model = 0xFFFFFFFFu;
    bool haveModel = false;
    std::unordered_map<uint32_t, TypeRec> types;
    std::unordered_map<uint32_t, uint32_t> pointee;
    std::unordered_map<uint32_t, uint8_t> builtin;
    std::unordered_map<uint32_t, uint32_t> location, binding, set;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> memberOffset;
    std::vector<Var> vars;
    InstrWalk walk(w);
    for (Instr in; walk.next(in);) {
        const uint32_t wc = in.wordCount, op = in.opcode;
        const uint32_t* o = in.w;
        // Annotations and types: the names go in before the first of them.
        const bool declaration = (op >= OpDecorate && op <= OpGroupMemberDecorate) ||
                                 op == OpDecorateId ||
                                 (op >= OpTypeVoid && op <= OpTypeForwardPointer);
        // SPIR-V fixes the order of module sections: debug names must come before annotations and
        // types, so the first of these marks the latest legal position.
        if (!insertAt && declaration) insertAt = in.at;
        if (!insertAt) {
            if (op == OpEntryPoint && wc >= 2 && !haveModel) {
                model = o[1];
                haveModel = true;
            }
            // Before the insertion point only the entry point is of interest; types, decorations
            // and variables cannot come earlier in a valid module.
            continue;
        }
        if ((op == OpTypeImage || op == OpTypeSampler || op == OpTypeSampledImage) && wc >= 2) {
            types[o[1]] = {op, 0, {}};
        } else if ((op == OpTypeArray || op == OpTypeRuntimeArray) && wc >= 3) {
            types[o[1]] = {op, o[2], {}};
        } else if (op == OpTypeStruct && wc >= 2) {
            // The member type ids are all the operands after the result id, so a struct with `wc`
            // == 2 yields an empty list.
            types[o[1]] = {op, 0, std::vector<uint32_t>(o + 2, o + wc)};
        } else if (op == OpTypePointer && wc >= 4) {
            pointee[o[1]] = o[3];
        } else if (op == OpDecorate && wc >= 3) {
            const uint32_t target = o[1], dec = o[2];
            // Only the presence of the decoration counts; it keeps built-in inputs from getting a
            // vertex attribute name.
            if (dec == DecBuiltIn) builtin[target] = 1;
            // The fourth word holds the decoration's value and is missing from a three-word
            // instruction.
            if (wc != 3) {
                if (dec == DecLocation) location[target] = o[3];
                if (dec == DecBinding) binding[target] = o[3];
                if (dec == DecDescriptorSet) set[target] = o[3];
            }
        } else if (op == OpMemberDecorate && wc >= 5 && o[3] == DecOffset) {
            // Key is (struct id, member index), value the byte offset.
            memberOffset[{o[1], o[2]}] = o[4];
        } else if (op == OpVariable && wc >= 4) {
            vars.push_back({o[2], o[1], o[3]});
        }
    }
    // Nothing has been written yet, so a damaged module, or one without any annotation or type to
    // insert before, is left alone.
    if (walk.broken() || !insertAt) return;

    auto typeOf = [&](uint32_t id) -> const TypeRec* {
        auto t = types.find(id);
        return t == types.end() ? nullptr : &t->second;
    };
    // Leaves `out` unchanged when the member has no Offset; the block matching further down relies
    // on this to keep its marker value.
    auto offsetOf = [&](uint32_t structId, uint32_t member, uint32_t& out) {
        auto o = memberOffset.find({structId, member});
        if (o == memberOffset.end()) return false;
        out = o->second;
        return true;
    };

    Names names;
    // Names each member whose byte offset appears in `table`, whatever the order of members or
    // entries. Members without an Offset or without an entry stay unnamed, and for a repeated
    // offset the first entry wins.
    auto membersByOffset = [&](uint32_t structId, const OffsetNames& table) {
        const TypeRec* t = typeOf(structId);
        if (!t) return;
        for (uint32_t j = 0; j < t->memberTypes.size(); ++j) {
            uint32_t off = 0;
            if (!offsetOf(structId, j, off)) continue;
            for (const auto& [o, n] : table)
                if (o == off) {
                    names.member(structId, j, n);
                    break;
                }
        }
    };

    // Set aside during the loop because their names depend on binding order, which is known only
    // once all variables have been seen.
    std::vector<std::pair<uint32_t, uint32_t>> images, samplers;  // (binding, id)
    const auto& fixed = fixedTable();
    for (const Var& v : vars) {
        auto pt = pointee.find(v.pointerType);
        uint32_t base = pt == pointee.end() ? 0 : pt->second;
        // Same capped array peeling as in `spirvSet2ImageBindings`, so an array of textures or
        // blocks is named like a single one and a self-containing array cannot loop forever.
        for (int k = 0; k < 8; ++k) {
            const TypeRec* t = typeOf(base);
            if (!t || (t->op != OpTypeArray && t->op != OpTypeRuntimeArray) || t->element == 0)
                break;
            base = t->element;
        }
        const TypeRec* baseType = typeOf(base);
        // 0 when the type was not recorded, for instance a scalar; it equals none of the type
        // opcodes compared below, so `baseType` is dereferenced only where `kind` proves it is
        // set.
        const uint32_t kind = baseType ? baseType->op : 0;

        // The location indexes the container's list of vertex inputs; the bound check is needed
        // because both numbers come from outside data. Inputs of other stages fall through and are
        // dropped by the storage-class test.
        if (model == ExecVertex && v.storage == ScInput) {
            auto loc = location.find(v.id);
            if (loc != location.end() && !builtin.count(v.id) &&
                loc->second < refl.vertexInputs.size())
                names.name(v.id, semanticName(refl.vertexInputs[loc->second]));
            continue;
        }
        // Push constants have no set or binding, so they must be handled before the descriptor
        // lookup. The outer struct is treated as a wrapper: its first member is named, and if that
        // is itself a struct, its members are named from the reflection's "pushConstants" block.
        if (v.storage == ScPushConstant && kind == OpTypeStruct) {
            names.name(base, "PushConstants");
            if (!baseType->memberTypes.empty()) {
                names.member(base, 0, "pushConstants");
                const uint32_t inner = baseType->memberTypes[0];
                const TypeRec* innerType = typeOf(inner);
                if (innerType && innerType->op == OpTypeStruct) {
                    for (const auto& block : refl.namedBlocks) {
                        if (block.name != "pushConstants") continue;
                        names.name(inner, "PushConstantsData");
                        membersByOffset(inner, block.members);
                        break;
                    }
                }
            }
            continue;
        }
        if (v.storage != ScUniformConstant && v.storage != ScUniform &&
            v.storage != ScStorageBuffer)
            continue;
        auto s = set.find(v.id);
        auto b = binding.find(v.id);
        // Without both decorations the resource cannot be identified.
        if (s == set.end() || b == binding.end()) continue;
        auto f = fixed.find({s->second, b->second});
        if (f != fixed.end()) {
            // The variable is named whatever its type; the type and its members are named only if
            // it really is a struct.
            names.name(v.id, f->second.variable);
            if (kind == OpTypeStruct && !f->second.blockType.empty()) {
                names.name(base, f->second.blockType);
                if (f->second.members)
                    membersByOffset(base, *f->second.members);
                else if (!f->second.singleMember.empty() && !baseType->memberTypes.empty())
                    names.member(base, 0, f->second.singleMember);
            }
            continue;
        }
        if (s->second != kMaterialSet) continue;
        if (kind == OpTypeStruct) {
            const uint32_t count = uint32_t(baseType->memberTypes.size());
            // Members without an Offset keep this marker, which normally equals no offset in the
            // tables, so such a struct finds no match.
            std::vector<uint32_t> offsets(count, 0xFFFFFFFFu);
            for (uint32_t j = 0; j < count; ++j) offsetOf(base, j, offsets[j]);
            const RendShadReflection::Block* match = nullptr;
            for (const auto& block : refl.namedBlocks) {
                // Leaving out the first letter makes the test catch both "pushConstants" and
                // "PushConstants"; those blocks belong to the push-constant branch above.
                if (block.name.find("ushConstants") != std::string::npos) continue;
                // With equal counts, finding every struct offset in the block is enough: a struct
                // with offsets {0, 16, 32} matches a block listing 32, 0, 16, but not one that
                // lists a fourth member. The first match in file order wins.
                if (block.members.size() != count) continue;
                bool all = true;
                for (uint32_t off : offsets) {
                    bool found = false;
                    for (const auto& m : block.members) found = found || m.first == off;
                    if (!found) {
                        all = false;
                        break;
                    }
                }
                if (all) {
                    match = &block;
                    break;
                }
            }
            std::string blockName;
            if (match)
                blockName = match->name;
            else if (b->second < 3)
                blockName = kSet2Default[b->second];
            names.name(v.id, blockName);
            names.name(base, blockName + "Tag");
            // Default names cover only the block itself; member names need a matching block from
            // the container.
            if (match) membersByOffset(base, match->members);
        } else if (kind == OpTypeImage || kind == OpTypeSampledImage) {
            // `kind` is the type after array peeling, so an array of images counts as one entry
            // with one name.
            images.push_back({b->second, v.id});
        } else if (kind == OpTypeSampler) {
            samplers.push_back({b->second, v.id});
        }
    }

    // Sorts by binding, then by id, which makes the result independent of declaration order.
    std::sort(images.begin(), images.end());
    if (!refl.set2ImageBindings.empty()) {
        for (const auto& [bind, id] : images) {
            // The position in the combined binding list selects the name. With the list {1, 3, 4},
            // a stage that uses only binding 4 gets `imageNames[2]`; counting within that stage
            // alone would wrongly give it `imageNames[0]`.
            auto at = std::find(refl.set2ImageBindings.begin(), refl.set2ImageBindings.end(), bind);
            const size_t k = size_t(at - refl.set2ImageBindings.begin());
            if (at != refl.set2ImageBindings.end() && k < refl.imageNames.size())
                names.name(id, refl.imageNames[k]);
        }
    } else {
        // Without the combined list the i-th image takes the i-th name, which is right only when
        // this stage uses every image that precedes its last one.
        for (size_t i = 0; i < images.size() && i < refl.imageNames.size(); ++i)
            names.name(images[i].second, refl.imageNames[i]);
    }
    std::sort(samplers.begin(), samplers.end());
    // The second sampler in binding order gets the 2x name; the first, and any beyond the second,
    // get the 4x one. Repeated names are legal because OpName has no effect on meaning.
    for (size_t i = 0; i < samplers.size(); ++i)
        names.name(samplers[i].second, kSamplers[i == 1 ? 1 : 0]);

    // A single insertion keeps `insertAt` valid and shifts the rest of the module only once.
    // SPIR-V refers to things by id, not by position, so nothing after the run needs adjusting.
    if (!names.run.empty()) w.insert(w.begin() + insertAt, names.run.begin(), names.run.end());
}
