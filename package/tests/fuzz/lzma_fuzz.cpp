// The OLZ1/OLZ2 decoder over hostile streams.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "package/oenv_lzma.h"

// Feeds the input to oenvLzmaDecompress as it is and traps when a refusal comes without an error
// text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out;
    std::string error;
    if (!oenvLzmaDecompress(data, size, out, error) && error.empty()) __builtin_trap();
    return 0;
}
