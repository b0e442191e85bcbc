// The seeds of the switcher's fuzz targets are accepted, and inputs kept after a fault keep
// the readers' promises.
#include <gtest/gtest.h>

#include <filesystem>

#include "switcher/tests/fuzz/text_check.h"
#include "switcher/tests/fuzz/thumb_check.h"
#include "testing/fuzz_replay.h"

namespace {

TEST(SwitcherFuzzRegress, SeedsAndKeptInputs) {
    constexpr double kSecondsPerInput = 2.0;
    fuzzcheck::replay(std::filesystem::path(ORVEL_SOURCE_DIR) / "switcher" / "tests" / "fuzz",
                      {{"thumb", checkThumb}, {"text", checkText}}, kSecondsPerInput);
}

}  // namespace
