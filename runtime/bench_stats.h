// The benchmark's bookkeeping, free of the renderer: the eye size from the statistics file,
// frame counts, the worst views, the spikes and moves texts, mesh hiding by name, and the one
// result line that the packer's tuning reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/perf_settings.h"
#include "runtime/bench_views.h"

// A window of samples. pct(p) is the element of rank min(n - 1, floor(n p)) in ascending
// order; callers never ask an empty window.
struct BenchWindow {
    std::vector<double> samples;
    double pct(double p) const;
    double mean() const;  // 0 when empty
    double max() const;   // 0 when empty
    // Sample standard deviation (count - 1); 0 with fewer than two samples.
    double sd() const;
};

// strtod of the text right after the first occurrence of `key` (for example "\"scale\":");
// 0 when the key does not occur. The text may be hostile.
double benchNumberAfter(const std::string& text, const char* key);

// The eye size when --size is absent, from the statistics file's text (empty when missing):
// its width and height over its scale, else 2016 x 2016, times the scale in use (the file's,
// else 1 with automatic resolution, else the settings' resolution; then `worldResolution`
// when above 0, then `scaleOverride` when set), each side 8 x lround(scale x base / 8), at
// least 256 and at most 16384. A side that is not finite or above 16384, or a scale that is
// not finite, counts as missing.
void benchEyeSize(const std::string& statsText, const PerfSettings& settings,
                  float worldResolution, const double* scaleOverride, uint32_t& width,
                  uint32_t& height);

// One measured view: GPU ms, head position, yaw and pitch in degrees.
struct BenchView {
    float gpu = 0, x = 0, y = 0, z = 0, yaw = 0, pitch = 0;
};
// Up to five views, largest GPU time first, skipping one within 1.5 m (horizontally) of a
// taken one whose yaw differs by under 40 degrees, as "[x,y,z,yaw,pitch,ms]" joined by ",".
std::string benchWorstText(std::vector<BenchView> views);

struct BenchSpike {
    float t = 0;
    double makeMs = 0;
    int move = 0;
};
// Up to eight spikes, longest first, as [t,ms,"move"] joined by ",".
std::string benchSpikesText(std::vector<BenchSpike> spikes);

struct BenchMoveStats {
    uint32_t frames = 0, late = 0;
    double maxMs = 0;
};

// Frame counts of a run.
struct BenchCounts {
    uint32_t overBudget = 0, hitches = 0, early = 0;
    BenchMoveStats moves[kMoveCount];
    std::vector<BenchSpike> spikes;
};
// Counts frame n (from 0): over budget past one period, a hitch past 1.5 periods; spikes and
// the move statistics only from frame 3 on.
void benchCountFrame(BenchCounts& c, uint32_t n, double makeMs, double periodMs, float t,
                     int move, bool recordedEarly);

// The moves object's members: each move's frames, late frames and longest make time, then
// the teleport count.
std::string benchMovesText(const BenchMoveStats moves[kMoveCount], int32_t teleports);

// Whether `name` holds the first non-empty comma-separated part of `parts` that it holds at
// all (an empty part matches nothing).
bool benchHiddenByName(const std::string& name, const std::string& parts);

// The values of the result line.
struct BenchResult {
    std::string home;  // the first home path's file name, as it is
    uint32_t width = 0, height = 0;
    int msaa = 0;
    bool foveation = false;
    float fovStrength = 0;
    uint32_t frames = 0;
    double fps = 0;
    BenchWindow make, cpu, gpu, gap;
    uint32_t overBudget = 0, hitches = 0;
    double parseS = 0, uploadS = 0;
    uint32_t draws = 0, early = 0;
    double walkedM = 0;
    long peakRamMB = 0;
    std::string worst, moves, spikes;
};
// The one JSON line, newline included; the home name is quoted as a JSON string.
std::string benchResultLine(const BenchResult& r);
