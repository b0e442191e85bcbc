// Inputs kept for the walk grid fuzz target: the committed seeds (made by the project's own
// writer) still read, and every kept regression input is refused quickly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/test_files.h"
#include "walk/walk_grid.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = fs::path(ORVEL_SOURCE_DIR) / "walk" / "tests" / "fuzz";

std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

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
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(decodeWalkGrid(testing_support::readText(f)), nullptr) << f;
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0)
            << f;
    }
}

}  // namespace
