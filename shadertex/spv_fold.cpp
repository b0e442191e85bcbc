/*
 * Folds loads from uniform blocks into constants where the block's bytes are known. detail::scan
 * collects types, integer constants, layout decorations and block variables from the part before
 * the first function; specialize then walks the functions, follows access chains with
 * detail::step, measures a load with walkExtent and has Builder turn its bytes into constants.
 * Chains add to the pointer map that loads read, so the instructions must be taken in order. A
 * load that fails a check is copied as it stands. The last function reads the float mode from the
 * environment.
 */
#include "shadertex/spv_fold.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/bytes.h"
#include "shadertex/spv_ops.h"

namespace spvspec {

using namespace spvop;

namespace {

// A damaged module can hold a type that contains itself; past this depth the recursive walks give
// up.
constexpr uint32_t kMaxDepth = 32;
// Evaluations of the layout walk and of constant building in one call; a budget so that
// hostile layouts (zero strides, overlapping members) cannot make the walk explode.
constexpr uint32_t kWalkBudget = 1u << 20;
constexpr uint32_t kMaxElements = 1024;

const detail::Type* findType(const detail::Module& m, uint32_t id) {
    auto it = m.types.find(id);
    return it == m.types.end() ? nullptr : &it->second;
}

// A 32-bit int or float type.
bool isScalar32(const detail::Module& m, uint32_t id) {
    const detail::Type* t = findType(m, id);
    return t && (t->op == OpTypeInt || t->op == OpTypeFloat) && !t->ops.empty() && t->ops[0] == 32;
}

// Knows only 32-bit integer OpConstant values, so a specialisation constant or a runtime value
// used as an index fails here and blocks the fold.
bool lookupInt(const detail::Module& m, uint32_t id, uint32_t& value) {
    auto it = m.intConstants.find(id);
    if (it == m.intConstants.end()) return false;
    value = it->second;
    return true;
}

// Element count of a composite for the layout walk; false when it has none.
bool compositeCount(const detail::Module& m, const detail::Type& t, uint32_t& count) {
    switch (t.op) {
        case OpTypeVector:
        case OpTypeMatrix:
            if (t.ops.size() < 2) return false;
            count = t.ops[1];
            return true;
        // An array's length is the id of a constant, while vectors and matrices hold their count
        // as a plain number.
        case OpTypeArray: return t.ops.size() >= 2 && lookupInt(m, t.ops[1], count);
        case OpTypeStruct: count = uint32_t(t.ops.size()); return true;
        default: return false;
    }
}

// Returns the bytes from p.offset to the furthest element end, padding included, or 0 when the
// range cannot fold. A struct with a float at 0 and a three-float vector at 16 gives 16 + 12 = 28.
// The budget is shared down the recursion, because array elements are visited one by one.
uint32_t walkExtent(const detail::Module& m, const detail::Ptr& p, uint64_t limit, uint32_t depth,
                    uint32_t& budget) {
    if (budget == 0) return 0;
    --budget;
    if (depth > kMaxDepth) return 0;
    const detail::Type* t = findType(m, p.type);
    if (!t) return 0;
    uint64_t ext = 0;
    switch (t->op) {
        case OpTypeInt:
        case OpTypeFloat: ext = isScalar32(m, p.type) ? 4 : 0; break;
        case OpTypeVector:
            if (t->ops.size() >= 2 && isScalar32(m, t->ops[0])) ext = uint64_t(4) * t->ops[1];
            break;
        case OpTypeMatrix:
        case OpTypeArray:
        case OpTypeStruct: {
            uint32_t count = 0;
            if (!compositeCount(m, *t, count) || count == 0) return 0;
            uint64_t maxEnd = p.offset;
            for (uint32_t i = 0; i < count; ++i) {
                detail::Ptr e = p;
                if (!detail::step(m, e, i)) return 0;
                const uint32_t x = walkExtent(m, e, limit, depth + 1, budget);
                if (x == 0) return 0;
                const uint64_t end = uint64_t(e.offset) + x;
                if (end > limit) return 0;  // already past the block: cannot fold
                if (end > maxEnd) maxEnd = end;
            }
            ext = maxEnd - p.offset;
            break;
        }
        default: return 0;
    }
    if (ext == 0 || uint64_t(p.offset) + ext > limit) return 0;
    return uint32_t(ext);
}

// Builds the folded constants of one `specialize` call.
struct Builder {
    Builder(const detail::Module& module, int32_t mode, uint32_t firstId)
        : m(module), floatsMode(mode), bound(firstId) {}

