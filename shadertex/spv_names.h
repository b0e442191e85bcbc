// Puts debug names back into the stripped SPIR-V stages of a home's shader containers:
// the container's own tables name material blocks, set-2 images and vertex inputs; tables
// built in name the scene-wide resources of descriptor sets 0 and 1.
//
// Modules may be malformed (outside data): every read is bounded, and a module that does
// not walk cleanly is left as it is. Safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The names a shader container keeps for its stripped stages (read by parseRendShadReflection).
struct RendShadReflection {
    struct Block {
        std::string name;
        std::vector<std::pair<uint32_t, std::string>> members;  // (byte offset, name), file order
    };
    std::vector<Block> namedBlocks;           // material blocks, file order
    std::vector<std::string> imageNames;      // set-2 images in binding order; "" when unreadable
    std::vector<uint32_t> set2ImageBindings;  // filled from the stages, ascending, no duplicates
    std::vector<uint32_t> vertexInputs;       // semantic code per vertex input location
};

// Adds to `bindings` (kept ascending and duplicate-free) the Binding of every set-2 image
// or sampled-image variable of `words`, arrays of them included (up to 8 levels). Adds
// nothing for a module that is not SPIR-V or does not walk to its end.
void spirvSet2ImageBindings(const std::vector<uint32_t>& words, std::vector<uint32_t>& bindings);

// Inserts one run of OpName/OpMemberName instructions into `words`, after the entry points,
// execution modes and debug strings and before the first annotation or type. A module that
// is not SPIR-V, already carries any name, or does not walk cleanly is left untouched.
void rehydrateSpirvNames(std::vector<uint32_t>& words, const RendShadReflection& refl);
