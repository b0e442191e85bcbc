// Replays the HSTF fuzz target's seeds and kept inputs: each runs to the end without a fault
// (the sanitizer build checks the reads).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "import/tests/fuzz/hstf_check.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;

TEST(HstfFuzzRegress, SeedsAndKeptInputsRun) {
    const fs::path root = fs::path(ORVEL_SOURCE_DIR) / "import" / "tests" / "fuzz";
    size_t n = 0;
    for (const char* dir : {"seeds/hstf", "regress/hstf"}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root / dir, ec)) {
            const auto bytes = testing_support::readFile(e.path());
            hstfFuzzCheck(bytes.data(), bytes.size());
            ++n;
            // Every prefix too: cut documents must read as far as they go.
            for (size_t cut = 0; cut < bytes.size(); cut += std::max<size_t>(1, bytes.size() / 64))
                hstfFuzzCheck(bytes.data(), cut);
        }
    }
    EXPECT_GE(n, 2u);
}

}  // namespace