    const detail::Module& m;
    int32_t floatsMode;
    uint32_t bound;
    uint32_t budget = kWalkBudget;
    std::map<std::vector<uint32_t>, uint32_t> known;  // (type, opcode, operands) -> id
    // Elements are added before the composite that uses them, so each id is declared ahead of its
    // use.
    std::vector<uint32_t> decls;

    // Returns the existing id when the same constant was made earlier in this call. 0 means
    // failure, which works because SPIR-V ids start at 1.
    uint32_t constant(uint32_t type, uint32_t opcode, const std::vector<uint32_t>& ops) {
        std::vector<uint32_t> key;
        key.reserve(ops.size() + 2);
        key.push_back(type);
        key.push_back(opcode);
        key.insert(key.end(), ops.begin(), ops.end());
        auto it = known.find(key);
        if (it != known.end()) return it->second;
        if (bound == 0xffffffffu) return 0;  // no ids left
        const uint32_t id = bound++;
        decls.push_back(opWord(uint32_t(ops.size() + 3), opcode));
        decls.push_back(type);
        decls.push_back(id);
        decls.insert(decls.end(), ops.begin(), ops.end());
        known.emplace(std::move(key), id);
        return id;
    }

    // Builds the value from the innermost scalars outwards. One part that cannot become a constant
    // returns 0 through all levels, and the whole load then stays.
    uint32_t constFor(const detail::Ptr& p, const BlockBytes& b, uint32_t depth) {
        if (budget == 0) return 0;
        --budget;
        if (depth > kMaxDepth) return 0;
        const detail::Type* t = findType(m, p.type);
        if (!t) return 0;
        if (t->op == OpTypeInt || t->op == OpTypeFloat) {
            if (!isScalar32(m, p.type) || uint64_t(p.offset) + 4 > b.size) return 0;
            const uint8_t* q = b.data + p.offset;
            const uint32_t v = bytes::rd32(q);
            if (t->op == OpTypeFloat) {
                // The sign bit is masked off, so -0 passes like 0 and -1 like 1, while the
                // constant keeps the real bits. Mode 0 folds no floats, 1 folds zeros, 2 also
                // ones: in mode 2 the vector (1, 0) folds but (1, 0.5) does not.
                const uint32_t mag = v & 0x7fffffffu;
                const bool ok =
                    (floatsMode >= 1 && mag == 0) || (floatsMode >= 2 && mag == 0x3f800000u);
                if (!ok) return 0;
            }
            return constant(p.type, OpConstant, {v});
        }
        uint32_t count = 0;
        if (!compositeCount(m, *t, count) || count < 1 || count > kMaxElements) return 0;
        std::vector<uint32_t> elems;
        elems.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            detail::Ptr e = p;
            if (!detail::step(m, e, i)) return 0;
            const uint32_t id = constFor(e, b, depth + 1);
            if (id == 0) return 0;
            elems.push_back(id);
        }
        return constant(p.type, OpConstantComposite, elems);
    }
};

// One answer of the fetch function, kept for failures too, so that a block is asked for at most
// once per call.
struct Fetched {
    bool ok = false;
    BlockBytes bytes;
};

}  // namespace

