// Replays the bake fuzz inputs kept in the repository through the checks the libFuzzer targets
// run: every seed under fuzz/seeds/<target>/ (made by the project's own writers) is accepted,
// and every input kept under fuzz/regress/<target>/ keeps the readers' promises.
#include <gtest/gtest.h>

#include <filesystem>

#include "bake/tests/fuzz/unbake_check.h"
#include "bake/tests/fuzz/visbake_fuzz_checks.h"
#include "testing/fuzz_replay.h"

namespace {

const std::filesystem::path kFuzzDir =
    std::filesystem::path(ORVEL_SOURCE_DIR) / "bake" / "tests" / "fuzz";

TEST(BakeFuzzRegress, SeedsAreAcceptedAndKeptInputsKeepThePromises) {
    const size_t files = fuzzcheck::replay(
        kFuzzDir, {{"unbake", unbakefuzz::unbakeInput}, {"visbake_shaders", fuzzcheck::visbakeShaders}},
        2.0);
    EXPECT_GT(files, 0u);
}

}  // namespace
