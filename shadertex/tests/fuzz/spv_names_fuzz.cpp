// Fuzz target: SPIR-V name rehydration over one hostile input (input form and checks in
// fuzz_checks_shader.h).
#include <cstdlib>

#include "fuzz_checks_shader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzcheck::verdict("spv_names", fuzzcheck::spvNames(data, size));
}
