// Inputs kept for the walk fuzz targets: the committed walk grid seeds (made by the project's
// own writer) still read, every kept regression input is refused quickly, and the
// simplification seeds keep their checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/cpu_time.h"
#include "testing/test_files.h"
#include "walk/tests/fuzz/simplify_check.h"
#include "walk/walk_grid.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = fs::path(ORVEL_SOURCE_DIR) / "walk" / "tests" / "fuzz";

using testing_support::filesIn;

TEST(WalkFuzzRegress, SeedsReadAndKeptInputsAreRefused) {
    const std::vector<fs::path> seeds = filesIn(kFuzzDir / "seeds" / "walkgrid");
    EXPECT_FALSE(seeds.empty());
    for (const fs::path& f : seeds) {
        const auto g = decodeWalkGrid(testing_support::readText(f));
        ASSERT_NE(g, nullptr) << f;
        // A seed's grid writes the same text again.
        EXPECT_EQ(encodeWalkGrid(*g), testing_support::readText(f)) << f;
    }
    for (const fs::path& f : filesIn(kFuzzDir / "regress" / "walkgrid")) {
        const testing_support::CpuTimer t0;  // work, not wall time
        EXPECT_EQ(decodeWalkGrid(testing_support::readText(f)), nullptr) << f;
        EXPECT_LT(t0.seconds(), 2.0)
            << f;
    }
}

TEST(WalkFuzzRegress, SimplifySeedsHold) {
    const std::vector<fs::path> seeds = filesIn(kFuzzDir / "seeds" / "simplify");
    EXPECT_FALSE(seeds.empty());
    for (const fs::path& f : seeds) {
        const testing_support::Bytes b = testing_support::readFile(f);
        EXPECT_TRUE(simplifyfuzz::holds(b.data(), b.size())) << f;
    }
}

}  // namespace