namespace detail {

// One pass is enough because SPIR-V puts decorations before types and types before the variables
// that use them. True at the first function says nothing about the words after it; specialize
// checks those in its own walk.
bool scan(const std::vector<uint32_t>& words, Module& m) {
    if (words.size() < kHeaderWords || words[0] != kSpirvMagic) return false;
    InstrWalk walk(words);
    for (Instr in; walk.next(in);) {
        const uint32_t wc = in.wordCount, op = in.opcode;
        const uint32_t* w = in.w;
        if (op == OpFunction) return true;
        switch (op) {
            case OpDecorate:
                if (wc >= 3) {
                    const uint32_t d = w[2];
                    if (wc >= 4) {
                        if (d == DecDescriptorSet) m.descriptorSets[w[1]] = w[3];
                        if (d == DecBinding) m.bindings[w[1]] = w[3];
                        if (d == DecArrayStride) m.arrayStrides[w[1]] = w[3];
                    }
                    if (d == DecBlock) m.blocks.insert(w[1]);
                }
                break;
            case OpMemberDecorate:
                if (wc >= 4) {
                    Member& mem = m.memberDecorations[w[1]][w[2]];
                    const uint32_t d = w[3];
                    if (d == DecOffset && wc >= 5) mem.offset = int32_t(w[4]);
                    if (d == DecMatrixStride && wc >= 5) mem.matrixStride = w[4];
                    if (d == DecRowMajor) mem.rowMajor = true;
                }
                break;
            case OpConstant:
                if (wc == 4) {
                    const Type* t = findType(m, w[1]);
                    if (t && t->op == OpTypeInt && !t->ops.empty() && t->ops[0] == 32)
                        m.intConstants[w[2]] = w[3];
                }
                break;
            case OpVariable:
                if (wc >= 4 && w[3] == ScUniform) {
                    auto pt = m.uniformPointerTypes.find(w[1]);
                    auto ds = m.descriptorSets.find(w[2]);
                    auto bd = m.bindings.find(w[2]);
                    // Only types marked Block are followed, which leaves out older-style storage
                    // buffers: these share the Uniform storage class but carry BufferBlock, and
                    // shaders can write to them.
                    if (pt != m.uniformPointerTypes.end() && m.blocks.count(pt->second) &&
                        ds != m.descriptorSets.end() && bd != m.bindings.end()) {
                        Ptr p;
                        p.set = ds->second;
                        p.binding = bd->second;
                        p.type = pt->second;
                        m.pointers[w[2]] = p;
                    }
                }
                break;
            default:
                if (op >= OpTypeBool && op <= OpTypePointer && wc >= 2) {
                    Type& t = m.types[w[1]];
                    t.op = op;
                    t.ops.assign(w + 2, w + wc);
                    if (op == OpTypePointer && wc >= 4 && w[2] == ScUniform)
                        m.uniformPointerTypes[w[1]] = w[3];
                    else
                        m.uniformPointerTypes.erase(w[1]);
                }
                break;
        }
    }
    return !walk.broken();
}

// Moves p from a composite to its element at index. After false, p may be half changed, since the
// type is set before the range check; callers drop it.
bool step(const Module& m, Ptr& p, uint32_t index) {
    const Type* t = findType(m, p.type);
    if (!t) return false;
    uint64_t offset = p.offset;
    switch (t->op) {
        case OpTypeStruct: {
            if (index >= t->ops.size()) return false;
            auto st = m.memberDecorations.find(p.type);
            if (st == m.memberDecorations.end()) return false;
            auto mem = st->second.find(index);
            if (mem == st->second.end() || mem->second.offset == -1) return false;
            offset += uint32_t(mem->second.offset);
            p.type = t->ops[index];
            // SPIR-V puts the matrix layout on the struct member, so it is carried along, through
            // arrays too, until a matrix needs it.
            p.matrixStride = mem->second.matrixStride;
            p.rowMajor = mem->second.rowMajor;
            break;
        }
        case OpTypeArray: {
            auto s = m.arrayStrides.find(p.type);
            if (s == m.arrayStrides.end() || t->ops.empty()) return false;
            // With stride 16, index 3 adds 48; the product is 64 bits wide, so it cannot wrap
            // before the check below.
            offset += uint64_t(index) * s->second;
            p.type = t->ops[0];
            break;
        }
        case OpTypeMatrix:
            // In a row-major matrix a column's values are not next to each other, so one offset
            // cannot describe the column.
            if (p.matrixStride == 0 || p.rowMajor || t->ops.empty()) return false;
            offset += uint64_t(index) * p.matrixStride;
            p.type = t->ops[0];
            break;
        case OpTypeVector:
            if (t->ops.empty() || !isScalar32(m, t->ops[0])) return false;
            offset += uint64_t(index) * 4;
            p.type = t->ops[0];
            break;
        default: return false;
    }
    if (offset > 0xffffffffu) return false;
    p.offset = uint32_t(offset);
    return true;
}

uint32_t extent(const Module& m, const Ptr& p, uint32_t limit) {
    uint32_t budget = kWalkBudget;
    return walkExtent(m, p, limit, 0, budget);
}

}  // namespace detail

