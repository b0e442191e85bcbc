/*
 * Answers two yes-or-no questions about a shader by walking its SPIR-V words, without compiling or
 * running it. The vertex test first gathers decorations, pointer types, constants and variables
 * into maps keyed by id, picks the scene block from them, then walks the words again to check
 * every access chain into that block. The fragment test needs one walk, since each instruction
 * decides by itself. Neither keeps state between calls, and both answer false when the header does
 * not match or the walk ends broken.
 */
#include "bake/visbake_shaders.h"

#include <map>
#include <utility>

#include "shadertex/spv_ops.h"

namespace visbake {

namespace {

using spvop::Instr;
using spvop::InstrWalk;

// Byte offsets in the scene block that hold data fixed for the whole time a home is shown.
constexpr uint32_t kStaticOffsets[] = {0, 384, 604};

// Minimum word counts of the instructions the tests read.
constexpr uint32_t kDecorateWords = 4;        // op, target, decoration, value
constexpr uint32_t kMemberDecorateWords = 5;  // op, struct, member, decoration, value
constexpr uint32_t kPointerWords = 4;         // op, result, storage class, pointee
constexpr uint32_t kConstantWords = 4;        // op, type, result, first value word
constexpr uint32_t kVariableWords = 4;        // op, type, result, storage class
constexpr uint32_t kChainWords = 4;           // op, type, result, base
constexpr uint32_t kChainIndexWord = 4;       // the first index, when present

bool hasHeader(const std::vector<uint32_t>& words) {
    return words.size() >= spvop::kHeaderWords && words[0] == spvop::kSpirvMagic;
}

// Both ranges lean on SPIR-V numbering the sampling, fetch, gather and read opcodes in a row.
// OpImageWrite comes just after OpImageRead, so a write alone does not count.
bool isImageOp(uint32_t op) {
    return (op >= spvop::OpImageSampleImplicitLod && op <= spvop::OpImageRead) ||
           (op >= spvop::OpImageSparseSampleImplicitLod && op <= spvop::OpImageSparseRead);
}

struct Variable {
    uint32_t type = 0;
    uint32_t storage = 0;
};

}  // namespace

bool staticVertexShader(const std::vector<uint32_t>& words) {
    if (!hasHeader(words)) return false;

    std::map<uint32_t, uint32_t> sets, bindings, pointees, constants;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> offsets;  // (struct, member) -> bytes
    std::map<uint32_t, Variable> variables;                     // ascending id order
    InstrWalk walk(words);
    for (Instr in; walk.next(in);) {
        const uint32_t* w = in.w;
        if (isImageOp(in.opcode)) return false;
        switch (in.opcode) {
            case spvop::OpDecorate:
                if (in.wordCount < kDecorateWords) break;
                if (w[2] == spvop::DecDescriptorSet) sets[w[1]] = w[3];
                if (w[2] == spvop::DecBinding) bindings[w[1]] = w[3];
                break;
            case spvop::OpMemberDecorate:
                if (in.wordCount >= kMemberDecorateWords && w[3] == spvop::DecOffset)
                    offsets[{w[1], w[2]}] = w[4];
                break;
            case spvop::OpTypePointer:
                if (in.wordCount >= kPointerWords) pointees[w[1]] = w[3];
                break;
            case spvop::OpConstant:
                if (in.wordCount >= kConstantWords) constants[w[2]] = w[3];
                break;
            case spvop::OpVariable:
                if (in.wordCount >= kVariableWords) variables[w[2]] = {w[1], w[3]};
                break;
            default: break;
        }
    }
    // A broken walk stopped early, so the maps may lack entries and nothing below could rely on
    // them.
    if (walk.broken()) return false;

    // The scene block: the last Uniform variable (by id) decorated set 0, binding 0.
    uint32_t block = 0;
    bool haveBlock = false;
    for (const auto& [id, var] : variables) {
        if (var.storage != spvop::ScUniform) continue;
        const auto set = sets.find(id);
        const auto binding = bindings.find(id);
        if (set != sets.end() && set->second == 0 && binding != bindings.end() &&
            binding->second == 0) {
            block = id;
            haveBlock = true;
        }
    }
    // Without a scene block there is nothing in it to read, and image reads have already returned
    // false above.
    if (!haveBlock) return true;
    const auto pointee = pointees.find(variables[block].type);
    // 0 is not a valid SPIR-V id. A block whose pointer type was not found therefore matches no
    // member offset, and the first chain into it fails the test.
    const uint32_t blockType = pointee == pointees.end() ? 0 : pointee->second;

    // The block is known only once all variables and decorations have been read, hence a second
    // walk. It covers the same words, so it need not be checked for breakage again.
    InstrWalk chains(words);
    for (Instr in; chains.next(in);) {
        if (in.opcode != spvop::OpAccessChain && in.opcode != spvop::OpInBoundsAccessChain)
            continue;
        if (in.wordCount < kChainWords || in.w[3] != block) continue;
        // A chain without an index points at the whole block, so the member it will read cannot be
        // told.
        if (in.wordCount <= kChainIndexWord) return false;
        const auto member = constants.find(in.w[kChainIndexWord]);
        if (member == constants.end()) return false;
        const auto offset = offsets.find({blockType, member->second});
        if (offset == offsets.end()) return false;
        // The member number alone says nothing; its byte offset decides. A member at offset 384
        // passes, while one at 388 makes the whole shader non-static.
        bool fixed = false;
        for (uint32_t o : kStaticOffsets) fixed = fixed || offset->second == o;
        if (!fixed) return false;
    }
    return true;
}

bool solidFragmentShader(const std::vector<uint32_t>& words) {
    if (!hasHeader(words)) return false;
    // Shared by both decoration forms. OpMemberDecorate carries a member number before the
    // decoration, so its operands sit one word later than those of OpDecorate.
    auto writesCoverageOrDepth = [](uint32_t decoration, uint32_t value) {
        return decoration == spvop::DecBuiltIn &&
               (value == spvop::BuiltInSampleMask || value == spvop::BuiltInFragDepth);
    };
    InstrWalk walk(words);
    for (Instr in; walk.next(in);) {
        switch (in.opcode) {
            case spvop::OpKill:
            case spvop::OpTerminateInvocation:
            case spvop::OpDemoteToHelperInvocation: return false;
            case spvop::OpDecorate:
                if (in.wordCount >= kDecorateWords && writesCoverageOrDepth(in.w[2], in.w[3]))
                    return false;
                break;
            case spvop::OpMemberDecorate:
                if (in.wordCount >= kMemberDecorateWords && writesCoverageOrDepth(in.w[3], in.w[4]))
                    return false;
                break;
            default: break;
        }
    }
    return !walk.broken();
}

}  // namespace visbake
