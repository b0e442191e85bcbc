// The four built-in shader programs for Clay homes and models, and the lookup of a mesh's
// program by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/hsl_scene.h"

// SPIR-V 1.0 modules with full debug names, one entry point "main" each. Constant data,
// safe to read from any thread. Each array holds the matching ...Words count of words.
extern const uint32_t kClayVertSpirv[];
extern const size_t kClayVertSpirvWords;
extern const uint32_t kClaySkinnedVertSpirv[];
extern const size_t kClaySkinnedVertSpirvWords;
extern const uint32_t kClayFragSpirv[];
extern const size_t kClayFragSpirvWords;
extern const uint32_t kClayFragCutoutSpirv[];
extern const size_t kClayFragCutoutSpirvWords;

// Stores the four built-in programs in `scene.programs`, replacing any program of the
// same name; every other member of each record is at its default. Calling it again
// leaves the same four records. Not thread-safe on the same scene.
void addClayPrograms(HslScene& scene);

// True when `program` is one of the four built-in programs exactly as this build made it (same
// name and the same vertex and fragment words): its stages need no validation before they
// reach the GPU driver. Any other program, also one borrowing a built-in name, is false.
bool isBuiltinProgram(const ShaderProgramSrc& program);

// The program of `scene.programs` named `name`; failing that, the first program in name
// order whose ".surface" key (the path element ending in ".surface") matches the name's.
// Null when the name is empty or nothing matches. The pointer stays valid while the map
// is not changed.
const ShaderProgramSrc* findProgram(const HslScene& scene, const std::string& name);
