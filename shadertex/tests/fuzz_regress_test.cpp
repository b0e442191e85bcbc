// Replays the fuzz inputs kept in the repository through the same checks the libFuzzer
// targets run (fuzz/fuzz_checks.h): every input under fuzz/regress/<target>/ (inputs that
// once broke a reader) must give the reader's ordinary result, and every seed under
// fuzz/seeds/<target>/ (small valid inputs made by the project's writers) must be read.
#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/fuzz_checks.h"
#include "fuzz/fuzz_checks_shader.h"
#include "testing/fuzz_replay.h"

namespace {

namespace fs = std::filesystem;

TEST(FuzzRegress, SeedsAreReadAndKeptInputsGiveTheOrdinaryResult) {
    const fs::path dir = fs::path(ORVEL_SOURCE_DIR) / "shadertex" / "tests" / "fuzz";
    const size_t files = fuzzcheck::replay(dir, {
                                                    {"texcache", fuzzcheck::texcacheImage},
                                                    {"astc", fuzzcheck::astcImage},
                                                    {"ktx_cube", fuzzcheck::ktxCube},
                                                    {"spv_reflect", fuzzcheck::spvReflect},
                                                    {"spv_fold", fuzzcheck::spvSpec},
                                                    {"rendshad", fuzzcheck::rendshad},
                                                    {"smolv", fuzzcheck::smolvStream},
                                                    {"spv_names", fuzzcheck::spvNames},
                                                    {"shader_bake", fuzzcheck::shaderBake},
                                                });
    EXPECT_GT(files, 0u);
}

}  // namespace
