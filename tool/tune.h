// The packer's "tune" command: runs the runtime's benchmark (orvel-home --bench) trial after
// trial with other foveation strengths and render scales, finds the lightest change under
// which the world keeps up with the display and stores it as the world's own settings.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace oenvtool {

// One benchmark result; all zero and false when no result line was read.
struct TuneRun {
    bool ran = false;  // the result line counted more than 0 frames
    double fps = 0;
    double gpuAvg = 0;  // ms
    double gpuP95 = 0;  // ms
    int frames = 0;
    int overBudget = 0;  // frames that missed their time
    int hitches = 0;
};

// What one tune call asks of the machine, replaceable so tests need no hot device, no
// waiting and no shared lock.
struct TuneHost {
    std::string thermalRoot = "/sys/class/thermal";
    // Waits one cooling step (the program: 5 s, resuming after signals).
    std::function<void()> sleepStep;
    std::string lockPath = "/tmp/orvel-gpu.lock";
    std::string procRoot = "/proc";  // where the tool's own executable is found
    bool progress = false;           // the seconds of each trial on standard error
};

// The program's host: the real thermal folder, a 5-s sleep, the shared lock, and a progress
// line when standard error is a terminal.
TuneHost defaultTuneHost();

// The seconds one cooling step waits.
inline constexpr int kCoolStepSeconds = 5;

struct TuneParams {
    std::string world;
    std::string bench;          // empty: "orvel-home" beside the tool's own executable
    int seconds = 30;           // 5..300
    double late = 0.01;         // allowed late share, 0..0.5
    int64_t coolMilli = 80000;  // cooling limit in millidegrees Celsius; <= 0 off
    bool dryRun = false;
    double hz = 120;  // target frames per second, 30..240
};

// Runs the search and stores the result (unless dryRun). Prints its progress lines and the
// result's JSON line on standard output, failures as one "oenv-tool tune: " line on standard
// error. Returns 0, or 1 when no benchmark program exists, the first run gave no result, or
// storing failed. The world path and the benchmark's output are outside input.
int tune(const TuneParams& p, const TuneHost& host);

// One benchmark run at foveation strength `fov` and render scale `scale`: waits for the
// device to cool below `coolMilli` (at most 600 s; never when `coolMilli` <= 0), takes the
// lock at host.lockPath (waiting, or without it when it cannot be opened: a symbolic link
// there is never followed), starts `bench` with "--bench --seconds N world" and the bench
// variables in its environment only, and reads its result line from its output and error.
TuneRun tuneRun(const std::string& bench, const std::string& world, float fov, float scale,
                int seconds, int64_t coolMilli, const TuneHost& host, const std::string& label);

// The hottest "thermal_zone*" temperature under `root` in millidegrees Celsius (every zone,
// whatever its type); 0 when none can be read, never below 0.
int64_t hottest(const std::string& root);

// Reads a result line's JSON text into `run` (`ran`, fps, frames, ...); false, with `run`
// untouched, when the text does not parse. Hostile text allowed.
bool readBenchLine(const std::string& line, TuneRun& run);

// "tune [options] WORLD" with the arguments after the command word; returns its status.
int tuneCommand(int argc, char** argv, const TuneHost& host);

}  // namespace oenvtool
