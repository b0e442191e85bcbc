// Reflection of one SPIR-V module: stage, multiview, vertex inputs, descriptor resources
// and the push-constant block. A self-contained reader of the SPIR-V word stream; it checks
// only what it needs and steps over every instruction it does not use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace spv {

// One vertex input of a vertex module.
struct Input {
    uint32_t location = 0;
    std::string name;         // the variable's OpName, empty when none
    uint32_t components = 1;  // 1 for a scalar, n for an n-component vector
    bool isInt = false;       // the (component) type is OpTypeInt
    uint32_t width = 32;      // bit width of the (component) type
};

// One member of a buffer block or of the push-constant block.
struct Member {
    std::string name;     // OpMemberName; "outer.inner" for flattened push-constant members
    uint32_t offset = 0;  // Offset decoration in bytes (0 when undecorated)
    uint32_t size = 0;    // byte size of the member's type
    bool isInt = false;   // the member's type is integral (bool, int, or made of them)
};

// One descriptor resource.
struct Resource {
    // 0 uniform buffer, 1 storage buffer, 2 sampler, 3 sampled image, 4 combined image
    // sampler, 5 storage image.
    uint32_t kind = 0;
    uint32_t set = 0;
    uint32_t binding = 0;
    uint32_t count = 1;    // known constant array length, else 1
    std::string name;      // variable name, else (buffers) the block type's name
    uint32_t size = 0;     // byte size of a buffer block's struct; 0 for images and samplers
    std::vector<Member> members;  // buffer block members in declaration order
    uint32_t viewType = 0;        // images: 2 cube, 1 3D, 0 otherwise
    bool depth = false;           // images: Depth operand is 1
};

// The reflection of one module. A fresh record has stage -1 and everything empty.
struct Module {
    int32_t stage = -1;  // execution model of the first OpEntryPoint (0 vertex, 4 fragment)
    bool multiview = false;
    std::vector<Input> inputs;        // vertex modules only, in OpVariable order
    std::vector<Resource> resources;  // in OpVariable order
    uint32_t pushConstantSize = 0;    // largest size over all push-constant variables
    std::vector<Member> pushConstants;
};

// Reflects the module `words` into `out`, which the caller passes fresh: the vectors are
// appended to and `stage` is set only while it is -1. `words` may be hostile: returns false
// for fewer than 5 words, a wrong magic number (a byte-swapped module included), an
// instruction with word count 0 or one running past the end; the caller then discards `out`.
// Every other irregularity drops or defaults the single item concerned. Work is bounded
// (recursion depth 32, a per-call budget of type-size evaluations), and so is the result:
// at most 2^18 member records and 16 MiB of copied names per call; past that, further
// members are left out and further names come out empty. Thread-safe: keeps no state
// between calls.
bool reflect(const std::vector<uint32_t>& words, Module& out);

}  // namespace spv

namespace spv_detail {

// The work of the last successful reflect() on this thread: type evaluations (sizes and
// integer tests), member records, struct members scanned and variables. Bounded by the
// budgets above plus the module's size, whatever the module; tests check that bound.
uint64_t lastReflectSteps();

}  // namespace spv_detail
