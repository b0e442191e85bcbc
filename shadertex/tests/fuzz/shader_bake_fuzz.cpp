// Fuzz target: the variant bake's walkers over one hostile input (input form and checks in
// fuzz_checks_shader.h).
#include <cstdlib>

#include "fuzz_checks_shader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzcheck::verdict("shader_bake", fuzzcheck::shaderBake(data, size));
}
