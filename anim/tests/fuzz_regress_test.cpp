// Replays the rig fuzz inputs kept in the repository through the checks the libFuzzer
// targets run (fuzz/acl_checks.h, fuzz/rig_checks.h): every seed under fuzz/seeds/<target>/
// (made by the project's own writers) must keep every promise and be taken, and every input
// under fuzz/regress/<target>/ (inputs that once broke a reader) must keep every promise.
// Every truncation of a rig blob seed must keep the promises too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "anim/tests/fuzz/acl_checks.h"
#include "anim/tests/fuzz/rig_checks.h"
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

using Check = std::string (*)(const uint8_t*, size_t, bool*);

void replayRig(const std::string& target, Check check) {
    const std::vector<fs::path> seeds = filesIn(kFuzzDir / "seeds" / target);
    EXPECT_FALSE(seeds.empty());
    for (const fs::path& f : seeds) {
        const std::vector<uint8_t> b = testing_support::readFile(f);
        bool read = false;
        EXPECT_EQ(check(b.data(), b.size(), &read), "") << f;
        EXPECT_TRUE(read) << f;
        // Each prefix in its own buffer, so reading past it is a sanitizer fault.
        for (size_t n = 0; n < b.size(); ++n) {
            const std::vector<uint8_t> prefix(b.begin(), b.begin() + long(n));
            ASSERT_EQ(check(prefix.data(), prefix.size(), nullptr), "") << f << " cut to " << n;
        }
    }
    for (const fs::path& f : filesIn(kFuzzDir / "regress" / target)) {
        const std::vector<uint8_t> b = testing_support::readFile(f);
        EXPECT_EQ(check(b.data(), b.size(), nullptr), "") << f;
    }
}

TEST(RigFuzzRegress, SkeletonSeedsReadAndEveryTruncationKeepsThePromises) {
    replayRig("rig_skel", rigfuzz::skeletonInput);
}

TEST(RigFuzzRegress, ClipSeedsReadAndEveryTruncationKeepsThePromises) {
    replayRig("rig_clip", rigfuzz::clipInput);
}

}  // namespace
