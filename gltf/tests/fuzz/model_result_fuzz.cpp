// The model reader's result as the importer reads it back from the reader process.
#include <cstdio>

#include "gltf/tests/fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string broken = gltffuzz::checkResult(data, size, nullptr);
    if (!broken.empty()) {
        std::fprintf(stderr, "model_result: %s\n", broken.c_str());
        __builtin_trap();
    }
    return 0;
}
