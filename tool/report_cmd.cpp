#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/home_report/home_report.h"
#include "tool/commands.h"
#include "tool/progress_line.h"
#include "tool/shader_problems.h"
#include "walk/walk_world.h"

namespace oenvtool {

namespace {

using Clock = std::chrono::steady_clock;

// The status of an environment whose report holds a finding of this level or worse.
constexpr int32_t kProblemLevel = 2;
constexpr int kToolProblems = 3;

}  // namespace

int reportCommand(int argc, char** argv, const ToolHooks& hooks) {
    int first = 2;
    // "--json" is the option only when an input follows it.
    const bool json = argc > 3 && std::string(argv[2]) == "--json";
    if (json) first = 3;
    ProgressLine& line = toolProgressLine();
    const int total = argc - first;
    int status = kToolOk;
    std::vector<std::string> refused;  // "<argument>: <why>", for the closing summary
    for (int i = first; i < argc; ++i) {
        const std::string argument = argv[i];
        if (!json && i > first) {
            std::printf("\n");
            std::fflush(stdout);
        }
        line.show(
            "report: loading " + std::to_string(i - first + 1) + " of " + std::to_string(total),
            true);
        HslScene scene;
        std::string error;
        const Clock::time_point t0 = Clock::now();
        const bool loaded = hooks.load(homeFiles(argument), scene, error);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        line.wipe();
        if (!loaded) {
            std::fprintf(stderr, "oenv-tool: %s: %s\n", argument.c_str(), error.c_str());
            refused.push_back(argument + ": " + error);
            if (status < kToolFailed) status = kToolFailed;
            continue;
        }
        const HomeWorld world = walkWorld(scene);
        HomeReport report = makeHomeReport(scene, &world);
        addProblems(report, shaderProblems(scene));
        report.loadSec = seconds;
        const std::string text = json ? report.json() : report.text();
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        if (report.highestLevel() >= kProblemLevel) status = kToolProblems;
    }
    // Several inputs: the reports end by naming the ones refused and why.
    if (!json && total > 1 && !refused.empty()) {
        std::printf("\nrefused %zu of %d inputs:\n", refused.size(), total);
        for (const std::string& r : refused) std::printf("  %s\n", r.c_str());
        std::fflush(stdout);
    }
    return status;
}

}  // namespace oenvtool
