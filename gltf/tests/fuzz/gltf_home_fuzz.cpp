// The .ovrscene home loader over hostile (document, buffer) pairs.
#include <cstdio>

#include "gltf/tests/fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string broken = gltffuzz::checkHome(data, size, nullptr);
    if (!broken.empty()) {
        std::fprintf(stderr, "gltf_home: %s\n", broken.c_str());
        __builtin_trap();
    }
    return 0;
}
