// The two shader tests of the visibility bake: from a program's SPIR-V words alone, whether its
// vertex stage keeps a mesh where its stored positions put it, and whether its fragment stage
// writes every covered pixel with the rasterised depth (so the mesh can hide what lies behind).
#pragma once

#include <cstdint>
#include <vector>

namespace visbake {

// True when the vertex module (outside data, any words) is static: well formed, samples or
// reads no image, and reads the scene block (the Uniform variable at set 0, binding 0) only
// through constant first indices naming members at the offsets of the fixed scene data.
// A broken or truncated module is not static. Pure; safe on any thread.
bool staticVertexShader(const std::vector<uint32_t>& words);

// True when the fragment module (outside data, any words) is solid: well formed, with no
// kill, terminate or demote instruction anywhere and no SampleMask or FragDepth built-in.
// A module of the five header words alone is solid; a broken one is not. Pure; thread-safe.
bool solidFragmentShader(const std::vector<uint32_t>& words);

}  // namespace visbake
