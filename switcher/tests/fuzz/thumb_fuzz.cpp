// The thumbnail decoder over hostile bytes: raw P6 headers and images of any format.
#include "switcher/tests/fuzz/thumb_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzcheck::verdict("thumb", checkThumb(data, size));
}
