// Runs in its own process: the float mode is fixed for a process on first use.
#include <gtest/gtest.h>

#include <cstdlib>

#include "shadertex/shader_bake.h"
#include "shadertex/tests/bake_fixture.h"

namespace {

using namespace baketest;

TEST(ShaderBakeFloats, ModeStartsTheKey) {
    setenv("OH_SPEC_FLOATS", "0", 1);
    ASSERT_EQ(shaderbake::floatsMode(), 0);
    const float ambient[3] = {0.2f, 0.3f, 0.4f};
    auto progs = programs();
    std::vector<MeshData> list = {material(1)};
    shaderbake::bakePrograms(list, programOf, ambient, true, progs, 1024, 2048);
    const auto& main = progs.at(kMain);
    ASSERT_EQ(main.variants.size(), 1u);
    const auto blocks = mainBlocks(1, ambient);
    EXPECT_EQ(main.variants[0].key, keyFor(progs, kMain, blocks, 0));
    EXPECT_NE(main.variants[0].key, keyFor(progs, kMain, blocks, 2));
    // Integers still fold without floats.
    EXPECT_FALSE(main.variants[0].fragment.empty());
    EXPECT_TRUE(spvtest::validates(main.variants[0].fragment, "floats0"));
}

}  // namespace
