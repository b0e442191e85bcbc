// The fuzz targets' seeds and kept inputs, replayed through the same checks the targets make:
// every seed (written with the test fixture writers) is accepted, every kept input under
// regress/<target>/ keeps every promise and is handled within a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "gltf/tests/fuzz/fuzz_checks.h"
#include "testing/cpu_time.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = fs::path(ORVEL_SOURCE_DIR) / "gltf" / "tests" / "fuzz";

std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

using Check = std::string (*)(const uint8_t*, size_t, bool*);

const struct {
    const char* target;
    Check check;
} kTargets[] = {
    {"gltf_model", gltffuzz::checkGltf},
    {"model_image", gltffuzz::checkImage},
    {"gltf_home", gltffuzz::checkHome},
    {"model_result", gltffuzz::checkResult},
};

TEST(GltfFuzzRegress, SeedsAreAcceptedAndKeptInputsKeepThePromises) {
    for (const auto& t : kTargets) {
        SCOPED_TRACE(t.target);
        const std::vector<fs::path> seeds = filesIn(kFuzzDir / "seeds" / t.target);
        EXPECT_FALSE(seeds.empty());
        for (const fs::path& f : seeds) {
            const testing_support::Bytes b = testing_support::readFile(f);
            bool accepted = false;
            EXPECT_EQ(t.check(b.data(), b.size(), &accepted), "") << f;
            EXPECT_TRUE(accepted) << f;
        }
        for (const fs::path& f : filesIn(kFuzzDir / "regress" / t.target)) {
            const testing_support::Bytes b = testing_support::readFile(f);
            const testing_support::CpuTimer t0;  // work, not wall time
            EXPECT_EQ(t.check(b.data(), b.size(), nullptr), "") << f;
            EXPECT_LT(t0.seconds(), 1.0) << f;
        }
    }
    // The empty input is refused by all.
    for (const auto& t : kTargets) {
        bool accepted = true;
        EXPECT_EQ(t.check(nullptr, 0, &accepted), "") << t.target;
        EXPECT_FALSE(accepted) << t.target;
    }
}

}  // namespace
