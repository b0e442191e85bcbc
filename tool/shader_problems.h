// The packer's check of a home's shader programs: every stage the runtime would hand to the
// GPU driver goes through the SPIR-V validator, as the runtime does before it draws.
#pragma once

#include <string>
#include <vector>

#include "core/hsl_scene.h"
#include "runtime/home_report/home_report.h"

namespace oenvtool {

// One problem (level 2, the whole home) per program of `scene` that the runtime would skip
// because a stage fails validation, in program-name order; this build's built-in programs are
// not checked. The scene may come from a hostile file. Any thread; `scene` is only read.
std::vector<HomeProblem> shaderProblems(const HslScene& scene);

// Adds `problems` to the report after its other problems of level 2, keeping "highest level
// first".
void addProblems(HomeReport& report, const std::vector<HomeProblem>& problems);

}  // namespace oenvtool
