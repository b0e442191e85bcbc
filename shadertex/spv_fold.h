// Folding of known, constant uniform-block values into a SPIR-V module: loads through
// pointers into a block whose bytes the caller supplies become OpCopyObject of new
// OpConstant / OpConstantComposite declarations. Not Vulkan specialisation constants: the
// module itself is rewritten.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace spvspec {

// One uniform block's bytes, as the fetch callback hands them over. A view: the bytes must
// stay alive and unchanged until `specialize` returns. `data` may be null only when `size`
// is 0; otherwise it points to at least `size` bytes.
struct BlockBytes {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    // True when every byte of [offset, offset + size) is constant. Absent: all constant.
    std::function<bool(uint32_t offset, uint32_t size)> constRange;
};

// Fills `out` with the bytes of the block at (set, binding) and returns true when they are
// known; false leaves the block's loads unfolded.
using FetchFn = std::function<bool(uint32_t set, uint32_t binding, BlockBytes& out)>;

// Rewrites `words` (may be hostile) folding every load of a fully known, constant value of a
// supported type (32-bit ints always; floats +-0.0 when `floatsMode` >= 1, also +-1.0 when
// >= 2; composites of those) through a pointer into a uniform block. `fetch` runs at most
// once per (set, binding). `foldedCount` (may be null) is set to the number of folded loads.
// `limit` >= 0 caps the folds; negative means no cap. Returns a copy of `words` when
// nothing was folded or the module is malformed; never fails otherwise. Work is bounded on
// hostile layouts (depth 32 and a per-call evaluation budget). Thread-safe as long as
// `fetch` is.
std::vector<uint32_t> specialize(const std::vector<uint32_t>& words, const FetchFn& fetch, uint32_t* foldedCount,
                                 int32_t limit, int32_t floatsMode);

namespace detail {

// A type declaration: opcode and operand words after the result id.
struct Type {
    uint32_t op = 0;
    std::vector<uint32_t> ops;
};

// Layout decorations of one struct member.
struct Member {
    int32_t offset = -1;  // -1 when the member has decorations but no Offset
    uint32_t matrixStride = 0;
    bool rowMajor = false;
};

// A pointer into a uniform block, tracked by value.
struct Ptr {
    uint32_t set = 0;
    uint32_t binding = 0;
    uint32_t offset = 0;  // byte offset of the designated value from the block's start
    uint32_t type = 0;    // type id of the designated value
    uint32_t matrixStride = 0;  // layout of the innermost struct member passed
    bool rowMajor = false;
};

// The declaration tables of one module (declarations before the first OpFunction).
struct Module {
    std::map<uint32_t, Type> types;  // opcodes 20 (bool) to 32 (pointer)
    std::map<uint32_t, std::map<uint32_t, Member>> memberDecorations;
    std::map<uint32_t, uint32_t> arrayStrides;
    std::map<uint32_t, uint32_t> descriptorSets;
    std::map<uint32_t, uint32_t> bindings;
    std::map<uint32_t, uint32_t> intConstants;  // 32-bit integer OpConstants
    std::set<uint32_t> blocks;                  // struct ids decorated Block
    std::map<uint32_t, uint32_t> uniformPointerTypes;  // Uniform pointer type -> pointee
    std::map<uint32_t, Ptr> pointers;  // uniform-block variables (plus access chains in specialize)
};

// Fills `m` from `words` (may be hostile). False for fewer than 5 words, a wrong magic, a word
// count of 0 or an instruction running past the end. Stops successfully at the first
// OpFunction. `pointers` lists the variables of Block-decorated uniform structs that have
// both a DescriptorSet and a Binding.
bool scan(const std::vector<uint32_t>& words, Module& m);

// Advances `p` by one access-chain index `index`; false (with `p` unspecified) when the
// layout does not allow it (missing Offset, ArrayStride or MatrixStride, row-major matrix,
// non-32-bit vector components, unknown type, offset beyond 32 bits).
bool step(const Module& m, Ptr& p, uint32_t index);

// Byte extent of the value at `p`; 0 when any part of it has no known layout, when it
// nests deeper than 32 levels, or when any part of it ends beyond `limit` bytes from the
// block's start (pass the block's size; the walk stops there).
uint32_t extent(const Module& m, const Ptr& p, uint32_t limit = 0xffffffffu);

}  // namespace detail
}  // namespace spvspec

namespace shaderbake {

// The process-wide float mode for `spvspec::specialize`: `OH_SPEC_FLOATS` read as a base-10
// integer on the first call, 2 when unset; later calls return the same value. Thread-safe.
int32_t floatsMode();

}  // namespace shaderbake
