// libFuzzer target: the rig skeleton reader (both layouts, matrices, posing the result).
#include <cstddef>
#include <cstdint>

#include "anim/tests/fuzz/rig_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return rigfuzz::verdict("rig_skel", rigfuzz::skeletonInput(data, size));
}
