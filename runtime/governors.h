// The resolution, foveation and thermal governors: keep a shown home's GPU frame time inside
// the display's budget and the device below its temperature limit by moving two knobs, the
// eye resolution scale and the foveation added on top of the base strength. Decisions are
// functions of the state, the inputs and the steady-clock time given (nanoseconds); the
// effects go through the caller's hooks, so tests pass times and fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

// Percentile of timing samples: the element of rank min(n - 1, floor(n p)). 0 when empty.
double samplePct(std::vector<double> samples, double p);

struct GovernorState {
    std::vector<double> window;  // GPU frame times (ms) since the last check
    double gpuSum = 0;
    int32_t gpuCount = 0;
    int64_t lastCheck = 0;       // steady ns
    int32_t under = 0;           // checks in a row with room to spare
    int64_t lastChange = 0;      // last resolution decrease or foveation raise
    float governorFoveation = 0; // steps of 0.5
    float thermalFoveation = 0;  // steps of 0.0625, at most 2
    float smoothed = 0, slow = 0;  // temperature averages, 0 none
    float thermalTime = 0;       // seconds since thermalFoveation last changed
    int64_t lastThermal = 0;

    // Every value afresh, with the clocks at `now`.
    explicit GovernorState(int64_t now = 0) : lastCheck(now), lastChange(now), lastThermal(now) {}
    // One measured GPU frame time (ms) into the window.
    void addGpu(double ms);
};

// What a check needs from the session and the renderer.
struct GovernorInputs {
    bool system = false;
    bool autoResolution = true;
    float displayHz = 90;
    int frameRate = 0;          // 1: half rate (system mode doubles the budget)
    float eyeScale = 1;
    bool foveated = false;      // the renderer's foveation is on
    float baseFoveation = 0;
};

// The effects of a governor decision.
struct GovernorHooks {
    // Sets the renderer's strength to min(3, base + governor + thermal); returns the strength
    // the renderer now holds.
    std::function<float()> applyFoveation;
    // Changes the eye resolution scale.
    std::function<void(float)> setEyeScale;
};

// The budget of a frame in ms: 1000 / displayHz, doubled in system mode at half rate.
double frameBudgetMs(const GovernorInputs& in);

// The resolution and foveation governors: runs a check when more than 8 s (system mode with
// automatic resolution) or 2 s have passed since the last one; true when a check ran.
// `holdUntil` (steady ns) blocks changes before it and is moved on by each change. Log
// lines go to stderr.
bool governorCheck(GovernorState& g, int64_t& holdUntil, const GovernorInputs& in, int64_t now,
                   const GovernorHooks& hooks);

// The thermal governor: at most once a second, only with sensors and foveation on. `hottest`
// is the hottest sensor in °C (0 none), `tempLimit` the setting (0 off).
void thermalCheck(GovernorState& g, bool haveSensors, bool foveated, float hottest,
                  int tempLimit, int64_t now, const GovernorHooks& hooks);
