// Replays through the fuzz targets' checks: the seed inputs (each must also be accepted by its
// reader), every input kept under tests/fuzz/regress/<target>/ after a fault was found, and
// the largest inputs the fuzz runs allow in the shapes that cost the readers most.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/tests/fuzz/fuzz_checks.h"

namespace {

namespace fs = std::filesystem;

using Check = std::string (*)(const uint8_t*, size_t, bool*);

struct Target {
    const char* name;
    Check check;
};

const Target kTargets[] = {
    {"tinyjson", fuzzcheck::tinyjsonInput},
    {"world_json", fuzzcheck::worldJsonInput},
    {"perf_settings", fuzzcheck::perfSettingsInput},
    {"debug_settings", fuzzcheck::debugSettingsInput},
    {"home_edits", fuzzcheck::homeEditsInput},
};

const fs::path kFuzzDir = fs::path(ORVEL_SOURCE_DIR) / "core" / "tests" / "fuzz";

std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(e.path());
    return out;
}

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string run(Check check, const std::string& bytes, bool* accepted) {
    return check(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), accepted);
}

TEST(FuzzRegress, SeedsAreAcceptedAndHoldTheChecks) {
    for (const Target& t : kTargets) {
        const auto files = filesIn(kFuzzDir / "seeds" / t.name);
        EXPECT_FALSE(files.empty()) << "no seeds for " << t.name;
        for (const fs::path& f : files) {
            bool accepted = false;
            EXPECT_EQ(run(t.check, slurp(f), &accepted), "") << f;
            EXPECT_TRUE(accepted) << f << " is no valid input of " << t.name;
        }
    }
}

TEST(FuzzRegress, KeptInputsHoldTheChecks) {
    for (const Target& t : kTargets)
        for (const fs::path& f : filesIn(kFuzzDir / "regress" / t.name)) {
            bool accepted = false;
            EXPECT_EQ(run(t.check, slurp(f), &accepted), "") << f;
        }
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
        Check check;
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
        bool accepted = !r.accepted;
        EXPECT_EQ(run(r.check, r.text, &accepted), "") << r.text.substr(0, 40);
        EXPECT_EQ(accepted, r.accepted) << r.text.substr(0, 40);
    }
}

}  // namespace
