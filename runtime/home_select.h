// Home selection and background loading: which list of environment files to show, whether it
// or its files changed, and the loader and sound threads that prepare a new home while the
// frame loop keeps drawing the one on screen.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/home_world.h"
#include "core/hsl_scene.h"
#include "runtime/home_report/home_report.h"
#include "runtime/home_sound_set.h"

class HslRenderer;

// Load states shared by the loader thread and the frame loop.
inline constexpr int32_t kLoadIdle = 0;
inline constexpr int32_t kLoadLoading = 1;
inline constexpr int32_t kLoadLoaded = 2;
inline constexpr int32_t kLoadFailed = 3;

// The home list chosen by the environment library: the existing entries named by the lines of
// the data root's `current` file (joined to the environments folder, lines not trimmed), else
// the first ".apk" or ".oenv" entry of that folder by byte order; possibly empty. Never fails.
std::vector<std::string> currentHome();

// A text that changes when the file's modification time changes: its ticks in nanoseconds as
// a signed decimal, or "-" when the time cannot be read.
std::string stamp(const std::string& path);

// The concatenation over `paths` of path, "|", its stamp and "\n".
std::string homeKey(const std::vector<std::string>& paths);

// The placement the renderer gives a mesh at upload: `placement` when usePlacement is set,
// else translation x rotation (x, y, z, w) x scale, column-major.
void meshPlacement(const MeshData& mesh, float out[16]);

// The values the home watcher, the loader thread, the sound thread and the frame loop share.
// The loader writes the loaded* values and loadError before it stores 2 or 3 in loadState;
// the main thread reads them only after it has joined the loader.
struct HomeState {
    bool noPaths = true;
    std::vector<std::string> homePaths;
    std::vector<std::string> shownList;
    std::string shownKey;
    std::string shownEditsStamp;
    std::string lastFailedKey;
    std::string shownSoundKey;
    bool homeAmbienceOn = false;
    float soundVolumes[2] = {1.0f, 0.8f};  // homeVolume, volume

    std::atomic<int32_t> loadState{kLoadIdle};
    std::vector<std::string> loadList;
    std::thread loader;
    std::unique_ptr<HslScene> loadedScene;
    HomeWorld loadedWorld;
    HomeReport loadedReport;
    HomeSounds loadedSounds;
    std::string loadError;

    std::thread soundThread;
    HomeSounds pendingSounds;
    std::atomic<uint8_t> soundsReady{0};

    // Joins both threads when they are joinable.
    void join();
    ~HomeState() { join(); }
};

// What the watcher touches of the frame loop's world (main thread only).
struct HomeView {
    HslRenderer* renderer = nullptr;
    const HslScene* shown = nullptr;  // the scene on screen, null before the first hand-over
    AudioPlayer* ambience = nullptr;
    AudioPlayer* background = nullptr;
    float globalVolume = 1.0f;
    bool system = false;
    float* fadeTarget = nullptr;  // system mode's fade target
};

// One look at the home choice (main thread, only while loadState is idle): starts the loader
// thread for a new or changed list (logging "[orvel-home] loading ..."), re-applies edits and
// starts the sound thread when only the edits file changed, or does nothing.
void watchHome(HomeState& s, HomeView& view);

// The loader thread's body: loads `list`, its world layer, walk world, report and sounds into
// the state and stores 2, or the error and 3.
void loadHome(HomeState& s, std::vector<std::string> list);

// The sound thread's body: decodes the sounds again into pendingSounds and sets soundsReady.
void redecodeSounds(HomeState& s, std::vector<uint8_t> ambience, HomeEdits edits,
                    std::string editsPath);
