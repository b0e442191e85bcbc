// The committed fuzz seeds and regression inputs of the renderer's fuzz targets, replayed:
// every plan stays inside the data it was given.
#include <algorithm>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "render/tests/fuzz/astc_plan_check.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;

TEST(FuzzRegress, AstcPlanSeedsStayInsideTheirData) {
    const fs::path dir =
        fs::path(ORVEL_SOURCE_DIR) / "render" / "tests" / "fuzz" / "seeds" / "astc_plan";
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) {
        const auto bytes = testing_support::readFile(f);
        EXPECT_TRUE(astc_plan_check::run(bytes.data(), bytes.size())) << f;
    }
}

}  // namespace
