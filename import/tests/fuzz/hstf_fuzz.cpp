// The HSTF readers and raw scanners over hostile text.
#include "import/tests/fuzz/hstf_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hstfFuzzCheck(data, size);
    return 0;
}
