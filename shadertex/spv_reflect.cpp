/*
 * Turns a SPIR-V word stream into a Module in two passes. The first walks the instructions once
 * and files names, decorations, constants, types and variables in Tables, mostly by result id. The
 * second goes over the collected variables and lets the storage class choose a collector, which
 * follows ids through the tables to build inputs, push constants or resources. It waits for the
 * end of the walk, so a lookup succeeds wherever the type or decoration stood in the stream. The
 * collectors share the budgets in Tables, so earlier variables are served first when one runs out.
 */
#include "shadertex/spv_reflect.h"

#include <map>
#include <utility>

#include "shadertex/spv_ops.h"

namespace spv {

using namespace spvop;

namespace {

constexpr uint32_t kMaxDepth = 32;
// The depth limit alone does not bound the work: a struct whose two members are both the next
// struct doubles the visits at each level, so 20 levels already ask for about a million. This caps
// the type-size evaluations of one reflect call at 2^20.
constexpr uint32_t kSizeBudget = 1u << 20;
// What one call may put into its result: a hostile module can name one large struct from
// many variables, or flatten a struct of struct members, and so ask for far more records
// and name copies than it has words.
constexpr uint32_t kMemberBudget = 1u << 18;
constexpr size_t kNameBudget = size_t(16) << 20;

thread_local uint64_t g_lastSteps = 0;

struct Type {
    uint32_t op = 0;
    std::vector<uint32_t> ops;  // operand words after the result id
};

struct Var {
    uint32_t id = 0;
    uint32_t ptrType = 0;
    uint32_t storage = 0;
};

using Decos = std::map<uint32_t, uint32_t>;
using MemberKey = std::pair<uint32_t, uint32_t>;

// The walk fills the maps and the collectors only read them, using up the budgets as they go.
// Since no entry is added while collecting, pointers into `types` stay valid. Ids come from the
// module unchecked, so a lookup has to cope with an unknown one.
struct Tables {
    std::map<uint32_t, Type> types;
    std::map<uint32_t, std::string> names;
    std::map<MemberKey, std::string> memberNames;
    std::map<uint32_t, Decos> decos;
    std::map<MemberKey, Decos> memberDecos;
    std::map<uint32_t, uint32_t> constants;
    std::vector<Var> vars;
    uint32_t budget = kSizeBudget;
    uint32_t memberBudget = kMemberBudget;
    size_t nameBudget = kNameBudget;
    mutable uint64_t steps = 0;  // work done: see spv_detail::lastReflectSteps

