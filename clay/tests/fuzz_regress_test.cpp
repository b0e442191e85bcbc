// The committed seeds of the Clay fuzz targets (written by tests/fuzz/make_seeds.cpp) are
// still accepted by their readers, and every input kept under tests/fuzz/regress/<target>/
// is read within the readers' promises and quickly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "clay/tests/fuzz/clay_checks.h"
#include "testing/cpu_time.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = fs::path(ORVEL_SOURCE_DIR) / "clay" / "tests" / "fuzz";

struct Target {
    const char* name;
    // The return value says whether the reader kept its promises. The bool says whether it took
    // the input, so a clean rejection returns true and leaves the bool false.
    bool (*check)(const uint8_t*, size_t, bool&);
};

// Each name doubles as the folder name under seeds/ and regress/, so a new target needs its row
// here and a seeds folder of the same name.
const Target kTargets[] = {
    {"clay_ktx", claycheck::ktx},
    {"clay_mat_text", claycheck::matText},
    {"clay_opaa", claycheck::opaa},
    {"clay_model", claycheck::model},
    {"clay_tracks", claycheck::tracks},
    {"clay_clips", claycheck::clips},
    {"clay_vat", claycheck::vat},
    {"clay_skin", claycheck::skin},
};

std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> out;
    // With an error code the iterator yields nothing for an absent folder instead of throwing, so
    // a target without a regress folder is fine.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file()) out.push_back(e.path());
    // Directory order is unspecified; sorting makes runs and their failure messages repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ClayFuzzRegress, SeedsAreAcceptedAndKeptInputsReadWithinBounds) {
    for (const Target& t : kTargets) {
        SCOPED_TRACE(t.name);
        const std::vector<fs::path> seeds = filesIn(kFuzzDir / "seeds" / t.name);
        // Without this check an absent or misspelt seeds folder would pass, as the loop below
        // would have nothing to do.
        EXPECT_FALSE(seeds.empty());
        for (const fs::path& f : seeds) {
            const testing_support::Bytes b = testing_support::readFile(f);
            EXPECT_LE(b.size(), 8192u) << f;
            bool accepted = false;
            EXPECT_TRUE(t.check(b.data(), b.size(), accepted)) << f;
            EXPECT_TRUE(accepted) << f;
        }
        // Kept inputs may be rejected, so accepted is not checked here; only the promises and the
        // time count.
        for (const fs::path& f : filesIn(kFuzzDir / "regress" / t.name)) {
            const testing_support::Bytes b = testing_support::readFile(f);
            bool accepted = false;
            const testing_support::CpuTimer t0;  // work, not wall time
            EXPECT_TRUE(t.check(b.data(), b.size(), accepted)) << f;
            EXPECT_LT(t0.seconds(),
                      2.0)
                << f;
        }
    }
}

// Every prefix of every seed keeps the promises too.
TEST(ClayFuzzRegress, SeedPrefixes) {
    for (const Target& t : kTargets) {
        SCOPED_TRACE(t.name);
        for (const fs::path& f : filesIn(kFuzzDir / "seeds" / t.name)) {
            const testing_support::Bytes b = testing_support::readFile(f);
            // This runs from the empty input to one byte short of the seed; the whole seed is
            // covered by the test above.
            for (size_t n = 0; n < b.size(); ++n) {
                const testing_support::Bytes pre(b.begin(), b.begin() + n);
                bool accepted = false;
                ASSERT_TRUE(t.check(pre.data(), pre.size(), accepted)) << f << " at " << n;
            }
        }
    }
}

}  // namespace
