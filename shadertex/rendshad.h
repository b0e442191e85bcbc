// RENDSHAD shader containers of Meta homes: the forward pass's two stages as SPIR-V words
// (SMOL-V decoded, stripped names put back) and the container's reflection tables.
//
// The container is outside data: every read is bounded by the end of the buffer, and a
// damaged container fails or loses only the damaged table. No state is kept between
// calls; calls on different buffers may run on several threads at once.
#pragma once

#include <cstdint>
#include <vector>

#include "shadertex/spv_names.h"  // RendShadReflection

// One extracted shader stage.
struct SpirvBlob {
    uint32_t executionModel =
        0xFFFFFFFFu;              // of the first OpEntryPoint in words 5..59; 0 vertex, 4 fragment
    std::vector<uint32_t> words;  // the stage's SPIR-V module
};

// Reads the forward pass ("forwardSkinned" before "forward") of the container `data`.
// On success appends exactly two blobs to `out` (vertex stage, then fragment stage) and
// returns true; on failure returns false and leaves `out` unchanged. `noBlendState` and
// `blendStateOnly` may be null; when given they are written once the pass and its stage
// indices are known to be valid. Logs to standard error only when QMB_SHADDBG is set.
bool parseRendShadForward(const std::vector<uint8_t>& data, std::vector<SpirvBlob>& out,
                          bool* noBlendState = nullptr, bool* blendStateOnly = nullptr);

// Fills `namedBlocks`, `imageNames` and `vertexInputs` of `out` (expected empty) from the
// container `data`; a damaged table leaves its list empty.
void parseRendShadReflection(const std::vector<uint8_t>& data, RendShadReflection& out);
