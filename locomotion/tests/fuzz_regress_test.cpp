// The locomotion fuzz target's seeds and kept inputs keep its promise (frames_check.h).
#include <gtest/gtest.h>

#include <filesystem>

#include "locomotion/tests/fuzz/frames_check.h"
#include "testing/fuzz_replay.h"

namespace {

TEST(LocomotionFuzzRegress, SeedsAndKeptInputs) {
    const std::filesystem::path dir =
        std::filesystem::path(ORVEL_SOURCE_DIR) / "locomotion" / "tests" / "fuzz";
    EXPECT_GT(fuzzcheck::replay(dir, {{"frames", framesfuzz::holds}}, 2.0), 0u);
}

}  // namespace
