// Replays through the fuzz targets' checks: the seed inputs (each must also be accepted by its
// reader), every input kept under tests/fuzz/regress/<target>/ after a fault was found, and
// the largest inputs the fuzz runs allow in the shapes that cost the readers most.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/tests/fuzz/fuzz_checks.h"
#include "testing/fuzz_replay.h"

namespace {

namespace fs = std::filesystem;

using fuzzcheck::Outcome;

const fs::path kFuzzDir = fs::path(ORVEL_SOURCE_DIR) / "core" / "tests" / "fuzz";

Outcome run(Outcome (*check)(const uint8_t*, size_t), const std::string& bytes) {
    return check(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(FuzzRegress, SeedsAreAcceptedAndKeptInputsHoldTheChecks) {
    fuzzcheck::replay(kFuzzDir, {
                                    {"tinyjson", fuzzcheck::tinyjsonInput},
                                    {"world_json", fuzzcheck::worldJsonInput},
                                    {"perf_settings", fuzzcheck::perfSettingsInput},
                                    {"debug_settings", fuzzcheck::debugSettingsInput},
                                    {"home_edits", fuzzcheck::homeEditsInput},
                                });
}

// One byte of these texts stands for a whole record or nesting level, at the fuzz runs' input
// limit; the readers must get through them without fault (a default world collider per byte
// once cost the world reader more than the runs' two seconds per input).
TEST(FuzzRegress, LargestInputs) {
    const size_t kMax = 1 << 20;
    const auto fill = [kMax](std::string head, char c) {
        head.append(kMax - head.size(), c);
        return head;
    };
    struct Row {
        Outcome (*check)(const uint8_t*, size_t);
        std::string text;
        bool accepted;
    } rows[] = {
        {fuzzcheck::tinyjsonInput, fill("[", 'e'), true},
        {fuzzcheck::tinyjsonInput, fill("", '['), false},
        {fuzzcheck::worldJsonInput, fill("{\"format\":\"oenv-world\",\"colliders\":[", 'e'), true},
        {fuzzcheck::worldJsonInput, fill("{\"format\":\"oenv-world\",\"spawns\":[", 'e'), true},
        {fuzzcheck::perfSettingsInput, fill("{\"msaa\":[", 'e') + "]}", true},
        {fuzzcheck::homeEditsInput, fill("{\"x\":", '['), false},
        {fuzzcheck::homeEditsInput, fill("{\"x\":", '1'), false},
        {fuzzcheck::homeEditsInput, fill("{\"x\":nan(", 'a'), false},
    };
    for (const Row& r : rows) {
        const Outcome got = run(r.check, r.text);
        EXPECT_NE(got.kind, fuzzcheck::kBroken) << r.text.substr(0, 40) << ": " << got.fault;
        EXPECT_EQ(got.kind == fuzzcheck::kAccepted, r.accepted) << r.text.substr(0, 40);
    }
}

}  // namespace
