#include "testing/fuzz_replay.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/test_files.h"

namespace fuzzcheck {

namespace fs = std::filesystem;

using testing_support::filesIn;

size_t replay(const fs::path& fuzzDir, const std::vector<Target>& targets, double secondsPerInput) {
    size_t files = 0;
    for (const Target& t : targets) {
        SCOPED_TRACE(t.name);
        const auto run = [&](const fs::path& f, bool seed) {
            const testing_support::Bytes bytes = testing_support::readFile(f);
            const auto t0 = std::chrono::steady_clock::now();
            const Outcome got = t.check(bytes.data(), bytes.size());
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            EXPECT_NE(got.kind, kBroken) << f << ": " << got.fault;
            if (seed) {
                EXPECT_EQ(got.kind, kAccepted) << f << " is no valid input of " << t.name;
            } else if (t.keptRefused) {
                EXPECT_EQ(got.kind, kRefused) << f;
            }
            if (secondsPerInput > 0) {
                EXPECT_LT(seconds, secondsPerInput) << f;
            }
            ++files;
        };
        const std::vector<fs::path> seeds = filesIn(fuzzDir / "seeds" / t.name);
        EXPECT_FALSE(seeds.empty()) << "no seeds for " << t.name;
        for (const fs::path& f : seeds) run(f, true);
        for (const fs::path& f : filesIn(fuzzDir / "regress" / t.name)) run(f, false);
    }
    return files;
}

}  // namespace fuzzcheck
