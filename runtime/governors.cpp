/*
 * Compares measured GPU times and temperatures with their limits and moves foveation or the eye
 * scale in small steps. addGpu fills a window that governorCheck judges by mean and 95th
 * percentile and then empties. With automatic resolution an overload raises foveation before it
 * lowers the scale, and spare time undoes them in the same order; with a fixed resolution only
 * foveation moves. thermalCheck keeps its own foveation share, so the two governors never
 * overwrite each other's value. Both change their share in the state first and then call
 * applyFoveation, which has to read the new value.
 */
#include "runtime/governors.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr double kMsPerSecond = 1000.0;
constexpr int64_t kSystemAutoCheckNs = 8 * kNsPerSecond;
constexpr int64_t kCheckNs = 2 * kNsPerSecond;
constexpr int64_t kChangeHoldNs = 2 * kNsPerSecond;
constexpr int64_t kRaiseAfterNs = 45 * kNsPerSecond;       // resolution back up
constexpr int64_t kFoveationBackAfterNs = 10 * kNsPerSecond;  // foveation-only governor
constexpr int64_t kThermalEveryNs = kNsPerSecond;
constexpr float kMaxFoveation = 3;
constexpr float kFoveationStep = 0.5f;
constexpr double kP95Margin = 0.25;     // p95 may run this share of the budget above hi
constexpr double kP95Weight = 0.8;      // how much of the p95 the lowering step heeds
constexpr double kLowerStep = 0.05;     // the scale falls at least this much
constexpr double kLowestFactor = 0.8;   // and at most to this share of itself
constexpr double kRaiseFactor = 1.1;
constexpr double kScaleSteps = 20;      // the scale moves in steps of 5 %
constexpr double kMinScale = 0.7, kMaxScale = 1.5;
constexpr double kScaleEpsilon = 0.001;
constexpr int kHalfRate = 1;
constexpr float kThermalStep = 0.0625f, kMaxThermalFoveation = 2;
constexpr float kSmoothSeconds = 8, kSlowSeconds = 30;
constexpr float kHotMargin = 0.5f, kCoolMargin = 1, kCoolingFast = 0.2f;
constexpr float kRaiseThermalAfter = 6, kLowerThermalAfter = 8;

}  // namespace

// Takes a copy because nth_element reorders its input. With 10 samples and p = 0.95 the index is
// floor(9.5) = 9, the largest; the cap at n - 1 covers p = 1.
double samplePct(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    const size_t n = samples.size();
    const size_t k = std::min(n - 1, size_t(std::floor(double(n) * p)));
    std::nth_element(samples.begin(), samples.begin() + std::ptrdiff_t(k), samples.end());
    return samples[k];
}

void GovernorState::addGpu(double ms) {
    window.push_back(ms);
    gpuSum += ms;
    ++gpuCount;
}

// At 90 Hz this is 11.11 ms, or 22.22 ms in system mode at half rate.
double frameBudgetMs(const GovernorInputs& in) {
    const double budget = kMsPerSecond / double(in.displayHz);
    return in.system && in.frameRate == kHalfRate ? 2 * budget : budget;
}

