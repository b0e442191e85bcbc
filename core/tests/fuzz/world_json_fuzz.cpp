// libFuzzer target: worldFromJson and the round trip through worldToJson.
#include <cstddef>
#include <cstdint>

#include "core/tests/fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzcheck::verdict("world_json", fuzzcheck::worldJsonInput(data, size));
}
