// The command line of orvel-home: reads every argument once, left to right, then runs one mode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Exit statuses of the program's modes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// The one mode a command line runs.
enum class HomeMode {
    Version,
    Install,
    Uninstall,
    Register,
    List,
    Bench,
    BenchUsage,
    Panorama,
    Snapshot,
    SnapshotUsage,
    SystemVr,
    SceneVr
};

// What the arguments set, and the mode they select.
struct HomeCommand {
    HomeMode mode = HomeMode::SceneVr;
    std::vector<std::string> homes;
    uint32_t width = 1024;
    uint32_t height = 0;
    bool list = false;
    bool bench = false;
    bool spawn = false;
    bool unpaced = false;
    double seconds = 20.0;
    float hz = 120.0f;
    float cam[5] = {0, 1.6f, 0, 0, 0};  // x, y, z, yaw, pitch
    std::string panorama;
    std::string snapshot;
    std::string manifest;  // of --register
};

// Reads every argument once, left to right, and picks the mode (first match of: an option
// that acts at once, list, bench, panorama, snapshot, system, scene). Reads OH_SYSTEM; never
// fails: unknown arguments and value-less options are home paths.
HomeCommand parseHomeCommand(int argc, char** argv);

// The program's entry (main calls it; tests call it in-process). Results go to standard
// output, diagnostics to standard error as "[orvel-home] " lines. Returns the exit status.
int orvelHomeMain(int argc, char** argv);

// The build date in the form "Oct 21 2026", from the date digits of the build stamp; empty
// when the stamp holds no date.
std::string buildDate();
