// Bodies of the sound and edits stand-ins (see home_sounds.h and object_edits.h).
#include <filesystem>

#include "runtime/home_select.h"
#include "runtime/home_sounds.h"
#include "runtime/object_edits.h"

std::atomic<bool> g_audioMuted{false};

// An empty name, a dot name or one holding either slash gives "", so an edits file cannot point at
// another folder. "/h/a.edits.json" with "rain.ogg" gives "/h/rain.ogg".
std::string soundPathFor(const std::string& editsPath, const std::string& soundFile) {
    if (soundFile.empty() || soundFile == "." || soundFile == ".." ||
        soundFile.find_first_of("/\\") != std::string::npos)
        return "";
    return (std::filesystem::path(editsPath).parent_path() / soundFile).string();
}

HomeSounds loadSounds(const std::vector<uint8_t>&, const HomeEdits& edits,
                      const std::string& editsPath) {
    // Stand-in: no decoding yet.
    HomeSounds s;
    s.homeVolume = edits.homeVolume;
    s.volume = edits.volume;
    const std::string path = soundPathFor(editsPath, edits.soundFile);
    s.soundKey = path + "|" + stamp(path);
    return s;
}

// Stores into atomics that the audio callback loads once per call, so a new volume takes effect
// without reopening a device: 0.5 x 0.5 gives a gain of 0.25.
void playSounds(AudioPlayer& ambience, AudioPlayer& background, const HomeSounds& sounds,
                float globalVolume) {
    // Stand-in: no playback yet, only the volumes.
    ambience.volume.store(sounds.homeVolume * globalVolume);
    background.volume.store(sounds.volume * globalVolume);
}

void homeEditsFor(const HslScene&, const std::string& homePath, HomeEdits& edits,
                  std::string& editsPath) {
    editsPath = homePath + ".edits.json";
    // Read into a fresh object, so a failed load leaves the caller's `edits` as they were;
    // `editsPath` is set either way.
    HomeEdits read;
    if (loadHomeEdits(editsPath, read)) edits = read;
}

void applyEdits(HslRenderer&, const HslScene&, const std::string&) {
    // Stand-in: edits are not applied yet.
}
