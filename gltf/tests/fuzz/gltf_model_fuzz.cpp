// The glTF/GLB branch of the model importer over hostile documents.
#include <cstdio>

#include "gltf/tests/fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string broken = gltffuzz::checkGltf(data, size, nullptr);
    if (!broken.empty()) {
        std::fprintf(stderr, "gltf_model: %s\n", broken.c_str());
        __builtin_trap();
    }
    return 0;
}
