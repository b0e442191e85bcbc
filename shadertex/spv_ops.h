// The SPIR-V numbers the module walkers of this folder use: opcodes, decorations, storage
// classes, built-ins and capabilities, with the values the SPIR-V specification gives them.
#pragma once

#include <cstdint>

namespace spvop {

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
    OpCopyObject = 83,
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

// Built-ins and capabilities.
enum : uint32_t {
    BuiltInPosition = 0,
    CapMultiView = 4439,
};

}  // namespace spvop
