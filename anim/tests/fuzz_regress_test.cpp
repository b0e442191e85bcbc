// Replays the compressed rig clip fuzz inputs kept in the repository through the check the
// libFuzzer target runs (fuzz/acl_checks.h): every seed under fuzz/seeds/acl_clip/ (clips
// made by the project's own writer) must keep every promise and decode, and every input
// under fuzz/regress/acl_clip/ (inputs that once broke the reader) must keep every promise.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "anim/tests/fuzz/acl_checks.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = fs::path(ORVEL_SOURCE_DIR) / "anim" / "tests" / "fuzz";

using testing_support::filesIn;

TEST(AclFuzzRegress, SeedsDecodeAndKeptInputsKeepThePromises) {
    const std::vector<fs::path> seeds = filesIn(kFuzzDir / "seeds" / "acl_clip");
    EXPECT_FALSE(seeds.empty());
    for (const fs::path& f : seeds) {
        const std::vector<uint8_t> b = testing_support::readFile(f);
        bool decoded = false;
        EXPECT_EQ(aclfuzz::clipInput(b.data(), b.size(), &decoded), "") << f;
        EXPECT_TRUE(decoded) << f;
    }
    for (const fs::path& f : filesIn(kFuzzDir / "regress" / "acl_clip")) {
        const std::vector<uint8_t> b = testing_support::readFile(f);
        EXPECT_EQ(aclfuzz::clipInput(b.data(), b.size()), "") << f;
    }
}

}  // namespace
