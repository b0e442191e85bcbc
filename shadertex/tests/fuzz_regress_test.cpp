// Replays the fuzz inputs kept in the repository through the same checks the libFuzzer
// targets run (fuzz/fuzz_checks.h): every input under fuzz/regress/<target>/ (inputs that
// once broke a reader) must give the reader's ordinary result, and every seed under
// fuzz/seeds/<target>/ (small valid inputs made by the project's writers) must be read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "fuzz/fuzz_checks_shader.h"

namespace {

namespace fs = std::filesystem;

struct Target {
    const char* name;
    fuzzcheck::Outcome (*check)(const uint8_t*, size_t);
};

const Target kTargets[] = {
    {"texcache", fuzzcheck::texcacheImage}, {"astc", fuzzcheck::astcImage},
    {"ktx_cube", fuzzcheck::ktxCube},       {"spv_reflect", fuzzcheck::spvReflect},
    {"spv_fold", fuzzcheck::spvSpec},       {"rendshad", fuzzcheck::rendshad},
    {"smolv", fuzzcheck::smolvStream},      {"spv_names", fuzzcheck::spvNames},
    {"shader_bake", fuzzcheck::shaderBake},
};

fs::path fuzzDir() { return fs::path(ORVEL_SOURCE_DIR) / "shadertex" / "tests" / "fuzz"; }

std::vector<uint8_t> readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs every file of `kind`/<target>/ through the target's check; returns the count.
size_t replay(const char* kind, bool mustAccept) {
    size_t files = 0;
    for (const Target& t : kTargets) {
        const fs::path d = fuzzDir() / kind / t.name;
        if (!fs::is_directory(d)) continue;
        for (const auto& e : fs::directory_iterator(d)) {
            if (!e.is_regular_file()) continue;
            const std::vector<uint8_t> bytes = readAll(e.path());
            const fuzzcheck::Outcome got = t.check(bytes.data(), bytes.size());
            EXPECT_NE(got, fuzzcheck::kBroken) << e.path();
            if (mustAccept) {
                EXPECT_EQ(got, fuzzcheck::kAccepted) << e.path();
            }
            ++files;
        }
    }
    return files;
}

TEST(FuzzRegress, KeptInputsGiveTheOrdinaryResult) { EXPECT_GT(replay("regress", false), 0u); }

TEST(FuzzRegress, SeedsAreRead) { EXPECT_GT(replay("seeds", true), 0u); }

}  // namespace
