// orvel-home --bench: a home rendered off-line as the headset would in system mode, along a
// fixed, orbiting or walking view, for a time or a number of frames, and one JSON line of
// frame-time statistics on standard output (everything else on standard error).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Runs the benchmark of `homes` for `seconds` (or OH_BENCH_FRAMES frames) at width x height
// per eye (0 and 0: from the statistics file), paced at `hz` unless `unpaced`. Returns 0
// after a run (also one cut short by a lost device), 1 when the home does not load, the
// renderer does not start or nothing is drawable. Reads the OH_BENCH_ variables; home files
// are outside input.
int runBench(const std::vector<std::string>& homes, double seconds, uint32_t width,
             uint32_t height, float hz, bool unpaced);

// The pipeline cache file: OH_BENCH_PIPELINES when set, else the user's cache base +
// "/orvel-home/bench-pipelines.bin", else empty (no cache file).
std::string benchPipelineCachePath();
