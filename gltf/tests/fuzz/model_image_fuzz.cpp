// The model importer's image decoder over hostile PNG, JPEG and BMP bytes.
#include <cstdio>

#include "gltf/tests/fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string broken = gltffuzz::checkImage(data, size, nullptr);
    if (!broken.empty()) {
        std::fprintf(stderr, "model_image: %s\n", broken.c_str());
        __builtin_trap();
    }
    return 0;
}
