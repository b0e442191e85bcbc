// The shader verdict cache: a module is validated once, in memory and through the file beside
// the pipeline cache; a damaged file costs verdicts, never a wrong one.
#include "render/shader_verdicts.h"

#include <gtest/gtest.h>

#include "shadertex/builtin_programs.h"
#include "shadertex/spv_validate.h"
#include "testing/damaged_spirv.h"
#include "testing/test_files.h"

namespace {

using testing_support::TempDir;

TEST(ShaderVerdicts, ValidatedOnceAndKeptInTheFile) {
    const std::vector<uint32_t> good(kClayFragSpirv, kClayFragSpirv + kClayFragSpirvWords);
    const std::vector<uint32_t> vert(kClayVertSpirv, kClayVertSpirv + kClayVertSpirvWords);
    const std::vector<uint32_t> bad = damagedspv::table(vert, good)[2].words;  // bad id
    render::ShaderVerdicts verdicts;
    std::string why;
    const uint64_t before = spvcheck::validatedCount();
    EXPECT_TRUE(render::moduleValid(verdicts, good, why));
    EXPECT_FALSE(render::moduleValid(verdicts, bad, why));
    const std::string message = why;
    EXPECT_FALSE(message.empty());
    EXPECT_TRUE(render::moduleValid(verdicts, good, why));
    EXPECT_EQ(spvcheck::validatedCount(), before + 2);
    EXPECT_TRUE(verdicts.changed);

    TempDir tmp("orvel-verdicts");
    const std::string path = render::shaderVerdictsPath((tmp / "pipeline.cache").string());
    EXPECT_EQ(render::shaderVerdictsPath(""), "");
    std::string error;
    ASSERT_TRUE(render::saveShaderVerdicts(path, verdicts, error)) << error;

    // A second process: nothing is validated again, the verdicts and the message are the same.
    render::ShaderVerdicts again;
    render::loadShaderVerdicts(path, again);
    EXPECT_EQ(again.byHash.size(), 2u);
    EXPECT_FALSE(again.changed);
    EXPECT_TRUE(render::moduleValid(again, good, why));
    EXPECT_FALSE(render::moduleValid(again, bad, why));
    EXPECT_EQ(why, message);
    EXPECT_EQ(spvcheck::validatedCount(), before + 2);
}

TEST(ShaderVerdicts, DamagedLinesAreSkipped) {
    TempDir tmp("orvel-verdicts");
    const std::string path = (tmp / "v").string();
    const std::string hash(64, 'a');
    const std::string text = hash + " ok\n" +                     // kept
                             std::string(64, 'G') + " ok\n" +     // not hex
                             hash.substr(1) + " ok\n" +           // too short
                             std::string(64, 'b') + " maybe\n" +  // no verdict
                             std::string(64, 'c') + " bad \n" +   // no message
                             std::string(5000, 'x') + "\n" +      // longer than a line
                             std::string(64, 'd') + " bad why\n" + std::string(64, 'e') +
                             " ok";  // no line end
    ASSERT_TRUE(testing_support::writeFile(tmp / "v", text));
    render::ShaderVerdicts v;
    render::loadShaderVerdicts(path, v);
    ASSERT_EQ(v.byHash.size(), 2u);
    EXPECT_EQ(v.byHash.at(hash), "");
    EXPECT_EQ(v.byHash.at(std::string(64, 'd')), "why");
    render::loadShaderVerdicts((tmp / "missing").string(), v);
    EXPECT_EQ(v.byHash.size(), 2u);
}

}  // namespace
