// The collider simplification over hostile meshes (see simplify_check.h).
#include <cstddef>
#include <cstdint>

#include "walk/tests/fuzz/simplify_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!simplifyfuzz::holds(data, size)) __builtin_trap();
    return 0;
}
