// The locomotion frame step over hostile worlds and frames (see frames_check.h).
#include <cstddef>
#include <cstdint>

#include "locomotion/tests/fuzz/frames_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzcheck::verdict("frames", framesfuzz::holds(data, size));
}
