// The work a piece of code did, as CPU seconds of this process (all its threads). Unlike the
// wall clock it does not grow while other programs load the machine, so tests that bound the
// cost of hostile input (an input must not make a decoder loop for ages) bound this instead.
#pragma once

#include <time.h>

namespace testing_support {

// CPU seconds this process has used so far.
inline double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// CPU seconds used since it was made.
struct CpuTimer {
    double start = processCpuSeconds();
    double seconds() const { return processCpuSeconds() - start; }
};

}  // namespace testing_support
