// The Clay skeleton and clip readers over hostile bytes: they read within them and keep their promises.
#include <cstddef>
#include <cstdint>

#include "clay/tests/fuzz/clay_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bool accepted = false;
    if (!claycheck::clips(data, size, accepted)) __builtin_trap();
    return 0;
}
