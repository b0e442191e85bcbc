// The forced eye height from OH_EYE_HEIGHT, read once per process: each case runs in a child
// process of its own, so no case sees another's value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "locomotion/locomotion.h"

namespace {

// Sets the variable, runs one check with the head at 1.2 m and exits with lift in
// centimetres + 100 (or 1 when the check did not finish).
[[noreturn]] void runWith(const char* value) {
    setenv("OH_EYE_HEIGHT", value, 1);
    Locomotion l;
    l.checkEyeHeight(0.011f, 1.2f);
    std::exit(l.eyeHeightDone ? int(std::lround(l.lift * 100)) + 100 : 1);
}

TEST(EyeHeight, ForcedValueOrNoLift) {
    const struct {
        const char* value;
        int exitCode;
    } rows[] = {{"1.8", 160}, {"0", 100}, {"-2", 100}, {"abc", 100}, {"nan", 100},
                {"inf", 100}, {"1e300", 100}};
    for (const auto& r : rows)
        EXPECT_EXIT(runWith(r.value), ::testing::ExitedWithCode(r.exitCode),
                    "orvel-home: eye height forced to")
            << r.value;
}

}  // namespace
