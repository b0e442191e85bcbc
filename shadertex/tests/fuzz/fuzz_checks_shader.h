// One hostile input through each reader of a home's shader containers and programs: the
// RENDSHAD reader, the SMOL-V decoder, name rehydration and the variant bake's walkers,
// with the checks of what each promises. Shared by the libFuzzer targets and the
// regression suite, like fuzz_checks.h (same conventions and outcomes).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_checks.h"
#include "shadertex/material_blocks.h"
#include "shadertex/rendshad.h"
#include "shadertex/shader_bake.h"
#include "shadertex/smolv.h"
#include "shadertex/spv_names.h"

namespace fuzzcheck {

// `n` bytes at `p` as whole words in the machine's byte order (a .spv file on disk).
inline std::vector<uint32_t> wordsOf(const uint8_t* p, size_t n) {
    std::vector<uint32_t> w(n / 4);
    if (!w.empty()) std::memcpy(w.data(), p, w.size() * 4);
    return w;
}

// True when `w` is a SPIR-V header followed by instructions that end exactly at its end.
inline bool walksCleanly(const std::vector<uint32_t>& w) {
    if (w.size() < 5 || w[0] != 0x07230203u) return false;
    size_t pos = 5;
    while (pos < w.size()) {
        const uint32_t wc = w[pos] >> 16;
        if (wc == 0 || wc > w.size() - pos) return false;
        pos += wc;
    }
    return true;
}

// `w` (walking cleanly) without its OpName and OpMemberName instructions.
inline std::vector<uint32_t> withoutNames(const std::vector<uint32_t>& w) {
    std::vector<uint32_t> out(w.begin(), w.begin() + 5);
    for (size_t pos = 5; pos < w.size();) {
        const uint32_t wc = w[pos] >> 16, op = w[pos] & 0xFFFFu;
        if (op != 5 && op != 6)
            out.insert(out.end(), w.begin() + long(pos), w.begin() + long(pos + wc));
        pos += wc;
    }
    return out;
}

// The RENDSHAD reader over one hostile container: the forward pass (which decodes SMOL-V
// and puts names back) and the reflection tables. A failure must leave the output list
// as it was; a success appends exactly two stages.
inline Outcome rendshad(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    std::vector<SpirvBlob> out(1);
    out[0].words = {1, 2, 3};
    bool noBlend = false, blendOnly = false;
    const bool ok = parseRendShadForward(bytes, out, &noBlend, &blendOnly);
    RendShadReflection refl;
    parseRendShadReflection(bytes, refl);
    if (out[0].words != std::vector<uint32_t>{1, 2, 3}) return kBroken;
    if (!ok) return out.size() == 1 ? kRefused : kBroken;
    if (out.size() != 3) return kBroken;
    for (size_t i = 1; i < 3; ++i)
        if (out[i].words.size() < 5 || out[i].words[0] != 0x07230203u) return kBroken;
    return kAccepted;
}

// The SMOL-V decoder over one hostile stream, into an output of exactly the decoded size
// and into one byte less. The output is at most 256 bytes per input byte and 4 MiB (a
// larger claim gets that much and must fail), so that a hostile header does not make every
// run clear megabytes.
inline Outcome smolvStream(const uint8_t* data, size_t size) {
    const size_t want = smolv::GetDecodedBufferSize(data, size);
    const size_t cap = std::min(size_t(4) << 20, size * 256);
    const size_t n = want < cap ? want : cap;
    std::vector<uint8_t> out(n);
    const bool ok = smolv::Decode(data, size, n ? out.data() : nullptr, n);
    if (ok && (want == 0 || want > cap)) return kBroken;
    if (want > 0 && want <= cap) {
        std::vector<uint8_t> shorter(want - 1);
        if (smolv::Decode(data, size, shorter.empty() ? nullptr : shorter.data(), shorter.size()))
            return kBroken;
    }
    return ok ? kAccepted : kRefused;
}

// A container's name tables for name rehydration, read from bytes: records of a tag byte
// (low two bits) and its payload: 0 a block (name), 1 a member of the last block (u16
// offset, name), 2 an image name, 3 a vertex input code (u32); a name is a length byte and
// that many bytes. Reading stops at the first record cut short.
inline RendShadReflection tablesOf(const uint8_t* p, size_t n) {
    RendShadReflection r;
    size_t i = 0;
    auto name = [&](std::string& s) {
        if (i >= n || n - i - 1 < p[i]) return false;
        s.assign(reinterpret_cast<const char*>(p + i + 1), p[i]);
        i += 1 + size_t(p[i]);
        return true;
    };
    while (i < n) {
        const uint8_t tag = p[i++] & 3;
        if (tag == 0) {
            RendShadReflection::Block b;
            if (!name(b.name)) break;
            r.namedBlocks.push_back(std::move(b));
        } else if (tag == 1) {
            if (n - i < 2) break;
            const uint32_t off = bytes::rd16(p + i);
            i += 2;
            std::string s;
            if (!name(s)) break;
            if (r.namedBlocks.empty()) r.namedBlocks.emplace_back();
            r.namedBlocks.back().members.push_back({off, s});
        } else if (tag == 2) {
            std::string s;
            if (!name(s)) break;
            r.imageNames.push_back(s);
        } else {
            if (n - i < 4) break;
            r.vertexInputs.push_back(bytes::rd32(p + i));
            i += 4;
        }
    }
    return r;
}

// Name tables like a home's: two named blocks, four images, five vertex inputs.
inline RendShadReflection defaultTables() {
    RendShadReflection r;
    r.namedBlocks = {{"pushConstants", {{0, "worldFromModel"}, {16, "color"}, {48, "extra"}}},
                     {"matParams", {{32, "tint"}, {0, "baseColor"}, {16, "emissive"}}}};
    r.imageNames = {"vertTex", "albedoTex", "normalTex", "deepTex"};
    r.vertexInputs = {0, 5 | 1 << 16, 5 | 2 << 16, 4, 12};
    return r;
}

// Name rehydration (rehydrateSpirvNames, spirvSet2ImageBindings) over a hostile module and
// hostile name tables. Input: starting with the SPIR-V magic, the whole input is the module
// and the tables are defaultTables(); otherwise a u32 table length (cut to what follows),
// the tables (tablesOf), then the module's whole words. Checks: the bindings come out
// ascending without duplicates; a changed module walked cleanly before, still does, and is
// the input plus names only. Accepted means names were put in.
inline Outcome spvNames(const uint8_t* data, size_t size) {
    RendShadReflection refl;
    std::vector<uint32_t> words;
    if (size >= 4 && bytes::rd32(data) == 0x07230203u) {
        refl = defaultTables();
        words = wordsOf(data, size);
    } else {
        if (size < 4) return kRefused;
        const uint64_t want = bytes::rd32(data);
        const size_t t = size_t(want < size - 4 ? want : size - 4);
        refl = tablesOf(data + 4, t);
        words = wordsOf(data + 4 + t, size - 4 - t);
    }
    std::vector<uint32_t> bindings;
    spirvSet2ImageBindings(words, bindings);
    for (size_t i = 1; i < bindings.size(); ++i)
        if (bindings[i - 1] >= bindings[i]) return kBroken;
    std::vector<uint32_t> out = words;
    rehydrateSpirvNames(out, refl);
    if (out == words) return kRefused;
    if (!walksCleanly(words) || !walksCleanly(out) || withoutNames(out) != words) return kBroken;
    return kAccepted;
}

// The variant bake's walkers over a home program: invariantPosition on its vertex stage,
// alphaOnly on its fragment stage and sceneConstants over the program. Input: starting
// with the SPIR-V magic, the whole input is both stages and the buffers are 1024 (set 0)
// and 256 (set 1) bytes; otherwise a u16 set-0 size, a u16 set-1 size, a u32 vertex stage
// length in bytes (cut to what follows), the vertex stage, then the fragment stage. Checks:
// a malformed stage comes back unchanged from invariantPosition, a well-formed one still
// walks cleanly and only grows; alphaOnly gives nothing or a clean module; the constant
// images have the sizes asked for and a 0/1 mask. Accepted means alphaOnly made a stage.
inline Outcome shaderBake(const uint8_t* data, size_t size) {
    ShaderProgramSrc p;
    p.name = "home";
    uint32_t sceneSize = 1024, lightSize = 256;
    if (size >= 4 && bytes::rd32(data) == 0x07230203u) {
        p.vertex = p.fragment = wordsOf(data, size);
    } else {
        if (size < 8) return kRefused;
        sceneSize = bytes::rd16(data);
        lightSize = bytes::rd16(data + 2);
        const uint64_t want = bytes::rd32(data + 4);
        const size_t v = size_t(want < size - 8 ? want : size - 8);
        p.vertex = wordsOf(data + 8, v);
        p.fragment = wordsOf(data + 8 + v, size - 8 - v);
    }
    const std::vector<uint32_t> inv = shaderbake::invariantPosition(p.vertex);
    if (!walksCleanly(p.vertex)) {
        if (inv != p.vertex) return kBroken;
    } else if (!walksCleanly(inv) || inv.size() < p.vertex.size()) {
        return kBroken;
    }
    const std::vector<uint32_t> alpha = shaderbake::alphaOnly(p.fragment);
    if (!alpha.empty() && !walksCleanly(alpha)) return kBroken;
    std::map<std::string, ShaderProgramSrc> programs;
    programs[p.name] = p;
    const shaderbake::SceneConstants c = shaderbake::sceneConstants(programs, sceneSize, lightSize);
    if (c.bytes.size() != sceneSize || c.mask.size() != sceneSize ||
        c.lightBytes.size() != lightSize)
        return kBroken;
    for (uint8_t m : c.mask)
        if (m > 1) return kBroken;
    return alpha.empty() ? kRefused : kAccepted;
}

}  // namespace fuzzcheck
