// The Clay skin reader, posing and the move to the GPU over hostile bytes.
#include <cstddef>
#include <cstdint>

#include "clay/tests/fuzz/clay_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bool accepted = false;
    if (!claycheck::skin(data, size, accepted)) __builtin_trap();
    return 0;
}
