// libFuzzer target: tinyjson::Parser over hostile text.
#include <cstddef>
#include <cstdint>

#include "core/tests/fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzcheck::verdict("tinyjson", fuzzcheck::tinyjsonInput(data, size));
}
