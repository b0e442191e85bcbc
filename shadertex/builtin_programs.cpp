/*
 * Supplies the built-in Clay shader programs and resolves program names for a scene. One table
 * pairs two vertex and two fragment modules into four named programs; addClayPrograms copies them
 * into the scene, and isBuiltinProgram compares against the same table. Lookup tries the exact
 * name first and then the ".surface" part, so a name with another prefix or suffix can still find
 * its program.
 */
#include "shadertex/builtin_programs.h"

#include <algorithm>
#include <iterator>

// Words produced by glslc at build time (see builtin_programs.cmake).
const uint32_t kClayVertSpirv[] =
#include "shadertex/builtin/clay_vert.inc"
    ;
// The count has to be taken here, where the array's length is known; the header declares it
// without one.
const size_t kClayVertSpirvWords = std::size(kClayVertSpirv);

const uint32_t kClaySkinnedVertSpirv[] =
#include "shadertex/builtin/clay_skinned_vert.inc"
    ;
const size_t kClaySkinnedVertSpirvWords = std::size(kClaySkinnedVertSpirv);

const uint32_t kClayFragSpirv[] =
#include "shadertex/builtin/clay_frag.inc"
    ;
const size_t kClayFragSpirvWords = std::size(kClayFragSpirv);

const uint32_t kClayFragCutoutSpirv[] =
#include "shadertex/builtin/clay_frag_cutout.inc"
    ;
const size_t kClayFragCutoutSpirvWords = std::size(kClayFragCutoutSpirv);

namespace {

// Text from just after the last "/" before the first ".surface" up to and including
// ".surface"; empty when the name has no ".surface".
std::string surfaceKey(const std::string& name) {
    static const std::string kSurface = ".surface";
    const size_t at = name.find(kSurface);
    if (at == std::string::npos) return {};
    // With the suffix at position 0, at - 1 would wrap round and rfind would search the whole
    // name. For "builtin/clay.surface/0/shader" the suffix is at 12 and the slash at 7, giving
    // "clay.surface".
    const size_t slash = at == 0 ? std::string::npos : name.rfind('/', at - 1);
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    return name.substr(start, at + kSurface.size() - start);
}

// Points into the static word arrays and owns nothing.
struct BuiltinEntry {
    const char* name;
    const uint32_t* vert;
    size_t vertWords;
    const uint32_t* frag;
    size_t fragWords;
};

const BuiltinEntry kBuiltins[] = {
    {"builtin/clay.surface/0/shader", kClayVertSpirv, kClayVertSpirvWords, kClayFragSpirv,
     kClayFragSpirvWords},
    {"builtin/clay_cutout.surface/0/shader", kClayVertSpirv, kClayVertSpirvWords,
     kClayFragCutoutSpirv, kClayFragCutoutSpirvWords},
    {"builtin/clay_skinned_cutout.surface/0/shader", kClaySkinnedVertSpirv,
     kClaySkinnedVertSpirvWords, kClayFragCutoutSpirv, kClayFragCutoutSpirvWords},
    {"builtin/clay_skinned.surface/0/shader", kClaySkinnedVertSpirv, kClaySkinnedVertSpirvWords,
     kClayFragSpirv, kClayFragSpirvWords},
};

// The size is compared first, so std::equal cannot read past `data`.
bool sameWords(const std::vector<uint32_t>& words, const uint32_t* data, size_t count) {
    return words.size() == count && std::equal(words.begin(), words.end(), data);
}

}  // namespace

void addClayPrograms(HslScene& scene) {
    for (const BuiltinEntry& e : kBuiltins) {
        ShaderProgramSrc p;
        p.name = e.name;
        p.vertex.assign(e.vert, e.vert + e.vertWords);
        p.fragment.assign(e.frag, e.frag + e.fragWords);
        // Assigns through the map, so an existing record is replaced whole.
        scene.programs[e.name] = p;
    }
}

// Names in the table are unique, so the first match settles the answer: one differing word under a
// built-in name gives false.
bool isBuiltinProgram(const ShaderProgramSrc& program) {
    for (const BuiltinEntry& e : kBuiltins)
        if (program.name == e.name)
            return sameWords(program.vertex, e.vert, e.vertWords) &&
                   sameWords(program.fragment, e.frag, e.fragWords);
    return false;
}

const ShaderProgramSrc* findProgram(const HslScene& scene, const std::string& name) {
    if (name.empty()) return nullptr;
    auto exact = scene.programs.find(name);
    if (exact != scene.programs.end()) return &exact->second;
    const std::string key = surfaceKey(name);
    if (key.empty()) return nullptr;
    // The fallback walks the whole map and builds a key for each program it passes.
    // "home/clay.surface/1/x" would find "builtin/clay.surface/0/shader" this way, but not the
    // cutout, whose key is "clay_cutout.surface".
    for (const auto& [programName, program] : scene.programs) {
        const std::string k = surfaceKey(programName);
        if (!k.empty() && k == key) return &program;
    }
    return nullptr;
}