bool governorCheck(GovernorState& g, int64_t& holdUntil, const GovernorInputs& in, int64_t now,
                   const GovernorHooks& hooks) {
    const int64_t every = in.system && in.autoResolution ? kSystemAutoCheckNs : kCheckNs;
    if (now - g.lastCheck <= every) return false;
    const double budget = frameBudgetMs(in);
    const double mean = g.gpuCount > 0 ? g.gpuSum / g.gpuCount : 0;
    const double p95 = samplePct(g.window, 0.95);
    // No GPU samples means no decision, as does a hold still running. The check then still counts:
    // the window is emptied and the interval restarts.
    const bool ready = mean > 0 && now > holdUntil;
    if (in.autoResolution && ready) {
        // The band of budget shares in which nothing changes. Its middle is the target: 0.5 of the
        // budget in system mode, 0.725 otherwise.
        const double lo = in.system ? 0.4 : 0.6, hi = in.system ? 0.6 : 0.85;
        const double target = (lo + hi) / 2 * budget;
        const double s = in.eyeScale;
        double next = s;
        // Two ways to be too slow: the mean above hi, or the p95 above hi plus 0.25. In system
        // mode at 90 Hz these are 6.67 ms and 9.44 ms.
        if (hi * budget < mean || (hi + kP95Margin) * budget < p95) {
            if (in.foveated && in.baseFoveation + g.governorFoveation < kMaxFoveation) {
                g.governorFoveation += kFoveationStep;
                const float strength = hooks.applyFoveation();
                std::fprintf(stderr,
                             "[orvel-home] auto resolution: GPU %.2f ms (p95 %.2f) of %.2f: "
                             "foveation %.2g first\n",
                             mean, p95, budget, double(strength));
                holdUntil = now + kChangeHoldNs;
            } else {
                // GPU time is taken to grow with the pixel count, the square of the scale, hence
                // the root. Outside system mode at 90 Hz, scale 1, mean 12 and p95 13 give
                // sqrt(8.06 / 12) = 0.82, which the rounding below turns into 0.80.
                next = std::min(s - kLowerStep, s * std::sqrt(target / std::max(mean, kP95Weight * p95)));
                next = std::max(next, s * kLowestFactor);
            }
            g.under = 0;
            // Set on each overloaded check, even when the scale is already at its minimum, so the
            // 45 seconds before a raise count from the last overload.
            g.lastChange = now;
        } else if (mean < lo * budget) {
            ++g.under;
            // A raise needs two roomy checks in a row. It leaves lastChange alone, so further
            // raises wait only for two more such checks.
            if (g.under > 1 && now - g.lastChange > kRaiseAfterNs) {
                if (g.governorFoveation > 0) {
                    g.governorFoveation = std::max(0.0f, g.governorFoveation - kFoveationStep);
                    const float strength = hooks.applyFoveation();
                    std::fprintf(stderr,
                                 "[orvel-home] auto resolution: GPU %.2f ms of %.2f: foveation "
                                 "back to %.2g\n",
                                 mean, budget, double(strength));
                    holdUntil = now + kChangeHoldNs;
                } else {
                    // At most 10 % up at once, however idle the GPU is.
                    next = std::min(s * kRaiseFactor, s * std::sqrt(target / mean));
                }
                g.under = 0;
            }
        } else {
            g.under = 0;
        }
        // Rounds down to a multiple of 0.05. The epsilon keeps a float such as 1.05, stored
        // slightly low, from dropping to 1.00. A scale off the grid also snaps: 0.97 becomes 0.95
        // even when the load asked for no change.
        const double q =
            std::clamp(std::floor(next * kScaleSteps + kScaleEpsilon) / kScaleSteps, kMinScale,
                       kMaxScale);
        if (std::fabs(q - s) > kScaleEpsilon) {
            std::fprintf(stderr,
                         "[orvel-home] auto resolution: GPU %.2f ms (p95 %.2f) of %.2f: %.0f%% -> "
                         "%.0f%%\n",
                         mean, p95, budget, s * 100, q * 100);
            hooks.setEyeScale(float(q));
            holdUntil = now + kChangeHoldNs;
        }
    } else if (!in.autoResolution && in.foveated && ready) {
        // With the scale fixed, more load is tolerated before foveation rises than in automatic
        // mode: 0.65 and 0.9 against 0.6 and 0.85.
        const double hi = in.system ? 0.65 : 0.9, lo = in.system ? 0.4 : 0.6;
        const bool slow = hi * budget < mean || (hi + kP95Margin) * budget < p95;
        if (slow && in.baseFoveation + g.governorFoveation < kMaxFoveation) {
            g.governorFoveation += kFoveationStep;
            const float strength = hooks.applyFoveation();
            std::fprintf(stderr,
                         "[orvel-home] fixed resolution, GPU %.2f ms (p95 %.2f) of %.2f: "
                         "foveation %.2g\n",
                         mean, p95, budget, double(strength));
            g.lastChange = now;
            g.under = 0;
            holdUntil = now + kChangeHoldNs;
        } else if (mean < lo * budget && g.governorFoveation > 0) {
            ++g.under;
            // Giving foveation back takes three roomy checks and 10 seconds since the last raise,
            // so it does not flip back and forth.
            if (g.under > 2 && now - g.lastChange > kFoveationBackAfterNs) {
                g.governorFoveation = std::max(0.0f, g.governorFoveation - kFoveationStep);
                const float strength = hooks.applyFoveation();
                std::fprintf(stderr,
                             "[orvel-home] fixed resolution, GPU %.2f ms of %.2f: foveation back "
                             "to %.2g\n",
                             mean, budget, double(strength));
                g.under = 0;
                holdUntil = now + kChangeHoldNs;
            }
        } else if (mean >= lo * budget) {
            g.under = 0;
        }
    }
    // Each check starts a new window, so samples from before a change do not count in later
    // decisions.
    g.window.clear();
    g.gpuSum = 0;
    g.gpuCount = 0;
    g.lastCheck = now;
    return true;
}

