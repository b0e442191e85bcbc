// Fuzz target: the static-vertex and solid-fragment tests over one hostile module (checks in
// visbake_fuzz_checks.h).
#include "visbake_fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzcheck::verdict("visbake_shaders", fuzzcheck::visbakeShaders(data, size));
}
