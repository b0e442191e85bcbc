/*
 * Rewrites shader modules word by word and hashes material bytes to decide which specialised
 * copies to make. bakePrograms first refreshes and reflects every program, then takes the meshes
 * in order and builds, for a mesh with a usable program, a fetch function over its block bytes.
 * That one fetch function feeds both variantKey and spvspec::specialize, so the key covers the
 * bytes that folding can read. invariantPosition and alphaOnly copy the instruction stream while
 * inserting or replacing instructions, and give up on a stream that does not walk to its end.
 */
#include "shadertex/shader_bake.h"

#include <algorithm>

#include "core/hash_mat.h"
#include "shadertex/spv_ops.h"
#include "shadertex/spv_reflect.h"

namespace shaderbake {

using namespace spvop;

namespace {

uint64_t hash32(uint64_t h, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return fnv1a64(b, 4, h);
}

// What the bake knows of one program for one call.
struct Info {
    std::vector<spv::Resource> sets[3];
    bool skinned = false;
    std::vector<std::pair<uint32_t, uint32_t>>
        blockPairs;  // fragment uniform blocks (set, binding)
    // Stays false when either stage cannot be reflected; the other fields then keep their defaults
    // and bakePrograms makes no variants for the program.
    bool reflected = false;
};

Info programInfo(const ShaderProgramSrc& p) {
    Info info;
    spv::Module vertex, fragment;
    if (!spv::reflect(p.vertex, vertex) || !spv::reflect(p.fragment, fragment)) return info;
    mergedSets(vertex, fragment, info.sets);
    info.skinned = skinnedProgram(vertex);
    info.blockPairs = blockPairs(p.fragment);
    info.reflected = true;
    return info;
}

}  // namespace

bool contains(const std::string& text, const char* needle) {
    return text.find(needle) != std::string::npos;
}

// The length goes in ahead of the content, so bytes cannot move from one block to the next and
// still give the same hash input.
uint64_t variantKey(int32_t floatsMode,
                    const std::vector<std::pair<uint32_t, uint32_t>>& blockPairs,
                    const spvspec::FetchFn& fetch) {
    uint64_t h = hash32(kFnvStart, uint32_t(floatsMode));
    for (const auto& [set, binding] : blockPairs) {
        spvspec::BlockBytes bytes;
        const bool ok = fetch(set, binding, bytes);
        const uint32_t n = ok ? bytes.size : 0;
        h = hash32(hash32(hash32(h, set), binding), n);
        if (!ok) continue;
        if (bytes.data) h = fnv1a64(bytes.data, n, h);
        // Folding asks the same test before it uses a range, so two materials with equal bytes but
        // different constant ranges can fold differently and need different keys.
        if (bytes.constRange)
            for (uint32_t p = 0; p < n; ++p) {
                const uint8_t c = bytes.constRange(p, 1) ? 1 : 0;
                h = fnv1a64(&c, 1, h);
            }
    }
    return h;
}

void bakePrograms(const std::vector<MeshData>& meshes,
                  const std::function<std::string(const MeshData&)>& programOf,
                  const float* ambient, bool ambientFromProbes,
                  std::map<std::string, ShaderProgramSrc>& programs, uint32_t sceneSize,
                  uint32_t lightSize) {
    const SceneConstants constants = sceneConstants(programs, sceneSize, lightSize);
    const float scale = ambientFromProbes ? 1.0f : 1.8f;
    const float scaled[3] = {ambient[0] * scale, ambient[1] * scale, ambient[2] * scale};

    std::map<std::string, Info> infos;
    for (auto& [name, p] : programs) {
        p.invariantVertex = invariantPosition(p.vertex);
        p.alphaOnlyFragment = alphaOnly(p.fragment);
        // Old variants go first, because the mesh loop below skips keys already in the list.
        p.variants.clear();
        p.prepared = 1;
        infos[name] = programInfo(p);
    }
    const int32_t mode = floatsMode();

    for (const MeshData& mesh : meshes) {
        const std::string name = programOf(mesh);
        auto pit = programs.find(name);
        if (pit == programs.end()) continue;
        ShaderProgramSrc& program = pit->second;
        // The loop above filled infos for every name in programs, so this lookup finds an entry
        // and does not insert one.
        const Info& info = infos[name];
        if (!info.reflected || info.blockPairs.empty()) continue;

        const BlockMap blocks = set2Blocks(info.sets[2], info.skinned, mesh, name, scaled);
        const spvspec::FetchFn fetch = fetchFor(constants, info.sets, blocks);
        const uint64_t key = variantKey(mode, info.blockPairs, fetch);
        bool known = false;
        for (const auto& v : program.variants) known = known || v.key == key;
        if (known) continue;

        uint32_t folded = 0;
        ShaderProgramSrc::Variant variant;
        variant.key = key;
        std::vector<uint32_t> words =
            spvspec::specialize(program.fragment, fetch, &folded, -1, mode);
        // With nothing folded the variant keeps its key and empty stages, so later meshes with
        // this key are still recognised and not specialised again.
        if (folded > 0) {
            // Must run before the move below empties words.
            variant.alphaOnlyFragment = alphaOnly(words);
            variant.fragment = std::move(words);
        }
        program.variants.push_back(std::move(variant));
    }
}

std::vector<uint32_t> invariantPosition(const std::vector<uint32_t>& w) {
    if (w.size() < kHeaderWords || w[0] != kSpirvMagic) return w;
    std::vector<uint32_t> out;
    out.reserve(w.size() + 4);
    out.insert(out.end(), w.begin(), w.begin() + kHeaderWords);
    InstrWalk walk(w);
    for (Instr in; walk.next(in);) {
        const uint32_t wc = in.wordCount, op = in.opcode;
        const uint32_t* o = in.w;
        // The decoration goes out first, then Invariant for the same target: a block member needs
        // the type id and member number (4 words), a variable just its id (3 words).
        out.insert(out.end(), o, o + wc);
        if (op == OpMemberDecorate && wc == 5 && o[3] == DecBuiltIn && o[4] == BuiltInPosition)
            out.insert(out.end(),
                       {opWord(4, OpMemberDecorate), o[1], o[2], uint32_t(DecInvariant)});
        else if (op == OpDecorate && wc == 4 && o[2] == DecBuiltIn && o[3] == BuiltInPosition)
            out.insert(out.end(), {opWord(3, OpDecorate), o[1], uint32_t(DecInvariant)});
    }
    return walk.broken() ? w : out;
}

// Works in two passes: the first finds the Location 0 output and checks through its pointer type
// that it holds four components, the second replaces stores to it. The vector and component type
// ids are kept because the new instructions must name them.
std::vector<uint32_t> alphaOnly(const std::vector<uint32_t>& w) {
    if (w.size() < kHeaderWords || w[0] != kSpirvMagic) return {};
    std::set<uint32_t> location0;
    std::map<uint32_t, uint32_t> vec4Component;          // vector type -> component type
    std::map<uint32_t, uint32_t> outputPointee;          // Output pointer type -> pointee
    std::vector<std::pair<uint32_t, uint32_t>> outputs;  // (variable, pointer type)
    InstrWalk scan(w);
    for (Instr in; scan.next(in);) {
        const uint32_t wc = in.wordCount, op = in.opcode;
        const uint32_t* o = in.w;
        if (op == OpDecorate && wc == 4 && o[2] == DecLocation && o[3] == 0) location0.insert(o[1]);
        if (op == OpTypeVector && wc >= 4 && o[3] == 4) vec4Component[o[1]] = o[2];
        if (op == OpTypePointer && wc >= 4 && o[2] == ScOutput) outputPointee[o[1]] = o[3];
        if (op == OpVariable && wc >= 4 && o[3] == ScOutput) outputs.push_back({o[2], o[1]});
    }
    if (scan.broken()) return {};
    uint32_t colour = 0, pointer = 0;
    for (const auto& [var, ptr] : outputs)
        if (location0.count(var)) {
            colour = var;
            pointer = ptr;
        }
    // Zero is not a valid SPIR-V id, so it can mean that no output was found.
    if (!colour) return {};
    auto pointee = outputPointee.find(pointer);
    if (pointee == outputPointee.end()) return {};
    auto vec = vec4Component.find(pointee->second);
    if (vec == vec4Component.end()) return {};
    const uint32_t vecType = vec->first, componentType = vec->second;

    // Word 3 of the header is the id bound, above every id in use, so new ids start there. Each
    // replaced store takes two: with a bound of 100 the first store uses 100 and 101, and the next
    // one starts at 102.
    uint32_t next = w[3];
    std::vector<uint32_t> out(w.begin(), w.begin() + kHeaderWords);
    out.reserve(w.size() + 16);
    InstrWalk walk(w);
    for (Instr in; walk.next(in);) {
        const uint32_t wc = in.wordCount, op = in.opcode;
        const uint32_t* o = in.w;
        if ((op == OpAccessChain || op == OpInBoundsAccessChain) && wc >= 4 && o[3] == colour)
            return {};
        if (op == OpStore && wc >= 3 && o[1] == colour) {
            const uint32_t n = next;
            // alpha = colour.w, then colour = (alpha, alpha, alpha, alpha)
            out.insert(out.end(), {opWord(5, OpCompositeExtract), componentType, n, o[2], 3u});
            out.insert(out.end(), {opWord(7, OpCompositeConstruct), vecType, n + 1, n, n, n, n});
            out.insert(out.end(), {opWord(3, OpStore), colour, n + 1});
            next += 2;
        } else {
            out.insert(out.end(), o, o + wc);
        }
    }
    out[3] = next;
    return out;
}

}  // namespace shaderbake
