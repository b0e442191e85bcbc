// The packer's shader check: each program the runtime would skip is one PROBLEM of the home
// report, after the report's own problems; built-in programs and valid ones are not listed.
#include "tool/shader_problems.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "shadertex/builtin_programs.h"
#include "testing/damaged_spirv.h"

namespace {

TEST(ShaderProblems, EachDamagedProgramIsAProblem) {
    HslScene scene;
    addClayPrograms(scene);
    const ShaderProgramSrc clay = scene.programs.at("builtin/clay.surface/0/shader");
    ShaderProgramSrc& copy = scene.programs["home/good"];
    copy = clay;
    copy.name = "home/good";
    const std::vector<damagedspv::Damaged> table = damagedspv::table(clay.vertex, clay.fragment);
    ASSERT_EQ(table.size(), 6u);
    for (const damagedspv::Damaged& d : table) {
        ShaderProgramSrc& p = scene.programs["home/" + d.what];
        p = clay;
        p.name = "home/" + d.what;
        (d.vertexStage ? p.vertex : p.fragment) = d.words;
    }
    // A baked variant is checked too, and only costs its program the variant.
    ShaderProgramSrc& withVariant = scene.programs["home/variant"];
    withVariant = clay;
    withVariant.name = "home/variant";
    withVariant.variants.push_back({1, table[1].words, {}});

    const std::vector<HomeProblem> problems = oenvtool::shaderProblems(scene);
    ASSERT_EQ(problems.size(), table.size() + 1);
    for (const HomeProblem& p : problems) {
        EXPECT_EQ(p.level, 2);
        EXPECT_EQ(p.mesh, -1);
        EXPECT_EQ(p.what.find("home/good"), std::string::npos);
        EXPECT_EQ(p.what.find("builtin/"), std::string::npos);
    }
    for (const damagedspv::Damaged& d : table) {
        const std::string want = "Shader program home/" + d.what + " is not valid SPIR-V (";
        EXPECT_TRUE(std::any_of(problems.begin(), problems.end(), [&](const HomeProblem& p) {
            return p.what.rfind(want, 0) == 0;
        })) << d.what;
    }
    EXPECT_TRUE(std::any_of(problems.begin(), problems.end(), [](const HomeProblem& p) {
        return p.what.rfind("Shader program home/variant has a material variant", 0) == 0;
    }));

    // In the report: after the other problems, before the warnings, printed as PROBLEM.
    HomeReport report;
    report.problems = {{2, "first", -1}, {1, "a warning", -1}};
    oenvtool::addProblems(report, problems);
    ASSERT_EQ(report.problems.size(), problems.size() + 2);
    EXPECT_EQ(report.problems.front().what, "first");
    EXPECT_EQ(report.problems.back().what, "a warning");
    const std::string text = report.text();
    EXPECT_NE(text.find("PROBLEM  Shader program home/magic is not valid SPIR-V"),
              std::string::npos)
        << text;
}

}  // namespace
