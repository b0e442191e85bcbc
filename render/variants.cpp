// Material-specialised fragment stages: one per distinct set of known uniform bytes of a
// program, taken from the package when baked under the same key, else folded now.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "render/renderer.h"
#include "shadertex/shader_bake.h"

namespace {

constexpr uint64_t kLimitMix = 0x9e3779b97f4a7c15ull;
// Limits the log lines for the whole process, not per program.
constexpr size_t kLoggedVariants = 40;

int32_t specLimit() {
    static const int32_t limit = [] {
        const char* v = std::getenv("OH_SPEC_LIMIT");
        // An unset or empty variable gives -1, which means no limit; 0 is a real limit.
        return v && *v ? int32_t(std::strtol(v, nullptr, 10)) : -1;
    }();
    return limit;
}

}  // namespace

// Returns an index into the program's variants, or -1 when there is none to use. The key is looked
// up in variantIndex first, then among the baked variants, and only then is the fragment stage
// specialised. Outcomes past the lookup are cached, failures included, so a key is not tried
// twice.
int32_t HslRenderer::variantFor(int32_t program, const shaderbake::BlockMap& blocks) {
    static const bool off = std::getenv("OH_NO_SPECIALIZE") != nullptr;
    static const char* const only = std::getenv("OH_SPEC_ONLY");
    static size_t logged = 0;
    if (program < 0 || size_t(program) >= programs.size()) return -1;
    Program& p = programs[size_t(program)];
    if (off || p.specBlocks.empty() || !p.src || p.src->fragment.empty()) return -1;
    if (only && p.name.find(only) == std::string::npos) return -1;

    const spvspec::FetchFn fetch = shaderbake::fetchFor(sceneConstants, p.sets, blocks);
    const int32_t mode = shaderbake::floatsMode();
    const int32_t limit = specLimit();
    uint64_t key = shaderbake::variantKey(mode, p.specBlocks, fetch);
    // A limited fold gives different code for the same uniform bytes, so the limit becomes part of
    // the key. Adding 1 makes limit 0 change the key too.
    if (limit >= 0) key ^= uint64_t(limit + 1) * kLimitMix;
    auto found = p.variantIndex.find(key);
    if (found != p.variantIndex.end()) return found->second;

    std::vector<uint32_t> fragment, alphaOnly;
    bool baked = false;
    // Baked variants are keyed without a limit, so they are searched only when none is set.
    if (limit < 0)
        for (const ShaderProgramSrc::Variant& v : p.src->variants)
            if (v.key == key) {
                fragment = v.fragment;
                alphaOnly = v.alphaOnlyFragment;
                baked = true;
                ++variantsBaked;
                break;
            }
    if (!baked) {
        ++variantsMadeNow;
        uint32_t folded = 0;
        std::vector<uint32_t> words =
            spvspec::specialize(p.src->fragment, fetch, &folded, limit, mode);
        // When nothing was folded the words would gain nothing over the general stage, so both
        // vectors stay empty.
        if (folded > 0) {
            alphaOnly = shaderbake::alphaOnly(words);
            fragment = std::move(words);
        }
    }
    int32_t result = -1;
    ProgramVariant v;
    // A baked variant comes from the home, and specialisation rewrites a home's words: both
    // are validated unless derived from a built-in program. An invalid one is no variant.
    if ((baked || !p.builtin) && !stagesValid(p.name, {&fragment, &alphaOnly})) {
        p.variantIndex[key] = -1;
        return -1;
    }
    v.fragmentModule = makeModule(fragment);
    if (v.fragmentModule) {
        v.alphaOnlyModule = makeModule(alphaOnly);
        // The index is the size before push_back below, so the two must stay in step.
        result = int32_t(p.variants.size());
        if (const char* dir = std::getenv("OH_DUMP_SPV")) {
            std::string name = p.name;
            // Separators in the program name would otherwise point the dump at another directory.
            for (char& c : name)
                if (c == '/' || c == '\\') c = '_';
            const std::string path =
                std::string(dir) + "/" + name + ".var" + std::to_string(result) + ".frag.spv";
            if (FILE* f = std::fopen(path.c_str(), "wb")) {
                std::fwrite(fragment.data(), 4, fragment.size(), f);
                std::fclose(f);
            }
        }
        p.variants.push_back(std::move(v));
        if (logged < kLoggedVariants) {
            ++logged;
            std::fprintf(stderr, "[render] specialized %s: variant %d (%s)\n", p.name.c_str(),
                         result, baked ? "baked" : "made now");
        }
    }
    // Also stores -1 when no module was made, so the next call returns from the lookup at once.
    p.variantIndex[key] = result;
    return result;
}
