// libFuzzer target: DebugSettings::fromJson and the debug.json round trip.
#include <cstddef>
#include <cstdint>

#include "core/tests/fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzcheck::verdict("debug_settings", fuzzcheck::debugSettingsInput(data, size));
}