void thermalCheck(GovernorState& g, bool haveSensors, bool foveated, float hottest,
                  int tempLimit, int64_t now, const GovernorHooks& hooks) {
    if (!haveSensors || !foveated || now - g.lastThermal < kThermalEveryNs) return;
    const float before = g.thermalFoveation;
    const float limit = float(tempLimit);
    // With the limit off or no reading, the thermal share goes to 0 at once instead of by steps.
    if (limit <= 0 || hottest <= 0) {
        g.thermalFoveation = 0;
    } else {
        const float dt = float(double(now - g.lastThermal) / double(kNsPerSecond));
        // Exponential averages, the first reading taken whole because 0 means none yet. One second
        // moves smoothed by 1/8 of the difference and slow by 1/30; the cap at 1 keeps a long gap
        // from overshooting the reading.
        g.smoothed = g.smoothed == 0
                         ? hottest
                         : g.smoothed + (hottest - g.smoothed) * std::min(dt / kSmoothSeconds, 1.0f);
        g.slow = g.slow == 0 ? g.smoothed
                             : g.slow + (g.smoothed - g.slow) * std::min(dt / kSlowSeconds, 1.0f);
        g.thermalTime += dt;
        // With a limit of 45, foveation rises above 45.5 and falls below 44, and holds in between.
        // It does not rise while smoothed is over 0.2 below slow, as the device is already
        // cooling. Going from 0 to 2 takes 32 steps at least 6 seconds apart.
        if (g.smoothed > limit + kHotMargin && g.smoothed >= g.slow - kCoolingFast &&
            g.thermalTime >= kRaiseThermalAfter) {
            g.thermalFoveation = std::min(kMaxThermalFoveation, g.thermalFoveation + kThermalStep);
            g.thermalTime = 0;
        } else if (g.smoothed < limit - kCoolMargin && g.thermalFoveation > 0 &&
                   g.thermalTime >= kLowerThermalAfter) {
            g.thermalFoveation = std::max(0.0f, g.thermalFoveation - kThermalStep);
            g.thermalTime = 0;
        }
    }
    // At the cap of 2 or the floor of 0 the value stays equal, so neither the hook nor the log
    // runs.
    if (g.thermalFoveation != before) {
        const float strength = hooks.applyFoveation();
        std::fprintf(stderr, "[orvel-home] thermal: %.1f C (limit %d): foveation %.2f\n",
                     double(g.smoothed), tempLimit, double(strength));
    }
    g.lastThermal = now;
}
