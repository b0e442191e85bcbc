// libFuzzer target: parseHomeEdits and the edits tokenizer's operations.
#include <cstddef>
#include <cstdint>

#include "core/tests/fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzcheck::verdict("home_edits", fuzzcheck::homeEditsInput(data, size));
}
