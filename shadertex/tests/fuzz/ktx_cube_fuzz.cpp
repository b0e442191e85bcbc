// Fuzz target: the KTX1 cube reader over one hostile input (input form and checks in
// fuzz_checks.h).
#include <cstdlib>

#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzcheck::verdict("ktx_cube", fuzzcheck::ktxCube(data, size));
}
