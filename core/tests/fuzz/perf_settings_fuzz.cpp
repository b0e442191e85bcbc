// libFuzzer target: PerfSettings::fromJson and the settings.json round trip.
#include <cstddef>
#include <cstdint>

#include "core/tests/fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzcheck::verdict("perf_settings", fuzzcheck::perfSettingsInput(data, size));
}
