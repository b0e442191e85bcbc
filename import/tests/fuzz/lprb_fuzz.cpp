// The light-probe file reader of the scene archive scan over hostile bytes.
#include <cstddef>
#include <cstdint>

#include "import/scene_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    float rgb[3];
    (void)readProbeAmbient(data, size, rgb);
    return 0;
}
