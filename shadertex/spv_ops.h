// The SPIR-V numbers the module walkers of this folder use (opcodes, decorations, storage
// classes, execution models, built-ins and capabilities, with the values the SPIR-V
// specification gives them) and the one instruction walk they all share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace spvop {

constexpr uint32_t kSpirvMagic = 0x07230203u;
constexpr size_t kHeaderWords = 5;  // magic, version, generator, id bound, schema

// Opcodes.
enum : uint32_t {
    OpName = 5,
    OpMemberName = 6,
    OpEntryPoint = 15,
    OpCapability = 17,
    OpTypeVoid = 19,
    OpTypeBool = 20,
    OpTypeInt = 21,
    OpTypeFloat = 22,
    OpTypeVector = 23,
    OpTypeMatrix = 24,
    OpTypeImage = 25,
    OpTypeSampler = 26,
    OpTypeSampledImage = 27,
    OpTypeArray = 28,
    OpTypeRuntimeArray = 29,
    OpTypeStruct = 30,
    OpTypePointer = 32,
    OpTypeForwardPointer = 39,
    OpConstant = 43,
    OpConstantComposite = 44,
    OpFunction = 54,
    OpVariable = 59,
    OpLoad = 61,
    OpStore = 62,
    OpCompositeConstruct = 80,
    OpCompositeExtract = 81,
    OpAccessChain = 65,
    OpInBoundsAccessChain = 66,
    OpDecorate = 71,
    OpMemberDecorate = 72,
    OpGroupMemberDecorate = 75,
    OpCopyObject = 83,
    OpKill = 252,
    OpDecorateId = 332,
    OpTerminateInvocation = 4416,
    OpDemoteToHelperInvocation = 5380,
    // The image instructions (sampling, fetch, gather, read), each range inclusive.
    OpImageSampleImplicitLod = 87,
    OpImageRead = 98,
    OpImageSparseSampleImplicitLod = 305,
    OpImageSparseRead = 320,
};

// Decorations.
enum : uint32_t {
    DecBlock = 2,
    DecBufferBlock = 3,
    DecRowMajor = 4,
    DecArrayStride = 6,
    DecMatrixStride = 7,
    DecBuiltIn = 11,
    DecInvariant = 18,
    DecLocation = 30,
    DecBinding = 33,
    DecDescriptorSet = 34,
    DecOffset = 35,
};

// Storage classes.
enum : uint32_t {
    ScUniformConstant = 0,
    ScInput = 1,
    ScUniform = 2,
    ScOutput = 3,
    ScPushConstant = 9,
    ScStorageBuffer = 12,
};

// Execution models.
enum : uint32_t {
    ExecVertex = 0,
    ExecFragment = 4,
};

// Built-ins and capabilities.
enum : uint32_t {
    BuiltInPosition = 0,
    BuiltInSampleMask = 20,
    BuiltInFragDepth = 22,
    CapMultiView = 4439,
};

// The first word of an instruction of `wordCount` words.
constexpr uint32_t opWord(uint32_t wordCount, uint32_t opcode) { return wordCount << 16 | opcode; }

// One instruction: its words w[0..wordCount), w[0] holding the word count and the opcode,
// operands from w[1]. `at` is the index of w[0] in the module.
struct Instr {
    const uint32_t* w = nullptr;
    size_t at = 0;
    uint32_t wordCount = 0;
    uint32_t opcode = 0;
};

// Walks the instructions of a module (outside data) from word `from`, by default the first
// after the header. The one bound rule: an instruction whose word count is 0 or that runs
// past the end stops the walk, and broken() then says so. The module must outlive the walk.
class InstrWalk {
public:
    InstrWalk(const uint32_t* words, size_t size, size_t from = kHeaderWords)
        : words_(words), size_(size), pos_(from) {}
    explicit InstrWalk(const std::vector<uint32_t>& words, size_t from = kHeaderWords)
        : InstrWalk(words.data(), words.size(), from) {}

    // The next instruction into `out`; false at the end of the module or at a broken one.
    bool next(Instr& out) {
        if (pos_ >= size_) return false;
        const uint32_t wc = words_[pos_] >> 16;
        if (wc == 0 || wc > size_ - pos_) {
            broken_ = true;
            return false;
        }
        out = {words_ + pos_, pos_, wc, words_[pos_] & 0xFFFFu};
        pos_ += wc;
        return true;
    }
    // True when the walk stopped at an instruction that breaks the bound rule.
    bool broken() const { return broken_; }

private:
    const uint32_t* words_;
    size_t size_;
    size_t pos_;
    bool broken_ = false;
};

}  // namespace spvop
