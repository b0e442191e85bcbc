/*
 * Puts shader stages through the SPIR-V validator and turns failures into problems that
 * addProblems files into a report. A program's main stages are checked first and its material
 * variants only if those pass, so one program yields at most one problem.
 */
#include "tool/shader_problems.h"

#include <algorithm>

#include "shadertex/builtin_programs.h"
#include "shadertex/shader_bake.h"
#include "shadertex/spv_validate.h"

namespace oenvtool {
namespace {

// The report command exits with status 3 from this level up, and addProblems uses it as its
// insertion boundary.
constexpr int32_t kProblem = 2;

// The validator's first message on the first failing stage; empty when all pass.
std::string firstFailure(const std::vector<const std::vector<uint32_t>*>& stages) {
    for (const std::vector<uint32_t>* words : stages) {
        // An empty stage counts as absent, not as a failure.
        if (words->empty()) continue;
        std::string why;
        // Callers read an empty result as a pass, so a failure without a message still needs some
        // text.
        if (!spvcheck::validate(words->data(), words->size(), why))
            return why.empty() ? "invalid" : why;
    }
    return {};
}

}  // namespace

std::vector<HomeProblem> shaderProblems(const HslScene& scene) {
    std::vector<HomeProblem> out;
    for (const auto& [name, program] : scene.programs) {
        std::string why;
        // Skips just the main stages of an unprepared built-in; its variants, if there are any,
        // still reach the loop below.
        if (!(isBuiltinProgram(program) && !program.prepared)) {
            // The same stages the runtime makes modules of (derived ones included).
            const std::vector<uint32_t> vertexWords =
                program.prepared ? program.invariantVertex
                                 : shaderbake::invariantPosition(program.vertex);
            const std::vector<uint32_t> alphaWords = program.prepared
                                                         ? program.alphaOnlyFragment
                                                         : shaderbake::alphaOnly(program.fragment);
            why = firstFailure({&program.vertex, &program.fragment, &vertexWords, &alphaWords});
        }
        if (!why.empty()) {
            out.push_back({kProblem,
                           "Shader program " + name + " is not valid SPIR-V (" + why +
                               "): the meshes that use it are not drawn",
                           -1});
            continue;
        }
        for (const ShaderProgramSrc::Variant& v : program.variants) {
            why = firstFailure({&v.fragment, &v.alphaOnlyFragment});
            if (why.empty()) continue;
            out.push_back({kProblem,
                           "Shader program " + name +
                               " has a material variant that is not "
                               "valid SPIR-V (" +
                               why + "): its meshes are drawn without it",
                           -1});
            // One bad variant is enough, as the message names the program and not the variant.
            break;
        }
    }
    return out;
}

void addProblems(HomeReport& report, const std::vector<HomeProblem>& problems) {
    // Relies on the list being sorted highest level first: adding one problem to levels 3, 2, 1
    // gives 3, 2, new 2, 1. With no lower level present, `at` is the end and the problems are
    // appended.
    auto at = std::find_if(report.problems.begin(), report.problems.end(),
                           [](const HomeProblem& p) { return p.level < kProblem; });
    report.problems.insert(at, problems.begin(), problems.end());
}

}  // namespace oenvtool
