// The shell configuration reader over hostile text: it reads within the bytes and, when it
// accepts them, gives the same key twice.
#include <cstddef>
#include <cstdint>

#include "import/shell_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AssetKey a, b;
    const ShellConfigResult r = readFirstWorldAssetId(data, size, a);
    if (readFirstWorldAssetId(data, size, b) != r) __builtin_trap();
    if (r == ShellConfigResult::kOk && !(a == b)) __builtin_trap();
    return 0;
}
