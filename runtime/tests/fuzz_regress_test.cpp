// The runtime's fuzz targets replayed: their seeds (small sounds of every format) must decode,
// and every input kept after a fault was found must keep the decoder's promises.
#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/tests/fuzz/sound_decode_check.h"
#include "testing/fuzz_replay.h"

namespace {

const std::filesystem::path kFuzzDir =
    std::filesystem::path(ORVEL_SOURCE_DIR) / "runtime" / "tests" / "fuzz";

TEST(RuntimeFuzzRegress, SeedsDecodeAndKeptInputsKeepThePromises) {
    constexpr double kSecondsPerInput = 2.0;
    ::testing::internal::CaptureStderr();
    const size_t files =
        fuzzcheck::replay(kFuzzDir, {{"sound_decode", sound_fuzz::check}}, kSecondsPerInput);
    ::testing::internal::GetCapturedStderr();
    EXPECT_GE(files, 5u);
}

}  // namespace
