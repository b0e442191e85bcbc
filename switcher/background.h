// SteamVR's background picture in home-app mode: a panorama of the chosen environment, made
// by orvel-home on a thread of its own whenever the choice or its files change, then named
// in SteamVR's settings while older pictures are deleted. Runs on the panel thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// The panel loop's background-picture state, kept for the panel's lifetime.
struct BackgroundPicture {
    std::atomic<bool> done{false};    // the render thread finished with a picture
    std::atomic<bool> failed{false};  // the render thread finished without one
    std::thread thread;               // the current run's render thread, until joined
    std::string picture;              // path of the picture being made or last made
    std::string signature;            // choice and file stamps at the last start of a run
    BackgroundPicture() = default;
    BackgroundPicture(const BackgroundPicture&) = delete;
    BackgroundPicture& operator=(const BackgroundPicture&) = delete;
    ~BackgroundPicture();  // joins a render that is still running
};

// One step: collects a finished render (a picture is applied to SteamVR's settings and every
// other file of the background folder deleted; a failed one is joined and applies nothing),
// then starts a render when none runs and the chosen environment or its files changed since
// the last start. Does nothing unless `homeAppMode`. The library and the choice are files on
// disk and may be anything.
void updateBackgroundPicture(BackgroundPicture& b, bool homeAppMode);

// Waits for a render that is still running (at the panel's end).
void joinBackgroundPicture(BackgroundPicture& b);

namespace background_detail {

// The picture's name for Unix time `seconds` and picture number `n`: "home-<s>-<n>.png".
std::string pictureName(int64_t seconds, int32_t n);
// The orvel-home command that renders `files` (names in the environments folder) into
// `picture`.
std::vector<std::string> panoramaCommand(const std::string& picture,
                                         const std::vector<std::string>& files);

}  // namespace background_detail
