// libFuzzer target: the compressed rig clip handle (creation, structural pass, sampling).
#include <cstddef>
#include <cstdint>

#include "anim/tests/fuzz/acl_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return aclfuzz::verdict(aclfuzz::clipInput(data, size));
}
