// The statistics file stats.json that the dashboard panel and the benchmark mode read, and the
// optional frame profile line of the log (OH_PROFILE). Both are windows that restart after
// each write or report; everything here runs on the frame-loop thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

class HslRenderer;

// Counters since the last stats.json write.
struct FrameStats {
    uint64_t frames = 0;
    double cpuSum = 0;  // ms, frame start to the end of render
    int32_t gpuCount = 0;
    double gpuSum = 0;
    uint64_t published = 0;  // system mode: frames the compositor took
    int32_t late = 0;        // system mode: published frames that missed their deadline
    double widenSum = 0;
    uint64_t widenCount = 0;
    int64_t lastWrite = 0;   // steady ns

    // Clears the counters; the last write becomes `now`.
    void reset(int64_t now);
};

// The values of one stats.json that do not come from the counters.
struct StatsValues {
    double budgetMs = 0;
    float scale = 1;
    uint32_t width = 0, height = 0;
    bool foveation = false;
    bool eyeTracking = false;
    int msaa = 0;
    uint32_t draws = 0;
    uint64_t triangles = 0;
    size_t meshes = 0;
    uint64_t drawn = 0;
    size_t texturesLoading = 0;
    double ramMB = 0;
    bool dashboard = false;
    int32_t debugView = 0;
    bool loading = false;
    float fovStrength = 0;
    float tempC = 0;
    float widen = 1;        // the current widening, for a window without frames
    std::string home;       // file name of the first shown path, empty when nothing is shown
    std::string world;      // the world's own settings, described
    bool listCostly = false;  // debug view 3 with a home shown
    std::vector<std::pair<float, std::string>> costly;  // ms and mesh name, costliest first
};

// The text of stats.json for the counters over `seconds` since the last write: one line of
// JSON and a line end. False (text empty) when the numbers would not fit their fixed
// 768-byte line, so a cut text is never written.
bool statsJson(const FrameStats& s, const StatsValues& v, double seconds, std::string& out);

// Writes `text` as stats.json under `root`: into stats.json.part, renamed over stats.json only
// once all of it was written and closed; otherwise the part is removed and the old file stays.
bool writeStatsFile(const std::filesystem::path& root, const std::string& text);

// The frame profile: timing lists and counters collected each frame while OH_PROFILE is set.
struct FrameProfile {
    bool enabled = false;
    std::vector<double> pre, render, wait, gpu, copy, loop, anim, dyn, uploads, record;
    std::vector<double> publishGap, lead, pacedSleep;
    uint32_t frames = 0, uploaded = 0, late = 0, dynRebuilt = 0;
    uint32_t dynMeshes = 0, draws = 0, pipelines = 0;
    int64_t lastReport = 0;  // steady ns

    // Enabled when OH_PROFILE is set; the report clock starts at `now`.
    explicit FrameProfile(int64_t now);
    FrameProfile(bool on, int64_t now) : enabled(on), lastReport(now) {}

    // Adds one frame's samples: `preMs` from the frame's start to the render call, `loopMs`
    // since the previous frame's end, the renderer's own timings, and its GPU times when
    // `newGpu` says they were measured this frame. Call only when enabled.
    void addFrame(const HslRenderer& r, double preMs, double loopMs, bool newGpu);

    // The profile line for the samples since the last report, at `now`, or empty when off or
    // less than a second has passed. Empties the lists and counters when it returns a line.
    std::string report(const char* mode, int64_t now);
};
