// libFuzzer target: the rig clip reader (compressed and older layouts) and sampling its result.
#include <cstddef>
#include <cstdint>

#include "anim/tests/fuzz/rig_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return rigfuzz::verdict("rig_clip", rigfuzz::clipInput(data, size));
}
