// Replays the animation stream fuzz inputs kept in the repository through the checks the
// libFuzzer target runs (fuzz/stream_checks.h): every seed under fuzz/seeds/anim_stream/ (saved
// streams of loaders built in code) must rebuild and keep every promise, every truncation of a
// seed must keep them too, and every input under fuzz/regress/anim_stream/ must keep them.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "anim/stream/tests/fuzz/stream_checks.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = fs::path(ORVEL_SOURCE_DIR) / "anim" / "stream" / "tests" / "fuzz";

TEST(StreamFuzzRegress, SeedsRebuildAndEveryTruncationKeepsThePromises) {
    const std::vector<fs::path> seeds = testing_support::filesIn(kFuzzDir / "seeds" / "anim_stream");
    EXPECT_FALSE(seeds.empty());
    for (const fs::path& f : seeds) {
        const std::vector<uint8_t> b = testing_support::readFile(f);
        bool read = false;
        EXPECT_EQ(streamfuzz::streamInput(b.data(), b.size(), &read), "") << f;
        EXPECT_TRUE(read) << f;
        // Each prefix in its own buffer, so reading past it is a sanitizer fault.
        for (size_t n = 0; n < b.size(); ++n) {
            const std::vector<uint8_t> prefix(b.begin(), b.begin() + long(n));
            ASSERT_EQ(streamfuzz::streamInput(prefix.data(), prefix.size()), "")
                << f << " cut to " << n;
        }
    }
    for (const fs::path& f : testing_support::filesIn(kFuzzDir / "regress" / "anim_stream")) {
        const std::vector<uint8_t> b = testing_support::readFile(f);
        EXPECT_EQ(streamfuzz::streamInput(b.data(), b.size()), "") << f;
    }
}

}  // namespace