    const Type* type(uint32_t id) const {
        auto it = types.find(id);
        return it == types.end() ? nullptr : &it->second;
    }
    bool deco(uint32_t id, uint32_t d, uint32_t& value) const {
        auto it = decos.find(id);
        if (it == decos.end()) return false;
        auto jt = it->second.find(d);
        if (jt == it->second.end()) return false;
        value = jt->second;
        return true;
    }
    bool hasDeco(uint32_t id, uint32_t d) const {
        uint32_t v;
        return deco(id, d, v);
    }
    uint32_t memberDeco(uint32_t id, uint32_t index, uint32_t d, uint32_t fallback) const {
        auto it = memberDecos.find({id, index});
        if (it == memberDecos.end()) return fallback;
        auto jt = it->second.find(d);
        return jt == it->second.end() ? fallback : jt->second;
    }
    // `s` when it still fits the name budget (which it then uses up), else empty.
    std::string take(const std::string& s) {
        // A name that does not fit is dropped without spending anything, so a shorter one later
        // can still fit.
        if (s.size() > nameBudget) return std::string();
        nameBudget -= s.size();
        return s;
    }
    std::string nameOf(uint32_t id) {
        auto it = names.find(id);
        return it == names.end() ? std::string() : take(it->second);
    }
};

// The bytes of words [begin, end) as a string cut at the first zero byte.
std::string literalString(const uint32_t* begin, const uint32_t* end) {
    std::string s;
    for (const uint32_t* w = begin; w < end; ++w)
        for (int b = 0; b < 4; ++b) {
            // SPIR-V packs text with the first character in the lowest byte: the word 0x00636261
            // gives "abc". Without a zero byte the string stops at `end`.
            const char c = char((*w >> (8 * b)) & 0xffu);
            if (c == 0) return s;
            s.push_back(c);
        }
    return s;
}

// Finds the byte size by recursion over the type. `stride` is the MatrixStride of the enclosing
// struct member: SPIR-V puts it on the member and not on the matrix, so it is handed down through
// arrays to the matrix. Unknown types, excess depth and a spent budget count as 0.
uint32_t typeSize(Tables& t, uint32_t id, uint32_t stride, uint32_t depth) {
    ++t.steps;
    if (t.budget == 0) return 0;
    --t.budget;
    if (depth > kMaxDepth) return 0;
    const Type* ty = t.type(id);
    if (!ty) return 0;
    const auto& o = ty->ops;
    switch (ty->op) {
        case OpTypeBool: return 4;
        case OpTypeInt:
        case OpTypeFloat: return o.empty() ? 4 : o[0] / 8;
        case OpTypeVector:
            if (o.size() < 2) return 0;
            return typeSize(t, o[0], 0, depth + 1) * o[1];
        case OpTypeMatrix: {
            if (o.empty()) return 0;
            const uint32_t cols = o.size() >= 2 ? o[1] : 4;
            if (stride != 0) return stride * cols;
            return typeSize(t, o[0], 0, depth + 1) * cols;
        }
        case OpTypeArray: {
            if (o.empty()) return 0;
            uint32_t len = 1;
            if (o.size() >= 2) {
                auto it = t.constants.find(o[1]);
                if (it != t.constants.end()) len = it->second;
            }
            uint32_t arrayStride;
            // ArrayStride includes the padding between elements: 3 floats at stride 16 are 48
            // bytes, not 12. Without it the elements count as packed.
            if (t.deco(id, DecArrayStride, arrayStride)) return len * arrayStride;
            return len * typeSize(t, o[0], stride, depth + 1);
        }
        case OpTypeStruct: {
            uint32_t size = 0;
            for (uint32_t i = 0; i < o.size(); ++i) {
                const uint32_t off = t.memberDeco(id, i, DecOffset, 0);
                const uint32_t ms = t.memberDeco(id, i, DecMatrixStride, 0);
                // The struct's size is the furthest member end, not a sum, so gaps and member
                // order take care of themselves: 12 bytes at offset 0 and a float at 16 give 20. A
                // trailing runtime array has size 0 and adds just its offset.
                const uint32_t end = off + typeSize(t, o[i], ms, depth + 1);
                if (end > size) size = end;
            }
            return size;
        }
        default: return 0;
    }
}

// Follows only the element type, one step per level, so the depth limit is enough and no budget is
// needed. A struct is not integral, even when made of ints.
bool isIntegral(const Tables& t, uint32_t id, uint32_t depth) {
    ++t.steps;
    if (depth > kMaxDepth) return false;
    const Type* ty = t.type(id);
    if (!ty) return false;
    switch (ty->op) {
        case OpTypeBool:
        case OpTypeInt: return true;
        case OpTypeVector:
        case OpTypeMatrix:
        case OpTypeArray:
        case OpTypeRuntimeArray: return !ty->ops.empty() && isIntegral(t, ty->ops[0], depth + 1);
        default: return false;
    }
}

std::vector<Member> membersOf(Tables& t, uint32_t id) {
    std::vector<Member> out;
    const Type* ty = t.type(id);
    if (!ty || ty->op != OpTypeStruct) return out;
    const std::vector<uint32_t>& ops = ty->ops;  // the tables do not change while collecting
    for (uint32_t i = 0; i < ops.size() && t.memberBudget > 0; ++i) {
        --t.memberBudget;
        ++t.steps;
        Member m;
        auto it = t.memberNames.find({id, i});
        if (it != t.memberNames.end()) m.name = t.take(it->second);
        m.offset = t.memberDeco(id, i, DecOffset, 0);
        m.size = typeSize(t, ops[i], t.memberDeco(id, i, DecMatrixStride, 0), 0);
        m.isInt = isIntegral(t, ops[i], 0);
        out.push_back(std::move(m));
    }
    return out;
}

uint32_t pointee(const Tables& t, uint32_t ptrType) {
    const Type* ty = t.type(ptrType);
    if (ty && ty->op == OpTypePointer && ty->ops.size() >= 2) return ty->ops[1];
    return 0;
}

void collectInput(Tables& t, const Var& v, Module& out) {
    uint32_t location;
    if (t.hasDeco(v.id, DecBuiltIn) || out.stage != 0 || !t.deco(v.id, DecLocation, location))
        return;
    Input in;
    in.location = location;
    in.name = t.nameOf(v.id);
    uint32_t typeId = pointee(t, v.ptrType);
    const Type* ty = t.type(typeId);
    if (ty && ty->op == OpTypeVector && ty->ops.size() >= 2) {
        in.components = ty->ops[1];
        // Step down to the component type, so that isInt and width describe one component: a
        // vector of three 32-bit ints gives 3, true and 32.
        typeId = ty->ops[0];
    }
    if (const Type* ct = t.type(typeId)) {
        in.isInt = ct->op == OpTypeInt;
        if (!ct->ops.empty()) in.width = ct->ops[0];
    }
    out.inputs.push_back(std::move(in));
}

// Flattens one level: a struct member is replaced by its own members, while structs inside those
// stay single records.
void collectPushConstants(Tables& t, const Var& v, Module& out) {
    const uint32_t typeId = pointee(t, v.ptrType);
    const uint32_t size = typeSize(t, typeId, 0, 0);
    if (size > out.pushConstantSize) out.pushConstantSize = size;
    const std::vector<Member> members = membersOf(t, typeId);
    if (members.empty()) return;
    // The member's type: that of the first struct member at the same offset.
    std::map<uint32_t, uint32_t> firstAtOffset;
    // A non-empty member list proves that typeId names a struct in the table, so the pointer is
    // not null here.
    const std::vector<uint32_t>& ops = t.type(typeId)->ops;
    t.steps += ops.size();
    for (uint32_t i = 0; i < ops.size(); ++i)
        firstAtOffset.emplace(t.memberDeco(typeId, i, DecOffset, 0), ops[i]);
    for (const Member& m : members) {
        auto at = firstAtOffset.find(m.offset);
        const Type* mt = at == firstAtOffset.end() ? nullptr : t.type(at->second);
        if (mt && mt->op == OpTypeStruct) {
            const uint32_t memberType = at->second;
            for (Member inner : membersOf(t, memberType)) {
                // The joined name is charged in full, on top of its two parts, which membersOf
                // charged already. Inner offsets count from the inner struct, so 4 inside a struct
                // at 16 becomes 20.
                inner.name = t.take(m.name + "." + inner.name);
                inner.offset += m.offset;
                out.pushConstants.push_back(std::move(inner));
            }
        } else {
            out.pushConstants.push_back(m);
        }
    }
}

void collectResource(Tables& t, const Var& v, Module& out) {
    uint32_t set, binding;
    if (!t.deco(v.id, DecDescriptorSet, set) || !t.deco(v.id, DecBinding, binding)) return;
    Resource r;
    r.set = set;
    r.binding = binding;
    r.name = t.nameOf(v.id);
    uint32_t typeId = pointee(t, v.ptrType);
    const Type* ty = t.type(typeId);
    if (ty && ty->op == OpTypeArray) {
        if (ty->ops.size() >= 2) {
            auto it = t.constants.find(ty->ops[1]);
            if (it != t.constants.end()) r.count = it->second;
        }
        typeId = ty->ops.empty() ? 0 : ty->ops[0];
        ty = t.type(typeId);
    }
    if (ty && ty->op == OpTypeRuntimeArray) {
        typeId = ty->ops.empty() ? 0 : ty->ops[0];
        ty = t.type(typeId);
    }
    if (!ty) return;
    bool throughSampledImage = false;
    switch (ty->op) {
        case OpTypeSampler: r.kind = 2; break;
        case OpTypeSampledImage:
            throughSampledImage = true;
            // `ty` moves on to the wrapped image so that the next case can read its operands; from
            // there the flag alone tells a combined image sampler from a plain image.
            ty = ty->ops.empty() ? nullptr : t.type(ty->ops[0]);
            if (!ty || ty->op != OpTypeImage) return;
            [[fallthrough]];
        case OpTypeImage: {
            const auto& o = ty->ops;
            if (o.size() < 6) return;
            // o[1] is the Dim operand (2 is 3D, 3 is cube), o[2] is Depth and o[5] is Sampled,
            // where 2 means use without a sampler. Reading o[5] is why six operands are required.
            r.viewType = o[1] == 3 ? 2 : o[1] == 2 ? 1 : 0;
            r.depth = o[2] == 1;
            r.kind = throughSampledImage ? 4 : o[5] == 2 ? 5 : 3;
            break;
        }
        case OpTypeStruct:
            // Older SPIR-V declares a storage buffer in Uniform storage with BufferBlock on the
            // struct, so the storage class alone does not decide.
            r.kind = (v.storage == ScStorageBuffer || t.hasDeco(typeId, DecBufferBlock)) ? 1 : 0;
            r.size = typeSize(t, typeId, 0, 0);
            r.members = membersOf(t, typeId);
            if (r.name.empty()) r.name = t.nameOf(typeId);
            break;
        default: return;
    }
    out.resources.push_back(std::move(r));
}

}  // namespace

bool reflect(const std::vector<uint32_t>& words, Module& out) {
    if (words.size() < kHeaderWords || words[0] != kSpirvMagic) return false;
    Tables t;
    InstrWalk walk(words);
    for (Instr in; walk.next(in);) {
        const uint32_t wc = in.wordCount, op = in.opcode;
        const uint32_t* w = in.w;
        const uint32_t* end = w + wc;
        // The walk only promises that an instruction's stated words lie inside the module, so each
        // case tests the word count before it reads operands. A repeated name or decoration
        // overwrites the earlier one.
        switch (op) {
            case OpName:
                if (wc >= 3) t.names[w[1]] = literalString(w + 2, end);
                break;
            case OpMemberName:
                if (wc >= 4) t.memberNames[{w[1], w[2]}] = literalString(w + 3, end);
                break;
            case OpEntryPoint:
                if (wc >= 2 && out.stage == -1) out.stage = int32_t(w[1]);
                break;
            case OpCapability:
                if (wc >= 2 && w[1] == CapMultiView) out.multiview = true;
                break;
            case OpConstant:
                if (wc >= 4) t.constants[w[2]] = w[3];
                break;
            case OpVariable:
                if (wc >= 4) t.vars.push_back({w[2], w[1], w[3]});
                break;
            case OpDecorate:
                // A decoration without an operand, such as Block, is stored as 1, so that its
                // presence can be tested.
                if (wc >= 3) t.decos[w[1]][w[2]] = wc > 3 ? w[3] : 1;
                break;
            case OpMemberDecorate:
                if (wc >= 4) t.memberDecos[{w[1], w[2]}][w[3]] = wc > 4 ? w[4] : 1;
                break;
            default:
                if (op >= OpTypeVoid && op <= OpTypePointer && wc >= 2) {
                    Type& ty = t.types[w[1]];
                    ty.op = op;
                    ty.ops.assign(w + 2, end);
                }
                break;
        }
    }
    // A broken instruction ends the loop just as the module's end does, so the two are told apart
    // here, before collecting from half a module.
    if (walk.broken()) return false;

    for (const Var& v : t.vars) {
        ++t.steps;
        switch (v.storage) {
            case ScInput: collectInput(t, v, out); break;
            case ScPushConstant: collectPushConstants(t, v, out); break;
            case ScUniformConstant:
            case ScUniform:
            case ScStorageBuffer: collectResource(t, v, out); break;
            default: break;
        }
    }
    g_lastSteps = t.steps;
    return true;
}

}  // namespace spv

namespace spv_detail {

uint64_t lastReflectSteps() { return spv::g_lastSteps; }

}  // namespace spv_detail
