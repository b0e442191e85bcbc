/*
 * Replays stored fuzz inputs through each target's check as GoogleTest expectations, seeds before
 * kept inputs, with one lambda reading, timing and judging every file. The expectations are
 * non-fatal, so a failing file does not stop the ones after it.
 */
#include "testing/fuzz_replay.h"

#include <gtest/gtest.h>

#include "testing/cpu_time.h"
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
            // The work an input costs, which other load on the machine does not grow.
            const testing_support::CpuTimer cpu;
            // The timer starts after the file is read, so the bound covers the check and not the
            // disk read.
            const Outcome got = t.check(bytes.data(), bytes.size());
            const double seconds = cpu.seconds();
            EXPECT_NE(got.kind, kBroken) << f << ": " << got.fault;
            if (seed) {
                EXPECT_EQ(got.kind, kAccepted) << f << " is no valid input of " << t.name;
            } else if (t.keptRefused) {
                // Without keptRefused, a kept input may be accepted or refused; only kBroken fails
                // it.
                EXPECT_EQ(got.kind, kRefused) << f;
            }
            if (secondsPerInput > 0) {
                EXPECT_LT(seconds, secondsPerInput) << f;
            }
            // Counts files whose expectations failed too, so the total says what ran, not what
            // passed.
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
