// scenezip::unpack over a hostile APK in memory: the libdeflate path for a deflated
// assets/scene.zip and the zip layer's path for a stored one (or when the first fails).
#include <cstddef>
#include <cstdint>

#include "package/scenezip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    scenezip::Bytes b = scenezip::unpackMemory(data, size);
    (void)b;
    return 0;
}
