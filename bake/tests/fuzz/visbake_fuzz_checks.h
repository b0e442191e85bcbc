// The fuzz check of the visibility shader tests: any bytes, read as little-endian SPIR-V
// words, through both tests. Promises: neither test says yes to a module whose header is
// wrong or whose instruction walk breaks, and both give the same answer twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bake/visbake_shaders.h"
#include "core/bytes.h"
#include "shadertex/spv_ops.h"
#include "testing/fuzz_check.h"

namespace fuzzcheck {

inline Outcome visbakeShaders(const uint8_t* data, size_t size) {
    std::vector<uint32_t> words(size / 4);
    for (size_t i = 0; i < words.size(); ++i) words[i] = bytes::rd32(data + 4 * i);
    const bool isStatic = visbake::staticVertexShader(words);
    const bool isSolid = visbake::solidFragmentShader(words);
    if (isStatic != visbake::staticVertexShader(words) ||
        isSolid != visbake::solidFragmentShader(words))
        return broken("answers differ between calls");
    if (!isStatic && !isSolid) return kRefused;
    if (words.size() < spvop::kHeaderWords || words[0] != spvop::kSpirvMagic)
        return broken("yes to a module without a header");
    spvop::InstrWalk walk(words);
    for (spvop::Instr in; walk.next(in);) {}
    if (walk.broken()) return broken("yes to a module whose walk breaks");
    return kAccepted;
}

}  // namespace fuzzcheck
