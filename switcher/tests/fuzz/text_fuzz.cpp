// The panel's text decoding, wrapping and drawing over hostile bytes.
#include "switcher/tests/fuzz/text_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzcheck::verdict("text", checkText(data, size));
}
