// The committed seeds of the home record fuzz targets (written by tests/fuzz/make_seeds.cpp
// from tests/sample_records.h) are still accepted by their readers, and every input kept
// under tests/fuzz/regress/<target>/ is read within the readers' promises and quickly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "import/tests/fuzz/record_checks.h"
#include "import/tests/sample_records.h"
#include "testing/cpu_time.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = fs::path(ORVEL_SOURCE_DIR) / "import" / "tests" / "fuzz";

using testing_support::filesIn;

// Runs the record check that belongs to the target. The return value tells whether the check held,
// while accepted separately reports whether the reader took the input. A target name without a
// branch here fails the test, so a new entry in kRecordTargets needs one too.
bool check(const std::string& target, const homerec::Bytes& b, bool& accepted) {
    if (target == "asmh") return recordcheck::asmh(b.data(), b.size(), accepted);
    if (target == "rendmesh") return recordcheck::rendmesh(b.data(), b.size(), accepted);
    if (target == "rendtxtr") return recordcheck::rendtxtr(b.data(), b.size(), accepted);
    if (target == "matl") return recordcheck::matl(b.data(), b.size(), accepted);
    ADD_FAILURE() << "no reader for " << target;
    return false;
}

TEST(AssetsFuzzRegress, SeedsAndSamplesAreAcceptedAndKeptInputsReadWithinBounds) {
    for (const char* t : homerec::kRecordTargets) {
        SCOPED_TRACE(t);
        const std::vector<fs::path> seeds = filesIn(kFuzzDir / "seeds" / t);
        // Without this an empty seed directory would pass, since the loop below would have nothing
        // to check.
        EXPECT_FALSE(seeds.empty());
        for (const fs::path& f : seeds) {
            const homerec::Bytes b = testing_support::readFile(f);
            EXPECT_LE(b.size(), 8192u) << f;
            bool accepted = false;
            EXPECT_TRUE(check(t, b, accepted)) << f;
            EXPECT_TRUE(accepted) << f;
        }
        for (const homerec::Sample& s : homerec::samplesOf(t)) {
            bool accepted = false;
            EXPECT_TRUE(check(t, s.bytes, accepted)) << s.name;
            EXPECT_TRUE(accepted) << s.name;
        }
        // Kept inputs may be refused by the reader, so accepted is not tested here. A target
        // without kept inputs is fine as well.
        for (const fs::path& f : filesIn(kFuzzDir / "regress" / t)) {
            bool accepted = false;
            // Started before the file is read, so the limit covers the loading as well as the
            // check. CPU time keeps a busy machine from failing the test.
            const testing_support::CpuTimer t0;  // work, not wall time
            EXPECT_TRUE(check(t, testing_support::readFile(f), accepted)) << f;
            EXPECT_LT(t0.seconds(),
                      2.0)
                << f;
        }
    }
}

}  // namespace
