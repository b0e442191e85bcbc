// libFuzzer target: AudioPlayer::decode on hostile bytes (every format it recognises).
#include <cstddef>
#include <cstdint>

#include "runtime/tests/fuzz/sound_decode_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzcheck::verdict("sound_decode", sound_fuzz::check(data, size));
}
