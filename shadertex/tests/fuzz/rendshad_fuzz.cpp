// Fuzz target: the RENDSHAD reader over one hostile input (input form and checks in
// fuzz_checks_shader.h).
#include <cstdlib>

#include "fuzz_checks_shader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzcheck::verdict("rendshad", fuzzcheck::rendshad(data, size));
}
