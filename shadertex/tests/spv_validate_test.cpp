// The validator's verdicts: this build's built-in programs (and the stages derived from them)
// pass; every damage of the shared table fails with a one-line message.
#include "shadertex/spv_validate.h"

#include <gtest/gtest.h>

#include "shadertex/builtin_programs.h"
#include "shadertex/shader_bake.h"
#include "testing/damaged_spirv.h"

namespace {

bool valid(const std::vector<uint32_t>& words, std::string& why) {
    return spvcheck::validate(words.data(), words.size(), why);
}

TEST(SpvValidate, BuiltinProgramsAndTheirDerivedStagesPass) {
    HslScene scene;
    addClayPrograms(scene);
    // Fixing the count first keeps the loop from passing over an empty or incomplete set.
    ASSERT_EQ(scene.programs.size(), 4u);
    for (const auto& [name, p] : scene.programs) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(isBuiltinProgram(p));
        std::string why;
        // Each program gives four modules: its two stages as stored and one derived from each, so
        // the derivations must produce valid output too.
        for (const std::vector<uint32_t>& w :
             {p.vertex, p.fragment, shaderbake::invariantPosition(p.vertex),
              shaderbake::alphaOnly(p.fragment)})
            EXPECT_TRUE(valid(w, why)) << why;
    }
}

TEST(SpvValidate, OnlyTheUntouchedBuiltinsAreTrusted) {
    HslScene scene;
    addClayPrograms(scene);
    ShaderProgramSrc renamed = scene.programs.begin()->second;
    // Only the name differs here, so matching code is not enough to count as built-in.
    renamed.name = "home/clay.surface/0/shader";
    EXPECT_FALSE(isBuiltinProgram(renamed));
    ShaderProgramSrc changed = scene.programs.begin()->second;
    // Flips one bit of the last fragment word and leaves the name alone, so the words have to be
    // compared too.
    changed.fragment.back() ^= 1;
    EXPECT_FALSE(isBuiltinProgram(changed));
}

TEST(SpvValidate, EveryDamageFailsWithOneLine) {
    const std::vector<uint32_t> vert(kClayVertSpirv, kClayVertSpirv + kClayVertSpirvWords);
    const std::vector<uint32_t> frag(kClayFragSpirv, kClayFragSpirv + kClayFragSpirvWords);
    const std::vector<damagedspv::Damaged> table = damagedspv::table(vert, frag);
    ASSERT_EQ(table.size(), 6u);
    // Earlier tests in the same process may have raised the count already, so the difference is
    // checked and not the total.
    const uint64_t before = spvcheck::validatedCount();
    for (const damagedspv::Damaged& d : table) {
        std::string why;
        EXPECT_FALSE(valid(d.words, why)) << d.what;
        EXPECT_FALSE(why.empty()) << d.what;
        EXPECT_EQ(why.find('\n'), std::string::npos) << d.what;
    }
    // Failed validations count too: six damaged modules raise the count by six.
    EXPECT_EQ(spvcheck::validatedCount(), before + table.size());
    std::string why;
    EXPECT_FALSE(spvcheck::validate(nullptr, 0, why));
    EXPECT_EQ(why, "empty module");
}

}  // namespace
