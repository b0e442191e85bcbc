// The Clay model reader over hostile bytes: it reads within them and keeps its promises.
#include <cstddef>
#include <cstdint>

#include "clay/tests/fuzz/clay_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bool accepted = false;
    if (!claycheck::model(data, size, accepted)) __builtin_trap();
    return 0;
}
