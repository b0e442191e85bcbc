// libFuzzer target: the animation stream reader, and playing, saving and start-posing what it
// rebuilds.
#include <cstddef>
#include <cstdint>

#include "anim/stream/tests/fuzz/stream_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return streamfuzz::verdict("anim_stream", streamfuzz::streamInput(data, size));
}
