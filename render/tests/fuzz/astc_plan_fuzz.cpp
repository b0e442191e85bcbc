// Fuzz target: the ASTC upload plan, the HDR level choice and the half-float halving over
// hostile texture records.
#include <cstdlib>

#include "render/tests/fuzz/astc_plan_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!astc_plan_check::run(data, size)) std::abort();
    return 0;
}
