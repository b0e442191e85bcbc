// libFuzzer target: the baked scene reader over hostile bytes.
#include <cstddef>
#include <cstdint>

#include "bake/tests/fuzz/unbake_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzcheck::verdict("unbake", unbakefuzz::unbakeInput(data, size));
}
