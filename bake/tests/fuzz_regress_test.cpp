// Replays the fuzz inputs kept in the repository through the checks the libFuzzer targets
// run: the seeds under fuzz/seeds/<target>/ must be accepted and every input kept under
// fuzz/regress/<target>/ must keep the promises.
#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/visbake_fuzz_checks.h"
#include "testing/fuzz_replay.h"

namespace {

TEST(FuzzRegress, SeedsAreReadAndKeptInputsKeepThePromises) {
    const std::filesystem::path dir =
        std::filesystem::path(ORVEL_SOURCE_DIR) / "bake" / "tests" / "fuzz";
    const size_t files = fuzzcheck::replay(dir, {{"visbake_shaders", fuzzcheck::visbakeShaders}});
    EXPECT_GT(files, 0u);
}

}  // namespace
