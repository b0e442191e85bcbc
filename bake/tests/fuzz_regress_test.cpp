// Replays the baked scene fuzz inputs kept in the repository through the check the libFuzzer
// target runs (fuzz/unbake_check.h): every seed under fuzz/seeds/unbake/ (streams made by the
// project's own writers) is accepted, and every input under fuzz/regress/unbake/ keeps the
// reader's promises.
#include <gtest/gtest.h>

#include <filesystem>

#include "bake/tests/fuzz/unbake_check.h"
#include "testing/fuzz_replay.h"

namespace {

const std::filesystem::path kFuzzDir =
    std::filesystem::path(ORVEL_SOURCE_DIR) / "bake" / "tests" / "fuzz";

TEST(BakeFuzzRegress, SeedsAreAcceptedAndKeptInputsKeepThePromises) {
    fuzzcheck::replay(kFuzzDir, {{"unbake", unbakefuzz::unbakeInput}}, 2.0);
}

}  // namespace