std::vector<uint32_t> specialize(const std::vector<uint32_t>& words, const FetchFn& fetch,
                                 uint32_t* foldedCount, int32_t limit, int32_t floatsMode) {
    if (foldedCount) *foldedCount = 0;
    detail::Module m;
    if (!detail::scan(words, m)) return words;

    Builder b(m, floatsMode, words[3]);
    std::map<std::pair<uint32_t, uint32_t>, Fetched> fetched;
    std::vector<uint32_t> body;
    uint32_t folded = 0;
    size_t funcStart = 0;
    InstrWalk walk(words);
    for (Instr in; walk.next(in);) {
        const uint32_t wc = in.wordCount, op = in.opcode;
        const uint32_t* w = in.w;
        // Everything before the first function is copied in one piece at the end. Zero can mean
        // not reached yet, because the header takes the first five words.
        if (funcStart == 0) {
            if (op != OpFunction) continue;
            funcStart = in.at;
        }
        if ((op == OpAccessChain || op == OpInBoundsAccessChain) && wc >= 4) {
            auto base = m.pointers.find(w[3]);
            if (base != m.pointers.end()) {
                detail::Ptr p = base->second;
                bool ok = true;
                for (uint32_t i = 4; i < wc && ok; ++i) {
                    uint32_t index = 0;
                    ok = lookupInt(m, w[i], index) && detail::step(m, p, index);
                }
                // The chain's result becomes a known pointer itself, so chains built on it resolve
                // as well. The instruction is still copied to the body.
                if (ok)
                    m.pointers[w[2]] = p;
                else
                    m.pointers.erase(w[2]);
            }
        } else if (op == OpLoad && wc >= 4 && (limit < 0 || folded < uint32_t(limit))) {
            auto it = m.pointers.find(w[3]);
            // The constant takes the load's place, so the types must be the same.
            if (it != m.pointers.end() && it->second.type == w[1]) {
                const detail::Ptr p = it->second;
                auto key = std::make_pair(p.set, p.binding);
                auto f = fetched.find(key);
                if (f == fetched.end()) {
                    Fetched fresh;
                    fresh.ok = fetch && fetch(p.set, p.binding, fresh.bytes);
                    // Without data the size becomes 0, so every extent check on the block fails
                    // and nothing is read.
                    if (fresh.ok && !fresh.bytes.data) fresh.bytes.size = 0;
                    f = fetched.emplace(key, std::move(fresh)).first;
                }
                const BlockBytes& bytes = f->second.bytes;
                if (f->second.ok) {
                    uint32_t ext = 0;
                    if (b.budget > 0) {
                        ext = walkExtent(m, p, bytes.size, 0, b.budget);
                    }
                    // The range is known to lie in the block before constRange is asked. With no
                    // constRange the whole block counts as constant.
                    if (ext != 0 && uint64_t(p.offset) + ext <= bytes.size &&
                        (!bytes.constRange || bytes.constRange(p.offset, ext))) {
                        const uint32_t id = b.constFor(p, bytes, 0);
                        if (id != 0) {
                            // The copy keeps the load's result id, so later instructions that use
                            // it need no change.
                            body.push_back(opWord(4, OpCopyObject));
                            body.push_back(w[1]);
                            body.push_back(w[2]);
                            body.push_back(id);
                            ++folded;
                            if (foldedCount) *foldedCount = folded;
                            continue;
                        }
                    }
                }
            }
        }
        body.insert(body.end(), w, w + wc);
    }
    if (walk.broken()) {
        if (foldedCount) *foldedCount = 0;
        return words;
    }
    // A composite that failed part-way may have left scalar constants behind; with nothing
    // folded they are not used, and the module comes back as it was.
    if (folded == 0) return words;
    std::vector<uint32_t> out;
    out.reserve(funcStart + b.decls.size() + body.size());
    // The new constants go after the types they name and before the functions that use them.
    out.insert(out.end(), words.begin(), words.begin() + std::ptrdiff_t(funcStart));
    out.insert(out.end(), b.decls.begin(), b.decls.end());
    out.insert(out.end(), body.begin(), body.end());
    out[3] = b.bound;
    return out;
}

}  // namespace spvspec

namespace shaderbake {

// Read once and kept for the life of the process, so later changes to the variable have no effect.
// Unset means 2; text that does not start with a number gives 0, which folds no floats.
int32_t floatsMode() {
    static const int32_t mode = [] {
        const char* v = std::getenv("OH_SPEC_FLOATS");
        if (!v) return int32_t(2);
        return int32_t(std::strtol(v, nullptr, 10));
    }();
    return mode;
}

}  // namespace shaderbake
